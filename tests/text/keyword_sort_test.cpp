// SPDX-License-Identifier: GPL-3.0-or-later
// Keyword order of the StarDict index.
#include "text/keyword_sort.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace lexivert {
namespace {

// Pins down three steps of index building with fixed inputs and expected results. The first test
// checks the comparison alone, the second sorts keyword and offset pairs and looks at order,
// tie-breaking and string buffers, and the third checks how raw text becomes an index keyword. The
// tests share no state, so each can be read and changed alone.
TEST(KeywordSort, KeywordLess) {
    struct Case {
        std::string a, b;
        bool less;
    };
    const Case cases[] = {
        {"", "a", true},
        {"", "", false},
        {"apple", "Apple", false},  // case-only differences are equivalent
        {"APPLE", "apple", false},
        {"apple", "Apples", true},  // the bare word before a longer one
        {"a_b", "aab", true},       // '_' before letters, whatever their case
        {"a_b", "aAb", true},
        {"a[", "aZ", true},
        {"a\\", "az", true},
        {"zebra", "\xC3\xA9", true},     // non-ASCII after ASCII
        {"\xC3\x89", "\xC3\xA9", true},  // no folding outside ASCII: É before é
        {"\xC3\xA9", "\xE4\xB8\xAD", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(KeywordLess(c.a, c.b), c.less) << c.a << " < " << c.b;
        // A strict order may not hold both ways, so the true rows are tried reversed as well. The
        // false rows are pairs of equivalents.
        if (c.less) {
            EXPECT_FALSE(KeywordLess(c.b, c.a)) << c.b << " < " << c.a;
        }
    }
}

TEST(KeywordSort, OrderIsTotalAndKeywordsAreMoved) {
    const std::string longWord(100, 'w');  // heap-allocated, so a copy would show
    std::vector<KeywordEntry> list = {
        {"b", 1},
        {"Apple", 5},
        {"apple", 2},
        {longWord, 7},
        {"apple", 1},
        {"", 9},
        {"_x", 3},
        {"\xC3\xA9", 4},
        {"Apple", 0},
        {"APPLE" + longWord, 8},
        {"apple" + longWord, 6},
    };
    std::set<const char*> buffers;
    for (const KeywordEntry& e : list) {
        // Picks the three keywords of 100 and 105 bytes. Short ones may be stored inside the
        // string object, where data() changes even on a move, so they can tell nothing.
        if (e.keyword.size() > 50) {
            buffers.insert(e.keyword.data());
        }
    }
    SortKeywords(list);
    // Keywords equal but for case are ordered by their bytes, then by recordOffset: Apple 0, Apple
    // 5, apple 1, apple 2, though the input has them as 5, 2, 1, 0.
    const std::vector<KeywordEntry> expected = {
        {"", 9},
        {"_x", 3},
        {"Apple", 0},
        {"Apple", 5},
        {"apple", 1},
        {"apple", 2},
        {"APPLE" + longWord, 8},
        {"apple" + longWord, 6},
        {"b", 1},
        {longWord, 7},
        {"\xC3\xA9", 4},
    };
    ASSERT_EQ(list.size(), expected.size());
    for (size_t i = 0; i < list.size(); ++i) {
        EXPECT_EQ(list[i].keyword, expected[i].keyword) << i;
        EXPECT_EQ(list[i].recordOffset, expected[i].recordOffset) << i;
    }
    std::set<const char*> after;
    for (const KeywordEntry& e : list) {
        if (e.keyword.size() > 50) {
            after.insert(e.keyword.data());
        }
    }
    // Sets are compared because sorting changes positions; equal addresses mean that the long
    // strings changed hands without being copied.
    EXPECT_EQ(after, buffers);

    std::vector<KeywordEntry> none;
    SortKeywords(none);
    EXPECT_TRUE(none.empty());
}

// Index keywords: blanks and U+3000 trimmed at both ends (unless nothing is left), then cut
// below 256 bytes at a character boundary.
TEST(IndexKeyword, TrimsBlanksAndCutsLongKeywords) {
    const std::string han = "\xE4\xB8\x80";  // three bytes
    const std::string ideographicSpace = "\xE3\x80\x80";
    // `cut` reports loss to the length limit, not trimming, so " \t a b\r\n" gives false. With 100
    // ASCII bytes before three-byte characters, 51 of them reach 253 bytes and a 52nd would make
    // 256, so the result stops at 253. Where the limit falls just after a blank, that blank goes
    // too: 254 letters and a space become 254 bytes.
    const struct {
        std::string in;
        std::string out;
        bool cut;
    } cases[] = {
        {"word", "word", false},
        {"\xE5\x90\xB9\xE7\x86\x84  ", "\xE5\x90\xB9\xE7\x86\x84", false},
        {" \t a b\r\n", "a b", false},
        {ideographicSpace + "x" + ideographicSpace + " \v\f", "x", false},
        {"   ", "   ", false},
        {ideographicSpace, ideographicSpace, false},
        {"", "", false},
        {std::string(255, 'a'), std::string(255, 'a'), false},
        {std::string(300, 'a'), std::string(255, 'a'), true},
        // 85 three-byte characters are 255 bytes; the 86th does not fit.
        {[&] { std::string s; for (int i = 0; i < 100; ++i) s += han; return s; }(),
         [&] { std::string s; for (int i = 0; i < 85; ++i) s += han; return s; }(), true},
        {"a" + std::string(99, 'b') + [&] { std::string s; for (int i = 0; i < 60; ++i) s += han; return s; }(),
         "a" + std::string(99, 'b') + [&] { std::string s; for (int i = 0; i < 51; ++i) s += han; return s; }(), true},
        {std::string(254, 'a') + " " + std::string(10, 'b'), std::string(254, 'a'), true},
        {std::string(300, '\x80'), std::string(255, '\x80'), true},
        // Controls inside: each run one space.
        {"first line\r\nsecond\tthird\x01\x7F", "first line second third", false},
        {"a\r\n\r\n b", "a  b", false},
        {"\t\r\n", "\t\r\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in.substr(0, 20));
        bool cut = false;
        std::string buffer;
        EXPECT_EQ(IndexKeyword(c.in, buffer, &cut), c.out);
        EXPECT_EQ(cut, c.cut);
    }
}

}  // namespace
}  // namespace lexivert
