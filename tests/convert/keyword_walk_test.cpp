// SPDX-License-Identifier: GPL-3.0-or-later
// The parallel keyword pass: the same entries, log lines and notices whatever the thread
// count, also around damaged key blocks, keywords a worker leaves and a stop request.
#include "engine/keyword_walk.h"

#include <gtest/gtest.h>

#include "engine/records.h"
#include "reader/mdx_reader.h"
#include "tests/convert/test_util.h"

namespace lexivert::testing {
namespace {

struct KeywordOutcome {
    bool completed = false;
    std::string output;  // one line per entry taken: index, offset, limit, keyword
    std::vector<std::string> log;
    std::vector<std::string> notices;
    std::uint64_t prepared = 0;  // entries that came prepared from a worker
};

std::string Line(std::uint64_t i, std::uint64_t offset, std::uint64_t limit,
                 std::string_view keyword) {
    return std::to_string(i) + ' ' + std::to_string(offset) + ' ' + std::to_string(limit) + ' ' +
           std::string(keyword) + '\n';
}

// Walks the keywords of `path` the way the StarDict writer does: prepared by a worker (the
// keyword upper-cased, as a stand-in for its conversion; keywords holding `leave` are left
// to the calling thread) or the sequential way, which ends at a keyword that cannot be read.
KeywordOutcome Walk(const std::string& path, unsigned threads, std::uint64_t stopAfter = ~0ull,
                    char leave = '\0') {
    KeywordOutcome outcome;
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
    auto convert = [](std::string_view keyword, std::string& out) {
        for (const char c : keyword)
            out += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    };
    std::uint64_t taken = 0;
    outcome.completed = WalkKeywords(
        context, threads,
        [&](std::string_view keyword, PrepareBuffers&, std::string& out) {
            if (leave != '\0' && keyword.find(leave) != std::string_view::npos)
                return false;
            convert(keyword, out);
            return true;
        },
        [&](std::uint64_t i, const PreparedKeyword* prepared) {
            if (prepared) {
                EXPECT_EQ(prepared->index, i);
                outcome.output +=
                    Line(i, prepared->recordOffset, prepared->recordLimit, prepared->bytes);
                ++outcome.prepared;
            } else {
                std::uint64_t offset = 0, length = 0;
                const std::string_view keyword = KeywordAt(reader, &notice, i, offset, length);
                if (keyword.data() == nullptr) {
                    progress.AppendLog(KeywordFailedLine(i + 1), LogSeverity::Failure);
                    return false;
                }
                std::string converted;
                convert(keyword, converted);
                outcome.output += Line(
                    i, offset, RecordLimit(reader, &notice, context.entryCount, i, offset, length),
                    converted);
            }
            if (++taken == stopAfter)
                stop.request_stop();
            return true;
        });
    outcome.log = progress.log;
    outcome.notices = notice.shown;
    return outcome;
}

class KeywordWalkTest : public ::testing::Test {
  protected:
    // 40 000 entries in key blocks of 40 (several jobs; the last entry of each block finds
    // its record limit in the next one); `keyBlocks` get a flipped byte.
    std::string Dictionary(const std::vector<int>& keyBlocks) {
        std::vector<std::pair<std::string, std::string>> pairs;
        for (int k = 0; k < 40000; ++k) {
            pairs.emplace_back("w" + std::to_string(k), "article " + std::to_string(k));
        }
        MdictWriterOptions writer;
        writer.keyBlockEntries = 40;
        const std::string path = m_dir.File("keys.mdx");
        MdictImage image = WriteDictionary(path, Entries(pairs, writer.encoding), writer);
        for (int b : keyBlocks) {
            image.bytes[image.layout.keyBlockPos.at(b) + 12] ^= 0x5A;
        }
        WriteFileBytes(path, image.bytes);
        return path;
    }
    TempDir m_dir;
};

TEST_F(KeywordWalkTest, SameEntriesLogAndNoticesForAnyThreadCount) {
    struct Case {
        const char* name;
        std::vector<int> keyBlocks;
        char leave;
    };
    const Case cases[] = {
        {"sound file", {}, '\0'},
        {"keywords the workers leave", {}, '7'},
        {"damaged key block in a later job", {900}, '\0'},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Dictionary(c.keyBlocks);
        const KeywordOutcome reference = Walk(path, 1, ~0ull, c.leave);
        EXPECT_EQ(reference.completed, c.keyBlocks.empty());
        EXPECT_EQ(reference.prepared, 0u);
        EXPECT_EQ(reference.notices.empty(), c.keyBlocks.empty());
        for (unsigned threads : {2u, 8u}) {
            SCOPED_TRACE(threads);
            const KeywordOutcome parallel = Walk(path, threads, ~0ull, c.leave);
            EXPECT_EQ(parallel.completed, reference.completed);
            EXPECT_EQ(parallel.output, reference.output);
            EXPECT_EQ(parallel.log, reference.log);
            EXPECT_EQ(parallel.notices, reference.notices);
            EXPECT_GT(parallel.prepared, 20000u);  // the workers did the work
        }
    }
}

TEST_F(KeywordWalkTest, AStopEndsTheWalkAtTheEntryItFollows) {
    const std::string path = Dictionary({});
    const KeywordOutcome reference = Walk(path, 1, 20000);
    EXPECT_FALSE(reference.completed);
    for (unsigned threads : {2u, 8u}) {
        const KeywordOutcome parallel = Walk(path, threads, 20000);
        EXPECT_FALSE(parallel.completed);
        EXPECT_EQ(parallel.output, reference.output);
    }
}

}  // namespace
}  // namespace lexivert::testing
