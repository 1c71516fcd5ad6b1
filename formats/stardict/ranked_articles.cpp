// SPDX-License-Identifier: GPL-3.0-or-later
#include "formats/stardict/ranked_articles.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "io/large_file.h"
#include "io/output_file.h"

namespace lexivert {

namespace {

constexpr std::size_t kMaxChunk = std::size_t{1} << 20;
// More buckets than this would cost more in bookkeeping than they save; larger buckets are
// loaded in several sweeps.
constexpr std::uint64_t kMaxBuckets = 8192;
// A chunk record: the rank (8 bytes) and the size (4 bytes), little-endian, then the bytes.
constexpr std::size_t kRecordHead = 12;
// Chunks start at multiples of this in the scratch file, so that releasing one frees whole
// pages of the file system.
constexpr std::uint64_t kChunkAlign = 4096;
// Chunk bytes queued for the writing thread at most, and written chunks kept for reuse.
constexpr std::size_t kMaxQueued = std::size_t{8} << 20;
constexpr std::size_t kMaxSpare = 16;

std::uint64_t AlignUp(std::uint64_t n) {
    return (n + kChunkAlign - 1) / kChunkAlign * kChunkAlign;
}

void PutLe(std::string& out, std::uint64_t value, int bytes) {
    for (int k = 0; k < bytes; ++k)
        out.push_back(static_cast<char>(value >> (8 * k)));
}

std::uint64_t GetLe(const char* p, int bytes) {
    std::uint64_t value = 0;
    for (int k = bytes - 1; k >= 0; --k)
        value = value << 8 | static_cast<unsigned char>(p[k]);
    return value;
}

}  // namespace

bool CRankedArticles::Create(const std::string& basePath, std::uint64_t count,
                             std::uint64_t expectedBytes, const Budgets& budgets) {
    Discard();
    m_nReadBudget = std::max<std::size_t>(budgets.readBuffer, 1);
    m_nMemoryBudget = budgets.memory;
    m_nOpenBudget = std::max<std::size_t>(budgets.openChunks, 1);
    std::string pattern;
    m_nFd = CreateScratchDescriptor(basePath, pattern);
    if (m_nFd < 0)
        return false;
    m_strPath = pattern;
    m_nFileEnd = 0;
    // Punching past the end changes nothing; it fails where the file system cannot do it.
    m_bRelease = false;
    m_bCanRelease = ::fallocate(m_nFd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0,
                              static_cast<off_t>(kChunkAlign)) == 0;
    m_sizes.assign(static_cast<std::size_t>(count), kNone);
    // Buckets are sized for half the read buffer, so that an estimate that falls short by
    // up to half still loads each bucket in one sweep.
    const std::uint64_t average =
        std::max<std::uint64_t>(1, expectedBytes / std::max<std::uint64_t>(1, count));
    m_nPerBucket = std::max<std::uint64_t>(1, m_nReadBudget / 2 / average);
    m_nPerBucket = std::max(m_nPerBucket, (count + kMaxBuckets - 1) / kMaxBuckets);
    const std::uint64_t buckets = count == 0 ? 0 : (count - 1) / m_nPerBucket + 1;
    m_nChunkSize = static_cast<std::size_t>(std::clamp<std::uint64_t>(
        m_nOpenBudget / std::max<std::uint64_t>(1, buckets), 256, kMaxChunk));
    m_open.assign(static_cast<std::size_t>(buckets), {});
    m_chunks.assign(static_cast<std::size_t>(buckets), {});
    return true;
}

void CRankedArticles::Add(std::uint64_t rank, std::string_view article) {
    if (!m_bAdding) {
        // Adding again after Finish: the chunks open anew and the loaded sweep is stale.
        m_open.resize(m_chunks.size());
        m_bAdding = true;
        WaitForReadAhead();
        m_current.begin = m_current.end = 0;
        m_next.begin = m_next.end = 0;
    }
    const std::size_t bucket = static_cast<std::size_t>(rank / m_nPerBucket);
    std::string& open = m_open[bucket];
    if (!open.empty() && open.size() + kRecordHead + article.size() > m_nChunkSize)
        FlushChunk(bucket);
    if (open.capacity() < m_nChunkSize)
        open.reserve(m_nChunkSize);
    PutLe(open, rank, 8);
    PutLe(open, article.size(), 4);
    open.append(article);
    m_sizes[static_cast<std::size_t>(rank)] = static_cast<std::uint32_t>(article.size());
    m_nStored += article.size();
    if (open.size() >= m_nChunkSize)
        FlushChunk(bucket);  // an article larger than a chunk goes alone
}

// Hands the open chunk of `bucket` to the writing thread and gives the bucket an empty one,
// a written chunk's buffer when there is one. Waits while the queue is full; throws the
// first write error.
void CRankedArticles::FlushChunk(std::size_t bucket) {
    std::string& open = m_open[bucket];
    const std::size_t memoryLeft = m_nMemoryBudget - std::min(m_nMemoryBudget, m_nMemoryUsed);
    if (open.size() <= memoryLeft && open.size() < open.capacity() / 2)
        open.shrink_to_fit();  // a chunk flushed part full (at the end) keeps only its bytes
    if (open.capacity() <= memoryLeft) {
        m_nMemoryUsed += open.capacity();
        m_chunks[bucket].push_back({0, open.size(), m_memory.size()});
        m_memory.push_back(std::move(open));
        open = std::string();
        return;
    }
    const std::uint64_t position = m_nFileEnd;
    m_nFileEnd = AlignUp(position + open.size());
    m_chunks[bucket].push_back({position, open.size()});
    // Padded to the next chunk's start: a file without holes stays in few extents.
    open.resize(static_cast<std::size_t>(m_nFileEnd - position));
    std::unique_lock lock(m_writeMutex);
    m_writeChanged.wait(lock, [this] { return m_nQueued < kMaxQueued || m_writeError; });
    if (m_writeError)
        std::rethrow_exception(m_writeError);
    if (!m_writer.joinable())
        m_writer = std::thread([this] { WriteChunks(); });
    m_nQueued += open.size();
    m_queue.push_back({position, std::move(open)});
    open.clear();
    if (!m_spare.empty()) {
        open = std::move(m_spare.back());
        m_spare.pop_back();
        open.clear();
    }
    m_writeChanged.notify_all();
}

// The writing thread: writes the queued chunks in turn until told to end.
void CRankedArticles::WriteChunks() {
    std::vector<Pending> taken;
    std::unique_lock lock(m_writeMutex);
    for (;;) {
        m_writeChanged.wait(lock, [this] { return !m_queue.empty() || m_bStopWriter; });
        if (m_queue.empty())
            return;
        taken.swap(m_queue);
        m_bWriting = true;
        lock.unlock();
        std::exception_ptr error;
        for (Pending& chunk : taken) {
            try {
                if (!error)
                    WriteAt(chunk.position, chunk.bytes);
            } catch (...) {
                error = std::current_exception();
            }
        }
        lock.lock();
        for (Pending& chunk : taken) {
            m_nQueued -= chunk.bytes.size();
            if (m_spare.size() < kMaxSpare)
                m_spare.push_back(std::move(chunk.bytes));
        }
        taken.clear();
        if (error && !m_writeError)
            m_writeError = error;
        m_bWriting = false;
        m_writeChanged.notify_all();
    }
}

// Returns once every queued chunk is in the file; throws the first write error.
void CRankedArticles::WaitForWrites() {
    std::unique_lock lock(m_writeMutex);
    m_writeChanged.wait(lock, [this] { return (m_queue.empty() && !m_bWriting) || m_writeError; });
    m_spare.clear();
    if (m_writeError)
        std::rethrow_exception(m_writeError);
}

void CRankedArticles::StopWriter() {
    {
        const std::lock_guard lock(m_writeMutex);
        m_bStopWriter = true;
    }
    m_writeChanged.notify_all();
    if (m_writer.joinable())
        m_writer.join();
    m_queue.clear();
    m_spare.clear();
    m_nQueued = 0;
    m_bWriting = false;
    m_writeError = nullptr;
    m_bStopWriter = false;
}

void CRankedArticles::WriteAt(std::uint64_t position, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pwrite(m_nFd, bytes.data() + done, bytes.size() - done,
                                   static_cast<off_t>(position + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw CFileException(n < 0 ? errno : ENOSPC, m_strPath);
        done += static_cast<std::size_t>(n);
    }
}

void CRankedArticles::ReadInto(std::uint64_t position, std::size_t count, char* out) const {
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n =
            ::pread(m_nFd, out + done, count - done, static_cast<off_t>(position + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw CFileException(n < 0 ? errno : EIO, m_strPath);  // shorter than written
        done += static_cast<std::size_t>(n);
    }
}

// Gives the pages of a bucket that has been read back to the file system. A failure only
// keeps them.
void CRankedArticles::Release(std::size_t bucket) {
    for (const Chunk& chunk : m_chunks[bucket]) {
        if (chunk.memory != kOnDisk) {
            m_memory[chunk.memory] = std::string();
            continue;
        }
        if (!m_bRelease)
            continue;
        ::fallocate(m_nFd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                    static_cast<off_t>(chunk.position),
                    static_cast<off_t>(AlignUp(chunk.size)));
    }
}

std::uint64_t CRankedArticles::FreeSpace() const {
    struct statvfs st;
    if (m_nFd < 0 || ::fstatvfs(m_nFd, &st) != 0)
        return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

std::uint64_t CRankedArticles::HeldBytes(bool released) const {
    std::uint64_t total = 0, largest = 0, second = 0;
    for (const std::vector<Chunk>& chunks : m_chunks) {
        std::uint64_t bytes = 0;
        for (const Chunk& chunk : chunks)
            bytes += chunk.memory == kOnDisk ? AlignUp(chunk.size) : 0;
        total += bytes;
        if (bytes > largest) {
            second = largest;
            largest = bytes;
        } else if (bytes > second) {
            second = bytes;
        }
    }
    return released && m_bCanRelease ? largest + second : total;
}

void CRankedArticles::Finish() {
    for (std::size_t b = 0; b < m_open.size(); ++b) {
        if (!m_open[b].empty())
            FlushChunk(b);
    }
    m_open = {};
    m_bAdding = false;
    WaitForWrites();
}

CRankedArticles::~CRankedArticles() {
    Discard();
}

// Lets a read-ahead that runs end; what it found (an error included) is dropped.
void CRankedArticles::WaitForReadAhead() {
    if (m_readAhead.valid())
        m_readAhead.wait();
    m_readAhead = {};
}

std::string_view CRankedArticles::Get(std::uint64_t rank) {
    std::uint64_t end = rank + 1;
    return GetRun(rank, end);
}

std::string_view CRankedArticles::GetRun(std::uint64_t rank, std::uint64_t& end) {
    if (m_bAdding)
        Finish();
    if (rank < m_current.begin || rank >= m_current.end) {
        bool ready = false;
        if (m_readAhead.valid()) {
            std::future<void> pending = std::move(m_readAhead);
            pending.get();  // a read error is the caller's, as for a load of its own
            ready = rank >= m_next.begin && rank < m_next.end;
        }
        if (ready) {
            std::swap(m_current, m_next);
        } else {
            LoadSweep(m_current, rank);
        }
        if (m_current.end < m_sizes.size()) {
            const std::uint64_t next = m_current.end;
            m_readAhead = std::async(std::launch::async, [this, next] { LoadSweep(m_next, next); });
        }
    }
    end = std::min(end, m_current.end);
    std::uint64_t bytes = 0;
    for (std::uint64_t r = rank; r < end; ++r) {
        const std::uint32_t size = m_sizes[static_cast<std::size_t>(r)];
        if (size == kNone) {
            end = r;
            break;
        }
        bytes += size;
    }
    const auto k = static_cast<std::size_t>(rank - m_current.begin);
    return std::string_view(m_current.data.data() + m_current.at[k],
                            static_cast<std::size_t>(bytes));
}

// Calls `found(rank, article, size)` for each record of `chunks` (whole chunks back to
// back), in order.
template <typename Found>
void CRankedArticles::ForEachRecord(std::string_view chunks, Found&& found) const {
    const char* p = chunks.data();
    std::size_t left = chunks.size();
    while (left > 0) {
        // The file is our own; a record that does not fit means it was damaged under us.
        if (left < kRecordHead)
            throw CFileException(EIO, m_strPath);
        const std::uint64_t r = GetLe(p, 8);
        const std::uint64_t size = GetLe(p + 8, 4);
        if (size > left - kRecordHead || r >= m_sizes.size() ||
            m_sizes[static_cast<std::size_t>(r)] != size) {
            throw CFileException(EIO, m_strPath);
        }
        found(r, p + kRecordHead, static_cast<std::size_t>(size));
        p += kRecordHead + size;
        left -= kRecordHead + static_cast<std::size_t>(size);
    }
}

// Lays out the kept articles of `rank` and the ranks after it in its bucket, as many as fit
// the read buffer (at least `rank` itself), reading the bucket's chunks once. Touches nothing
// but `sweep` and the scratch file, so that it can run beside Get.
void CRankedArticles::LoadSweep(Sweep& sweep, std::uint64_t rank) {
    const std::size_t bucket = static_cast<std::size_t>(rank / m_nPerBucket);
    const std::uint64_t bucketEnd =
        std::min<std::uint64_t>(m_sizes.size(), (bucket + 1) * m_nPerBucket);
    std::uint64_t end = rank, bytes = 0;
    sweep.begin = sweep.end = 0;
    sweep.at.clear();
    while (end < bucketEnd) {
        const std::uint32_t size = m_sizes[static_cast<std::size_t>(end)];
        const std::uint64_t kept = size == kNone ? 0 : size;
        if (end > rank && bytes + kept > m_nReadBudget)
            break;
        sweep.at.push_back(bytes);
        bytes += kept;
        ++end;
    }
    sweep.data.resize(static_cast<std::size_t>(bytes));
    std::uint64_t found = 0;
    for (const Chunk& chunk : m_chunks[bucket]) {
        std::string_view piece;
        if (chunk.memory != kOnDisk) {
            piece = m_memory[chunk.memory];
        } else {
            sweep.chunk.resize(static_cast<std::size_t>(chunk.size));
            ReadInto(chunk.position, sweep.chunk.size(), sweep.chunk.data());
            piece = sweep.chunk;
        }
        ForEachRecord(piece, [&](std::uint64_t r, const char* article, std::size_t size) {
            if (r >= rank && r < end && size != 0) {
                std::memcpy(sweep.data.data() + sweep.at[static_cast<std::size_t>(r - rank)],
                            article, size);
                found += size;
            }
        });
    }
    if (found != bytes)
        throw CFileException(EIO, m_strPath);  // a kept article that is not there
    if (end == bucketEnd)
        Release(bucket);
    sweep.begin = rank;
    sweep.end = end;
}

void CRankedArticles::Discard() {
    WaitForReadAhead();
    StopWriter();
    if (m_nFd >= 0) {
        ::close(m_nFd);
        m_nFd = -1;
    }
    m_nFileEnd = 0;
    m_sizes = {};
    m_open = {};
    m_chunks = {};
    m_memory = {};
    m_nMemoryUsed = 0;
    m_nStored = 0;
    m_bAdding = true;
    m_current = {};
    m_next = {};
}

}  // namespace lexivert
