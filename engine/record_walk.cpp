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

// What each worker owns: a reader of its own that shares the calling thread's open file and
// layout, and its buffers.
struct Worker {
    std::unique_ptr<CMdxReader> reader;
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

// The walk with workers: the calling thread locates the entries and cuts them into jobs, the
// pool prepares them, the calling thread writes them in order.
class RecordWalk {
  public:
    RecordWalk(ConvertContext& context, const WalkOptions& options, const LocateEntry& locate,
               const PrepareEntry& prepare, const WriteEntry& write)
        : context_(context),
          options_(options),
          locate_(locate),
          prepare_(prepare),
          write_(write),
          reader_(context.reader),
          stop_(context.stop),
          window_(4 * std::size_t{options.threads}),
          spare_(window_ + 1),
          inFlightLimit_(context.options.limits.inFlightBytes),
          streamedLimit_(context.options.limits.streamedRecord),
          // The last is the calling thread's, for the jobs it runs while it waits.
          workers_(MakeWorkers(context.reader, options.threads + 1)),
          pool_(options.threads, window_, [this](Job& job, unsigned w) { return Work(job, w); },
                true) {}

    bool Run() {
        for (std::uint64_t i = 0; i < context_.entryCount; ++i) {
            JobEntry e;
            LocateAhead(i, e);
            std::int64_t block = -1;
            if (e.located) {
                if (e.recordOffset < lastOffset_) {
                    // Out of file order: the rest goes the sequential way, from this entry on.
                    return Drain() && WalkSequentially(context_, i, locate_, write_);
                }
                lastOffset_ = e.recordOffset;
                std::uint64_t position = 0;
                block = reader_.FindRecordBlock(e.recordOffset, position);
            }
            if (!Add(i, e, block))
                return false;
            if (StopRequested(context_)) {
                // No more reading ahead: writing what is out ends at its first entry.
                Drain();
                return false;
            }
        }
        return Drain();
    }

  private:
    // One reader per worker, made here on the calling thread. Its jobs come in file order,
    // so one decoded block is all it keeps.
    static std::vector<Worker> MakeWorkers(const CMdxReader& reader, unsigned threads) {
        std::vector<Worker> workers(threads);
        for (Worker& worker : workers) {
            worker.reader = reader.Share();
            worker.reader->SetRecordCacheBlocks(1);
        }
        return workers;
    }

    // Entry `i` looked up quietly, with its record limit: lookups that met a damaged block
    // are done again, with their notices, when the entry is written.
    void LocateAhead(std::uint64_t i, JobEntry& e) {
        const std::uint64_t damaged = DamagedBlockFaults(reader_);
        std::string_view keyword;
        e.located = locate_(i, keyword, e.recordOffset, e.recordLength, nullptr);
        if (e.located) {
            // Copied at once: the limit, or writing out older jobs, may move the reader to
            // another key block.
            if (options_.keywords)
                staged_.assign(keyword);
            WalkEntry entry;
            entry.index = i;
            entry.recordOffset = e.recordOffset;
            entry.recordLength = e.recordLength;
            e.recordLimit = options_.limit ? options_.limit(entry) : e.recordLength;
        }
        e.located = e.located && DamagedBlockFaults(reader_) == damaged;
    }

    // Adds entry `i` (in record block `block`, -1 when not located) to the job being cut,
    // submitting that job first when the entry starts another; false when a stop request
    // ends the walk.
    bool Add(std::uint64_t i, JobEntry& e, std::int64_t block) {
        const bool cut =
            !job_.entries.empty() &&
            ((e.located && block != jobBlock_ && jobBlock_ >= 0) ||
             job_.entries.size() >= kJobEntries || job_.keywords.size() >= kJobKeywordBytes);
        if (cut && !Submit())
            return false;
        if (job_.entries.empty())
            job_.first = i;
        if (e.located && options_.keywords) {
            e.keywordStart = static_cast<std::uint32_t>(job_.keywords.size());
            e.keywordLength = static_cast<std::uint32_t>(staged_.size());
            job_.keywords.append(staged_);
        }
        job_.entries.push_back(e);
        if (e.located && jobBlock_ < 0 && block >= 0) {
            jobBlock_ = block;
            job_.weight = reader_.GetRecordBlockDecodedSize(static_cast<std::uint64_t>(block));
        }
        return true;
    }

    // A job on worker `w`: the records read with its own reader and the entries prepared,
    // up to the first record it cannot read (the calling thread does the rest).
    Prepared Work(Job& job, unsigned w) {
        Prepared out;
        out.bytes = spare_.Take();
        out.weight = job.weight;
        Worker& worker = workers_[w];
        try {
            PrepareJob(job, worker, out);
        } catch (const std::exception&) {
            // Memory or a file error on this worker: the calling thread does the rest.
            out.ends.resize(out.count);
        }
        // A worker keeps what large records cost only while it uses it: otherwise each
        // worker would go on holding a decoded block and buffers the size of the largest
        // article it met, a multiple of what one thread needs.
        if (job.weight > kKeepBytes)
            worker.reader->ReleaseRecordBlocks();
        for (std::string* buffer : {&worker.buffers.keyword, &worker.buffers.line,
                                    &worker.buffers.utf8, &worker.buffers.expanded}) {
            if (buffer->capacity() > kKeepBytes)
                std::string().swap(*buffer);
        }
        out.job = std::move(job);
        return out;
    }

    void PrepareJob(const Job& job, Worker& worker, Prepared& out) const {
        out.ends.reserve(job.entries.size());
        // Expanded articles are usually somewhat larger than their records.
        out.bytes.reserve(static_cast<std::size_t>(
            std::min(job.weight + job.weight / 4, kReserveBytes) + job.keywords.size()));
        for (std::size_t k = 0; k < job.entries.size(); ++k) {
            if (stop_.stop_requested())
                break;
            const WalkEntry entry = job.Entry(k);
            if (job.entries[k].located) {
                // Its failures are met again by the calling thread, which shows their notices.
                const std::string_view record =
                    options_.fetch ? options_.fetch(*worker.reader, entry)
                                   : worker.reader->GetRecordText(entry.recordOffset);
                if (record.data() == nullptr)
                    break;
                prepare_(entry, record, worker.buffers, out.bytes);
            }
            out.ends.push_back(out.bytes.size());
            out.count = k + 1;
        }
    }

    // Writes the entries of a job, those the worker prepared from its bytes and the others
    // the sequential way; false when a stop request ends the walk.
    bool WriteJob(Prepared& done) {
        const Job& job = done.job;
        std::size_t from = 0;
        for (std::size_t k = 0; k < job.entries.size(); ++k) {
            const WalkEntry entry = job.Entry(k);
            if (!job.entries[k].located) {
                // Looked up again here, with its notices, in the place the walk meets it.
                WriteSequentially(context_, entry, locate_, write_);
            } else if (k < done.count) {
                const std::string_view bytes(done.bytes.data() + from, done.ends[k] - from);
                write_(entry, &bytes);
            } else {
                write_(entry, nullptr);
            }
            if (k < done.count)
                from = done.ends[k];
            StepProgress(context_, entry.index);
            if (StopRequested(context_))
                return false;
        }
        spare_.Give(std::move(done.bytes));
        return true;
    }

    bool WriteOldest() {
        Prepared done = pool_.Take();
        inFlight_ -= done.weight;
        return WriteJob(done);
    }

    // Hands the job being cut to the pool once the jobs in flight leave room for it.
    bool Submit() {
        // A job done here comes after every job out.
        const bool here = job_.weight > inFlightLimit_ || job_.weight > streamedLimit_;
        while (!pool_.Empty() &&
               (here || !pool_.CanSubmit() || inFlight_ + job_.weight > inFlightLimit_)) {
            if (!WriteOldest())
                return false;
        }
        if (here) {
            // A block larger than all jobs in flight may be, or one that may hold records the
            // writers expand into their output as they go: its entries are done here, with
            // the calling thread's reader, so that it is decoded and held once, not also by
            // a worker beside the results.
            Prepared alone;
            alone.job = std::move(job_);
            job_ = Job{};
            jobBlock_ = -1;
            return WriteJob(alone);
        }
        inFlight_ += job_.weight;
        pool_.Submit(std::move(job_));
        job_ = Job{};
        jobBlock_ = -1;
        return true;
    }

    // Submits the job being cut and writes every job out.
    bool Drain() {
        if (!job_.entries.empty() && !Submit())
            return false;
        while (!pool_.Empty()) {
            if (!WriteOldest())
                return false;
        }
        return true;
    }

    ConvertContext& context_;
    const WalkOptions& options_;
    const LocateEntry& locate_;
    const PrepareEntry& prepare_;
    const WriteEntry& write_;
    CMdxReader& reader_;
    const std::stop_token stop_;
    const std::size_t window_;
    CSpareBuffers spare_;
    const std::uint64_t inFlightLimit_;
    const std::uint64_t streamedLimit_;
    std::uint64_t inFlight_ = 0;
    Job job_;
    std::int64_t jobBlock_ = -1;
    std::string staged_;  // the keyword of the entry being located
    std::uint64_t lastOffset_ = 0;
    std::vector<Worker> workers_;
    // Last, so that its threads stop before the workers' readers go.
    COrderedPool<Job, Prepared> pool_;
};

}  // namespace

bool WalkRecords(ConvertContext& context, const WalkOptions& options, const LocateEntry& locate,
                 const PrepareEntry& prepare, const WriteEntry& write) {
    if (options.threads <= 1 || context.entryCount == 0)
        return WalkSequentially(context, 0, locate, write);
    // The calling thread is one of the run's threads: it locates and writes beside the
    // workers and prepares jobs while it waits for them, so that N threads keep N CPUs busy
    // instead of N + 1 threads sharing them.
    WalkOptions workers = options;
    workers.threads = options.threads - 1;
    return RecordWalk(context, workers, locate, prepare, write).Run();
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
