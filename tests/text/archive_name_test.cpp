// SPDX-License-Identifier: GPL-3.0-or-later
// File names of archive entries: exact names as they decode, undecodable units escaped,
// and no two stored names giving one file name.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "text/archive_name.h"
#include "text/log_text.h"

namespace lexivert {
namespace {

std::string Units(std::initializer_list<char16_t> units) {
    std::string bytes;
    for (const char16_t unit : units) {
        bytes += static_cast<char>(unit & 0xFF);
        bytes += static_cast<char>(unit >> 8);
    }
    return bytes;
}

TEST(ArchiveFileName, EscapesWhatDoesNotDecodeAndKeepsNamesDistinct) {
    const struct {
        TextEncoding encoding;
        std::string stored;
        std::string name;
        bool escaped;
    } cases[] = {
        {TextEncoding::Utf16, Units({u'\\', u'a', u'.', u'p', u'n', u'g'}), "\\a.png", false},
        {TextEncoding::Utf16, Units({0x4E2D, 0xD83D, 0xDE00}), "中😀", false},
        {TextEncoding::Utf16, Units({0xD800, u'a'}), "%D800a", true},
        {TextEncoding::Utf16, Units({0xDFFF, u'a'}), "%DFFFa", true},
        {TextEncoding::Utf16, Units({u'a', 0xDBFF}), "a%DBFF", true},          // cut pair
        {TextEncoding::Utf16, Units({0xDE00, 0xD83D}), "%DE00%D83D", true},    // reversed
        {TextEncoding::Utf16, Units({u'5', u'0', u'%', 0xD800}), "50%25%D800", true},
        // Exact names: a '%' is kept unless the name could read as an escaped one.
        {TextEncoding::Utf16, Units({u'5', u'0', u'%', u'.', u'p'}), "50%.p", false},
        {TextEncoding::Utf16, Units({u'a', u'%', u'2', u'0'}), "a%20", false},
        {TextEncoding::Utf16, Units({u'%', u'D', u'8', u'0', u'0', u'a'}), "%25D800a", true},
        {TextEncoding::Utf16, Units({u'%', u'd', u'f', u'f', u'f'}), "%25dfff", true},
        {TextEncoding::Utf16, Units({u'%', u'2', u'5'}), "%2525", true},
        {TextEncoding::Utf16, Units({u'%', u'D', u'7', u'F', u'F'}), "%D7FF", false},
        {TextEncoding::Utf16, Units({u'a', 0, u'b'}), "a", false},  // ends at the zero unit
        {TextEncoding::Utf8, "\\x/\xE4\xB8\xAD.png", "\\x/中.png", false},
        {TextEncoding::Utf8, "a\xFF" "b", "a%FFb", true},
        {TextEncoding::Utf8, "\xED\xA0\x80", "%ED%A0%80", true},  // a surrogate in UTF-8
        {TextEncoding::Utf8, "\xC0\xAF", "%C0%AF", true},          // overlong
        {TextEncoding::Utf8, "\xE4\xB8", "%E4%B8", true},          // cut short
        {TextEncoding::Utf8, "a%E4", "a%25E4", true},
        {TextEncoding::Utf8, "a%7E", "a%7E", false},
        {TextEncoding::Gbk, "\xBA\xEC.png", "红.png", false},
        {TextEncoding::Gbk, "\xBA\xEC.png\x81", "红.png%81", true},  // a cut lead byte
        {TextEncoding::Big5, "\xAC\xF5", "紅", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string name;
        EXPECT_EQ(ArchiveFileName(c.stored, c.encoding, name), c.escaped);
        EXPECT_EQ(name, c.name);
    }
}

// Every name of one or two units, surrogates and '%' among them, gives its own file name.
TEST(ArchiveFileName, NoTwoUtf16NamesShareAFileName) {
    const char16_t units[] = {u'%', u'2', u'5', u'D', u'8', u'0', u'a', 0xD800, 0xDBFF, 0xDC00,
                              0xDFFF, 0xFFFD};
    std::set<std::string> stored, names;
    for (const char16_t a : units) {
        for (const char16_t b : units) {
            for (const char16_t c : units) {
                const std::string bytes = Units({a, b, c});
                std::string name;
                ArchiveFileName(bytes, TextEncoding::Utf16, name);
                stored.insert(bytes);
                names.insert(name);
            }
        }
    }
    EXPECT_EQ(names.size(), stored.size());
}

TEST(EscapeControls, ControlsBecomeVisibleAndTextStaysAsItIs) {
    EXPECT_EQ(EscapeControls("a\nb\r\t\x01\x7F" "\xC2\x85" "中\\"), "a\\nb\\r\\t\\x01\\x7F\\u0085中\\");
    EXPECT_EQ(EscapeControls("a\\b", true), "a\\\\b");
}

TEST(ToValidUtf8, StrayBytesBecomeReplacementCharacters) {
    EXPECT_EQ(ToValidUtf8("a\xFF\xE4\xB8\xAD\xE4\xB8\xC0\xAF\xED\xA0\x80"),
              "a\uFFFD中\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD");
}

}  // namespace
}  // namespace lexivert
