// SPDX-License-Identifier: GPL-3.0-or-later
// Articles handed in in any order together with their rank (their place in the index), and
// handed back in rank order with large sequential reads instead of a read per article.
//
// The ranks are cut into buckets of consecutive ranks sized so that a bucket's articles fill
// about one read buffer. Each bucket collects its articles in a small chunk in memory; a full
// chunk is appended to a scratch file beside the output. A chunk holds its articles, then a
// head (rank and size) for each, then a trailer that names the bucket's chunk before it, so
// that memory holds only each bucket's newest chunk and nothing per article, whatever the
// entry count. Reading rank r loads r's bucket: the heads of its chunks are read first, which
// gives each article its size; then its chunks are read into the read buffer as they are
// (several threads at once) and the articles handed out in rank order where they lie, for a
// gathering write. A bucket that came out larger than the buffer is loaded in several sweeps
// over its chunks, each laying out its ranks' articles back to back, so memory stays bounded
// whatever the articles' sizes. While the caller writes out one sweep, a helper thread reads
// the next into a second buffer.
//
// Chunks start at page boundaries of the scratch file (each padded up to the next), so that
// a bucket's chunks can be given back to the file system once the bucket is read: the output
// then grows into the room the scratch file frees, and a disk that holds the output holds
// the scratch file beside it but for a few buckets.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <future>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "io/large_file.h"

namespace lexivert {

class CRankedArticles {
  public:
    // Largest article kept (its size is held in 32 bits).
    static constexpr std::uint64_t kMaxArticle = 0xFFFFFFFEu;

    // Memory of the store: each of the two read buffers a sweep is laid out in, and the
    // memory all open chunks share.
    struct Budgets {
        std::size_t readBuffer = std::size_t{16} << 20;
        std::size_t openChunks = std::size_t{16} << 20;
        // Full chunks kept in memory instead of the scratch file, until they take this much.
        std::size_t memory = 0;
        // Threads that read one sweep's chunks at once (each with a chunk buffer of its own).
        unsigned readThreads = 1;
    };

    CRankedArticles() = default;
    ~CRankedArticles();
    CRankedArticles(const CRankedArticles&) = delete;
    CRankedArticles& operator=(const CRankedArticles&) = delete;

    // Prepares for ranks [0, count) whose articles are expected to take about `expectedBytes`
    // together (only the bucket width depends on it), with the scratch file beside
    // `basePath`, within `budgets`. False when no scratch file can be made.
    bool Create(const std::string& basePath, std::uint64_t count, std::uint64_t expectedBytes,
                const Budgets& budgets);
    bool IsOpen() const { return m_nFd >= 0; }

    // Keeps the article of `rank` (each rank at most once, at most kMaxArticle bytes); false
    // when the store is not open (never created, or discarded). Threads may add at once
    // while nothing else is asked of the store (each bucket has a lock of its own); adding
    // again after Finish or a Get is for one thread. Throws CFileException when the scratch
    // file cannot take it (the article is then not kept) or could not take an earlier one.
    bool Add(std::uint64_t rank, std::string_view article);
    // Bytes of the articles kept.
    std::uint64_t StoredBytes() const { return m_nStored.load(); }
    // Bytes still free beside the scratch file (the largest value when unknown).
    std::uint64_t FreeSpace() const;
    // Bytes of the scratch file that the reading cannot give back before the articles they
    // hold are handed out: the whole file, or with `released` (where the file system can
    // release parts of a file) the two largest buckets (one read ahead). Valid after Finish.
    std::uint64_t HeldBytes(bool released) const;
    bool CanRelease() const { return m_bCanRelease; }
    // Whether each bucket's pages go back to the file system once it is read (off at
    // first).
    void ReleaseWhenRead(bool on) { m_bRelease = on && m_bCanRelease; }

    // Ends the adding: writes out the open chunks. Throws CFileException when the scratch
    // file cannot take them.
    void Finish();
    // The article of `rank` (which must have been added), valid until the next Get. Ranks
    // are asked in increasing order, any of them skipped; the first Get ends the adding.
    // Throws CFileException when the scratch file cannot be read.
    std::string_view Get(std::uint64_t rank);
    // The articles of ranks [rank, end) in rank order, as asked in Get, where they lie in the
    // sweep (valid until the next Get): `end` comes back lowered to the first rank that is
    // not kept or not loaded with `rank` (to `rank` itself when it is not kept), so that a
    // run of articles is written out with one gathering write.
    std::span<const std::string_view> GetRun(std::uint64_t rank, std::uint64_t& end);

    // Whether the article of `rank` is in the sweep loaded last, so that a Get of it reads
    // nothing and leaves the buffers of earlier Gets as they are.
    bool IsLoaded(std::uint64_t rank) const {
        return !m_bAdding && rank >= m_current.begin && rank < m_current.end;
    }

    // Drops the scratch file and everything kept; waits for the adds under way, and later
    // ones are refused.
    void Discard();

  private:
    static constexpr std::uint32_t kNone = 0xFFFFFFFFu;
    // A chunk in the scratch file: where, its bytes (articles, heads and trailer, without
    // the padding) and its number of articles.
    struct Chunk {
        std::uint64_t position = 0;
        std::uint64_t size = 0;  // 0: none
        std::uint32_t count = 0;
    };
    struct Bucket {
        std::mutex lock;    // held while adding to the bucket
        std::string open;   // the articles of the open chunk
        std::string heads;  // and their heads
        Chunk last;         // the newest chunk in the scratch file, which names those before
        std::vector<std::size_t> memory;  // its chunks kept in memory, places in m_memory
        std::uint64_t diskBytes = 0;      // of its chunks in the scratch file, padded
    };

    // Ranks [begin, end) in `data`, each at pieces[rank - begin], its size kNone at
    // sizes[rank - begin] when not kept. `data` holds the bucket's chunks as read, or, for a
    // bucket that does not fit, the sweep's articles copied there back to back.
    struct Sweep {
        std::uint64_t begin = 0;
        std::uint64_t end = 0;
        std::string data;
        std::vector<std::string_view> pieces;
        std::vector<std::uint32_t> sizes;
        std::string chunk;  // one chunk as read
    };

    void FlushChunk(std::size_t bucket);
    void WriteAt(std::uint64_t position, std::string_view bytes);
    void WriteChunks();
    void WaitForWrites();
    void StopWriter();
    void ReadInto(std::uint64_t position, std::size_t count, char* out) const;
    Chunk ReadChunk(const Chunk& at, bool headsOnly, std::string& buffer) const;
    Chunk CheckTrailer(const Chunk& at, const char* chunkEnd) const;
    void Release(const Chunk& at) const;
    template <typename Found>
    void ForEachChunkInMemory(std::size_t bucket, Found&& found, bool headsOnly = false) const;
    template <typename Each>
    void AtOnce(std::size_t count, Each&& each) const;
    bool GatherSweep(Sweep& sweep, std::size_t bucket, std::uint64_t rank,
                     const std::vector<Chunk>& onDisk);
    void LoadSweep(Sweep& sweep, std::uint64_t rank);
    void WaitForReadAhead();
    template <typename Found>
    void ForEachChunk(std::size_t bucket, bool headsOnly, bool release, std::string& buffer,
                      Found&& found, std::vector<Chunk>* onDisk = nullptr) const;

    int m_nFd = -1;                // the scratch file, unlinked at once
    std::uint64_t m_nFileEnd = 0;  // where the next chunk goes (page-aligned)
    bool m_bCanRelease = false;    // whether the file system gives back released parts
    bool m_bRelease = false;       // whether read buckets are given back

    // The chunks handed to the writing thread: the queue, the written ones kept for reuse,
    // the bytes queued, the first write error, whether the thread is to end.
    struct Pending {
        std::uint64_t position;
        std::string bytes;
    };
    std::mutex m_writeMutex;
    std::condition_variable m_writeChanged;
    std::vector<Pending> m_queue;
    std::vector<std::string> m_spare;
    std::size_t m_nQueued = 0;
    bool m_bWriting = false;  // the thread holds chunks it has taken off the queue
    std::exception_ptr m_writeError;
    bool m_bStopWriter = false;
    std::thread m_writer;
    std::string m_strPath;  // the output's base path, named by file errors
    std::uint64_t m_nCount = 0;
    std::size_t m_nReadBudget = 0;
    unsigned m_nReadThreads = 1;
    std::size_t m_nOpenBudget = 0;
    std::uint64_t m_nPerBucket = 1;
    std::size_t m_nChunkSize = 0;
    std::vector<Bucket> m_buckets;
    std::vector<std::string> m_memory;  // the chunks kept in memory
    std::size_t m_nMemoryBudget = 0;
    std::size_t m_nMemoryUsed = 0;
    std::atomic<std::uint64_t> m_nStored{0};
    std::atomic<bool> m_bShut{true};  // refuses adds: not created, or discarded
    std::atomic<int> m_nAdding{0};    // adds under way
    bool m_bAdding = true;
    Sweep m_current;  // the sweep Get hands out from
    Sweep m_next;     // the one read ahead; only the helper touches it while it runs
    std::future<void> m_readAhead;
};

}  // namespace lexivert
