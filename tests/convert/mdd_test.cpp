// Unpacking of resource archives: every file byte for byte, names kept inside the target
// directory, and the failures with their lines and boxes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "reader/mdx_reader.h"
#include "tests/convert/test_util.h"

namespace lexivert::testing {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

std::string Base64Decode(const std::string& text) {
    static const std::string alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned value = 0;
    int bits = 0;
    for (char c : text) {
        std::size_t k = alphabet.find(c);
        if (k == std::string::npos) {
            continue;  // padding, line breaks
        }
        value = (value << 6) | static_cast<unsigned>(k);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((value >> bits) & 0xFF));
        }
    }
    return out;
}

std::string WithoutSeparators(std::string name) {
    std::erase(name, '\\');
    std::erase(name, '/');
    return name;
}

// Files of a directory by name, with their bytes.
std::map<std::string, std::string> DirectoryFiles(const std::string& dir) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(dir)) {
        files[entry.path().filename().string()] = ReadFileBytes(entry.path().string());
    }
    return files;
}

ConvertOptions ArchiveOptions(const std::string& input) {
    ConvertOptions options;
    options.inputPath = input;
    options.outputPath = "unused";
    return options;
}

TEST(ConvertMddExtract, GeneratedArchivesMatchTheirStoredFiles) {
    for (const char* name : {"v20-res", "v12-res-lzo", "v20-empty"}) {
        SCOPED_TRACE(name);
        TempDir dir;
        const std::string fixture = FixturePath(std::string("gen/") + name + ".mdd");
        std::ifstream jsonFile(fixture + ".expected.json");
        nlohmann::json expected = nlohmann::json::parse(jsonFile);
        // The archive is read where it lies; the target directory goes beside the link.
        const std::string input = dir.File(std::string(name) + ".mdd");
        ASSERT_EQ(::symlink(fixture.c_str(), input.c_str()), 0);

        RunOutcome run = RunConversion(ArchiveOptions(input));
        ASSERT_EQ(run.result, RunResult::Completed);
        const std::size_t count = expected["entries"].size();
        EXPECT_EQ(run.progress.log,
                  (Lines{"该词典为mdd资源文件，共有" + std::to_string(count) + "个文件。",
                         "MDX文件转化完成，耗时:0秒。"}));
        EXPECT_TRUE(run.progress.messages.empty());

        std::map<std::string, std::string> want;
        for (const auto& entry : expected["entries"]) {
            want[WithoutSeparators(entry[0].get<std::string>())] =
                Base64Decode(entry[1]["base64"].get<std::string>());
        }
        const auto got = DirectoryFiles(dir.File(name));
        ASSERT_EQ(got.size(), want.size());
        for (const auto& [file, bytes] : want) {
            ASSERT_TRUE(got.count(file)) << file;
            EXPECT_EQ(got.at(file).size(), bytes.size()) << file;
            EXPECT_TRUE(got.at(file) == bytes) << file;
        }
    }
}

// Archives made by other tools: each file ends where the next begins, so together the files
// hold the whole record stream, and nothing fails.
TEST(ConvertMddExtract, RealArchivesUnpackWithoutGapsOrOverlaps) {
    for (const char* name : {"knifer-MdbR", "mdictutils-out1", "pzyyll-demov2", "whistooy-gbk-2.0",
                             "whistooy-utf8-2.0"}) {
        SCOPED_TRACE(name);
        TempDir dir;
        const std::string fixture = FixturePath(std::string("real/") + name + ".mdd");
        const std::string input = dir.File(std::string(name) + ".mdd");
        ASSERT_EQ(::symlink(fixture.c_str(), input.c_str()), 0);

        CMdxReader reader;
        ASSERT_TRUE(reader.Open(fixture));
        std::uint64_t stream = 0;
        for (std::uint64_t n = 0; n < reader.GetRecordBlockCount(); ++n) {
            stream += reader.GetRecordBlockDecodedSize(n);
        }
        const std::uint64_t count = reader.GetEntryCount();
        reader.Close();

        RunOutcome run = RunConversion(ArchiveOptions(input));
        ASSERT_EQ(run.result, RunResult::Completed);
        EXPECT_EQ(run.progress.log.size(), 2u) << run.progress.log.back();
        EXPECT_TRUE(run.progress.messages.empty());
        const auto got = DirectoryFiles(dir.File(name));
        std::uint64_t total = 0;
        for (const auto& [file, bytes] : got) {
            total += bytes.size();
        }
        if (got.size() == count) {
            EXPECT_EQ(total, stream);
        }
        EXPECT_GT(got.size(), 0u);
    }
}

TEST(ConvertMddExtract, NamesStayInsideTheTargetDirectory) {
    TempDir dir;
    const struct {
        std::string name;
        std::string file;  // empty: cannot be created
    } cases[] = {
        {"\\img\\a.png", "imga.png"},
        {"\\a/b.txt", "ab.txt"},
        {"/../../up.txt", "....up.txt"},
        {"\\..", ""},
        {"\\.", ""},
        {"\\\\", ""},
        {"\\中文\\名.txt", "中文名.txt"},
    };
    std::vector<MdictEntry> entries;
    for (const auto& c : cases) {
        entries.push_back({EncodeText(c.name, TextEncoding::Utf16), "data of " + c.name});
    }
    MdictWriterOptions writer;
    writer.mdd = true;
    writer.encoding = TextEncoding::Utf16;
    writer.keyBlockEntries = 2;  // some names last in their key block
    const std::string input = dir.File("Res.MDD");
    WriteDictionary(input, entries, writer);

    RunOutcome run = RunConversion(ArchiveOptions(input));
    ASSERT_EQ(run.result, RunResult::Completed);
    const auto got = DirectoryFiles(dir.File("Res"));
    Lines failures;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        if (cases[i].file.empty()) {
            failures.push_back("第" + std::to_string(i + 1) + "项获取失败:" + dir.File("Res") +
                               "/");
        } else {
            ASSERT_TRUE(got.count(cases[i].file)) << cases[i].file;
            EXPECT_EQ(got.at(cases[i].file), "data of " + cases[i].name);
        }
    }
    EXPECT_EQ(got.size(), 4u);
    EXPECT_EQ(run.progress.messages, failures);
    Lines logged(run.progress.log.begin() + 1, run.progress.log.end() - 1);
    EXPECT_EQ(logged, failures);
    EXPECT_FALSE(FileExists(dir.File("up.txt")));
}

TEST(ConvertMddExtract, TargetTakenByAFileFailsEveryEntry) {
    TempDir dir;
    MdictWriterOptions writer;
    writer.mdd = true;
    writer.encoding = TextEncoding::Utf16;
    const std::string input = dir.File("book.mdd");
    WriteDictionary(input,
                    {{EncodeText("\\a", TextEncoding::Utf16), "1"},
                     {EncodeText("\\b", TextEncoding::Utf16), "2"}},
                    writer);
    WriteFileBytes(dir.File("book"), "not a directory");
    RunOutcome run = RunConversion(ArchiveOptions(input));
    EXPECT_EQ(run.result, RunResult::Completed);
    EXPECT_EQ(run.progress.messages, (Lines{"第1项获取失败:" + dir.File("book") + "/a",
                                            "第2项获取失败:" + dir.File("book") + "/b"}));
    EXPECT_EQ(run.progress.log.size(), 4u);
    // An entry whose file cannot be created takes no progress step.
    EXPECT_TRUE(run.progress.positions.empty());
}

// Names follow the header's encoding: a dictionary read as an archive (by its name) has
// one-byte keywords, which must not be read as UTF-16 past their block.
TEST(ConvertMddExtract, NamesOfAnotherEncodingAreConverted) {
    TempDir dir;
    MdictWriterOptions writer;
    writer.encoding = TextEncoding::Gbk;
    const std::string input = dir.File("words.mdd");
    WriteDictionary(input, Entries({{"apple", "A"}, {"\\img\\红.png", "B"}}, writer.encoding),
                    writer);
    RunOutcome run = RunConversion(ArchiveOptions(input));
    EXPECT_EQ(run.result, RunResult::Completed);
    const auto files = DirectoryFiles(dir.File("words"));
    // The records are written as stored, terminators included.
    using namespace std::string_literals;
    EXPECT_EQ(files,
              (std::map<std::string, std::string>{{"apple", "A\0"s}, {"img红.png", "B\0"s}}));
}

TEST(ConvertMddExtract, DamagedRecordLeavesAnEmptyFile) {
    TempDir dir;
    MdictWriterOptions writer;
    writer.mdd = true;
    writer.encoding = TextEncoding::Utf16;
    writer.recordCompression = 0;
    writer.recordBlockSize = 1;
    MdictImage image = BuildMdict({{EncodeText("\\a", TextEncoding::Utf16), "one"},
                                   {EncodeText("\\b", TextEncoding::Utf16), "two"}},
                                  writer);
    image.bytes[image.layout.recordBlockPos.at(0) + 8] ^= 0x55;
    const std::string input = dir.File("book.mdd");
    WriteFileBytes(input, image.bytes);
    RunOutcome run = RunConversion(ArchiveOptions(input));
    EXPECT_EQ(run.result, RunResult::Completed);
    EXPECT_EQ(run.progress.log[1], "正文内容第1项获取失败。");
    EXPECT_EQ(ReadFileBytes(dir.File("book/a")), "");
    EXPECT_EQ(ReadFileBytes(dir.File("book/b")), "two");
}

}  // namespace
}  // namespace lexivert::testing
