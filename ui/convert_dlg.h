// SPDX-License-Identifier: GPL-3.0-or-later
// The main window: input and output paths, options, output form, log and progress bar. Runs
// go through a ConvertRunner; the window shows what it reports and answers its questions.
#pragma once

#include <optional>
#include <string>

#include <QDialog>
#include <QIcon>
#include <QPointer>
#include <QString>
#include <QTimer>

#include "engine/context.h"
#include "run/plan.h"
#include "ui/convert_runner.h"

class QButtonGroup;
class QCheckBox;
class QLineEdit;
class QListWidget;
class QMimeData;
class QPushButton;
class QRadioButton;

namespace lexivert {

class CCaptionProgressCtrl;

// The item data role under which each log line keeps its LogSeverity (as an int).
inline constexpr int kLogSeverityRole = Qt::UserRole + 1;

class CConvertDlg : public QDialog, private RunHost {
    Q_OBJECT

  public:
    explicit CConvertDlg(QWidget* parent = nullptr);
    ~CConvertDlg() override;

    // Whether a run has been started and has not ended yet.
    bool IsRunning() const { return m_runner.IsRunning(); }
    // The options the window would start a run with now.
    ConvertOptions Options() const;
    ConvertRunner& Runner() { return m_runner; }

    // Takes a dictionary chosen outside the path box (chooser, drop, command line) and shows
    // its path. Whenever the input path changes, typed or set, an output beside it is
    // suggested while the output path is empty or still the last suggestion.
    void SetInput(const QString& path);
    // The output suggested for an input and form: beside the input, named after it.
    static QString SuggestedOutput(const QString& input, OutputForm form);
    // The dictionary file among dropped data: the first local .mdx or .mdd file, if any.
    static std::optional<QString> DroppedDictionary(const QMimeData* data);

    // The controls, for the application and its tests.
    QLineEdit* InputEdit() const { return m_pInputEdit; }
    QLineEdit* OutputEdit() const { return m_pOutputEdit; }
    QPushButton* InputBrowseButton() const { return m_pInputBrowse; }
    QPushButton* OutputBrowseButton() const { return m_pOutputBrowse; }
    QCheckBox* ReplaceMarkupBox() const { return m_pReplaceMarkup; }
    QCheckBox* TradToSimpBox() const { return m_pTradToSimp; }
    QCheckBox* SimpToTradBox() const { return m_pSimpToTrad; }
    QCheckBox* PhoneticBox() const { return m_pPhonetic; }
    QRadioButton* FormButton(OutputForm form) const;
    QListWidget* Log() const { return m_pLog; }
    QPushButton* StartButton() const { return m_pStart; }
    QPushButton* ExitButton() const { return m_pExit; }
    CCaptionProgressCtrl* Progress() const { return m_pProgress; }

    // Closing the window stops a run in progress; from then on nothing it reports reaches
    // the window, and a box it waits for is closed.
    void done(int result) override;
    // Stops a run in progress and waits until its worker has ended. The destructor does
    // this too.
    void AbandonRun();

  public Q_SLOTS:
    // The start command: checks the paths, asks for the display name for the StarDict form
    // and starts the run.
    void OnStart();
    void OnAbout();
    // Adds one line to the log; a failure is marked so that it stands out.
    void AppendLog(const QString& text, lexivert::LogSeverity severity = LogSeverity::Info);

  protected:
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    // RunHost: the worker's questions, on the window's thread.
    void ShowBox(const QString& text, bool error) override;
    // Asks whether the files that stand already are to be replaced: true to replace, false to
    // keep them, nothing when the window went away meanwhile.
    std::optional<bool> AskReplace(const ExistingFiles& existing);
    // Files a question names at most.
    static constexpr std::size_t kFilesShown = 5;
    std::optional<Registration> AskRegistration(const RegistrationRequest& request) override;

    void CreateControls();
    void ConnectRunner();
    void OnBrowseInput();
    void OnBrowseOutput();
    void OnTradToSimp();
    void OnSimpToTrad();
    void OnFormChosen(OutputForm form);
    // Suggests the output for a new input, unless the user gave one.
    void SuggestOutputFor(const QString& input);
    void OnRunFinished();
    // Moves the check (and the focus) to the previous or next output form, wrapping round.
    void StepForm(int step);
    // Scrolls the log so that its last line is shown whole.
    void ShowLastLogLine();
    // Disables the start button without handing the focus to the exit button.
    void DisableStart();
    // The display name the name dialog offers for the current input.
    QString ProposedBookName(const QString& input) const;

    // Members the options of a run are taken from.
    QString m_strBookName;
    QString m_strBookNameInput;  // the input m_strBookName was confirmed for
    OutputForm m_nOutputForm = OutputForm::StarDict;
    QString m_strSuggestedOutput;  // the output path last suggested, while it is shown
    QString m_strUserId;           // the user id last given for a registered dictionary

    QLineEdit* m_pInputEdit = nullptr;
    QLineEdit* m_pOutputEdit = nullptr;
    QPushButton* m_pInputBrowse = nullptr;
    QPushButton* m_pOutputBrowse = nullptr;
    QCheckBox* m_pReplaceMarkup = nullptr;
    QCheckBox* m_pTradToSimp = nullptr;
    QCheckBox* m_pSimpToTrad = nullptr;
    QCheckBox* m_pPhonetic = nullptr;
    QRadioButton* m_pFormStarDict = nullptr;
    QRadioButton* m_pFormUtf8 = nullptr;
    QRadioButton* m_pFormSource = nullptr;
    QButtonGroup* m_pFormGroup = nullptr;
    QListWidget* m_pLog = nullptr;
    QPushButton* m_pStart = nullptr;
    QPushButton* m_pExit = nullptr;
    CCaptionProgressCtrl* m_pProgress = nullptr;
    QIcon m_hIcon;
    QPointer<QDialog> m_pOpenBox;  // the box or dialog shown for the worker, if any
    bool m_bGone = false;          // closed: nothing of a run reaches the window any more
    QTimer m_logFollow;            // pending scroll to the log's last line

    ConvertRunner m_runner;
};

// Where the file choosers remember their folders between runs of the program.
QString LastFolder(const QString& key);
void SetLastFolder(const QString& key, const QString& folder);

}  // namespace lexivert
