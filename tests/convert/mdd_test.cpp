// SPDX-License-Identifier: GPL-3.0-or-later
// Unpacking of resource archives: every file byte for byte in its folder, nothing written
// outside the target folder or through what stands in it, and the failures with their
// reasons.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <functional>
#include <stop_token>
#include <thread>
#include <utility>

#include "io/output_set.h"
#include "io/safe_file.h"
#include "reader/mdx_reader.h"
#include "tests/convert/recording_progress.h"
#include "tests/convert/test_util.h"
#include "tests/support/fixture_data.h"

namespace lexivert::testing {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// An archive entry name as a path beneath the target folder.
std::string RelativePath(std::string name) {
    std::replace(name.begin(), name.end(), '\\', '/');
    return name.starts_with('/') ? name.substr(1) : name;
}

ConvertOptions ArchiveOptions(const std::string& input) {
    ConvertOptions options;
    options.inputPath = input;
    options.outputPath = "unused";
    return options;
}

// Writes an archive of (name, bytes) entries to `path`.
bool HasTemporaries(const std::string& dir) {
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        if (entry.path().filename().string().find(kStagedFileMark) != std::string::npos) {
            return true;
        }
    }
    return false;
}

TEST(ConvertMddExtract, GeneratedArchivesMatchTheirStoredFilesInTheirFolders) {
    for (const char* name : {"v20-res", "v12-res-lzo", "v20-empty", "v20-utf8-links"}) {
        SCOPED_TRACE(name);
        TempDir dir;
        const std::string fixture = FixturePath(std::string("gen/") + name + ".mdd");
        std::ifstream jsonFile(fixture + ".expected.json");
        nlohmann::json expected = nlohmann::json::parse(jsonFile);
        // The archive is read where it lies; the target folder goes beside the link.
        const std::string input = dir.File(std::string(name) + ".mdd");
        ASSERT_EQ(::symlink(fixture.c_str(), input.c_str()), 0);

        RunOutcome run = RunConversion(ArchiveOptions(input));
        ASSERT_EQ(run.result, RunResult::Completed);
        const std::size_t count = expected["entries"].size();
        EXPECT_EQ(run.progress.log,
                  (Lines{"该词典为mdd资源文件，共有" + std::to_string(count) + "个文件。",
                         "MDD资源文件解包完成，耗时:0秒。"}));
        EXPECT_TRUE(run.progress.messages.empty());

        Files want;
        for (const auto& entry : expected["entries"]) {
            want[RelativePath(entry[0].get<std::string>())] =
                Base64Decode(entry[1]["base64"].get<std::string>());
        }
        EXPECT_EQ(FilesBeneath(dir.File(name)), want);
        EXPECT_FALSE(HasTemporaries(dir.Path()));
    }
}

// The engine-3.0 archive: UTF-8 names with "/" separators, each file as its expected digest.
TEST(ConvertMddExtract, Engine3ArchiveUnpacksToItsExpectedFiles) {
    TempDir dir;
    const std::string fixture = FixturePath("real/pzyyll-test-engine3.mdd");
    const std::string input = dir.File("engine3.mdd");
    ASSERT_EQ(::symlink(fixture.c_str(), input.c_str()), 0);
    std::ifstream jsonFile(FixturePath("real/expected/pzyyll-test-engine3.mdd.json"));
    const nlohmann::json expected = nlohmann::json::parse(jsonFile);

    RunOutcome run = RunConversion(ArchiveOptions(input));
    ASSERT_EQ(run.result, RunResult::Completed);
    EXPECT_TRUE(run.progress.failures.empty());
    std::map<std::string, std::string> want, got;
    for (const auto& resource : expected["resources"])
        want[RelativePath(resource["name"].get<std::string>())] =
            resource["sha256"].get<std::string>();
    for (const auto& [name, bytes] : FilesBeneath(dir.File("engine3")))
        got[name] = Sha256Hex(bytes);
    EXPECT_EQ(got.size(), expected["count"].get<std::size_t>());
    EXPECT_EQ(got, want);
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
        const Files got = FilesBeneath(dir.File(name));
        std::uint64_t total = 0;
        for (const auto& [file, bytes] : got) {
            total += bytes.size();
        }
        EXPECT_EQ(got.size(), count);
        EXPECT_EQ(total, stream);
    }
}

// Folders are kept, so distinct names stay distinct; a name with an empty, "." or ".." part
// is refused as a creation failure and the run goes on, then ends as failed.
TEST(ConvertMddExtract, NamesKeepTheirFoldersAndNeverLeaveTheTarget) {
    TempDir dir;
    const struct {
        std::string name;
        std::string file;  // empty: refused
    } cases[] = {
        {"\\img\\sub\\blue.png", "img/sub/blue.png"},
        {"\\a\\bc.png", "a/bc.png"},
        {"\\ab\\c.png", "ab/c.png"},
        {"\\abc.png", "abc.png"},
        {"/x/y.txt", "x/y.txt"},
        {"plain.txt", "plain.txt"},
        {"\\中文\\名.txt", "中文/名.txt"},
        {"\\..\\..\\up.txt", ""},
        {"\\img\\..\\..\\up.txt", ""},
        {"\\..", ""},
        {"\\.\\dot.txt", ""},
        {"\\\\twice.txt", ""},
        {"\\trail\\", ""},
        {"\\", ""},
    };
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& c : cases) {
        files.emplace_back(c.name, "data of " + c.name);
    }
    const std::string input = dir.File("Res.MDD");
    WriteArchive(input, files, 3);  // some names last in their key block

    RunOutcome run = RunConversion(ArchiveOptions(input));
    EXPECT_EQ(run.result, RunResult::EndedEarly);
    Files want;
    Lines failures;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        if (cases[i].file.empty()) {
            failures.push_back("第" + std::to_string(i + 1) + "项文件创建失败：" + dir.File("Res") +
                               "/" + cases[i].name +
                               (cases[i].name == "\\"
                                    ? "（文件名为空）。"
                                    : "（文件名中有空的、“.”或“..”的路径部分）。"));
        } else {
            want[cases[i].file] = "data of " + cases[i].name;
        }
    }
    EXPECT_EQ(FilesBeneath(dir.File("Res")), want);
    failures.push_back("解包到" + dir.File("Res") + "：7个文件已写出，7个文件写出失败。");
    EXPECT_EQ(run.progress.failures, failures);
    EXPECT_EQ(run.progress.messages, Lines{failures.back()});
    EXPECT_FALSE(FileExists(dir.File("up.txt")));
    EXPECT_FALSE(FileExists(dir.Path() + "/../up.txt"));
}

// What already stands in the target folder is never written through or opened: links (live
// or dangling, to a file or a folder), a FIFO and a folder are creation failures and stay as
// they were; a regular file is replaced.
TEST(ConvertMddExtract, WhatStandsInTheWayIsLeftAsItIs) {
    TempDir dir;
    const std::string outside = dir.File("outside");
    fs::create_directory(outside);
    WriteFileBytes(outside + "/victim", "keep me");
    const std::string target = dir.File("book");
    fs::create_directory(target);
    ASSERT_EQ(::symlink((outside + "/victim").c_str(), (target + "/live.png").c_str()), 0);
    ASSERT_EQ(::symlink((outside + "/created").c_str(), (target + "/dangling.png").c_str()), 0);
    ASSERT_EQ(::mkfifo((target + "/fifo.png").c_str(), 0644), 0);
    fs::create_directory(target + "/folder.png");
    ASSERT_EQ(::symlink(outside.c_str(), (target + "/linked").c_str()), 0);
    WriteFileBytes(target + "/plain.png", "old");
    WriteFileBytes(target + "/file", "a file where a folder should be");

    const std::string input = dir.File("book.mdd");
    WriteArchive(input, {{"\\live.png", "new"},
                         {"\\dangling.png", "new"},
                         {"\\fifo.png", "new"},
                         {"\\folder.png", "new"},
                         {"\\linked\\victim", "new"},
                         {"\\file\\x.png", "new"},
                         {"\\plain.png", "new"}});
    RunOutcome run = RunConversion(ArchiveOptions(input));
    EXPECT_EQ(run.result, RunResult::EndedEarly);

    const std::string prefix = "项文件创建失败：" + target + "/";
    EXPECT_EQ(
        run.progress.failures,
        (Lines{"第1" + prefix + "live.png（此处已有一个符号链接，不会经由它写入）。",
               "第2" + prefix + "dangling.png（此处已有一个符号链接，不会经由它写入）。",
               "第3" + prefix + "fifo.png（此处已有一个非普通文件（如管道或设备））。",
               "第4" + prefix + "folder.png（此处已有一个文件夹）。",
               "第5" + prefix + "linked/victim（“linked”：此处已有一个符号链接，不会经由它写入）。",
               "第6" + prefix + "file/x.png（“file”：此处已有一个同名文件，不是文件夹）。",
               "解包到" + target + "：1个文件已写出，6个文件写出失败。"}));
    EXPECT_EQ(ReadFileBytes(outside + "/victim"), "keep me");
    EXPECT_FALSE(FileExists(outside + "/created"));
    EXPECT_TRUE(fs::is_fifo(target + "/fifo.png"));
    EXPECT_TRUE(fs::is_symlink(target + "/live.png"));
    EXPECT_TRUE(fs::is_symlink(target + "/dangling.png"));
    EXPECT_EQ(ReadFileBytes(target + "/plain.png"), "new");
    EXPECT_FALSE(HasTemporaries(target));
}

// A target folder derived from the archive's name may not be a link; one the user names may.
// An archive named ".mdd" has no name to derive a folder from.
TEST(ConvertMddExtract, DerivedTargetIsNeverALinkAndAnEmptyStemNeedsANamedOne) {
    TempDir dir;
    const std::string elsewhere = dir.File("elsewhere");
    fs::create_directory(elsewhere);

    const std::string book = dir.File("book.mdd");
    WriteArchive(book, {{"\\a.png", "A"}});
    ASSERT_EQ(::symlink(elsewhere.c_str(), dir.File("book").c_str()), 0);
    RunOutcome derived = RunConversion(ArchiveOptions(book));
    EXPECT_EQ(derived.result, RunResult::EndedEarly);
    EXPECT_EQ(derived.progress.failures, Lines{"解包文件夹创建失败：" + dir.File("book") +
                                               "（此处已有一个符号链接，不会经由它写入）。"});
    EXPECT_TRUE(fs::is_empty(elsewhere));

    const std::string taken = dir.File("taken.mdd");
    WriteArchive(taken, {{"\\a.png", "A"}});
    WriteFileBytes(dir.File("taken"), "a file");
    EXPECT_EQ(RunConversion(ArchiveOptions(taken)).progress.failures,
              Lines{"解包文件夹创建失败：" + dir.File("taken") +
                    "（此处已有一个同名文件，不是文件夹）。"});
    EXPECT_EQ(ReadFileBytes(dir.File("taken")), "a file");

    ConvertOptions named = ArchiveOptions(book);
    named.unpackDir = dir.File("book");
    EXPECT_EQ(RunConversion(named).result, RunResult::Completed);
    EXPECT_EQ(FilesBeneath(elsewhere), (Files{{"a.png", "A"}}));

    // A named folder that holds the archive: an entry of the archive's own name is refused.
    const std::string self = dir.File("self.mdd");
    WriteArchive(self, {{"\\self.mdd", "not an archive"}});
    named = ArchiveOptions(self);
    named.unpackDir = dir.Path();
    EXPECT_EQ(RunConversion(named).progress.failures.front(),
              "第1项文件创建失败：" + self + "（此处是正在读取的输入文件）。");
    CMdxReader reader;
    EXPECT_TRUE(reader.Open(self));

    const std::string hidden = dir.File("sub/.mdd");
    fs::create_directory(dir.File("sub"));
    WriteArchive(hidden, {{"\\.bashrc", "rm -rf ~"}});
    RunOutcome stemless = RunConversion(ArchiveOptions(hidden));
    EXPECT_EQ(stemless.result, RunResult::EndedEarly);
    ASSERT_EQ(stemless.progress.failures.size(), 1u);
    EXPECT_NE(stemless.progress.failures[0].find("没有主文件名"), std::string::npos);
    EXPECT_EQ(fs::directory_iterator(dir.File("sub"))->path(), hidden);  // nothing else

    named = ArchiveOptions(hidden);
    named.unpackDir = dir.File("named/deeper");  // missing folders are made
    EXPECT_EQ(RunConversion(named).result, RunResult::Completed);
    EXPECT_EQ(FilesBeneath(dir.File("named/deeper")), (Files{{".bashrc", "rm -rf ~"}}));
}

TEST(ConvertMddExtract, RepeatedNameIsLoggedAndTheLaterFileKept) {
    TempDir dir;
    const std::string input = dir.File("book.mdd");
    WriteArchive(input, {{"\\img\\a.png", "first"}, {"\\b.png", "B"}, {"/img/a.png", "second"}});
    RunOutcome run = RunConversion(ArchiveOptions(input));
    EXPECT_EQ(run.result, RunResult::Completed);
    EXPECT_EQ(run.progress.log[1],
              "第3项与前面的文件同名，以后者为准：" + dir.File("book") + "/img/a.png");
    EXPECT_TRUE(run.progress.failures.empty());
    EXPECT_EQ(FilesBeneath(dir.File("book")), (Files{{"img/a.png", "second"}, {"b.png", "B"}}));
}

// One name a hundred thousand times: only the last file is written, and the log shows the
// first repeats and then their count.
TEST(ConvertMddExtract, ManyRepeatsOfANameWriteOneFileAndFewLogLines) {
    TempDir dir;
    const std::string input = dir.File("book.mdd");
    std::vector<std::pair<std::string, std::string>> files;
    constexpr int kRepeats = 100000;
    for (int i = 0; i <= kRepeats; ++i) {
        files.emplace_back("\\same.png", std::to_string(i));
    }
    files.emplace_back("\\other.png", "O");
    WriteArchive(input, files);
    RunOutcome run = RunConversion(ArchiveOptions(input));
    EXPECT_EQ(run.result, RunResult::Completed);
    ASSERT_EQ(run.progress.log.size(), 1u + 20u + 2u);
    for (int k = 0; k < 20; ++k) {
        EXPECT_EQ(run.progress.log[1 + static_cast<std::size_t>(k)],
                  "第" + std::to_string(k + 2) + "项与前面的文件同名，以后者为准：" +
                      dir.File("book") + "/same.png");
    }
    EXPECT_EQ(run.progress.log[21], "与前面的文件同名的共有100000项。");
    EXPECT_EQ(FilesBeneath(dir.File("book")),
              (Files{{"same.png", std::to_string(kRepeats)}, {"other.png", "O"}}));
}

// The last file of a name whose data cannot be read leaves the one before it in place.
TEST(ConvertMddExtract, UnreadableLastFileOfANameFallsBackToTheOneBefore) {
    TempDir dir;
    MdictWriterOptions writer;
    writer.mdd = true;
    writer.encoding = TextEncoding::Utf16;
    writer.recordCompression = 0;
    writer.recordBlockSize = 1;
    MdictImage image = BuildMdict({{EncodeText("\\a", TextEncoding::Utf16), "one"},
                                   {EncodeText("\\a", TextEncoding::Utf16), "two"},
                                   {EncodeText("\\a", TextEncoding::Utf16), "three"}},
                                  writer);
    image.bytes[image.layout.recordBlockPos.at(2) + 8] ^= 0x55;
    const std::string input = dir.File("book.mdd");
    WriteFileBytes(input, image.bytes);
    RunOutcome run = RunConversion(ArchiveOptions(input));
    EXPECT_EQ(run.result, RunResult::EndedEarly);
    EXPECT_EQ(run.progress.failures,
              (Lines{"正文内容第3项获取失败。",
                     "解包到" + dir.File("book") + "：1个文件已写出，1个文件读取失败。",
                     "输入文件不完整或已损坏：" + input + "；读取失败的文件未写出，其余文件已写出。"}));
    EXPECT_EQ(FilesBeneath(dir.File("book")), (Files{{"a", "two"}}));
}

// Names that do not decode exactly are escaped, so that they stay distinct from each other
// and from names written so on purpose; control characters of names are escaped in the log.
TEST(ConvertMddExtract, UndecodableNamesStayDistinctAndLogLinesStayWhole) {
    auto units = [](std::initializer_list<char16_t> list) {
        std::string bytes;
        for (const char16_t unit : list) {
            bytes += static_cast<char>(unit & 0xFF);
            bytes += static_cast<char>(unit >> 8);
        }
        return bytes;
    };
    TempDir dir;
    MdictWriterOptions writer;
    writer.mdd = true;
    writer.encoding = TextEncoding::Utf16;
    WriteDictionary(dir.File("book.mdd"),
                    {{units({u'\\', 0xD800, u'a'}), "high"},
                     {units({u'\\', 0xDC00, u'a'}), "low"},
                     {EncodeText("\\%D800a", TextEncoding::Utf16), "literal"},
                     {EncodeText("\\50%.png", TextEncoding::Utf16), "percent"},
                     {EncodeText("\\line\nbreak", TextEncoding::Utf16), "newline"},
                     {EncodeText("\\..\\bad\n\x01", TextEncoding::Utf16), "refused"}},
                    writer);
    RunOutcome run = RunConversion(ArchiveOptions(dir.File("book.mdd")));
    EXPECT_EQ(run.result, RunResult::EndedEarly);
    const std::string book = dir.File("book");
    EXPECT_EQ(FilesBeneath(book), (Files{{"%D800a", "high"},
                                         {"%DC00a", "low"},
                                         {"%25D800a", "literal"},
                                         {"50%.png", "percent"},
                                         {"line\nbreak", "newline"}}));
    EXPECT_EQ(run.progress.log,
              (Lines{"该词典为mdd资源文件，共有6个文件。",
                     "第1项的文件名无法原样写出，已转义为：" + book + "/%D800a",
                     "第2项的文件名无法原样写出，已转义为：" + book + "/%DC00a",
                     "第3项的文件名无法原样写出，已转义为：" + book + "/%25D800a",
                     "第6项文件创建失败：" + book +
                         "/\\..\\bad\\n\\x01（文件名中有空的、“.”或“..”的路径部分）。",
                     "解包到" + book + "：5个文件已写出，1个文件写出失败。"}));
}

// Without leave to replace, a file that stands already is kept and counted, and the run
// fails; of a repeated name only the last file is written.
TEST(ConvertMddExtract, FilesThatStandAlreadyAreKeptWithoutLeaveToReplace) {
    TempDir dir;
    const std::string input = dir.File("book.mdd");
    WriteArchive(input, {{"\\a.png", "first"}, {"\\mine.png", "new"}, {"\\a.png", "second"}});
    fs::create_directory(dir.File("book"));
    WriteFileBytes(dir.File("book/mine.png"), "edited");
    ConvertOptions options = ArchiveOptions(input);
    options.replaceExisting = false;
    RunOutcome run = RunConversion(options);
    EXPECT_EQ(run.result, RunResult::EndedEarly);
    EXPECT_EQ(run.progress.failures,
              (Lines{"文件已存在，未替换：" + dir.File("book") + "/mine.png",
                     "解包到" + dir.File("book") + "：1个文件已写出，1个已有的文件未替换。"}));
    EXPECT_EQ(FilesBeneath(dir.File("book")), (Files{{"a.png", "second"}, {"mine.png", "edited"}}));
    EXPECT_FALSE(HasTemporaries(dir.File("book")));

    // With leave (the default), it is replaced.
    EXPECT_EQ(RunConversion(ArchiveOptions(input)).result, RunResult::Completed);
    EXPECT_EQ(ReadFileBytes(dir.File("book/mine.png")), "new");
}

// A file that comes to stand at the name while the staged one is written is kept as well:
// the rename into place does not replace.
TEST(StagedFile, KeepNeverReplacesAFileThatAppearsMeanwhile) {
    TempDir dir;
    COutputSet outputs;
    CTargetFolder folder(outputs);
    std::string reason;
    ASSERT_TRUE(folder.OpenNamed(dir.Path(), reason)) << reason;
    CStagedFile file;
    ASSERT_TRUE(file.Create(folder, {"x.png"}, reason, CStagedFile::Existing::Keep)) << reason;
    ASSERT_TRUE(file.Write("staged", 6, reason));
    WriteFileBytes(dir.File("x.png"), "arrived");
    EXPECT_FALSE(file.Commit(reason));
    EXPECT_TRUE(file.StoodAlready());
    EXPECT_EQ(reason, kStoodAlreadyReason);
    EXPECT_EQ(FilesBeneath(dir.Path()), (Files{{"x.png", "arrived"}}));
}

// Files that cannot be written are counted, each reported with its path and the system's
// reason, and the run ends as failed with a summary.
TEST(ConvertMddExtract, UnwritableFilesAreCountedWithTheirReasons) {
    TempDir dir;
    const std::string input = dir.File("book.mdd");
    const std::string longName(300, 'n');
    WriteArchive(input, {{"\\ok.png", "1"}, {"\\" + longName, "2"}});
    RunOutcome run = RunConversion(ArchiveOptions(input));
    EXPECT_EQ(run.result, RunResult::EndedEarly);
    EXPECT_EQ(run.progress.failures,
              (Lines{"第2项文件创建失败：" + dir.File("book") + "/" + longName + "（文件名过长）。",
                     "解包到" + dir.File("book") + "：1个文件已写出，1个文件写出失败。"}));
    EXPECT_EQ(run.progress.log.back(), run.progress.failures.back());  // no completion line

    // A read-only folder. A user that may write anywhere runs this part as "nobody".
    const std::string locked = dir.File("locked");
    fs::create_directory(locked);
    ::chmod(locked.c_str(), 0555);
    ::chmod(dir.Path().c_str(), 0755);
    ::chmod(input.c_str(), 0644);
    // A missing folder that cannot be made gives the reason it cannot, not that it is missing.
    auto MissingFolderFails = [&] {
        ConvertOptions options = ArchiveOptions(input);
        options.unpackDir = locked + "/missing/deeper";
        return RunConversion(options).progress.failures ==
               Lines{"解包文件夹创建失败：" + locked + "/missing/deeper（没有访问权限）。"};
    };
    auto check = [&] {
        ConvertOptions options = ArchiveOptions(input);
        options.unpackDir = locked;
        RunOutcome denied = RunConversion(options);
        return denied.result == RunResult::EndedEarly &&
               denied.progress.failures ==
                   Lines{"第1项文件创建失败：" + locked + "/ok.png（没有访问权限）。",
                         "第2项文件创建失败：" + locked + "/" + longName + "（文件名过长）。",
                         "解包到" + locked + "：0个文件已写出，2个文件写出失败。"} &&
               fs::is_empty(locked) && MissingFolderFails();
    };
    if (::geteuid() != 0) {
        EXPECT_TRUE(check());
        return;
    }
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const bool dropped = ::setgid(65534) == 0 && ::setuid(65534) == 0;
        ::_exit(dropped && check() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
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
    // The records are written as stored, terminators included.
    using namespace std::string_literals;
    EXPECT_EQ(FilesBeneath(dir.File("words")), (Files{{"apple", "A\0"s}, {"img/红.png", "B\0"s}}));
}

// A record that cannot be read leaves no file: an empty one would pass for the resource.
TEST(ConvertMddExtract, DamagedRecordLeavesNoFile) {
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
    EXPECT_EQ(run.result, RunResult::EndedEarly);
    // Counted as a file that could not be read, not as one that could not be written.
    EXPECT_EQ(run.progress.failures,
              (Lines{"正文内容第1项获取失败。",
                     "解包到" + dir.File("book") + "：1个文件已写出，1个文件读取失败。",
                     "输入文件不完整或已损坏：" + input + "；读取失败的文件未写出，其余文件已写出。"}));
    EXPECT_EQ(FilesBeneath(dir.File("book")), (Files{{"b", "two"}}));
    EXPECT_FALSE(HasTemporaries(dir.File("book")));
}

// The checksum notices of an archive come just before the log line of what they hit, in the
// archive itself and in those unpacked beside a dictionary; a look at the next entry to find
// where a file ends shows nothing.
TEST(ConvertMddExtract, ChecksumNoticesComeWithTheirFailures) {
    struct Recorder : Notice {
        RecordingProgress* progress = nullptr;
        void ShowError(const std::string& text) override { progress->AppendLog("notice:" + text); }
    };
    auto failuresAndNotices = [](const RecordingProgress& progress) {
        Lines out;
        for (const std::string& line : progress.log) {
            if (line.starts_with("notice:") || line.find("失败") != std::string::npos ||
                line.find("错误") != std::string::npos) {
                out.push_back(line);
            }
        }
        return out;
    };
    // One entry per key block and per record block, stored, so that single blocks break.
    auto archive = [](int keyBlock, int recordBlock, bool header) {
        MdictWriterOptions writer;
        writer.mdd = true;
        writer.encoding = TextEncoding::Utf16;
        writer.keyCompression = writer.recordCompression = 0;
        writer.keyBlockEntries = 1;
        writer.recordBlockSize = 1;
        std::vector<MdictEntry> entries;
        for (const char* name : {"\\a", "\\b", "\\c", "\\d"}) {
            entries.push_back({EncodeText(name, TextEncoding::Utf16), std::string("data ") + name});
        }
        MdictImage image = BuildMdict(entries, writer);
        if (keyBlock >= 0) {
            image.bytes[image.layout.keyBlockPos.at(keyBlock) + 8] ^= 0x55;
        }
        if (recordBlock >= 0) {
            image.bytes[image.layout.recordBlockPos.at(recordBlock) + 8] ^= 0x55;
        }
        if (header) {
            image.bytes[20] ^= 0x01;  // inside the header text
        }
        return image.bytes;
    };

    TempDir dir;
    {
        const std::string input = dir.File("book.mdd");
        WriteFileBytes(input, archive(1, 2, false));
        RecordingProgress progress;
        Recorder notice;
        notice.progress = &progress;
        EXPECT_EQ(ConvertWorker(ArchiveOptions(input), progress, &notice), RunResult::EndedEarly);
        const Lines expected = {"notice:关键词数据检验错误！", "关键词第2项获取失败。",
                                "notice:正文数据检验错误！", "正文内容第3项获取失败。"};
        Lines got = failuresAndNotices(progress);
        ASSERT_GE(got.size(), expected.size());
        got.resize(expected.size());  // the summary line follows
        EXPECT_EQ(got, expected);
    }
    {
        MdictWriterOptions writer;
        WriteDictionary(dir.File("dict.mdx"), Entries({{"a", "A"}}, writer.encoding), writer);
        WriteFileBytes(dir.File("dict.mdd"), archive(-1, -1, true));
        WriteFileBytes(dir.File("dict.1.mdd"), archive(-1, 0, false));
        ConvertOptions options;
        options.inputPath = dir.File("dict.mdx");
        options.outputPath = dir.File("dict");
        options.bookName = "dict";
        RecordingProgress progress;
        Recorder notice;
        notice.progress = &progress;
        ConvertWorker(options, progress, &notice);
        const Lines expected = {"notice:MDX文件头校验错误！",
                                "资源文件打开错误：" + dir.File("dict.mdd") +
                                    "（文件头校验错误，文件已损坏）。",
                                "notice:正文数据检验错误！", "正文内容第1项获取失败。"};
        Lines got = failuresAndNotices(progress);
        ASSERT_GE(got.size(), expected.size());
        got.resize(expected.size());
        EXPECT_EQ(got, expected);
    }
}

// A stop in the middle of a large file removes its temporary; finished files stay.
TEST(ConvertMddExtract, StopRemovesTheUnfinishedFile) {
    TempDir dir;
    const std::string input = dir.File("book.mdd");
    WriteArchive(input, {{"\\big.bin", std::string(9u << 20, 'x')}, {"\\later.bin", "L"}});
    std::stop_source stop;
    stop.request_stop();
    RecordingProgress progress;
    EXPECT_EQ(ConvertWorker(ArchiveOptions(input), progress, nullptr, stop.get_token()),
              RunResult::Stopped);
    EXPECT_TRUE(fs::is_empty(dir.File("book")));
}

}  // namespace
}  // namespace lexivert::testing

namespace lexivert::testing {
namespace {

// Two unpacks into one folder at once, the second through a link to it: the folder's lock is
// shared by every name of it, so the second is refused with its reason and touches nothing;
// run again afterwards it adds its files. Every file of both stands in the end.
TEST(ConvertMddExtract, TwoUnpacksIntoOneFolderNeverDeleteEachOthersFiles) {
    TempDir dir;
    fs::create_directory(dir.File("res"));
    ASSERT_EQ(::symlink(dir.File("res").c_str(), dir.File("link").c_str()), 0);
    std::vector<std::pair<std::string, std::string>> first, second;
    Files want;
    for (int i = 0; i < 40; ++i) {
        first.emplace_back("\\a" + std::to_string(i) + ".png", "A" + std::to_string(i));
        second.emplace_back("\\b" + std::to_string(i) + ".png", "B" + std::to_string(i));
        want["a" + std::to_string(i) + ".png"] = "A" + std::to_string(i);
        want["b" + std::to_string(i) + ".png"] = "B" + std::to_string(i);
    }
    WriteArchive(dir.File("first.mdd"), first);
    WriteArchive(dir.File("second.mdd"), second);

    // The first run waits inside its unpack while the second one runs.
    struct Paused : RecordingProgress {
        std::function<void()> whilePaused;
        void SetProgressText(const std::string& text) override {
            RecordingProgress::SetProgressText(text);
            if (whilePaused) {
                std::exchange(whilePaused, nullptr)();
            }
        }
    } progress;
    ConvertOptions options = ArchiveOptions(dir.File("first.mdd"));
    options.unpackDir = dir.File("res");
    ConvertOptions other = ArchiveOptions(dir.File("second.mdd"));
    other.unpackDir = dir.File("link");
    RunOutcome refused;
    progress.whilePaused = [&] {
        std::thread([&] { refused = RunConversion(other); }).join();
    };
    EXPECT_EQ(ConvertWorker(options, progress), RunResult::Completed);
    EXPECT_EQ(refused.result, RunResult::EndedEarly);
    EXPECT_EQ(refused.progress.failures,
              Lines{"解包文件夹正由另一个转化写入：" + dir.File("link") + "。"});

    EXPECT_EQ(RunConversion(other).result, RunResult::Completed);
    EXPECT_EQ(FilesBeneath(dir.File("res")), want);
}

// Files of an archive named like the temporaries of an unpack (or of an output) are the
// archive's: written, and kept by the next, unrelated unpack into the folder.
TEST(ConvertMddExtract, FilesNamedLikeTemporariesAreKept) {
    TempDir dir;
    WriteArchive(dir.File("odd.mdd"), {{"\\.x.lexivert-part-ABCDEF", "one"},
                                       {"\\x.lexivert-tmp", "two"},
                                       {"\\.y\\lexivert-part-ABCDEF", "three"}});
    WriteArchive(dir.File("next.mdd"), {{"\\x.png", "x"}});
    for (const char* name : {"odd.mdd", "next.mdd"}) {
        ConvertOptions options = ArchiveOptions(dir.File(name));
        options.unpackDir = dir.File("res");
        EXPECT_EQ(RunConversion(options).result, RunResult::Completed) << name;
    }
    EXPECT_EQ(FilesBeneath(dir.File("res")), (Files{{".x.lexivert-part-ABCDEF", "one"},
                                                   {"x.lexivert-tmp", "two"},
                                                   {".y/lexivert-part-ABCDEF", "three"},
                                                   {"x.png", "x"}}));
}

}  // namespace
}  // namespace lexivert::testing
