// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/escape_line.h"
#include "reader/header_attributes.h"

#include <gtest/gtest.h>

namespace lexivert::cli {
namespace {

// One row of the parser test: a header text and the attributes that must come out of it, tied to a
// label for the failure message.
struct ParseCase {
    const char* what;
    std::string_view header;
    // Compared as a whole vector, so order, count and repeated names all matter; an empty list
    // means that nothing may be returned.
    std::vector<HeaderAttribute> expected;
};

// Damage ends the parse without discarding what came before: in `A="1" B C="3"`, B lacks its
// equals sign, so A is returned and the well-formed C after it is not.
TEST(HeaderAttributes, ReadsPairsInOrderAndStopsAtDamage) {
    const ParseCase cases[] = {
        {"plain", R"(<Dictionary A="1" B="two" C=""/>)", {{"A", "1"}, {"B", "two"}, {"C", ""}}},
        {"leading newline and tabs between attributes",
         "\n<Dictionary\n\tA=\"1\"\n\tB=\"2\"\n>",
         {{"A", "1"}, {"B", "2"}}},
        {"single quotes and spaces round the equals sign",
         "<D A = 'x\"y' B=\"z'w\"/>",
         {{"A", "x\"y"}, {"B", "z'w"}}},
        {"value spanning lines keeps its line feeds",
         "<D S=\"1\n<b>\n</b>\n\"/>",
         {{"S", "1\n<b>\n</b>\n"}}},
        {"references decoded",
         R"(<D S="&lt;b&gt; &quot;x&quot; &amp;amp; &#x4E2D;&#25991;"/>)",
         {{"S", "<b> \"x\" &amp; 中文"}}},
        {"duplicate names both kept", R"(<D A="1" A="2"/>)", {{"A", "1"}, {"A", "2"}}},
        {"unterminated value dropped, earlier kept", "<D A=\"1\" B=\"never closed", {{"A", "1"}}},
        {"missing equals sign stops", R"(<D A="1" B C="3"/>)", {{"A", "1"}}},
        {"unquoted value stops", R"(<D A="1" B=2 C="3"/>)", {{"A", "1"}}},
        {"no element", "A=\"1\"", {}},
        {"empty", "", {}},
        {"only an element name", "<Dictionary", {}},
        {"text after the element is ignored", "<D A=\"1\"/>\r\n<E B=\"2\"/>", {{"A", "1"}}},
    };
    for (const ParseCase& c : cases) {
        EXPECT_EQ(ParseHeaderAttributes(c.header), c.expected) << c.what;
    }
}

// Two outcomes are kept apart: text that is no complete, known reference is copied unchanged,
// while a well-formed number that names no usable character becomes U+FFFD (bytes EF BF BD).
TEST(HeaderAttributes, DecodesOnlyWellFormedReferences) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"&unknown; & &amp &#; &#x; &#12a;", "&unknown; & &amp &#; &#x; &#12a;"},
        {"&#0;", "\xEF\xBF\xBD"},           // no NUL comes out
        {"&#xD800;", "\xEF\xBF\xBD"},       // a lone surrogate is no character
        {"&#x110000;", "\xEF\xBF\xBD"},     // beyond Unicode
        {"&#4294967296;", "\xEF\xBF\xBD"},  // overflows
        {"&#x1F600;", "\xF0\x9F\x98\x80"},
        {"&#65;&#X42;", "AB"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(DecodeReferences(in), out) << in;
    // A long run of '&' far from any ';' is copied as it is.
    const std::string ampersands = std::string(200000, '&') + ";";
    // Searching for the ';' anew from each ampersand would take about 20 billion steps here
    // (200000 squared, halved).
    EXPECT_EQ(DecodeReferences(ampersands), ampersands);
}

TEST(HeaderAttributes, EscapesWhatCouldBreakALineOrDriveATerminal) {
    // The bool asks for backslashes to be doubled, which tells a literal backslash-n from an
    // escaped line feed. The C1 literal is split before "31m" because a hex escape would otherwise
    // take in the digits 3 and 1.
    const std::tuple<std::string_view, bool, std::string_view> cases[] = {
        {"a\tb\nc\rd", false, "a\\tb\\nc\\rd"},
        {"\x1B[2J\x7F", false, "\\x1B[2J\\x7F"},
        {"\xC2\x9B"
         "31m",
         false, "\\u009B31m"},                    // C1 control in UTF-8
        {"\xC2\xA0中文", false, "\xC2\xA0中文"},  // printable text untouched
        {"a\\n", false, "a\\n"},
        {"a\\n", true, "a\\\\n"},
        {"\xC2", false, "\xC2"},  // truncated sequence at the end
    };
    for (const auto& [in, backslash, out] : cases)
        EXPECT_EQ(EscapeLine(in, backslash), out) << in;
}

}  // namespace
}  // namespace lexivert::cli
