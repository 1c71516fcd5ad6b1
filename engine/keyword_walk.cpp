// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/keyword_walk.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/pipeline.h"
#include "engine/records.h"
#include "reader/layout.h"
#include "reader/mdx_reader.h"

namespace lexivert {

namespace {

// A job ends at the key block that takes it past one of these sizes (entries, decoded key
// bytes), so that its cost is large against handing it over and its result stays small.
constexpr std::uint64_t kJobEntries = 16384;
constexpr std::uint64_t kJobBytes = std::uint64_t{1} << 20;
// Most a worker keeps between jobs in a buffer.
constexpr std::size_t kKeepBytes = std::size_t{4} << 20;

struct Job {
    std::uint64_t first = 0, last = 0;  // entries [first, last)
    std::uint64_t weight = 0;           // decoded bytes of its key blocks
};

struct Done {
    std::uint64_t recordOffset = 0, recordLimit = 0;
    std::size_t end = 0;  // end of its bytes
    bool left = false;    // the preparation left it to the calling thread
};

struct Result {
    Job job;
    std::vector<Done> entries;  // the first entries of the job, those the worker looked up
    std::string bytes;
};

struct Worker {
    std::unique_ptr<CMdxReader> reader;
    PrepareBuffers buffers;
};

// Failed lookups of `reader` so far, of every kind: a worker's lookups succeed when this
// does not change.
std::uint64_t Faults(const CMdxReader& reader) {
    std::uint64_t total = 0;
    for (auto fault = static_cast<int>(LookupFault::OutOfRange);
         fault <= static_cast<int>(LookupFault::DecodeBudget); ++fault) {
        total += reader.GetFaultCount(static_cast<LookupFault>(fault));
    }
    return total;
}

// True when the calling thread should end the walk: `take` failed or a stop was requested.
bool TakeOne(ConvertContext& context, const TakeKeyword& take, std::uint64_t index,
             const PreparedKeyword* prepared) {
    if (!take(index, prepared)) {
        return true;
    }
    StepProgress(context, index);
    return StopRequested(context);
}

bool WalkSequentially(ConvertContext& context, std::uint64_t first, std::uint64_t last,
                      const TakeKeyword& take) {
    for (std::uint64_t i = first; i < last; ++i) {
        if (TakeOne(context, take, i, nullptr)) {
            return false;
        }
    }
    return true;
}

class KeywordWalk {
  public:
    KeywordWalk(ConvertContext& context, unsigned workers, const PrepareKeyword& prepare,
                const TakeKeyword& take)
        : context_(context),
          prepare_(prepare),
          take_(take),
          layout_(context.reader.GetLayout()),
          stop_(context.stop),
          inFlightLimit_(std::max<std::uint64_t>(context.options.limits.inFlightBytes / 2, 1)),
          workers_(MakeWorkers(context.reader, workers + 1)),
          pool_(
              workers, 2 * std::size_t{workers} + 2,
              [this](Job& job, unsigned w) { return Work(job, w); }, true) {}

    bool Run() {
        const std::uint64_t count = context_.entryCount;
        std::uint64_t i = 0;
        while (i < count) {
            std::uint64_t position = 0;
            const std::int64_t n = layout_->FindKeyBlock(i, position);
            if (n < 0) {
                // Past the key blocks: every lookup fails, the sequential way.
                return Drain() && WalkSequentially(context_, i, count, take_);
            }
            const KeyBlockHandle& block = layout_->keyBlocks[static_cast<std::size_t>(n)];
            const std::uint64_t end =
                std::min(layout_->keyEntryEnd[static_cast<std::size_t>(n)], count);
            if (!job_.Empty() && (job_.last - job_.first >= kJobEntries ||
                                  job_.weight >= kJobBytes || block.decodedSize > inFlightLimit_)) {
                if (!Submit()) {
                    return false;
                }
            }
            if (block.decodedSize > inFlightLimit_) {
                // A block larger than the jobs in flight may hold together: done here, once,
                // after the jobs before it.
                if (!Drain() || !WalkSequentially(context_, i, end, take_)) {
                    return false;
                }
            } else {
                if (job_.Empty()) {
                    job_.first = i;
                }
                job_.last = end;
                job_.weight += block.decodedSize;
            }
            i = end;
        }
        return Drain();
    }

  private:
    struct PendingJob : Job {
        bool Empty() const { return last == first; }
    };

    static std::vector<Worker> MakeWorkers(const CMdxReader& reader, unsigned count) {
        std::vector<Worker> workers(count);
        for (Worker& worker : workers) {
            worker.reader = reader.Share();
            // Only keywords are looked up: no record block is decoded.
            worker.reader->SetRecordCacheBlocks(1);
        }
        return workers;
    }

    // A job on worker `w`, up to its first entry whose lookups fail; the entries that the
    // preparation leaves are marked.
    Result Work(Job& job, unsigned w) {
        Result out;
        out.job = job;
        Worker& worker = workers_[w];
        try {
            WorkJob(job, worker, out);
        } catch (const std::exception&) {
            // Memory on this worker: the calling thread does the rest (the entries done so
            // far are whole, whatever the bytes hold past the last).
        }
        for (std::string* buffer : {&worker.buffers.keyword, &worker.buffers.line,
                                    &worker.buffers.utf8, &worker.buffers.expanded}) {
            if (buffer->capacity() > kKeepBytes) {
                std::string().swap(*buffer);
            }
        }
        return out;
    }

    void WorkJob(const Job& job, Worker& worker, Result& out) const {
        CMdxReader& reader = *worker.reader;
        // A block may declare more entries than it holds: the vector grows past this only
        // with the entries found.
        out.entries.reserve(
            static_cast<std::size_t>(std::min(job.last - job.first, 2 * kJobEntries)));
        out.bytes.reserve(static_cast<std::size_t>(job.weight + job.weight / 2));
        const std::uint64_t count = context_.entryCount;
        for (std::uint64_t i = job.first; i < job.last; ++i) {
            if (stop_.stop_requested()) {
                return;
            }
            const std::uint64_t faults = Faults(reader);
            std::uint64_t offset = 0;
            std::uint64_t length = 0;
            const std::string_view keyword = reader.GetKeywordText(i, offset, length);
            if (keyword.data() == nullptr) {
                return;
            }
            // Prepared first: the limit may move the lookups to the next key block.
            const std::size_t mark = out.bytes.size();
            const bool left = !prepare_(keyword, worker.buffers, out.bytes);
            if (left) {
                out.bytes.resize(mark);
            }
            const std::uint64_t limit = RecordLimit(reader, nullptr, count, i, offset, length);
            if (Faults(reader) != faults) {
                out.bytes.resize(mark);
                return;
            }
            out.entries.push_back({offset, limit, out.bytes.size(), left});
        }
    }

    // Takes a job's entries, those its worker did and then the rest the sequential way;
    // false when the walk ends.
    bool TakeJob(const Result& done) {
        std::size_t from = 0;
        std::uint64_t i = done.job.first;
        for (const Done& entry : done.entries) {
            const PreparedKeyword prepared{
                i, entry.recordOffset, entry.recordLimit,
                std::string_view(done.bytes).substr(from, entry.end - from)};
            if (TakeOne(context_, take_, i, entry.left ? nullptr : &prepared)) {
                return false;
            }
            from = entry.end;
            ++i;
        }
        return WalkSequentially(context_, i, done.job.last, take_);
    }

    bool TakeOldest() {
        Result done = pool_.Take();
        inFlight_ -= done.job.weight;
        return TakeJob(done);
    }

    // Hands the job being cut to the pool once the jobs in flight leave room for it.
    bool Submit() {
        while (!pool_.Empty() && (!pool_.CanSubmit() || inFlight_ + job_.weight > inFlightLimit_)) {
            if (!TakeOldest()) {
                return false;
            }
        }
        inFlight_ += job_.weight;
        pool_.Submit(job_);
        job_ = PendingJob{};
        return true;
    }

    // Submits the job being cut and takes every job out.
    bool Drain() {
        if (!job_.Empty() && !Submit()) {
            return false;
        }
        while (!pool_.Empty()) {
            if (!TakeOldest()) {
                return false;
            }
        }
        return true;
    }

    ConvertContext& context_;
    const PrepareKeyword& prepare_;
    const TakeKeyword& take_;
    const std::shared_ptr<const Layout> layout_;
    const std::stop_token stop_;
    const std::uint64_t inFlightLimit_;
    std::uint64_t inFlight_ = 0;
    PendingJob job_;
    std::vector<Worker> workers_;
    // Last, so that its threads stop before the workers' readers go.
    COrderedPool<Job, Result> pool_;
};

}  // namespace

bool WalkKeywords(ConvertContext& context, unsigned threads, const PrepareKeyword& prepare,
                  const TakeKeyword& take) {
    if (threads <= 1 || context.entryCount == 0 || !context.reader.GetLayout()) {
        return WalkSequentially(context, 0, context.entryCount, take);
    }
    // The calling thread is one of the run's threads: it takes the entries beside the
    // workers and does jobs while it waits for them.
    return KeywordWalk(context, threads - 1, prepare, take).Run();
}

}  // namespace lexivert
