// SPDX-License-Identifier: GPL-3.0-or-later
// The small dialogs, the dialogs' font and units, and the window program's command line.
#include <optional>

#include <QApplication>
#include <QDir>
#include <QFontDatabase>
#include <QFontInfo>
#include <QGlyphRun>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QRawFont>
#include <QTextLayout>
#include <QTranslator>
#include <QtTest>

#include "engine/context.h"
#include "ui/convert_app.h"
#include "ui/dialog_units.h"
#include "ui/name_dlg.h"
#include "ui/registration_dlg.h"

using namespace lexivert;

namespace {

// Checks the small dialogs by showing them, sending simulated keys and reading their widgets back,
// then checks the dialog font, the pixel mapping of dialog units and the command line. The dialog
// tests find buttons by their exact Chinese captions and labels by object name. Each case builds
// its own dialog on the stack, so no state passes from one case to the next. The command line is
// tested twice: in process through ParseCommandLine, and by starting the built program as a child
// with a controlled environment, which also covers exit codes and output.
QPushButton* ButtonWithText(QWidget* dialog, const QString& text) {
    for (QPushButton* button : dialog->findChildren<QPushButton*>()) {
        if (button->text() == text)
            return button;
    }
    // A caption that no button carries gives null; callers test the pointer with QVERIFY before
    // they use it.
    return nullptr;
}

}  // namespace

class DialogsTest : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    // Enter goes to the focused button, so Enter on 取消 cancels; elsewhere it is OK.
    void nameDialogKeys() {
        struct Case {
            const char* focus;  // "cancel", "ok" or "edit"
            int result;
        };
        const Case cases[] = {
            {"cancel", QDialog::Rejected}, {"ok", QDialog::Accepted}, {"edit", QDialog::Accepted}};
        // Each case needs a new dialog, because a key press closes it and leaves its result set.
        for (const Case& c : cases) {
            CNameDlg dlg(QStringLiteral("牛津词典"));
            dlg.show();
            // Focus and keys are only tried once the window is exposed; a timeout fails here
            // instead of as a puzzling result further down.
            QVERIFY(QTest::qWaitForWindowExposed(&dlg));
            QCOMPARE(dlg.NameEdit()->text(), QStringLiteral("牛津词典"));
            QPushButton* cancel = ButtonWithText(&dlg, QStringLiteral("取消(&N)"));
            QPushButton* ok = ButtonWithText(&dlg, QStringLiteral("确定(&Y)"));
            QVERIFY(cancel && ok);
            // The casts to QWidget* give the nested conditional one common type.
            QWidget* focus = qstrcmp(c.focus, "cancel") == 0 ? static_cast<QWidget*>(cancel)
                             : qstrcmp(c.focus, "ok") == 0   ? static_cast<QWidget*>(ok)
                                                             : dlg.NameEdit();
            focus->setFocus();
            QTest::keyClick(focus, Qt::Key_Return);
            QCOMPARE(dlg.result(), c.result);
            // A cancelled dialog returns an empty name although its edit still held the text, so
            // callers can take an empty name as "no answer".
            QCOMPARE(dlg.Name(),
                     c.result == QDialog::Accepted ? QStringLiteral("牛津词典") : QString());
        }
    }

    // Runs three kinds of request through the dialog and reads its fields back, then tries a long
    // path, acceptance and cancelling in separate blocks.
    void registrationDialog() {
        struct Case {
            std::string registerBy, headerCode, reason;
            QString kind;
        };
        // registerBy selects the caption of the user ID field, and an empty value gives the user
        // name caption. Only the second case has a code and a reason, so it checks the prefilled
        // code and the visible reason, while the other two expect an empty code field and a hidden
        // reason.
        const Case cases[] = {
            {"EMail", "", "", QStringLiteral("电子邮件:")},
            {"DeviceID", "0123456789ABCDEF0123456789ABCDEF", "注册码不对",
             QStringLiteral("设备ID:")},
            {"", "", "", QStringLiteral("用户名:")},
        };
        for (const Case& c : cases) {
            CRegistrationDlg dlg({"/词典/book.mdx", c.registerBy, c.headerCode, c.reason});
            dlg.show();
            QVERIFY(QTest::qWaitForWindowExposed(&dlg));
            QCOMPARE(dlg.UserIdLabel()->text(), c.kind);
            QCOMPARE(dlg.CodeEdit()->text(), QString::fromStdString(c.headerCode));
            // isVisible is true only for a widget whose window is shown too, so this check depends
            // on the show() above.
            QCOMPARE(dlg.ReasonLabel()->isVisible(), !c.reason.empty());
            QCOMPARE(dlg.ReasonLabel()->text(), QString::fromStdString(c.reason));
            QVERIFY(dlg.findChild<QLabel*>(QStringLiteral("introLabel"))
                        ->text()
                        .contains(QStringLiteral("book.mdx")));
            // With no user ID passed in, the cursor starts in the user ID field, and there is no
            // answer before OK.
            QCOMPARE(QApplication::focusWidget(), dlg.UserIdEdit());
            QVERIFY(!dlg.Answer());
        }

        // A long file name is shortened to fit its line.
        {
            const std::string longName = "/d/" + std::string(300, 'x') + ".mdx";
            CRegistrationDlg dlg({longName, "EMail", "", ""});
            auto* intro = dlg.findChild<QLabel*>(QStringLiteral("introLabel"));
            // This dialog is not shown, so the label must have its final width and its shortened
            // text when the constructor returns. The cut must spare the end of the sentence, and
            // the tooltip keeps the full path.
            QVERIFY(QFontMetrics(intro->font()).horizontalAdvance(intro->text()) <= intro->width());
            QVERIFY(intro->text().endsWith(QStringLiteral("需要注册码。")));
            QCOMPARE(intro->toolTip(), QString::fromStdString(longName));
        }
        // OK gives the answer, the code without the spaces or dashes it was pasted with.
        {
            CRegistrationDlg dlg({"book.mdx", "EMail", "", ""}, QStringLiteral("a@b.c"));
            dlg.show();
            QVERIFY(QTest::qWaitForWindowExposed(&dlg));
            // A user ID passed to the constructor moves the starting focus on to the code field.
            QCOMPARE(QApplication::focusWidget(), dlg.CodeEdit());
            // These are 39 characters: 32 hex digits in eight groups, with six spaces and one dash
            // between them. The answer must hold just the 32 digits.
            dlg.CodeEdit()->setText(QStringLiteral("0011 2233-4455 6677 8899 AABB CCDD EEFF"));
            QTest::keyClick(dlg.CodeEdit(), Qt::Key_Return);
            QCOMPARE(dlg.result(), int(QDialog::Accepted));
            QVERIFY(dlg.Answer());
            QCOMPARE(dlg.Answer()->userId, std::string("a@b.c"));
            QCOMPARE(dlg.Answer()->regCode, std::string("00112233445566778899AABBCCDDEEFF"));
        }
        // 取消, also by Enter on it, gives nothing.
        {
            // Both the user ID and the code are filled in, so an empty answer can come only from
            // cancelling and not from missing input.
            CRegistrationDlg dlg({"book.mdx", "EMail", "0123456789ABCDEF0123456789ABCDEF", ""},
                                 QStringLiteral("a@b.c"));
            dlg.show();
            QVERIFY(QTest::qWaitForWindowExposed(&dlg));
            QPushButton* cancel = ButtonWithText(&dlg, QStringLiteral("取消(&N)"));
            QVERIFY(cancel);
            cancel->setFocus();
            QTest::keyClick(cancel, Qt::Key_Return);
            QCOMPARE(dlg.result(), int(QDialog::Rejected));
            QVERIFY(!dlg.Answer());
        }
    }

    // Latin letters and Chinese come from one proportional family.
    void fontSharesOneFamily() {
        const QFont font = DialogFont();
        QCOMPARE(font.pointSize(), 9);
        QVERIFY(!QFontInfo(font).fixedPitch());
        // Qt takes characters that a font lacks from a fallback font. Laying out a line that mixes
        // both scripts and reading its glyph runs shows which fonts were really used, which the
        // QFont alone does not tell.
        QTextLayout layout(QStringLiteral("选择MDX词典 UTF-8格式TXT"), font);
        layout.beginLayout();
        // Glyph runs are collected from the lines of a layout, so without this line the family
        // list would stay empty.
        layout.createLine();
        layout.endLayout();
        QStringList families;
        for (const QGlyphRun& run : layout.glyphRuns()) {
            if (!families.contains(run.rawFont().familyName()))
                families << run.rawFont().familyName();
        }
        QCOMPARE(families.size(), 1);
        // One shared family is not enough: it must also be one that DialogFontFamilies lists, so a
        // fallback font that happens to cover both scripts fails.
        QVERIFY2(DialogFontFamilies().contains(families.first()), qPrintable(families.first()));
        // Proportional Latin: "i" is narrower than "M".
        const QFontMetrics metrics(font);
        QVERIFY(metrics.horizontalAdvance(QLatin1Char('i')) <
                metrics.horizontalAdvance(QLatin1Char('M')));
    }

    // Edges that meet in dialog units meet in pixels, for any base unit.
    void dialogUnitEdges() {
        // Each point size gives its own base unit and so its own rounding; an edge that matches at
        // one size could be a pixel off at another.
        for (int points = 6; points <= 16; ++points) {
            QFont font = DialogFont();
            font.setPointSize(points);
            const DialogUnits du(font);
            // The main window's frames, start and exit buttons: left and right edges at 7 and
            // 246, and the start button's bottom at the exit button's plus one unit.
            const QRect frame = du.Rect(7, 55, 239, 43);
            const QRect start = du.Rect(7, 173, 49, 19);
            const QRect exit = du.Rect(197, 172, 49, 19);
            QCOMPARE(start.left(), frame.left());
            QCOMPARE(exit.right(), frame.right());
            // Both buttons are 49 units wide but start at different units. Since each edge is
            // rounded by itself, their pixel widths may differ by one.
            QVERIFY(qAbs(start.width() - exit.width()) <= 1);
            QCOMPARE(start.top() - exit.top(), du.Y(173) - du.Y(172));
            // The lower edges are at 173 + 19 = 192 and 172 + 19 = 191 units. QRect::bottom() is
            // one less than the true edge, but that cancels out in the difference.
            QCOMPARE(start.bottom() - exit.bottom(), du.Y(192) - du.Y(191));
            // A single edge does need the correction: 104 + 64 = 168 units, and bottom() + 1 is
            // the pixel where the next rectangle would start.
            QCOMPARE(du.Rect(7, 104, 239, 64).bottom() + 1, du.Y(168));
            QCOMPARE(start.left(), du.X(7));
            QCOMPARE(start.top(), du.Y(173));
        }
    }

    // Each argument list begins with the program name, as in argv. Relative paths must come back
    // absolute, based on the current directory.
    void commandLine() {
        struct Case {
            QStringList arguments;
            bool help, version;
            QString file, error;
        };
        const QString here = QDir::currentPath();
        // Some cases worth tracing: "--" ends the options, so "-odd.mdx" counts as a file; the
        // bytes E4 B9 A6 in the file URL are the UTF-8 form of 书; "/tmp/../tmp/./a.mdd" is reduced
        // to "/tmp/a.mdd". Help and errors leave the file empty, even when a file was named.
        const Case cases[] = {
            {{"lexivert"}, false, false, {}, {}},
            {{"lexivert", "--help"}, true, false, {}, {}},
            {{"lexivert", "-h", "x.mdx"}, true, false, {}, {}},
            {{"lexivert", "--version"}, false, true, {}, {}},
            {{"lexivert", "词典/书.mdx"}, false, false, here + "/词典/书.mdx", {}},
            {{"lexivert", "/tmp/a.mdd"}, false, false, "/tmp/a.mdd", {}},
            {{"lexivert", "/tmp/../tmp/./a.mdd"}, false, false, "/tmp/a.mdd", {}},
            {{"lexivert", "file:///tmp/%E4%B9%A6.mdx"}, false, false, "/tmp/书.mdx", {}},
            {{"lexivert", "--", "-odd.mdx"}, false, false, here + "/-odd.mdx", {}},
            {{"lexivert", "a.mdx", "b.mdx"}, false, false, {}, "只能给出一个词典文件。"},
            {{"lexivert", "--bogus"}, false, false, {}, "无法识别的选项：--bogus"},
        };
        for (const Case& c : cases) {
            const CommandLine line = ParseCommandLine(c.arguments);
            QCOMPARE(line.help, c.help);
            QCOMPARE(line.version, c.version);
            QCOMPARE(line.file, c.file);
            QCOMPARE(line.error, c.error);
        }
        // Before the toolkit has taken its options, they are not errors.
        const QStringList qtOptions = {"lexivert", "-platform", "offscreen"};
        QVERIFY(ParseCommandLine(qtOptions, true).error.isEmpty());
    }

    // --help and --version print and exit without a display; a bad command line is reported
    // on stderr, display or none; without a display (none named, or one that does not
    // answer) the program says so and points to lexivert-cli instead of aborting.
    void programInfoOptions() {
        struct Case {
            QStringList arguments;
            int exitCode;
            QString out, err;
            QString display = {};  // DISPLAY for the program; empty: none
        };
        const QString noDisplay = QStringLiteral("找不到可用的图形显示");
        // Exit code 0 goes with printed information and 2 with every failure. Options of the
        // toolkit, such as -platform and -style, must not be reported as unknown when they stand
        // before a bad one.
        const Case cases[] = {
            {{"--help"}, 0, QStringLiteral("用法：lexivert [选项] [词典文件]"), {}},
            {{"--version"}, 0, QStringLiteral("lexivert 2.6"), {}},
            {{"-platform", "offscreen", "--bogus"}, 2, {}, QStringLiteral("--bogus")},
            {{"--bogus"}, 2, {}, QStringLiteral("无法识别的选项：--bogus")},
            {{"-style", "fusion", "-x"}, 2, {}, QStringLiteral("无法识别的选项：-x")},
            {{}, 2, {}, noDisplay},
            {{"-platform", "xcb"}, 2, {}, QStringLiteral("lexivert-cli")},
            {{}, 2, {}, noDisplay, QStringLiteral(":97")},
        };
        for (const Case& c : cases) {
            QProcess program;
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            // These variables are removed so that the desktop session running the test cannot
            // supply a display or a platform; a case gets a display only by naming one.
            env.remove(QStringLiteral("DISPLAY"));
            env.remove(QStringLiteral("WAYLAND_DISPLAY"));
            env.remove(QStringLiteral("QT_QPA_PLATFORM"));
            if (!c.display.isEmpty())
                env.insert(QStringLiteral("DISPLAY"), c.display);
            program.setProcessEnvironment(env);
            // The macro must expand to a string literal, because QStringLiteral accepts nothing
            // else.
            program.start(QStringLiteral(LEXIVERT_UI_PROGRAM), c.arguments);
            QVERIFY(program.waitForFinished(60000));
            // An abort or crash counts as CrashExit, so this is checked before the exit code,
            // which means something only after a normal exit.
            QCOMPARE(program.exitStatus(), QProcess::NormalExit);
            QCOMPARE(program.exitCode(), c.exitCode);
            const QString out = QString::fromUtf8(program.readAllStandardOutput());
            const QString err = QString::fromUtf8(program.readAllStandardError());
            // Standard output must start with the expected text, or be empty if none is expected.
            // Standard error is looked at only when a text is expected, so extra messages there do
            // not fail a case.
            if (!c.out.isEmpty())
                QVERIFY2(out.startsWith(c.out), qPrintable(out));
            else
                QVERIFY(out.isEmpty());
            if (!c.err.isEmpty())
                QVERIFY2(err.contains(c.err), qPrintable(err));
        }
    }
};

// Widgets and fonts need the QApplication, so it is made first, and the translations are set up
// before a test builds its first dialog.
int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QTranslator translator;
    InstallChineseTranslations(app, translator);
    DialogsTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "dialogs_test.moc"
