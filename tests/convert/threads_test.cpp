// SPDX-License-Identifier: GPL-3.0-or-later
// Every output form, log line and notice is the same whatever the number of worker threads.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <map>

#include "formats/stardict/ranked_articles.h"
#include "engine/record_walk.h"
#include "tests/convert/test_util.h"

namespace lexivert::testing {
namespace {

struct Result {
    RunResult result = RunResult::Completed;
    std::map<std::string, std::string> files;  // by suffix
    std::vector<std::string> events;           // log lines and notices, in order
};

bool operator==(const Result& a, const Result& b) {
    return a.result == b.result && a.files == b.files && a.events == b.events;
}

void PrintTo(const Result& r, std::ostream* os) {
    *os << "result " << static_cast<int>(r.result) << ", " << r.events.size() << " events";
    for (const auto& [suffix, bytes] : r.files)
        *os << ", " << suffix << ": " << bytes.size() << " bytes";
}

class ThreadCountTest : public ::testing::Test {
  protected:
    // 900 entries in small record blocks; keywords in index order or shuffled; articles with
    // style codes, Chinese text, some redirects; `damaged` record blocks and `damagedKeys` key
    // blocks get a flipped byte. `padding` more bytes in each article make outputs larger than
    // a write buffer.
    void MakeDictionary(TextEncoding encoding, bool shuffled, const std::vector<int>& damaged,
                        const std::vector<int>& damagedKeys = {}, std::size_t padding = 0) {
        std::vector<std::pair<std::string, std::string>> pairs;
        for (int k = 0; k < 900; ++k) {
            const int n = shuffled ? k * 7919 % 900 : k;
            char word[16];
            std::snprintf(word, sizeof word, "w%04d", n);
            std::string article;
            if (n % 50 == 7) {
                article = "@@@LINK=w000" + std::to_string(n % 9);
            } else {
                const std::size_t extra = static_cast<std::size_t>(n % 70) + padding;
                if (encoding == TextEncoding::Big5) {
                    // Traditional text throughout, which the script step changes; as long
                    // in Big5 (5 bytes a unit) as the others are.
                    article = "`1`" + std::string(word) + "`2` " +
                              std::string(static_cast<std::size_t>(n % 5), 'y') + "詞條釋義，例句。";
                    while (article.size() < extra * 7 / 5)
                        article += "釋義 ";
                } else {
                    article = "`1`" + std::string(word) + "`2` 词条释义，例句。" +
                              std::string(extra, 'x');
                }
                article += "<br>";
            }
            pairs.emplace_back(word, article);
        }
        MdictWriterOptions writer;
        writer.encoding = encoding;
        writer.recordBlockSize = 1500;
        writer.keyBlockEntries = 60;
        writer.styleSheet = "1\n<b>\n</b>\n2\n<i>\n</i>\n";
        m_input = m_dir.File("book.mdx");
        MdictImage image = BuildMdict(Entries(pairs, encoding), writer);
        for (int b : damaged)
            image.bytes[image.layout.recordBlockPos.at(b) + 12] ^= 0x5A;
        for (int b : damagedKeys)
            image.bytes[image.layout.keyBlockPos.at(b) + 12] ^= 0x5A;
        WriteFileBytes(m_input, image.bytes);
    }

    Result Run(OutputForm form, unsigned threads) {
        struct Recorder : Notice {
            std::vector<std::string>* events;
            void ShowError(const std::string& text) override {
                events->push_back("notice:" + text);
            }
        };
        const std::string dir = m_dir.File("out" + std::to_string(m_nRun++));
        MakeDirectory(dir);
        ConvertOptions options;
        options.inputPath = m_input;
        options.outputPath = dir + "/book";
        options.outputForm = form;
        options.bookName = "book";
        options.resources = false;
        options.threads = threads;
        options.limits = m_limits;
        Result r;
        RecordingProgress progress;
        Recorder notice;
        notice.events = &r.events;
        r.result = ConvertWorker(options, progress, &notice);
        for (const std::string& line : progress.log) {
            // The elapsed time may differ.
            if (line.rfind("MDX文件转化完成", 0) != 0)
                r.events.push_back(line);
        }
        for (const char* suffix : {"", ".idx", ".dict", ".ifo", ".syn", ".Style.txt"}) {
            if (FileExists(options.outputPath + suffix))
                r.files[suffix] = ReadFileBytes(options.outputPath + suffix);
        }
        return r;
    }

    static void MakeDirectory(const std::string& path) {
        ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    }

    TempDir m_dir;
    RunLimits m_limits;
    std::string m_input;
    int m_nRun = 0;
};

TEST_F(ThreadCountTest, OutputsAreTheSameForAnyThreadCount) {
    const struct {
        const char* name;
        TextEncoding encoding;
        bool shuffled;
        std::vector<int> damaged;
        std::vector<int> damagedKeys = {};  // the entry before such a block looks into it
    } cases[] = {
        {"UTF-8 in index order", TextEncoding::Utf8, false, {}},
        {"GBK shuffled", TextEncoding::Gbk, true, {}},
        {"UTF-16 shuffled", TextEncoding::Utf16, true, {}},
        {"damaged record blocks, index order", TextEncoding::Utf8, false, {2, 9}},
        {"damaged record block, shuffled", TextEncoding::Gbk, true, {4}},
        {"damaged key block and record block", TextEncoding::Utf8, false, {2}, {3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MakeDictionary(c.encoding, c.shuffled, c.damaged, c.damagedKeys);
        for (OutputForm form :
             {OutputForm::StarDict, OutputForm::Utf8Text, OutputForm::MdxSource}) {
            SCOPED_TRACE(static_cast<int>(form));
            const Result reference = Run(form, 1);
            if (c.damaged.empty()) {
                EXPECT_EQ(reference.result, RunResult::Completed);
            } else {
                // StarDict stops at the first keyword that cannot be read.
                const char* notice = c.damagedKeys.empty() ? "notice:正文数据检验错误！"
                                                           : "notice:关键词数据检验错误！";
                EXPECT_NE(std::find(reference.events.begin(), reference.events.end(), notice),
                          reference.events.end());
            }
            for (unsigned threads : {2u, 8u})
                EXPECT_EQ(Run(form, threads), reference) << threads << " threads";
        }
    }
}

// Outputs of several megabytes, with scratch chunks written straight to the file and buckets
// handed out from where they were read, come out the same.
TEST_F(ThreadCountTest, LargeOutputsAreTheSame) {
    MakeDictionary(TextEncoding::Gbk, true, {}, {}, 4000);
    for (OutputForm form : {OutputForm::StarDict, OutputForm::Utf8Text}) {
        SCOPED_TRACE(static_cast<int>(form));
        const Result reference = Run(form, 1);
        EXPECT_EQ(reference.result, RunResult::Completed);
        EXPECT_GT(reference.files.at(form == OutputForm::StarDict ? ".dict" : "").size(),
                  std::size_t{3} << 20);
        EXPECT_EQ(Run(form, 2), reference);
    }
}

// A failed write of the articles that the writing pass of a shuffled dictionary hands to its
// own thread (here beyond the file size limit) ends the run with its file error line, as a
// write on the calling thread does.
TEST_F(ThreadCountTest, AFailedArticleWriteEndsTheRun) {
    MakeDictionary(TextEncoding::Gbk, true, {}, {}, 4000);
    const Result whole = Run(OutputForm::StarDict, 4);
    ASSERT_EQ(whole.result, RunResult::Completed);
    ASSERT_GT(whole.files.at(".dict").size(), std::size_t{3} << 20);
    struct rlimit limit {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &limit), 0);
    const struct rlimit before = limit;
    limit.rlim_cur = rlim_t{2} << 20;  // the index and the scratch chunks in memory fit
    const auto handler = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    const Result cut = Run(OutputForm::StarDict, 4);
    ::setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, handler);
    EXPECT_EQ(cut.result, RunResult::EndedEarly);
    ASSERT_FALSE(cut.events.empty());
    EXPECT_NE(cut.events.back().find("文件读写错误"), std::string::npos) << cut.events.back();
    EXPECT_FALSE(cut.files.count(".ifo"));
}

// Small buckets: the StarDict articles of a shuffled dictionary are read back in several
// sweeps per bucket, with the same result.
TEST_F(ThreadCountTest, StarDictFromSmallBuckets) {
    MakeDictionary(TextEncoding::Utf8, true, {});
    const Result reference = Run(OutputForm::StarDict, 1);
    m_limits.scratchReadBuffer = 3000;
    m_limits.scratchOpenChunks = 2000;
    const Result small = Run(OutputForm::StarDict, 4);
    EXPECT_EQ(small, reference);
    EXPECT_EQ(reference.result, RunResult::Completed);
    EXPECT_TRUE(reference.files.count(".syn"));
}

// Record blocks too large for a worker are done on the calling thread, between jobs that
// workers prepared, with the same result.
TEST_F(ThreadCountTest, LargeBlocksOnTheCallingThread) {
    MakeDictionary(TextEncoding::Gbk, false, {5});
    // The record blocks decode to a little under 1500 bytes: some lie above the bound, some
    // below.
    m_limits.inFlightBytes = 1450;
    for (OutputForm form : {OutputForm::StarDict, OutputForm::Utf8Text, OutputForm::MdxSource}) {
        SCOPED_TRACE(static_cast<int>(form));
        const Result reference = Run(form, 1);
        EXPECT_EQ(Run(form, 4), reference);
    }
}

// Articles expanded into their outputs in pieces as they are made (straight into the .dict,
// or in the writing pass of a shuffled dictionary) come out as when each is held whole, also
// when the keyword list goes into sorted runs; so do Big5 source articles converted to GBK
// in pieces.
TEST_F(ThreadCountTest, StreamedArticlesAreTheSame) {
    for (TextEncoding encoding : {TextEncoding::Utf8, TextEncoding::Gbk, TextEncoding::Big5}) {
        for (bool shuffled : {false, true}) {
            MakeDictionary(encoding, shuffled, {}, {}, 1000);
            for (OutputForm form :
                 {OutputForm::StarDict, OutputForm::Utf8Text, OutputForm::MdxSource}) {
                SCOPED_TRACE(std::to_string(static_cast<int>(form)) + (shuffled ? " shuffled" : ""));
                m_limits = RunLimits{};
                const Result reference = Run(form, 1);
                EXPECT_EQ(reference.result, RunResult::Completed);
                // The records are 1000 to 1100 bytes long, one to a block: some are held (on
                // workers), the others streamed (on the calling thread, between them).
                m_limits.streamedRecord = 1060;
                EXPECT_EQ(Run(form, 1), reference);
                EXPECT_EQ(Run(form, 4), reference);
                if (form == OutputForm::StarDict) {
                    // And with a budget so small that the keyword list goes into sorted runs.
                    m_limits.memory = 64;
                    EXPECT_EQ(Run(form, 1), reference);
                    EXPECT_EQ(Run(form, 4), reference);
                }
            }
        }
    }
}

// The input is opened once per run whatever the thread count: the workers read through the
// calling thread's descriptor. The opens are counted by the kernel (inotify), in every form.
TEST_F(ThreadCountTest, InputIsOpenedOnce) {
    MakeDictionary(TextEncoding::Utf8, false, {});
    for (OutputForm form : {OutputForm::StarDict, OutputForm::Utf8Text, OutputForm::MdxSource}) {
        for (unsigned threads : {1u, 4u}) {
            SCOPED_TRACE(std::to_string(static_cast<int>(form)) + " at " +
                         std::to_string(threads) + " threads");
            const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
            ASSERT_GE(watch, 0);
            ASSERT_GE(::inotify_add_watch(watch, m_input.c_str(), IN_OPEN), 0);
            EXPECT_EQ(Run(form, threads).result, RunResult::Completed);
            int opens = 0;
            alignas(inotify_event) char events[4096];
            for (ssize_t got; (got = ::read(watch, events, sizeof events)) > 0;) {
                for (ssize_t at = 0; at < got;) {
                    const auto* event = reinterpret_cast<const inotify_event*>(events + at);
                    opens += (event->mask & IN_OPEN) != 0;
                    at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                }
            }
            ::close(watch);
            EXPECT_EQ(opens, 1);
        }
    }
}

}  // namespace
}  // namespace lexivert::testing
