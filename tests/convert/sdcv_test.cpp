// A StarDict export read by a real StarDict client (Debian's sdcv).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "tests/convert/test_util.h"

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
    void Export(const std::string& fixture, const std::string& name) {
        ConvertOptions options;
        options.inputPath = FixturePath(fixture);
        options.outputPath = m_dir.File("dic/" + name);
        options.bookName = name;
        RunOutcome run = RunConversion(options);
        ASSERT_EQ(run.result, RunResult::Completed) << run.progress.log.back();
    }

    // Definitions that sdcv finds for `word` in dictionary `name`.
    std::vector<std::string> LookUp(const std::string& name, const std::string& word) {
        const std::string command = "HOME='" + m_dir.Path() + "' sdcv -n -x -e -j --utf8-input " +
                                    "--utf8-output --data-dir '" + m_dir.Path() + "' -u '" + name +
                                    "' '" + word + "' 2>&1";
        const std::string out = Capture(command);
        std::vector<std::string> definitions;
        nlohmann::json results = nlohmann::json::parse(out, nullptr, false);
        EXPECT_TRUE(results.is_array()) << out;
        if (!results.is_array()) {
            return definitions;
        }
        for (const auto& result : results) {
            if (result.value("word", "") == word) {
                definitions.push_back(result.value("definition", ""));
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

}  // namespace
}  // namespace lexivert::testing
