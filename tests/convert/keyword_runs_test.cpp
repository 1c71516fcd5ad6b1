// SPDX-License-Identifier: GPL-3.0-or-later
// The sort in runs, and the StarDict export with its keyword list in runs: the same files as
// with the list in memory, for every fixture and for dictionaries of duplicates, redirects
// and case-folded ties.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "formats/stardict/keyword_runs.h"
#include "run/run.h"
#include "tests/convert/test_util.h"
#include "tests/support/fixture_data.h"

namespace lexivert::testing {
namespace {

namespace fs = std::filesystem;

bool ByBytes(std::string_view a, std::string_view b) {
    return a < b;
}

// Any budget, down to one that holds a single record and merges two runs at a time in many
// passes, hands out the records in order, twice with Rewind.
TEST(SortedRunsTest, HandsOutTheRecordsInOrderWhateverTheBudget) {
    TempDir dir;
    std::mt19937 random(7);
    std::vector<std::string> records;
    for (int i = 0; i < 5000; ++i) {
        std::string record(random() % 40, '\0');
        for (char& c : record) {
            c = static_cast<char>('a' + random() % 3);
        }
        records.push_back(record);
    }
    records.push_back(std::string(20000, 'z'));  // larger than a run's read buffer
    std::vector<std::string> sorted = records;
    std::sort(sorted.begin(), sorted.end());
    for (const std::size_t budget : {std::size_t{1}, std::size_t{5000}, std::size_t{1} << 30}) {
        SCOPED_TRACE(budget);
        CSortedRuns runs(dir.File("out"), budget, ByBytes);
        for (const std::string& record : records) {
            runs.Add(record);
        }
        EXPECT_EQ(runs.Spilled(), budget < (std::size_t{1} << 30));
        EXPECT_EQ(runs.Count(), records.size());
        runs.Finish();
        for (int pass = 0; pass < 2; ++pass) {
            std::vector<std::string> out;
            std::string_view record;
            while (runs.Next(record)) {
                out.emplace_back(record);
            }
            EXPECT_EQ(out, sorted);
            runs.Rewind();
        }
    }
    // The scratch files have no name: nothing is left beside the output.
    EXPECT_TRUE(fs::is_empty(dir.File("")));
}

// The files of one StarDict export.
std::vector<std::string> StarDictFiles(const std::string& base) {
    std::vector<std::string> files;
    for (const char* suffix : {".idx", ".dict", ".dict.dz", ".syn", ".ifo"}) {
        files.push_back(FileExists(base + suffix) ? ReadFileBytes(base + suffix) : "(none)");
    }
    return files;
}

// The log with the seconds of its closing line left out: a slow build (the sanitizers) may
// take a second longer on one path.
std::vector<std::string> WithoutElapsedTime(std::vector<std::string> log) {
    static const std::regex seconds("耗时:[0-9]+秒");
    for (std::string& line : log) {
        line = std::regex_replace(line, seconds, "耗时:N秒");
    }
    return log;
}

// The export of `input` with the list in memory and with a budget so small that it goes into
// runs at once, in otherwise equal runs: the files are the same.
void ExpectSameFilesInRuns(const std::string& input, ConvertOptions options,
                           const std::string& name, std::uint64_t memory = 64) {
    SCOPED_TRACE(name);
    TempDir dir;
    options.inputPath = input;
    options.outputForm = OutputForm::StarDict;
    options.bookName = "book";
    options.resources = false;
    if (const auto registration = RegistrationOfFixture(fs::path(input).filename().string())) {
        options.userId = registration->userId;
        options.regCode = registration->code;
    }
    options.outputPath = dir.File("memory");
    const RunOutcome inMemory = RunConversion(options);
    options.outputPath = dir.File("runs");
    options.limits.memory = memory;
    const RunOutcome inRuns = RunConversion(options);
    EXPECT_EQ(inRuns.result, inMemory.result);
    EXPECT_EQ(WithoutElapsedTime(inRuns.progress.log), WithoutElapsedTime(inMemory.progress.log));
    EXPECT_EQ(StarDictFiles(dir.File("runs")), StarDictFiles(dir.File("memory")));
}

TEST(KeywordListInRunsTest, EveryFixtureGivesTheSameFiles) {
    for (const char* sub : {"gen", "real"}) {
        for (const auto& item : fs::directory_iterator(FixturePath(sub))) {
            if (item.path().extension() != ".mdx") {
                continue;
            }
            for (const unsigned threads : {1u, 3u}) {
                ConvertOptions options;
                options.threads = threads;
                ExpectSameFilesInRuns(item.path().string(), options,
                                      item.path().filename().string() + " threads " +
                                          std::to_string(threads));
            }
        }
    }
}

// Duplicates, case-folded ties, redirects (chains, cycles, dangling ones, many to one
// target), a shuffled stored order and small blocks; with and without the scratch file of
// articles, synonyms and dictzip.
TEST(KeywordListInRunsTest, RedirectsDuplicatesAndTiesGiveTheSameFiles) {
    TempDir dir;
    std::vector<std::pair<std::string, std::string>> pairs;
    for (int i = 0; i < 400; ++i) {
        const int k = (i * 7919) % 400;
        const std::string word = "w" + std::to_string(k % 150);
        switch (k % 8) {
            case 0: pairs.push_back({word, "@@@LINK=" + word + "x"}); break;     // dangling
            case 1: pairs.push_back({word, "@@@LINK=w" + std::to_string(k % 7)}); break;
            case 2: pairs.push_back({"W" + word.substr(1), "upper " + word}); break;  // tie
            case 3: pairs.push_back({word + "a", "@@@LINK=" + word + "b"}); break;    // chain
            case 4: pairs.push_back({word + "b", "@@@LINK=" + word + "a"}); break;    // cycle
            default: pairs.push_back({word, std::string(k % 60, 'x') + word}); break;
        }
    }
    pairs.push_back({"w1", "w1 again"});  // a duplicate of keyword and article
    pairs.push_back({"w1", "w1 again"});
    pairs.push_back({"plain", "@@@LINK=W2"});
    MdictWriterOptions writer;
    writer.recordBlockSize = 700;
    writer.keyBlockEntries = 16;
    const std::string input = dir.File("mixed.mdx");
    WriteDictionary(input, Entries(pairs, TextEncoding::Utf8), writer);
    const struct {
        const char* name;
        bool scratch, synonyms, dictzip;
        unsigned threads;
    } cases[] = {{"default", true, true, false, 1},  {"threads", true, true, false, 4},
                 {"no scratch", false, true, false, 2}, {"no synonyms", true, false, false, 1},
                 {"dictzip", true, true, true, 2}};
    for (const auto& c : cases) {
        ConvertOptions options;
        options.limits.scratch = c.scratch;
        options.synonyms = c.synonyms;
        options.dictzip = c.dictzip;
        options.threads = c.threads;
        ExpectSameFilesInRuns(input, options, c.name);
    }
    // Big5 keywords that the script conversion changes (their stored forms become synonyms)
    // beside redirects to them, to their converted forms and among themselves.
    const std::vector<std::pair<std::string, std::string>> big5 = {
        {"書", "book"},          {"電腦", "computer"}, {"書本", "@@@LINK=書"},
        {"圖書", "@@@LINK=書本"}, {"計算機", "@@@LINK=電腦"}, {"電腦", "again"},
        {"abc", "@@@LINK=圖書"},  {"ABC", "plain"},     {"網", "@@@LINK=nowhere"}};
    MdictWriterOptions big5Writer;
    big5Writer.encoding = TextEncoding::Big5;
    WriteDictionary(input, Entries(big5, TextEncoding::Big5), big5Writer);
    ExpectSameFilesInRuns(input, {}, "big5");

    // Sorted order without redirects: the list stays in runs up to the index.
    pairs.clear();
    for (int i = 0; i < 300; ++i) {
        pairs.push_back({"k" + std::to_string(1000 + i), "article " + std::to_string(i)});
    }
    WriteDictionary(input, Entries(pairs, TextEncoding::Utf8), writer);
    ExpectSameFilesInRuns(input, {}, "sorted");
    // Shuffled, without redirects, without the scratch file of articles.
    std::shuffle(pairs.begin(), pairs.end(), std::mt19937(3));
    WriteDictionary(input, Entries(pairs, TextEncoding::Utf8), writer);
    ExpectSameFilesInRuns(input, {}, "shuffled");
    ConvertOptions noScratch;
    noScratch.limits.scratch = false;
    ExpectSameFilesInRuns(input, noScratch, "shuffled without scratch");
}

// A list that outgrows its share while the keywords are read (its long keywords fill a second
// chunk of the arena) goes into runs from there on: the part read so far is the first run.
TEST(KeywordListInRunsTest, AListThatOutgrowsItsShareMidwayGivesTheSameFiles) {
    TempDir dir;
    std::vector<std::pair<std::string, std::string>> pairs;
    for (int i = 0; i < 6000; ++i) {
        const int k = (i * 4999) % 6000;
        pairs.push_back({std::string(190, 'k') + std::to_string(100000 + k), "a" + std::to_string(k)});
    }
    const std::string input = dir.File("long.mdx");
    WriteDictionary(input, Entries(pairs, TextEncoding::Utf8), {});
    // The share: the records reserved for every entry (48 bytes each) and one chunk of the
    // arena (1 MiB); the switch comes at about the 5350th keyword.
    const std::uint64_t share = 6000 * 48 + (std::uint64_t{1} << 20) + 4096;
    ExpectSameFilesInRuns(input, {}, "midway", 2 * share);
    // Big5 keywords that the script conversion changes, some of them redirects: the stored
    // forms noted before the switch follow the list into runs.
    std::string prefix;
    for (int i = 0; i < 63; ++i) {
        prefix += "書";
    }
    for (auto& [keyword, article] : pairs) {
        const std::string number = keyword.substr(190);
        keyword = prefix + number;
        if (number.back() == '3') {
            article = "@@@LINK=" + prefix + std::to_string(std::stoi(number) / 2);
        }
    }
    MdictWriterOptions big5;
    big5.encoding = TextEncoding::Big5;
    WriteDictionary(input, Entries(pairs, TextEncoding::Big5), big5);
    ExpectSameFilesInRuns(input, {}, "midway big5", 2 * share);
}

// Keyword classes larger than a lookup visits: only their first entries come back into
// memory for the redirects, and the lookups stop where they stop in the whole list.
TEST(KeywordListInRunsTest, RedirectsIntoLargeClassesGiveTheSameFiles) {
    TempDir dir;
    std::vector<std::pair<std::string, std::string>> pairs;
    auto add = [&](int count, const std::string& keyword, const std::string& article) {
        for (int i = 0; i < count; ++i) {
            pairs.push_back({keyword, article + std::to_string(i)});
        }
    };
    add(1100, "A", "@@@LINK=b");  // a class whose first group is all redirects
    add(1100, "a", "article a");
    add(3, "b", "article b");
    add(1200, "CC", "article CC");
    add(5, "cc", "article cc");  // named exactly, beyond the class's first entries
    add(1030, "D", "@@@LINK=b");
    add(1, "x", "@@@LINK=a");
    add(1, "y", "@@@LINK=A");
    add(1, "z", "@@@LINK=Cc");  // no exact match: the whole class
    add(1, "w", "@@@LINK=cc");
    add(1, "v", "@@@LINK=d");
    add(1, "u", "@@@LINK=y");   // a chain into the large class
    std::shuffle(pairs.begin(), pairs.end(), std::mt19937(5));
    for (auto& [keyword, article] : pairs) {
        if (article.starts_with("@@@LINK=")) {
            article.erase(article.find_first_of("0123456789"));
        }
    }
    MdictWriterOptions writer;
    writer.recordBlockSize = 4096;
    const std::string input = dir.File("classes.mdx");
    WriteDictionary(input, Entries(pairs, TextEncoding::Utf8), writer);
    ExpectSameFilesInRuns(input, {}, "large classes");
}

// A Big5 dictionary of redirects whose every keyword has a stored form, so that the targets and
// the stored forms alone are far over the budget: chains longer than a lookup follows,
// cycles, redirects into a chain at every link, many to one target, dangling ones, case
// variants without an exact keyword, and redirects whose stored forms become rows too. With
// a budget that holds a few records of each run and with one of a single record.
TEST(KeywordListInRunsTest, RedirectsAndStoredFormsBeyondTheBudgetGiveTheSameFiles) {
    TempDir dir;
    const std::vector<std::string> hanzi = {"書", "電", "腦", "圖", "網", "計", "機", "詞",
                                            "語", "學", "國", "車", "馬", "門", "長", "東"};
    auto word = [&](int k) {
        return hanzi[static_cast<std::size_t>(k) % hanzi.size()] + std::to_string(k);
    };
    std::vector<std::pair<std::string, std::string>> pairs;
    // A chain of 40 links to one article: its first links are beyond the lookup's depth.
    for (int k = 0; k < 40; ++k) {
        pairs.push_back({word(k), "@@@LINK=" + word(k + 1)});
    }
    pairs.push_back({word(40), "the end of the chain"});
    for (int k = 100; k < 2600; ++k) {
        std::string target;
        switch (k % 7) {
            case 0: target = word(k % 40); break;                     // into the chain
            case 1: target = word(k + 1); break;                      // a short chain
            case 2: target = word(k - 1); break;                      // a cycle with case 1
            case 3: target = "NOWHERE" + std::to_string(k % 11); break;  // dangling
            case 4: target = "Mixed"; break;                          // a class, no exact one
            case 5: target = word(40); break;                         // many to one
            default: pairs.push_back({word(k), "article " + std::to_string(k)}); continue;
        }
        pairs.push_back({word(k), "@@@LINK=" + target});
    }
    pairs.push_back({"mixed", "@@@LINK=MIXED"});
    pairs.push_back({"MIXED", "@@@LINK=" + word(0)});
    pairs.push_back({"miXed", "article mixed"});
    std::shuffle(pairs.begin(), pairs.end(), std::mt19937(11));
    MdictWriterOptions writer;
    writer.encoding = TextEncoding::Big5;
    writer.recordBlockSize = 2048;
    const std::string input = dir.File("redirects.mdx");
    WriteDictionary(input, Entries(pairs, TextEncoding::Big5), writer);
    ExpectSameFilesInRuns(input, {}, "few records", 256 << 10);
    ExpectSameFilesInRuns(input, {}, "one record");
}

// A stop in any pass of the list in runs ends the run with nothing left beside the input:
// no output, no scratch file.
TEST(KeywordListInRunsTest, AStopInAnyPassLeavesOnlyTheInput) {
    TempDir dir;
    std::vector<std::pair<std::string, std::string>> pairs;
    for (int i = 0; i < 500; ++i) {
        pairs.push_back({"k" + std::to_string((i * 7) % 500), "article " + std::to_string(i)});
    }
    WriteDictionary(dir.File("book.mdx"), Entries(pairs, TextEncoding::Utf8), {});
    for (const char* phase : {"关键词", "排序", "正文", "索引"}) {
        SCOPED_TRACE(phase);
        struct StopAtPhase : RecordingProgress {
            std::string phase;
            std::stop_source stop;
            void SetPhase(std::string_view name) override {
                RecordingProgress::SetPhase(name);
                if (name == phase) {
                    stop.request_stop();
                }
            }
        } progress;
        progress.phase = phase;
        ConvertOptions options;
        options.inputPath = dir.File("book.mdx");
        options.outputPath = dir.File("book");
        options.bookName = "book";
        options.limits.memory = 64;
        EXPECT_EQ(ConvertWorker(options, progress, nullptr, progress.stop.get_token()),
                  RunResult::Stopped);
        EXPECT_EQ(FilesBeneath(dir.Path()).size(), 1u);
    }
}

}  // namespace
}  // namespace lexivert::testing
