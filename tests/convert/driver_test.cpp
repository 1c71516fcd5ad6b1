// SPDX-License-Identifier: GPL-3.0-or-later
// The run as a whole: start checks, progress rule, event sequences and early ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <sys/stat.h>

#include "formats/formats.h"
#include "reader/mdx_reader.h"
#include "tests/convert/test_util.h"

namespace lexivert::testing {
namespace {

using Events = std::vector<std::string>;

// The options are filled in step by step on one object, so each check builds on the fields set
// before it. The input path is checked first: with both paths empty, and with only the output
// given, the answer is the line asking for the dictionary. An empty optional means the run may
// start.
TEST(ConvertStartCheck, PathsBookNameAndArchive) {
    ConvertOptions options;
    EXPECT_EQ(ValidateStart(options), "请选择需要转化的MDict词典文件。");
    options.outputPath = "out";
    EXPECT_EQ(ValidateStart(options), "请选择需要转化的MDict词典文件。");
    options.inputPath = "in.mdx";
    options.outputPath.clear();
    EXPECT_EQ(ValidateStart(options), "请选择转化后输出的文件名。");
    options.outputPath = "out";
    EXPECT_EQ(ValidateStart(options), std::nullopt);

    // The form decides and the input's extension does not: StarDict needs a name even for an .mdd
    // input, the other two forms listed do not.
    const struct {
        OutputForm form;
        std::string input;
        bool needsName;
    } formCases[] = {{OutputForm::StarDict, "a.mdx", true},
                     {OutputForm::StarDict, "a.mdd", true},
                     {OutputForm::Utf8Text, "a.mdx", false},
                     {OutputForm::MdxSource, "a.mdd", false}};
    for (const auto& c : formCases) {
        options.outputForm = c.form;
        options.inputPath = c.input;
        EXPECT_EQ(NeedsBookName(options), c.needsName) << c.input;
    }

    // The extension is matched without regard to case and needs its dot. A bare ".mdd" counts as
    // an archive, although std::filesystem would see a file name without extension there.
    const struct {
        const char* path;
        bool archive;
    } archiveCases[] = {{"/d/book.mdd", true}, {"/d/book.MDD", true},  {"b.Mdd", true},
                        {".mdd", true},        {"/d/book.mdx", false}, {"book.txt", false},
                        {"/d/book", false},    {"mdd", false},         {"", false}};
    for (const auto& c : archiveCases) {
        EXPECT_EQ(IsResourceArchive(c.path), c.archive) << c.path;
    }
}

// About a hundred updates per pass, counting the entries done, the last at 100 %.
TEST(ConvertStepProgress, UpdatesByTheHundredthRuleAndEndsAtAHundred) {
    // The figures fit a step of count / 100, rounded down and at least 1, plus an update for the
    // last entry. For 299 the step is 2, which gives 149 updates up to 298/299 and one more for
    // 299/299. For 101 the step is 1, so all 101 entries report.
    const struct {
        std::uint64_t count;
        std::size_t updates;
        std::string firstText;
    } cases[] = {{0, 0, ""},
                 {1, 1, "1/1"},
                 {100, 100, "1/100"},
                 {101, 101, "1/101"},
                 {200, 100, "2/200"},
                 {250, 125, "2/250"},
                 {299, 150, "2/299"}};  // every second entry, then the last
    // The reader is never opened; it only fills the reference in the context. The entry count
    // comes from the table instead.
    CMdxReader reader;
    for (const auto& c : cases) {
        RecordingProgress progress;
        ConvertOptions options;
        ConvertContext context{options, reader, c.count, TextEncoding::Utf8, nullptr, progress, {}};
        // The index passed in is zero-based while the text counts entries done, so index 0 of 100
        // shows as 1/100.
        for (std::uint64_t i = 0; i < c.count; ++i) {
            StepProgress(context, i);
        }
        // An assertion rather than an expectation, because front() and back() below need the
        // vectors to be filled.
        ASSERT_EQ(progress.progressTexts.size(), c.updates) << c.count;
        ASSERT_EQ(progress.positions.size(), c.updates) << c.count;
        if (c.updates > 0) {
            EXPECT_EQ(progress.progressTexts.front(), c.firstText);
            EXPECT_EQ(progress.progressTexts.back(),
                      std::to_string(c.count) + "/" + std::to_string(c.count));
            EXPECT_EQ(progress.positions.back(), 100) << c.count;
            // Equal neighbours are allowed: 125 updates cannot all have different percentages
            // between 0 and 100.
            EXPECT_TRUE(std::is_sorted(progress.positions.begin(), progress.positions.end()));
        }
    }
}

// Holds the folder, options and image that the tests of a run share. GoogleTest builds a new
// object for each test, so options set in one test do not reach the next; within a test they carry
// over from case to case.
class ConvertDriverTest : public ::testing::Test {
  protected:
    // Writes the dictionary and points both paths at the folder. A second call with the same name
    // writes to the same path and resets the output path, but leaves the form and script options
    // as they were. The encoding goes to both the entries and the writer, which have to agree.
    void MakeDictionary(std::size_t count, TextEncoding encoding = TextEncoding::Utf8,
                        const std::string& name = "book.mdx") {
        std::vector<std::pair<std::string, std::string>> pairs;
        for (std::size_t i = 0; i < count; ++i) {
            // Starting at 1000 keeps the numbers at four digits for up to 9000 entries, so the
            // order of the keys as text is also their numeric order.
            pairs.push_back({"w" + std::to_string(1000 + i), "article " + std::to_string(i)});
        }
        MdictWriterOptions writer;
        writer.encoding = encoding;
        m_options.inputPath = m_dir.File(name);
        m_image = WriteDictionary(m_options.inputPath, Entries(pairs, encoding), writer);
        m_options.outputPath = m_dir.File("out.txt");
    }

    TempDir m_dir;
    ConvertOptions m_options;
    MdictImage m_image;
};

// The whole event list is compared, so the two log lines also prove what did not happen: no
// disabling, no clearing, no progress bar.
TEST_F(ConvertDriverTest, OpenFailureLeavesTheWindowAlone) {
    m_options.inputPath = m_dir.File("missing.mdx");
    m_options.outputPath = m_dir.File("out.txt");
    RunOutcome run = RunConversion(m_options);
    EXPECT_EQ(run.result, RunResult::OpenFailed);
    EXPECT_EQ(run.progress.events,
              (Events{"log:MDX文件打开错误。",
                      "log:" + m_options.inputPath + "：无法打开文件：文件或文件夹不存在。"}));
}

TEST_F(ConvertDriverTest, CompleteRunOfEachForm) {
    MakeDictionary(2);
    // The events before the first phase are the same for all three forms. The enable:0 here is
    // matched by enable:1 at the very end.
    const Events head = {
        "enable:0", "clear",    "log:该词典共有2项内容。", "log:词典内部语言为UTF-8。",
        "show:1",   "caption:1"};
    // The line holds the time taken, so this passes only while the run is reported as 0 seconds. A
    // much larger dictionary would break it.
    const Events tail = {"log:MDX文件转化完成，耗时:0秒。", "show:0", "enable:1"};
    // With two entries each one reports, at 50 and 100 percent. The text forms make one pass; a
    // change in the order or number of passes shows up here.
    const struct {
        OutputForm form;
        Events middle;
    } cases[] = {
        {OutputForm::Utf8Text, {"phase:词条", "text:1/2", "pos:50", "text:2/2", "pos:100"}},
        {OutputForm::MdxSource, {"phase:词条", "text:1/2", "pos:50", "text:2/2", "pos:100"}},
        // Three passes, each named and counted to the end: the keywords, the articles in
        // stored order, the index in sorted order; the sort between them is named alone.
        {OutputForm::StarDict,
         {"phase:词条", "log:正在获取所有的关键词...", "phase:关键词", "text:1/2", "pos:50",
          "text:2/2", "pos:100", "log:正在对关键词进行排序...", "phase:排序",
          "log:排序完成，正在写出文件...", "phase:正文", "text:1/2", "pos:50", "text:2/2",
          "pos:100", "phase:索引", "text:1/2", "pos:50", "text:2/2", "pos:100", "phase:资源",
          // The figures of what was written.
          "log:词条：2项。", "log:同义词：0项。", "log:资源文件：0个。", "log:无效链接：0处。",
          "log:缺失的资源：0处。"}},
    };
    for (const auto& c : cases) {
        m_options.outputForm = c.form;
        RunOutcome run = RunConversion(m_options);
        EXPECT_EQ(run.result, RunResult::Completed);
        Events expected = head;
        expected.insert(expected.end(), c.middle.begin(), c.middle.end());
        expected.insert(expected.end(), tail.begin(), tail.end());
        EXPECT_EQ(run.progress.events, expected) << static_cast<int>(c.form);
    }
}

// The line about automatic conversion appears only when the chosen direction fits the script of
// the encoding: GBK with simplified to traditional, Big5 with traditional to simplified. The
// opposite direction, and UTF-16 with either tested option, gives the encoding line alone.
TEST_F(ConvertDriverTest, EncodingLinesFollowTheScriptOptions) {
    const struct {
        TextEncoding encoding;
        bool tradToSimp, simpToTrad;
        Events lines;
    } cases[] = {
        {TextEncoding::Gbk, false, true, {"词典内部语言为GB2312。", "程序将自动转化为繁体中文。"}},
        {TextEncoding::Gbk, true, false, {"词典内部语言为GB2312。"}},
        {TextEncoding::Big5,
         true,
         false,
         {"词典内部语言为BIG5(繁体大五码)。", "程序将自动转化为简体中文。"}},
        {TextEncoding::Big5, false, true, {"词典内部语言为BIG5(繁体大五码)。"}},
        {TextEncoding::Utf16, true, false, {"词典内部语言为UTF-16(UNICODE)。"}},
    };
    for (const auto& c : cases) {
        MakeDictionary(1, c.encoding);
        m_options.outputForm = OutputForm::Utf8Text;
        m_options.tradToSimp = c.tradToSimp;
        m_options.simpToTrad = c.simpToTrad;
        RunOutcome run = RunConversion(m_options);
        ASSERT_EQ(run.result, RunResult::Completed);
        // Cuts the entry count at the front and the time taken at the back, which leaves the
        // encoding lines. The assertion above matters here: a run that did not complete might lack
        // those two lines and the range would be wrong.
        Events lines(run.progress.log.begin() + 1, run.progress.log.end() - 1);
        EXPECT_EQ(lines, c.lines);
    }
}

// No entry means no text or position event, yet the phase is still named and the bar is both shown
// and hidden.
TEST_F(ConvertDriverTest, EmptyDictionaryShowsAndHidesTheBarWithoutUpdates) {
    MakeDictionary(0);
    m_options.outputForm = OutputForm::Utf8Text;
    RunOutcome run = RunConversion(m_options);
    EXPECT_EQ(run.result, RunResult::Completed);
    EXPECT_EQ(
        run.progress.events,
        (Events{"enable:0", "clear", "log:该词典共有0项内容。", "log:词典内部语言为UTF-8。",
                "show:1", "caption:1", "phase:词条", "log:MDX文件转化完成，耗时:0秒。", "show:0",
                "enable:1"}));
}

// An output file that cannot be created: a directory stands where it should go.
TEST_F(ConvertDriverTest, UncreatableOutputFilesEndTheRunEarly) {
    // StarDict creates its files in the order .idx, .dict, .ifo, so the later the blocked one, the
    // more files have to be removed again. An empty suffix blocks the output path itself.
    const struct {
        OutputForm form;
        std::string blocked;  // suffix of the output path that is made a directory
        std::string line;
        std::vector<std::string> removedFiles;  // created before the blocked one
    } cases[] = {
        {OutputForm::Utf8Text, "", "输出文件创建错误，请换名后重试。", {}},
        {OutputForm::MdxSource, "", "IDX输出文件创建错误，请换名后重试。", {}},
        {OutputForm::StarDict, ".idx", "IDX输出文件创建错误，请换名后重试。", {}},
        {OutputForm::StarDict, ".dict", "DICT输出文件创建错误，请换名后重试。", {".idx"}},
        {OutputForm::StarDict, ".ifo", "IFO输出文件创建错误，请换名后重试。", {".idx", ".dict"}},
    };
    MakeDictionary(3);
    int n = 0;
    for (const auto& c : cases) {
        m_options.outputForm = c.form;
        // Each case gets a fresh base name, since the directory made for one case would otherwise
        // block the next.
        m_options.outputPath = m_dir.File("out" + std::to_string(n++));
        ASSERT_EQ(::mkdir((m_options.outputPath + c.blocked).c_str(), 0755), 0);
        RunOutcome run = RunConversion(m_options);
        EXPECT_EQ(run.result, RunResult::EndedEarly);
        EXPECT_EQ(run.progress.log.back(), c.line);
        EXPECT_EQ(run.progress.events.back(), "enable:1");
        // Unlike a completed run, which hides the bar before enabling the window, an early end
        // leaves the bar showing.
        EXPECT_TRUE(run.progress.barVisible);
        // Nothing of the run is left, under the final names or the temporary ones.
        for (const std::string& suffix : c.removedFiles) {
            EXPECT_FALSE(FileExists(m_options.outputPath + suffix)) << suffix;
            EXPECT_FALSE(FileExists(m_options.outputPath + suffix + ".lexivert-tmp")) << suffix;
        }
    }
}

// On Linux /dev/full opens normally but fails each write with "no space left", so the run gets
// past creating the output and fails on writing it.
TEST_F(ConvertDriverTest, FullDiskEndsTheRunWithAFileErrorLine) {
    MakeDictionary(3);
    // StarDict is left out because it adds suffixes to the output path and so would not write to
    // the device itself.
    for (OutputForm form : {OutputForm::Utf8Text, OutputForm::MdxSource}) {
        m_options.outputForm = form;
        m_options.outputPath = "/dev/full";
        RunOutcome run = RunConversion(m_options);
        EXPECT_EQ(run.result, RunResult::EndedEarly);
        EXPECT_EQ(run.progress.log.back(), "文件读写错误：/dev/full（磁盘空间不足）。");
        EXPECT_EQ(run.progress.events.back(), "enable:1");
        // The line with the time taken belongs to completed runs only, so it must not appear
        // anywhere in the log.
        for (const std::string& line : run.progress.log) {
            EXPECT_EQ(line.find("耗时"), std::string::npos);
        }
    }
}

TEST_F(ConvertDriverTest, StopRequestEndsTheRunAfterTheCurrentEntry) {
    // Below 100 entries each handled entry gives one progress text, so the texts count exactly how
    // many were handled before the stop.
    MakeDictionary(5);
    for (OutputForm form : {OutputForm::Utf8Text, OutputForm::MdxSource, OutputForm::StarDict}) {
        m_options.outputForm = form;
        // A stop source cannot be reset once a stop is requested, so each form gets its own.
        // Requesting it before the run starts makes the result independent of timing: the request
        // is noticed only after an entry is done, hence 1/5 and not an empty list.
        std::stop_source source;
        source.request_stop();
        RecordingProgress progress;
        // The worker is called directly so that the test can hand over its own stop token.
        RunResult result = ConvertWorker(m_options, progress, nullptr, source.get_token());
        EXPECT_EQ(result, RunResult::Stopped);
        // One entry handled, then no further log line.
        EXPECT_EQ(progress.progressTexts, (Events{"1/5"}));
        // The window is enabled again after a stop too.
        EXPECT_EQ(progress.events.back(), "enable:1");
        // The text forms stop in their only pass, right after the encoding line. StarDict stops in
        // its first pass, which has already logged that it is fetching the keywords.
        const std::string& last = progress.log.back();
        EXPECT_TRUE(last == "词典内部语言为UTF-8。" || last == "正在获取所有的关键词...") << last;
    }
}

}  // namespace
}  // namespace lexivert::testing
