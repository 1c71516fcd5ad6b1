// SPDX-License-Identifier: GPL-3.0-or-later
// Writing filled buffers on a thread of their own, so that the copy into the page cache runs
// beside the thread that fills the next buffer.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lexivert {

class CWriteBehind {
  public:
    // Writes `size` bytes; throws on failure. Runs on the writing thread, one call at a time,
    // in the order the buffers were handed over.
    using WriteFn = std::function<void(const char* data, std::size_t size)>;

    // At most `maxBytes` wait to be written at a time; the writing thread wakes once
    // `batchBytes` wait (or someone waits for it), so that small buffers do not cost a
    // thread switch each. With `finishOnEnd`, the destructor lets the waiting buffers be
    // written; otherwise they are dropped.
    CWriteBehind(WriteFn write, std::size_t maxBytes, std::size_t batchBytes, bool finishOnEnd);
    ~CWriteBehind();
    CWriteBehind(const CWriteBehind&) = delete;
    CWriteBehind& operator=(const CWriteBehind&) = delete;

    // Hands over the first `size` bytes of `buffer` (waiting while too much waits) and leaves
    // in `buffer` one whose writing has ended (its bytes are stale), or an empty string for
    // the caller to make a new one. Throws the error of a write that failed; nothing is
    // written after a failure.
    void Push(std::string& buffer, std::size_t size);
    // Waits until every buffer handed over is written; throws the error of one that failed.
    void Drain();

  private:
    struct Item {
        std::string data;
        std::size_t size;
    };
    void Run();
    void ThrowIfFailed();
    bool WriterMayRun() const;

    WriteFn m_write;
    const std::size_t m_nMaxBytes;
    const std::size_t m_nBatchBytes;
    const bool m_bFinishOnEnd;
    std::mutex m_mutex;
    std::condition_variable m_writerWakes;
    std::condition_variable m_callerWakes;
    std::deque<Item> m_queue;  // the front one is being written while m_bWriting
    std::size_t m_nQueuedBytes = 0;
    std::vector<std::string> m_spare;
    std::size_t m_nSpareBytes = 0;  // capacity of the spare buffers
    std::size_t m_nExtra = 0;       // buffers made beside the caller's first ones
    int m_nWaiting = 0;             // callers waiting for the writing thread
    bool m_bWriting = false;
    bool m_bQuit = false;
    std::exception_ptr m_error;
    std::thread m_thread;  // started last, once the rest is set up
};

}  // namespace lexivert
