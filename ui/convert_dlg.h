// The main window: input and output paths, options, output form, log and progress bar. It
// carries out the worker's progress operations and notices on its own thread.
#pragma once

#include <atomic>
#include <functional>
#include <stop_token>
#include <string>
#include <thread>

#include <QDialog>
#include <QIcon>
#include <QMessageBox>
#include <QPointer>
#include <QString>

#include "convert/convert.h"
#include "reader/notice.h"

class QButtonGroup;
class QCheckBox;
class QFileDialog;
class QLineEdit;
class QListWidget;
class QPushButton;
class QRadioButton;

namespace lexivert {

class CCaptionProgressCtrl;

class CConvertDlg : public QDialog, public ConvertProgress, public Notice {
    Q_OBJECT

  public:
    explicit CConvertDlg(QWidget* parent = nullptr);
    ~CConvertDlg() override;

    // ConvertProgress and Notice: called from the worker's thread; each has taken effect on
    // the window when it returns. After the window has been closed they return at once.
    void ClearLog() override;
    void AppendLog(const std::string& text,
                   LogSeverity severity = LogSeverity::Info) override;
    void ShowProgress(bool visible) override;
    void ShowProgressText(bool on) override;
    void SetProgressText(const std::string& text) override;
    void SetProgressPos(int percent) override;
    void EnableStart(bool enabled) override;
    void ShowMessage(const std::string& text) override;
    void ShowError(const std::string& text) override;

    // Whether a run's worker thread exists and has not ended yet.
    bool IsRunning() const { return m_bRunning; }
    // The options the window would start a run with now.
    ConvertOptions Options() const;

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

    // Closing the window asks a run in progress to stop; from then on the worker no longer
    // touches the window.
    void done(int result) override;
    // Stops a run in progress and waits until its worker has ended, still dispatching the
    // window thread's events meanwhile. The destructor does this too.
    void AbandonRun();

  public Q_SLOTS:
    // The start command: checks the paths, asks for the display name for the StarDict form
    // and starts the worker thread.
    void OnStart();
    void OnAbout();

  protected:
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

  private:
    void CreateControls();
    void OnBrowseInput();
    void OnBrowseOutput();
    void OnTradToSimp();
    void OnSimpToTrad();
    void OnRunFinished();
    // Disables the start button without handing the focus to the exit button.
    void DisableStart();
    void ShowBox(const QString& text, bool error);
    // Runs `op` on the window's thread and waits for it, unless the window is gone.
    void OnWindowThread(const std::function<void()>& op);

    // Members the options of a run are taken from.
    QString m_strBookName;
    OutputForm m_nOutputForm = OutputForm::StarDict;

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
    QPointer<QMessageBox> m_pOpenBox;  // the message box being shown, if any

    // Run state. m_bRunning and m_worker belong to the window's thread; the worker reads
    // m_bGone before each call into the window and sets m_bWorkerDone as its last step.
    bool m_bRunning = false;
    std::atomic<bool> m_bGone{false};
    std::atomic<bool> m_bWorkerDone{true};
    std::jthread m_worker;
};

}  // namespace lexivert
