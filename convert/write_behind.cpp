// SPDX-License-Identifier: GPL-3.0-or-later
#include "convert/write_behind.h"

#include <utility>

namespace lexivert {

namespace {

// Buffers given back for reuse are kept only up to this capacity, so that a huge piece
// (one large article) does not stay in memory after it is written.
constexpr std::size_t kMaxSpareCapacity = std::size_t{4} << 20;

}  // namespace

CWriteBehind::CWriteBehind(WriteFn write, std::size_t depth, bool finishOnEnd)
    : m_write(std::move(write)), m_nDepth(depth == 0 ? 1 : depth), m_bFinishOnEnd(finishOnEnd) {
    m_thread = std::thread([this] { Run(); });
}

CWriteBehind::~CWriteBehind() {
    {
        std::lock_guard lock(m_mutex);
        m_bQuit = true;
        if (!m_bFinishOnEnd) {
            // The one being written ends; the others are dropped.
            while (m_queue.size() > (m_bWriting ? 1u : 0u))
                m_queue.pop_back();
        }
    }
    m_changed.notify_all();
    m_thread.join();
}

void CWriteBehind::ThrowIfFailed() {
    if (m_error)
        std::rethrow_exception(m_error);
}

void CWriteBehind::Push(std::string& buffer, std::size_t size) {
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [this] { return m_error || m_queue.size() < m_nDepth; });
    ThrowIfFailed();
    m_queue.push_back({std::move(buffer), size});
    buffer = std::string();
    m_changed.notify_all();
    // The buffers circulate: a new one only while fewer than `depth` more than the caller's
    // first are out, otherwise one the writing thread is done with. A fresh buffer costs a
    // page fault for every 4 KiB it is filled with.
    m_changed.wait(lock,
                   [this] { return m_error || !m_spare.empty() || m_nExtra < m_nDepth; });
    ThrowIfFailed();
    if (m_spare.empty()) {
        ++m_nExtra;
        return;
    }
    buffer = std::move(m_spare.back());
    m_spare.pop_back();
}

void CWriteBehind::Drain() {
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [this] { return m_error || m_queue.empty(); });
    ThrowIfFailed();
}

void CWriteBehind::Run() {
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_changed.wait(lock, [this] { return m_bQuit || !m_queue.empty(); });
        if (m_queue.empty())
            return;  // asked to quit with nothing left
        m_bWriting = true;
        Item& item = m_queue.front();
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
        } else {
            std::string done = std::move(m_queue.front().data);
            m_queue.pop_front();
            if (done.capacity() <= kMaxSpareCapacity) {
                m_spare.push_back(std::move(done));
            } else if (m_nExtra > 0) {
                --m_nExtra;  // let go: the caller may make a new one instead
            }
        }
        m_changed.notify_all();
    }
}

}  // namespace lexivert
