// SPDX-License-Identifier: GPL-3.0-or-later
// Dictionaries built by another tool from known source text, written back as source text:
// the same entries and the same style definitions.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/convert/test_util.h"
#include "text/encoding.h"

namespace lexivert::testing {
namespace {

using Entry = std::pair<std::string, std::string>;

// Source text as UTF-8 (a UTF-16 file begins with FF FE).
std::string AsUtf8(const std::string& bytes) {
    if (bytes.size() >= 2 && bytes[0] == '\xFF' && bytes[1] == '\xFE') {
        return FromWide(kCodePageUtf8, Utf16FromBytes(std::string_view(bytes).substr(2)));
    }
    return bytes;
}

// Keyword line, article, "</>" line; entries separated by a line break.
std::vector<Entry> ParseSource(const std::string& text) {
    std::vector<Entry> entries;
    std::size_t p = 0;
    while (p < text.size()) {
        std::size_t keyEnd = text.find("\r\n", p);
        std::size_t end = text.find("\r\n</>", keyEnd);
        if (keyEnd == std::string::npos || end == std::string::npos) {
            ADD_FAILURE() << "unterminated entry at " << p;
            break;
        }
        entries.push_back({text.substr(p, keyEnd - p), text.substr(keyEnd + 2, end - keyEnd - 2)});
        p = end + 5;
        if (text.compare(p, 2, "\r\n") == 0) {
            p += 2;
        }
    }
    return entries;
}

std::string WithoutCr(std::string text) {
    std::erase(text, '\r');
    return text;
}

TEST(ConvertSourceRoundTrip, RealDictionariesGiveBackTheirSourceEntries) {
    const struct {
        const char* dictionary;
        const char* source;
        const char* styles;
    } cases[] = {
        {"whistooy-utf8-2.0.mdx", "utf8_keys_varied.txt", "stylesheet.txt"},
        {"whistooy-gbk-2.0.mdx", "gbk_keys_varied.txt", "stylesheet.txt"},
        {"whistooy-utf16-2.0.mdx", "utf16_keys_varied.txt", "utf16_stylesheet.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dictionary);
        TempDir dir;
        ConvertOptions options;
        options.inputPath = FixturePath(std::string("real/") + c.dictionary);
        options.outputPath = dir.File("source.txt");
        options.outputForm = OutputForm::MdxSource;
        options.tradToSimp = false;
        RunOutcome run = RunConversion(options);
        ASSERT_EQ(run.result, RunResult::Completed) << run.progress.log.back();

        const std::string srcDir = FixturePath("real/whistooy-fixtures_src/");
        const std::string written = ReadFileBytes(options.outputPath);
        const std::string expected = ReadFileBytes(srcDir + c.source);
        EXPECT_EQ(written.size(), expected.size());
        std::vector<Entry> got = ParseSource(AsUtf8(written));
        std::vector<Entry> want = ParseSource(AsUtf8(expected));
        ASSERT_EQ(got.size(), want.size());
        // The builder stored the entries sorted; compare entry for entry in one order.
        std::stable_sort(got.begin(), got.end());
        std::stable_sort(want.begin(), want.end());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].first, want[i].first) << i;
            EXPECT_TRUE(got[i].second == want[i].second) << got[i].first;
        }

        // Style lines end with CR LF here, with LF in the source.
        EXPECT_EQ(WithoutCr(AsUtf8(ReadFileBytes(options.outputPath + ".Style.txt"))),
                  AsUtf8(ReadFileBytes(srcDir + c.styles)));
    }
}

}  // namespace
}  // namespace lexivert::testing
