// SPDX-License-Identifier: GPL-3.0-or-later
// Markup expansion compared with a plain byte-by-byte implementation of its rules, on random
// articles built from the pieces that the rules act on.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "text/markup.h"
#include "text/style_table.h"

namespace lexivert {
namespace {

// Checks ExpandMarkup byte for byte against a slow reference. The first reference pass handles
// style codes, line breaks, escapes, entry links and the A2 FE pair; the optional second pass
// reads the first one's output and turns characters inside elements with this face attribute into
// phonetic symbols. One test feeds both sides random articles from a fixed seed, under four style
// tables and both values of each flag. The other slides fixed probes through a range of offsets.
constexpr std::string_view kFace = " face=\"Kingsoft Phonetic Plain, Tahoma\"";

// Folds ASCII letters only. `at` must not exceed text.size(), or the subtraction wraps round and
// the length check passes wrongly; the callers stay inside their loop bounds.
bool SameNoCase(std::string_view text, size_t at, std::string_view literal) {
    if (text.size() - at < literal.size()) {
        return false;
    }
    for (size_t i = 0; i < literal.size(); ++i) {
        auto a = static_cast<unsigned char>(text[at + i]);
        auto b = static_cast<unsigned char>(literal[i]);
        a = (a >= 'A' && a <= 'Z') ? a + 32 : a;
        b = (b >= 'A' && b <= 'Z') ? b + 32 : b;
        if (a != b) {
            return false;
        }
    }
    return true;
}

// One rule after the other, at every position; no shortcut of any kind.
std::string FirstPassReference(std::string_view in, bool escape, const StyleTable* styles) {
    // Zero for a null table as well as an empty one, which turns off the whole backquote rule,
    // numeric codes included.
    const size_t n = styles != nullptr ? styles->size() : 0;
    // The byte that closes the open link's value: a quote, or 0 for an unquoted value.
    bool linkMode = false;
    char linkQuote = 0;
    // The end of the input does not count as the end of a value, so a link that is cut off keeps
    // its last slash.
    const auto endsValue = [&](size_t at) {
        if (at >= in.size()) {
            return false;
        }
        const char b = in[at];
        return linkQuote != 0 ? b == linkQuote
                              : b == ' ' || b == '\t' || b == '\r' || b == '\n' || b == '\f' ||
                                    b == '>';
    };
    const StyleEntry* open = nullptr;
    std::string out;
    size_t i = 0;
    while (i < in.size()) {
        const auto c = static_cast<unsigned char>(in[i]);
        // Looks one byte ahead, so only the slash directly before the closing byte is dropped: in
        // a//" the first slash stays and the second goes. The closing byte itself is met on the
        // next turn, with link mode still on.
        if (linkMode && c == '/' && endsValue(i + 1)) {
            ++i;
            continue;
        }
        if (linkMode && endsValue(i)) {
            linkMode = false;  // the byte goes on to the rules below
        }
        if (c == '`' && n > 0) {
            bool matched = false;
            for (const StyleEntry& e : *styles) {
                // The first matching entry in table order wins. An empty code would match
                // everywhere and advance by nothing, so the loop would never end; hence the skip.
                if (!e.code.empty() && SameNoCase(in, i, e.code)) {
                    // Styles do not nest: the open one is closed before the next begins, even when
                    // the same code is repeated.
                    if (open != nullptr) {
                        out += open->endMarkup;
                    }
                    out += e.beginMarkup;
                    open = &e;
                    i += e.code.size();
                    matched = true;
                    break;
                }
            }
            if (matched) {
                continue;
            }
            size_t digits = 0;
            while (i + 1 + digits < in.size() && in[i + 1 + digits] >= '0' &&
                   in[i + 1 + digits] <= '9') {
                ++digits;
            }
            // A number between backquotes that names no style closes the open one and vanishes:
            // for `12`, digits is 2 and four bytes are skipped. Without the second backquote, or
            // with no digits, the first backquote falls through and is copied as text.
            if (digits > 0 && i + 1 + digits < in.size() && in[i + 1 + digits] == '`') {
                if (open != nullptr) {
                    out += open->endMarkup;
                }
                open = nullptr;
                i += digits + 2;
                continue;
            }
        }
        // Dropping CR whatever follows makes CR LF come out as a single line break, escaped or
        // not.
        if (c == '\r') {
            ++i;
            continue;
        }
        if (escape && c == '\n') {
            out += "\\n";
            ++i;
            continue;
        }
        if (escape && c == '\\') {
            out += "\\\\";
            ++i;
            continue;
        }
        bool linked = false;
        for (const char* quote : {"\"", "'", ""}) {
            const std::string href = std::string("href=") + quote;
            if (SameNoCase(in, i, href + "entry://#")) {
                out += href + "#";
                i += href.size() + 9;
            } else if (SameNoCase(in, i, href + "entry")) {
                // The attribute name is written from the literal, so HREF comes out in lower case.
                out += href + "bword";
                i += href.size() + 5;
                linkMode = true;
                // For the unquoted form, quote is an empty string and its first char is NUL, the
                // value that endsValue takes as unquoted.
                linkQuote = quote[0];
            } else {
                continue;
            }
            linked = true;
            break;
        }
        if (linked) {
            continue;
        }
        if (c == 0xA2 && i + 1 < in.size() && static_cast<unsigned char>(in[i + 1]) == 0xFE) {
            out += "  ";
            i += 2;
            continue;
        }
        out += in[i];
        ++i;
    }
    // A style still open when the text ends gets its end markup here; nothing is added if no code
    // was met.
    if (open != nullptr) {
        out += open->endMarkup;
    }
    return out;
}

// An empty result means that the character stands for itself. Several characters share a symbol (7
// and 9, C and R, E and [), so the mapping cannot be reversed. The backslash is left to the caller
// because its handling depends on escaping.
std::string_view PhoneticSymbol(char c) {
    switch (c) {
        case '5':
            return "ˈ";
        case '7':
            return "ˌ";
        case '9':
            return "ˌ";
        case 'A':
            return "æ";
        case 'B':
            return "ɑ";
        case 'C':
            return "ɔ";
        case 'E':
            return "ə";
        case 'F':
            return "ʃ";
        case 'I':
            return "ɪ";
        case 'J':
            return "ʊ";
        case 'L':
            return "ɚ";
        case 'N':
            return "ŋ";
        case 'Q':
            return "ʌ";
        case 'R':
            return "ɔ";
        case 'T':
            return "ð";
        case 'U':
            return "u";
        case 'V':
            return "ʒ";
        case 'W':
            return "θ";
        case 'Z':
            return "ɛ";
        case '[':
            return "ə";
        case '^':
            return "ɡ";
        default:
            return {};
    }
}

// Walks the text and its terminator.
std::string SecondPassReference(std::string_view text, bool escape) {
    const std::string s = std::string(text) + '\0';
    // Lets the rules look one or two bytes ahead near the end without reading outside the string.
    const auto at = [&s](size_t i) { return i < s.size() ? s[i] : '\0'; };
    bool faceMode = false;
    bool phoneticMode = false;
    std::string out;
    size_t i = 0;
    while (i < s.size()) {
        if (!faceMode && SameNoCase(s, i, kFace)) {
            i += kFace.size();
            faceMode = true;
        }
        // Still in range after the attribute is skipped: its text holds no NUL, so the added
        // terminator lies ahead.
        const char c = s[i];
        // The mode changes before the '>' is written, but that byte has no symbol and so passes
        // through unchanged.
        if (faceMode && c == '>') {
            faceMode = false;
            phoneticMode = true;
        }
        if (!phoneticMode) {
            out += c;
            ++i;
        } else if (c == '<') {
            out += c;
            // Just the slash and the letter after it are looked at, so an end tag of any element
            // starting with f leaves phonetic mode, while </b> does not.
            if (at(i + 1) == '/' && (at(i + 2) == 'f' || at(i + 2) == 'F')) {
                phoneticMode = false;
            }
            ++i;
        } else if (c == '\\' && !escape) {
            out += "ɜ";
            ++i;
        } else if (c == '\\') {
            // With escaping on, the first pass has doubled the article's backslashes, so a pair
            // stands for one and gives one symbol. Before an n the bytes are copied one at a time
            // instead, which leaves \\n as it was.
            if (at(i + 1) == '\\' && at(i + 2) != 'n') {
                out += "ɜ";
                i += 2;
            } else {
                out += c;
                ++i;
            }
        } else {
            const std::string_view symbol = PhoneticSymbol(c);
            out += symbol.empty() ? std::string_view(&c, 1) : symbol;
            ++i;
        }
    }
    // The terminator is the last byte written in either mode, so out is never empty here.
    out.pop_back();  // the terminator
    return out;
}

// The second pass sees the markup that styles inserted, so a face attribute in beginMarkup takes
// effect. It needs `escape` to know whether backslashes were doubled.
std::string Reference(std::string_view text, bool escape, bool phonetic, const StyleTable* styles) {
    const std::string first = FirstPassReference(text, escape, styles);
    return phonetic ? SecondPassReference(first, escape) : first;
}

// Pieces of articles: everything a rule looks at, near misses, and ordinary text.
const std::vector<std::string>& Pieces() {
    // Neighbours can join into a match: href=" then entry then ://# makes an anchor link. Keep NUL
    // out of the pieces: the reference copies it, while ExpandMarkup is expected to stop at it.
    static const std::vector<std::string> pieces = {
        "`",
        "`1`",
        "`2`",
        "`3`",
        "`ab`",
        "`AB`",
        "`aB`",
        "`9`",
        "`12`",
        "``",
        "href=\"entry://#",
        "://#",
        "#",
        "\r",
        "\n",
        "\r\n",
        "\\",
        "\\n",
        "href=\"entry",
        "HREF=\"ENTRY",
        "hReF=\"EnTrY",
        "href=\"",
        "href='entry://#",
        "href='entry",
        "HREF='Entry",
        "href='",
        "href=entry://#",
        "href=entry",
        "HrEf=ENTRY",
        "href=",
        "entry",
        "h",
        "H",
        "=",
        "/",
        "\"",
        "/\"",
        "'",
        "/'",
        "/ ",
        "/>",
        "\t",
        "\f",
        "://w/",
        "\xA2\xFE",
        "\xA2",
        "\xFE",
        std::string(kFace),
        " FACE=\"KINGSOFT PHONETIC PLAIN, TAHOMA\"",
        " face=\"",
        " f",
        " ",
        ">",
        "<",
        "</f",
        "</F",
        "</font>",
        "<font",
        "5",
        "7",
        "9",
        "A",
        "B",
        "C",
        "E",
        "F",
        "I",
        "J",
        "L",
        "N",
        "Q",
        "R",
        "T",
        "U",
        "V",
        "W",
        "Z",
        "[",
        "^",
        "a",
        "b",
        "0",
        "x",
        "word ",
        "中",
        "\xC3\xA9",
        "\xE2\x80\xA2",
        "\xE4\xB8\xAD\xE6\x96\x87",
        "<b>text</b>",
    };
    return pieces;
}

std::string RandomArticle(std::mt19937& rng, size_t maxPieces) {
    const std::vector<std::string>& pieces = Pieces();
    std::uniform_int_distribution<size_t> count(0, maxPieces);
    // Both bounds of the distribution are inclusive, hence the minus one.
    std::uniform_int_distribution<size_t> pick(0, pieces.size() - 1);
    std::string article;
    for (size_t i = count(rng); i > 0; --i) {
        article += pieces[pick(rng)];
    }
    return article;
}

std::string Printable(std::string_view s) {
    std::string out;
    for (const char c : s) {
        const auto b = static_cast<unsigned char>(c);
        // A backslash is written as \x5C, so one in the output always starts an escape. The
        // unsigned type keeps the shift below from giving a negative index for bytes from 0x80 up.
        if (b >= 0x20 && b < 0x7F && b != '\\') {
            out += c;
        } else {
            static const char kHex[] = "0123456789ABCDEF";
            out += "\\x";
            out += kHex[b >> 4];
            out += kHex[b & 15];
        }
    }
    return out;
}

TEST(MarkupDifferential, RandomArticlesMatchTheRules) {
    StyleTable boldItalic = {
        {"`1`", "<b>", "</b>"},
        {"`2`", "<i>", "</i>"},
    };
    // Markup that holds what the rules look for (copied as it is by the first pass; the
    // face attribute then acts in the second), a long one that outgrows the first
    // reservation, and a style named by an empty code.
    StyleTable tricky = {
        {"`ab`", std::string("<font") + std::string(kFace) + ">", "</font>"},
        {"`1`", "</font>href=\"entry\r\n\\`2`", "`3`"},
        {"`2`", std::string(5000, 'y'), ""},
        {"``", "", "<e>"},
    };
    const StyleTable empty;
    // The sizes -1 (null), 0, 2 and 4 in the failure message tell the tables apart.
    const StyleTable* const tables[] = {nullptr, &empty, &boldItalic, &tricky};

    for (const StyleTable* styles : tables) {
        // An empty view without storage behind it, too.
        EXPECT_EQ(ExpandMarkup(std::string_view(), true, true, styles),
                  Reference("", true, true, styles));
    }

    std::mt19937 rng(20261222);
    for (int round = 0; round < 6000; ++round) {
        // Mostly short articles, some long enough for many blocks of 16 bytes.
        const std::string article = RandomArticle(rng, round % 10 == 0 ? 400 : 40);
        for (const StyleTable* styles : tables) {
            for (const bool escape : {false, true}) {
                for (const bool phonetic : {false, true}) {
                    const std::string expected = Reference(article, escape, phonetic, styles);
                    // Old content must be replaced, not appended to.
                    std::string out = "stale";
                    ExpandMarkup(article, escape, phonetic, styles, out);
                    ASSERT_EQ(out, expected)
                        << "article \"" << Printable(article) << "\" escape " << escape
                        << " phonetic " << phonetic << " table "
                        << (styles == nullptr ? -1 : static_cast<int>(styles->size()));
                }
            }
        }
    }
}

TEST(MarkupDifferential, EveryStartAndEndOfABlock) {
    // The same rule bytes at every offset from the start and the end of the article, so that
    // each falls into a block scan and into the byte-by-byte tail; behind a longer lead, into
    // each place of the wider blocks of the longer searches too.
    const StyleTable styles = {{"`1`", "<b>", "</b>"}, {"`2`", "<i>", "</i>"}};
    const std::string probes[] = {
        "href=\"entry://a/\"x",
        "href=\"entry://#a\"",
        "href='entry://a/'x",
        "href=entry://a/ x",
        "href=entry://a/\r\nx/\tx/>",
        "href=entry://#a/>",
        std::string(kFace) + ">5A</FONT>A",
        "\xA2\xFE",
        "`1`",
        "`12`",
        "\r",
        "\n\\",
        std::string(kFace) + ">5A\\\\</f",
    };
    for (const std::string& probe : probes) {
        // Runs through 0 to 39, then jumps to 128 and goes on to 199, which reaches the wide
        // blocks without the offsets between.
        for (size_t before = 0; before < 200; before = before == 39 ? 128 : before + 1) {
            for (size_t after = 0; after < 40; after += 3) {
                // The filler x triggers no rule, inside a phonetic element or outside, so
                // differences come from the probe and its position.
                const std::string article =
                    std::string(before, 'x') + probe + std::string(after, 'x');
                for (const bool escape : {false, true}) {
                    ASSERT_EQ(ExpandMarkup(article, escape, true, &styles),
                              Reference(article, escape, true, &styles))
                        << Printable(article) << " escape " << escape;
                }
            }
        }
    }
}

}  // namespace
}  // namespace lexivert
