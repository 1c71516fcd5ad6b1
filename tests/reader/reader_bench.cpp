// SPDX-License-Identifier: GPL-3.0-or-later
// Figures for the reader's block lookup (not a test): a pass over a dictionary of many
// small blocks, and the block search against a walk over the descriptors from the first
// one, in the same run.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "reader/mdx_reader.h"
#include "reader_test_util.h"
#include "tests/support/mdict_writer.h"

using namespace lexivert;
using namespace lexivert::testing;

namespace {

// Builds dictionaries of growing size with tiny uncompressed blocks, writes each to a scratch
// directory, opens it with the reader and times lookups on it. The same image serves a full pass
// through keywords and records, a search for each record's block, and two linear walks that stand
// in for a lookup without a search. The offsets and entry counts come from the layout the writer
// returns with the image.
double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// The loops' results end here: a volatile store must be carried out, so the compiler cannot drop
// the timed work as unused.
volatile std::uint64_t g_sink;

void Run(std::size_t entryCount) {
    std::vector<MdictEntry> entries;
    entries.reserve(entryCount);
    for (std::size_t i = 0; i < entryCount; ++i) {
        char key[32];
        // Zero padding keeps the keys in ascending order as text: k00000009 sorts before
        // k00000010.
        std::snprintf(key, sizeof key, "k%08zu", i);
        entries.push_back({key, "record text of entry " + std::to_string(i)});
    }
    MdictWriterOptions options;
    options.keyBlockEntries = 8;
    options.recordBlockSize = 256;
    options.keyCompression = options.recordCompression = 0;  // measure lookups, not zlib
    const MdictImage image = BuildMdict(entries, options);
    // Declared before the reader and so destroyed after it: the directory is removed once the
    // reader is gone.
    ScratchDir dir;
    const std::string path = dir.File("bench.mdx");
    WriteFileBytes(path, image.bytes);

    CMdxReader reader;
    if (!reader.Open(path)) {
        std::fprintf(stderr, "open failed\n");
        return;
    }
    // A full pass in index order, as the text export makes it.
    auto start = std::chrono::steady_clock::now();
    std::uint64_t sum = 0;
    for (std::uint64_t i = 0; i < reader.GetEntryCount(); ++i) {
        std::uint64_t offset = 0;
        const char* keyword = reader.GetKeyword(i, offset);
        const char* record = reader.GetRecord(offset);
        sum += static_cast<unsigned char>(keyword[0]) + (record ? 1 : 0);
    }
    const double pass = Seconds(start);

    // The block search alone, against the walk from the first descriptor.
    const auto& offsets = image.layout.recordOffsets;
    start = std::chrono::steady_clock::now();
    for (std::uint64_t offset : offsets) {
        std::uint64_t position = 0;
        sum += static_cast<std::uint64_t>(reader.FindRecordBlock(offset, position)) + position;
    }
    const double search = Seconds(start);
    // Sizes are copied out before the clock starts, so the walk is timed on a plain vector without
    // reader calls.
    std::vector<std::uint64_t> decoded(reader.GetRecordBlockCount());
    for (std::size_t n = 0; n < decoded.size(); ++n)
        decoded[n] = reader.GetRecordBlockDecodedSize(n);
    start = std::chrono::steady_clock::now();
    // Taken by value because the walk uses it up. With decoded sizes 250 and 240, offset 300 ends
    // as block 1, position 50.
    for (std::uint64_t offset : offsets) {
        std::uint64_t n = 0;
        while (n < decoded.size() && offset >= decoded[n])
            offset -= decoded[n++];
        sum += n + offset;
    }
    const double walk = Seconds(start);
    const auto& counts = image.layout.keyBlockEntryCount;
    start = std::chrono::steady_clock::now();
    for (std::uint64_t i = 0; i < entryCount; ++i) {
        // With counts of 8, entry 20 goes 20, 12, 4 and stops in block 2 at index 4.
        std::uint64_t index = i, n = 0;
        while (n < counts.size() && index >= counts[n])
            index -= counts[n++];
        sum += n + index;
    }
    const double keyWalk = Seconds(start);
    g_sink = sum;

    std::printf(
        "%8zu entries, %6zu key blocks, %6zu record blocks: pass %.3f s (%.0f ns/entry); "
        "record-block search %.1f ns/lookup vs walk %.1f ns/lookup (walk/search %.0fx); "
        "a key-block walk would add %.0f%% to the pass\n",
        entryCount, counts.size(), decoded.size(), pass, 1e9 * pass / entryCount,
        1e9 * search / offsets.size(), 1e9 * walk / offsets.size(), walk / search,
        100.0 * keyWalk / pass);
}

}  // namespace

int main() {
    // The walk's cost grows with the number of blocks before the target, so the gap to the search
    // shows only across several sizes.
    for (std::size_t n : {10000, 100000, 400000})
        Run(n);
    return 0;
}
