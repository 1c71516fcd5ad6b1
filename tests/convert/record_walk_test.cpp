// SPDX-License-Identifier: GPL-3.0-or-later
// The parallel entry walk: the same writes, log lines and notices whatever the thread count,
// also around damaged blocks.
#include "engine/record_walk.h"

#include <gtest/gtest.h>

#include "engine/records.h"
#include "reader/mdx_reader.h"
#include "tests/convert/test_util.h"

namespace lexivert::testing {
namespace {

// What one walk leaves behind, compared between runs with different thread counts; `prepared` is
// the field that may differ between them.
struct WalkOutcome {
    bool completed = false;
    std::string output;
    std::vector<std::string> log;
    std::vector<std::string> notices;
    std::uint64_t prepared = 0;  // entries that came prepared from a worker
};

// Walks `path` the way the text export does: prepared bytes or the sequential way.
WalkOutcome Walk(const std::string& path, unsigned threads, std::uint64_t stopAfter = ~0ull) {
    WalkOutcome outcome;
    RecordingNotice notice;
    RecordingProgress progress;
    CMdxReader reader;
    EXPECT_TRUE(reader.Open(path));
    ConvertOptions options;
    options.inputPath = path;
    std::stop_source stop;
    ConvertContext context{options, reader,   reader.GetEntryCount(), reader.GetEncoding(),
                           nullptr, progress, stop.get_token()};
    context.notice = &notice;
    // The workers' callback and the sequential branch both build their lines here, so prepared and
    // unprepared entries give the same bytes.
    auto format = [](std::string_view keyword, std::string_view record, std::string& out) {
        out += keyword;
        out += '\t';
        out += record;
        out += '\n';
    };
    std::uint64_t written = 0;
    outcome.completed = WalkRecords(
        context, WalkOptions{threads, true, {}, {}},
        [&](std::uint64_t i, std::string_view& keyword, std::uint64_t& offset, std::uint64_t&,
            Notice* shown) {
            // A null data pointer marks a failed lookup, as distinct from an empty keyword. The
            // fault goes to the notice the walk passes in, not to the local `notice`.
            keyword = reader.GetKeywordText(i, offset);
            if (keyword.data() == nullptr)
                NoticeLookupFault(reader, shown);
            return keyword.data() != nullptr;
        },
        [&](const WalkEntry& entry, std::string_view record, PrepareBuffers&, std::string& out) {
            format(entry.keyword, record, out);
        },
        [&](const WalkEntry& entry, const std::string_view* prepared) {
            if (prepared) {
                outcome.output += *prepared;
                ++outcome.prepared;
            } else {
                // Without prepared bytes the record is read here, and a failure is reported here
                // too: first the notice, then a log line that counts entries from 1.
                const std::string_view record = reader.GetRecordText(entry.recordOffset);
                if (record.data() == nullptr) {
                    NoticeLookupFault(reader, &notice);
                    progress.AppendLog(RecordFailedLine(entry.index + 1), LogSeverity::Failure);
                } else {
                    format(entry.keyword, record, outcome.output);
                }
            }
            // Failed records count too. The stop is requested from inside a write, so the entry
            // just handled should be the last; the default limit is out of reach.
            if (++written == stopAfter)
                stop.request_stop();
        });
    outcome.log = progress.log;
    outcome.notices = notice.shown;
    return outcome;
}

class RecordWalkTest : public ::testing::Test {
  protected:
    // 600 entries in small blocks; `damage` flips a byte inside the given blocks.
    std::string Dictionary(const std::vector<int>& recordBlocks,
                           const std::vector<int>& keyBlocks) {
        std::vector<std::pair<std::string, std::string>> pairs;
        for (int k = 0; k < 600; ++k) {
            // 7919 and 600 share no factor, so the 600 keywords are distinct but out of order: w0,
            // w119, w238 and so on.
            pairs.emplace_back("w" + std::to_string(k * 7919 % 600),
                               "article " + std::to_string(k) + std::string(k % 50, 'x'));
        }
        MdictWriterOptions writer;
        writer.recordBlockSize = 700;
        // At 40 entries a block, 600 entries fill 15 key blocks, so block 14 in the cases below is
        // the last one.
        writer.keyBlockEntries = 40;
        const std::string path = m_dir.File("walk.mdx");
        // The intact file is written first because its layout tells where the blocks lie; the
        // bytes are then flipped in memory and the file is written again.
        MdictImage image = WriteDictionary(path, Entries(pairs, writer.encoding), writer);
        for (int b : recordBlocks) {
            // XOR with a nonzero mask is sure to change the byte, but naming the same block twice
            // would restore it.
            image.bytes[image.layout.recordBlockPos[b] + 12] ^= 0x5A;
        }
        for (int b : keyBlocks) {
            image.bytes[image.layout.keyBlockPos[b] + 12] ^= 0x5A;
        }
        WriteFileBytes(path, image.bytes);
        return path;
    }
    TempDir m_dir;
};

TEST_F(RecordWalkTest, SameWritesLogAndNoticesForAnyThreadCount) {
    struct Case {
        const char* name;
        std::vector<int> recordBlocks, keyBlocks;
    };
    const Case cases[] = {
        {"sound file", {}, {}},
        {"damaged record blocks", {0, 5, 6}, {}},
        {"damaged key blocks and record blocks", {9}, {2, 14}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Dictionary(c.recordBlocks, c.keyBlocks);
        const WalkOutcome reference = Walk(path, 1);
        EXPECT_TRUE(reference.completed);
        EXPECT_EQ(reference.prepared, 0u);
        // The log must be empty for the sound file and must not be for either kind of damage, so a
        // damaged case cannot pass by comparing empty logs.
        EXPECT_EQ(reference.log.empty(), c.recordBlocks.empty() && c.keyBlocks.empty());
        for (unsigned threads : {2u, 8u}) {
            SCOPED_TRACE(threads);
            const WalkOutcome parallel = Walk(path, threads);
            EXPECT_TRUE(parallel.completed);
            EXPECT_EQ(parallel.output, reference.output);
            EXPECT_EQ(parallel.log, reference.log);
            EXPECT_EQ(parallel.notices, reference.notices);
            // More than half of the 600 entries must come from workers; the bound leaves room for
            // those that arrive without prepared bytes.
            EXPECT_GT(parallel.prepared, 300u);  // the workers did the work
        }
    }
}

TEST_F(RecordWalkTest, AStopEndsTheWalkAtTheEntryItFollows) {
    const std::string path = Dictionary({}, {});
    const WalkOutcome reference = Walk(path, 1, 250);
    EXPECT_FALSE(reference.completed);
    // One thread again shows that the stop is repeatable; with four, entries prepared beyond the
    // 250th must not reach the output.
    for (unsigned threads : {1u, 4u}) {
        const WalkOutcome stopped = Walk(path, threads, 250);
        EXPECT_FALSE(stopped.completed);
        EXPECT_EQ(stopped.output, reference.output);
    }
}

}  // namespace
}  // namespace lexivert::testing
