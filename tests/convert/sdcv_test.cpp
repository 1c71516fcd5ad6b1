// SPDX-License-Identifier: GPL-3.0-or-later
// A StarDict export read by a real StarDict client (Debian's sdcv).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "tests/convert/test_util.h"
#include "text/keyword_sort.h"

namespace lexivert::testing {
namespace {

std::string Capture(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return out;
    }
    std::array<char, 4096> buffer;
    std::size_t n;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
        out.append(buffer.data(), n);
    }
    ::pclose(pipe);
    return out;
}

class ConvertSdcvTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(std::system("command -v sdcv >/dev/null 2>&1"), 0)
            << "sdcv is not installed (Debian package sdcv); it is needed to check the "
               "StarDict export with a real client";
        ASSERT_EQ(::mkdir(m_dir.File("dic").c_str(), 0755), 0);
    }

    // Exports a shared fixture as StarDict into DIR/dic/NAME.{idx,dict,ifo}.
    void Export(const std::string& fixture, const std::string& name, bool dictzip = false) {
        ConvertOptions options;
        options.inputPath = FixturePath(fixture);
        options.outputPath = m_dir.File("dic/" + name);
        options.bookName = name;
        options.dictzip = dictzip;
        RunOutcome run = RunConversion(options);
        ASSERT_EQ(run.result, RunResult::Completed) << run.progress.log.back();
    }

    // What sdcv finds for `word` in dictionary `name`: (word, definition) of each result.
    std::vector<std::pair<std::string, std::string>> Results(const std::string& name,
                                                             const std::string& word) {
        const std::string command = "HOME='" + m_dir.Path() + "' sdcv -n -x -e -j --utf8-input " +
                                    "--utf8-output --data-dir '" + m_dir.Path() + "' -u '" + name +
                                    "' '" + word + "' 2>&1";
        const std::string out = Capture(command);
        std::vector<std::pair<std::string, std::string>> found;
        nlohmann::json results = nlohmann::json::parse(out, nullptr, false);
        EXPECT_TRUE(results.is_array()) << out;
        if (!results.is_array()) {
            return found;
        }
        for (const auto& result : results) {
            found.emplace_back(result.value("word", ""), result.value("definition", ""));
        }
        return found;
    }

    // Definitions that sdcv finds under `word` itself in dictionary `name`.
    std::vector<std::string> LookUp(const std::string& name, const std::string& word) {
        std::vector<std::string> definitions;
        for (const auto& [found, definition] : Results(name, word)) {
            if (found == word) {
                definitions.push_back(definition);
            }
        }
        return definitions;
    }

    TempDir m_dir;
};

bool AnyContains(const std::vector<std::string>& texts, const std::string& part) {
    for (const std::string& text : texts) {
        if (text.find(part) != std::string::npos) {
            return true;
        }
    }
    return false;
}

TEST_F(ConvertSdcvTest, FindsWordsOfAnExportedDictionary) {
    Export("gen/v20-utf8-zlib.mdx", "utf8fixture");
    Export("gen/v20-gbk-zlib.mdx", "gbkfixture");

    auto apple = LookUp("utf8fixture", "apple");
    EXPECT_TRUE(AnyContains(apple, "a round fruit.")) << ::testing::PrintToString(apple);
    EXPECT_TRUE(AnyContains(apple, "href=\"bword://pear\"")) << ::testing::PrintToString(apple);
    auto company = LookUp("utf8fixture", "Apple");
    EXPECT_TRUE(AnyContains(company, "a company")) << ::testing::PrintToString(company);

    auto china = LookUp("gbkfixture", "中国");
    EXPECT_TRUE(AnyContains(china, "名词：国家。")) << ::testing::PrintToString(china);
}

// A redirect is found through the synonym file and shows the article it names, with plain
// and with dictzip articles.
TEST_F(ConvertSdcvTest, RedirectsShowTheirTargetArticle) {
    for (const bool dictzip : {false, true}) {
        SCOPED_TRACE(dictzip);
        const std::string name = dictzip ? "zipped" : "plain";
        Export("gen/v20-utf8-links.mdx", name, dictzip);
        const auto alpha = LookUp(name, "alpha");
        ASSERT_EQ(alpha.size(), 1u);
        const struct {
            const char* redirect;
            const char* target;
        } cases[] = {{"beta", "alpha"}, {"gamma", "alpha"}, {"epsilon", "alpha"}, {"中文", "汉字"}};
        for (const auto& c : cases) {
            SCOPED_TRACE(c.redirect);
            const auto found = Results(name, c.redirect);
            ASSERT_FALSE(found.empty());
            EXPECT_EQ(found.front().first, c.target);
            EXPECT_EQ(found.front().second, LookUp(name, c.target).front());
        }
        // A missing target becomes a link to it.
        EXPECT_TRUE(AnyContains(LookUp(name, "delta"), R"(<a href="bword://nowhere">nowhere</a>)"));
    }
}

// The redirects of an exported dictionary as its text form shows them: keyword and target.
std::vector<std::pair<std::string, std::string>> RedirectsOf(const std::string& fixture,
                                                             const TempDir& dir) {
    ConvertOptions options;
    options.inputPath = FixturePath(fixture);
    options.outputPath = dir.File("text.txt");
    options.outputForm = OutputForm::Utf8Text;
    std::vector<std::pair<std::string, std::string>> redirects;
    if (RunConversion(options).result != RunResult::Completed) {
        return redirects;
    }
    const std::string text = ReadFileBytes(options.outputPath);
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find("\r\n", at);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string line = text.substr(at, end - at);
        at = end + 2;
        const std::size_t tab = line.find('\t');
        const std::string mark = "@@@LINK=";
        if (tab == std::string::npos || line.compare(tab + 1, mark.size(), mark) != 0) {
            continue;
        }
        std::string target = line.substr(tab + 1 + mark.size());
        target = target.substr(0, target.find("\\n"));  // escaped line break
        target = target.substr(0, target.find("\\r"));
        while (!target.empty() && (target.back() == ' ' || target.back() == '\t')) {
            target.pop_back();
        }
        std::string keyword = line.substr(0, tab);
        if (keyword.starts_with("\xEF\xBB\xBF")) {
            keyword.erase(0, 3);
        }
        redirects.emplace_back(keyword, target);
    }
    return redirects;
}

// Every real dictionary that can be read: each redirect leads sdcv to its target article.
TEST_F(ConvertSdcvTest, FollowsTheRedirectsOfTheRealDictionaries) {
    std::size_t followed = 0;
    for (const auto& file : std::filesystem::directory_iterator(FixturePath("real"))) {
        if (file.path().extension() != ".mdx") {
            continue;
        }
        const std::string fixture = "real/" + file.path().filename().string();
        const auto redirects = RedirectsOf(fixture, m_dir);
        if (redirects.empty()) {
            continue;
        }
        SCOPED_TRACE(fixture);
        const std::string name = file.path().stem().string();
        Export(fixture, name);
        for (const auto& [keyword, target] : redirects) {
            SCOPED_TRACE(keyword + " -> " + target);
            const auto found = Results(name, keyword);
            ASSERT_FALSE(found.empty());
            for (const auto& [word, definition] : found) {
                EXPECT_EQ(definition.find("@@@LINK="), std::string::npos) << definition;
                EXPECT_FALSE(LookUp(name, word).empty()) << word;
            }
            // A direct target is found under its own keyword (in any ASCII case); a chained
            // one under the article's.
            const bool chained = std::any_of(redirects.begin(), redirects.end(),
                                             [&](const auto& r) { return r.first == target; });
            if (!chained) {
                EXPECT_FALSE(KeywordLess(found.front().first, target) ||
                             KeywordLess(target, found.front().first))
                    << found.front().first;
            }
            ++followed;
        }
    }
    EXPECT_GE(followed, 4u);  // pzyyll-demov2 and the three whistooy dictionaries at least
}

// Styled articles as the dictionary means them: no closing markup after an article that
// opened no style, codes out of table order closed in turn, a CR LF style sheet applied,
// and an in-page anchor kept in the page.
TEST_F(ConvertSdcvTest, StyledArticlesShowNoStrayMarkup) {
    Export("gen/v20-utf8-styles-crlf2.mdx", "crlf2");
    Export("gen/v20-utf8-links.mdx", "links");
    const struct {
        const char* dictionary;
        const char* word;
        const char* definition;
    } cases[] = {
        {"crlf2", "styled-nocode", "an article without codes"},
        {"crlf2", "styled", "<b>headword</b><i> n. </i><span class=\"ex\">an example</span>"},
        {"links", "reorder",
         "<i>italic first</i><b>then bold</b>after an unknown code<span "
         "class=\"ex\">example</span>"},
        {"links", "汉字", "<b>汉字</b><b> the same code twice</b>"},
        {"links", "plain", "no codes at all"},
        {"links", "anchors",
         "<a href=\"#sec\">top</a> <a href=\"bword://alpha#sec\">alpha</a> <a "
         "href=\"bword://beta\">beta</a> <a name=\"sec\">here</a>"},
    };
    for (const auto& c : cases) {
        // sdcv puts a line break before each definition.
        EXPECT_EQ(LookUp(c.dictionary, c.word),
                  std::vector<std::string>{"\n" + std::string(c.definition)})
            << c.word;
    }
}

// Keywords that sdcv could not find as the dictionary stores them: ends trimmed, a cut keyword
// by its first 255 bytes, a redirect to a target with a trailing U+3000, and the traditional
// spelling of a BIG5 keyword that the conversion simplified.
TEST_F(ConvertSdcvTest, FindsKeywordsAsReadersLookThemUp) {
    Export("gen/v20-utf8-wild.mdx", "wild");
    const struct {
        std::string word;
        const char* definition;
    } cases[] = {
        {"吹熄", "blow out"},
        {"lead", "two blanks before the keyword"},
        {"crlf-key", "a keyword ending in CR LF"},
        {"破铜烂铁", "an ideographic space after the keyword"},
        {std::string(255, 'x'), "a 300-byte ASCII keyword"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word.substr(0, 16));
        const auto found = Results("wild", c.word);
        ASSERT_FALSE(found.empty());
        EXPECT_TRUE(found.front().second.find(c.definition) != std::string::npos)
            << found.front().second;
    }

    MdictWriterOptions big5;
    big5.encoding = TextEncoding::Big5;
    const std::string input = m_dir.File("big5.mdx");
    WriteDictionary(input, Entries({{"中國", "zhongguo"}, {"臺灣", "@@@LINK=台灣"}, {"台灣", "taiwan"}},
                                   big5.encoding),
                    big5);
    ConvertOptions options;
    options.inputPath = input;
    options.outputPath = m_dir.File("dic/big5");
    options.bookName = "big5";
    ASSERT_EQ(RunConversion(options).result, RunResult::Completed);
    for (const char* word : {"中国", "中國", "台湾", "台灣", "臺灣"}) {
        SCOPED_TRACE(word);
        const auto found = Results("big5", word);
        ASSERT_FALSE(found.empty());
        EXPECT_NE(found.front().second.find(std::string(word).starts_with("中") ? "zhongguo"
                                                                                : "taiwan"),
                  std::string::npos);
    }
}

// What stardict-verify (Debian package stardict-tools) says of a dictionary that is not
// simply "OK": the lines of its findings. A keyword of blanks only is kept as it is (there is
// nothing to trim it to), and only noted.
std::vector<std::string> VerifyFindings(const std::string& ifo) {
    const std::string out = Capture("/usr/lib/stardict-tools/stardict-verify '" + ifo + "' 2>&1");
    std::vector<std::string> findings;
    std::size_t at = 0;
    while (at < out.size()) {
        std::size_t end = out.find('\n', at);
        if (end == std::string::npos) {
            end = out.size();
        }
        const std::string line = out.substr(at, end - at);
        at = end + 1;
        static const std::string kItem = "[message] Index item '";
        if (line.empty() || line.find("Verification result: OK.") != std::string::npos ||
            line.find("Non-critical problems were found") != std::string::npos ||
            line.starts_with("[message] Verifying") || line.starts_with("[message] Loading") ||
            line.starts_with("[message] Resource storage loaded")) {
            continue;
        }
        if (line.starts_with(kItem)) {
            const std::size_t close = line.find("'. Key", kItem.size());
            const std::string key =
                close == std::string::npos ? "" : line.substr(kItem.size(), close - kItem.size());
            if (!key.empty() && key.find_first_not_of(" \t") == std::string::npos) {
                continue;
            }
        }
        findings.push_back(line);
    }
    if (out.find("Verification result:") == std::string::npos) {
        findings.push_back("no verdict: " + out);
    }
    return findings;
}

// Every fixture's output as strict readers take it: stardict-verify finds nothing to
// report, and every keyword looked up, exactly and by sdcv's fuzzy search (which passes
// over many articles), never makes sdcv abort.
TEST_F(ConvertSdcvTest, StrictReadersTakeEveryFixture) {
    ASSERT_EQ(::access("/usr/lib/stardict-tools/stardict-verify", X_OK), 0)
        << "stardict-verify is not installed (Debian package stardict-tools)";
    std::size_t dictionaries = 0;
    for (const char* folder : {"gen", "real"}) {
        for (const auto& file : std::filesystem::directory_iterator(FixturePath(folder))) {
            const std::string fixture = std::string(folder) + "/" + file.path().filename().string();
            if (file.path().extension() != ".mdx" || fixture.ends_with("_reg.mdx") ||
                fixture.find("-empty") != std::string::npos) {
                continue;
            }
            ConvertOptions options;
            options.inputPath = FixturePath(fixture);
            options.outputPath = m_dir.File("dic/d" + std::to_string(dictionaries));
            options.bookName = "d" + std::to_string(dictionaries);
            options.userId = "example@example.com";
            if (const RunOutcome run = RunConversion(options); run.result != RunResult::Completed) {
                continue;  // registered without its code here; the fixture tests cover it
            }
            SCOPED_TRACE(fixture);
            ++dictionaries;
            std::vector<std::string> findings = VerifyFindings(options.outputPath + ".ifo");
            // This dictionary stores web resources, an image among them, as articles: their
            // bytes are kept as they are, and noted as control characters in text.
            if (fixture == "real/knifer-webx.mdx") {
                std::erase_if(findings, [](const std::string& line) {
                    return line.find("Invalid field content") != std::string::npos ||
                           line.find("The text contains") != std::string::npos ||
                           !line.starts_with("[");
                });
            }
            EXPECT_EQ(findings, std::vector<std::string>{});
            // The index keywords, NUL-separated, for xargs.
            const std::string idx = ReadFileBytes(options.outputPath + ".idx");
            std::string words;
            for (std::size_t at = 0; at < idx.size();) {
                const std::size_t end = idx.find('\0', at);
                ASSERT_NE(end, std::string::npos);
                words.append(idx, at, end - at + 1);
                at = end + 9;
            }
            words += "no-such-word-anywhere";
            words += '\0';
            const std::string list = m_dir.File("words");
            WriteFileBytes(list, words);
            for (const char* exact : {"-e ", ""}) {
                const std::string command =
                    "xargs -0 -n 100 env HOME='" + m_dir.Path() + "' sdcv -n -j " + exact +
                    "--utf8-input --utf8-output --data-dir '" + m_dir.Path() + "' -u '" +
                    options.bookName + "' -- < '" + list + "' > /dev/null 2>&1";
                EXPECT_EQ(std::system(command.c_str()), 0) << exact;
            }
            std::filesystem::remove_all(m_dir.File("dic"));
            std::filesystem::create_directory(m_dir.File("dic"));
        }
    }
    EXPECT_GE(dictionaries, 30u);
}

}  // namespace
}  // namespace lexivert::testing
