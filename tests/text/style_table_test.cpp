// SPDX-License-Identifier: GPL-3.0-or-later
// Style table built from the StyleSheet attribute of a header.
#include "text/style_table.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "text/encoding.h"

namespace lexivert {

// Checks ParseStyleSheet on hand-written headers and on the headers of real and generated
// dictionary files. Parse and ReadHeaderText supply the wide header text, and the resulting table
// is compared with an expected one as a whole, order included. This operator and PrintTo stand
// outside the unnamed namespace, in lexivert, so that googletest finds them by argument-dependent
// lookup when it compares and prints entries.
bool operator==(const StyleEntry& a, const StyleEntry& b) {
    return a.code == b.code && a.beginMarkup == b.beginMarkup && a.endMarkup == b.endMarkup;
}

// PrintToString writes control characters as escapes, which matters here because several cases
// differ by a single CR.
void PrintTo(const StyleEntry& e, std::ostream* os) {
    *os << "{code=" << testing::PrintToString(e.code)
        << " begin=" << testing::PrintToString(e.beginMarkup)
        << " end=" << testing::PrintToString(e.endMarkup) << "}";
}

namespace {

StyleTable Parse(const std::string& utf8Header) {
    StyleTable table;
    table.push_back({"stale", "", ""});  // the parse must empty the table first
    ParseStyleSheet(ToWide(kCodePageUtf8, utf8Header), table);
    return table;
}

// The value goes in as it stands, so each case writes its own entities. The tail brings a line
// feed of its own; cases that need another ending spell out the whole header.
std::string Header(const std::string& value) {
    return "<Dictionary Encoding=\"UTF-8\" StyleSheet=\"" + value + "\" Title=\"t\"/>\r\n";
}

struct Style {
    std::string name, begin, end;
};

// Puts the backquotes round the name that the parsed codes carry: name 1 becomes the code `1`.
StyleTable TableOf(const std::vector<Style>& styles) {
    StyleTable table;
    for (const Style& s : styles) {
        table.push_back({"`" + s.name + "`", s.begin, s.end});
    }
    return table;
}

TEST(StyleTable, ParsesTheValue) {
    struct Case {
        const char* what;
        std::string header;
        StyleTable table;
    };
    // In the NUL case the count of 35 is needed: built from the bare literal, the string would
    // stop at the NUL after 28 characters, and the part behind it would not be tested.
    const Case cases[] = {
        {"bold then italic",
         Header("1\n&lt;b&gt;\n&lt;/b&gt;\n2\n&lt;i&gt;\n&lt;/i&gt;\n"),
         {{"`1`", "<b>", "</b>"}, {"`2`", "<i>", "</i>"}}},
        {"a CR before the line feed ends the field too",
         Header("1\r\n&lt;b&gt;\r\n&lt;/b&gt;\r\n2\n\r\r\n\r\n"),
         {{"`1`", "<b>", "</b>"}, {"`2`", "\r", ""}}},
        {"a CR elsewhere stays", Header("a\rb\n\rx\ny\r \n"), TableOf({{"a\rb", "\rx", "y\r "}})},
        {"escaped markup; an escaped ampersand stays",
         Header("x\n&lt;font color=&quot;red&quot;&gt;&amp;lt;\n&lt;/font&gt;\n"),
         TableOf({{"x", "<font color=\"red\">&amp;lt;", "</font>"}})},
        {"the name is not unescaped", Header("&lt;1\nb\n/b\n"), TableOf({{"&lt;1", "b", "/b"}})},
        {"empty value", Header(""), {}},
        {"no attribute", "<Dictionary Encoding=\"UTF-8\"/>\r\n", {}},
        {"the attribute name is case-sensitive", "<Dictionary stylesheet=\"1\nb\n/b\n\"/>", {}},
        {"only the first attribute counts",
         "<Dictionary StyleSheet=\"\" StyleSheet=\"1\nb\n/b\n\"/>",
         {}},
        {"the header ends at its first NUL",
         std::string("<Dictionary StyleSheet=\"1\nb\n\0/b\n\"/>", 35),
         {}},
        {"a field without a line feed ends the parse", Header("1\n&lt;b&gt;"), {}},
        {"an incomplete last group is dropped", "<Dictionary StyleSheet=\"1\nb\n/b\n2\ni\n\"/>",
         TableOf({{"1", "b", "/b"}})},
        {"no quote after the last line feed", "<Dictionary StyleSheet=\"1\nb\n/b\n2",
         TableOf({{"1", "b", "/b"}})},
        {"value at the very end of the header", "<Dictionary StyleSheet=\"", {}},
        {"fields run on past the value to later line feeds",
         "<Dictionary StyleSheet=\"1\nb\" x=\"\n/b\n\"/>", TableOf({{"1", "b\" x=\"", "/b"}})},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Parse(c.header), c.table) << c.what;
    }
}

// The header text of an MDict file: a 4-byte big-endian length, then that many bytes of
// UTF-16LE text.
std::u16string ReadHeaderText(const std::string& path) {
    // Binary mode keeps the bytes as they are; the length and the UTF-16 text may contain values
    // that a text mode would translate.
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() < 4) {
        ADD_FAILURE() << "cannot read " << path;
        return {};
    }
    std::uint32_t n = 0;
    for (int i = 0; i < 4; ++i) {
        // The cast stops a byte of 0x80 or more from being sign-extended over the bytes already
        // read. The bytes 00 00 01 2C give 300.
        n = n << 8 | static_cast<unsigned char>(bytes[static_cast<size_t>(i)]);
    }
    // The subtraction cannot wrap, because files shorter than four bytes have returned above.
    // Adding 4 to n instead could overflow where size_t has 32 bits.
    if (bytes.size() - 4 < n) {
        ADD_FAILURE() << "short header in " << path;
        return {};
    }
    return Utf16FromBytes(std::string_view(bytes).substr(4, n));
}

TEST(StyleTable, FixtureHeaders) {
    const std::string dir = LEXIVERT_FIXTURES_DIR;
    const std::vector<Style> gen = {{"1", "<b><font color=\"#0000FF\">", "</font></b>"},
                                    {"2", "<i>", "</i>"},
                                    {"3", "<span class=\"ex\">", "</span>"}};
    // One table for three files: the encoding of the dictionary must make no difference to its
    // styles.
    const StyleTable whistooy =
        TableOf({{"1", "<b>", "</b>"}, {"2", "<i>", "</i>"}, {"3", "(", ")"}});
    struct Case {
        std::string file;
        StyleTable table;
    };
    const Case cases[] = {
        {"gen/v20-utf8-styles.mdx", TableOf(gen)},
        {"gen/v20-utf8-styles-crlf.mdx", TableOf(gen)},
        {"gen/v20-utf8-styles-crlf2.mdx", TableOf({{"1", "<b>", "</b>"},
                                                   {"2", "<i>", "</i>"},
                                                   {"3", "<span class=\"ex\">", "</span>"}})},
        {"real/whistooy-gbk-2.0.mdx", whistooy},
        {"real/whistooy-utf8-2.0.mdx", whistooy},
        {"real/whistooy-utf16-2.0.mdx", whistooy},
    };
    for (const Case& c : cases) {
        const std::u16string header = ReadHeaderText(dir + "/" + c.file);
        // The real dictionaries have their styles checked but no recorded header to compare with.
        if (c.file.rfind("gen/", 0) == 0) {
            // The file's header is the one its description records.
            std::ifstream json(dir + "/" + c.file + ".expected.json");
            const auto expected = nlohmann::json::parse(json);
            // The recorded text makes the trip to wide characters and back too, so both sides have
            // passed through the same conversions and a failure prints as UTF-8.
            EXPECT_EQ(
                FromWide(kCodePageUtf8, header),
                FromWide(kCodePageUtf8,
                         ToWide(kCodePageUtf8, expected.at("header_text").get<std::string>())))
                << c.file;
        }
        StyleTable table;
        ParseStyleSheet(header, table);
        EXPECT_EQ(table, c.table) << c.file;
    }
}

}  // namespace
}  // namespace lexivert
