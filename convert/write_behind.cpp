// SPDX-License-Identifier: GPL-3.0-or-later
#include "convert/write_behind.h"

#include <algorithm>
#include <utility>

namespace lexivert {

namespace {

// Most buffers made beside the caller's own; past it the caller waits for one to come back.
constexpr std::size_t kMaxExtra = 64;

}  // namespace

CWriteBehind::CWriteBehind(WriteFn write, std::size_t maxBytes, std::size_t batchBytes,
                           bool finishOnEnd)
    : m_write(std::move(write)),
      m_nMaxBytes(maxBytes == 0 ? 1 : maxBytes),
      m_nBatchBytes(std::min(batchBytes, m_nMaxBytes)),
      m_bFinishOnEnd(finishOnEnd) {
    m_thread = std::thread([this] { Run(); });
}

CWriteBehind::~CWriteBehind() {
    {
        std::lock_guard lock(m_mutex);
        m_bQuit = true;
        if (!m_bFinishOnEnd) {
            // The one being written ends; the others are dropped.
            while (m_queue.size() > (m_bWriting ? 1u : 0u)) {
                m_nQueuedBytes -= m_queue.back().size;
                m_queue.pop_back();
            }
        }
    }
    m_writerWakes.notify_all();
    m_thread.join();
}

void CWriteBehind::ThrowIfFailed() {
    if (m_error)
        std::rethrow_exception(m_error);
}

bool CWriteBehind::WriterMayRun() const {
    return m_bQuit || (!m_queue.empty() && (m_nQueuedBytes >= m_nBatchBytes || m_nWaiting > 0));
}

void CWriteBehind::Push(std::string& buffer, std::size_t size) {
    std::unique_lock lock(m_mutex);
    if (!m_error && !m_queue.empty() && m_nQueuedBytes + size > m_nMaxBytes) {
        ++m_nWaiting;
        m_writerWakes.notify_one();
        m_callerWakes.wait(lock, [&] {
            return m_error || m_queue.empty() || m_nQueuedBytes + size <= m_nMaxBytes;
        });
        --m_nWaiting;
    }
    ThrowIfFailed();
    m_queue.push_back({std::move(buffer), size});
    m_nQueuedBytes += size;
    buffer = std::string();
    if (m_nQueuedBytes >= m_nBatchBytes)
        m_writerWakes.notify_one();
    // The buffers circulate: a fresh one costs a page fault for every 4 KiB it is filled with.
    if (m_spare.empty() && m_nExtra >= kMaxExtra) {
        ++m_nWaiting;
        m_writerWakes.notify_one();
        m_callerWakes.wait(lock,
                           [this] { return m_error || !m_spare.empty() || m_nExtra < kMaxExtra; });
        --m_nWaiting;
        ThrowIfFailed();
    }
    if (m_spare.empty()) {
        ++m_nExtra;
        return;
    }
    buffer = std::move(m_spare.back());
    m_spare.pop_back();
    m_nSpareBytes -= buffer.capacity();
}

void CWriteBehind::Drain() {
    std::unique_lock lock(m_mutex);
    if (!m_error && !m_queue.empty()) {
        ++m_nWaiting;
        m_writerWakes.notify_one();
        m_callerWakes.wait(lock, [this] { return m_error || m_queue.empty(); });
        --m_nWaiting;
    }
    ThrowIfFailed();
}

void CWriteBehind::Run() {
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_writerWakes.wait(lock, [this] { return WriterMayRun(); });
        if (m_queue.empty())
            return;  // asked to quit with nothing left
        // Everything that waits is written before the thread sleeps again.
        while (!m_queue.empty() && !m_error) {
            m_bWriting = true;
            Item& item = m_queue.front();  // stays in place while others are queued behind
            lock.unlock();
            std::exception_ptr error;
            try {
                m_write(item.data.data(), item.size);
            } catch (...) {
                error = std::current_exception();
            }
            lock.lock();
            m_bWriting = false;
            if (error) {
                m_error = error;
                m_queue.clear();  // nothing is written after a failure
                m_nQueuedBytes = 0;
                break;
            }
            std::string done = std::move(m_queue.front().data);
            m_nQueuedBytes -= m_queue.front().size;
            m_queue.pop_front();
            // Spares are kept up to the bound of waiting bytes; a larger one is let go, and
            // the caller may make a new one instead.
            if (m_nSpareBytes + done.capacity() <= m_nMaxBytes) {
                m_nSpareBytes += done.capacity();
                m_spare.push_back(std::move(done));
            } else if (m_nExtra > 0) {
                --m_nExtra;
            }
            m_callerWakes.notify_all();
        }
        m_callerWakes.notify_all();
    }
}

}  // namespace lexivert
