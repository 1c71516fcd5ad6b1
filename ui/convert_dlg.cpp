#include "ui/convert_dlg.h"

#include <exception>
#include <utility>

#include <QAbstractButton>
#include <QAction>
#include <QButtonGroup>
#include <QCheckBox>
#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QFileDialog>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QThread>

#include "ui/about_dlg.h"
#include "ui/caption_progress_ctrl.h"
#include "ui/dialog_units.h"
#include "ui/name_dlg.h"

namespace lexivert {

namespace {

QString FromUtf8(const std::string& text) {
    return QString::fromUtf8(text.data(), text.size());
}

}  // namespace

CConvertDlg::CConvertDlg(QWidget* parent)
    : QDialog(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                          Qt::WindowCloseButtonHint),
      m_hIcon(QStringLiteral(":/lexivert/lexivert.png")) {
    setWindowTitle(QStringLiteral("MDX词典转化工具 2.6 - Lexivert 开发组"));
    setWindowIcon(m_hIcon);
    setFont(DialogFont());
    CreateControls();

    // The About entry: right click on the window, or Alt+A.
    auto* about = new QAction(QStringLiteral("关于 Lexivert(&A)..."), this);
    about->setShortcut(QKeySequence(Qt::ALT | Qt::Key_A));
    about->setShortcutContext(Qt::WindowShortcut);
    about->setObjectName(QStringLiteral("aboutAction"));
    connect(about, &QAction::triggered, this, &CConvertDlg::OnAbout);
    addAction(about);

    m_pInputEdit->setFocus();
}

CConvertDlg::~CConvertDlg() {
    AbandonRun();
}

void CConvertDlg::CreateControls() {
    const DialogUnits du(font());
    setFixedSize(du.X(253), du.Y(198));

    // Group frames first, so that they lie below the controls they frame.
    // A group frame's line runs through the middle of its title, as in a classic dialog.
    const QString frameStyle =
        QStringLiteral(
            "QGroupBox { border: 1px solid palette(mid); border-radius: 2px; margin-top: %1px; }"
            "QGroupBox::title { subcontrol-origin: border; subcontrol-position: top left;"
            " left: %2px; top: -%1px; padding: 0 1px; }")
            .arg(du.Y(4))
            .arg(du.X(4));
    auto* optionsGroup = new QGroupBox(QStringLiteral("MDX转换选项:"), this);
    optionsGroup->setGeometry(du.Rect(7, 7, 239, 43));
    optionsGroup->setStyleSheet(frameStyle);
    auto* formGroup = new QGroupBox(QStringLiteral("转出格式:"), this);
    formGroup->setGeometry(du.Rect(7, 55, 239, 43));
    formGroup->setStyleSheet(frameStyle);

    auto makeButton = [this](const QString& text, QRect rect) {
        auto* button = new QPushButton(text, this);
        button->setGeometry(rect);
        button->setAutoDefault(false);
        return button;
    };
    auto makeCheck = [this](const QString& text, QRect rect, bool checked) {
        auto* box = new QCheckBox(text, this);
        box->setGeometry(rect);
        box->setChecked(checked);
        return box;
    };
    auto makeRadio = [this](const QString& text, QRect rect) {
        auto* radio = new QRadioButton(text, this);
        radio->setGeometry(rect);
        radio->setFocusPolicy(Qt::ClickFocus);  // reached by mouse, not by Tab
        return radio;
    };
    auto makeLabel = [this](const QString& text, QRect rect) {
        auto* label = new QLabel(text, this);
        label->setTextFormat(Qt::PlainText);
        label->setGeometry(rect);
        return label;
    };

    // Controls in keyboard tab order.
    m_pInputEdit = new QLineEdit(this);
    m_pInputEdit->setGeometry(du.Rect(62, 18, 140, 12));
    m_pInputBrowse = makeButton(QStringLiteral("浏览..."), du.Rect(206, 16, 34, 14));
    m_pReplaceMarkup = makeCheck(QStringLiteral("替换标记"), du.Rect(15, 35, 48, 10), true);
    m_pTradToSimp = makeCheck(QStringLiteral("繁体转简体"), du.Rect(69, 35, 56, 10), true);
    m_pSimpToTrad = makeCheck(QStringLiteral("简体转繁体"), du.Rect(131, 35, 56, 10), false);
    m_pPhonetic = makeCheck(QStringLiteral("处理音标"), du.Rect(193, 35, 47, 10), true);
    makeLabel(QStringLiteral("转出文件:"), du.Rect(15, 68, 37, 8));
    m_pOutputEdit = new QLineEdit(this);
    m_pOutputEdit->setGeometry(du.Rect(62, 66, 139, 12));
    m_pOutputBrowse = makeButton(QStringLiteral("浏览..."), du.Rect(206, 64, 34, 14));
    m_pFormStarDict = makeRadio(QStringLiteral("直接转出词典"), du.Rect(14, 83, 64, 10));
    m_pFormUtf8 = makeRadio(QStringLiteral("UTF-8格式TXT"), du.Rect(102, 83, 64, 10));
    m_pFormSource = makeRadio(QStringLiteral("MDX源文件"), du.Rect(190, 83, 52, 10));
    m_pLog = new QListWidget(this);
    m_pLog->setGeometry(du.Rect(7, 104, 239, 64));
    m_pLog->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_pLog->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_pLog->setSelectionMode(QAbstractItemView::SingleSelection);
    m_pLog->setUniformItemSizes(true);
    m_pStart = makeButton(QStringLiteral("开始转化"), du.Rect(7, 173, 49, 19));
    m_pProgress = new CCaptionProgressCtrl(this);
    m_pProgress->setGeometry(du.Rect(82, 176, 96, 14));
    m_pProgress->hide();
    m_pExit = makeButton(QStringLiteral("退出程序"), du.Rect(197, 172, 49, 19));
    makeLabel(QStringLiteral("选择MDX词典:"), du.Rect(13, 20, 48, 8));

    QWidget* chain[] = {m_pInputEdit,  m_pInputBrowse, m_pReplaceMarkup, m_pTradToSimp,
                        m_pSimpToTrad, m_pPhonetic,    m_pOutputEdit,    m_pOutputBrowse,
                        m_pLog,        m_pStart,       m_pExit};
    for (std::size_t i = 1; i < std::size(chain); ++i)
        QWidget::setTabOrder(chain[i - 1], chain[i]);

    m_pFormGroup = new QButtonGroup(this);
    m_pFormGroup->addButton(m_pFormStarDict, static_cast<int>(OutputForm::StarDict));
    m_pFormGroup->addButton(m_pFormUtf8, static_cast<int>(OutputForm::Utf8Text));
    m_pFormGroup->addButton(m_pFormSource, static_cast<int>(OutputForm::MdxSource));
    m_pFormStarDict->setChecked(true);
    connect(m_pFormGroup, &QButtonGroup::idToggled, this, [this](int id, bool checked) {
        if (checked)
            m_nOutputForm = static_cast<OutputForm>(id);
    });

    connect(m_pInputBrowse, &QPushButton::clicked, this, &CConvertDlg::OnBrowseInput);
    connect(m_pOutputBrowse, &QPushButton::clicked, this, &CConvertDlg::OnBrowseOutput);
    connect(m_pTradToSimp, &QCheckBox::clicked, this, &CConvertDlg::OnTradToSimp);
    connect(m_pSimpToTrad, &QCheckBox::clicked, this, &CConvertDlg::OnSimpToTrad);
    connect(m_pStart, &QPushButton::clicked, this, &CConvertDlg::OnStart);
    connect(m_pExit, &QPushButton::clicked, this, &CConvertDlg::reject);
}

QRadioButton* CConvertDlg::FormButton(OutputForm form) const {
    return qobject_cast<QRadioButton*>(m_pFormGroup->button(static_cast<int>(form)));
}

ConvertOptions CConvertDlg::Options() const {
    ConvertOptions options;
    options.inputPath = m_pInputEdit->text().toStdString();
    options.outputPath = m_pOutputEdit->text().toStdString();
    options.outputForm = m_nOutputForm;
    options.replaceMarkup = m_pReplaceMarkup->isChecked();
    options.tradToSimp = m_pTradToSimp->isChecked();
    options.simpToTrad = m_pSimpToTrad->isChecked();
    options.phonetic = m_pPhonetic->isChecked();
    options.bookName = m_strBookName.toStdString();
    return options;
}

void CConvertDlg::OnTradToSimp() {
    if (m_pTradToSimp->isChecked())
        m_pSimpToTrad->setChecked(false);
}

void CConvertDlg::OnSimpToTrad() {
    if (m_pSimpToTrad->isChecked())
        m_pTradToSimp->setChecked(false);
}

void CConvertDlg::OnBrowseInput() {
    QFileDialog chooser(this, QStringLiteral("请选择MDict词典文件..."));
    chooser.setObjectName(QStringLiteral("inputChooser"));
    chooser.setOptions(QFileDialog::DontUseNativeDialog | QFileDialog::HideNameFilterDetails);
    chooser.setAcceptMode(QFileDialog::AcceptOpen);
    chooser.setFileMode(QFileDialog::AnyFile);
    // Each filter is shown without its trailing pattern list, so the label reads as written.
    chooser.setNameFilters({QStringLiteral("词典文件(*.mdx,*.mdd) (*.mdx *.mdd)"),
                            QStringLiteral("所有文件(*.*) (*)")});
    if (chooser.exec() != QDialog::Accepted)
        return;
    const QStringList files = chooser.selectedFiles();
    if (!files.isEmpty())
        m_pInputEdit->setText(files.first());
}

void CConvertDlg::OnBrowseOutput() {
    QFileDialog chooser(this, QStringLiteral("保存词典文件..."));
    chooser.setObjectName(QStringLiteral("outputChooser"));
    chooser.setOptions(QFileDialog::DontUseNativeDialog | QFileDialog::HideNameFilterDetails);
    chooser.setAcceptMode(QFileDialog::AcceptSave);
    chooser.setFileMode(QFileDialog::AnyFile);
    if (m_nOutputForm == OutputForm::StarDict) {
        // The chosen name is the base of the three StarDict files and is taken as typed.
        chooser.setNameFilters(
            {QStringLiteral("词典文件 (*)"), QStringLiteral("所有文件(*.*) (*)")});
    } else {
        chooser.setNameFilters(
            {QStringLiteral("词典文件(*.txt) (*.txt)"), QStringLiteral("所有文件(*.*) (*)")});
        chooser.setDefaultSuffix(QStringLiteral("txt"));
    }
    if (chooser.exec() != QDialog::Accepted)
        return;
    const QStringList files = chooser.selectedFiles();
    if (!files.isEmpty())
        m_pOutputEdit->setText(files.first());
}

void CConvertDlg::OnStart() {
    // The worker hands the button back with its last call into the window and then only has
    // to leave, so a start in that moment waits for it instead of being dropped.
    if (m_bRunning && m_pStart->isEnabled()) {
        if (m_worker.joinable())
            m_worker.join();
        OnRunFinished();
    }
    if (m_bRunning || !m_pStart->isEnabled())
        return;
    ConvertOptions options = Options();
    if (const std::optional<std::string> message = ValidateStart(options)) {
        ShowBox(FromUtf8(*message), false);
        return;
    }
    if (NeedsBookName(options)) {
        CNameDlg nameDlg(this);
        // Nothing starts when the window was closed while the name was asked for.
        if (nameDlg.exec() != QDialog::Accepted || !isVisible())
            return;
        m_strBookName = nameDlg.Name();
        options.bookName = m_strBookName.toStdString();
    }

    // Disabled before the thread exists, so that no second start can slip in.
    DisableStart();
    if (m_worker.joinable())
        m_worker.join();  // the previous worker has already ended
    m_bRunning = true;
    m_bGone = false;
    m_bWorkerDone = false;
    m_worker = std::jthread([this, options = std::move(options)](std::stop_token stop) {
        try {
            ConvertWorker(options, *this, this, stop);
        } catch (const std::exception& error) {
            // Anything the worker does not handle itself ends the run; what was written stays.
            AppendLog(std::string("转化意外中止：") + error.what(), LogSeverity::Failure);
        } catch (...) {
            AppendLog("转化意外中止。", LogSeverity::Failure);
        }
        m_bWorkerDone = true;
        QMetaObject::invokeMethod(
            this, [this] { OnRunFinished(); }, Qt::QueuedConnection);
    });
}

void CConvertDlg::OnRunFinished() {
    if (!m_bRunning || !m_bWorkerDone)
        return;
    if (m_worker.joinable())
        m_worker.join();
    m_bRunning = false;
    // Also after an input that could not be opened, where the worker leaves the button alone.
    if (!m_bGone)
        m_pStart->setEnabled(true);
}

void CConvertDlg::done(int result) {
    // From here on the worker's calls return at once; it leaves at its next stop check. A box
    // it is waiting for is closed, so that the window's thread can unwind.
    m_bGone = true;
    if (m_worker.joinable())
        m_worker.request_stop();
    if (m_pOpenBox)
        m_pOpenBox->reject();
    QDialog::done(result);
}

void CConvertDlg::AbandonRun() {
    if (!m_worker.joinable())
        return;
    m_bGone = true;
    m_worker.request_stop();
    // Keep dispatching: a call the worker posted before the window went away must be
    // answered (it does nothing now) before the worker can leave.
    while (!m_bWorkerDone)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    // The end of the run may have been handled while dispatching.
    if (m_worker.joinable())
        m_worker.join();
    m_bRunning = false;
}

void CConvertDlg::OnAbout() {
    CAboutDlg about(this);
    about.exec();
}

void CConvertDlg::keyPressEvent(QKeyEvent* event) {
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    const Qt::KeyboardModifiers modifiers = event->modifiers() & ~Qt::KeypadModifier;
    if (enter && modifiers == Qt::NoModifier) {
        // A focused push button takes Enter itself; otherwise Enter is the start command and
        // never closes the window.
        if (auto* button = qobject_cast<QPushButton*>(focusWidget())) {
            if (button->isEnabled())
                button->click();
        } else {
            OnStart();
        }
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

void CConvertDlg::contextMenuEvent(QContextMenuEvent* event) {
    QMenu menu(this);
    menu.addActions(actions());
    menu.exec(event->globalPos());
}

void CConvertDlg::ShowBox(const QString& text, bool error) {
    QMessageBox box(error ? QMessageBox::Critical : QMessageBox::NoIcon, QStringLiteral("Lexivert"),
                    text, QMessageBox::Ok, this);
    box.button(QMessageBox::Ok)->setText(QStringLiteral("确定"));
    m_pOpenBox = &box;
    box.exec();
}

void CConvertDlg::OnWindowThread(const std::function<void()>& op) {
    if (QThread::currentThread() == thread()) {
        if (!m_bGone)
            op();
        return;
    }
    if (m_bGone)
        return;
    // The worker waits here; the window's thread never waits for the worker while the
    // window is open, and keeps dispatching after it has closed (see AbandonRun).
    QMetaObject::invokeMethod(
        this,
        [this, &op] {
            if (!m_bGone)
                op();
        },
        Qt::BlockingQueuedConnection);
}

void CConvertDlg::ClearLog() {
    OnWindowThread([this] { m_pLog->clear(); });
}

void CConvertDlg::AppendLog(const std::string& text, LogSeverity) {
    OnWindowThread([this, &text] { m_pLog->addItem(FromUtf8(text)); });
}

void CConvertDlg::ShowProgress(bool visible) {
    OnWindowThread([this, visible] { m_pProgress->setVisible(visible); });
}

void CConvertDlg::ShowProgressText(bool on) {
    OnWindowThread([this, on] { m_pProgress->ShowCaption(on); });
}

void CConvertDlg::SetProgressText(const std::string& text) {
    OnWindowThread([this, &text] { m_pProgress->SetText(FromUtf8(text)); });
}

void CConvertDlg::SetProgressPos(int percent) {
    OnWindowThread([this, percent] { m_pProgress->SetPos(percent); });
}

void CConvertDlg::EnableStart(bool enabled) {
    OnWindowThread([this, enabled] {
        if (enabled)
            m_pStart->setEnabled(true);
        else
            DisableStart();
    });
}

void CConvertDlg::DisableStart() {
    // A disabled button that has the focus would pass it on to the next one, the exit
    // button, and a later Enter would close the window: the focus goes to the input path.
    if (focusWidget() == m_pStart || m_pStart->hasFocus())
        m_pInputEdit->setFocus(Qt::OtherFocusReason);
    m_pStart->setEnabled(false);
}

void CConvertDlg::ShowMessage(const std::string& text) {
    OnWindowThread([this, &text] { ShowBox(FromUtf8(text), false); });
}

void CConvertDlg::ShowError(const std::string& text) {
    OnWindowThread([this, &text] { ShowBox(FromUtf8(text), true); });
}

}  // namespace lexivert
