// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/convert_dlg.h"

#include <utility>

#include <QAbstractButton>
#include <QAction>
#include <QButtonGroup>
#include <QCheckBox>
#include <QContextMenuEvent>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QUrl>

#include "formats/stardict/book_info.h"
#include "run/forms.h"
#include "run/plan.h"
#include "ui/about_dlg.h"
#include "ui/caption_progress_ctrl.h"
#include "ui/dialog_units.h"
#include "ui/name_dlg.h"
#include "ui/registration_dlg.h"
#include "ui/utf8_text.h"

namespace lexivert {

namespace {

const QString kInputFolderKey = QStringLiteral("folders/input");
const QString kOutputFolderKey = QStringLiteral("folders/output");

QSettings Settings() {
    return QSettings(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("lexivert"),
                     QStringLiteral("lexivert"));
}

// The colour of failure lines in the log.
const QColor kFailureColor(0xb0, 0x00, 0x00);

}  // namespace

QString LastFolder(const QString& key) {
    const QString folder = Settings().value(key).toString();
    return !folder.isEmpty() && QFileInfo(folder).isDir() ? folder : QString();
}

void SetLastFolder(const QString& key, const QString& folder) {
    if (!folder.isEmpty())
        Settings().setValue(key, folder);
}

CConvertDlg::CConvertDlg(QWidget* parent)
    : QDialog(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                          Qt::WindowCloseButtonHint),
      m_hIcon(QStringLiteral(":/lexivert/lexivert.png")),
      m_runner(*this) {
    setWindowTitle(QTr("MDX词典转化工具 2.6 - Lexivert 开发组"));
    setWindowIcon(m_hIcon);
    setFont(DialogFont());
    CreateControls();
    ConnectRunner();
    setAcceptDrops(true);

    // The About entry: right click on the window, or Alt+A.
    auto* about = new QAction(QTr("关于 Lexivert(&A)..."), this);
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
    auto* optionsGroup = new QGroupBox(QTr("MDX转换选项:"), this);
    optionsGroup->setGeometry(du.Rect(7, 7, 239, 43));
    optionsGroup->setStyleSheet(frameStyle);
    auto* formGroup = new QGroupBox(QTr("转出格式:"), this);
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
        // The group has one tab stop, the checked button (see OnFormChosen); the arrow keys
        // move between the three.
        radio->setFocusPolicy(Qt::ClickFocus);
        radio->installEventFilter(this);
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
    m_pInputBrowse = makeButton(QTr("浏览..."), du.Rect(206, 16, 34, 14));
    m_pReplaceMarkup = makeCheck(QTr("替换标记"), du.Rect(15, 35, 48, 10), true);
    m_pTradToSimp = makeCheck(QTr("繁体转简体"), du.Rect(69, 35, 56, 10), true);
    m_pSimpToTrad = makeCheck(QTr("简体转繁体"), du.Rect(131, 35, 56, 10), false);
    m_pPhonetic = makeCheck(QTr("处理音标"), du.Rect(193, 35, 47, 10), true);
    makeLabel(QTr("转出文件:"), du.Rect(15, 68, 37, 8));
    m_pOutputEdit = new QLineEdit(this);
    m_pOutputEdit->setGeometry(du.Rect(62, 66, 139, 12));
    m_pOutputBrowse = makeButton(QTr("浏览..."), du.Rect(206, 64, 34, 14));
    // The forms' labels come from the table of forms; their places are the window's.
    auto formLabel = [](OutputForm form) { return QTr(FormOf(form).label); };
    m_pFormStarDict = makeRadio(formLabel(OutputForm::StarDict), du.Rect(14, 83, 64, 10));
    m_pFormUtf8 = makeRadio(formLabel(OutputForm::Utf8Text), du.Rect(102, 83, 64, 10));
    m_pFormSource = makeRadio(formLabel(OutputForm::MdxSource), du.Rect(190, 83, 52, 10));
    m_pLog = new QListWidget(this);
    m_pLog->setGeometry(du.Rect(7, 104, 239, 64));
    m_pLog->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_pLog->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_pLog->setSelectionMode(QAbstractItemView::SingleSelection);
    m_pLog->setUniformItemSizes(true);
    m_pStart = makeButton(QTr("开始转化"), du.Rect(7, 173, 49, 19));
    m_pProgress = new CCaptionProgressCtrl(this);
    m_pProgress->setGeometry(du.Rect(82, 176, 96, 14));
    m_pProgress->hide();
    m_pExit = makeButton(QTr("退出程序"), du.Rect(197, 172, 49, 19));
    makeLabel(QTr("选择MDX词典:"), du.Rect(13, 20, 48, 8));

    // Drops of dictionary files on the path boxes go to the window, other drops to the box.
    m_pInputEdit->installEventFilter(this);
    m_pOutputEdit->installEventFilter(this);

    QWidget* chain[] = {m_pInputEdit,    m_pInputBrowse, m_pReplaceMarkup, m_pTradToSimp,
                        m_pSimpToTrad,   m_pPhonetic,    m_pOutputEdit,    m_pOutputBrowse,
                        m_pFormStarDict, m_pFormUtf8,    m_pFormSource,    m_pLog,
                        m_pStart,        m_pExit};
    for (std::size_t i = 1; i < std::size(chain); ++i)
        QWidget::setTabOrder(chain[i - 1], chain[i]);

    m_pFormGroup = new QButtonGroup(this);
    m_pFormGroup->addButton(m_pFormStarDict, static_cast<int>(OutputForm::StarDict));
    m_pFormGroup->addButton(m_pFormUtf8, static_cast<int>(OutputForm::Utf8Text));
    m_pFormGroup->addButton(m_pFormSource, static_cast<int>(OutputForm::MdxSource));
    m_pFormStarDict->setChecked(true);
    OnFormChosen(OutputForm::StarDict);
    connect(m_pFormGroup, &QButtonGroup::idToggled, this, [this](int id, bool checked) {
        if (checked)
            OnFormChosen(static_cast<OutputForm>(id));
    });

    // However the input changes (typed, pasted, chosen, dropped), the output follows it.
    connect(m_pInputEdit, &QLineEdit::textChanged, this, &CConvertDlg::SuggestOutputFor);
    connect(m_pInputBrowse, &QPushButton::clicked, this, &CConvertDlg::OnBrowseInput);
    connect(m_pOutputBrowse, &QPushButton::clicked, this, &CConvertDlg::OnBrowseOutput);
    connect(m_pTradToSimp, &QCheckBox::clicked, this, &CConvertDlg::OnTradToSimp);
    connect(m_pSimpToTrad, &QCheckBox::clicked, this, &CConvertDlg::OnSimpToTrad);
    connect(m_pStart, &QPushButton::clicked, this, &CConvertDlg::OnStart);
    connect(m_pExit, &QPushButton::clicked, this, &CConvertDlg::reject);

    m_logFollow.setSingleShot(true);
    m_logFollow.setInterval(0);
    connect(&m_logFollow, &QTimer::timeout, this, &CConvertDlg::ShowLastLogLine);
}

void CConvertDlg::ConnectRunner() {
    // Everything of a run reaches the window through these, on the window's thread.
    connect(&m_runner, &ConvertRunner::LogCleared, this, [this] { m_pLog->clear(); });
    connect(&m_runner, &ConvertRunner::LogAppended, this, &CConvertDlg::AppendLog);
    connect(&m_runner, &ConvertRunner::ProgressShown, m_pProgress, &QWidget::setVisible);
    connect(&m_runner, &ConvertRunner::ProgressTextShown, m_pProgress,
            &CCaptionProgressCtrl::ShowCaption);
    connect(&m_runner, &ConvertRunner::ProgressTextChanged, m_pProgress,
            &CCaptionProgressCtrl::SetText);
    connect(&m_runner, &ConvertRunner::PhaseChanged, m_pProgress, &CCaptionProgressCtrl::SetPhase);
    connect(&m_runner, &ConvertRunner::ProgressPosChanged, m_pProgress,
            [this](int percent) { m_pProgress->SetPos(percent); });
    connect(&m_runner, &ConvertRunner::StartEnabled, this, [this](bool enabled) {
        if (enabled)
            m_pStart->setEnabled(true);
        else
            DisableStart();
    });
    connect(&m_runner, &ConvertRunner::Finished, this, &CConvertDlg::OnRunFinished);
}

QRadioButton* CConvertDlg::FormButton(OutputForm form) const {
    return qobject_cast<QRadioButton*>(m_pFormGroup->button(static_cast<int>(form)));
}

ConvertOptions CConvertDlg::Options() const {
    ConvertOptions options;
    options.inputPath = ToUtf8(m_pInputEdit->text());
    options.outputPath = ToUtf8(m_pOutputEdit->text());
    options.outputForm = m_nOutputForm;
    options.replaceMarkup = m_pReplaceMarkup->isChecked();
    options.tradToSimp = m_pTradToSimp->isChecked();
    options.simpToTrad = m_pSimpToTrad->isChecked();
    options.phonetic = m_pPhonetic->isChecked();
    options.bookName = ToUtf8(m_strBookName);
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

void CConvertDlg::OnFormChosen(OutputForm form) {
    m_nOutputForm = form;
    // Tab reaches the group at its checked button only.
    for (QAbstractButton* button : m_pFormGroup->buttons())
        button->setFocusPolicy(button->isChecked() ? Qt::StrongFocus : Qt::ClickFocus);
    // A suggested output follows the form; one the user gave stays.
    if (!m_strSuggestedOutput.isEmpty() && m_pOutputEdit->text() == m_strSuggestedOutput) {
        m_strSuggestedOutput = SuggestedOutput(m_pInputEdit->text(), form);
        m_pOutputEdit->setText(m_strSuggestedOutput);
    }
}

void CConvertDlg::StepForm(int step) {
    const QList<QAbstractButton*> buttons = {m_pFormStarDict, m_pFormUtf8, m_pFormSource};
    const int count = static_cast<int>(buttons.size());
    const int now = static_cast<int>(buttons.indexOf(m_pFormGroup->checkedButton()));
    QAbstractButton* next = buttons.at(((now < 0 ? 0 : now) + step + count) % count);
    next->setFocus(Qt::TabFocusReason);
    next->click();
}

QString CConvertDlg::SuggestedOutput(const QString& input, OutputForm form) {
    if (input.isEmpty())
        return {};
    // Beside the input, named as the command line names it without an OUTPUT.
    const std::optional<std::string> path =
        OutputIn(ToUtf8(QFileInfo(input).absolutePath()), ToUtf8(input), form);
    return path ? FromUtf8(*path) : QString();
}

void CConvertDlg::SetInput(const QString& path) {
    m_pInputEdit->setText(path);
    // Also when the path was there already, for an output emptied since.
    SuggestOutputFor(path);
}

void CConvertDlg::SuggestOutputFor(const QString& input) {
    // An output the user typed or chose stays; an empty one, or the suggestion for the
    // previous input, makes way for one beside this input, so that a new input never
    // silently replaces the output of the last run. No suggestion leaves the output empty.
    const QString output = m_pOutputEdit->text();
    if (!output.isEmpty() && output != m_strSuggestedOutput)
        return;
    m_strSuggestedOutput = SuggestedOutput(input, m_nOutputForm);
    m_pOutputEdit->setText(m_strSuggestedOutput);
}

std::optional<QString> CConvertDlg::DroppedDictionary(const QMimeData* data) {
    if (!data || !data->hasUrls())
        return std::nullopt;
    for (const QUrl& url : data->urls()) {
        if (!url.isLocalFile())
            continue;
        const QString path = url.toLocalFile();
        const QFileInfo info(path);
        const QString suffix = info.suffix().toLower();
        if ((suffix == QStringLiteral("mdx") || suffix == QStringLiteral("mdd")) && !info.isDir())
            return QDir::cleanPath(info.absoluteFilePath());
    }
    return std::nullopt;
}

void CConvertDlg::dragEnterEvent(QDragEnterEvent* event) {
    // Taken or refused like a drag that moves over the window.
    dragMoveEvent(event);
}

void CConvertDlg::dragMoveEvent(QDragMoveEvent* event) {
    if (DroppedDictionary(event->mimeData()))
        event->acceptProposedAction();
    else
        event->ignore();
}

void CConvertDlg::dropEvent(QDropEvent* event) {
    const std::optional<QString> path = DroppedDictionary(event->mimeData());
    if (!path) {
        event->ignore();
        return;
    }
    SetInput(*path);
    event->acceptProposedAction();
}

bool CConvertDlg::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
        case QEvent::DragEnter:
        case QEvent::DragMove:
        case QEvent::Drop:
            if (watched == m_pInputEdit || watched == m_pOutputEdit) {
                auto* drop = static_cast<QDropEvent*>(event);
                if (!DroppedDictionary(drop->mimeData()))
                    return false;  // text for the box itself
                if (event->type() == QEvent::Drop)
                    dropEvent(drop);
                else
                    drop->acceptProposedAction();
                return true;
            }
            break;
        case QEvent::KeyPress:
            if (m_pFormGroup &&
                m_pFormGroup->buttons().contains(qobject_cast<QAbstractButton*>(watched))) {
                const auto* key = static_cast<QKeyEvent*>(event);
                if ((key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier)
                    break;
                if (key->key() == Qt::Key_Left || key->key() == Qt::Key_Up) {
                    StepForm(-1);
                    return true;
                }
                if (key->key() == Qt::Key_Right || key->key() == Qt::Key_Down) {
                    StepForm(1);
                    return true;
                }
            }
            break;
        default:
            break;
    }
    return QDialog::eventFilter(watched, event);
}

void CConvertDlg::OnBrowseInput() {
    QFileDialog chooser(this, QTr("请选择MDict词典文件..."));
    chooser.setObjectName(QStringLiteral("inputChooser"));
    chooser.setOptions(QFileDialog::DontUseNativeDialog | QFileDialog::HideNameFilterDetails);
    chooser.setAcceptMode(QFileDialog::AcceptOpen);
    chooser.setFileMode(QFileDialog::AnyFile);
    // Each filter is shown without its trailing pattern list, so the label reads as written.
    chooser.setNameFilters({QTr("词典文件(*.mdx,*.mdd) (*.mdx *.mdd)"),
                            QTr("所有文件(*.*) (*)")});
    if (const QString folder = LastFolder(kInputFolderKey); !folder.isEmpty())
        chooser.setDirectory(folder);
    if (chooser.exec() != QDialog::Accepted)
        return;
    const QStringList files = chooser.selectedFiles();
    if (files.isEmpty())
        return;
    SetLastFolder(kInputFolderKey, QFileInfo(files.first()).absolutePath());
    SetInput(files.first());
}

void CConvertDlg::OnBrowseOutput() {
    QFileDialog chooser(this, QTr("保存词典文件..."));
    chooser.setObjectName(QStringLiteral("outputChooser"));
    chooser.setOptions(QFileDialog::DontUseNativeDialog | QFileDialog::HideNameFilterDetails);
    chooser.setAcceptMode(QFileDialog::AcceptSave);
    chooser.setFileMode(QFileDialog::AnyFile);
    // A form whose output is a base path (StarDict) takes the chosen name as typed.
    const FormDescriptor& form = FormOf(m_nOutputForm);
    QStringList filters;
    for (const std::string_view filter : form.chooserFilters)
        filters.push_back(QTr(filter));
    chooser.setNameFilters(filters);
    if (!form.chooserSuffix.empty())
        chooser.setDefaultSuffix(FromUtf8(form.chooserSuffix));
    // The folder last saved to, else the input's.
    QString folder = LastFolder(kOutputFolderKey);
    if (folder.isEmpty() && !m_pInputEdit->text().isEmpty()) {
        const QFileInfo input(m_pInputEdit->text());
        if (input.absoluteDir().exists())
            folder = input.absolutePath();
    }
    if (!folder.isEmpty())
        chooser.setDirectory(folder);
    if (chooser.exec() != QDialog::Accepted)
        return;
    const QStringList files = chooser.selectedFiles();
    if (files.isEmpty())
        return;
    SetLastFolder(kOutputFolderKey, QFileInfo(files.first()).absolutePath());
    // Chosen, it is the user's even where it matches the suggestion.
    m_strSuggestedOutput.clear();
    m_pOutputEdit->setText(files.first());
}

QString CConvertDlg::ProposedBookName(const QString& input) const {
    // The name confirmed last is offered again for the same input.
    if (!m_strBookNameInput.isEmpty() && input == m_strBookNameInput)
        return m_strBookName;
    return FromUtf8(DefaultBookName(ToUtf8(input)));
}

void CConvertDlg::OnStart() {
    if (m_bGone || !m_pStart->isEnabled())
        return;
    ConvertOptions options = Options();
    if (const std::optional<std::string> message = ValidateStart(options)) {
        ShowBox(FromUtf8(*message), false);
        return;
    }
    if (NeedsBookName(options)) {
        const QString input = m_pInputEdit->text();
        CNameDlg nameDlg(ProposedBookName(input), this);
        m_pOpenBox = &nameDlg;
        // Nothing starts when the window was closed while the name was asked for.
        if (nameDlg.exec() != QDialog::Accepted || m_bGone)
            return;
        m_strBookName = nameDlg.Name();
        m_strBookNameInput = input;
        options.bookName = ToUtf8(m_strBookName);
    }
    // As on the command line, nothing that stands already is replaced without a word: the
    // user chooses once for all the files the run would replace.
    const ExistingFiles existing = FilesARunWouldReplace(options, kFilesShown);
    if (!existing.Empty()) {
        const std::optional<bool> replace = AskReplace(existing);
        if (!replace)
            return;
        if (!*replace) {
            if (existing.outputCount != 0) {
                AppendLog(QTr("输出文件已存在，未转化：%1").arg(
                              FromUtf8(existing.outputs.front())),
                          LogSeverity::Failure);
                ShowLastLogLine();
                return;
            }
            // The unpack keeps what stands and says so.
            options.replaceExisting = false;
        }
    }
    // Disabled before the run exists, so that no second start can slip in.
    DisableStart();
    if (!m_runner.Start(std::move(options)))
        m_pStart->setEnabled(true);  // the last run has not quite ended
}

void CConvertDlg::OnRunFinished() {
    // Also after an input that could not be opened, where the worker leaves the button alone.
    if (!m_bGone) {
        m_pStart->setEnabled(true);
        ShowLastLogLine();
    }
}

void CConvertDlg::done(int result) {
    // From here on nothing of the run reaches the window; the worker leaves at its next stop
    // check. A box it waits for is closed, so that the window's thread can unwind.
    m_bGone = true;
    m_runner.Stop();
    if (m_pOpenBox)
        m_pOpenBox->reject();
    QDialog::done(result);
}

void CConvertDlg::AbandonRun() {
    m_bGone = true;
    m_runner.Abandon();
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

void CConvertDlg::AppendLog(const QString& text, LogSeverity severity) {
    auto* item = new QListWidgetItem(text);
    item->setData(kLogSeverityRole, static_cast<int>(severity));
    if (severity == LogSeverity::Failure)
        item->setForeground(kFailureColor);
    m_pLog->addItem(item);
    // Scrolling lays out the whole list, so a burst of lines is followed once, when the
    // window's thread is next idle, rather than after each line.
    if (!m_logFollow.isActive())
        m_logFollow.start();
}

void CConvertDlg::ShowLastLogLine() {
    m_logFollow.stop();
    if (m_pLog->count() > 0)
        m_pLog->scrollToItem(m_pLog->item(m_pLog->count() - 1),
                             QAbstractItemView::PositionAtBottom);
}

std::optional<bool> CConvertDlg::AskReplace(const ExistingFiles& existing) {
    const std::uint64_t count = existing.outputCount + existing.unpackedCount;
    QString text = QTr("已有%1个文件将被这次转化替换：").arg(count);
    std::size_t listed = 0;
    for (const auto* list : {&existing.outputs, &existing.unpacked}) {
        for (const std::string& path : *list) {
            if (listed++ < kFilesShown)
                text += QStringLiteral("\n") + FromUtf8(path);
        }
    }
    if (count > listed)
        text += QStringLiteral("\n……");
    text += QTr("\n\n替换这些文件，还是保留它们？");
    QMessageBox box(QMessageBox::Question, QStringLiteral("Lexivert"), text, QMessageBox::NoButton,
                    this);
    box.setObjectName(QStringLiteral("replaceQuestion"));
    QPushButton* replace = box.addButton(QTr("替换"), QMessageBox::AcceptRole);
    QPushButton* keep = box.addButton(QTr("保留"), QMessageBox::RejectRole);
    box.setDefaultButton(keep);
    box.setEscapeButton(keep);
    m_pOpenBox = &box;
    box.exec();
    if (m_bGone)
        return std::nullopt;
    return box.clickedButton() == replace;
}

void CConvertDlg::ShowBox(const QString& text, bool error) {
    if (m_bGone)
        return;
    QMessageBox box(error ? QMessageBox::Critical : QMessageBox::NoIcon, QStringLiteral("Lexivert"),
                    text, QMessageBox::Ok, this);
    box.button(QMessageBox::Ok)->setText(QTr("确定"));
    m_pOpenBox = &box;
    box.exec();
}

std::optional<Registration> CConvertDlg::AskRegistration(const RegistrationRequest& request) {
    if (m_bGone)
        return std::nullopt;
    CRegistrationDlg dlg(request, m_strUserId, this);
    m_pOpenBox = &dlg;
    if (dlg.exec() != QDialog::Accepted || m_bGone)
        return std::nullopt;
    std::optional<Registration> answer = dlg.Answer();
    if (answer)
        m_strUserId = FromUtf8(answer->userId);
    return answer;
}

void CConvertDlg::DisableStart() {
    // A disabled button that has the focus would pass it on to the next one, the exit
    // button, and a later Enter would close the window: the focus goes to the input path.
    if (focusWidget() == m_pStart || m_pStart->hasFocus())
        m_pInputEdit->setFocus(Qt::OtherFocusReason);
    m_pStart->setEnabled(false);
}

}  // namespace lexivert
