// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/record_walk.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/records.h"
#include "engine/pipeline.h"
#include "reader/mdx_reader.h"

namespace lexivert {

namespace {

// A job ends at a change of record block, or at these sizes.
constexpr std::size_t kJobEntries = 4096;
constexpr std::size_t kJobKeywordBytes = std::size_t{1} << 20;
// Bound of the decoded record bytes of the jobs in flight, so that large record blocks do
// not make the results hold much memory; at least one job is always in flight. A block
// larger than this is not given to a worker at all.
// Most a job's result reserves at once.
constexpr std::uint64_t kReserveBytes = std::uint64_t{16} << 20;
// Most a worker keeps between jobs in a decoded block or a buffer, and the largest result
// buffer kept for reuse.
constexpr std::size_t kKeepBytes = std::size_t{32} << 20;

struct JobEntry {
    std::uint64_t recordOffset = 0;
    std::uint64_t recordLength = 0;
    std::uint64_t recordLimit = 0;
    std::uint32_t keywordStart = 0;
    std::uint32_t keywordLength = 0;
    bool located = false;
};

struct Job {
    std::uint64_t first = 0;  // stored index of entries[0]
    std::vector<JobEntry> entries;
    std::string keywords;      // the keywords back to back
    std::uint64_t weight = 0;  // decoded size of the job's record block

    WalkEntry Entry(std::size_t k) const {
        const JobEntry& e = entries[k];
        WalkEntry entry;
        entry.index = first + k;
        entry.recordOffset = e.recordOffset;
        entry.recordLength = e.recordLength;
        entry.recordLimit = e.recordLimit;
        if (e.located)
            entry.keyword = std::string_view(keywords.data() + e.keywordStart, e.keywordLength);
        return entry;
    }
};

struct Prepared {
    Job job;  // handed back, so that the calling thread can write its entries
    std::string bytes;
    std::vector<std::size_t> ends;  // end of each prepared entry's bytes
    std::size_t count = 0;          // entries prepared; the rest go the sequential way
    std::uint64_t weight = 0;
};

// What each worker owns: a reader of its own, opened at its first job.
struct Worker {
    std::unique_ptr<CMdxReader> reader;
    bool failed = false;  // the reader could not be opened: everything goes sequentially
    PrepareBuffers buffers;
};

// Result buffers handed back by the writing thread, for the next jobs to fill: a fresh buffer
// per job would cost a page fault for every 4 KiB of articles, and as much again to unmap.
class CSpareBuffers {
  public:
    explicit CSpareBuffers(std::size_t keep) : m_nKeep(keep) {}
    std::string Take() {
        std::lock_guard lock(m_mutex);
        if (m_spare.empty())
            return {};
        std::string out = std::move(m_spare.back());
        m_spare.pop_back();
        return out;
    }
    void Give(std::string buffer) {
        buffer.clear();
        std::lock_guard lock(m_mutex);
        if (m_spare.size() < m_nKeep && buffer.capacity() <= kKeepBytes)
            m_spare.push_back(std::move(buffer));
    }

  private:
    std::mutex m_mutex;
    std::vector<std::string> m_spare;
    const std::size_t m_nKeep;
};

// Entry `entry.index` the sequential way: located with the run's notices, then written, or
// its failure logged.
void WriteSequentially(ConvertContext& context, WalkEntry entry, const LocateEntry& locate,
                       const WriteEntry& write) {
    std::string_view keyword;
    if (!locate(entry.index, keyword, entry.recordOffset, entry.recordLength, context.notice)) {
        context.progress.AppendLog(KeywordFailedLine(entry.index + 1), LogSeverity::Failure);
        return;
    }
    entry.keyword = keyword;
    write(entry, nullptr);
}

// Entries [first, context.entryCount) the sequential way.
bool WalkSequentially(ConvertContext& context, std::uint64_t first, const LocateEntry& locate,
                      const WriteEntry& write) {
    for (std::uint64_t i = first; i < context.entryCount; ++i) {
        WalkEntry entry;
        entry.index = i;
        WriteSequentially(context, entry, locate, write);
        StepProgress(context, i);
        if (StopRequested(context))
            return false;
    }
    return true;
}

}  // namespace

bool WalkRecords(ConvertContext& context, const WalkOptions& options, const LocateEntry& locate,
                 const PrepareEntry& prepare, const WriteEntry& write) {
    if (options.threads <= 1 || context.entryCount == 0)
        return WalkSequentially(context, 0, locate, write);

    const unsigned threads = options.threads;
    std::vector<Worker> workers(threads);
    const std::string path = context.options.inputPath;
    const std::string userId = context.userId, regCode = context.regCode;
    const std::stop_token stop = context.stop;
    const std::size_t window = 4 * std::size_t{threads};
    CSpareBuffers spare(window + 1);
    auto work = [&, path, stop](Job& job, unsigned w) {
        Prepared out;
        out.bytes = spare.Take();
        out.weight = job.weight;
        Worker& worker = workers[w];
        try {
            if (!worker.reader && !worker.failed) {
                // Its failures are met again by the calling thread, which shows their notices.
                // Its jobs come in file order, so one decoded block is all it keeps.
                worker.reader = std::make_unique<CMdxReader>();
                worker.reader->SetRegistration(userId, regCode);
                worker.reader->SetRecordCacheBlocks(1);
                worker.failed = !worker.reader->Open(path);
            }
            if (!worker.failed) {
                out.ends.reserve(job.entries.size());
                // Expanded articles are usually somewhat larger than their records.
                out.bytes.reserve(static_cast<std::size_t>(
                    std::min(job.weight + job.weight / 4, kReserveBytes) + job.keywords.size()));
                for (std::size_t k = 0; k < job.entries.size(); ++k) {
                    if (stop.stop_requested())
                        break;
                    const WalkEntry entry = job.Entry(k);
                    if (job.entries[k].located) {
                        const std::string_view record =
                            options.fetch ? options.fetch(*worker.reader, entry)
                                          : worker.reader->GetRecordText(entry.recordOffset);
                        if (record.data() == nullptr)
                            break;
                        prepare(entry, record, worker.buffers, out.bytes);
                    }
                    out.ends.push_back(out.bytes.size());
                    out.count = k + 1;
                }
            }
        } catch (const std::exception&) {
            // Memory or a file error on this worker: the calling thread does the rest.
            out.ends.resize(out.count);
        }
        // A worker keeps what large records cost only while it uses it: otherwise each
        // worker would go on holding a decoded block and buffers the size of the largest
        // article it met, a multiple of what one thread needs.
        if (job.weight > kKeepBytes && worker.reader)
            worker.reader->ReleaseRecordBlocks();
        for (std::string* buffer : {&worker.buffers.keyword, &worker.buffers.line,
                                    &worker.buffers.utf8, &worker.buffers.expanded}) {
            if (buffer->capacity() > kKeepBytes)
                std::string().swap(*buffer);
        }
        out.job = std::move(job);
        return out;
    };
    COrderedPool<Job, Prepared> pool(threads, window, work);

    CMdxReader& reader = context.reader;
    std::uint64_t inFlight = 0;
    const std::uint64_t inFlightLimit = context.options.limits.inFlightBytes;

    // Writes the entries of a job, those the worker prepared from its bytes and the others
    // the sequential way; false when a stop request ends the walk.
    auto writeJob = [&](Prepared& done) -> bool {
        const Job& job = done.job;
        std::size_t from = 0;
        for (std::size_t k = 0; k < job.entries.size(); ++k) {
            const WalkEntry entry = job.Entry(k);
            if (!job.entries[k].located) {
                // Looked up again here, with its notices, in the place the walk meets it.
                WriteSequentially(context, entry, locate, write);
            } else if (k < done.count) {
                const std::string_view bytes(done.bytes.data() + from, done.ends[k] - from);
                write(entry, &bytes);
            } else {
                write(entry, nullptr);
            }
            if (k < done.count)
                from = done.ends[k];
            StepProgress(context, entry.index);
            if (StopRequested(context))
                return false;
        }
        spare.Give(std::move(done.bytes));
        return true;
    };
    auto writeOldest = [&]() -> bool {
        Prepared done = pool.Take();
        inFlight -= done.weight;
        return writeJob(done);
    };

    Job job;
    std::int64_t jobBlock = -1;
    auto submit = [&]() -> bool {
        while (!pool.Empty() && (!pool.CanSubmit() || inFlight + job.weight > inFlightLimit)) {
            if (!writeOldest())
                return false;
        }
        if (job.weight > inFlightLimit) {
            // A block larger than all jobs in flight may be: its entries are done here, with
            // the calling thread's reader, so that it is decoded and held once, not also by
            // a worker beside the results.
            Prepared alone;
            alone.job = std::move(job);
            job = Job{};
            jobBlock = -1;
            return writeJob(alone);
        }
        inFlight += job.weight;
        pool.Submit(std::move(job));
        job = Job{};
        jobBlock = -1;
        return true;
    };
    auto drain = [&]() -> bool {
        if (!job.entries.empty() && !submit())
            return false;
        while (!pool.Empty()) {
            if (!writeOldest())
                return false;
        }
        return true;
    };

    std::string staged;
    std::uint64_t lastOffset = 0;
    for (std::uint64_t i = 0; i < context.entryCount; ++i) {
        JobEntry e;
        std::int64_t block = -1;
        {
            // Looked up quietly; lookups that met a damaged block are done again, with their
            // notices, when the entry is written.
            const std::uint64_t damaged = DamagedBlockFaults(reader);
            std::string_view keyword;
            e.located = locate(i, keyword, e.recordOffset, e.recordLength, nullptr);
            if (e.located) {
                // Copied at once: the limit, or writing out older jobs, may move the reader to
                // another key block.
                if (options.keywords)
                    staged.assign(keyword);
                WalkEntry entry;
                entry.index = i;
                entry.recordOffset = e.recordOffset;
                entry.recordLength = e.recordLength;
                e.recordLimit = options.limit ? options.limit(entry) : e.recordLength;
            }
            e.located = e.located && DamagedBlockFaults(reader) == damaged;
        }
        if (e.located) {
            if (e.recordOffset < lastOffset) {
                // Out of file order: the rest goes the sequential way, from this entry on.
                return drain() && WalkSequentially(context, i, locate, write);
            }
            lastOffset = e.recordOffset;
            std::uint64_t position = 0;
            block = reader.FindRecordBlock(e.recordOffset, position);
        }
        const bool cut =
            !job.entries.empty() &&
            ((e.located && block != jobBlock && jobBlock >= 0) ||
             job.entries.size() >= kJobEntries || job.keywords.size() >= kJobKeywordBytes);
        if (cut && !submit())
            return false;
        if (job.entries.empty())
            job.first = i;
        if (e.located && options.keywords) {
            e.keywordStart = static_cast<std::uint32_t>(job.keywords.size());
            e.keywordLength = static_cast<std::uint32_t>(staged.size());
            job.keywords.append(staged);
        }
        job.entries.push_back(e);
        if (e.located && jobBlock < 0 && block >= 0) {
            jobBlock = block;
            job.weight = reader.GetRecordBlockDecodedSize(static_cast<std::uint64_t>(block));
        }
        if (StopRequested(context)) {
            // No more reading ahead: writing what is out ends at its first entry.
            drain();
            return false;
        }
    }
    return drain();
}

bool WalkEntries(ConvertContext& context, const PrepareEntry& prepare, const WriteEntry& write) {
    WalkOptions options;
    options.threads = context.threads;
    options.keywords = true;
    options.limit = [&context](const WalkEntry& entry) {
        return RecordLimit(context.reader, nullptr, context.entryCount, entry.index,
                           entry.recordOffset, entry.recordLength);
    };
    options.fetch = [&context](CMdxReader& reader, const WalkEntry& entry) {
        return RecordText(reader, nullptr, context.encoding, entry.recordOffset, entry.recordLimit);
    };
    return WalkRecords(
        context, options,
        [&context](std::uint64_t i, std::string_view& keyword, std::uint64_t& offset,
                   std::uint64_t& length, Notice* notice) {
            keyword = KeywordAt(context.reader, notice, i, offset, length);
            return keyword.data() != nullptr;
        },
        prepare, write);
}

}  // namespace lexivert
