// SPDX-License-Identifier: GPL-3.0-or-later
// Markup expansion of articles.
#include "text/markup.h"

#include <gtest/gtest.h>

#include <string>

#include "text/encoding.h"
#include "text/style_table.h"

namespace lexivert {
namespace {

// States the expansion rules as literal inputs with their expected outputs, grouped into style
// codes and links, link quoting, the phonetic pass and very long results. Most rows go through
// Check, which runs the returning form and the out-parameter form of ExpandMarkup on the same
// input. Most style tables are built by ParseStyleSheet from small sheets, so a failure here can
// also come from the parser. The face attribute below marks the elements whose text the phonetic
// pass translates.
constexpr const char* kFace = " face=\"Kingsoft Phonetic Plain, Tahoma\"";

// The attribute value holds three lines for each style: name, opening markup, closing markup, with
// the tags written as entities. The name 1 is met in articles as `1`.
StyleTable BoldItalic() {
    StyleTable table;
    ParseStyleSheet(
        u"<Dictionary StyleSheet=\"1\n&lt;b&gt;\n&lt;/b&gt;\n2\n&lt;i&gt;\n&lt;/i&gt;\n\"/>",
        table);
    return table;
}

// A name made of letters shows that codes match in any case, which digits cannot show.
StyleTable Lettered() {
    StyleTable table;
    ParseStyleSheet(u"<Dictionary StyleSheet=\"ab\n&lt;u&gt;\n&lt;/u&gt;\n\"/>", table);
    return table;
}

// `styles` is borrowed and may be null for no table, so the tables must outlive the rows. `text`
// is a std::string because one row holds a NUL and gives its length of 9 explicitly.
struct Case {
    const char* what;
    std::string text;
    bool escape;
    bool phonetic;
    const StyleTable* styles;
    std::string expected;
};

// Uses EXPECT rather than ASSERT, so one failing row does not hide the others; `what` names the
// row.
void Check(const Case& c) {
    EXPECT_EQ(ExpandMarkup(c.text, c.escape, c.phonetic, c.styles), c.expected) << c.what;
    // The out-parameter form gives the same, whatever `out` held before.
    std::string out = "previous content";
    ExpandMarkup(c.text, c.escape, c.phonetic, c.styles, out);
    EXPECT_EQ(out, c.expected) << c.what;
}

// A slash goes only when it stands right before the end of an entry link's value. It stays inside
// the value, in other links, in anchors, and in a link that the article's end cuts off.
TEST(Markup, FirstPassRules) {
    const StyleTable bi = BoldItalic();
    const StyleTable ab = Lettered();
    const StyleTable empty;
    // A number that names no style still ends the open one, so `1`A`3`B gives <b>A</b>B, while an
    // unknown lettered code is plain text. With a null or empty table numbers stay too, so their
    // removal depends on having at least one style.
    const Case cases[] = {
        {"codes switch styles", "`1`A`2`B", false, false, &bi, "<b>A</b><i>B</i>"},
        {"codes out of table order", "`2`A`1`B", false, false, &bi, "<i>A</i><b>B</b>"},
        {"a code repeated closes and reopens", "`1`A`1`B", false, false, &bi, "<b>A</b><b>B</b>"},
        {"article without codes gets nothing", "plain", false, false, &bi, "plain"},
        {"empty article", "", false, false, &bi, ""},
        {"numeric code naming no style closes", "`1`A`3`B", false, false, &bi, "<b>A</b>B"},
        {"numeric code with nothing open is dropped", "x`7`y`10`z", false, false, &bi, "xyz"},
        {"non-numeric unknown code stays", "`x`A`1`B`", false, false, &bi, "`x`A<b>B`</b>"},
        {"backquotes that form no code stay", "``a`1b`", false, false, &bi, "``a`1b`"},
        {"codes without a table", "`1`A`7`", false, false, nullptr, "`1`A`7`"},
        {"codes with an empty table", "`1`A`7`", false, false, &empty, "`1`A`7`"},
        {"code letters in any case", "`AB`x`aB`", false, false, &ab, "<u>x</u><u></u>"},
        {"CR dropped, LF kept", "a\r\nb\\c", false, false, nullptr, "a\nb\\c"},
        {"escaped LF and backslash", "a\r\nb\\c", true, false, nullptr, "a\\nb\\\\c"},
        {"entry link", "<a href=\"entry://word/\">w</a>", false, false, nullptr,
         "<a href=\"bword://word\">w</a>"},
        {"slash inside a link stays", "<a href=\"entry://a/b\">", false, false, nullptr,
         "<a href=\"bword://a/b\">"},
        {"upper-case HREF and ENTRY", "<A HREF=\"ENTRY://Word/\">", false, false, nullptr,
         "<A href=\"bword://Word\">"},
        {"slash and quote outside a link", "a/\"b href=\"x/\"", false, false, nullptr,
         "a/\"b href=\"x/\""},
        {"a quote ends the link", "href=\"entry://a\" /\"", false, false, nullptr,
         "href=\"bword://a\" /\""},
        {"unterminated link", "href=\"entry://a/b/", false, false, nullptr, "href=\"bword://a/b/"},
        {"A2 FE pair",
         "a\xA2\xFE"
         "b\xA2",
         false, false, nullptr, "a  b\xA2"},
        {"UTF-8 passes", "\xC3\xA9\xE4\xB8\xAD", false, false, nullptr, "\xC3\xA9\xE4\xB8\xAD"},
        {"ends at the first NUL", std::string("`1`ab\0`2`", 9), false, false, &bi, "<b>ab</b>"},
        {"link to an anchor of the article", "<a href=\"entry://#sec\">s</a>", false, false,
         nullptr, "<a href=\"#sec\">s</a>"},
        {"anchor link in any case", "<a HREF=\"Entry://#Sec/\">", false, false, nullptr,
         "<a href=\"#Sec/\">"},
        {"a hash later in the link is not an anchor", "href=\"entry://a#b/\"", false, false,
         nullptr, "href=\"bword://a#b\""},
    };
    for (const Case& c : cases) {
        Check(c);
    }
}

TEST(Markup, LinksInEveryQuoting) {
    // The end of an unquoted value is found on the article's own bytes: CR ends the link and is
    // then dropped itself, and LF ends it although it is written as an escape. The slash of x/ on
    // the next line is therefore kept.
    const Case cases[] = {
        {"single-quoted link", "<a href='entry://word/'>w</a>", false, false, nullptr,
         "<a href='bword://word'>w</a>"},
        {"single-quoted anchor", "<a href='entry://#sec'>s</a>", false, false, nullptr,
         "<a href='#sec'>s</a>"},
        {"single-quoted, any case", "<A HREF='Entry://W/'>", false, false, nullptr,
         "<A href='bword://W'>"},
        {"a double quote inside a single-quoted link", "href='entry://a/\"b/' /'", false, false,
         nullptr, "href='bword://a/\"b' /'"},
        {"a single quote inside a double-quoted link", "href=\"entry://a/'b/\" /\"", false,
         false, nullptr, "href=\"bword://a/'b\" /\""},
        {"unquoted link ends at '>'", "<a href=entry://word/>w/</a>", false, false, nullptr,
         "<a href=bword://word>w/</a>"},
        {"unquoted link ends at a space", "<a href=entry://a/b/ title=x/>", false, false, nullptr,
         "<a href=bword://a/b title=x/>"},
        {"unquoted anchor", "<a href=entry://#sec>s</a>", false, false, nullptr,
         "<a href=#sec>s</a>"},
        {"unquoted, any case", "<A HREF=ENTRY://W/>", false, false, nullptr, "<A href=bword://W>"},
        {"unquoted link ends at TAB and FF", "href=entry://a/\tx/ href=entry://b/\fy/>", false,
         false, nullptr, "href=bword://a\tx/ href=bword://b\fy/>"},
        {"unquoted link ends at CR LF", "href=entry://a/\r\nx/>", false, false, nullptr,
         "href=bword://a\nx/>"},
        {"unquoted link ends at an escaped LF", "href=entry://a/\nx/>", true, false, nullptr,
         "href=bword://a\\nx/>"},
        {"quotes inside an unquoted link stay", "href=entry://a/\"b'/>", false, false, nullptr,
         "href=bword://a/\"b'>"},
        {"unterminated unquoted link", "href=entry://a/", false, false, nullptr,
         "href=bword://a/"},
        {"shortest unquoted link", "href=entry", false, false, nullptr, "href=bword"},
        {"blanks around '=' are no link", "href ='entry://a/' href= entry://a/>", false, false,
         nullptr, "href ='entry://a/' href= entry://a/>"},
    };
    for (const Case& c : cases) {
        Check(c);
    }
}

TEST(Markup, PhoneticPass) {
    // With the flag on, the attribute is removed and <font> remains; with it off, the tag stays
    // whole and the letters are untouched.
    const std::string open = std::string("<font") + kFace + ">";
    // Some expected strings are split in two because a hex escape takes in as many hex digits as
    // follow: "\x88b" would be read as one escape, not as a byte and the letter b.
    const Case cases[] = {
        {"phonetic example", open + "5bIg</font> AB", false, true, nullptr,
         "<font>\xCB\x88"
         "b\xC9\xAAg</font> AB"},
        {"flag off", open + "5bIg</font>", false, false, nullptr, open + "5bIg</font>"},
        {"attribute in any case", "<font FACE=\"kingsoft phonetic plain, tahoma\">A</font>", false,
         true, nullptr, "<font>\xC3\xA6</font>"},
        {"whole table", open + "579ABCEFIJLNQRTUVWZ[\\^ab0</f", false, true, nullptr,
         "<font>\xCB\x88\xCB\x8C\xCB\x8C\xC3\xA6\xC9\x91\xC9\x94\xC9\x99\xCA\x83\xC9\xAA\xCA\x8A"
         "\xC9\x9A\xC5\x8B\xCA\x8C\xC9\x94\xC3\xB0u\xCA\x92\xCE\xB8\xC9\x9B\xC9\x99\xC9\x9C"
         "\xC9\xA1"
         "ab0</f"},
        {"upper-case end tag", open + "A</FONT> after ABC", false, true, nullptr,
         "<font>\xC3\xA6</FONT> after ABC"},
        {"mixed-case end tag, escape on", open + "A</Font>\nABC", true, true, nullptr,
         "<font>\xC3\xA6</Font>\\nABC"},
        {"unterminated element", open + "AA", false, true, nullptr, "<font>\xC3\xA6\xC3\xA6"},
        {"backslash, escape off", open + "a\\b\nc</font>", false, true, nullptr,
         "<font>a\xC9\x9C"
         "b\nc</font>"},
        {"backslash and line feed, escape on", open + "a\\b\nc</font>", true, true, nullptr,
         "<font>a\xC9\x9C"
         "b\\nc</font>"},
        {"backslash before n, escape on", open + "\\n\\</font>", true, true, nullptr,
         "<font>\\\\n\xC9\x9C</font>"},
        {"no phonetic element", "AB", false, true, nullptr, "AB"},
        {"bytes outside the element", "5A" + open + "5</font>5A", false, true, nullptr,
         "5A<font>\xCB\x88</font>5A"},
    };
    for (const Case& c : cases) {
        Check(c);
    }
}

TEST(Markup, LongResultsAreComplete) {
    // A phonetic section of several thousand translated characters.
    const std::string open = std::string("<font") + kFace + ">";
    std::string phonetic;
    std::string expected = "<font>";
    // Each one-byte character becomes a two-byte symbol, so 10000 bytes grow to 20000 and a result
    // sized by its input would be too small.
    for (int i = 0; i < 5000; ++i) {
        phonetic += "5A";
        expected += "\xCB\x88\xC3\xA6";
    }
    Check({"long phonetic section", open + phonetic + "</font>", false, true, nullptr,
           expected + "</font>"});

    // Many codes with a long replacement.
    StyleTable table;
    const std::u16string longTag(2000, u'x');
    // The closing markup is the empty third line, so going from one code to the next adds nothing
    // between the replacements.
    ParseStyleSheet(u"<D StyleSheet=\"1\n" + longTag + u"\n\n\"/>", table);
    std::string article;
    std::string result;
    // Each turn adds 5 bytes to the article and 2004 to the result, so 1500 bytes become 601200,
    // still under the bound tested further down.
    for (int i = 0; i < 300; ++i) {
        article += "`1`\n\\";
        result += std::string(2000, 'x') + "\\n\\\\";
    }
    Check({"many long replacements", article, true, false, &table, result});

    // Backquotes that match no code do not make the result reserve room for replacements.
    const std::string quotes(100000, '`');
    const std::string out = ExpandMarkup(quotes, false, false, &table);
    EXPECT_EQ(out, quotes);
    // Setting aside 2000 bytes for every three backquotes would take about 66 MB, far above this
    // limit of 10 MiB.
    EXPECT_LT(out.capacity(), size_t{10} << 20);

    // The markup that codes write is bounded in proportion to the article (64 bytes per byte
    // and 1 MiB more): past it, codes are removed without markup and the text stays whole.
    const StyleTable huge = {{"`1`", std::string(100000, 'm'), ""}};
    std::string codes;
    for (int i = 0; i < 100; ++i) {
        codes += "`1`";
    }
    // The article has 304 bytes, so the bound is 304 * 64 + 1048576 = 1068032. Ten replacements
    // make 1000000 and fit; an eleventh would not. The other 90 codes vanish, and the text after
    // them is still there.
    Check({"markup beyond the bound", codes + "text", false, false, &huge,
           std::string(10 * 100000, 'm') + "text"});

    // The text may be the caller's output string itself.
    std::string inPlace = "`1`A\r\n";
    // Six bytes grow to 2003 here, so output written straight into the string would overwrite or
    // reallocate text that has yet to be read.
    ExpandMarkup(inPlace, true, false, &table, inPlace);
    EXPECT_EQ(inPlace, std::string(2000, 'x') + "A\\n");
}

}  // namespace
}  // namespace lexivert
