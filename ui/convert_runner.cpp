// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/convert_runner.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <utility>

#include <QMetaObject>

#include "ui/utf8_text.h"

namespace lexivert {

// What one run shares between the worker and the window's thread.
struct ConvertRunner::Run {
    std::atomic<bool> stopped{false};     // set on the window's thread by Stop
    std::atomic<bool> workerDone{false};  // the worker's last step; `result` is set before
    RunResult result = RunResult::EndedEarly;
    bool finished = false;  // window's thread: Finished emitted or the run abandoned
};

// The worker's side: turns each engine call into a value posted to the window's thread, or
// into a question whose answer it waits for.
class ConvertRunner::Sink final : public ConvertProgress, public Notice {
  public:
    Sink(ConvertRunner& runner, std::shared_ptr<Run> run, std::stop_token stop)
        : m_runner(runner), m_run(std::move(run)), m_stop(std::move(stop)) {}

    void ClearLog() override {
        Post([r = &m_runner] { Q_EMIT r->LogCleared(); });
    }
    void AppendLog(const std::string& text, LogSeverity severity) override {
        Post([r = &m_runner, t = FromUtf8(text), severity] { Q_EMIT r->LogAppended(t, severity); });
    }
    void ShowProgress(bool visible) override {
        Post([r = &m_runner, visible] { Q_EMIT r->ProgressShown(visible); });
    }
    void ShowProgressText(bool on) override {
        Post([r = &m_runner, on] { Q_EMIT r->ProgressTextShown(on); });
    }
    void SetProgressText(const std::string& text) override {
        Post([r = &m_runner, t = FromUtf8(text)] { Q_EMIT r->ProgressTextChanged(t); });
    }
    void SetProgressPos(int percent) override {
        Post([r = &m_runner, percent] { Q_EMIT r->ProgressPosChanged(percent); });
    }
    void SetPhase(std::string_view name) override {
        Post([r = &m_runner, n = FromUtf8(name)] { Q_EMIT r->PhaseChanged(n); });
    }
    void EnableStart(bool enabled) override {
        Post([r = &m_runner, enabled] { Q_EMIT r->StartEnabled(enabled); });
    }
    void ShowMessage(const std::string& text) override { ShowBox(text, false); }
    void ShowError(const std::string& text) override { ShowBox(text, true); }
    std::optional<Registration> AskRegistration(const RegistrationRequest& request) override {
        std::optional<std::optional<Registration>> answer = Ask<std::optional<Registration>>(
            [h = &m_runner.m_host, request] { return h->AskRegistration(request); });
        return answer ? *answer : std::nullopt;
    }

  private:
    void Post(std::function<void()> op) { m_runner.Post(m_run, std::move(op)); }

    // The host's box, with the error sign when `error`; returns when it has been closed or
    // the run stopped.
    void ShowBox(const std::string& text, bool error) {
        Ask<bool>([h = &m_runner.m_host, t = FromUtf8(text), error] {
            h->ShowBox(t, error);
            return true;
        });
    }

    // Has `ask` carried out on the window's thread and waits for its answer; nothing when
    // the run is stopped first.
    template <typename T>
    std::optional<T> Ask(std::function<T()> ask) {
        struct State {
            std::mutex mutex;
            std::condition_variable_any answered;
            std::optional<T> answer;
        };
        auto state = std::make_shared<State>();
        // The state is shared: an answer given after the worker stopped waiting lands in it
        // harmlessly.
        Post([state, ask = std::move(ask)] {
            T value = ask();
            {
                std::lock_guard lock(state->mutex);
                state->answer = std::move(value);
            }
            state->answered.notify_all();
        });
        std::unique_lock lock(state->mutex);
        state->answered.wait(lock, m_stop, [&] { return state->answer.has_value(); });
        return state->answer;
    }

    ConvertRunner& m_runner;
    std::shared_ptr<Run> m_run;
    std::stop_token m_stop;
};

ConvertRunner::ConvertRunner(RunHost& host, QObject* parent) : QObject(parent), m_host(host) {}

ConvertRunner::~ConvertRunner() {
    Abandon();
}

bool ConvertRunner::IsRunning() const {
    return m_run && !m_run->finished;
}

bool ConvertRunner::Start(ConvertOptions options) {
    return Start([options = std::move(options)](ConvertProgress& progress, Notice& notice,
                                                std::stop_token stop) {
        return ConvertWorker(options, progress, &notice, std::move(stop));
    });
}

bool ConvertRunner::Start(Work work) {
    if (IsRunning()) {
        // The worker may have ended with its end not yet handed over; then take it now.
        if (!m_run->workerDone.load(std::memory_order_acquire))
            return false;
        FinishRun(m_run, m_run->result);
    }
    if (m_worker.joinable())
        m_worker.join();
    auto run = std::make_shared<Run>();
    m_run = run;
    m_worker = std::jthread([this, run, work = std::move(work)](std::stop_token stop) {
        RunResult result = RunResult::EndedEarly;
        {
            Sink sink(*this, run, stop);
            try {
                result = work(sink, sink, stop);
            } catch (const std::exception& error) {
                // Anything the engine does not handle itself ends the run; what was written
                // stays.
                sink.AppendLog(Format(Tr("转化意外中止：%1"), error.what()), LogSeverity::Failure);
            } catch (...) {
                sink.AppendLog(Tr("转化意外中止。"), LogSeverity::Failure);
            }
        }
        run->result = result;
        run->workerDone.store(true, std::memory_order_release);
        // Not subject to Stop: a stopped run still ends on the window's thread.
        QMetaObject::invokeMethod(
            this, [this, run, result] { FinishRun(run, result); }, Qt::QueuedConnection);
    });
    return true;
}

void ConvertRunner::Post(const std::shared_ptr<Run>& run, std::function<void()> op) {
    QMetaObject::invokeMethod(
        this,
        [run, op = std::move(op)] {
            if (!run->stopped.load())
                op();
        },
        Qt::QueuedConnection);
}

void ConvertRunner::FinishRun(const std::shared_ptr<Run>& run, RunResult result) {
    if (run != m_run || run->finished)
        return;
    run->finished = true;
    if (m_worker.joinable())
        m_worker.join();  // it has only to leave
    Q_EMIT Finished(result);
}

void ConvertRunner::Stop() {
    if (!m_run)
        return;
    m_run->stopped = true;
    if (m_worker.joinable())
        m_worker.request_stop();
}

void ConvertRunner::Abandon() {
    Stop();
    if (m_worker.joinable())
        m_worker.join();
    if (m_run)
        m_run->finished = true;
}

}  // namespace lexivert
