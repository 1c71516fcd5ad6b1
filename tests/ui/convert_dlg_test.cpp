// SPDX-License-Identifier: GPL-3.0-or-later
// The main window: first display, options and the keyboard, the start handler with its
// dialogs, runs through the worker thread, closing during a run, the file choosers and the
// folders they remember, dropped files, suggested outputs and the About box.
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDateTime>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFile>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>
#include <QTranslator>
#include <QtTest>

#include "formats/stardict/book_info.h"
#include "run/run.h"
#include "ui/caption_progress_ctrl.h"
#include "ui/convert_app.h"
#include "ui/convert_dlg.h"
#include "ui/dialog_units.h"
#include "ui/name_dlg.h"
#include "ui/registration_dlg.h"

using namespace lexivert;

namespace {

// Drives the main window through its own controls and compares what it shows with what
// ConvertWorker reports when called directly. Qt Test calls init and cleanup around each test, so
// each starts with a new window, while the temporary folder is shared and the tests keep apart by
// file name. A modal dialog blocks the click that opens it, so a ModalHandler has to exist before
// the click and answers from a timer inside the dialog's event loop. Runs go on in a worker
// thread, and a test has to process events until the run has ended before it reads the results.
// The fixture folder macro must be a string literal, as it is joined to the file name here.
const QString kFixture = QStringLiteral(LEXIVERT_UI_FIXTURES_DIR "/gen/v20-utf8-zlib.mdx");

// Hands each modal window to `handler` as soon as it is shown, for as long as it lives. The
// handler must close the window.
class ModalHandler {
  public:
    // The timer's lambda keeps this, so the object must stay where it was built. It holds its own
    // copy of the handler, but whatever the handler refers to must outlive this object.
    explicit ModalHandler(std::function<void(QWidget*)> handler) {
        QObject::connect(&m_timer, &QTimer::timeout, [this, handler] {
            // A handler that leaves its window open gets the same window again at a later tick, so
            // a Seen() of 1 also shows that the window was closed at the first attempt.
            if (QWidget* modal = QApplication::activeModalWidget()) {
                // Counted before the call, so that a handler that returns early on a failed check
                // is still seen to have run.
                ++m_nSeen;
                handler(modal);
            }
        });
        // Polling is needed because the dialogs are opened deep inside a click, where the test has
        // no chance to act; the nested event loop keeps the timer going.
        m_timer.start(5);
    }
    int Seen() const { return m_nSeen; }

  private:
    QTimer m_timer;
    int m_nSeen = 0;
};

// Copies the texts, so the result stays a picture of this moment while the log goes on growing.
// The crossThreadCalls test relies on that.
QStringList LogLines(const CConvertDlg& dlg) {
    QStringList lines;
    for (int i = 0; i < dlg.Log()->count(); ++i)
        lines << dlg.Log()->item(i)->text();
    return lines;
}

// What the engine reports for a run, recorded on the calling thread.
class RecordingProgress : public ConvertProgress {
  public:
    // log and severities grow and are cleared together, so one index names the same line in both.
    QStringList log;
    QList<LogSeverity> severities;
    bool visible = false;
    void ClearLog() override {
        log.clear();
        severities.clear();
    }
    void AppendLog(const std::string& text, LogSeverity severity = LogSeverity::Info) override {
        log << QString::fromStdString(text);
        severities << severity;
    }
    // Holds the last state asked for, which is what the window should still show when the run is
    // over.
    void ShowProgress(bool on) override { visible = on; }
    void ShowProgressText(bool) override {}
    void SetProgressText(const std::string&) override {}
    void SetProgressPos(int) override {}
    void EnableStart(bool) override {}
    void ShowMessage(const std::string&) override {}
};

// Whether the log's last line lies wholly inside the part of the list that is shown.
bool LastLineShown(const CConvertDlg& dlg) {
    const QListWidget* log = dlg.Log();
    // An empty log has no line that could be out of sight. Without this case item(-1) would be
    // asked for below.
    if (log->count() == 0)
        return true;
    // visualItemRect answers in viewport coordinates, so it has to be held against the viewport's
    // rectangle and not against the geometry of the list.
    const QRect line = log->visualItemRect(log->item(log->count() - 1));
    return !line.isEmpty() && log->viewport()->rect().contains(line);
}

// The severity travels with the item as an int under its own role, so it can be checked apart from
// the colour.
QList<LogSeverity> LogSeverities(const CConvertDlg& dlg) {
    QList<LogSeverity> severities;
    for (int i = 0; i < dlg.Log()->count(); ++i)
        severities << static_cast<LogSeverity>(dlg.Log()->item(i)->data(kLogSeverityRole).toInt());
    return severities;
}

// Drops `urls` on `target` as a file manager would; whether the drop was taken.
bool Drop(QWidget* target, const QList<QUrl>& urls) {
    // The events below hold a pointer to this object and do not own it, so it must live until both
    // have been delivered.
    QMimeData data;
    data.setUrls(urls);
    // The URLs go along as plain text too. A line edit accepts dropped text by itself, so the
    // cases aimed at a path box would show the URL's text there if the window left the drop to the
    // box.
    QStringList paths;
    for (const QUrl& url : urls)
        paths << url.toString();
    data.setText(paths.join(QLatin1Char('\n')));
    const QPoint where = target->rect().center();
    QDragEnterEvent enter(where, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    // sendEvent delivers at once, so the accepted flag read next is already the window's answer.
    QApplication::sendEvent(target, &enter);
    // As in a real drag, a target that refuses the enter event gets no drop event.
    if (!enter.isAccepted())
        return false;
    QDropEvent drop(QPointF(where), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &drop);
    return drop.isAccepted();
}

// Gives an empty string for a modal window that is not a message box, which the comparison with
// the expected text then reports.
QString MessageText(QWidget* modal) {
    auto* box = qobject_cast<QMessageBox*>(modal);
    return box ? box->text() : QString();
}

}  // namespace

class ConvertDlgTest : public QObject {
    Q_OBJECT

  private:
    // Owned here and not by a parent widget: cleanup destroys it, and choosersRememberFolders
    // replaces it halfway to imitate a second start of the program.
    std::unique_ptr<CConvertDlg> m_dlg;
    // Lives as long as the test object, so files written by one test are still there in the next.
    // A new test needs names of its own, or a start may raise the question about replacing files.
    QTemporaryDir m_dir;

    QString Temp(const QString& name) const { return m_dir.filePath(name); }
    // The input goes first. A change of the input can move a suggested output, so an output set
    // before it might not stay.
    void SetPaths(const QString& input, const QString& output) {
        m_dlg->InputEdit()->setText(input);
        m_dlg->OutputEdit()->setText(output);
    }
    // The macro goes on processing events while it waits, which the window needs to receive the
    // worker's reports. On a timeout it returns from this helper alone, and the calling test
    // carries on with a failure recorded.
    void WaitForRunEnd() { QTRY_VERIFY_WITH_TIMEOUT(!m_dlg->IsRunning(), 30000); }
    // The run as the engine reports it when driven directly, into another output.
    RecordingProgress Expected(ConvertOptions options, const QString& output) {
        // options is a copy, so the caller's own output path stays as it is and the reference run
        // can write elsewhere.
        options.outputPath = output.toStdString();
        RecordingProgress progress;
        // Runs to the end on the calling thread, so the record is complete when this returns.
        ConvertWorker(options, progress);
        return progress;
    }

  private Q_SLOTS:
    void init() {
        QVERIFY(m_dir.isValid());
        // A new window brings the default options and an empty log, whatever the test before has
        // left.
        m_dlg = std::make_unique<CConvertDlg>();
        m_dlg->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_dlg.get()));
    }
    void cleanup() { m_dlg.reset(); }

    void firstDisplay() {
        CConvertDlg& dlg = *m_dlg;
        QVERIFY(dlg.windowTitle().startsWith(QStringLiteral("MDX词典转化工具 2.6 - ")));
        // The prefix is 16 characters long, so this demands some text behind the dash without
        // fixing what it says.
        QVERIFY(dlg.windowTitle().size() > 16);
        QVERIFY(dlg.InputEdit()->text().isEmpty());
        QVERIFY(dlg.OutputEdit()->text().isEmpty());
        QVERIFY(dlg.ReplaceMarkupBox()->isChecked());
        QVERIFY(dlg.TradToSimpBox()->isChecked());
        QVERIFY(!dlg.SimpToTradBox()->isChecked());
        QVERIFY(dlg.PhoneticBox()->isChecked());
        QVERIFY(dlg.FormButton(OutputForm::StarDict)->isChecked());
        QCOMPARE(dlg.Log()->count(), 0);
        QVERIFY(!dlg.Progress()->isVisible());
        QVERIFY(dlg.StartButton()->isEnabled());
        QVERIFY(!dlg.StartButton()->isDefault());
        QCOMPARE(dlg.StartButton()->text(), QStringLiteral("开始转化"));
        QCOMPARE(dlg.ExitButton()->text(), QStringLiteral("退出程序"));
        QCOMPARE(QApplication::focusWidget(), dlg.InputEdit());
        QCOMPARE(dlg.windowIcon().availableSizes(), QList<QSize>({QSize(48, 48)}));

        // Placed in dialog units of the dialog's font; fixed size, no maximise box.
        const DialogUnits du(dlg.font());
        // The size is given in dialog units and so follows the font. Equal minimum and maximum
        // sizes are what makes the window fixed.
        QCOMPARE(dlg.size(), QSize(du.X(253), du.Y(198)));
        QCOMPARE(dlg.minimumSize(), dlg.maximumSize());
        QVERIFY(!(dlg.windowFlags() & Qt::WindowMaximizeButtonHint));
        QVERIFY(dlg.windowFlags() & Qt::WindowMinimizeButtonHint);
        QCOMPARE(dlg.StartButton()->geometry(), du.Rect(7, 173, 49, 19));
        QCOMPARE(dlg.ExitButton()->geometry(), du.Rect(197, 172, 49, 19));
        QCOMPARE(dlg.Progress()->geometry(), du.Rect(82, 176, 96, 14));
        QCOMPARE(dlg.Log()->geometry(), du.Rect(7, 104, 239, 64));

        // Tab order as the controls are listed; the output forms have one stop, the checked
        // one.
        const QList<QWidget*> expected = {
            dlg.InputEdit(),     dlg.InputBrowseButton(),  dlg.ReplaceMarkupBox(),
            dlg.TradToSimpBox(), dlg.SimpToTradBox(),      dlg.PhoneticBox(),
            dlg.OutputEdit(),    dlg.OutputBrowseButton(), dlg.FormButton(OutputForm::StarDict),
            dlg.Log(),           dlg.StartButton(),        dlg.ExitButton()};
        QList<QWidget*> chain;
        // Walks Qt's focus chain, which is a ring, and collects as many stops as are expected.
        // With too few of them the walk comes round to the input box again, and the comparison
        // fails.
        for (QWidget* w = dlg.InputEdit(); chain.size() < expected.size();
             w = w->nextInFocusChain()) {
            // The hidden bar drops out by visibility. The two unchecked form buttons are visible
            // and enabled, so their focus policy has to be what leaves them out.
            if (w->isVisible() && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus))
                chain << w;
        }
        QCOMPARE(chain, expected);
    }

    void tradSimpExclusion() {
        CConvertDlg& dlg = *m_dlg;
        // Starts from the default, with the opposite box checked, so this one click has to change
        // both boxes.
        QTest::mouseClick(dlg.SimpToTradBox(), Qt::LeftButton);
        QVERIFY(dlg.SimpToTradBox()->isChecked());
        QVERIFY(!dlg.TradToSimpBox()->isChecked());
        QTest::mouseClick(dlg.TradToSimpBox(), Qt::LeftButton);
        QVERIFY(dlg.TradToSimpBox()->isChecked());
        QVERIFY(!dlg.SimpToTradBox()->isChecked());
        // Unchecking one leaves the other as it was.
        QTest::mouseClick(dlg.TradToSimpBox(), Qt::LeftButton);
        QVERIFY(!dlg.TradToSimpBox()->isChecked());
        QVERIFY(!dlg.SimpToTradBox()->isChecked());
        // The first click checks the box, the second clears it again; neither may bring back the
        // other one, which ends in both being off.
        QTest::mouseClick(dlg.SimpToTradBox(), Qt::LeftButton);
        QTest::mouseClick(dlg.SimpToTradBox(), Qt::LeftButton);
        QVERIFY(!dlg.TradToSimpBox()->isChecked());
        QVERIFY(!dlg.SimpToTradBox()->isChecked());
        // Looks at the options as well as the boxes, since the options are what a run is given.
        QVERIFY(!dlg.Options().tradToSimp && !dlg.Options().simpToTrad);
    }

    void radioButtonsSetFormOnly() {
        CConvertDlg& dlg = *m_dlg;
        SetPaths(QStringLiteral("in.mdx"), QStringLiteral("out"));
        // Moves one option off its default. A form button that reset the options would otherwise
        // go unnoticed, because the reset values would equal the old ones.
        dlg.PhoneticBox()->setChecked(false);
        const ConvertOptions before = dlg.Options();
        for (OutputForm form :
             {OutputForm::MdxSource, OutputForm::Utf8Text, OutputForm::StarDict}) {
            QTest::mouseClick(dlg.FormButton(form), Qt::LeftButton);
            QVERIFY(dlg.FormButton(form)->isChecked());
            const ConvertOptions now = dlg.Options();
            QCOMPARE(static_cast<int>(now.outputForm), static_cast<int>(form));
            QCOMPARE(now.inputPath, before.inputPath);
            QCOMPARE(now.outputPath, before.outputPath);
            QCOMPARE(now.replaceMarkup, before.replaceMarkup);
            QCOMPARE(now.tradToSimp, before.tradToSimp);
            QCOMPARE(now.simpToTrad, before.simpToTrad);
            QCOMPARE(now.phonetic, before.phonetic);
            // Choosing a form must not grey out a control, even one that has no bearing on that
            // form. The bar is left out of the check.
            for (QWidget* w : dlg.findChildren<QWidget*>()) {
                if (w != dlg.Progress())
                    QVERIFY(w->isEnabled());
            }
        }
    }

    // Tab reaches the output forms at the checked one; the arrow keys move the check round
    // the three, and Tab goes on to the log.
    void formKeys() {
        CConvertDlg& dlg = *m_dlg;
        // Starts on the control just before the forms, so that a single Tab has to land on the
        // group.
        dlg.OutputBrowseButton()->setFocus();
        QTest::keyClick(dlg.OutputBrowseButton(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), dlg.FormButton(OutputForm::StarDict));
        struct Step {
            Qt::Key key;
            OutputForm form;
        };
        // Right and Down step forward, Left and Up back, in the order StarDict, Utf8Text,
        // MdxSource. The third step wraps from the last form to the first and the fourth wraps
        // back again.
        const Step steps[] = {{Qt::Key_Right, OutputForm::Utf8Text},
                              {Qt::Key_Down, OutputForm::MdxSource},
                              {Qt::Key_Right, OutputForm::StarDict},
                              {Qt::Key_Left, OutputForm::MdxSource},
                              {Qt::Key_Up, OutputForm::Utf8Text}};
        for (const Step& step : steps) {
            // The key goes to whichever widget has the focus, because each step moves the focus
            // together with the check.
            QTest::keyClick(QApplication::focusWidget(), step.key);
            QCOMPARE(QApplication::focusWidget(), dlg.FormButton(step.form));
            QVERIFY(dlg.FormButton(step.form)->isChecked());
            QCOMPARE(static_cast<int>(dlg.Options().outputForm), static_cast<int>(step.form));
        }
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), dlg.Log());
        // The steps ended on Utf8Text, so going back must enter the group there and not at its
        // first button.
        QTest::keyClick(dlg.Log(), Qt::Key_Backtab);
        QCOMPARE(QApplication::focusWidget(), dlg.FormButton(OutputForm::Utf8Text));
    }

    void startRefusesEmptyPaths() {
        CConvertDlg& dlg = *m_dlg;
        struct Case {
            QString input, output, message;
        };
        // The first case leaves both paths empty and fixes the order of the checks: the input is
        // asked for before the output.
        const Case cases[] = {
            {QString(), QString(), QStringLiteral("请选择需要转化的MDict词典文件。")},
            {QString(), QStringLiteral("out"), QStringLiteral("请选择需要转化的MDict词典文件。")},
            {kFixture, QString(), QStringLiteral("请选择转化后输出的文件名。")},
        };
        for (const Case& c : cases) {
            SetPaths(c.input, c.output);
            QString text;
            // Starts with a value other than the expected one, so that NoIcon can only have come
            // from the box.
            QMessageBox::Icon icon = QMessageBox::Critical;
            QString button;
            ModalHandler handler([&](QWidget* modal) {
                auto* box = qobject_cast<QMessageBox*>(modal);
                // In a lambda QVERIFY returns from the lambda alone: the failure is recorded, the
                // dialog stays open and the next tick calls the handler again.
                QVERIFY(box);
                text = box->text();
                icon = box->icon();
                QCOMPARE(box->buttons().size(), 1);
                button = box->buttons().first()->text();
                box->accept();
            });
            // click() comes back only after the box has been closed, so the values the handler
            // stored can be read straight away.
            dlg.StartButton()->click();
            QCOMPARE(handler.Seen(), 1);
            QCOMPARE(text, c.message);
            QCOMPARE(icon, QMessageBox::NoIcon);
            QCOMPARE(button, QStringLiteral("确定"));
            QVERIFY(!dlg.IsRunning());
            QVERIFY(dlg.StartButton()->isEnabled());
        }
        // Enter in a path box is the start command; it never closes the window.
        SetPaths(QString(), QString());
        QString text;
        {
            // The enclosing block ends this handler before the next one is made. With both timers
            // alive, either could answer the file chooser.
            ModalHandler handler([&](QWidget* modal) {
                text = MessageText(modal);
                modal->close();
            });
            QTest::keyClick(dlg.InputEdit(), Qt::Key_Return);
            QCOMPARE(text, QStringLiteral("请选择需要转化的MDict词典文件。"));
            QVERIFY(dlg.isVisible());
        }
        // A push button with the focus takes Enter itself.
        bool chooser = false;
        ModalHandler chooserHandler([&](QWidget* modal) {
            chooser = qobject_cast<QFileDialog*>(modal) != nullptr;
            modal->close();
        });
        // The focus must be on the button before the key is sent; the case above shows that Enter
        // in a path box means start instead.
        dlg.InputBrowseButton()->setFocus();
        QTest::keyClick(dlg.InputBrowseButton(), Qt::Key_Return);
        QVERIFY(chooser);
        QCOMPARE(chooserHandler.Seen(), 1);
    }

    // The StarDict form asks for the display name, offering the default name of the input,
    // or the name confirmed last for the same input. Cancel, also by Enter on it, starts
    // nothing.
    void nameDialog() {
        CConvertDlg& dlg = *m_dlg;
        SetPaths(kFixture, Temp(QStringLiteral("named")));
        const QString defaultName = QString::fromStdString(DefaultBookName(kFixture.toStdString()));
        // An empty default would make the later comparison with the offered name pass on an empty
        // box.
        QVERIFY(!defaultName.isEmpty());
        {
            QString title, offered;
            QPushButton* cancel = nullptr;
            ModalHandler handler([&](QWidget* modal) {
                auto* name = qobject_cast<CNameDlg*>(modal);
                QVERIFY(name);
                title = name->windowTitle();
                offered = name->NameEdit()->text();
                const DialogUnits du(name->font());
                QCOMPARE(name->size(), QSize(du.X(183), du.Y(56)));
                // Found by its object name, which the dialog therefore has to keep.
                cancel = name->findChild<QPushButton*>(QStringLiteral("cancelButton"));
                QVERIFY(cancel);
                // Edits the name before cancelling, so that the cancel has something to throw
                // away.
                name->NameEdit()->setText(QStringLiteral("不用"));
                // Enter must work the focused button. If it went to a confirming default button,
                // the run would start and the checks after the click would fail.
                cancel->setFocus();
                QTest::keyClick(cancel, Qt::Key_Return);
            });
            dlg.StartButton()->click();
            QCOMPARE(handler.Seen(), 1);
            QCOMPARE(title, QStringLiteral("输入转出词典的显示名称"));
            QCOMPARE(offered, defaultName);
        }
        QVERIFY(!dlg.IsRunning());
        QVERIFY(dlg.StartButton()->isEnabled());
        QCOMPARE(dlg.Log()->count(), 0);
        QVERIFY(!QFile::exists(Temp(QStringLiteral("named.ifo"))));

        {
            ModalHandler handler([&](QWidget* modal) {
                auto* name = qobject_cast<CNameDlg*>(modal);
                QVERIFY(name);
                name->NameEdit()->setText(QStringLiteral("测试词典"));
                name->accept();
            });
            // The click returns once the name has been confirmed, while the run goes on. Waiting
            // inside the block keeps the handler alive, and its type check would report any other
            // dialog that appeared.
            dlg.StartButton()->click();
            WaitForRunEnd();
        }
        QFile ifo(Temp(QStringLiteral("named.ifo")));
        QVERIFY(ifo.open(QIODevice::ReadOnly));
        // The line feeds on both sides make the whole line match, so a longer name that contains
        // this one would fail.
        QVERIFY(QString::fromUtf8(ifo.readAll()).contains(QStringLiteral("\nbookname=测试词典\n")));

        // The same input again offers the name given; another input its own default name.
        const QString other = QStringLiteral(LEXIVERT_UI_FIXTURES_DIR "/gen/v12-gbk-zlib.mdx");
        struct Case {
            QString input, offered;
        };
        const Case cases[] = {
            {kFixture, QStringLiteral("测试词典")},
            {other, QString::fromStdString(DefaultBookName(other.toStdString()))},
        };
        for (const Case& c : cases) {
            // The output stays the one that has just been written, and the handler accepts a name
            // dialog only. So the window must also ask for the name before it asks about replacing
            // files.
            dlg.InputEdit()->setText(c.input);
            QString offered;
            ModalHandler handler([&](QWidget* modal) {
                auto* name = qobject_cast<CNameDlg*>(modal);
                QVERIFY(name);
                offered = name->NameEdit()->text();
                name->reject();
            });
            dlg.StartButton()->click();
            QCOMPARE(offered, c.offered);
        }
    }

    // A whole run: the offered name is taken, the log shows what the engine reported in
    // order, and the window returns to idle with the bar hidden.
    void wholeRun() {
        CConvertDlg& dlg = *m_dlg;
        SetPaths(kFixture, Temp(QStringLiteral("whole")));
        // The reference run writes to another name. With the same one its files would already
        // stand, and the window would ask about replacing them.
        const RecordingProgress expected = Expected(dlg.Options(), Temp(QStringLiteral("ref")));
        ModalHandler handler([](QWidget* modal) {
            auto* name = qobject_cast<CNameDlg*>(modal);
            QVERIFY(name);
            name->accept();
        });
        // Puts the focus on the button that is about to be disabled, which is the situation in
        // which Qt moves the focus on to another control.
        dlg.StartButton()->setFocus();
        dlg.StartButton()->click();
        QCOMPARE(handler.Seen(), 1);
        // Disabled by the start handler itself, before the worker has reported anything.
        QVERIFY(!dlg.StartButton()->isEnabled());
        // The focus does not pass to the exit button, where a later Enter would close.
        QVERIFY(dlg.focusWidget() != dlg.ExitButton());
        QVERIFY(dlg.IsRunning());
        WaitForRunEnd();

        const QStringList log = LogLines(dlg);
        QCOMPARE(log.size(), expected.log.size());
        // The last line is left out because it contains the elapsed seconds, which may differ
        // between two runs; its shape is matched below.
        QCOMPARE(log.mid(0, log.size() - 1), expected.log.mid(0, log.size() - 1));
        QCOMPARE(log.first(), QStringLiteral("该词典共有39项内容。"));
        QCOMPARE(log.at(1), QStringLiteral("词典内部语言为UTF-8。"));
        QVERIFY(std::regex_match(log.last().toStdString(),
                                 std::regex("MDX文件转化完成，耗时:[0-9]+秒。")));
        QVERIFY(!dlg.Progress()->isVisible());
        QVERIFY(dlg.StartButton()->isEnabled());
        // The position is still readable when the bar is hidden, so it can show after the run that
        // the reports arrived.
        QVERIFY(dlg.Progress()->GetPos() > 0);  // the bar was driven
        QCOMPARE(dlg.Progress()->GetPhase(), QStringLiteral("资源"));  // and named its phases
        QFile ifo(Temp(QStringLiteral("whole.ifo")));
        QVERIFY(ifo.open(QIODevice::ReadOnly));
        const QString bookName = QString::fromStdString(DefaultBookName(kFixture.toStdString()));
        QVERIFY(QString::fromUtf8(ifo.readAll())
                    .contains(QStringLiteral("\nbookname=") + bookName + QStringLiteral("\n")));
    }

    void earlyEndLeavesBarVisible() {
        CConvertDlg& dlg = *m_dlg;
        // The text form needs no display name. The test has no ModalHandler, so a name dialog
        // would block it.
        QTest::mouseClick(dlg.FormButton(OutputForm::Utf8Text), Qt::LeftButton);
        // The folder does not exist, so neither run can create the file, and both can be given the
        // same path to make the logged lines equal.
        const QString output = Temp(QStringLiteral("missing-dir/out.txt"));
        SetPaths(kFixture, output);
        const RecordingProgress expected = Expected(dlg.Options(), output);
        // Makes sure that the engine did leave the bar on; otherwise the check on the window at
        // the end would say nothing.
        QVERIFY(expected.visible);
        dlg.StartButton()->click();
        WaitForRunEnd();
        QCOMPARE(LogLines(dlg), expected.log);
        // The engine's failure lines are marked as such, and only those.
        QCOMPARE(LogSeverities(dlg), expected.severities);
        QVERIFY(expected.severities.contains(LogSeverity::Failure));
        for (int i = 0; i < dlg.Log()->count(); ++i) {
            // The colour test is compared with this flag and not merely required, so an ordinary
            // line in red fails just as a failure line without it does.
            const bool failure = expected.severities.at(i) == LogSeverity::Failure;
            QCOMPARE(dlg.Log()->item(i)->foreground().color() == QColor(0xb0, 0, 0), failure);
        }
        QVERIFY(!expected.log.last().startsWith(QStringLiteral("MDX文件转化完成")));
        QVERIFY(dlg.Progress()->isVisible());
        QVERIFY(dlg.StartButton()->isEnabled());
    }

    // An input that cannot be opened adds two lines (the failure, then the file and its
    // reason) below the old ones and leaves the window
    // idle, with the start button enabled again.
    void inputThatCannotBeOpened() {
        CConvertDlg& dlg = *m_dlg;
        QTest::mouseClick(dlg.FormButton(OutputForm::MdxSource), Qt::LeftButton);
        // A line from before the run. It has to survive, because a failed opening must not clear
        // the log.
        dlg.AppendLog(QStringLiteral("上次的记录"));
        SetPaths(Temp(QStringLiteral("none.mdx")), Temp(QStringLiteral("out.txt")));
        // The engine is driven first to learn its lines. Its record starts at 0, while the
        // window's log has the old line there and the new ones from 1 on.
        const RecordingProgress expected = Expected(dlg.Options(), Temp(QStringLiteral("out.txt")));
        QCOMPARE(expected.log.first(), QStringLiteral("MDX文件打开错误。"));
        dlg.StartButton()->click();
        // Still disabled here, whatever the worker has done by now, because its reports need the
        // event loop and none has run since the click.
        QVERIFY(!dlg.StartButton()->isEnabled());
        WaitForRunEnd();
        QCOMPARE(LogLines(dlg), QStringList(QStringLiteral("上次的记录")) + expected.log);
        // Skips the severity of the line added by hand and compares the rest one to one.
        QCOMPARE(LogSeverities(dlg).mid(1), expected.severities);
        QCOMPARE(LogSeverities(dlg).at(1), LogSeverity::Failure);
        QVERIFY(dlg.StartButton()->isEnabled());
        QVERIFY(!dlg.Progress()->isVisible());
    }

    // Closing the window while the worker reports: the run stops, the worker leaves without
    // touching the window again, and no temporary of the run is left.
    void closeDuringRun() {
        CConvertDlg& dlg = *m_dlg;
        QTest::mouseClick(dlg.FormButton(OutputForm::Utf8Text), Qt::LeftButton);
        const QString output = Temp(QStringLiteral("closed.txt"));
        SetPaths(kFixture, output);
        // -1 stands for a window not yet closed, so further rows neither overwrite the count nor
        // close the window a second time.
        int linesAtClose = -1;
        // Closes the window from inside the insertion of the first line, which is as early in the
        // run as a report can trigger it.
        connect(dlg.Log()->model(), &QAbstractItemModel::rowsInserted, &dlg, [&] {
            if (linesAtClose < 0) {
                linesAtClose = dlg.Log()->count();
                dlg.close();
            }
        });
        dlg.StartButton()->click();
        QTRY_VERIFY(!dlg.isVisible());
        // The next check does not wait, so this call must not return before the run is over.
        dlg.AbandonRun();
        QVERIFY(!dlg.IsRunning());
        QCOMPARE(linesAtClose, 1);
        // Equal counts mean that no report reached the log after the close, although the worker
        // may have had more to say.
        QCOMPARE(dlg.Log()->count(), linesAtClose);
        // The worker may have finished before the close reached it; either way no temporary
        // is left behind.
        QVERIFY(!QFile::exists(output + QStringLiteral(".lexivert-tmp")));
    }

    // What the worker reports reaches the window in order; a box it waits for is owned by the
    // window, closed with it, and later reports return at once without reaching it.
    void crossThreadCalls() {
        CConvertDlg& dlg = *m_dlg;
        QStringList logAtBox;
        QString errorText;
        QMessageBox::Icon errorIcon = QMessageBox::NoIcon;
        bool firstBoxOwned = false;
        std::vector<QString> boxes;
        ModalHandler handler([&](QWidget* modal) {
            auto* box = qobject_cast<QMessageBox*>(modal);
            QVERIFY(box);
            boxes.push_back(box->text());
            // The first box is confirmed, the second is left to the closing window; the list
            // doubles as the counter that tells them apart.
            if (boxes.size() == 1) {
                // Taken while the worker waits for the first box. One line here shows both that
                // the earlier report had arrived and that the worker had not gone on.
                logAtBox = LogLines(dlg);
                errorText = box->text();
                errorIcon = box->icon();
                firstBoxOwned = box->parentWidget() == &dlg;
                box->accept();
            } else {
                dlg.close();  // the window goes while the worker waits for this box
            }
        });
        // Set on the worker's thread and read on this one, hence atomic.
        std::atomic<bool> secondReturned = false;
        std::atomic<bool> lastReturned = false;
        // This function runs in place of the engine, on the worker's thread. It refers to locals
        // of the test, so the run must be over before the test returns.
        QVERIFY(dlg.Runner().Start([&](ConvertProgress& progress, Notice& notice, std::stop_token) {
            progress.AppendLog("一");
            notice.ShowError("校验和错误");
            progress.AppendLog("二");
            progress.ShowMessage("提示");
            secondReturned = true;
            progress.AppendLog("三");
            progress.ShowMessage("不再显示");
            lastReturned = true;
            return RunResult::Stopped;
        }));
        QTRY_VERIFY_WITH_TIMEOUT(!dlg.isVisible(), 10000);
        dlg.AbandonRun();
        // Both calls must have come back. A worker still waiting for an answer would have left a
        // flag unset, or AbandonRun would not have returned.
        QVERIFY(secondReturned && lastReturned);
        QCOMPARE(logAtBox, QStringList({QStringLiteral("一")}));
        QCOMPARE(errorText, QStringLiteral("校验和错误"));
        QCOMPARE(errorIcon, QMessageBox::Critical);
        QVERIFY(firstBoxOwned);
        // The third message was sent after the close, so two boxes in all mean that it was not
        // shown.
        QCOMPARE(boxes.size(), std::size_t{2});
        QCOMPARE(handler.Seen(), 2);
        // The third line is missing because it was sent when the window had already gone.
        QCOMPARE(LogLines(dlg), QStringList({QStringLiteral("一"), QStringLiteral("二")}));
    }

    // A registered dictionary: the window asks with its registration dialog, remembers the
    // user id for the next question, and 取消 answers nothing.
    void registrationQuestion() {
        CConvertDlg& dlg = *m_dlg;
        // Filled by the worker and read here after the run has ended, so it needs no lock.
        std::vector<std::optional<Registration>> answers;
        // Each list gets one value per question, so an index stands for the same question in all
        // of them.
        QStringList kinds, codes, userIds;
        QList<bool> reasonShown;
        ModalHandler handler([&](QWidget* modal) {
            auto* reg = qobject_cast<CRegistrationDlg*>(modal);
            QVERIFY(reg);
            QVERIFY(reg->parentWidget() == &dlg);
            kinds << reg->UserIdLabel()->text();
            codes << reg->CodeEdit()->text();
            userIds << reg->UserIdEdit()->text();
            reasonShown << reg->ReasonLabel()->isVisible();
            // The first question is accepted with a user id typed in, the second is cancelled
            // after its fields have been read.
            if (kinds.size() == 1) {
                reg->UserIdEdit()->setText(QStringLiteral("example@example.com"));
                reg->accept();
            } else {
                reg->reject();
            }
        });
        const std::string code = "0123456789ABCDEF0123456789ABCDEF";
        QVERIFY(dlg.Runner().Start([&](ConvertProgress& progress, Notice&, std::stop_token) {
            // The call waits for the dialog, so the second question is put only after the first
            // has been answered. Its empty last field means that there is no reason to show.
            answers.push_back(progress.AskRegistration({"/d/book.mdx", "EMail", code, ""}));
            answers.push_back(progress.AskRegistration({"/d/book.mdx", "EMail", "", "注册码错误"}));
            return RunResult::OpenFailed;
        }));
        WaitForRunEnd();
        QCOMPARE(handler.Seen(), 2);
        QCOMPARE(kinds, QStringList({QStringLiteral("电子邮件:"), QStringLiteral("电子邮件:")}));
        QCOMPARE(codes, QStringList({QString::fromStdString(code), QString()}));
        // The second dialog comes up with the id typed into the first, though the request itself
        // carries none.
        QCOMPARE(userIds, QStringList({QString(), QStringLiteral("example@example.com")}));
        QCOMPARE(reasonShown, QList<bool>({false, true}));
        QCOMPARE(answers.size(), std::size_t{2});
        QVERIFY(answers[0]);
        QCOMPARE(answers[0]->userId, std::string("example@example.com"));
        // The code came back unchanged, as the handler left alone what the dialog had filled in.
        QCOMPARE(answers[0]->regCode, code);
        // A cancelled dialog gives an empty optional, which is different from a registration with
        // empty fields.
        QVERIFY(!answers[1]);
        QVERIFY(dlg.StartButton()->isEnabled());
    }

    // A dropped .mdx or .mdd file, on the window or on a path box, fills the input path and
    // suggests an output; other drops are refused.
    void dropFillsInput() {
        CConvertDlg& dlg = *m_dlg;
        // The capitals check that the extension is matched without regard to case. The file is not
        // created, so the drop must be judged by its name.
        const QString mdd = Temp(QStringLiteral("资源.MDD"));
        struct Case {
            QWidget* target;
            QList<QUrl> urls;
            bool taken;
            QString input;
        };
        // The refused cases are a web address, a local file of another type and a folder. In the
        // mixed drop the first file does not fit, so the window has to look on to the second.
        const Case cases[] = {
            {&dlg, {QUrl(QStringLiteral("https://example.com/a.mdx"))}, false, QString()},
            {&dlg, {QUrl::fromLocalFile(Temp(QStringLiteral("notes.txt")))}, false, QString()},
            {&dlg, {QUrl::fromLocalFile(m_dir.path())}, false, QString()},
            {&dlg,
             {QUrl::fromLocalFile(Temp(QStringLiteral("notes.txt"))),
              QUrl::fromLocalFile(kFixture)},
             true,
             kFixture},
            {dlg.OutputEdit(), {QUrl::fromLocalFile(mdd)}, true, mdd},
            {dlg.InputEdit(), {QUrl::fromLocalFile(kFixture)}, true, kFixture},
            {dlg.Log(), {QUrl::fromLocalFile(mdd)}, true, mdd},
        };
        for (const Case& c : cases) {
            // Both boxes are emptied for each case, so that a refused drop can be seen to leave
            // them empty and an accepted one finds room for its suggestion.
            dlg.InputEdit()->clear();
            dlg.OutputEdit()->clear();
            QCOMPARE(Drop(c.target, c.urls), c.taken);
            // Compares cleaned paths, since the fixture folder may be spelled with redundant parts
            // that a URL does not keep.
            QCOMPARE(QDir::cleanPath(dlg.InputEdit()->text()),
                     c.input.isEmpty() ? QString() : QDir::cleanPath(c.input));
            // The output must be filled exactly when the drop was taken, whichever widget it fell
            // on.
            QCOMPARE(dlg.OutputEdit()->text().isEmpty(), !c.taken);
        }
    }

    // An output is suggested beside a chosen input while the output path is empty; it follows
    // the form and the next input, and an output the user gave stays.
    void outputSuggestion() {
        CConvertDlg& dlg = *m_dlg;
        // The name has a dot of its own: only the last extension goes, so .v2 stays.
        dlg.SetInput(QStringLiteral("/词典/牛津.v2.mdx"));
        QCOMPARE(dlg.OutputEdit()->text(), QStringLiteral("/词典/牛津.v2"));
        QTest::mouseClick(dlg.FormButton(OutputForm::Utf8Text), Qt::LeftButton);
        QCOMPARE(dlg.OutputEdit()->text(), QStringLiteral("/词典/牛津.v2.txt"));
        dlg.SetInput(QStringLiteral("/other/book.mdx"));
        QCOMPARE(dlg.OutputEdit()->text(), QStringLiteral("/other/book.txt"));
        // An archive unpacks into a folder named after it, whatever the form.
        dlg.SetInput(QStringLiteral("/other/book.mdd"));
        // The text form is still selected here, yet no .txt is added.
        QCOMPARE(dlg.OutputEdit()->text(), QStringLiteral("/other/book"));
        QTest::mouseClick(dlg.FormButton(OutputForm::StarDict), Qt::LeftButton);
        QCOMPARE(dlg.OutputEdit()->text(), QStringLiteral("/other/book"));

        // A text that differs from the last suggestion counts as the user's, also when it is set
        // by code.
        dlg.OutputEdit()->setText(QStringLiteral("/mine/out"));
        dlg.SetInput(QStringLiteral("/third/x.mdx"));
        QCOMPARE(dlg.OutputEdit()->text(), QStringLiteral("/mine/out"));
        QTest::mouseClick(dlg.FormButton(OutputForm::MdxSource), Qt::LeftButton);
        QCOMPARE(dlg.OutputEdit()->text(), QStringLiteral("/mine/out"));
        // A name with nothing before its extension gets no suggestion.
        QCOMPARE(CConvertDlg::SuggestedOutput(QStringLiteral("/d/.mdx"), OutputForm::StarDict),
                 QString());
    }

    // Outputs that stand already are replaced only when the user says so: 保留 starts
    // nothing and logs why, 替换 runs; the question names how many files and the first ones.
    void existingOutputsAreAskedFor() {
        CConvertDlg& dlg = *m_dlg;
        const QString output = Temp(QStringLiteral("again"));
        SetPaths(kFixture, output);
        // Answers both dialogs a start may open: it confirms the name as offered and clicks the
        // button with the given text. The question is stored for the caller and stays empty if
        // none was put.
        auto nameAndAnswer = [&](const char* button, QString& question) {
            // button is copied because the parameter is gone when the timer fires; question refers
            // to the caller's string, which lives on. The handler is returned as a temporary and
            // so built in its final place, which its stored this requires.
            return ModalHandler([&, button](QWidget* modal) {
                if (auto* name = qobject_cast<CNameDlg*>(modal)) {
                    name->accept();
                } else if (auto* box = qobject_cast<QMessageBox*>(modal)) {
                    question = box->text();
                    for (QAbstractButton* b : box->buttons()) {
                        if (b->text() == QString::fromUtf8(button))
                            b->click();
                    }
                }
            });
        };
        QString question;
        {
            auto handler = nameAndAnswer("替换", question);
            dlg.StartButton()->click();
            WaitForRunEnd();
        }
        QVERIFY(question.isEmpty());  // nothing stood there yet
        QFile ifo(output + QStringLiteral(".ifo"));
        QVERIFY(ifo.exists());
        // The time of the first run's file, used below to show that a refusal has left it
        // untouched.
        const QDateTime written = QFileInfo(ifo).lastModified();

        // Empties the log, so that the refusal's line is the only one compared.
        dlg.Log()->clear();
        {
            auto handler = nameAndAnswer("保留", question);
            dlg.StartButton()->click();
        }
        QVERIFY2(question.startsWith(QStringLiteral("已有4个文件将被这次转化替换：")),
                 qPrintable(question));
        // The first file named in the question is the one the log gives as the reason below.
        QVERIFY(question.contains(output + QStringLiteral(".idx")));
        // No waiting here: a refused start must not have set a run going at all.
        QVERIFY(!dlg.IsRunning());
        QCOMPARE(LogLines(dlg), QStringList{QStringLiteral("输出文件已存在，未转化：") + output +
                                            QStringLiteral(".idx")});
        QCOMPARE(QFileInfo(ifo).lastModified(), written);

        // Cleared, because the text left from the refusal would make the next check pass even
        // without a second question.
        question.clear();
        {
            auto handler = nameAndAnswer("替换", question);
            dlg.StartButton()->click();
            WaitForRunEnd();
        }
        QVERIFY(!question.isEmpty());
        QVERIFY(std::regex_match(LogLines(dlg).last().toStdString(),
                                 std::regex("MDX文件转化完成，耗时:[0-9]+秒。")));
    }

    // A dictionary named on the command line is filled in; when there is no such file, the
    // log says so (and the path stays, to be mended).
    void commandLineInput() {
        CConvertDlg& dlg = *m_dlg;
        const QString missing = QStringLiteral("/no/such/书.mdx");
        FillInput(dlg, missing);
        QCOMPARE(dlg.InputEdit()->text(), missing);
        QCOMPARE(LogLines(dlg), QStringList{QStringLiteral("命令行给出的文件不存在：") + missing});
        // Cleared, so that an empty log after the next call means that an existing file brings no
        // message.
        dlg.Log()->clear();
        FillInput(dlg, QStringLiteral(LEXIVERT_UI_FIXTURES_DIR "/gen/v20-utf8-zlib.mdx"));
        QCOMPARE(LogLines(dlg), QStringList{});
    }

    // After a run, a new input typed or pasted into the path box moves an untouched
    // suggestion beside it, so the last run's output is not replaced; an output the user
    // typed stays, through new inputs and forms.
    void newInputAfterRun() {
        CConvertDlg& dlg = *m_dlg;
        const QString first = Temp(QStringLiteral("first.mdx"));
        // Works on a copy in the temporary folder, since the suggested output lies beside the
        // input and would otherwise be written among the fixtures.
        QVERIFY(QFile::copy(kFixture, first));
        QTest::mouseClick(dlg.FormButton(OutputForm::Utf8Text), Qt::LeftButton);
        dlg.SetInput(first);
        QCOMPARE(dlg.OutputEdit()->text(), Temp(QStringLiteral("first.txt")));
        dlg.StartButton()->click();
        WaitForRunEnd();
        QVERIFY(QFile::exists(Temp(QStringLiteral("first.txt"))));

        // Types as a user would, key by key. The selected old text goes with the first key, so the
        // window sees every half-typed path on the way and must still end with the right
        // suggestion.
        auto typeInto = [](QLineEdit* edit, const QString& text) {
            edit->setFocus();
            edit->selectAll();
            QTest::keyClicks(edit, text);
            QCOMPARE(edit->text(), text);
        };
        typeInto(dlg.InputEdit(), Temp(QStringLiteral("second.mdx")));
        QCOMPARE(dlg.OutputEdit()->text(), Temp(QStringLiteral("second.txt")));
        QApplication::clipboard()->setText(QStringLiteral("/pasted/third.mdx"));
        // Selected first, so that the paste replaces the path and is not inserted into it.
        dlg.InputEdit()->selectAll();
        dlg.InputEdit()->paste();
        QCOMPARE(dlg.OutputEdit()->text(), QStringLiteral("/pasted/third.txt"));
        QTest::mouseClick(dlg.FormButton(OutputForm::StarDict), Qt::LeftButton);
        QCOMPARE(dlg.OutputEdit()->text(), QStringLiteral("/pasted/third"));
        // No name to suggest from: no output, rather than the last one.
        dlg.InputEdit()->clear();
        // Emptying the input takes the suggestion away, yet the output still counts as untouched:
        // the next path typed gets one again.
        QVERIFY(dlg.OutputEdit()->text().isEmpty());
        typeInto(dlg.InputEdit(), QStringLiteral("/d/four.mdx"));
        QCOMPARE(dlg.OutputEdit()->text(), QStringLiteral("/d/four"));

        typeInto(dlg.OutputEdit(), QStringLiteral("/mine/out"));
        typeInto(dlg.InputEdit(), QStringLiteral("/d/five.mdx"));
        // After the typed input, this and the form button below are the two other ways in which a
        // suggestion could move; the user's output has to outlast all three.
        dlg.SetInput(QStringLiteral("/d/six.mdx"));
        QTest::mouseClick(dlg.FormButton(OutputForm::MdxSource), Qt::LeftButton);
        QCOMPARE(dlg.OutputEdit()->text(), QStringLiteral("/mine/out"));
        // Emptied by the user, the output is suggested again, also for the same input.
        dlg.OutputEdit()->clear();
        dlg.SetInput(QStringLiteral("/d/six.mdx"));
        // The source form, chosen above, suggests .txt as the text form does.
        QCOMPARE(dlg.OutputEdit()->text(), QStringLiteral("/d/six.txt"));
    }

    // The choosers open in the folder used last, also in the next run of the program; the
    // output chooser falls back to the input's folder.
    void choosersRememberFolders() {
        // The scratch settings set up in main are shared by all tests of this program, so folders
        // remembered by an earlier test have to go first.
        QSettings(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("lexivert"),
                  QStringLiteral("lexivert"))
            .clear();
        QVERIFY(QDir(m_dir.path()).mkpath(QStringLiteral("in")));
        QVERIFY(QDir(m_dir.path()).mkpath(QStringLiteral("out")));
        const QString inDir = Temp(QStringLiteral("in"));
        const QString outDir = Temp(QStringLiteral("out"));
        QFile::copy(kFixture, inDir + QStringLiteral("/book.mdx"));

        // Opens a chooser, notes the folder it starts in, then lets act choose or cancel. The
        // folder is read before act, which may change it.
        auto openChooser = [](QPushButton* button, const std::function<void(QFileDialog*)>& act) {
            QString opened;
            ModalHandler handler([&](QWidget* modal) {
                auto* chooser = qobject_cast<QFileDialog*>(modal);
                QVERIFY(chooser);
                opened = chooser->directory().absolutePath();
                act(chooser);
            });
            QTest::mouseClick(button, Qt::LeftButton);
            return opened;
        };
        auto choose = [](const QString& path) {
            // path is copied, because the returned function is called after choose has ended.
            return [path](QFileDialog* chooser) {
                chooser->selectFile(path);
                // accept() is protected in QFileDialog but public in QDialog, hence the cast; the
                // call is virtual and still reaches the chooser's own version.
                static_cast<QDialog*>(chooser)->accept();
            };
        };
        auto cancel = [](QFileDialog* chooser) { chooser->reject(); };

        CConvertDlg& dlg = *m_dlg;
        openChooser(dlg.InputBrowseButton(), choose(inDir + QStringLiteral("/book.mdx")));
        QCOMPARE(dlg.InputEdit()->text(), inDir + QStringLiteral("/book.mdx"));
        QCOMPARE(dlg.OutputEdit()->text(), inDir + QStringLiteral("/book"));  // suggested
        // No output has been chosen yet, so this chooser falls back to the input's folder.
        // Cancelling must not count as a use of it.
        QCOMPARE(openChooser(dlg.OutputBrowseButton(), cancel), inDir);
        // A chosen output is the user's, even the one that was suggested.
        openChooser(dlg.OutputBrowseButton(), choose(inDir + QStringLiteral("/book")));
        dlg.SetInput(inDir + QStringLiteral("/other.mdx"));
        QCOMPARE(dlg.OutputEdit()->text(), inDir + QStringLiteral("/book"));
        // The two choosers now have different last folders, which shows below that each remembers
        // its own.
        openChooser(dlg.OutputBrowseButton(), choose(outDir + QStringLiteral("/book")));

        // The next run of the program.
        m_dlg = std::make_unique<CConvertDlg>();
        // dlg refers to the window that the assignment has just destroyed, so from here on the
        // test goes through m_dlg.
        m_dlg->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_dlg.get()));
        QCOMPARE(openChooser(m_dlg->InputBrowseButton(), cancel), inDir);
        QCOMPARE(openChooser(m_dlg->OutputBrowseButton(), cancel), outDir);
        // The folders are remembered, the chosen paths are not.
        QVERIFY(m_dlg->InputEdit()->text().isEmpty());
    }

    void inputChooser() {
        CConvertDlg& dlg = *m_dlg;
        // Stands in the box while the chooser is cancelled, to show that cancelling changes
        // nothing.
        dlg.InputEdit()->setText(QStringLiteral("typed.mdx"));
        QStringList filters;
        QString title, fileName, cancelText;
        QStringList patterns;
        // Starts as the opposite of what is expected, so that the later check cannot pass on the
        // initial value.
        QFileDialog::AcceptMode mode = QFileDialog::AcceptSave;
        auto inspect = [&](QFileDialog* chooser) {
            title = chooser->windowTitle();
            mode = chooser->acceptMode();
            // The child widgets looked up below by name belong to Qt's own dialog; a native
            // chooser would not have them.
            QVERIFY(chooser->testOption(QFileDialog::DontUseNativeDialog));
            QVERIFY(chooser->parentWidget() == &dlg);
            auto* combo = chooser->findChild<QComboBox*>(QStringLiteral("fileTypeCombo"));
            QVERIFY(combo);
            filters.clear();
            for (int i = 0; i < combo->count(); ++i)
                filters << combo->itemText(i);
            // Reads the patterns from the file model as well: the combo box shows only a label,
            // and these are what filters the list.
            patterns = chooser->findChild<QFileSystemModel*>()->nameFilters();
            auto* name = chooser->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
            QVERIFY(name);
            fileName = name->text();
            // Qt's own texts are Chinese too.
            auto* buttons = chooser->findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"));
            QVERIFY(buttons && buttons->button(QDialogButtonBox::Cancel));
            // This text comes from Qt's own translation, so the check depends on main having
            // installed it.
            cancelText = buttons->button(QDialogButtonBox::Cancel)->text();
        };
        {
            ModalHandler handler([&](QWidget* modal) {
                auto* chooser = qobject_cast<QFileDialog*>(modal);
                QVERIFY(chooser);
                inspect(chooser);
                chooser->reject();
            });
            QTest::mouseClick(dlg.InputBrowseButton(), Qt::LeftButton);
            QCOMPARE(handler.Seen(), 1);
        }
        QCOMPARE(title, QStringLiteral("请选择MDict词典文件..."));
        QCOMPARE(mode, QFileDialog::AcceptOpen);
        QCOMPARE(filters, QStringList({QStringLiteral("词典文件(*.mdx,*.mdd)"),
                                       QStringLiteral("所有文件(*.*)")}));
        QCOMPARE(patterns, QStringList({QStringLiteral("*.mdx"), QStringLiteral("*.mdd")}));
        // The path typed in the window is not carried over into the chooser.
        QVERIFY(fileName.isEmpty());
        QCOMPARE(cancelText, QStringLiteral("取消"));
        QCOMPARE(dlg.InputEdit()->text(), QStringLiteral("typed.mdx"));  // cancel: unchanged

        ModalHandler handler([&](QWidget* modal) {
            auto* chooser = qobject_cast<QFileDialog*>(modal);
            QVERIFY(chooser);
            chooser->selectFile(kFixture);
            static_cast<QDialog*>(chooser)->accept();
        });
        QTest::mouseClick(dlg.InputBrowseButton(), Qt::LeftButton);
        // Canonical paths are compared, because the chooser may spell the same file differently,
        // for example without a symbolic link.
        QCOMPARE(QFileInfo(dlg.InputEdit()->text()).canonicalFilePath(),
                 QFileInfo(kFixture).canonicalFilePath());
    }

    // Qt Test calls this for the rows and then runs outputChooser once for each, with a new window
    // every time.
    void outputChooser_data() {
        QTest::addColumn<int>("form");
        QTest::addColumn<QStringList>("filters");
        QTest::addColumn<QStringList>("patterns");
        QTest::addColumn<QString>("chosen");
        const QStringList text = {QStringLiteral("词典文件(*.txt)"),
                                  QStringLiteral("所有文件(*.*)")};
        // The number is cast to OutputForm in the test. The name typed there is book in every row,
        // so the last column shows whether the extension is added.
        QTest::newRow("stardict") << 0
                                  << QStringList({QStringLiteral("词典文件"),
                                                  QStringLiteral("所有文件(*.*)")})
                                  << QStringList({QStringLiteral("*")}) << QStringLiteral("book");
        const QStringList txt = {QStringLiteral("*.txt")};
        QTest::newRow("utf8") << 1 << text << txt << QStringLiteral("book.txt");
        QTest::newRow("source") << 2 << text << txt << QStringLiteral("book.txt");
    }

    void outputChooser() {
        QFETCH(int, form);
        QFETCH(QStringList, filters);
        QFETCH(QStringList, patterns);
        QFETCH(QString, chosen);
        CConvertDlg& dlg = *m_dlg;
        QTest::mouseClick(dlg.FormButton(static_cast<OutputForm>(form)), Qt::LeftButton);
        QStringList shown, shownPatterns;
        QString title;
        // Turns true only if the chooser saves and has not been told to skip the question, so Qt
        // will ask before a file is replaced.
        bool confirmsOverwrite = false;
        ModalHandler handler([&](QWidget* modal) {
            auto* chooser = qobject_cast<QFileDialog*>(modal);
            QVERIFY(chooser);
            title = chooser->windowTitle();
            confirmsOverwrite = chooser->acceptMode() == QFileDialog::AcceptSave &&
                                !chooser->testOption(QFileDialog::DontConfirmOverwrite);
            auto* combo = chooser->findChild<QComboBox*>(QStringLiteral("fileTypeCombo"));
            QVERIFY(combo);
            for (int i = 0; i < combo->count(); ++i)
                shown << combo->itemText(i);
            shownPatterns = chooser->findChild<QFileSystemModel*>()->nameFilters();
            QVERIFY(
                chooser->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->text().isEmpty());
            // Sets the folder by hand, so that the result does not depend on one remembered
            // earlier. The tests write no file book or book.txt directly in it, so accept() raises
            // no question.
            chooser->setDirectory(m_dir.path());
            chooser->selectFile(QStringLiteral("book"));
            static_cast<QDialog*>(chooser)->accept();
        });
        QTest::mouseClick(dlg.OutputBrowseButton(), Qt::LeftButton);
        QCOMPARE(handler.Seen(), 1);
        QCOMPARE(title, QStringLiteral("保存词典文件..."));
        QVERIFY(confirmsOverwrite);
        QCOMPARE(shown, filters);
        QCOMPARE(shownPatterns, patterns);
        QCOMPARE(dlg.OutputEdit()->text(), Temp(chosen));
        // Changing the form afterwards keeps the name.
        QTest::mouseClick(dlg.FormButton(static_cast<OutputForm>((form + 1) % 3)), Qt::LeftButton);
        // The form clicked is the next one round, from 0 to 1, 1 to 2 and 2 to 0. A chosen book
        // thus stays without .txt under the text form, and book.txt keeps it under StarDict.
        QCOMPARE(dlg.OutputEdit()->text(), Temp(chosen));
    }

    void aboutBox() {
        CConvertDlg& dlg = *m_dlg;
        QString title;
        QStringList labels;
        QString button;
        ModalHandler handler([&](QWidget* modal) {
            title = modal->windowTitle();
            for (QLabel* label : modal->findChildren<QLabel*>())
                labels << label->text();
            int icons = 0;
            for (QLabel* label : modal->findChildren<QLabel*>()) {
                // Tells the label with the picture from those with text; exactly one is expected.
                if (!label->pixmap().isNull())
                    ++icons;
            }
            QCOMPARE(icons, 1);
            auto* ok = modal->findChild<QPushButton*>();
            QVERIFY(ok);
            button = ok->text();
            ok->click();
        });
        // The key goes to the window itself and not to a button, so it has to work as a shortcut
        // of the whole window.
        QTest::keyClick(&dlg, Qt::Key_A, Qt::AltModifier);
        QCOMPARE(handler.Seen(), 1);
        QCOMPARE(title, QStringLiteral("关于 Lexivert"));
        QVERIFY(labels.contains(QStringLiteral("Lexivert 2.6版")));
        QCOMPARE(button, QStringLiteral("确定"));
        QVERIFY(dlg.isVisible());

        // The same entry on the window's context menu.
        QStringList entries;
        // A menu is a popup and not a modal window, so the ModalHandler does not see it and a
        // second timer is needed.
        QTimer popupTimer;
        connect(&popupTimer, &QTimer::timeout, [&] {
            auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            if (!menu)
                return;
            // Stopped before the entry is triggered: the About box runs an event loop of its own,
            // in which this timer would fire again.
            popupTimer.stop();
            for (QAction* action : menu->actions())
                entries << action->text();
            // The entry is triggered by code and the menu then closed by hand, since triggering an
            // action does not close the menu as a click on it would.
            menu->actions().first()->trigger();
            menu->close();
        });
        popupTimer.start(5);
        const QPoint where = dlg.rect().center();
        QContextMenuEvent event(QContextMenuEvent::Mouse, where, dlg.mapToGlobal(where));
        QApplication::sendEvent(&dlg, &event);
        QCOMPARE(entries, QStringList({QStringLiteral("关于 Lexivert(&A)...")}));
        // Waits, as the box may open only after the menu has gone. The handler from the first part
        // is still alive and closes this one too.
        QTRY_COMPARE(handler.Seen(), 2);
    }

    // The log follows its last line: once the window has handled a line added, and at the end
    // of a run, that line is shown whole.
    void logShowsLastLine() {
        CConvertDlg& dlg = *m_dlg;
        for (int i = 1; i <= 12; ++i) {
            dlg.AppendLog(QStringLiteral("第%1行").arg(i),
                          i % 3 ? LogSeverity::Info : LogSeverity::Failure);
            QTRY_VERIFY2(LastLineShown(dlg), qPrintable(QString::number(i)));
        }
        // Shows that the lines did outgrow the list; if they all fitted, the checks in the loop
        // would pass without any scrolling.
        QVERIFY(dlg.Log()->verticalScrollBar()->value() > 0);
        // Lines that come from the worker, more than the list can show at once.
        QVERIFY(dlg.Runner().Start([](ConvertProgress& progress, Notice&, std::stop_token) {
            // Clears the twelve lines from above first, so that the count of 20 covers the
            // worker's lines alone.
            progress.ClearLog();
            for (int i = 1; i <= 20; ++i)
                progress.AppendLog("工作行 " + std::to_string(i));
            return RunResult::Completed;
        }));
        WaitForRunEnd();
        QCOMPARE(dlg.Log()->count(), 20);
        QVERIFY(LastLineShown(dlg));  // at once, when the run has ended
        // The bar must also stand at its end, so that nothing is left to scroll below the last
        // line.
        QCOMPARE(dlg.Log()->verticalScrollBar()->value(),
                 dlg.Log()->verticalScrollBar()->maximum());
    }

    void escapeCloses() {
        // The key is sent to a path box, so it must get through from there to the window, which
        // Enter in the same box does not close.
        QTest::keyClick(m_dlg->InputEdit(), Qt::Key_Escape);
        QVERIFY(!m_dlg->isVisible());
    }
};

int main(int argc, char** argv) {
    // Has to come before any widget is made, and outlives the test object and its window because
    // it is declared first.
    QApplication app(argc, argv);
    // The folders the choosers remember go to a scratch place, never to the user's settings.
    QTemporaryDir settings;
    // The path applies to settings objects made afterwards, so it is set before the first window
    // exists.
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settings.path());
    QTranslator translator;
    // Qt does not take ownership of an installed translator, so it is declared here, where it
    // lasts through the whole test run.
    InstallChineseTranslations(app, translator);
    ConvertDlgTest test;
    // qExec returns the number of failed tests, so the program's exit code is 0 when all have
    // passed.
    return QTest::qExec(&test, argc, argv);
}

#include "convert_dlg_test.moc"
