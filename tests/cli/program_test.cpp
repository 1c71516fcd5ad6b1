// SPDX-License-Identifier: GPL-3.0-or-later
// Runs the built lexivert-cli on the shared fixtures and checks exit status, output files
// and the lines it prints.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "lexivert/version.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/mdict_writer.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

const fs::path kFixtures = LEXIVERT_FIXTURES_DIR;

fs::path Gen(const std::string& name) {
    return kFixtures / "gen" / name;
}
fs::path Real(const std::string& name) {
    return kFixtures / "real" / name;
}

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteFile(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

nlohmann::ordered_json Expected(const std::string& genName) {
    return nlohmann::ordered_json::parse(ReadFile(Gen(genName + ".expected.json")));
}

struct Outcome {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

bool IsElapsedLine(const std::string& line) {
    const std::string head = "MDX文件转化完成，耗时:";
    const std::string tail = "秒。";
    if (line.size() <= head.size() + tail.size())
        return false;
    const std::string digits = line.substr(head.size(), line.size() - head.size() - tail.size());
    return line.starts_with(head) && line.ends_with(tail) &&
           digits.find_first_not_of("0123456789") == std::string::npos;
}

class CliTest : public testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::path(testing::TempDir()) / "lexivert-cli-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }

    fs::path Temp(const std::string& name) const { return m_dir / name; }

    // Copies a fixture into the temporary directory (for inputs the program writes beside).
    fs::path CopyIn(const fs::path& fixture, const std::string& name) const {
        fs::copy_file(fixture, Temp(name));
        fs::permissions(Temp(name), fs::perms::owner_read | fs::perms::owner_write);
        return Temp(name);
    }

    // Starts the program with stdin from /dev/null and stdout, stderr into files.
    pid_t Spawn(const std::vector<std::string>& args) const {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, OutPath().c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, ErrPath().c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<std::string> all{LEXIVERT_CLI_PATH};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : all)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        const int rc =
            posix_spawn(&pid, LEXIVERT_CLI_PATH, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            ADD_FAILURE() << "cannot start " << LEXIVERT_CLI_PATH;
            return -1;
        }
        return pid;
    }

    Outcome Wait(pid_t pid) const {
        Outcome run;
        if (pid < 0)
            return run;
        int wstatus = 0;
        waitpid(pid, &wstatus, 0);
        run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
        run.out = ReadFile(OutPath());
        run.err = ReadFile(ErrPath());
        return run;
    }

    Outcome Start(const std::vector<std::string>& args) const { return Wait(Spawn(args)); }

    std::string OutPath() const { return (m_dir / ".stdout").string(); }
    std::string ErrPath() const { return (m_dir / ".stderr").string(); }

    fs::path m_dir;
};

TEST_F(CliTest, UsageErrorsExit64WithUsageOnStderr) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"frobnicate"},
        {"convert"},
        {"convert", "a.mdx", "b", "c"},  // several inputs need --output-dir
        {"convert", "--form=xml", "a.mdx", "b"},
        {"convert", "--form"},
        {"convert", "--frob", "a.mdx", "b"},
        {"convert", "--no-markup=1", "a.mdx", "b"},
        {"convert", "--output-dir=", "a.mdx"},
        {"convert", "--output-dir=out"},
        {"info"},
        {"info", "a.mdx", "b.mdx"},
        {"info", "--frob", "a.mdx"},
        {"info", "--regcode=12", "a.mdx"},
        {"info", "a.mdx", "--user-id"},
        {"--version", "extra"},
        {"convert", "", "out"},  // empty paths are refused with the usage too
        {"convert", Gen("v20-utf8-zlib.mdx"), ""},
        {"convert", "--regcode=1234", "a.mdx", "b"},  // a code is 32 hex digits
        {"convert", "--regcode=366BC489F522542A8976ED39060E7D8G", "a.mdx", "b"},
        {"convert", "--user-id"},
        {"convert", "--threads=0", "a.mdx", "b"},  // 1 to 256 threads
        {"convert", "--jobs=2", "a.mdx"},            // --jobs needs --output-dir
        {"convert", "--jobs=0", "--output-dir=out", "a.mdx"},
        {"convert", "--threads=257", "a.mdx", "b"},
        {"convert", "--threads=99999999999999", "a.mdx", "b"},
        {"convert", "--threads=2x", "a.mdx", "b"},
        {"convert", "--threads=", "a.mdx", "b"},
        {"convert", "--memory=", "a.mdx", "b"},  // bytes or K, M, G, at least 16M
        {"convert", "--memory=0", "a.mdx", "b"},
        {"convert", "--memory=15M", "a.mdx", "b"},
        {"convert", "--memory=64T", "a.mdx", "b"},
        {"convert", "--memory=M", "a.mdx", "b"},
        {"convert", "--memory=-1G", "a.mdx", "b"},
        {"convert", "--memory=99999999999999999999G", "a.mdx", "b"},
        {"convert", "--name=", "a.mdx", "b"},  // an empty display name
        {"convert", "-qz", "a.mdx", "b"},      // a bundle with a letter that is no option
        {"-V", "extra"},
    };
    for (const auto& args : cases) {
        const Outcome run = Start(args);
        std::string shown;
        for (const auto& a : args)
            shown += a + ' ';
        EXPECT_EQ(run.status, 64) << shown;
        EXPECT_EQ(run.out, "") << shown;
        EXPECT_TRUE(run.err.starts_with("错误：")) << shown << run.err;
        EXPECT_NE(run.err.find("用法：lexivert-cli"), std::string::npos) << shown;
    }
}

TEST_F(CliTest, VersionAndHelp) {
    for (const char* option : {"--version", "-V"}) {
        const Outcome version = Start({option});
        EXPECT_EQ(version.status, 0);
        EXPECT_EQ(version.out, "lexivert-cli " LEXIVERT_VERSION "\n");
    }

    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--help"}, {"convert", "--help"}}) {
        const Outcome help = Start(args);
        EXPECT_EQ(help.status, 0);
        EXPECT_EQ(help.err, "");
        for (const char* option :
             {"convert", "info", "--form=", "stardict", "text", "source", "--name=", "--no-markup",
              "--no-trad-to-simp", "--simp-to-trad", "--no-phonetic", "--no-resources",
              "--no-synonyms", "--dictzip", "--unix-text", "--quiet", "--output-dir=", "--force",
              "--jobs=", "--version", "-V"}) {
            EXPECT_NE(help.out.find(option), std::string::npos) << option;
        }
        // Every line fits a terminal of 80 columns; CJK and full-width characters take two.
        for (const std::string& line : Lines(help.out)) {
            std::size_t columns = 0;
            for (std::size_t i = 0; i < line.size();) {
                const auto lead = static_cast<unsigned char>(line[i]);
                const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
                // U+2026 (the ellipsis) takes one column; other three-byte characters two.
                columns += length < 3 || line.compare(i, 3, "\u2026") == 0 ? 1 : 2;
                i += length;
            }
            EXPECT_LE(columns, 80u) << line;
        }
    }
}

// A file cut short still shows its header, then says that its blocks run past its end.
TEST_F(CliTest, InfoNamesAFileCutShort) {
    const std::string whole = ReadFile(Gen("v20-utf8-zlib.mdx"));
    WriteFile(Temp("cut.mdx"), whole.substr(0, whole.size() - 100));
    const Outcome run = Start({"info", Temp("cut.mdx")});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.out.find("engine: 2.0\n"), std::string::npos) << run.out;
    EXPECT_EQ(run.err, "错误：文件不完整或已损坏：" + Temp("cut.mdx").string() +
                           "：1个数据块超出文件末尾。\n");
}

// What is refused is named for what it is: an option, or a command.
TEST_F(CliTest, UnknownOptionsAndCommandsAreNamedSo) {
    const struct {
        std::vector<std::string> args;
        const char* reason;
    } cases[] = {
        {{"--bogus"}, "错误：未知的选项：--bogus\n"},
        {{"-x"}, "错误：未知的选项：-x\n"},
        {{"bogus"}, "错误：未知的命令：bogus\n"},
        {{"convert", "-qz", "a.mdx"}, "错误：未知的选项：-qz\n"},
        {{"convert", "--name=", "a.mdx"}, "错误：显示名称不能为空\n"},
    };
    for (const auto& c : cases) {
        const Outcome run = Start(c.args);
        EXPECT_EQ(run.status, 64) << c.args[0];
        EXPECT_TRUE(run.err.starts_with(c.reason)) << run.err;
    }
}

// Short options bundle; a bundle-like value of an option before it stays a value.
TEST_F(CliTest, ShortOptionsBundle) {
    const fs::path input = Gen("v20-utf8-zlib.mdx");
    ASSERT_EQ(Start({"convert", "--form=text", input, Temp("a.txt")}).status, 0);
    const Outcome again = Start({"convert", "-qf", "--form=text", input, Temp("a.txt")});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, "");
    const Outcome named = Start({"convert", "--name", "-qf", input, Temp("b")});
    EXPECT_EQ(named.status, 0) << named.err;
    EXPECT_NE(ReadFile(Temp("b.ifo")).find("bookname=-qf\n"), std::string::npos);
    EXPECT_NE(named.out, "");  // not quiet: "-qf" was the name

    // A bundle as long as an argument may be is split at once, not letter by letter.
    const auto start = std::chrono::steady_clock::now();
    const Outcome help = Start({"convert", "-" + std::string(100000, 'q') + "h"});
    EXPECT_EQ(help.status, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// OUTPUT "-" puts the text forms on stdout with the log on stderr, and is refused for the
// forms of several files and for an unpack.
TEST_F(CliTest, DashWritesTheTextFormsToStandardOutput) {
    const fs::path input = CopyIn(Gen("v20-utf8-zlib.mdx"), "book.mdx");
    ASSERT_EQ(Start({"convert", "--form=text", input, Temp("book.txt")}).status, 0);
    const Outcome text = Start({"convert", "--form=text", input, "-"});
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(text.out, ReadFile(Temp("book.txt")));
    EXPECT_NE(text.err.find("MDX文件转化完成"), std::string::npos) << text.err;

    ASSERT_EQ(Start({"convert", "--form=source", input, Temp("book.src")}).status, 0);
    const Outcome source = Start({"convert", "--form=source", input, "-"});
    EXPECT_EQ(source.status, 0) << source.err;
    EXPECT_EQ(source.out, ReadFile(Temp("book.src")));

    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"convert", input, "-"},
          {"convert", "--form=yomitan", input, "-"},
          {"convert", CopyIn(Gen("v12-res-lzo.mdd"), "res.mdd"), "-"}}) {
        const Outcome refused = Start(args);
        EXPECT_EQ(refused.status, 64) << args[1];
        EXPECT_EQ(refused.out, "");
        EXPECT_NE(refused.err.find("不能输出到标准输出"), std::string::npos) << refused.err;
    }
    std::set<std::string> left;
    for (const auto& entry : fs::directory_iterator(m_dir))
        left.insert(entry.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{".stderr", ".stdout", "book.mdx", "book.src",
                                           "book.txt", "res.mdd"}));
}

// An option the chosen form does not use is named on stderr; the run goes on.
TEST_F(CliTest, OptionsTheFormDoesNotUseAreWarnedOf) {
    const fs::path input = Gen("v20-utf8-zlib.mdx");
    const Outcome text = Start({"convert", "--form=text", "--dictzip", "--name=x", "--dictzip",
                                input, Temp("a.txt")});
    EXPECT_EQ(text.status, 0);
    EXPECT_TRUE(text.err.starts_with("警告：--dictzip 不适用于 text 格式，已忽略。\n"
                                     "警告：--name 不适用于 text 格式，已忽略。\n"))
        << text.err;
    const Outcome stardict = Start({"convert", "--unix-text", "--lang=en", input, Temp("b")});
    EXPECT_EQ(stardict.status, 0);
    EXPECT_EQ(stardict.err, "警告：--unix-text 不适用于 stardict 格式，已忽略。\n");
    const Outcome fits = Start({"convert", "--dictzip", "--name=x", input, Temp("c")});
    EXPECT_EQ(fits.err, "");
    const Outcome quiet = Start({"convert", "-q", "--dictzip", "--form=text", input, Temp("d")});
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.err, "");  // a warning is no failure
    // An archive is unpacked: neither the form's options nor those of the articles apply.
    const Outcome unpack = Start({"convert", "--no-markup", "--dictzip", "--no-markup",
                                  "--simp-to-trad", Gen("v20-res.mdd"), Temp("e")});
    EXPECT_EQ(unpack.status, 0) << unpack.err;
    EXPECT_EQ(unpack.err, "警告：--dictzip 不适用于 mdd 格式，已忽略。\n"
                          "警告：--no-markup 不适用于 mdd 格式，已忽略。\n"
                          "警告：--simp-to-trad 不适用于 mdd 格式，已忽略。\n");
}

TEST_F(CliTest, InfoReportsFormatAndEveryHeaderAttribute) {
    struct Case {
        const char* fixture;
        const char* engine;
        const char* encoding;
        int encrypted;
        int styles;
    };
    const Case cases[] = {
        {"v12-gbk-zlib.mdx", "1.2", "GBK", 0, 0},
        {"v12-big5-zlib.mdx", "1.2", "BIG5", 0, 0},
        {"v12-utf8-hdr-noversion.mdx", "none", "UTF-8", 0, 0},
        {"v20-utf8-enc2.mdx", "2.0", "UTF-8", 2, 0},
        {"v20-utf16-hdr-noencoding.mdx", "2.0", "UTF-16", 0, 0},
        {"v20-utf8-styles.mdx", "2.0", "UTF-8", 0, 3},
        {"v20-res.mdd", "2.0", "UTF-16", 0, 0},
        {"v12-utf8-empty.mdx", "1.2", "UTF-8", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        const auto expected = Expected(c.fixture);
        const Outcome run = Start({"info", Gen(c.fixture)});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        const std::vector<std::string> lines = Lines(run.out);
        const std::vector<std::string> head = {
            std::string("engine: ") + c.engine,
            std::string("encoding: ") + c.encoding,
            "encrypted: " + std::to_string(c.encrypted),
            "entries: " + std::to_string(expected["entries"].size()),
            "key_blocks: " + std::to_string(expected["layout"]["key_blocks"].get<int>()),
            "record_blocks: " + std::to_string(expected["layout"]["record_blocks"].get<int>()),
            "styles: " + std::to_string(c.styles),
        };
        const auto& attributes = expected["header_attributes"];
        ASSERT_EQ(lines.size(), head.size() + attributes.size()) << run.out;
        EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 7), head);
        std::size_t n = head.size();
        for (const auto& [name, value] : attributes.items()) {
            const std::string line = lines[n++];
            const std::string prefix = "header." + name + ": ";
            EXPECT_TRUE(line.starts_with(prefix)) << line;
            const std::string text = value.get<std::string>();
            // Values with references or line breaks are checked below.
            if (text.find_first_of("&\\\r\n\t") == std::string::npos) {
                EXPECT_EQ(line, prefix + text);
            }
        }
    }
}

TEST_F(CliTest, InfoDecodesValuesAndKeepsEachOnOneLine) {
    const Outcome styles = Start({"info", Gen("v20-utf8-styles.mdx")});
    EXPECT_NE(styles.out.find("\nheader.StyleSheet: 1\\n<b><font color=\"#0000FF\">\\n"
                              "</font></b>\\n2\\n<i>\\n</i>\\n3\\n<span class=\"ex\">\\n"
                              "</span>\\n\n"),
              std::string::npos)
        << styles.out;

    // Attributes separated by line feeds and tabs; a title holding a line feed.
    const Outcome wikit = Start({"info", Real("wikit-demo.mdx")});
    EXPECT_EQ(wikit.status, 0);
    EXPECT_NE(wikit.out.find("\nheader.RequiredEngineVersion: 2.0\n"), std::string::npos)
        << wikit.out;
    const Outcome title = Start({"info", Real("mdictutils-out1.mdx")});
    EXPECT_EQ(title.status, 0);
    for (const std::string& line : Lines(title.out)) {
        EXPECT_TRUE(line.find(": ") != std::string::npos) << line;
    }
}

TEST_F(CliTest, FilesThatCannotBeOpenedExit2) {
    const std::string zlib = ReadFile(Gen("v20-utf8-zlib.mdx"));
    WriteFile(Temp("truncated.mdx"), zlib.substr(0, 200));
    std::string damaged = zlib;
    damaged[20] ^= 0x01;  // inside the header text: its checksum no longer matches
    WriteFile(Temp("damaged.mdx"), damaged);
    WriteFile(Temp("empty.mdx"), "");

    WriteFile(Temp("text.mdx"), "This is a text file, not a dictionary.\n");

    struct Case {
        fs::path input;
        const char* notice;  // expected on stderr, or null
        std::string reason;  // the line after the open-failure line, without the file name
    };
    const Case cases[] = {
        {Temp("missing.mdx"), nullptr, "无法打开文件：文件或文件夹不存在"},
        {Temp("empty.mdx"), nullptr, "文件是空的"},
        {Temp("truncated.mdx"), nullptr, "文件头不完整或已损坏"},
        {Temp("damaged.mdx"), "错误：MDX文件头校验错误！\n", "文件头校验错误，文件已损坏"},
        {Temp("text.mdx"), nullptr, "这不是MDict词典文件"},
        {m_dir, nullptr, "无法打开文件：这是一个文件夹"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input.string());
        const Outcome info = Start({"info", c.input});
        EXPECT_EQ(info.status, 2);
        EXPECT_EQ(info.out, "");
        EXPECT_TRUE(info.err.starts_with(c.notice ? c.notice : "错误：")) << info.err;
        EXPECT_NE(info.err.find(c.input.string() + "：" + c.reason + "。"), std::string::npos)
            << info.err;

        // The failure goes to stderr; stdout stays empty.
        const Outcome convert = Start({"convert", "--form=text", c.input, Temp("out.txt")});
        EXPECT_EQ(convert.status, 2);
        EXPECT_EQ(convert.out, "");
        for (const std::string& line : Lines(convert.err))
            EXPECT_TRUE(line.starts_with("错误：")) << line;
        EXPECT_TRUE(convert.err.ends_with("错误：MDX文件打开错误。\n错误：" + c.input.string() +
                                          "：" + c.reason + "。\n"))
            << convert.err;
        if (c.notice) {
            EXPECT_TRUE(convert.err.starts_with(c.notice)) << convert.err;
        }
        EXPECT_FALSE(fs::exists(Temp("out.txt")));
    }
}

// The thread count and the memory budget change nothing in the files.
TEST_F(CliTest, ThreadsOptionKeepsTheOutput) {
    const struct {
        const char* form;
        const char* name;
        const char* file;  // the file compared
    } cases[] = {{"--form=stardict", "sd", ".dict"}, {"--form=text", "text", ""}};
    const std::vector<std::string> threads[2] = {{"--threads=1", "--memory=16777216"},
                                                 {"--threads", "5", "--memory", "4G"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.form);
        std::string bytes[2];
        for (int k = 0; k < 2; ++k) {
            std::vector<std::string> args = {"convert", c.form};
            args.insert(args.end(), threads[k].begin(), threads[k].end());
            const std::string out = c.name + std::to_string(k);
            args.push_back(Gen("v20-utf8-zlib.mdx"));
            args.push_back(Temp(out));
            const Outcome run = Start(args);
            EXPECT_EQ(run.status, 0) << run.err;
            bytes[k] = ReadFile(Temp(out + c.file));
        }
        EXPECT_FALSE(bytes[0].empty());
        EXPECT_EQ(bytes[0], bytes[1]);
    }
}

TEST_F(CliTest, ConvertWritesEachFormAndLogsLikeTheWindow) {
    const std::vector<std::string> head = {"该词典共有39项内容。", "词典内部语言为UTF-8。"};
    struct Case {
        const char* form;
        const char* output;
        std::vector<std::string> files;
        std::vector<std::string> writerLines;
    };
    const Case cases[] = {
        {"--form=stardict",
         "book",
         {"book.idx", "book.dict", "book.ifo"},
         {"正在获取所有的关键词...", "正在对关键词进行排序...", "排序完成，正在写出文件...",
          "其中1项跳转词条写为同义词。",
          "其中1个关键词长于255字节，已截短（StarDict词典的关键词不能更长）。",
          // the figures; the source links to three keywords and two files it lacks
          "词条：38项。", "同义词：1项。", "资源文件：0个。", "无效链接：3处。", "缺失的资源：2处。"}},
        {"--form=text", "book.txt", {"book.txt"}, {}},
        {"--form=source", "book.txt", {"book.txt"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.form);
        const Outcome run = Start({"convert", c.form, Gen("v20-utf8-zlib.mdx"), Temp(c.output)});
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, "");  // no progress line when stderr is not a terminal
        std::vector<std::string> lines = Lines(run.out);
        ASSERT_EQ(lines.size(), head.size() + c.writerLines.size() + 1) << run.out;
        EXPECT_TRUE(IsElapsedLine(lines.back())) << lines.back();
        lines.pop_back();
        std::vector<std::string> expected = head;
        expected.insert(expected.end(), c.writerLines.begin(), c.writerLines.end());
        EXPECT_EQ(lines, expected);
        for (const std::string& file : c.files) {
            EXPECT_TRUE(fs::is_regular_file(Temp(file))) << file;
            EXPECT_GT(fs::file_size(Temp(file)), 0u) << file;
        }
        for (const std::string& file : c.files)
            fs::remove(Temp(file));
    }
    EXPECT_TRUE(ReadFile([&] {
                    Start({"convert", "--form=text", Gen("v20-utf8-zlib.mdx"), Temp("t.txt")});
                    return Temp("t.txt");
                }())
                    .starts_with("\xEF\xBB\xBF"));
}

// Without --name: the header's title, or the input's file name when the title is the
// builder's placeholder.
TEST_F(CliTest, DisplayNameDefaultsToTheTitle) {
    struct Case {
        std::vector<std::string> nameArgs;
        std::string input;
        const char* bookname;
    };
    const Case cases[] = {
        {{}, Gen("v12-gbk-zlib.mdx"), "bookname=Test v12-gbk-zlib.mdx\n"},
        {{}, Real("pzyyll-demov2.mdx"), "bookname=pzyyll-demov2\n"},
        {{"--name=测试 词典"}, Gen("v12-gbk-zlib.mdx"), "bookname=测试 词典\n"},
        {{"--name", "other"}, Gen("v12-gbk-zlib.mdx"), "bookname=other\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"convert", "--force"};
        args.insert(args.end(), c.nameArgs.begin(), c.nameArgs.end());
        args.push_back(c.input);
        args.push_back(Temp("my book"));
        ASSERT_EQ(Start(args).status, 0);
        const std::string ifo = ReadFile(Temp("my book.ifo"));
        EXPECT_NE(ifo.find(c.bookname), std::string::npos) << c.bookname;
        // Its placeholder description, wrapped in markup, is left out as well.
        if (c.input == Real("pzyyll-demov2.mdx").string()) {
            EXPECT_EQ(ifo.find("\ndescription="), std::string::npos) << ifo;
        }
    }
}

TEST_F(CliTest, ScriptOptionsReachTheRun) {
    struct Case {
        const char* fixture;
        std::vector<std::string> options;
        std::vector<std::string> encodingLines;
    };
    const Case cases[] = {
        {"v20-gbk-zlib.mdx", {}, {"词典内部语言为GB2312。"}},
        {"v20-gbk-zlib.mdx",
         {"--simp-to-trad"},
         {"词典内部语言为GB2312。", "程序将自动转化为繁体中文。"}},
        {"v20-big5-zlib.mdx",
         {},
         {"词典内部语言为BIG5(繁体大五码)。", "程序将自动转化为简体中文。"}},
        {"v20-big5-zlib.mdx", {"--no-trad-to-simp"}, {"词典内部语言为BIG5(繁体大五码)。"}},
        // Choosing simplified-to-traditional turns traditional-to-simplified off.
        {"v20-big5-zlib.mdx", {"--simp-to-trad"}, {"词典内部语言为BIG5(繁体大五码)。"}},
        {"v20-utf16-zlib.mdx", {}, {"词典内部语言为UTF-16(UNICODE)。"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"convert", "--form=text", "-f"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(Gen(c.fixture));
        args.push_back(Temp("out.txt"));
        const Outcome run = Start(args);
        EXPECT_EQ(run.status, 0) << c.fixture;
        const std::vector<std::string> lines = Lines(run.out);
        ASSERT_EQ(lines.size(), c.encodingLines.size() + 2) << run.out;
        EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end() - 1), c.encodingLines)
            << c.fixture;
    }
}

TEST_F(CliTest, MarkupAndPhoneticSwitchesReachTheWriter) {
    struct Case {
        const char* fixture;
        const char* option;
        const char* keptOnlyWithOption;  // source text that expansion replaces
    };
    const Case cases[] = {
        {"v20-utf8-styles.mdx", "--no-markup", "`1`headword"},
        {"v20-utf8-zlib.mdx", "--no-phonetic", ">5AplE<"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(
            Start({"convert", "--form=text", "--force", Gen(c.fixture), Temp("on.txt")}).status, 0);
        ASSERT_EQ(
            Start({"convert", "--form=text", "--force", c.option, Gen(c.fixture), Temp("off.txt")})
                .status,
            0);
        EXPECT_EQ(ReadFile(Temp("on.txt")).find(c.keptOnlyWithOption), std::string::npos);
        EXPECT_NE(ReadFile(Temp("off.txt")).find(c.keptOnlyWithOption), std::string::npos)
            << c.option;
    }
}

// The archive of the input's name goes into res/ beside the .ifo unless --no-resources.
TEST_F(CliTest, ResourcesBesideTheDictionaryFollowTheirSwitch) {
    const fs::path input = CopyIn(Gen("v20-utf8-links.mdx"), "links.mdx");
    CopyIn(Gen("v20-utf8-links.mdd"), "links.mdd");
    fs::create_directories(Temp("with"));
    fs::create_directories(Temp("without"));
    ASSERT_EQ(Start({"convert", input, Temp("with/links")}).status, 0);
    EXPECT_TRUE(fs::is_regular_file(Temp("with/res/img/sub/blue.png")));
    ASSERT_EQ(Start({"convert", "--no-resources", input, Temp("without/links")}).status, 0);
    EXPECT_TRUE(fs::is_regular_file(Temp("without/links.ifo")));
    EXPECT_FALSE(fs::exists(Temp("without/res")));
    fs::create_directories(Temp("zip"));
    ASSERT_EQ(Start({"convert", "--res-zip", input, Temp("zip/links")}).status, 0);
    EXPECT_TRUE(fs::is_regular_file(Temp("zip/res.zip")));
    EXPECT_FALSE(fs::exists(Temp("zip/res")));
    EXPECT_EQ(Start({"verify", Temp("zip/links.ifo"), input.string()}).status, 0);
}

// A folder standing where an output file (or its temporary) goes: the file with its reason and
// the writer's line go to stderr, after the lines before on stdout.
TEST_F(CliTest, SynonymAndDictzipSwitchesReachTheWriter) {
    struct Case {
        std::vector<std::string> options;
        std::vector<std::string> present, absent;
    };
    const Case cases[] = {
        {{}, {"book.idx", "book.dict", "book.syn", "book.ifo"}, {"book.dict.dz"}},
        {{"--no-synonyms"}, {"book.idx", "book.dict", "book.ifo"}, {"book.syn", "book.dict.dz"}},
        {{"--dictzip"}, {"book.idx", "book.dict.dz", "book.syn", "book.ifo"}, {"book.dict"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options.empty() ? "" : c.options[0]);
        std::vector<std::string> args = {"convert", "--force"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(Gen("v20-utf8-links.mdx"));
        args.push_back(Temp("book"));
        ASSERT_EQ(Start(args).status, 0);
        for (const std::string& file : c.present) {
            EXPECT_TRUE(fs::is_regular_file(Temp(file))) << file;
        }
        for (const std::string& file : c.absent) {
            EXPECT_FALSE(fs::exists(Temp(file))) << file;
        }
    }
}

// Both spellings of a pair reach the .ifo; a single language stands alone.
TEST_F(CliTest, LanguageReachesTheIfo) {
    const std::pair<const char*, const char*> cases[] = {
        {"--lang=en,zh", "\nlang=en-zh\n"}, {"--lang=en-zh", "\nlang=en-zh\n"}, {"--lang=de", "\nlang=de\n"}};
    for (const auto& [option, line] : cases) {
        ASSERT_EQ(Start({"convert", "--force", option, Gen("v20-utf8-links.mdx"), Temp("book")}).status, 0);
        const std::string ifo = ReadFile(Temp("book.ifo"));
        EXPECT_NE(ifo.find(line), std::string::npos) << option << "\n" << ifo;
    }
}

// verify: 0 for a whole dictionary, 1 with a problem (also in the JSON), 2 when unreadable.
TEST_F(CliTest, VerifyExitsByWhatItFinds) {
    ASSERT_EQ(Start({"convert", Gen("v20-utf8-links.mdx"), Temp("book")}).status, 0);
    Outcome run = Start({"verify", Temp("book.ifo"), Gen("v20-utf8-links.mdx")});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("词条：10\n同义词：5\n"), std::string::npos) << run.out;
    // Without the source its own dangling link is a problem.
    run = Start({"verify", "--json", Temp("book.ifo")});
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_NE(run.out.find("\"kind\": \"link-dangling\""), std::string::npos) << run.out;
    run = Start({"verify", Temp("none.ifo")});
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("无法读取IFO文件"), std::string::npos) << run.err;
    EXPECT_EQ(Start({"verify"}).status, 64);
    EXPECT_EQ(Start({"verify", "--bad", Temp("book.ifo")}).status, 64);
}

TEST_F(CliTest, OutputThatCannotBeCreatedEndsEarlyWithExit1) {
    struct Case {
        const char* form;
        const char* output;
        const char* blocked;  // made a folder
        const char* file;     // named in the failure
        const char* line;
    };
    const Case cases[] = {
        {"--form=stardict", "book", "book.idx", "book.idx", "IDX输出文件创建错误，请换名后重试。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.form);
        fs::create_directory(Temp(c.blocked));
        const Outcome run = Start({"convert", c.form, Gen("v20-utf8-zlib.mdx"), Temp(c.output)});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(Lines(run.out).front(), "该词典共有39项内容。");
        EXPECT_EQ(Lines(run.err),
                  (std::vector<std::string>{
                      "错误：输出文件无法创建：" + Temp(c.file).string() + "（这是一个文件夹）。",
                      std::string("错误：") + c.line}));

        // Quiet: the failures alone.
        const Outcome quiet =
            Start({"convert", "--quiet", c.form, Gen("v20-utf8-zlib.mdx"), Temp(c.output)});
        EXPECT_EQ(quiet.status, 1);
        EXPECT_EQ(quiet.out, "");
        EXPECT_EQ(quiet.err, run.err);
        fs::remove(Temp(c.blocked));
    }

    // A parent that cannot be made (a file stands in the way).
    WriteFile(Temp("file"), "x");
    const Outcome parent =
        Start({"convert", "--form=text", Gen("v20-utf8-zlib.mdx"), Temp("file/sub/book.txt")});
    EXPECT_EQ(parent.status, 1);
    EXPECT_EQ(parent.out, "");
    EXPECT_TRUE(
        parent.err.starts_with("错误：无法建立输出目录：" + Temp("file/sub").string() + "（"))
        << parent.err;
}

// What stands under a temporary's name is not the run's: it is left as it is and the output
// is written under another temporary name.
TEST_F(CliTest, WhatStandsUnderATemporaryNameIsLeftAlone) {
    for (const char* form : {"--form=text", "--form=source"}) {
        SCOPED_TRACE(form);
        fs::create_directory(Temp("book.txt.lexivert-tmp"));
        WriteFile(Temp("book.txt.lexivert-tmp/inside"), "x");
        const Outcome run = Start({"convert", form, Gen("v20-utf8-zlib.mdx"), Temp("book.txt")});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_TRUE(fs::is_regular_file(Temp("book.txt")));
        EXPECT_TRUE(fs::exists(Temp("book.txt.lexivert-tmp/inside")));
        fs::remove_all(Temp("book.txt.lexivert-tmp"));
        fs::remove(Temp("book.txt"));
        fs::remove(Temp("book.txt.Style.txt"));
        for (const auto& entry : fs::directory_iterator(Temp(""))) {
            EXPECT_EQ(entry.path().filename().string().find("lexivert-"), std::string::npos)
                << entry.path();
        }
    }
}

TEST_F(CliTest, QuietPrintsNothingForAGoodRunAndTheOpenFailureForABadOne) {
    const Outcome good = Start({"convert", "-q", Gen("v20-utf8-zlib.mdx"), Temp("book")});
    EXPECT_EQ(good.status, 0);
    EXPECT_EQ(good.out, "");
    EXPECT_EQ(good.err, "");
    EXPECT_TRUE(fs::exists(Temp("book.ifo")));

    const Outcome bad = Start({"convert", "--quiet", Temp("missing.mdx"), Temp("other")});
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.out, "");
    EXPECT_EQ(bad.err, "错误：MDX文件打开错误。\n错误：" + Temp("missing.mdx").string() +
                           "：无法打开文件：文件或文件夹不存在。\n");
}

TEST_F(CliTest, ResourceArchiveIsUnpackedBesideItselfOrIntoTheOutput) {
    const auto expected = Expected("v20-res.mdd");
    for (const char* name : {"res.mdd", "RES2.MDD"}) {
        const fs::path input = CopyIn(Gen("v20-res.mdd"), name);
        const Outcome run = Start({"convert", input});
        EXPECT_EQ(run.status, 0) << run.err;
        const std::vector<std::string> lines = Lines(run.out);
        ASSERT_EQ(lines.size(), 2u) << run.out;
        EXPECT_EQ(lines[0], "该词典为mdd资源文件，共有" +
                                std::to_string(expected["entries"].size()) + "个文件。");
        // An unpack ends with its own words.
        EXPECT_TRUE(lines[1].starts_with("MDD资源文件解包完成，耗时:")) << lines[1];
        const fs::path dir = input.parent_path() / input.stem();
        ASSERT_TRUE(fs::is_directory(dir)) << dir;
        EXPECT_FALSE(fs::is_empty(dir));
    }
    // An OUTPUT given for an archive is the folder it unpacks into, made with its parents;
    // a form does not apply, and the log says so.
    const fs::path input = CopyIn(Gen("v20-res.mdd"), "third.mdd");
    const Outcome form = Start({"convert", "--form=text", input, Temp("a/b/unpacked")});
    EXPECT_EQ(form.status, 0);
    EXPECT_EQ(
        Lines(form.out).front(),
        "资源文件总是解包为文件夹（" + Temp("a/b/unpacked").string() + "），--form 对它不适用。");
    EXPECT_FALSE(fs::exists(Temp("third")));
    EXPECT_EQ(std::distance(fs::directory_iterator(Temp("a/b/unpacked")), fs::directory_iterator{}),
              std::distance(fs::directory_iterator(Temp("res")), fs::directory_iterator{}));
}

// An unpack keeps the files that stand already unless --force: an edited file of an earlier
// unpack, and the res/ files of another dictionary in the same output folder.
TEST_F(CliTest, UnpackKeepsFilesThatStandAlreadyUnlessForced) {
    const fs::path input = CopyIn(Gen("v20-utf8-links.mdd"), "links.mdd");
    ASSERT_EQ(Start({"convert", input}).status, 0);
    const fs::path pic = Temp("links/pic.png");
    const std::string original = ReadFile(pic);
    WriteFile(pic, "edited");
    const Outcome kept = Start({"convert", input});
    EXPECT_EQ(kept.status, 1);
    EXPECT_EQ(ReadFile(pic), "edited");
    EXPECT_NE(kept.err.find("错误：文件已存在，未替换：" + pic.string() + "\n"), std::string::npos)
        << kept.err;
    EXPECT_TRUE(kept.err.ends_with("错误：5个已有的文件未替换（加 --force 可替换）\n")) << kept.err;
    EXPECT_EQ(Start({"convert", "--force", input}).status, 0);
    EXPECT_EQ(ReadFile(pic), original);

    // Two dictionaries with resources of the same name in one folder: the second keeps the
    // first one's res/ file and says so; both dictionaries are written.
    lexivert::testing::MdictWriterOptions writer;
    writer.mdd = true;
    writer.encoding = lexivert::TextEncoding::Utf16;
    for (const std::string name : {"a", "b"}) {
        CopyIn(Gen("v20-utf8-zlib.mdx"), name + ".mdx");
        const std::string key = lexivert::testing::EncodeText("\\pic.png", writer.encoding);
        WriteFile(Temp(name + ".mdd"),
                  lexivert::testing::BuildMdict({{key, "picture of " + name}}, writer).bytes);
    }
    // So with --jobs: the runs that fill the one res/ go in input order, even when the first
    // takes longer (tried a few times).
    std::vector<lexivert::testing::MdictEntry> entries;
    for (int i = 0; i < 100000; ++i)
        entries.push_back({"word" + std::to_string(i), std::string(300, 'a' + i % 26)});
    WriteFile(Temp("a.mdx"), lexivert::testing::BuildMdict(entries, {}).bytes);
    for (const char* jobs : {"", "--jobs=2", "--jobs=2", "--jobs=2"}) {
        SCOPED_TRACE(jobs);
        fs::remove_all(Temp("out"));
        std::vector<std::string> args = {"convert", "--output-dir", Temp("out").string(),
                                         Temp("a.mdx"), Temp("b.mdx")};
        if (*jobs != '\0')
            args.insert(args.begin() + 1, jobs);
        const Outcome both = Start(args);
        EXPECT_EQ(both.status, 1);
        EXPECT_EQ(ReadFile(Temp("out/res/pic.png")), "picture of a");
        EXPECT_NE(both.err.find("错误：文件已存在，未替换：" + Temp("out/res/pic.png").string()),
                  std::string::npos)
            << both.err;
        EXPECT_TRUE(both.err.ends_with("错误：1个已有的文件未替换（加 --force 可替换）\n"))
            << both.err;
        EXPECT_TRUE(fs::is_regular_file(Temp("out/a.ifo")));
        EXPECT_TRUE(fs::is_regular_file(Temp("out/b.ifo")));
    }
}

// An archive named ".mdd" gives no folder name inside --output-dir (not a hidden ".mdd").
TEST_F(CliTest, AnArchiveWithoutAStemNeedsItsFolderNamed) {
    const fs::path archive = CopyIn(Gen("v20-res.mdd"), ".mdd");
    const Outcome run = Start({"convert", "--output-dir=" + Temp("out").string(), archive});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("错误：无法由输入文件名得到输出目录名：" + archive.string()),
              std::string::npos)
        << run.err;
    EXPECT_FALSE(fs::exists(Temp("out/.mdd")));
    EXPECT_EQ(Start({"convert", archive, Temp("named").string()}).status, 0);
    EXPECT_TRUE(fs::is_directory(Temp("named")));
}

TEST_F(CliTest, SeveralInputsGoOnPastAFailure) {
    const fs::path archive = CopyIn(Gen("v20-res.mdd"), "res.mdd");
    const fs::path out = Temp("out");  // created when missing
    const Outcome run = Start({"convert", "--output-dir=" + out.string(), Gen("v20-utf8-zlib.mdx"),
                               Temp("missing.mdx"), archive, Gen("v12-gbk-zlib.mdx")});
    EXPECT_EQ(run.status, 1);
    for (const char* base : {"v20-utf8-zlib", "v12-gbk-zlib"}) {
        for (const char* ext : {".idx", ".dict", ".ifo"}) {
            EXPECT_TRUE(fs::is_regular_file(out / (std::string(base) + ext))) << base << ext;
        }
        EXPECT_NE(ReadFile(out / (std::string(base) + ".ifo"))
                      .find("bookname=Test " + std::string(base) + ".mdx\n"),
                  std::string::npos);
    }
    // The archive unpacks into the output folder as well.
    EXPECT_TRUE(fs::is_directory(out / "res"));
    EXPECT_FALSE(fs::exists(Temp("res")));
    const std::string missingHeading = "==> " + Temp("missing.mdx").string() + " <==\n";
    EXPECT_NE(run.out.find(missingHeading + "==> " + archive.string() + " <==\n"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.err.find("错误：MDX文件打开错误。\n错误：" + Temp("missing.mdx").string() +
                           "：无法打开文件：文件或文件夹不存在。\n"),
              std::string::npos)
        << run.err;

    // Text forms are named NAME.txt; all good gives 0.
    const Outcome text = Start({"convert", "--form", "source", "--output-dir", out.string(),
                                Gen("v20-utf8-styles.mdx"), Gen("v20-gbk-zlib.mdx")});
    EXPECT_EQ(text.status, 0) << text.out;
    EXPECT_TRUE(fs::is_regular_file(out / "v20-utf8-styles.txt"));
    EXPECT_TRUE(fs::is_regular_file(out / "v20-utf8-styles.txt.Style.txt"));
    EXPECT_TRUE(fs::is_regular_file(out / "v20-gbk-zlib.txt"));

    // Of several inputs, failures to open count as failures like any other: 1. A single
    // input that cannot be opened gives 2, with or without an output directory.
    const Outcome none =
        Start({"convert", "--output-dir=" + out.string(), Temp("a.mdx"), Temp("b.mdx")});
    EXPECT_EQ(none.status, 1);
    const Outcome one = Start({"convert", "--output-dir=" + out.string(), Temp("a.mdx")});
    EXPECT_EQ(one.status, 2);

    // Two inputs that would share an output name: the second is refused, not overwritten.
    fs::create_directory(Temp("other"));
    fs::copy_file(Gen("v12-gbk-zlib.mdx"), Temp("other/v20-utf8-zlib.mdx"));
    const Outcome clash = Start({"convert", "--form=text", "--output-dir=" + out.string(),
                                 Gen("v20-utf8-zlib.mdx"), Temp("other/v20-utf8-zlib.mdx")});
    EXPECT_EQ(clash.status, 1);
    EXPECT_TRUE(clash.err.starts_with("错误：")) << clash.err;
    ASSERT_EQ(Start({"convert", "--form=text", Gen("v20-utf8-zlib.mdx"), Temp("ref.txt")}).status,
              0);
    EXPECT_EQ(ReadFile(out / "v20-utf8-zlib.txt"), ReadFile(Temp("ref.txt")));
    EXPECT_EQ(Lines(clash.out).size(), 4u) << clash.out;  // heading and three lines, once
}

// A registered dictionary converts with --user-id and --regcode (or the header's code) and
// is refused with the reason without them.
TEST_F(CliTest, RegisteredDictionaries) {
    const Outcome good = Start({"convert", "--form=text", "--user-id=pzyyll@gmail.com",
                                "--regcode", "366BC489F522542A8976ED39060E7D87",
                                Real("pzyyll-test-engine3-reg.mdx"), Temp("reg.txt")});
    EXPECT_EQ(good.status, 0) << good.err;
    EXPECT_TRUE(fs::exists(Temp("reg.txt")));
    const Outcome header = Start({"convert", "--form=text", "--user-id", "example@example.com",
                                  Gen("v20-utf8-enc1-email.mdx"), Temp("enc1.txt")});
    EXPECT_EQ(header.status, 0) << header.err;

    const Outcome missing = Start({"convert", "--form=text", Real("pzyyll-test-engine3-reg.mdx"),
                                   Temp("none.txt")});
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(missing.err.find("错误：" + Real("pzyyll-test-engine3-reg.mdx").string() + "："),
              std::string::npos);
    EXPECT_NE(missing.err.find("注册码"), std::string::npos) << missing.err;
    EXPECT_NE(missing.err.find("电子邮件地址"), std::string::npos) << missing.err;
    EXPECT_FALSE(fs::exists(Temp("none.txt")));

    // info takes the same registration; the header's code is used when none is given.
    const Outcome info = Start({"info", "--user-id=pzyyll@gmail.com", "--regcode",
                                "366BC489F522542A8976ED39060E7D87",
                                Real("pzyyll-test-engine3-reg.mdx")});
    EXPECT_EQ(info.status, 0) << info.err;
    EXPECT_NE(info.out.find("engine: 3.0\n"), std::string::npos) << info.out;
    const Outcome infoHeader =
        Start({"info", "--user-id", "example@example.com", Gen("v20-utf8-enc1-email.mdx")});
    EXPECT_EQ(infoHeader.status, 0) << infoHeader.err;
    // Without the code: what the header says, so that the user sees what the code is bound
    // to, then the reason.
    const struct {
        const char* fixture;
        const char* engine;
        const char* encrypted;
    } registered[] = {{"pzyyll-test-engine3-reg.mdx", "engine: 3.0", "encrypted: 0"},
                      {"pzyyll-demov2_reg.mdx", "engine: 2.0", "encrypted: 3"}};
    for (const auto& c : registered) {
        SCOPED_TRACE(c.fixture);
        const Outcome infoMissing = Start({"info", Real(c.fixture)});
        EXPECT_EQ(infoMissing.status, 2);
        EXPECT_NE(infoMissing.err.find("注册码"), std::string::npos) << infoMissing.err;
        const std::vector<std::string> lines = Lines(infoMissing.out);
        ASSERT_GE(lines.size(), 4u) << infoMissing.out;
        EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 3),
                  (std::vector<std::string>{c.engine, "encoding: UTF-8", c.encrypted}));
        EXPECT_NE(infoMissing.out.find("\nheader.RegisterBy: EMail\n"), std::string::npos)
            << infoMissing.out;
        EXPECT_EQ(infoMissing.out.find("entries:"), std::string::npos) << infoMissing.out;
    }
}

TEST_F(CliTest, OutputThatIsTheInputIsRefused) {
    const fs::path input = CopyIn(Gen("v20-utf8-zlib.mdx"), "dict.txt");
    const std::string before = ReadFile(input);
    for (const char* form : {"--form=text", "--form=source"}) {
        const Outcome run = Start({"convert", form, input, input});
        EXPECT_EQ(run.status, 64) << form;
        EXPECT_EQ(ReadFile(input), before) << form;
    }
    const Outcome batch = Start({"convert", "--form=text", "--output-dir", m_dir.string(), input});
    EXPECT_EQ(batch.status, 1);
    EXPECT_EQ(ReadFile(input), before);
}

// A stopped run says so on stderr (quiet, that line is all it prints), cleans up, and then
// ends by the signal that stopped it, so that a shell loop stops too (130, 143).
TEST_F(CliTest, InterruptStopsTheRunAndEndsByTheSignal) {
    // A dictionary whose text output is far larger than the writer's buffer, written into a
    // pipe: the run cannot finish before this test has read the pipe to its end.
    std::vector<lexivert::testing::MdictEntry> entries;
    for (int i = 0; i < 20000; ++i) {
        entries.push_back({"word" + std::to_string(i), std::string(500, 'a' + i % 26)});
    }
    WriteFile(Temp("big.mdx"), lexivert::testing::BuildMdict(entries, {}).bytes);
    const fs::path pipe = Temp("pipe.txt");
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    const std::string stopped =
        "错误：转化已停止，未写出输出文件：" + Temp("big.mdx").string() + "\n";

    for (const auto& [quiet, sig] : {std::pair{false, SIGINT}, std::pair{true, SIGTERM}}) {
        SCOPED_TRACE(quiet ? "quiet" : "");
        std::vector<std::string> args = {"convert", "--form=text", Temp("big.mdx"), pipe};
        if (quiet)
            args.insert(args.begin() + 1, "-q");
        const pid_t pid = Spawn(args);
        ASSERT_GT(pid, 0);
        const int fd = open(pipe.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        char buffer[65536];
        ASSERT_EQ(read(fd, buffer, 1), 1);  // the writer is under way
        kill(pid, sig);
        std::size_t total = 1;
        for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
            total += static_cast<std::size_t>(n);
        close(fd);
        const Outcome run = Wait(pid);

        EXPECT_EQ(run.status, 128 + sig);
        EXPECT_LT(total, entries.size() * 500);
        EXPECT_EQ(run.err, stopped);
        const std::vector<std::string> lines = Lines(run.out);
        if (quiet) {
            EXPECT_EQ(run.out, "");
        } else {
            ASSERT_FALSE(lines.empty());
            EXPECT_FALSE(IsElapsedLine(lines.back())) << run.out;
        }
    }
}

// Without OUTPUT a dictionary's files go beside it, named after it.
TEST_F(CliTest, WithoutOutputTheFilesGoBesideTheInput) {
    const fs::path input = CopyIn(Gen("v20-utf8-zlib.mdx"), "zlib.mdx");
    ASSERT_EQ(Start({"convert", input}).status, 0);
    for (const char* file : {"zlib.idx", "zlib.dict", "zlib.ifo", "zlib.syn"})
        EXPECT_TRUE(fs::is_regular_file(Temp(file))) << file;
    ASSERT_EQ(Start({"convert", "--form=text", input}).status, 0);
    EXPECT_TRUE(fs::is_regular_file(Temp("zlib.txt")));
}

// A run that cannot open its input leaves no folder behind that it made for its output.
TEST_F(CliTest, AFailedOpenLeavesNoFolder) {
    EXPECT_EQ(Start({"convert", Temp("nosuch.mdx"), Temp("o/")}).status, 2);
    EXPECT_EQ(Start({"convert", Temp("nosuch.mdd"), Temp("a/b/unpacked")}).status, 2);
    EXPECT_EQ(Start({"convert", "--output-dir", Temp("d/e"), Temp("nosuch.mdx")}).status, 2);
    for (const char* folder : {"o", "a", "d"})
        EXPECT_FALSE(fs::exists(Temp(folder))) << folder;
    // A folder that stood already stays.
    fs::create_directory(Temp("kept"));
    EXPECT_EQ(Start({"convert", Temp("nosuch.mdx"), Temp("kept/new/")}).status, 2);
    EXPECT_TRUE(fs::is_directory(Temp("kept")));
    EXPECT_FALSE(fs::exists(Temp("kept/new")));
}

// Where the files of a run go for each kind of OUTPUT; missing folders are made.
TEST_F(CliTest, OutputsAreNamedAfterTheInputInAFolderAndExtensionsAreNotDoubled) {
    fs::create_directory(Temp("dir"));
    struct Case {
        const char* form;
        std::string output;
        std::vector<std::string> files;  // relative to the temporary directory
    };
    // The fixture has a redirect, so a StarDict export writes a .syn too.
    const Case cases[] = {
        {"stardict",
         "trail/",
         {"trail/zlib.idx", "trail/zlib.dict", "trail/zlib.ifo", "trail/zlib.syn"}},
        {"stardict", "dir", {"dir/zlib.idx", "dir/zlib.dict", "dir/zlib.ifo", "dir/zlib.syn"}},
        {"stardict",
         "sd2/book.ifo",
         {"sd2/book.idx", "sd2/book.dict", "sd2/book.ifo", "sd2/book.syn"}},
        {"stardict",
         "sd3/book.idx",
         {"sd3/book.idx", "sd3/book.dict", "sd3/book.ifo", "sd3/book.syn"}},
        {"stardict",
         "sd4/book.dict",
         {"sd4/book.idx", "sd4/book.dict", "sd4/book.ifo", "sd4/book.syn"}},
        {"stardict",
         "new/dir/b",
         {"new/dir/b.idx", "new/dir/b.dict", "new/dir/b.ifo", "new/dir/b.syn"}},
        {"text", "t/", {"t/zlib.txt"}},
        {"text", "t2/book.txt", {"t2/book.txt"}},
        {"source", "s/", {"s/zlib.txt"}},
    };
    const fs::path input = CopyIn(Gen("v20-utf8-zlib.mdx"), "zlib.mdx");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        const fs::path before = Temp(fs::path(c.files[0]).parent_path().string());
        const std::size_t existing =
            fs::is_directory(before)
                ? std::distance(fs::directory_iterator(before), fs::directory_iterator{})
                : 0;
        const Outcome run =
            Start({"convert", std::string("--form=") + c.form, input, Temp(c.output)});
        ASSERT_EQ(run.status, 0) << run.err;
        for (const std::string& file : c.files)
            EXPECT_TRUE(fs::is_regular_file(Temp(file))) << file;
        // Nothing else beside them: no temporaries, no lock, no doubled names.
        EXPECT_EQ(std::distance(fs::directory_iterator(before), fs::directory_iterator{}),
                  existing + c.files.size());
    }
}

// An existing output is kept unless --force: the run refuses before it starts.
TEST_F(CliTest, ExistingOutputsAreKeptWithoutForce) {
    struct Case {
        const char* form;
        const char* output;
        const char* existing;
        const char* replaced;  // what --force puts in place
    };
    const Case cases[] = {
        {"--form=stardict", "sd1", "sd1.ifo", "sd1.ifo"},
        {"--form=stardict", "sd2", "sd2.dict", "sd2.ifo"},
        {"--form=text", "t.txt", "t.txt", "t.txt"},
        {"--form=source", "s.txt", "s.txt.Style.txt", "s.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.existing);
        WriteFile(Temp(c.existing), "mine");
        const Outcome kept = Start({"convert", c.form, Gen("v20-utf8-zlib.mdx"), Temp(c.output)});
        EXPECT_EQ(kept.status, 1);
        EXPECT_EQ(kept.out, "");
        EXPECT_EQ(kept.err, "错误：输出文件已存在，未转化：" + Temp(c.existing).string() +
                                "（加 --force 可替换）\n");
        EXPECT_EQ(ReadFile(Temp(c.existing)), "mine");

        const Outcome forced =
            Start({"convert", "--force", c.form, Gen("v20-utf8-zlib.mdx"), Temp(c.output)});
        EXPECT_EQ(forced.status, 0) << forced.err;
        EXPECT_NE(ReadFile(Temp(c.replaced)), "mine");
    }
}

// A run that reads past entries it cannot read completes its output but exits 1.
TEST_F(CliTest, EntryFailuresExit1AndKeepTheOutput) {
    lexivert::testing::MdictWriterOptions writer;
    writer.recordCompression = 0;
    writer.recordBlockSize = 1;  // one record per block
    auto image = lexivert::testing::BuildMdict({{"a", "1"}, {"b", "2"}, {"c", "3"}}, writer);
    image.bytes[image.layout.recordBlockPos.at(1) + 8] ^= 0x55;  // the checksum of "b" fails
    WriteFile(Temp("damaged.mdx"), image.bytes);
    const Outcome run = Start({"convert", "--form=text", Temp("damaged.mdx"), Temp("out.txt")});
    EXPECT_EQ(run.status, 1);
    // The last line gives the count of failures; the damage is named once, on stderr.
    EXPECT_TRUE(std::regex_match(Lines(run.out).back(),
                                 std::regex("MDX文件转化完成，耗时:[0-9]+秒；其中1处失败，见上。")))
        << run.out;
    EXPECT_NE(run.err.find("错误：正文内容第2项获取失败。\n"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("错误：输入文件不完整或已损坏：" + Temp("damaged.mdx").string() +
                           "；输出已写出，但缺少读取失败的内容。\n"),
              std::string::npos)
        << run.err;
    const std::string text = ReadFile(Temp("out.txt"));
    EXPECT_NE(text.find("a\t1"), std::string::npos);
    EXPECT_NE(text.find("c\t3"), std::string::npos);
}

// A dictionary of which every record fails, so that each entry prints a failure line; with
// stderr in a pipe that the test reads only when it wants to, the run waits at a known place.
class CliStopTest : public CliTest {
  protected:
    void SetUp() override {
        CliTest::SetUp();
        lexivert::testing::MdictWriterOptions writer;
        writer.recordCompression = 0;
        writer.recordBlockSize = 1;
        std::vector<lexivert::testing::MdictEntry> entries;
        for (int i = 0; i < 4000; ++i)
            entries.push_back({"w" + std::to_string(100000 + i), "article"});
        auto image = lexivert::testing::BuildMdict(entries, writer);
        for (std::uint64_t pos : image.layout.recordBlockPos)
            image.bytes[pos + 8] ^= 0x55;
        WriteFile(Temp("failing.mdx"), image.bytes);
    }

    // Starts a run whose stderr goes into a pipe; returns once the run has printed a
    // failure, that is, once the writer is under way with its output open.
    pid_t StartHeld(const std::vector<std::string>& args, int& errFd) {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addclose(&actions, fds[1]);
        std::vector<std::string> all{LEXIVERT_CLI_PATH};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : all)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        EXPECT_EQ(posix_spawn(&pid, LEXIVERT_CLI_PATH, &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        errFd = fds[0];
        char c;
        EXPECT_EQ(read(errFd, &c, 1), 1);
        return pid;
    }

    // Reads the pipe to its end and returns the exit status (or 128 + signal).
    static int Finish(pid_t pid, int errFd) {
        char buffer[65536];
        while (read(errFd, buffer, sizeof buffer) > 0) {
        }
        close(errFd);
        int wstatus = 0;
        waitpid(pid, &wstatus, 0);
        return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    }

    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(m_dir)) {
            const std::string name = entry.path().filename().string();
            if (name != "failing.mdx" && !name.starts_with(".std"))
                names.push_back(name);
        }
        std::sort(names.begin(), names.end());
        return names;
    }
};

// While one run holds an output, a second run for it is refused; SIGTERM ends the first and
// removes its temporaries and its lock. (The StarDict form ends at the first failed record, so
// it cannot be held this way; its files go through the same output set.)
TEST_F(CliStopTest, SigtermLeavesNothingAndASecondRunIsRefused) {
    for (const char* form : {"--form=text", "--form=source"}) {
        SCOPED_TRACE(form);
        int errFd = -1;
        const pid_t pid = StartHeld({"convert", form, Temp("failing.mdx"), Temp("out")}, errFd);
        ASSERT_GT(pid, 0);
        EXPECT_FALSE(Names().empty());  // the temporaries and the lock

        const Outcome second = Start({"convert", form, Gen("v20-utf8-zlib.mdx"), Temp("out")});
        EXPECT_EQ(second.status, 1);
        EXPECT_NE(second.err.find("错误：输出文件正由另一个转化写出："), std::string::npos)
            << second.err;

        kill(pid, SIGTERM);
        EXPECT_EQ(Finish(pid, errFd), 128 + SIGTERM);
        EXPECT_EQ(Names(), std::vector<std::string>{});
    }
}

// A run killed outright leaves only its temporaries and its lock, recognisable by name; the
// next run for the same output clears them.
TEST_F(CliStopTest, TheNextRunClearsWhatAKilledRunLeft) {
    int errFd = -1;
    const pid_t pid =
        StartHeld({"convert", "--form=text", Temp("failing.mdx"), Temp("out.txt")}, errFd);
    ASSERT_GT(pid, 0);
    kill(pid, SIGKILL);
    EXPECT_EQ(Finish(pid, errFd), 128 + SIGKILL);
    EXPECT_EQ(Names(), (std::vector<std::string>{"out.txt.lexivert-lock", "out.txt.lexivert-tmp"}));

    const Outcome next =
        Start({"convert", "--form=text", Gen("v20-utf8-zlib.mdx"), Temp("out.txt")});
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(Names(), std::vector<std::string>{"out.txt"});
}

}  // namespace

namespace {

// A resource archive of `count` files of `size` bytes each, filled with `fill`.
void WriteResourceArchive(const fs::path& path, int count, std::size_t size, char fill) {
    std::vector<lexivert::testing::MdictEntry> entries;
    for (int i = 0; i < count; ++i) {
        const std::string name = "\\r" + std::to_string(i) + ".png";
        std::string utf16;
        for (char c : name) {
            utf16 += c;
            utf16 += '\0';
        }
        entries.push_back({utf16, std::string(size, fill) + std::to_string(i)});
    }
    lexivert::testing::MdictWriterOptions writer;
    writer.mdd = true;
    writer.encoding = lexivert::TextEncoding::Utf16;
    WriteFile(path, lexivert::testing::BuildMdict(entries, writer).bytes);
}

// Every file beneath `dir` but our own temporaries and locks, with its bytes.
std::map<std::string, std::string> OutputFilesOf(const fs::path& dir) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        const std::string name = fs::relative(entry.path(), dir).string();
        if (entry.is_regular_file() && name.find("lexivert-") == std::string::npos)
            files[name] = ReadFile(entry.path());
    }
    return files;
}

}  // namespace

// A --force rerun with res/ killed at random points leaves the earlier dictionary and its
// res/ exactly as they were, or (killed after its commit) the whole new set. The next run
// without --force clears the killed runs' leftovers before it refuses the existing output.
TEST_F(CliTest, AKilledForceRerunLeavesTheEarlierSetWhole) {
    const fs::path input = CopyIn(Gen("v20-utf8-zlib.mdx"), "book.mdx");
    WriteResourceArchive(Temp("book.mdd"), 40, 256 << 10, 'a');
    fs::create_directory(Temp("out"));
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(Start({"convert", input.string(), Temp("out/book").string()}).status, 0);
    const auto took = std::chrono::steady_clock::now() - started;
    const auto before = OutputFilesOf(Temp("out"));
    ASSERT_EQ(before.count("res/r39.png"), 1u);

    WriteResourceArchive(Temp("book.mdd"), 40, 256 << 10, 'b');
    std::mt19937 random(12345);
    const auto span = std::chrono::duration_cast<std::chrono::microseconds>(took).count();
    int earlier = 0;
    for (int trial = 0; trial < 20; ++trial) {
        const pid_t pid = Spawn({"convert", "--force", input.string(), Temp("out/book").string()});
        ASSERT_GT(pid, 0);
        std::this_thread::sleep_for(std::chrono::microseconds(
            std::uniform_int_distribution<long long>(0, std::max<long long>(span, 1))(random)));
        kill(pid, SIGKILL);
        Wait(pid);
        // The next run for the output takes its lock first, which rolls back a commit the
        // kill cut short (then it refuses: the outputs stand).
        ASSERT_EQ(Start({"convert", input.string(), Temp("out/book").string()}).status, 1);
        const auto now = OutputFilesOf(Temp("out"));
        if (now == before) {
            ++earlier;
            continue;
        }
        // Killed after its commit: the new set, whole; the earlier one is put back for the
        // next trial.
        ASSERT_EQ(now.size(), before.size()) << "trial " << trial;
        ASSERT_EQ(now.at("book.ifo"), before.at("book.ifo"));
        for (int i = 0; i < 40; ++i) {
            const std::string name = "res/r" + std::to_string(i) + ".png";
            ASSERT_EQ(now.at(name), std::string(256 << 10, 'b') + std::to_string(i))
                << "trial " << trial << " " << name;
        }
        for (const auto& [name, bytes] : before)
            WriteFile(Temp("out") / name, bytes);
    }
    EXPECT_GT(earlier, 0);

    const Outcome refused = Start({"convert", input.string(), Temp("out/book").string()});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(OutputFilesOf(Temp("out")), before);
    for (const auto& entry : fs::recursive_directory_iterator(Temp("out")))
        EXPECT_EQ(entry.path().filename().string().find("lexivert-"), std::string::npos)
            << entry.path();
}

// --jobs converts several inputs at once: the same outputs and the same lines as one at a time,
// each input's lines together, then a table with each input's exit status and reason.
TEST_F(CliTest, JobsConvertSeveralInputsAtOnce) {
    const fs::path archive = CopyIn(Gen("v20-res.mdd"), "res.mdd");
    fs::create_directory(Temp("other"));
    fs::copy_file(Gen("v12-gbk-zlib.mdx"), Temp("other/v20-utf8-zlib.mdx"));
    const std::vector<std::string> inputs = {Gen("v20-utf8-zlib.mdx"), Temp("missing.mdx"),
                                             Gen("v12-gbk-zlib.mdx"), archive,
                                             Temp("other/v20-utf8-zlib.mdx"),
                                             Gen("v20-gbk-zlib.mdx")};
    const std::vector<int> statuses = {0, 2, 0, 0, 1, 0};
    // The lines of each heading, and the table's rows by input.
    auto blocks = [](const std::string& out) {
        std::map<std::string, std::string> found;
        std::string heading;
        for (const std::string& line : Lines(out)) {
            if (line.starts_with("==> "))
                heading = line;
            else if (line.starts_with("输入 "))
                heading = "table";
            else
                found[heading] += line + "\n";
        }
        return found;
    };
    std::vector<std::string> serial = {"convert", "--form=text", "--output-dir",
                                       Temp("out").string()};
    serial.insert(serial.end(), inputs.begin(), inputs.end());
    const Outcome one = Start(serial);
    const auto files = OutputFilesOf(Temp("out"));
    for (const char* jobs : {"--jobs=1", "--jobs=4"}) {
        SCOPED_TRACE(jobs);
        fs::remove_all(Temp("out"));
        std::vector<std::string> args = {"convert", "--form=text", jobs, "--threads=3",
                                         "--output-dir", Temp("out").string()};
        args.insert(args.end(), inputs.begin(), inputs.end());
        const Outcome run = Start(args);
        EXPECT_EQ(run.status, one.status);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(OutputFilesOf(Temp("out")), files);
        auto got = blocks(run.out);
        const std::vector<std::string> rows = Lines(got["table"]);
        got.erase("table");
        EXPECT_EQ(got, blocks(one.out)) << run.out;
        ASSERT_EQ(rows.size(), inputs.size()) << run.out;
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            std::istringstream row(rows[i]);
            std::string input, form, entries, time, status;
            row >> input >> form >> entries >> time >> status;
            EXPECT_EQ(input, inputs[i]);
            EXPECT_EQ(form, i == 3 ? "解包" : "text");
            EXPECT_EQ(status, std::to_string(statuses[i])) << rows[i];
        }
        EXPECT_NE(rows[0].find(" 39 "), std::string::npos) << rows[0];
        EXPECT_NE(rows[1].find("无法打开文件"), std::string::npos) << rows[1];
        EXPECT_NE(rows[4].find("重名"), std::string::npos) << rows[4];
        // The failure lines are those of one at a time, in some order.
        std::vector<std::string> errors = Lines(run.err), serialErrors = Lines(one.err);
        std::sort(errors.begin(), errors.end());
        std::sort(serialErrors.begin(), serialErrors.end());
        EXPECT_EQ(errors, serialErrors);
    }
}

// SIGTERM stops every running input of a batch and starts no other; the batch cleans up, lists
// each input with the status it ended with, and ends by the signal as one run does.
TEST_F(CliTest, ASignalStopsEveryJobOfABatch) {
    std::vector<lexivert::testing::MdictEntry> entries;
    for (int i = 0; i < 20000; ++i)
        entries.push_back({"word" + std::to_string(i), std::string(500, 'a' + i % 26)});
    const std::string bytes = lexivert::testing::BuildMdict(entries, {}).bytes;
    std::vector<std::string> args = {"convert", "--form=text", "--jobs=2", "--threads=2",
                                     "--output-dir", Temp("out").string()};
    for (int k = 0; k < 8; ++k) {
        WriteFile(Temp("big" + std::to_string(k) + ".mdx"), bytes);
        args.push_back(Temp("big" + std::to_string(k) + ".mdx").string());
    }
    const pid_t pid = Spawn(args);
    ASSERT_GT(pid, 0);
    // Under way once a run has put its output under a temporary name.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool started = false;
    while (!started && std::chrono::steady_clock::now() < until) {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(Temp("out"), ec))
            started = started || entry.path().string().ends_with(".lexivert-tmp");
        if (!started)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ASSERT_TRUE(started);
    kill(pid, SIGTERM);
    const Outcome run = Wait(pid);
    EXPECT_EQ(run.status, 128 + SIGTERM);
    // Nothing half written stays, and no input after the stop was begun.
    std::size_t written = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(Temp("out"), ec)) {
        EXPECT_EQ(entry.path().string().find("lexivert-"), std::string::npos) << entry.path();
        ++written;
    }
    EXPECT_LT(written, 8u);
    std::size_t stopped = 0;
    for (const std::string& line : Lines(run.out)) {
        if (line.starts_with(Temp("big").string()) && line.find(" 143 ") != std::string::npos)
            ++stopped;
    }
    EXPECT_EQ(stopped, 8 - written) << run.out;
    EXPECT_NE(run.err.find("已停止，未转化：" + Temp("big7.mdx").string()), std::string::npos)
        << run.err;
}
