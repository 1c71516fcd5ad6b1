// SPDX-License-Identifier: GPL-3.0-or-later
// Ordered parallel work for the writers: jobs run on a pool of worker threads and their
// results come back on the calling thread in the order the jobs were submitted, so that what
// the caller writes does not depend on the number of threads.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace lexivert {

// Threads a run uses by default, its own included: the CPUs this process may run on (at
// least 1).
unsigned DefaultThreadCount();

// Runs `work(job, worker)` for every submitted job and hands the results back in submission
// order. `worker` (below the worker count) tells which worker runs the job, so that each may
// keep state of its own (a reader, buffers). With one thread or none there are no worker
// threads: each job runs inside Take on the calling thread, as worker 0. With `callerHelps`,
// `threads` worker threads (one included) run beside the calling thread, which has work of
// its own between its calls; while Take waits, the calling thread runs jobs that no worker
// has started, as worker `threads`, so that N - 1 workers and the caller keep N CPUs busy. At most `window`
// jobs are submitted and not yet taken, which bounds the memory the results hold. An
// exception thrown by a job is thrown again by the Take of that job. The destructor lets the
// jobs that are running finish, drops the others and waits for the threads; `work` must
// therefore end promptly once a run is to stop (it checks the stop request itself).
template <typename Job, typename Result>
class COrderedPool {
  public:
    using Work = std::function<Result(Job&, unsigned worker)>;

    COrderedPool(unsigned threads, std::size_t window, Work work, bool callerHelps = false)
        : m_work(std::move(work)), m_nWindow(window ? window : 1), m_bCallerHelps(callerHelps) {
        if (threads > 1 || (callerHelps && threads == 1)) {
            m_threads.reserve(threads);
            for (unsigned k = 0; k < threads; ++k)
                m_threads.emplace_back([this, k] { WorkerLoop(k); });
        }
    }
    ~COrderedPool() {
        {
            std::lock_guard lock(m_mutex);
            m_bClosing = true;
        }
        m_workReady.notify_all();
        for (std::thread& t : m_threads)
            t.join();
    }
    COrderedPool(const COrderedPool&) = delete;
    COrderedPool& operator=(const COrderedPool&) = delete;

    // Number of workers (1 when the jobs run on the calling thread).
    unsigned Workers() const {
        return m_threads.empty() ? 1 : static_cast<unsigned>(m_threads.size());
    }
    // Whether another job may be submitted now.
    bool CanSubmit() const {
        std::lock_guard lock(m_mutex);
        return m_slots.size() < m_nWindow;
    }
    // Jobs submitted and not yet taken.
    bool Empty() const {
        std::lock_guard lock(m_mutex);
        return m_slots.empty();
    }
    // Adds a job; only while CanSubmit.
    void Submit(Job job) {
        {
            std::lock_guard lock(m_mutex);
            m_slots.push_back(Slot{std::move(job), std::nullopt, nullptr, false});
        }
        m_workReady.notify_one();
    }
    // The result of the oldest job not yet taken, waiting for it; only while !Empty.
    Result Take() {
        Slot slot;
        if (m_threads.empty()) {
            {
                std::lock_guard lock(m_mutex);
                slot = std::move(m_slots.front());
                m_slots.pop_front();
            }
            return m_work(slot.job, 0);
        }
        {
            std::unique_lock lock(m_mutex);
            while (!m_slots.front().done) {
                if (m_bCallerHelps && m_nNext < m_nFront + m_slots.size()) {
                    RunSlot(lock, static_cast<unsigned>(m_threads.size()));
                    continue;
                }
                m_resultReady.wait(lock, [this] { return m_slots.front().done; });
            }
            slot = std::move(m_slots.front());
            m_slots.pop_front();
            ++m_nFront;
        }
        if (slot.error)
            std::rethrow_exception(slot.error);
        return std::move(*slot.result);
    }

  private:
    struct Slot {
        Job job;
        std::optional<Result> result;
        std::exception_ptr error;
        bool done = false;
    };

    void WorkerLoop(unsigned worker) {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_workReady.wait(lock,
                             [this] { return m_bClosing || m_nNext < m_nFront + m_slots.size(); });
            if (m_bClosing)
                return;
            RunSlot(lock, worker);
        }
    }

    // Runs the first job not started as `worker`, the lock released meanwhile.
    void RunSlot(std::unique_lock<std::mutex>& lock, unsigned worker) {
        // A deque keeps its elements in place while others are added at the back or
        // taken from the front, and this one is taken only once it is done.
        Slot& slot = m_slots[m_nNext++ - m_nFront];
        lock.unlock();
        std::optional<Result> result;
        std::exception_ptr error;
        try {
            result.emplace(m_work(slot.job, worker));
        } catch (...) {
            error = std::current_exception();
        }
        lock.lock();
        slot.result = std::move(result);
        slot.error = error;
        slot.done = true;
        m_resultReady.notify_one();
    }

    Work m_work;
    const std::size_t m_nWindow;
    const bool m_bCallerHelps;
    std::vector<std::thread> m_threads;
    mutable std::mutex m_mutex;
    std::condition_variable m_workReady;
    std::condition_variable m_resultReady;
    std::deque<Slot> m_slots;  // submitted and not yet taken, oldest first
    std::size_t m_nFront = 0;  // sequence number of m_slots.front()
    std::size_t m_nNext = 0;   // sequence number of the next job a worker picks up
    bool m_bClosing = false;
};

}  // namespace lexivert
