// SPDX-License-Identifier: GPL-3.0-or-later
// Resources beside a StarDict dictionary: the archives of the input's name unpacked into
// res/ with their folders, later volumes winning, and the links that clients need.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <locale.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "formats/stardict/verify.h"
#include "run/plan.h"
#include "tests/convert/recording_progress.h"
#include "tests/convert/test_util.h"

namespace lexivert::testing {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// links.mdx and links.mdd in `dir`: the fixture pair whose articles name the archive's files.
bool LinkLinksFixture(TempDir& dir) {
    for (const char* ext : {".mdx", ".mdd"}) {
        const std::string fixture = FixturePath(std::string("gen/v20-utf8-links") + ext);
        if (::symlink(fixture.c_str(), dir.File(std::string("links") + ext).c_str()) != 0)
            return false;
    }
    return true;
}

TEST(ConvertResources, ArchiveOfTheSameNameGoesIntoResWithItsLinksRewritten) {
    TempDir dir;
    ASSERT_TRUE(LinkLinksFixture(dir));
    fs::create_directory(dir.File("out"));
    RunOutcome run = RunConversion(StarDictOptions(dir.File("links.mdx"), dir.File("out/links")));
    ASSERT_EQ(run.result, RunResult::Completed);
    EXPECT_TRUE(run.progress.failures.empty());
    const std::string line =
        "解包资源文件" + dir.File("links.mdd") + "（共有5个文件）到" + dir.File("out/res") + "。";
    const std::vector<std::string>& log = run.progress.log;
    ASSERT_GE(log.size(), 8u);
    EXPECT_EQ(log.end()[-8], line);
    // The style sheet that articles link goes beside the .ifo as well, for the readers that
    // embed NAME.css.
    EXPECT_EQ(log.end()[-7], "已写出样式文件：" + dir.File("out/links.css") + "（由css/a.css合成）");
    EXPECT_EQ(ReadFileBytes(dir.File("out/links.css")),
              "/* css/a.css */\n" + ReadFileBytes(dir.File("out/res/css/a.css")));
    // The figures of the dictionary: the links fixture has one link to a keyword it lacks.
    EXPECT_EQ(std::vector<std::string>(log.end() - 6, log.end() - 1),
              (std::vector<std::string>{"词条：10项。", "同义词：5项。", "资源文件：5个。",
                                        "无效链接：1处。", "缺失的资源：0处。"}));
    // The bar covers the archive too: its own phase and count follow the dictionary's.
    EXPECT_EQ(run.progress.progressTexts.back(), "5/5");
    const std::vector<std::string>& events = run.progress.events;
    EXPECT_NE(std::find(events.begin(), events.end(), "phase:资源"), events.end());

    const Files res = FilesBeneath(dir.File("out/res"));
    Lines names;
    for (const auto& [name, bytes] : res) {
        names.push_back(name);
    }
    EXPECT_EQ(names,
              (Lines{"css/a.css", "img/sub/blue.png", "pic.png", "snd/a b.mp3", "图片/红.png"}));
    const std::string dict = ReadFileBytes(dir.File("out/links.dict"));
    for (const char* text : {R"(<img src="pic.png">)", R"(<img src="img/sub/blue.png">)",
                             R"(href="gdau://search/snd/a b.mp3")", R"(href="css/a.css")"}) {
        EXPECT_NE(dict.find(text), std::string::npos) << text;
    }
    EXPECT_EQ(dict.find("file://"), std::string::npos);
}

TEST(ConvertResources, LaterVolumesReplaceEarlierFilesAndAGapEndsTheSearch) {
    TempDir dir;
    MdictWriterOptions writer;
    WriteDictionary(dir.File("book.mdx"), Entries({{"a", "A"}}, writer.encoding), writer);
    WriteArchive(dir.File("book.mdd"), {{"\\x.png", "x0"}, {"\\img\\only0.png", "0"}});
    WriteArchive(dir.File("book.1.mdd"), {{"\\x.png", "x1"}, {"\\img\\only1.png", "1"}});
    WriteArchive(dir.File("book.2.mdd"), {{"\\img\\x.png", "deep"}});
    WriteArchive(dir.File("book.4.mdd"), {{"\\x.png", "after a gap"}});
    RunOutcome run = RunConversion(StarDictOptions(dir.File("book.mdx"), dir.File("book")));
    ASSERT_EQ(run.result, RunResult::Completed);
    EXPECT_EQ(FilesBeneath(dir.File("res")), (Files{{"x.png", "x1"},
                                                    {"img/only0.png", "0"},
                                                    {"img/only1.png", "1"},
                                                    {"img/x.png", "deep"}}));
    EXPECT_TRUE(run.progress.failures.empty());

    // Without resources nothing is looked for.
    fs::remove_all(dir.File("res"));
    ConvertOptions options = StarDictOptions(dir.File("book.mdx"), dir.File("book"));
    options.resources = false;
    RunOutcome without = RunConversion(options);
    EXPECT_EQ(without.result, RunResult::Completed);
    EXPECT_FALSE(FileExists(dir.File("res")));
    for (const std::string& line : without.progress.log) {
        EXPECT_EQ(line.find("资源"), std::string::npos) << line;
    }
}

// Without leave to replace, a file of res/ that an earlier run left is kept and logged; a
// later volume still replaces what an earlier one wrote in this run. The dictionary stands.
TEST(ConvertResources, FilesOfAnEarlierRunAreKeptWithoutLeaveToReplace) {
    TempDir dir;
    MdictWriterOptions writer;
    WriteDictionary(dir.File("book.mdx"), Entries({{"a", "A"}}, writer.encoding), writer);
    WriteArchive(dir.File("book.mdd"), {{"\\x.png", "x0"}, {"\\other.png", "theirs"}});
    WriteArchive(dir.File("book.1.mdd"), {{"\\x.png", "x1"}});
    fs::create_directory(dir.File("res"));
    WriteFileBytes(dir.File("res/other.png"), "mine");
    ConvertOptions options = StarDictOptions(dir.File("book.mdx"), dir.File("book"));
    options.replaceExisting = false;
    RunOutcome run = RunConversion(options);
    EXPECT_EQ(run.result, RunResult::Completed);
    EXPECT_EQ(run.progress.failures,
              (Lines{"文件已存在，未替换：" + dir.File("res") + "/other.png",
                     "解包到" + dir.File("res") + "：1个文件已写出，1个已有的文件未替换。"}));
    EXPECT_EQ(FilesBeneath(dir.File("res")), (Files{{"x.png", "x1"}, {"other.png", "mine"}}));
    EXPECT_TRUE(FileExists(dir.File("book.ifo")));
}

// res/ is derived, so a link standing in its place is refused; the dictionary is still
// written and the failure logged.
TEST(ConvertResources, LinkInPlaceOfResIsRefusedAndTheDictionaryKept) {
    TempDir dir;
    MdictWriterOptions writer;
    WriteDictionary(dir.File("book.mdx"), Entries({{"a", "A"}}, writer.encoding), writer);
    WriteArchive(dir.File("book.mdd"), {{"\\x.png", "x"}});
    fs::create_directory(dir.File("elsewhere"));
    ASSERT_EQ(::symlink(dir.File("elsewhere").c_str(), dir.File("res").c_str()), 0);
    RunOutcome run = RunConversion(StarDictOptions(dir.File("book.mdx"), dir.File("book")));
    EXPECT_EQ(run.result, RunResult::Completed);
    EXPECT_EQ(run.progress.failures, Lines{"资源文件夹创建失败：" + dir.File("res") +
                                           "（此处已有一个符号链接，不会经由它写入）。"});
    EXPECT_TRUE(fs::is_empty(dir.File("elsewhere")));
    EXPECT_TRUE(FileExists(dir.File("book.ifo")));
}

// A rerun stopped in the resource unpack leaves the earlier dictionary whole: the files it
// would replace by others (a .dict.dz by a .dict, a .syn by none) go only at its commit, and
// the folders it made for new files (res/img/deep/) go with the stop.
TEST(ConvertResources, AStoppedRerunKeepsTheEarlierDictionary) {
    TempDir dir;
    MdictWriterOptions writer;
    WriteDictionary(dir.File("book.mdx"),
                    Entries({{"a", "A"}, {"b", "@@@LINK=a"}}, writer.encoding), writer);
    WriteArchive(dir.File("book.mdd"), {{"\\x.png", "x"}});
    ConvertOptions options = StarDictOptions(dir.File("book.mdx"), dir.File("book"));
    options.dictzip = true;
    ASSERT_EQ(RunConversion(options).result, RunResult::Completed);
    const Files before = FilesBeneath(dir.Path());
    ASSERT_TRUE(before.count("book.dict.dz") == 1 && before.count("book.syn") == 1);

    struct StopAtUnpack : RecordingProgress {
        std::stop_source stop;
        void AppendLog(const std::string& text, LogSeverity severity) override {
            RecordingProgress::AppendLog(text, severity);
            if (text.starts_with("解包资源文件")) {
                stop.request_stop();
            }
        }
    } progress;
    options.dictzip = false;
    options.synonyms = false;
    WriteArchive(dir.File("book.mdd"), {{"\\img\\deep\\n.png", "n"}, {"\\x.png", "x"}});
    EXPECT_EQ(ConvertWorker(options, progress, nullptr, progress.stop.get_token()),
              RunResult::Stopped);
    Files left = FilesBeneath(dir.Path());
    left["book.mdd"] = before.at("book.mdd");  // the input rewritten for the rerun
    EXPECT_EQ(left, before);
    EXPECT_FALSE(fs::exists(dir.File("res/img")));

    progress.stop = std::stop_source();
    EXPECT_EQ(ConvertWorker(options, progress), RunResult::Completed);
    const Files after = FilesBeneath(dir.Path());
    EXPECT_EQ(after.count("book.dict.dz") + after.count("book.syn"), 0u);
    EXPECT_EQ(after.count("book.dict"), 1u);
}

}  // namespace
}  // namespace lexivert::testing

namespace lexivert::testing {
namespace {

// Files beside the dictionary that its articles name by a relative path go into res/ under
// that path; nothing outside the dictionary's folder, no link, no archive or dictionary.
TEST(ConvertResources, FilesBesideTheDictionaryThatArticlesNameGoIntoRes) {
    TempDir dir;
    fs::create_directories(dir.File("in/pics"));
    fs::create_directory(dir.File("out"));
    WriteFileBytes(dir.File("in/pics/a.png"), "picture");
    WriteFileBytes(dir.File("in/style2.css"), "b { color: red }");
    WriteFileBytes(dir.File("secret.png"), "outside");
    WriteFileBytes(dir.File("in/other.mdx"), "another dictionary");
    ASSERT_EQ(::symlink(dir.File("secret.png").c_str(), dir.File("in/link.png").c_str()), 0);
    const std::string input = dir.File("in/book.mdx");
    WriteDictionary(input,
                    Entries({{"one", R"(<img src="pics/a.png"><link href="/style2.css">)"},
                             {"two", R"(<img src="../secret.png"><img src="link.png">)"
                                     R"(<a href="other.mdx">x</a><img src="nothing.png">)"}},
                            TextEncoding::Utf8),
                    {});
    ConvertOptions options = StarDictOptions(input, dir.File("out/book"));
    const RunOutcome run = RunConversion(options);
    ASSERT_EQ(run.result, RunResult::Completed);
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(dir.File("out/res")))
        if (entry.is_regular_file())
            names.push_back(fs::relative(entry.path(), dir.File("out/res")).string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (Lines{"pics/a.png", "style2.css"}));
    EXPECT_EQ(ReadFileBytes(dir.File("out/res/pics/a.png")), "picture");
    EXPECT_NE(std::find(run.progress.log.begin(), run.progress.log.end(),
                        "已复制" + dir.File("in/pics/a.png") + "到" + dir.File("out/res") +
                            "/pics/a.png。"),
              run.progress.log.end());

    // Without resources, nothing is copied.
    fs::remove_all(dir.File("out"));
    fs::create_directory(dir.File("out"));
    options.resources = false;
    ASSERT_EQ(RunConversion(options).result, RunResult::Completed);
    EXPECT_FALSE(fs::exists(dir.File("out/res")));
}

}  // namespace
}  // namespace lexivert::testing

namespace lexivert::testing {
namespace {

bool Logged(const RunOutcome& run, const std::string& line) {
    return std::find(run.progress.log.begin(), run.progress.log.end(), line) !=
           run.progress.log.end();
}

// The entries of a zip by name, read back with libarchive (in a UTF-8 locale, so that it
// gives every name).
Files ReadZip(const std::string& path) {
    const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
    const locale_t before = uselocale(utf8);
    Files files;
    struct archive* zip = archive_read_new();
    archive_read_support_format_zip(zip);
    EXPECT_EQ(archive_read_open_filename(zip, path.c_str(), 1 << 16), ARCHIVE_OK) << path;
    struct archive_entry* entry = nullptr;
    while (archive_read_next_header(zip, &entry) == ARCHIVE_OK) {
        std::string& bytes = files[archive_entry_pathname_utf8(entry)];
        char buffer[4096];
        la_ssize_t n = 0;
        while ((n = archive_read_data(zip, buffer, sizeof buffer)) > 0)
            bytes.append(buffer, static_cast<std::size_t>(n));
        EXPECT_EQ(n, 0) << path;
    }
    archive_read_free(zip);
    uselocale(before);
    freelocale(utf8);
    return files;
}

// The method (0 stored, 8 deflated) of each entry, from the zip's central directory.
std::map<std::string, int> ZipMethods(const std::string& path) {
    const std::string zip = ReadFileBytes(path);
    std::map<std::string, int> methods;
    auto u16 = [&](std::size_t at) {
        return static_cast<unsigned char>(zip[at]) | static_cast<unsigned char>(zip[at + 1]) << 8;
    };
    for (std::size_t at = zip.find("PK\1\2"); at != std::string::npos && at + 46 <= zip.size();
         at = zip.find("PK\1\2", at + 4)) {
        methods[zip.substr(at + 46, static_cast<std::size_t>(u16(at + 28)))] = u16(at + 10);
    }
    return methods;
}

// res.zip holds what res/ would, under the same paths and with no folder above them, every
// file stored (GoldenDict reads no streamed deflated entry). A res/ that stands is left alone.
TEST(ConvertResources, ResZipHoldsWhatResWouldHold) {
    TempDir dir;
    ASSERT_TRUE(LinkLinksFixture(dir));
    fs::create_directories(dir.File("folder/out"));
    ASSERT_EQ(RunConversion(StarDictOptions(dir.File("links.mdx"), dir.File("folder/links")))
                  .result,
              RunResult::Completed);
    const Files res = FilesBeneath(dir.File("folder/res"));

    ConvertOptions options = StarDictOptions(dir.File("links.mdx"), dir.File("out/links"));
    options.resZip = true;
    fs::create_directories(dir.File("out/res"));
    WriteFileBytes(dir.File("out/res/old.png"), "an earlier run's");
    const RunOutcome run = RunConversion(options);
    ASSERT_EQ(run.result, RunResult::Completed);
    EXPECT_TRUE(run.progress.failures.empty());
    EXPECT_EQ(ReadZip(dir.File("out/res.zip")), res);
    EXPECT_EQ(ZipMethods(dir.File("out/res.zip")),
              (std::map<std::string, int>{{"css/a.css", 0},
                                          {"img/sub/blue.png", 0},
                                          {"pic.png", 0},
                                          {"snd/a b.mp3", 0},
                                          {"图片/红.png", 0}}));
    EXPECT_EQ(FilesBeneath(dir.File("out/res")), (Files{{"old.png", "an earlier run's"}}));
    const Lines& log = run.progress.log;
    EXPECT_NE(std::find(log.begin(), log.end(),
                        "资源写入res.zip，已有的res/文件夹未改动：" + dir.File("out/res") + "。"),
              log.end());
    // verify, and the figures after a run, then look at res/ and name the two.
    EXPECT_EQ(VerifyStarDict(dir.File("out/links.ifo")).counts.count("res-both"), 1u);
    // The same bytes each time.
    const std::string first = ReadFileBytes(dir.File("out/res.zip"));
    ASSERT_EQ(RunConversion(options).result, RunResult::Completed);
    EXPECT_EQ(ReadFileBytes(dir.File("out/res.zip")), first);
}

// In the zip as in res/: a later volume's file wins, then the files beside the dictionary
// that no archive holds; an earlier res.zip is kept without leave to replace, and a stopped
// run leaves it as it was.
TEST(ConvertResources, ResZipTakesVolumesAndFilesBesideAndKeepsAnEarlierOne) {
    TempDir dir;
    MdictWriterOptions writer;
    WriteDictionary(dir.File("book.mdx"),
                    Entries({{"a", R"(<img src="x.png"><img src="beside.png">)"}}, writer.encoding),
                    writer);
    WriteArchive(dir.File("book.mdd"), {{"\\x.png", "x0"}, {"\\img\\only0.png", "0"}});
    WriteArchive(dir.File("book.1.mdd"), {{"\\x.png", "x1"}});
    WriteFileBytes(dir.File("beside.png"), "beside");
    WriteFileBytes(dir.File("book.css"), "b{}");
    WriteFileBytes(dir.File("x.png"), "the archive's wins");
    fs::create_directory(dir.File("out"));
    ConvertOptions options = StarDictOptions(dir.File("book.mdx"), dir.File("out/book"));
    options.resZip = true;
    ASSERT_EQ(RunConversion(options).result, RunResult::Completed);
    const Files expected{{"x.png", "x1"}, {"img/only0.png", "0"}, {"beside.png", "beside"},
                         {"book.css", "b{}"}};
    EXPECT_EQ(ReadZip(dir.File("out/res.zip")), expected);
    EXPECT_FALSE(fs::exists(dir.File("out/res")));
    const VerifyReport report = VerifyStarDict(dir.File("out/book.ifo"), dir.File("book.mdx"));
    EXPECT_TRUE(report.Clean()) << VerifyReportText(report);
    EXPECT_EQ(report.resources, 4u);

    // The window asks before it replaces what stands: here the zip, whole.
    const ExistingFiles standing = FilesARunWouldReplace(options, 5);
    EXPECT_EQ(standing.unpacked, Lines{dir.File("out/res.zip")});
    EXPECT_EQ(standing.unpackedCount, 1u);

    WriteFileBytes(dir.File("beside.png"), "changed");
    options.replaceExisting = false;
    const RunOutcome kept = RunConversion(options);
    EXPECT_EQ(kept.progress.failures,
              Lines{"文件已存在，未替换：" + dir.File("out/res.zip")});
    EXPECT_EQ(ReadZip(dir.File("out/res.zip")), expected);

    struct StopAtUnpack : RecordingProgress {
        std::stop_source stop;
        void AppendLog(const std::string& text, LogSeverity severity) override {
            RecordingProgress::AppendLog(text, severity);
            if (text.starts_with("解包资源文件")) {
                stop.request_stop();
            }
        }
    } progress;
    options.replaceExisting = true;
    EXPECT_EQ(ConvertWorker(options, progress, nullptr, progress.stop.get_token()),
              RunResult::Stopped);
    EXPECT_EQ(ReadZip(dir.File("out/res.zip")), expected);
    for (const auto& entry : fs::directory_iterator(dir.File("out"))) {
        EXPECT_EQ(entry.path().string().find(".lexivert-"), std::string::npos) << entry.path();
    }
    ASSERT_EQ(RunConversion(options).result, RunResult::Completed);
    EXPECT_EQ(ReadZip(dir.File("out/res.zip"))["beside.png"], "changed");

    // The other way round, res/ is written and the zip left as it is, and said to be.
    options.resZip = false;
    const RunOutcome folder = RunConversion(options);
    EXPECT_TRUE(Logged(folder, "资源写入res/，已有的res.zip未改动：" + dir.File("out/res.zip") + "。"));
    EXPECT_EQ(FilesBeneath(dir.File("out/res")), ReadZip(dir.File("out/res.zip")));
}

}  // namespace
}  // namespace lexivert::testing
