// SPDX-License-Identifier: GPL-3.0-or-later
// Bytes of each output form on small dictionaries made by the test writer.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <utility>

#include "formats/formats.h"
#include "reader/mdx_reader.h"
#include "tests/convert/test_util.h"
#include "text/keyword_sort.h"

namespace lexivert::testing {
namespace {

using namespace std::string_literals;
using Pairs = std::vector<std::pair<std::string, std::string>>;

std::string BigEndian32(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
            static_cast<char>(v)};
}
std::string BigEndian64(std::uint64_t v) {
    return BigEndian32(static_cast<std::uint32_t>(v >> 32)) +
           BigEndian32(static_cast<std::uint32_t>(v));
}
std::string IdxRecord(const std::string& word, std::uint32_t offset, std::uint32_t size) {
    return word + '\0' + BigEndian32(offset) + BigEndian32(size);
}

class ConvertWriterTest : public ::testing::Test {
  protected:
    // Writes a dictionary and runs one conversion of it.
    RunOutcome Convert(const std::vector<MdictEntry>& entries, OutputForm form,
                       MdictWriterOptions writer = {}) {
        m_options.inputPath = m_dir.File("book.mdx");
        m_image = WriteDictionary(m_options.inputPath, entries, writer);
        m_options.outputForm = form;
        return RunConversion(m_options);
    }
    RunOutcome Convert(const Pairs& pairs, OutputForm form, MdictWriterOptions writer = {}) {
        return Convert(Entries(pairs, writer.encoding), form, writer);
    }
    std::string Output(const std::string& suffix = "") {
        return ReadFileBytes(m_options.outputPath + suffix);
    }

    void SetUp() override {
        m_options.outputPath = m_dir.File("out.txt");
        m_options.phonetic = false;
        m_options.bookName = "测试词典";
    }

    TempDir m_dir;
    ConvertOptions m_options;
    MdictImage m_image;
};

TEST_F(ConvertWriterTest, StarDictFilesOfASmallDictionary) {
    // Stored out of order: cat first.
    const std::string cat(20, 'c'), apple(300, 'a');
    RunOutcome run = Convert(Pairs{{"cat", cat}, {"apple", apple}}, OutputForm::StarDict);
    ASSERT_EQ(run.result, RunResult::Completed);
    // The worked record: cat, 20 bytes at offset 300.
    EXPECT_EQ(Output(".idx"),
              IdxRecord("apple", 0, 300) + "cat\0\x00\x00\x01\x2C\x00\x00\x00\x14"s);
    EXPECT_EQ(Output(".dict"), apple + cat);
    EXPECT_EQ(Output(".ifo"),
              "StarDict's dict ifo file\nversion=2.4.2\nwordcount=2\nidxfilesize=26\n"
              "bookname=测试词典\nsametypesequence=h\n");
    EXPECT_FALSE(FileExists(m_options.outputPath + ".tmp"));
}

TEST_F(ConvertWriterTest, StarDictOrderEmptyKeywordAndEmptyArticle) {
    m_options.bookName.clear();
    RunOutcome run =
        Convert(Pairs{{"banana", "B"}, {"apple", "a1"}, {"", "e"}, {"Apple", "A1"}, {"zero", ""}},
                OutputForm::StarDict);
    ASSERT_EQ(run.result, RunResult::Completed);
    EXPECT_EQ(Output(".idx"), IdxRecord("", 0, 1) + IdxRecord("Apple", 1, 2) +
                                  IdxRecord("apple", 3, 2) + IdxRecord("banana", 5, 1) +
                                  IdxRecord("zero", 6, 1));
    // Readers take an empty article for a damaged file: it is one space.
    EXPECT_EQ(Output(".dict"), "eA1a1B ");
    EXPECT_EQ(Output(".ifo"),
              "StarDict's dict ifo file\nversion=2.4.2\nwordcount=5\nidxfilesize=65\n"
              "bookname=\nsametypesequence=h\n");
}

TEST_F(ConvertWriterTest, StarDictSwitchesToWideOffsetsAboveTheLimit) {
    const std::string cat(20, 'c'), apple(300, 'a');
    const struct {
        std::uint64_t limit;
        bool wide;
        bool scratch;  // without a scratch file the articles are only measured first
    } cases[] = {{320, false, true}, {319, true, true}, {320, false, false}, {319, true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        SCOPED_TRACE(c.scratch);
        m_options.limits.offsetLimit = c.limit;
        m_options.limits.scratch = c.scratch;
        RunOutcome run = Convert(Pairs{{"cat", cat}, {"apple", apple}}, OutputForm::StarDict);
        ASSERT_EQ(run.result, RunResult::Completed);
        if (c.wide) {
            EXPECT_EQ(Output(".idx"), "apple\0"s + BigEndian64(0) + BigEndian32(300) + "cat\0"s +
                                          BigEndian64(300) + BigEndian32(20));
            EXPECT_EQ(Output(".ifo"),
                      "StarDict's dict ifo file\nversion=3.0.0\nwordcount=2\nidxfilesize=34\n"
                      "idxoffsetbits=64\nbookname=测试词典\nsametypesequence=h\n");
        } else {
            EXPECT_EQ(Output(".idx"), IdxRecord("apple", 0, 300) + IdxRecord("cat", 300, 20));
        }
        EXPECT_EQ(Output(".dict"), apple + cat);
    }
}

// An output that is the input itself (also through another name) is a file that cannot be
// created: the dictionary is never truncated.
TEST_F(ConvertWriterTest, OutputThatIsTheInputCannotBeCreated) {
    const struct {
        OutputForm form;
        const char* line;
    } cases[] = {{OutputForm::Utf8Text, "输出文件创建错误，请换名后重试。"},
                 {OutputForm::MdxSource, "IDX输出文件创建错误，请换名后重试。"}};
    for (const auto& c : cases) {
        m_options.outputPath = m_dir.File("book.mdx");
        RunOutcome run = Convert(Pairs{{"cat", "c"}}, c.form);
        EXPECT_EQ(run.result, RunResult::EndedEarly);
        EXPECT_EQ(run.progress.log.back(), c.line);
        EXPECT_EQ(ReadFileBytes(m_options.inputPath), m_image.bytes);

        ASSERT_EQ(::link(m_options.inputPath.c_str(), m_dir.File("alias.mdx").c_str()), 0);
        m_options.outputPath = m_dir.File("alias.mdx");
        m_options.outputForm = c.form;
        run = RunConversion(m_options);
        EXPECT_EQ(run.result, RunResult::EndedEarly);
        EXPECT_EQ(ReadFileBytes(m_options.inputPath), m_image.bytes);
        ::unlink(m_dir.File("alias.mdx").c_str());
    }
}

// Without room for the scratch file beside the output, the export fetches the articles in
// sorted order instead and writes the same files.
TEST_F(ConvertWriterTest, StarDictWithoutRoomForTheScratchFileWritesTheSameFiles) {
    Pairs pairs;
    for (int i = 0; i < 300; ++i) {
        std::string keyword(i % 2 ? "W" : "w");
        keyword += std::to_string(997 * i % 300);
        pairs.push_back({keyword, std::string(50, 'x')});
    }
    MdictWriterOptions writer;
    writer.recordBlockSize = 512;
    ASSERT_EQ(Convert(pairs, OutputForm::StarDict, writer).result, RunResult::Completed);
    const std::string idx = Output(".idx"), dict = Output(".dict"), ifo = Output(".ifo");

    m_options.limits.scratchSpace = 1;
    RunOutcome run = Convert(pairs, OutputForm::StarDict, writer);
    ASSERT_EQ(run.result, RunResult::Completed);
    EXPECT_EQ(Output(".idx"), idx);
    EXPECT_EQ(Output(".dict"), dict);
    EXPECT_EQ(Output(".ifo"), ifo);
}

// However little room the disk has beside the output, a shuffled dictionary's record blocks
// are decoded a bounded number of times, not once per entry, and the files stay the same:
// with room for the output but a few buckets, the scratch file gives its buckets back as
// they are read; with less (or no scratch file), the articles are fetched again in windows;
// articles kept in memory need no room at all.
TEST(ConvertStarDictDecoding, EachBlockIsDecodedABoundedNumberOfTimesWhateverTheRoom) {
    TempDir dir;
    Pairs pairs;
    for (int i = 0; i < 2000; ++i) {
        const int k = (i * 7919) % 2000;
        pairs.push_back(
            {"key" + std::to_string(100000 + k), std::string(200, 'x') + std::to_string(k)});
    }
    MdictWriterOptions writer;
    writer.recordBlockSize = 4096;
    const std::string input = dir.File("shuffled.mdx");
    WriteDictionary(input, Entries(pairs, TextEncoding::Utf8), writer);
    constexpr std::size_t kReadBuffer = 64 << 10;  // the windows take twice this: four of them
    struct Outcome {
        std::string idx, dict;
        std::uint64_t loads, blocks;
        std::string way;
    };
    auto run = [&](std::uint64_t space, bool scratch, std::size_t memory = 0) {
        CMdxReader reader;
        EXPECT_TRUE(reader.Open(input));
        ConvertOptions options;
        options.inputPath = input;
        options.outputPath = dir.File("out");
        options.limits.scratch = scratch;
        options.limits.scratchSpace = space;
        options.limits.scratchReadBuffer = kReadBuffer;
        options.limits.scratchMemory = memory;
        RecordingProgress progress;
        ConvertContext context{options, reader, reader.GetEntryCount(), reader.GetEncoding(),
                               nullptr, progress, {}};
        EXPECT_TRUE(WriteStarDict(context));
        // The way taken, as the log tells it.
        std::string way;
        for (const std::string& line : progress.log) {
            if (line.find("临时文件") != std::string::npos) {
                way = line;
            }
        }
        return Outcome{ReadFileBytes(options.outputPath + ".idx"),
                       ReadFileBytes(options.outputPath + ".dict"), reader.GetRecordBlockLoads(),
                       reader.GetRecordBlockCount(), way};
    };
    const Outcome room = run(0, true);
    ASSERT_GT(room.blocks, 50u);
    EXPECT_LE(room.loads, 2 * room.blocks);
    EXPECT_EQ(room.way, "");
    // The room left once the scratch file is written.
    const struct {
        const char* name;
        std::uint64_t space;
        bool scratch;
        std::uint64_t loadsPerBlock;
        const char* way;
        std::size_t memory = 0;
    } cases[] = {
        {"room for the output beside the scratch file", room.idx.size() + 2 * room.dict.size(),
         true, 2, ""},
        {"room for the index and a few buckets", room.idx.size() + 3 * kReadBuffer, true, 2,
         "磁盘空间较少，临时文件读过的部分将随即释放。"},
        {"no room", 1, true, 6, "临时文件所需的磁盘空间不足，改为分批重新读取正文（较慢）。"},
        {"no scratch file", 0, false, 6, ""},
        {"no room, the articles kept in memory", 1, true, 2, "", std::size_t{1} << 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome outcome = run(c.space, c.scratch, c.memory);
        EXPECT_EQ(outcome.idx, room.idx);
        EXPECT_EQ(outcome.dict, room.dict);
        EXPECT_LE(outcome.loads, c.loadsPerBlock * outcome.blocks);
        EXPECT_EQ(outcome.way, c.way);
    }
}

// A run that runs out of memory ends early with what to do, not the exception's text, and
// leaves no dictionary behind.
TEST_F(ConvertWriterTest, OutOfMemoryEndsTheRunWithAdvice) {
    // Throws once, from the first progress step of the writer.
    struct FailingProgress : RecordingProgress {
        std::function<void()> fail;
        void SetProgressPos(int percent) override {
            RecordingProgress::SetProgressPos(percent);
            if (fail) {
                std::exchange(fail, nullptr)();
            }
        }
    };
    const std::function<void()> failures[] = {[] { throw std::bad_alloc(); },
                                              [] { throw std::length_error("vector"); }};
    m_options.inputPath = m_dir.File("book.mdx");
    WriteDictionary(m_options.inputPath, Entries(Pairs{{"cat", "c"}, {"ant", "a"}},
                                                 TextEncoding::Utf8), {});
    m_options.outputPath = m_dir.File("out");
    for (const auto& fail : failures) {
        FailingProgress progress;
        progress.fail = fail;
        EXPECT_EQ(ConvertWorker(m_options, progress, nullptr), RunResult::EndedEarly);
        ASSERT_FALSE(progress.failures.empty());
        EXPECT_EQ(progress.failures.back(),
                  "内存不足，无法完成转化；请关闭其他程序或减少 --threads 后重试。");
        EXPECT_TRUE(progress.startEnabled);
        EXPECT_FALSE(FileExists(m_options.outputPath + ".ifo"));
    }
}

// The .ifo figures are unsigned decimals of the whole value, also past 2^31 and 2^32.
TEST(ConvertStarDictIfo, LargeFiguresPrintInFull) {
    const struct {
        std::uint64_t words, idxSize;
        const char* text;
    } cases[] = {
        {0x7FFFFFFFull, 0x80000000ull, "wordcount=2147483647\nidxfilesize=2147483648\n"},
        {0x100000001ull, 0x123456789ABull, "wordcount=4294967297\nidxfilesize=1250999896491\n"},
    };
    for (const auto& c : cases) {
        StarDictIfo ifo;
        ifo.wordCount = c.words;
        ifo.idxFileSize = c.idxSize;
        ifo.wideOffsets = true;
        ifo.bookName = "x";
        EXPECT_EQ(StarDictIfoText(ifo),
                  "StarDict's dict ifo file\nversion=3.0.0\n"s + c.text +
                      "idxoffsetbits=64\nbookname=x\nsametypesequence=h\n");
    }
}

// A display name with line breaks stays on the bookname line.
TEST_F(ConvertWriterTest, StarDictBookNameLineBreaksBecomeSpaces) {
    m_options.bookName = "名\r\nsametypesequence=m\rx\n";
    RunOutcome run = Convert(Pairs{{"cat", "c"}}, OutputForm::StarDict);
    ASSERT_EQ(run.result, RunResult::Completed);
    EXPECT_EQ(Output(".ifo"),
              "StarDict's dict ifo file\nversion=2.4.2\nwordcount=1\nidxfilesize=12\n"
              "bookname=名  sametypesequence=m x \nsametypesequence=h\n");
}

TEST_F(ConvertWriterTest, StarDictOfAUtf16DictionaryIsUtf8) {
    MdictWriterOptions writer;
    writer.encoding = TextEncoding::Utf16;
    RunOutcome run = Convert(Pairs{{"词", "释义\r\n<b>x</b>"}}, OutputForm::StarDict, writer);
    ASSERT_EQ(run.result, RunResult::Completed);
    const std::string article = "释义\n<b>x</b>";  // CR dropped, LF kept
    EXPECT_EQ(Output(".idx"), IdxRecord("词", 0, static_cast<std::uint32_t>(article.size())));
    EXPECT_EQ(Output(".dict"), article);
}

TEST_F(ConvertWriterTest, Utf8TextEscapesLineBreaksAndBackslashes) {
    RunOutcome run = Convert(Pairs{{"k1", "a\r\nb\\c"}, {"k2", ""}}, OutputForm::Utf8Text);
    ASSERT_EQ(run.result, RunResult::Completed);
    EXPECT_EQ(Output(), "\xEF\xBB\xBFk1\ta\\nb\\\\c\r\nk2\t\r\n");

    run = Convert(Pairs{}, OutputForm::Utf8Text);
    ASSERT_EQ(run.result, RunResult::Completed);
    EXPECT_EQ(Output(), "\xEF\xBB\xBF");
}

// A keyword's line breaks and tabs are escaped, so that each entry keeps one line.
// A keyword's backslash is escaped like an article's, so that "\\n" reads back one way.
TEST_F(ConvertWriterTest, Utf8TextEscapesKeywordsReversibly) {
    const Pairs pairs{{"a\nb", "1"}, {"c\r\td", "2"}, {"e\\n", "x\\n\ny"}};
    RunOutcome run = Convert(pairs, OutputForm::Utf8Text);
    ASSERT_EQ(run.result, RunResult::Completed);
    EXPECT_EQ(Output(),
              "\xEF\xBB\xBF"
              "a\\nb\t1\r\nc\\r\\td\t2\r\ne\\\\n\tx\\\\n\\ny\r\n");

    // Plain UTF-8: no byte-order mark, LF line ends, the same escapes.
    m_options.unixText = true;
    run = Convert(pairs, OutputForm::Utf8Text);
    ASSERT_EQ(run.result, RunResult::Completed);
    EXPECT_EQ(Output(), "a\\nb\t1\nc\\r\\td\t2\ne\\\\n\tx\\\\n\\ny\n");
}

// Articles of a CR LF style sheet in the text form: each code closes the open style, a
// numeric code naming no style only closes it, and nothing is appended to an article that
// opened none.
TEST_F(ConvertWriterTest, Utf8TextStyleCodes) {
    MdictWriterOptions writer;
    writer.styleSheet = "1\r\n&lt;b&gt;\r\n&lt;/b&gt;\r\n2\r\n&lt;i&gt;\r\n&lt;/i&gt;\r\n";
    RunOutcome run = Convert(Pairs{{"a", "`2`x`1`y"},
                                   {"b", "plain"},
                                   {"c", "`1`x`9`y`2`z`3`"},
                                   {"d", "`1`x\r\ny"},
                                   {"e", ""}},
                             OutputForm::Utf8Text, writer);
    ASSERT_EQ(run.result, RunResult::Completed);
    EXPECT_EQ(Output(),
              "\xEF\xBB\xBF"
              "a\t<i>x</i><b>y</b>\r\n"
              "b\tplain\r\n"
              "c\t<b>x</b>y<i>z</i>\r\n"
              "d\t<b>x\\ny</b>\r\n"
              "e\t\r\n");

    m_options.replaceMarkup = false;
    run = Convert(Pairs{{"a", "`1`x`9`"}}, OutputForm::Utf8Text, writer);
    EXPECT_EQ(Output(),
              "\xEF\xBB\xBF"
              "a\t`1`x`9`\r\n");
}

// Records stored without terminators end where the next record begins, also across key
// blocks and record blocks, in every form.
TEST_F(ConvertWriterTest, RecordsWithoutTerminators) {
    const Pairs pairs = {{"b", "two"}, {"a", "one"}, {"c", "three"}, {"d", "four"}};
    for (const TextEncoding encoding : {TextEncoding::Utf8, TextEncoding::Utf16}) {
        for (const std::size_t keyBlockEntries : {std::size_t{0}, std::size_t{1}}) {
            SCOPED_TRACE(static_cast<int>(encoding));
            SCOPED_TRACE(keyBlockEntries);
            MdictWriterOptions writer;
            writer.encoding = encoding;
            writer.terminateRecords = false;
            writer.keyBlockEntries = keyBlockEntries;
            writer.recordBlockSize = encoding == TextEncoding::Utf16 ? 14 : 7;  // "c" alone
            RunOutcome run = Convert(pairs, OutputForm::Utf8Text, writer);
            ASSERT_EQ(run.result, RunResult::Completed);
            EXPECT_EQ(Output(),
                      "\xEF\xBB\xBF"
                      "b\ttwo\r\na\tone\r\nc\tthree\r\nd\tfour\r\n");

            run = Convert(pairs, OutputForm::StarDict, writer);
            ASSERT_EQ(run.result, RunResult::Completed);
            EXPECT_EQ(Output(".dict"), "onetwothreefour");

            if (encoding == TextEncoding::Utf8) {
                run = Convert(pairs, OutputForm::MdxSource, writer);
                ASSERT_EQ(run.result, RunResult::Completed);
                EXPECT_EQ(Output(),
                          "b\r\ntwo\r\n</>\r\na\r\none\r\n</>\r\nc\r\nthree\r\n</>\r\n"
                          "d\r\nfour\r\n</>");
            }
        }
    }
    // A terminator inside the span still ends the record; an empty last record lies just
    // past the last block.
    MdictWriterOptions writer;
    writer.terminateRecords = false;
    RunOutcome run =
        Convert(Pairs{{"a", "x\0y"s}, {"b", "z"}, {"c", ""}}, OutputForm::Utf8Text, writer);
    ASSERT_EQ(run.result, RunResult::Completed);
    EXPECT_EQ(Output(),
              "\xEF\xBB\xBF"
              "a\tx\r\nb\tz\r\nc\t\r\n");
    run = Convert(Pairs{{"a", "x"}, {"b", ""}}, OutputForm::StarDict, writer);
    ASSERT_EQ(run.result, RunResult::Completed);
    EXPECT_EQ(Output(".idx"), IdxRecord("a", 0, 1) + IdxRecord("b", 1, 1));
    // Only empty records: the file has no record block at all.
    run = Convert(Pairs{{"a", ""}, {"b", ""}}, OutputForm::StarDict, writer);
    ASSERT_EQ(run.result, RunResult::Completed);
    EXPECT_EQ(Output(".idx"), IdxRecord("a", 0, 1) + IdxRecord("b", 1, 1));

    // Entries that share a record (equal offsets) all get its text, however the key blocks
    // fall.
    for (const std::size_t keyBlockEntries : {std::size_t{0}, std::size_t{1}}) {
        MdictWriterOptions shared;
        shared.keyCompression = 0;
        shared.keyBlockEntries = keyBlockEntries;
        MdictImage image = BuildMdict(
            Entries({{"a", "one"}, {"b", "two"}, {"c", "three"}}, TextEncoding::Utf8), shared);
        // Each stored key-block entry: 8-byte offset, keyword, NUL; "b" gets the offset of "a".
        const std::size_t block = keyBlockEntries == 0 ? 0 : 1;
        const std::uint64_t at = image.layout.keyBlockPos.at(block) + 8 + (block == 0 ? 10 : 0);
        image.bytes.replace(at, 8, std::string(8, '\0'));
        FixStoredBlockChecksum(image.bytes, image.layout.keyBlockPos.at(block),
                               image.layout.keyBlockStoredSize.at(block));
        m_options.inputPath = m_dir.File("shared.mdx");
        WriteFileBytes(m_options.inputPath, image.bytes);
        m_options.outputForm = OutputForm::Utf8Text;
        run = RunConversion(m_options);
        ASSERT_EQ(run.result, RunResult::Completed);
        EXPECT_EQ(Output(),
                  "\xEF\xBB\xBF"
                  "a\tone\r\nb\tone\r\nc\tthree\r\n")
            << keyBlockEntries;
    }
}

// The real dictionary whose records carry no terminator exports its articles.
TEST_F(ConvertWriterTest, RealDictionaryWithoutRecordTerminators) {
    m_options.inputPath = FixturePath("real/wikit-demo.mdx");
    m_options.outputForm = OutputForm::Utf8Text;
    RunOutcome run = RunConversion(m_options);
    ASSERT_EQ(run.result, RunResult::Completed);
    const std::string text = Output();
    std::size_t lines = 0, empty = 0;
    for (std::size_t at = 3; at < text.size();) {
        const std::size_t end = text.find("\r\n", at);
        ASSERT_NE(end, std::string::npos);
        const std::string line = text.substr(at, end - at);
        ASSERT_NE(line.find('\t'), std::string::npos) << line;
        empty += line.back() == '\t';
        ++lines;
        at = end + 2;
    }
    EXPECT_GT(lines, 0u);
    EXPECT_EQ(empty, 0u) << text.substr(0, 400);
}

TEST_F(ConvertWriterTest, MdxSourceTerminatorsAndLineBreaks) {
    RunOutcome run =
        Convert(Pairs{{"a", "one\r\n"}, {"b", "two"}, {"c", "x"}}, OutputForm::MdxSource);
    ASSERT_EQ(run.result, RunResult::Completed);
    EXPECT_EQ(Output(), "a\r\none\r\n</>\r\nb\r\ntwo\r\n</>\r\nc\r\nx\r\n</>");
    EXPECT_FALSE(FileExists(m_options.outputPath + ".Style.txt"));

    MdictWriterOptions writer;
    writer.encoding = TextEncoding::Utf16;
    run = Convert(Pairs{{"a", "one\r\n"}, {"b", "t"}}, OutputForm::MdxSource, writer);
    ASSERT_EQ(run.result, RunResult::Completed);
    EXPECT_EQ(Output(),
              "\xFF\xFE"s + EncodeText("a\r\none\r\n</>\r\nb\r\nt\r\n</>", TextEncoding::Utf16));

    run = Convert(Pairs{}, OutputForm::MdxSource, writer);
    EXPECT_EQ(Output(), "\xFF\xFE");
}

TEST_F(ConvertWriterTest, StyleFileHoldsThreeLinesPerStyle) {
    const std::string sheet = "1\n<b>\n</b>\n2\n<i>\n</i>\n";
    const std::string chinese = "1\n<b>漢</b>\n</b>\n";
    const struct {
        TextEncoding encoding;
        std::string sheet;
        bool tradToSimp, simpToTrad;
        std::string expected;
    } cases[] = {
        {TextEncoding::Utf8, sheet, true, false, "1\r\n<b>\r\n</b>\r\n2\r\n<i>\r\n</i>"},
        // Fields of a CR LF sheet end before the CR, so the file is the same.
        {TextEncoding::Utf8, "1\r\n<b>\r\n</b>\r\n2\r\n<i>\r\n</i>\r\n", true, false,
         "1\r\n<b>\r\n</b>\r\n2\r\n<i>\r\n</i>"},
        {TextEncoding::Utf16, sheet, true, false,
         "\xFF\xFE"s + EncodeText("1\r\n<b>\r\n</b>\r\n2\r\n<i>\r\n</i>", TextEncoding::Utf16)},
        // GBK strings; BIG5 after the conversion to traditional script.
        {TextEncoding::Gbk, "1\n<b>汉</b>\n</b>\n", false, true,
         "1\r\n" + EncodeText("<b>漢</b>", TextEncoding::Big5) + "\r\n</b>"},
        {TextEncoding::Big5, chinese, true, false,
         "1\r\n" + EncodeText("<b>汉</b>", TextEncoding::Gbk) + "\r\n</b>"},
        {TextEncoding::Big5, chinese, false, false,
         "1\r\n" + EncodeText("<b>漢</b>", TextEncoding::Gbk) + "\r\n</b>"},
    };
    for (const auto& c : cases) {
        MdictWriterOptions writer;
        writer.encoding = c.encoding;
        writer.styleSheet = c.sheet;
        m_options.replaceMarkup = false;  // the style file does not depend on it
        m_options.tradToSimp = c.tradToSimp;
        m_options.simpToTrad = c.simpToTrad;
        RunOutcome run = Convert(Pairs{{"k", "`1`x"}}, OutputForm::MdxSource, writer);
        ASSERT_EQ(run.result, RunResult::Completed);
        EXPECT_EQ(Output(".Style.txt"), c.expected);
        EXPECT_NE(std::find(run.progress.log.begin(), run.progress.log.end(),
                            "MDX中含标记文件，写出成功。"),
                  run.progress.log.end());
    }

    // A style file that cannot be created: the main file is not left behind.
    m_options.outputPath = m_dir.File("blocked");
    ASSERT_EQ(::mkdir((m_options.outputPath + ".Style.txt").c_str(), 0755), 0);
    MdictWriterOptions writer;
    writer.styleSheet = sheet;
    RunOutcome run = Convert(Pairs{{"k", "v"}}, OutputForm::MdxSource, writer);
    EXPECT_EQ(run.result, RunResult::EndedEarly);
    EXPECT_EQ(run.progress.log.back(), "标记文件创建错误，请换名后重试。");
    EXPECT_FALSE(FileExists(m_options.outputPath));
}

TEST_F(ConvertWriterTest, ChineseScriptOptions) {
    // 简体 "汉语" / 繁體 "漢語".
    const std::string simp = "汉语", trad = "漢語";
    const struct {
        TextEncoding encoding;
        OutputForm form;
        bool tradToSimp, simpToTrad;
        std::string article;   // UTF-8 article in the dictionary
        std::string expected;  // article bytes in the output
    } cases[] = {
        {TextEncoding::Big5, OutputForm::Utf8Text, false, false, trad, trad},
        {TextEncoding::Big5, OutputForm::Utf8Text, true, false, trad, simp},
        {TextEncoding::Gbk, OutputForm::MdxSource, false, true, simp,
         EncodeText(trad, TextEncoding::Big5)},
        {TextEncoding::Big5, OutputForm::MdxSource, true, false, trad,
         EncodeText(simp, TextEncoding::Gbk)},
        {TextEncoding::Gbk, OutputForm::MdxSource, true, false, simp,
         EncodeText(simp, TextEncoding::Gbk)},
    };
    for (const auto& c : cases) {
        MdictWriterOptions writer;
        writer.encoding = c.encoding;
        m_options.tradToSimp = c.tradToSimp;
        m_options.simpToTrad = c.simpToTrad;
        RunOutcome run = Convert(Pairs{{"k", c.article}}, c.form, writer);
        ASSERT_EQ(run.result, RunResult::Completed);
        if (c.form == OutputForm::Utf8Text) {
            EXPECT_EQ(Output(), "\xEF\xBB\xBFk\t" + c.expected + "\r\n");
        } else {
            EXPECT_EQ(Output(), "k\r\n" + c.expected + "\r\n</>");
        }
    }
}

// Entries in blocks of their own, so that one block can be damaged.
class ConvertDamagedTest : public ConvertWriterTest {
  protected:
    // Breaks the checksum of key block `keyBlock` or record block `recordBlock` (-1: none).
    RunOutcome ConvertDamaged(OutputForm form, int keyBlock, int recordBlock,
                              const Pairs& pairs = {{"k1", "a1"}, {"k2", "a2"}, {"k3", "a3"}}) {
        MdictWriterOptions writer;
        writer.keyCompression = 0;
        writer.recordCompression = 0;
        writer.keyBlockEntries = 1;
        writer.recordBlockSize = 1;
        MdictImage image = BuildMdict(Entries(pairs, TextEncoding::Utf8), writer);
        if (keyBlock >= 0) {
            image.bytes[image.layout.keyBlockPos.at(keyBlock) + 8] ^= 0x55;
        }
        if (recordBlock >= 0) {
            image.bytes[image.layout.recordBlockPos.at(recordBlock) + 8] ^= 0x55;
        }
        m_options.inputPath = m_dir.File("damaged.mdx");
        WriteFileBytes(m_options.inputPath, image.bytes);
        m_options.outputForm = form;
        return RunConversion(m_options);
    }
};

TEST_F(ConvertDamagedTest, KeywordFailures) {
    RunOutcome run = ConvertDamaged(OutputForm::Utf8Text, 1, -1);
    EXPECT_EQ(run.result, RunResult::Completed);
    EXPECT_EQ(Output(), "\xEF\xBB\xBFk1\ta1\r\nk3\ta3\r\n");
    EXPECT_EQ(run.progress.log[2], "关键词第2项获取失败。");
    EXPECT_EQ(run.progress.progressTexts.size(), 3u);

    run = ConvertDamaged(OutputForm::MdxSource, 2, -1);
    EXPECT_EQ(run.result, RunResult::Completed);
    EXPECT_EQ(Output(), "k1\r\na1\r\n</>\r\nk2\r\na2\r\n</>\r\n");

    run = ConvertDamaged(OutputForm::StarDict, 1, -1);
    EXPECT_EQ(run.result, RunResult::EndedEarly);
    // The damage is named once, with what was not written.
    EXPECT_EQ(run.progress.log.back(), "输入文件不完整或已损坏：" + m_options.inputPath + "；转化提前结束，未写出输出文件。");
    EXPECT_EQ(run.progress.log.end()[-2], "关键词第2项获取失败。");
    EXPECT_EQ(run.progress.progressTexts, (std::vector<std::string>{"1/3"}));
    for (const char* suffix : {".idx", ".dict", ".ifo"}) {
        EXPECT_FALSE(FileExists(m_options.outputPath + suffix)) << suffix;
    }
}

TEST_F(ConvertDamagedTest, ArticleFailures) {
    RunOutcome run = ConvertDamaged(OutputForm::Utf8Text, -1, 1);
    EXPECT_EQ(run.result, RunResult::Completed);
    EXPECT_EQ(Output(), "\xEF\xBB\xBFk1\ta1\r\nk2\t\r\nk3\ta3\r\n");
    EXPECT_EQ(run.progress.log[2], "正文内容第2项获取失败。");

    // The entry is closed as one with an empty article.
    run = ConvertDamaged(OutputForm::MdxSource, -1, 1);
    EXPECT_EQ(run.result, RunResult::Completed);
    EXPECT_EQ(Output(), "k1\r\na1\r\n</>\r\nk2\r\n\r\n</>\r\nk3\r\na3\r\n</>");

    // Stored order c, b, a; the article of "b" (stored second, sorted second) is damaged:
    // its line names the sorted position and comes in the writing pass.
    run = ConvertDamaged(OutputForm::StarDict, -1, 1, {{"c", "3"}, {"b", "2"}, {"a", "1"}});
    EXPECT_EQ(run.result, RunResult::EndedEarly);
    EXPECT_EQ(run.progress.log.back(), "输入文件不完整或已损坏：" + m_options.inputPath + "；转化提前结束，未写出输出文件。");
    EXPECT_EQ(run.progress.log.end()[-2], "正文内容第2项获取失败。");
    EXPECT_EQ(run.progress.log.end()[-3], "排序完成，正在写出文件...");
    EXPECT_EQ(run.progress.progressTexts,
              (std::vector<std::string>{"1/3", "2/3", "3/3", "1/3", "2/3", "3/3", "1/3"}));
    // An early end leaves no part of the dictionary.
    for (const char* suffix : {".idx", ".dict", ".ifo"}) {
        EXPECT_FALSE(FileExists(m_options.outputPath + suffix)) << suffix;
    }
}

// Notices of the reader come exactly where the fetch in sorted order would meet them.
TEST_F(ConvertDamagedTest, RecordNoticeComesInTheWritingPass) {
    struct Recorder : Notice {
        RecordingProgress* progress;
        void ShowError(const std::string& text) override { progress->AppendLog("notice:" + text); }
    };
    MdictWriterOptions writer;
    writer.recordCompression = 0;
    writer.recordBlockSize = 1;
    MdictImage image =
        BuildMdict(Entries({{"c", "3"}, {"b", "2"}, {"a", "1"}}, TextEncoding::Utf8), writer);
    image.bytes[image.layout.recordBlockPos.at(0) + 8] ^= 0x55;  // "c", sorted last
    m_options.inputPath = m_dir.File("damaged.mdx");
    WriteFileBytes(m_options.inputPath, image.bytes);
    m_options.outputForm = OutputForm::StarDict;
    RecordingProgress progress;
    Recorder notice;
    notice.progress = &progress;
    EXPECT_EQ(ConvertWorker(m_options, progress, &notice), RunResult::EndedEarly);
    const std::vector<std::string> tail(progress.log.end() - 4, progress.log.end() - 1);
    EXPECT_EQ(tail,
              (std::vector<std::string>{"排序完成，正在写出文件...", "notice:正文数据检验错误！",
                                        "正文内容第3项获取失败。"}));
}

// Every record block is decoded at most twice however the entries are stored.
TEST(ConvertStarDictDecoding, ShuffledDictionaryDecodesEachBlockAtMostTwice) {
    TempDir dir;
    Pairs pairs;
    for (int i = 0; i < 2000; ++i) {
        int k = (i * 7919) % 2000;  // a permutation far from the sorted order
        pairs.push_back(
            {"key" + std::to_string(100000 + k), std::string(200, 'x') + std::to_string(k)});
    }
    MdictWriterOptions writer;
    writer.recordBlockSize = 4096;
    const std::string input = dir.File("shuffled.mdx");
    WriteDictionary(input, Entries(pairs, TextEncoding::Utf8), writer);

    CMdxReader reader;
    ASSERT_TRUE(reader.Open(input));
    ASSERT_GT(reader.GetRecordBlockCount(), 50u);
    ConvertOptions options;
    options.inputPath = input;
    options.outputPath = dir.File("out");
    RecordingProgress progress;
    ConvertContext context{options,  reader, reader.GetEntryCount(), reader.GetEncoding(), nullptr,
                           progress, {}};
    ASSERT_TRUE(WriteStarDict(context));
    EXPECT_LE(reader.GetRecordBlockLoads(), 2 * reader.GetRecordBlockCount());

    const std::string dict = ReadFileBytes(options.outputPath + ".dict");
    EXPECT_EQ(dict.substr(0, 201), std::string(200, 'x') + "0");
}

// The index order equals SortKeywords' order, also for keywords that differ only past their
// first bytes, in letter case, or by length; duplicates keep their record order.
TEST_F(ConvertWriterTest, StarDictOrderMatchesSortKeywords) {
    const char* words[] = {"abcdefghX", "ABCDEFGHx",  "abcdefgh",   "abcdefghx", "abcdefgHY",
                           "abcdefg",   "abcdefgh",   "ABCDEFGH",   "b",         "a\xC3\xA9",
                           "A",         "abcdefghij", "abcdefghiJ", "zz",        ""};
    Pairs pairs;
    for (std::size_t i = 0; i < std::size(words); ++i) {
        pairs.push_back({words[i], std::to_string(i)});
    }
    ASSERT_EQ(Convert(pairs, OutputForm::StarDict).result, RunResult::Completed);
    std::vector<KeywordEntry> expected;
    for (std::size_t i = 0; i < std::size(words); ++i) {
        expected.push_back({words[i], m_image.layout.recordOffsets[i]});
    }
    SortKeywords(expected);
    std::string idx, dict;
    for (const KeywordEntry& entry : expected) {
        const auto i = static_cast<std::size_t>(std::find(m_image.layout.recordOffsets.begin(),
                                                          m_image.layout.recordOffsets.end(),
                                                          entry.recordOffset) -
                                                m_image.layout.recordOffsets.begin());
        const std::string article = std::to_string(i);
        idx += IdxRecord(entry.keyword, static_cast<std::uint32_t>(dict.size()),
                         static_cast<std::uint32_t>(article.size()));
        dict += article;
    }
    EXPECT_EQ(Output(".idx"), idx);
    EXPECT_EQ(Output(".dict"), dict);
}

}  // namespace
}  // namespace lexivert::testing
