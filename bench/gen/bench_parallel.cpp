// lexivert-bench-parallel FILE THREADS OUTPUT: the UTF-8 text export on the parallel entry
// walk (convert/record_walk.h), for measuring the walk apart from the writers. Prints the
// seconds taken.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "convert/messages.h"
#include "convert/output_file.h"
#include "convert/record_walk.h"
#include "reader/mdx_reader.h"

namespace {

using namespace lexivert;

// Log lines go to stderr and the other callbacks do nothing, which leaves stdout to the timing
// line.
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

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: lexivert-bench-parallel FILE THREADS OUTPUT\n");
        return 64;
    }
    // The clock starts before the dictionary is opened, so the printed time covers Open and
    // closing the output as well as the walk.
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
    // The entry count, encoding and style table are taken from the reader, so Open must have
    // succeeded by this point.
    ConvertContext context{
        options,  reader, reader.GetEntryCount(), reader.GetEncoding(), &reader.GetStyleTable(),
        progress, {}};
    COutputFile file;
    if (!file.Create(options.outputPath))
        return 1;
    // UTF-8 byte order mark, written once ahead of the first entry.
    file.Write("\xEF\xBB\xBF", 3);
    std::string keyword, utf8, expanded;
    // Both the prepare and the write callback build their line here, so an entry has the same
    // layout whichever one formats it: keyword, tab, expanded article, CRLF. `put` is the sink, a
    // string for the one and the file for the other.
    auto format = [&](std::string_view key, std::string_view record, std::string& keywordBuffer,
                      std::string& utf8Buffer, std::string& expandedBuffer, auto&& put) {
        put(KeywordUtf8(context, key, keywordBuffer));
        put(std::string_view("\t", 1));
        ExpandArticle(context, record, true, utf8Buffer, expandedBuffer);
        put(expandedBuffer);
        put(std::string_view("\r\n", 2));
    };
    WalkRecords(
        context, WalkOptions{threads, true, {}, {}},
        [&](std::uint64_t i, std::string_view& key, std::uint64_t& offset, std::uint64_t&) {
            key = reader.GetKeywordText(i, offset);
            // The test is for null data, not length: an empty keyword with a valid pointer still
            // returns true.
            return key.data() != nullptr;
        },
        [&](const WalkEntry& entry, std::string_view record, PrepareBuffers& b, std::string& out) {
            // Works only in the buffers it is handed and appends to `out`. The file and the
            // buffers declared in main belong to the write callback, so preparation must not touch
            // them.
            format(entry.keyword, record, b.keyword, b.utf8, b.expanded,
                   [&](std::string_view bytes) { out += bytes; });
        },
        [&](const WalkEntry& entry, const std::string_view* prepared) {
            // Without prepared text the entry is read and formatted here, straight into the file.
            if (prepared) {
                file.Write(*prepared);
                return;
            }
            const std::string_view record = reader.GetRecordText(entry.recordOffset);
            if (record.data() == nullptr) {
                std::fprintf(stderr, "record %llu failed\n",
                             static_cast<unsigned long long>(entry.index));
                return;
            }
            format(entry.keyword, record, keyword, utf8, expanded,
                   [&](std::string_view bytes) { file.Write(bytes); });
        });
    file.Close();
    std::printf("threads=%u seconds=%.3f\n", threads,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    return 0;
}
