// lexivert-bench-parallel FILE THREADS OUTPUT: prototype of the parallel UTF-8 text export,
// for measuring the design before the writers take it up. The calling thread walks the
// keywords and cuts the entries into jobs at record-block boundaries; each worker has a
// reader of its own, decodes the job's record block, expands the articles and formats the
// lines; the calling thread writes the jobs' text in order. Prints the seconds taken.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "convert/messages.h"
#include "convert/output_file.h"
#include "convert/pipeline.h"
#include "reader/mdx_reader.h"

namespace {

using namespace lexivert;

struct NullProgress : ConvertProgress {
    void ClearLog() override {}
    void AppendLog(const std::string& text, LogSeverity) override {
        std::fprintf(stderr, "%s\n", text.c_str());
    }
    void ShowProgress(bool) override {}
    void ShowProgressText(bool) override {}
    void SetProgressText(const std::string&) override {}
    void SetProgressPos(int) override {}
    void EnableStart(bool) override {}
    void ShowMessage(const std::string&) override {}
};

struct Job {
    std::uint64_t first = 0;
    std::vector<std::uint64_t> offsets;
    std::string keywords;             // keywords one after another, each with a terminator
    std::vector<std::uint32_t> ends;  // end of each keyword in `keywords`
};
struct Done {
    std::string text;
    std::size_t failedAt = ~std::size_t{0};
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: lexivert-bench-parallel FILE THREADS OUTPUT\n");
        return 64;
    }
    const auto start = std::chrono::steady_clock::now();
    const unsigned threads = static_cast<unsigned>(std::atoi(argv[2]));
    ConvertOptions options;
    options.inputPath = argv[1];
    options.outputPath = argv[3];
    options.outputForm = OutputForm::Utf8Text;
    NullProgress progress;
    CMdxReader reader;
    if (!reader.Open(options.inputPath)) {
        std::fprintf(stderr, "cannot open %s\n", argv[1]);
        return 1;
    }
    ConvertContext context{
        options,  reader, reader.GetEntryCount(), reader.GetEncoding(), &reader.GetStyleTable(),
        progress, {}};
    const unsigned workers = threads > 1 ? threads : 1;
    std::vector<std::unique_ptr<CMdxReader>> readers(workers);
    struct Buffers {
        std::string keyword, utf8, expanded;
    };
    std::vector<Buffers> buffers(workers);
    COrderedPool<Job, Done> pool(threads, 2 * workers + 2, [&](Job& job, unsigned w) {
        auto& r = readers[w];
        if (!r) {
            r = std::make_unique<CMdxReader>();
            r->Open(options.inputPath);
        }
        Buffers& b = buffers[w];
        Done done;
        std::uint32_t from = 0;
        for (std::size_t k = 0; k < job.offsets.size(); ++k) {
            const std::string_view key(job.keywords.data() + from, job.ends[k] - from);
            from = job.ends[k] + 1;
            const std::string_view record = r->GetRecordText(job.offsets[k]);
            if (record.data() == nullptr) {
                done.failedAt = k;
                break;
            }
            done.text += KeywordUtf8(context, key, b.keyword);
            done.text += '\t';
            ExpandArticle(context, record, true, b.utf8, b.expanded);
            done.text += b.expanded;
            done.text += "\r\n";
        }
        return done;
    });

    COutputFile file;
    if (!file.Create(options.outputPath))
        return 1;
    file.Write("\xEF\xBB\xBF", 3);
    Job job;
    std::int64_t jobBlock = -1;
    auto drain = [&](bool all) {
        while (!pool.Empty() && (all || !pool.CanSubmit())) {
            Done done = pool.Take();
            if (done.failedAt != ~std::size_t{0})
                std::fprintf(stderr, "record failed\n");
            file.Write(done.text);
        }
    };
    for (std::uint64_t i = 0; i < context.entryCount; ++i) {
        std::uint64_t offset = 0, position = 0;
        const std::string_view key = reader.GetKeywordText(i, offset);
        if (key.data() == nullptr)
            continue;
        const std::int64_t block = reader.FindRecordBlock(offset, position);
        if (!job.offsets.empty() && (block != jobBlock || job.offsets.size() >= 512)) {
            drain(false);
            pool.Submit(std::move(job));
            job = Job{};
        }
        if (job.offsets.empty()) {
            job.first = i;
            jobBlock = block;
        }
        job.offsets.push_back(offset);
        job.keywords += key;
        job.ends.push_back(static_cast<std::uint32_t>(job.keywords.size()));
        job.keywords += '\0';  // the text conversions read up to a terminator
    }
    if (!job.offsets.empty()) {
        drain(false);
        pool.Submit(std::move(job));
    }
    drain(true);
    file.Close();
    std::printf("threads=%u seconds=%.3f\n", threads,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    return 0;
}
