// SPDX-License-Identifier: GPL-3.0-or-later
// Runs one conversion at a time on a worker thread and hands what it reports to the window's
// thread as values. Progress and log calls return at once; the worker waits only where the
// engine needs an answer (message boxes and the registration question), and a stop ends
// that wait too.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include <QObject>
#include <QString>

#include "run/run.h"
#include "engine/notice.h"

namespace lexivert {

// What the window answers for the worker, called on the window's thread. Each call shows a
// modal window and returns when it has been closed.
class RunHost {
  public:
    virtual ~RunHost() = default;
    // A message box with an OK button: the error sign when `error`, else no icon.
    virtual void ShowBox(const QString& text, bool error) = 0;
    virtual std::optional<Registration> AskRegistration(const RegistrationRequest& request) = 0;
};

class ConvertRunner : public QObject {
    Q_OBJECT

  public:
    // What a run does on the worker thread: normally ConvertWorker with the run's options.
    using Work = std::function<RunResult(ConvertProgress&, Notice&, std::stop_token)>;

    // `host` answers the worker's questions and must outlive the runner.
    explicit ConvertRunner(RunHost& host, QObject* parent = nullptr);
    // Stops a run in progress and waits for its worker.
    ~ConvertRunner() override;

    // Starts a conversion with these options; false when a run is still in progress.
    bool Start(ConvertOptions options);
    bool Start(Work work);
    // From the start of a run until Finished has been emitted.
    bool IsRunning() const;
    // Asks the worker to stop at its next check, answers its pending question with
    // nothing, and drops everything it reports from now on. Returns at once.
    void Stop();
    // Stop, then waits until the worker has ended. Finished is not emitted for that run.
    void Abandon();

  Q_SIGNALS:
    // The worker's reports, in the order in which it made them.
    void LogCleared();
    void LogAppended(const QString& text, lexivert::LogSeverity severity);
    void ProgressShown(bool visible);
    void ProgressTextShown(bool on);
    void ProgressTextChanged(const QString& text);
    void ProgressPosChanged(int percent);
    void PhaseChanged(const QString& name);
    void StartEnabled(bool enabled);
    // The run has ended; its worker thread is gone.
    void Finished(lexivert::RunResult result);

  private:
    class Sink;
    struct Run;

    // Carries out `op` on the window's thread later, unless the run has been stopped by then.
    void Post(const std::shared_ptr<Run>& run, std::function<void()> op);
    void FinishRun(const std::shared_ptr<Run>& run, RunResult result);

    RunHost& m_host;
    std::shared_ptr<Run> m_run;  // the current or last run
    std::jthread m_worker;
};

}  // namespace lexivert
