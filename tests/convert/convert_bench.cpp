// SPDX-License-Identifier: GPL-3.0-or-later
// Figures of the StarDict export of a dictionary whose stored order is far from the sorted
// order: record blocks decoded and time, with the scratch file against the fetch in sorted
// order, in the same run. Usage: lexivert_convert_bench [entries] [article bytes]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "formats/formats.h"
#include "reader/mdx_reader.h"
#include "tests/convert/test_util.h"

using namespace lexivert;
using namespace lexivert::testing;

namespace {

// What one export cost. Dividing loads by blocks tells how often a record block was decoded on
// average: 1.0 means as many decodes as there are blocks, and a higher figure means blocks were
// dropped and decoded again.
struct Figures {
    double seconds;
    std::uint64_t loads;
    std::uint64_t blocks;
};

// Opens its own reader for each run, so the load counter of one export never includes the decodes
// of the other. A failure ends the process, so a caller only gets figures of an export that
// succeeded.
Figures Export(const std::string& input, const std::string& output, bool scratch) {
    CMdxReader reader;
    if (!reader.Open(input)) {
        std::fprintf(stderr, "cannot open %s\n", input.c_str());
        std::exit(1);
    }
    ConvertOptions options;
    options.inputPath = input;
    options.outputPath = output;
    options.limits.scratch = scratch;
    RecordingProgress progress;
    ConvertContext context{
        options,  reader, reader.GetEntryCount(), reader.GetEncoding(), &reader.GetStyleTable(),
        progress, {}};
    // The clock starts after Open, so reading the header and key index is not part of the time.
    auto start = std::chrono::steady_clock::now();
    if (!WriteStarDict(context)) {
        std::fprintf(stderr, "export failed\n");
        std::exit(1);
    }
    std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    return {elapsed.count(), reader.GetRecordBlockLoads(), reader.GetRecordBlockCount()};
}

}  // namespace

int main(int argc, char** argv) {
    const int entries = argc > 1 ? std::atoi(argv[1]) : 20000;
    const int articleBytes = argc > 2 ? std::atoi(argv[2]) : 400;
    TempDir dir;
    std::vector<MdictEntry> list;
    // With 20000 entries the keys run 0, 7919, 15838, 3757 and so on. 7919 is prime, so the keys
    // stay distinct unless the entry count is a multiple of it.
    for (int i = 0; i < entries; ++i) {
        // A fixed permutation far from the sorted order.
        long k = (static_cast<long>(i) * 7919) % entries;
        std::string article = "<b>" + std::to_string(k) + "</b> ";
        // Whole pieces are added until the size is reached, so an article may end up to 16 bytes
        // over. The number varies with size and key: for key 7919 the first piece starts at 12
        // bytes and holds 5271.
        while (static_cast<int>(article.size()) < articleBytes) {
            article += "lorem ipsum " + std::to_string(article.size() * k % 9973) + " ";
        }
        list.push_back({"key" + std::to_string(k), article});
    }
    const std::string input = dir.File("bench.mdx");
    WriteDictionary(input, list, MdictWriterOptions{});

    Figures direct = Export(input, dir.File("direct"), false);
    Figures scratch = Export(input, dir.File("scratch"), true);
    // The index holds offsets and sizes into the .dict file, so both files must match for the two
    // ways to count as equal.
    const bool same =
        ReadFileBytes(dir.File("direct.dict")) == ReadFileBytes(dir.File("scratch.dict")) &&
        ReadFileBytes(dir.File("direct.idx")) == ReadFileBytes(dir.File("scratch.idx"));

    std::printf("entries %d, article ~%d bytes, record blocks %llu\n", entries, articleBytes,
                static_cast<unsigned long long>(scratch.blocks));
    std::printf("sorted-order fetch : %8.3f s, %8llu block decodes (%.1f per block)\n",
                direct.seconds, static_cast<unsigned long long>(direct.loads),
                static_cast<double>(direct.loads) / static_cast<double>(direct.blocks));
    std::printf("scratch file       : %8.3f s, %8llu block decodes (%.1f per block)\n",
                scratch.seconds, static_cast<unsigned long long>(scratch.loads),
                static_cast<double>(scratch.loads) / static_cast<double>(scratch.blocks));
    // Both ratios put the direct fetch over the scratch file, so above 1 the scratch file wins.
    std::printf("speed-up %.1fx, decodes ratio %.1fx, outputs %s\n",
                direct.seconds / scratch.seconds,
                static_cast<double>(direct.loads) / static_cast<double>(scratch.loads),
                same ? "identical" : "DIFFER");
    // Only differing outputs fail the run; slow figures do not.
    return same ? 0 : 1;
}
