// SPDX-License-Identifier: GPL-3.0-or-later
#include "formats/stardict/ranked_articles.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>

#include "io/large_file.h"
#include "io/output_file.h"

namespace lexivert {

namespace {

constexpr std::size_t kMaxChunk = std::size_t{1} << 20;
// More buckets than this would cost more in bookkeeping than they save; larger buckets are
// loaded in several sweeps.
constexpr std::uint64_t kMaxBuckets = 8192;
// A chunk: its articles back to back, then a head for each (its rank less the bucket's
// first and its size, 4 bytes each), then the trailer: the position (8 bytes), size (8) and
// count (4) of the bucket's chunk before it in the scratch file (size 0: none), and the
// chunk's own count (4). Numbers are little-endian.
constexpr std::size_t kHead = 8;
constexpr std::size_t kTrailer = 24;
// A bucket spans at most one rank per this many bytes of the read buffer, so that the
// tables of a sweep (an offset and a size per rank) stay within about the buffer.
constexpr std::size_t kBufferPerRank = 16;
// Chunks start at multiples of this in the scratch file, so that releasing one frees whole
// pages of the file system.
constexpr std::uint64_t kChunkAlign = 4096;
// Chunk bytes queued for the writing thread at most, and written chunks kept for reuse.
constexpr std::size_t kMaxQueued = std::size_t{8} << 20;
constexpr std::size_t kMaxSpare = 16;
// Chunks of one bucket listed at most for reading them on several threads (more are read on
// one, as they come).
constexpr std::size_t kMaxListed = std::size_t{1} << 16;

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

void SetLe(char* p, std::uint64_t value, int bytes) {
    for (int k = 0; k < bytes; ++k)
        p[k] = static_cast<char>(value >> (8 * k));
}

// A whole chunk as written: its articles, the heads of its `count` articles.
struct ChunkParts {
    std::string_view articles;
    const char* heads;
    std::uint32_t count;
};

// Splits a whole chunk; nothing when it does not add up.
std::optional<ChunkParts> SplitChunk(std::string_view chunk) {
    if (chunk.size() < kTrailer)
        return std::nullopt;
    const std::uint64_t count = GetLe(chunk.data() + chunk.size() - 4, 4);
    if ((chunk.size() - kTrailer) / kHead < count)
        return std::nullopt;
    const std::size_t articles = chunk.size() - kTrailer - static_cast<std::size_t>(count) * kHead;
    return ChunkParts{chunk.substr(0, articles), chunk.data() + articles,
                      static_cast<std::uint32_t>(count)};
}

// Calls `each(rank in the bucket, article)` for the articles of a chunk in the order they lie;
// false when the heads do not add up to the articles.
template <typename Each>
bool ForEachArticle(std::string_view articles, const char* heads, std::uint32_t count,
                    Each&& each) {
    std::size_t offset = 0;
    for (std::uint32_t k = 0; k < count; ++k, heads += kHead) {
        const std::size_t size = static_cast<std::size_t>(GetLe(heads + 4, 4));
        if (size > articles.size() - offset)
            return false;
        each(GetLe(heads, 4), articles.substr(offset, size));
        offset += size;
    }
    return offset == articles.size();
}

}  // namespace

bool CRankedArticles::Create(const std::string& basePath, std::uint64_t count,
                             std::uint64_t expectedBytes, const Budgets& budgets) {
    Discard();
    m_nReadBudget = std::max<std::size_t>(budgets.readBuffer, 1);
    m_nReadThreads = std::max(budgets.readThreads, 1u);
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
    m_nCount = count;
    // Buckets are sized for half the read buffer, so that an estimate that falls short by
    // up to half still loads each bucket in one sweep.
    const std::uint64_t average =
        std::max<std::uint64_t>(1, expectedBytes / std::max<std::uint64_t>(1, count));
    m_nPerBucket = std::max<std::uint64_t>(1, m_nReadBudget / 2 / average);
    m_nPerBucket = std::min<std::uint64_t>(
        m_nPerBucket, std::max<std::size_t>(1, m_nReadBudget / kBufferPerRank));
    m_nPerBucket = std::max(m_nPerBucket, (count + kMaxBuckets - 1) / kMaxBuckets);
    if (m_nPerBucket > 0xFFFFFFFFu) {  // a head holds the rank in its bucket in 32 bits
        Discard();
        return false;
    }
    const std::uint64_t buckets = count == 0 ? 0 : (count - 1) / m_nPerBucket + 1;
    m_nChunkSize = static_cast<std::size_t>(std::clamp<std::uint64_t>(
        m_nOpenBudget / std::max<std::uint64_t>(1, buckets), 256, kMaxChunk));
    m_buckets = std::vector<Bucket>(static_cast<std::size_t>(buckets));
    m_bShut.store(false);
    return true;
}

bool CRankedArticles::Add(std::uint64_t rank, std::string_view article) {
    // Counted while inside, so that Discard can wait for the adds under way.
    m_nAdding.fetch_add(1);
    struct Leave {
        std::atomic<int>& adding;
        ~Leave() { adding.fetch_sub(1); }
    } leave{m_nAdding};
    if (m_bShut.load())
        return false;
    if (!m_bAdding) {
        // Adding again after Finish: the loaded sweeps are stale.
        m_bAdding = true;
        WaitForReadAhead();
        m_current.begin = m_current.end = 0;
        m_next.begin = m_next.end = 0;
    }
    const std::size_t bucket = static_cast<std::size_t>(rank / m_nPerBucket);
    Bucket& b = m_buckets[bucket];
    const std::lock_guard lock(b.lock);
    if (!b.open.empty() &&
        b.open.size() + b.heads.size() + kHead + kTrailer + article.size() > m_nChunkSize)
        FlushChunk(bucket);
    // Room first, so that the article and its head go in together or not at all; a chunk
    // takes its heads, trailer and padding without growing.
    b.open.reserve(std::max<std::size_t>(AlignUp(m_nChunkSize), b.open.size() + article.size()));
    b.heads.reserve(b.heads.size() + kHead);
    b.open.append(article);
    PutLe(b.heads, rank - bucket * m_nPerBucket, 4);
    PutLe(b.heads, article.size(), 4);
    m_nStored.fetch_add(article.size(), std::memory_order_relaxed);
    if (b.open.size() + b.heads.size() + kTrailer >= m_nChunkSize) {
        // An article larger than a chunk goes alone. The article is kept either way: a
        // failure here is the scratch file's, and the next Add or Finish throws it.
        try {
            FlushChunk(bucket);
        } catch (...) {
            const std::lock_guard write(m_writeMutex);
            if (!m_writeError)
                m_writeError = std::current_exception();
        }
    }
    return true;
}

// Hands the open chunk of `bucket` (whose lock the caller holds) to the writing thread, or
// keeps it in memory while the memory budget allows, and gives the bucket an empty one, a
// written chunk's buffer when there is one. Waits while the queue is full; throws the first
// write error.
void CRankedArticles::FlushChunk(std::size_t bucket) {
    Bucket& b = m_buckets[bucket];
    std::string& open = b.open;
    const std::uint64_t count = b.heads.size() / kHead;
    open.append(b.heads);
    b.heads.clear();
    open.append(kTrailer, '\0');
    SetLe(open.data() + open.size() - kTrailer + 20, count, 4);
    std::unique_lock lock(m_writeMutex);
    if (m_writeError)
        std::rethrow_exception(m_writeError);
    const std::size_t memoryLeft = m_nMemoryBudget - std::min(m_nMemoryBudget, m_nMemoryUsed);
    if (open.size() <= memoryLeft && open.size() < open.capacity() / 2)
        open.shrink_to_fit();  // a chunk flushed part full (at the end) keeps only its bytes
    if (open.capacity() <= memoryLeft) {
        m_nMemoryUsed += open.capacity();
        b.memory.push_back(m_memory.size());
        m_memory.push_back(std::move(open));
        open = std::string();
        return;
    }
    lock.unlock();
    char* trailer = open.data() + open.size() - kTrailer;
    SetLe(trailer, b.last.position, 8);
    SetLe(trailer + 8, b.last.size, 8);
    SetLe(trailer + 16, b.last.count, 4);
    const std::size_t size = open.size();
    // Padded to the next chunk's start: a file without holes stays in few extents.
    open.resize(static_cast<std::size_t>(AlignUp(size)));
    lock.lock();
    m_writeChanged.wait(lock, [this] { return m_nQueued < kMaxQueued || m_writeError; });
    if (m_writeError)
        std::rethrow_exception(m_writeError);
    // A bucket's chunks come at increasing positions: the file end only grows, and the
    // bucket's lock is held from one chunk to the next.
    const std::uint64_t position = m_nFileEnd;
    m_nFileEnd += open.size();
    b.last = {position, size, static_cast<std::uint32_t>(count)};
    b.diskBytes += open.size();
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

std::uint64_t CRankedArticles::FreeSpace() const {
    struct statvfs st;
    if (m_nFd < 0 || ::fstatvfs(m_nFd, &st) != 0)
        return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

std::uint64_t CRankedArticles::HeldBytes(bool released) const {
    std::uint64_t total = 0, largest = 0, second = 0;
    for (const Bucket& bucket : m_buckets) {
        const std::uint64_t bytes = bucket.diskBytes;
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
    for (std::size_t b = 0; b < m_buckets.size(); ++b) {
        if (!m_buckets[b].heads.empty())
            FlushChunk(b);
        // Swapped out: assigning an empty string would keep the buffer.
        std::string().swap(m_buckets[b].open);
        std::string().swap(m_buckets[b].heads);
    }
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
    const std::span<const std::string_view> run = GetRun(rank, end);
    return run.empty() ? std::string_view() : run.front();
}

std::span<const std::string_view> CRankedArticles::GetRun(std::uint64_t rank, std::uint64_t& end) {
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
        if (m_current.end < m_nCount) {
            const std::uint64_t next = m_current.end;
            m_readAhead = std::async(std::launch::async, [this, next] { LoadSweep(m_next, next); });
        }
    }
    end = std::min(end, m_current.end);
    for (std::uint64_t r = rank; r < end; ++r) {
        if (m_current.sizes[static_cast<std::size_t>(r - m_current.begin)] == kNone) {
            end = r;
            break;
        }
    }
    return std::span<const std::string_view>(m_current.pieces.data() + (rank - m_current.begin),
                                             static_cast<std::size_t>(end - rank));
}

// Reads the chunk `at` of the scratch file into `buffer` (only its heads and trailer with
// `headsOnly`), checked against its size and count, and returns the chunk before it.
CRankedArticles::Chunk CRankedArticles::ReadChunk(const Chunk& at, bool headsOnly,
                                                  std::string& buffer) const {
    if (at.size < kTrailer || at.size > std::numeric_limits<std::size_t>::max() ||
        (at.size - kTrailer) / kHead < at.count)
        throw CFileException(EIO, m_strPath);
    const std::size_t size = static_cast<std::size_t>(at.size);
    const std::size_t tail = kTrailer + std::size_t{at.count} * kHead;
    const std::size_t skipped = headsOnly ? size - tail : 0;
    buffer.resize(size - skipped);
    ReadInto(at.position + skipped, buffer.size(), buffer.data());
    return CheckTrailer(at, buffer.data() + buffer.size());
}

// The chunk before `at`, as named by the trailer that ends at `chunkEnd`, checked.
CRankedArticles::Chunk CRankedArticles::CheckTrailer(const Chunk& at, const char* chunkEnd) const {
    const char* trailer = chunkEnd - kTrailer;
    const Chunk before{GetLe(trailer, 8), GetLe(trailer + 8, 8),
                       static_cast<std::uint32_t>(GetLe(trailer + 16, 4))};
    // Each chunk names one written before it, so the walk ends.
    if (GetLe(trailer + 20, 4) != at.count || (before.size != 0 && before.position >= at.position))
        throw CFileException(EIO, m_strPath);
    return before;
}

// Gives the pages of chunk `at` back to the file system, where ReleaseWhenRead asks for it.
void CRankedArticles::Release(const Chunk& at) const {
    if (m_bRelease) {
        ::fallocate(m_nFd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                    static_cast<off_t>(at.position), static_cast<off_t>(AlignUp(at.size)));
    }
}

// Calls `found` as ForEachChunk does for the chunks of `bucket` kept in memory.
template <typename Found>
void CRankedArticles::ForEachChunkInMemory(std::size_t bucket, Found&& found,
                                           bool headsOnly) const {
    // The chunks are our own; one that does not add up means memory was damaged.
    for (const std::size_t k : m_buckets[bucket].memory) {
        const std::optional<ChunkParts> parts = SplitChunk(m_memory[k]);
        if (!parts)
            throw CFileException(EIO, m_strPath);
        found(headsOnly ? std::string_view() : parts->articles, parts->heads, parts->count);
    }
}

// Calls `found(articles, heads, count)` for each chunk of `bucket`: its articles back to back
// (empty with `headsOnly`) and the heads of its `count` articles, checked against the
// chunk's size. A chunk on disk is read into `buffer`; with `release`, its pages go back to
// the file system once it is handed out (where ReleaseWhenRead asks for it). With `onDisk`,
// the chunks in the scratch file are listed there, newest first.
template <typename Found>
void CRankedArticles::ForEachChunk(std::size_t bucket, bool headsOnly, bool release,
                                   std::string& buffer, Found&& found,
                                   std::vector<Chunk>* onDisk) const {
    ForEachChunkInMemory(bucket, found, headsOnly);
    Chunk at = m_buckets[bucket].last;
    while (at.size != 0) {
        const Chunk before = ReadChunk(at, headsOnly, buffer);
        if (onDisk != nullptr && onDisk->size() < kMaxListed)
            onDisk->push_back(at);
        const std::size_t tail = kTrailer + std::size_t{at.count} * kHead;
        found(std::string_view(buffer.data(), headsOnly ? 0 : buffer.size() - tail),
              buffer.data() + buffer.size() - tail, at.count);
        if (release)
            Release(at);
        at = before;
    }
}

// Calls `each(k, buffer)` for every k below `count` on up to the store's reading threads at
// once, each with a buffer of its own; `each` must be safe to call from them together. The
// first exception is thrown again once all have stopped.
template <typename Each>
void CRankedArticles::AtOnce(std::size_t count, Each&& each) const {
    const unsigned threads = static_cast<unsigned>(std::min<std::size_t>(m_nReadThreads, count));
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        std::string buffer;
        struct StopOthers {  // on an error, the other threads take nothing more
            std::atomic<std::size_t>& next;
            std::size_t end;
            ~StopOthers() { next.store(end); }
        } stop{next, count};
        for (std::size_t k = next.fetch_add(1); k < count; k = next.fetch_add(1))
            each(k, buffer);
    };
    std::vector<std::future<void>> helpers;
    for (unsigned t = 1; t < threads; ++t)
        helpers.push_back(std::async(std::launch::async, work));
    std::exception_ptr error;
    try {
        work();
    } catch (...) {
        error = std::current_exception();
    }
    for (std::future<void>& helper : helpers) {
        try {
            helper.get();
        } catch (...) {
            if (!error)
                error = std::current_exception();
        }
    }
    if (error)
        std::rethrow_exception(error);
}

// Loads the rest of `bucket` from `rank` on as one sweep that holds the bucket's chunks as
// read (those in memory copied), its articles handed out where they lie, so that they go
// into the .dict without another copy. False, with nothing loaded, when the chunks on disk
// are not all listed in `onDisk` (newest first) or the chunks would take more than the read
// buffer and their heads' share of it.
bool CRankedArticles::GatherSweep(Sweep& sweep, std::size_t bucket, std::uint64_t rank,
                                  const std::vector<Chunk>& onDisk) {
    const Bucket& b = m_buckets[bucket];
    if (onDisk.size() >= kMaxListed)
        return false;
    std::uint64_t total = 0;
    for (const std::size_t k : b.memory)
        total += m_memory[k].size();
    for (const Chunk& chunk : onDisk)
        total += chunk.size;
    if (total > m_nReadBudget + m_nReadBudget / 8)
        return false;
    sweep.data.resize(static_cast<std::size_t>(total));
    // The chunks in the order written (the heads' checks need no order): memory, then disk.
    std::vector<std::pair<std::size_t, std::size_t>> placed;  // start and size in data
    std::size_t at = 0;
    for (const std::size_t k : b.memory) {
        std::memcpy(sweep.data.data() + at, m_memory[k].data(), m_memory[k].size());
        placed.emplace_back(at, m_memory[k].size());
        at += m_memory[k].size();
    }
    const std::size_t inMemory = placed.size();
    for (const Chunk& chunk : onDisk) {
        placed.emplace_back(at, static_cast<std::size_t>(chunk.size));
        at += static_cast<std::size_t>(chunk.size);
    }
    AtOnce(onDisk.size(), [&](std::size_t k, std::string&) {
        const Chunk& chunk = onDisk[k];
        char* out = sweep.data.data() + placed[inMemory + k].first;
        ReadInto(chunk.position, static_cast<std::size_t>(chunk.size), out);
        CheckTrailer(chunk, out + chunk.size);
        Release(chunk);
    });
    const std::uint64_t first = bucket * m_nPerBucket;
    const std::uint64_t end = rank + sweep.sizes.size();
    sweep.pieces.assign(sweep.sizes.size(), std::string_view());
    std::uint64_t found = 0, bytes = 0;
    for (const std::uint32_t size : sweep.sizes)
        bytes += size == kNone ? 0 : size;
    for (const auto& [start, size] : placed) {
        const std::optional<ChunkParts> parts =
            SplitChunk(std::string_view(sweep.data.data() + start, size));
        if (!parts || !ForEachArticle(parts->articles, parts->heads, parts->count,
                                      [&](std::uint64_t inBucket, std::string_view article) {
                                          const std::uint64_t r = first + inBucket;
                                          if (r >= rank && r < end) {
                                              sweep.pieces[static_cast<std::size_t>(r - rank)] =
                                                  article;
                                              found += article.size();
                                          }
                                      }))
            throw CFileException(EIO, m_strPath);
    }
    if (found != bytes)
        throw CFileException(EIO, m_strPath);  // a kept article that is not there
    return true;
}

// Lays out the kept articles of `rank` and the ranks after it in its bucket, as many as fit
// the read buffer (at least `rank` itself): the heads of the bucket's chunks give their
// places, then each chunk is read once and its articles copied there. Touches nothing but
// `sweep`, the scratch file and, once the bucket is read to its end, the bucket's chunks in
// memory, so that it can run beside Get.
void CRankedArticles::LoadSweep(Sweep& sweep, std::uint64_t rank) {
    const std::size_t bucket = static_cast<std::size_t>(rank / m_nPerBucket);
    const std::uint64_t first = bucket * m_nPerBucket;
    const std::uint64_t bucketEnd = std::min<std::uint64_t>(m_nCount, first + m_nPerBucket);
    sweep.begin = sweep.end = 0;
    sweep.sizes.assign(static_cast<std::size_t>(bucketEnd - rank), kNone);
    // The heads pass also lists the chunks on disk, so that the second pass can read them
    // into place or share them out to several threads.
    std::vector<Chunk> onDisk;
    ForEachChunk(
        bucket, true, false, sweep.chunk,
        [&](std::string_view, const char* heads, std::uint32_t count) {
            for (std::uint32_t k = 0; k < count; ++k, heads += kHead) {
                const std::uint64_t r = first + GetLe(heads, 4);
                const std::uint64_t size = GetLe(heads + 4, 4);
                if (r >= bucketEnd || size > kMaxArticle)
                    throw CFileException(EIO, m_strPath);
                if (r < rank)
                    continue;
                std::uint32_t& kept = sweep.sizes[static_cast<std::size_t>(r - rank)];
                if (kept != kNone)
                    throw CFileException(EIO, m_strPath);  // a rank added twice
                kept = static_cast<std::uint32_t>(size);
            }
        },
        &onDisk);
    std::uint64_t end = rank, bytes = 0;
    std::vector<std::uint64_t> at;  // where each article goes when copied
    while (end < bucketEnd) {
        const std::uint32_t size = sweep.sizes[static_cast<std::size_t>(end - rank)];
        const std::uint64_t kept = size == kNone ? 0 : size;
        if (end > rank && bytes + kept > m_nReadBudget)
            break;
        at.push_back(bytes);
        bytes += kept;
        ++end;
    }
    sweep.sizes.resize(static_cast<std::size_t>(end - rank));
    const bool last = end == bucketEnd;
    if (!last || !GatherSweep(sweep, bucket, rank, onDisk)) {
        sweep.data.resize(static_cast<std::size_t>(bytes));
        sweep.pieces.assign(sweep.sizes.size(), std::string_view());
        for (std::size_t k = 0; k < sweep.sizes.size(); ++k) {
            if (sweep.sizes[k] != kNone)
                sweep.pieces[k] = std::string_view(sweep.data.data() + at[k], sweep.sizes[k]);
        }
        std::atomic<std::uint64_t> found{0};
        auto place = [&](std::string_view articles, const char* heads, std::uint32_t count) {
            std::uint64_t placed = 0;
            if (!ForEachArticle(
                    articles, heads, count, [&](std::uint64_t inBucket, std::string_view article) {
                        const std::uint64_t r = first + inBucket;
                        if (r >= rank && r < end && !article.empty()) {
                            std::memcpy(sweep.data.data() + at[static_cast<std::size_t>(r - rank)],
                                        article.data(), article.size());
                            placed += article.size();
                        }
                    }))
                throw CFileException(EIO, m_strPath);
            found.fetch_add(placed, std::memory_order_relaxed);
        };
        // Chunks read at once only when each is small, so that the threads' buffers stay
        // small.
        const bool atOnce = m_nReadThreads > 1 && onDisk.size() > 1 && onDisk.size() < kMaxListed &&
                            std::all_of(onDisk.begin(), onDisk.end(),
                                        [](const Chunk& c) { return c.size <= kMaxChunk; });
        if (atOnce) {
            ForEachChunkInMemory(bucket, place);
            AtOnce(onDisk.size(), [&](std::size_t k, std::string& buffer) {
                const Chunk& chunk = onDisk[k];
                ReadChunk(chunk, false, buffer);
                const std::size_t tail = kTrailer + std::size_t{chunk.count} * kHead;
                place(std::string_view(buffer.data(), buffer.size() - tail),
                      buffer.data() + buffer.size() - tail, chunk.count);
                if (last)
                    Release(chunk);
            });
        } else {
            ForEachChunk(bucket, false, last, sweep.chunk, place);
        }
        if (found.load() != bytes)
            throw CFileException(EIO, m_strPath);  // a kept article that is not there
    }
    if (last) {
        for (const std::size_t k : m_buckets[bucket].memory)
            std::string().swap(m_memory[k]);
    }
    sweep.begin = rank;
    sweep.end = end;
}

void CRankedArticles::Discard() {
    // Adds that started before see the store shut or end first.
    m_bShut.store(true);
    while (m_nAdding.load() != 0)
        std::this_thread::yield();
    WaitForReadAhead();
    StopWriter();
    if (m_nFd >= 0) {
        ::close(m_nFd);
        m_nFd = -1;
    }
    m_nFileEnd = 0;
    m_nCount = 0;
    std::vector<Bucket>().swap(m_buckets);
    m_memory = {};
    m_nMemoryUsed = 0;
    m_nStored = 0;
    m_bAdding = true;
    m_current = {};
    m_next = {};
}

}  // namespace lexivert
