// SPDX-License-Identifier: GPL-3.0-or-later
#include "formats/stardict/keyword_runs.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

#include "io/large_file.h"

namespace lexivert {

namespace {

constexpr std::size_t kLengthBytes = sizeof(std::uint32_t);
// Each run's read buffer takes at least this much, and the budget's share is cut into at most
// this many buffers: more runs are merged in several passes.
constexpr std::size_t kMinCursorBuffer = std::size_t{4} << 10;
constexpr std::size_t kMaxFanIn = 1024;

std::string_view RecordAt(const std::string& data, std::uint64_t at) {
    std::uint32_t length = 0;
    std::memcpy(&length, data.data() + at, kLengthBytes);
    return std::string_view(data).substr(static_cast<std::size_t>(at) + kLengthBytes, length);
}

}  // namespace

CSortedRuns::CSortedRuns(std::string basePath, std::size_t budget, Less less)
    : m_strBase(std::move(basePath)), m_nBudget(budget), m_less(less) {}

void CSortedRuns::Add(std::string_view record) {
    const std::size_t cost = kLengthBytes + record.size() + sizeof(std::uint64_t);
    if (!m_held.empty() &&
        m_data.size() + m_held.size() * sizeof(std::uint64_t) + cost > m_nBudget) {
        WriteRun();
    }
    if (m_data.capacity() == 0) {
        // Room for the budget at once (only what is written takes memory), so that the
        // buffer never grows by copying; where the system refuses that much, it grows.
        try {
            m_data.reserve(m_nBudget);
        } catch (const std::bad_alloc&) {
        } catch (const std::length_error&) {
        }
    }
    const auto length = static_cast<std::uint32_t>(record.size());
    m_held.push_back(m_data.size());
    m_data.append(reinterpret_cast<const char*>(&length), kLengthBytes);
    m_data.append(record);
    ++m_nCount;
}

void CSortedRuns::SortHeld() {
    std::sort(m_held.begin(), m_held.end(), [this](std::uint64_t a, std::uint64_t b) {
        return m_less(RecordAt(m_data, a), RecordAt(m_data, b));
    });
}

void CSortedRuns::OpenFile() {
    if (!m_file.IsOpen() && !m_file.Create(m_strBase)) {
        throw CFileException(errno, m_strBase);
    }
}

void CSortedRuns::BeginRun() {
    OpenFile();
    m_open = Run{0, 0};
}

void CSortedRuns::AddToRun(std::string_view record) {
    const auto length = static_cast<std::uint32_t>(record.size());
    const std::uint64_t position =
        m_file.Append(std::string_view(reinterpret_cast<const char*>(&length), kLengthBytes));
    m_file.Append(record);
    if (m_open.length == 0) {
        m_open.position = position;
    }
    m_open.length += kLengthBytes + record.size();
    ++m_nCount;
}

void CSortedRuns::EndRun() {
    if (m_open.length != 0) {
        m_runs.push_back(m_open);
    }
    m_open = Run{0, 0};
}

// The records held, sorted, as one run at the end of the scratch file.
void CSortedRuns::WriteRun() {
    OpenFile();
    SortHeld();
    Run run{0, 0};
    bool first = true;
    for (const std::uint64_t at : m_held) {
        const std::string_view record = RecordAt(m_data, at);
        const std::uint64_t position =
            m_file.Append(std::string_view(m_data).substr(static_cast<std::size_t>(at),
                                                          kLengthBytes + record.size()));
        if (first) {
            run.position = position;
            first = false;
        }
        run.length += kLengthBytes + record.size();
    }
    m_runs.push_back(run);
    m_held.clear();
    m_data.clear();
}

std::size_t CSortedRuns::FanIn() const {
    return std::clamp<std::size_t>(m_nBudget / (std::size_t{64} << 10), 2, kMaxFanIn);
}

std::size_t CSortedRuns::CursorBuffer() const {
    return std::max(kMinCursorBuffer, m_nBudget / (FanIn() + 1));
}

void CSortedRuns::Finish() {
    m_bFinished = true;
    m_nNext = 0;
    if (m_runs.empty()) {
        SortHeld();
        return;
    }
    if (!m_held.empty()) {
        WriteRun();
    }
    FreeHeld();
    while (m_runs.size() > FanIn()) {
        MergePass();
    }
    OpenMerge(0, m_runs.size());
}

// Takes the cursor's next record; false at the end of its run.
bool CSortedRuns::Advance(Cursor& cursor) {
    auto available = [&] { return cursor.end - cursor.at; };
    auto need = [&]() -> std::size_t {
        if (available() < kLengthBytes) {
            return kLengthBytes;
        }
        std::uint32_t length = 0;
        std::memcpy(&length, cursor.buffer.data() + cursor.at, kLengthBytes);
        return kLengthBytes + length;
    };
    while (available() < need()) {
        const std::uint64_t left = cursor.run.length - cursor.done;
        if (left == 0) {
            // A run ends at a record's end; what is left is a torn record only if the scratch
            // file was damaged, and it is not handed out.
            return false;
        }
        const std::size_t kept = available();
        std::memmove(cursor.buffer.data(), cursor.buffer.data() + cursor.at, kept);
        cursor.at = 0;
        cursor.end = kept;
        if (cursor.buffer.size() < need()) {
            cursor.buffer.resize(need());
        }
        const auto count =
            static_cast<std::size_t>(std::min<std::uint64_t>(left, cursor.buffer.size() - kept));
        m_file.ReadInto(cursor.run.position + cursor.done, count, cursor.buffer.data() + kept);
        cursor.done += count;
        cursor.end += count;
    }
    const std::size_t length = need() - kLengthBytes;
    cursor.record = std::string_view(cursor.buffer).substr(cursor.at + kLengthBytes, length);
    cursor.at += kLengthBytes + length;
    return true;
}

// Cursors over runs [first, first + count), in a heap by their first records.
void CSortedRuns::OpenMerge(std::size_t first, std::size_t count) {
    m_nNext = 0;
    m_cursors.clear();
    m_cursors.resize(count);
    m_heap.clear();
    const std::size_t bufferSize = CursorBuffer();
    for (std::size_t k = 0; k < count; ++k) {
        Cursor& cursor = m_cursors[k];
        cursor.run = m_runs[first + k];
        cursor.buffer.resize(bufferSize);
        if (Advance(cursor)) {
            m_heap.push_back(k);
        }
    }
    std::make_heap(m_heap.begin(), m_heap.end(), [this](std::size_t a, std::size_t b) {
        return m_less(m_cursors[b].record, m_cursors[a].record);
    });
}

bool CSortedRuns::NextMerged(std::string_view& record) {
    auto greater = [this](std::size_t a, std::size_t b) {
        return m_less(m_cursors[b].record, m_cursors[a].record);
    };
    if (m_heap.empty()) {
        return false;
    }
    // The top's record stays valid while the others move: the one handed out last is put
    // back in the heap only now.
    std::pop_heap(m_heap.begin(), m_heap.end(), greater);
    const std::size_t top = m_heap.back();
    record = m_cursors[top].record;
    return true;
}

// Merges the first FanIn runs into one at the end of the scratch file.
void CSortedRuns::MergePass() {
    const std::size_t count = FanIn();
    OpenMerge(0, count);
    Run merged{0, 0};
    bool first = true;
    std::string_view record;
    while (Next(record)) {
        const auto length = static_cast<std::uint32_t>(record.size());
        const std::uint64_t position =
            m_file.Append(std::string_view(reinterpret_cast<const char*>(&length), kLengthBytes));
        m_file.Append(record);
        if (first) {
            merged.position = position;
            first = false;
        }
        merged.length += kLengthBytes + record.size();
    }
    m_cursors.clear();
    m_heap.clear();
    m_runs.erase(m_runs.begin(), m_runs.begin() + static_cast<std::ptrdiff_t>(count));
    m_runs.push_back(merged);
}

bool CSortedRuns::Next(std::string_view& record) {
    if (!m_bFinished) {
        Finish();
    }
    if (m_runs.empty()) {
        if (m_nNext >= m_held.size()) {
            return false;
        }
        record = RecordAt(m_data, m_held[m_nNext++]);
        return true;
    }
    auto greater = [this](std::size_t a, std::size_t b) {
        return m_less(m_cursors[b].record, m_cursors[a].record);
    };
    // The cursor handed out last moves on now, so that its record stayed valid until this
    // call.
    if (m_nNext != 0 && !m_heap.empty()) {
        if (Advance(m_cursors[m_heap.back()])) {
            std::push_heap(m_heap.begin(), m_heap.end(), greater);
        } else {
            m_heap.pop_back();
        }
    }
    m_nNext = 1;
    return NextMerged(record);
}

void CSortedRuns::Rewind() {
    if (!m_bFinished) {
        Finish();
        return;
    }
    m_nNext = 0;
    if (!m_runs.empty()) {
        OpenMerge(0, m_runs.size());
    }
}

// Gives the memory of the held records back (an assignment of an empty value would keep it).
void CSortedRuns::FreeHeld() {
    std::string().swap(m_data);
    std::vector<std::uint64_t>().swap(m_held);
}

void CSortedRuns::ReleaseBuffers() {
    std::vector<Cursor>().swap(m_cursors);
    std::vector<std::size_t>().swap(m_heap);
}

void CSortedRuns::Clear() {
    m_file.Discard();
    FreeHeld();
    ReleaseBuffers();
    m_runs.clear();
    m_nNext = 0;
    m_nCount = 0;
    m_bFinished = false;
}

}  // namespace lexivert
