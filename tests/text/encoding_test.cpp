// SPDX-License-Identifier: GPL-3.0-or-later
// Code-page conversion, script mapping and the two chains of the writers.
#include "text/encoding.h"

#include <gtest/gtest.h>

#include <string>

namespace lexivert {
namespace {

// GBK and BIG5 forms of the test words.
const std::string kGbkTaiwanTrad = "\xC5\x5F\x9E\xB3";                            // 臺灣
const std::string kBig5TaiwanTrad = "\xBB\x4F\xC6\x57";                           // 臺灣
const std::string kGbkSentenceTrad = "\xC5\x5F\x9E\xB3\xB5\xC4\x87\xF8\xD5\x5A";  // 臺灣的國語
const std::string kGbkSentenceSimp = "\xCC\xA8\xCD\xE5\xB5\xC4\xB9\xFA\xD3\xEF";  // 台湾的国语
const std::string kBig5SentenceTrad = "\xBB\x4F\xC6\x57\xAA\xBA\xB0\xEA\xBB\x79";  // 臺灣的國語
const std::string kGbkMen = "\xC3\xC7";  // 们 (no BIG5 form)

TEST(Encoding, ToWideDecodesAndSubstitutes) {
    struct Case {
        unsigned codePage;
        std::string bytes;
        std::u16string wide;
    };
    const Case cases[] = {
        {kCodePageGbk, "", u""},
        {kCodePageGbk, "abc", u"abc"},
        {kCodePageGbk, kGbkTaiwanTrad, u"臺灣"},
        {kCodePageBig5, kBig5TaiwanTrad, u"臺灣"},
        {kCodePageUtf8, "臺灣", u"臺灣"},
        {kCodePageGbk, "A\x81", u"A\uFFFD"},       // truncated lead byte
        {kCodePageBig5, "A\xA4", u"A\uFFFD"},      // truncated lead byte
        {kCodePageUtf8, "A\xE8\x87", u"A\uFFFD"},  // truncated sequence
        {kCodePageUtf8,
         "\xFF"
         "b",
         u"\uFFFDb"},                                     // invalid byte
        {kCodePageGbk, std::string("ab\0cd", 5), u"ab"},  // ends at the first NUL
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ToWide(c.codePage, c.bytes), c.wide) << c.codePage << " " << c.bytes;
    }
}

TEST(Encoding, FromWideEncodes) {
    struct Case {
        unsigned codePage;
        std::u16string wide;
        std::string bytes;
    };
    const Case cases[] = {
        {kCodePageUtf8, u"", ""},
        {kCodePageUtf8, u"臺灣", "臺灣"},
        {kCodePageUtf8,
         std::u16string(u"a\xD800"
                        u"b"),
         "a\xEF\xBF\xBD"
         "b"},  // lone surrogate
        {kCodePageUtf8, u"\U0001F600", "\xF0\x9F\x98\x80"},
        {kCodePageGbk, u"臺灣", kGbkTaiwanTrad},
        {kCodePageBig5, u"臺灣", kBig5TaiwanTrad},
        {kCodePageBig5, u"们x", "?x"},
        // Default-ignorable characters are not dropped but become "?".
        {kCodePageGbk, u"a\u200Bb\uFEFFc", "a?b?c"},
        {kCodePageGbk, u"\U0001F600", "?"},
        {kCodePageUtf8, std::u16string(u"ab\0cd", 5), "ab"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FromWide(c.codePage, c.wide), c.bytes) << c.codePage << " " << c.bytes;
    }
}

TEST(Encoding, Utf16FromBytesReadsLittleEndianPairs) {
    EXPECT_EQ(Utf16FromBytes(std::string("a\0\x3A\x81\0\0z\0", 8)), u"a\u813A");
    EXPECT_EQ(Utf16FromBytes(std::string("a\0b", 3)), u"a");  // odd trailing byte ignored
    EXPECT_EQ(Utf16FromBytes(""), u"");
}

TEST(Encoding, ReencodingsInPlace) {
    struct Case {
        void (*op)(std::string&);
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {Big5ToGbk, "", ""},
        {Big5ToGbk, "plain ASCII 123", "plain ASCII 123"},
        {GbkToBig5, "plain ASCII 123", "plain ASCII 123"},
        {Big5ToGbk, kBig5TaiwanTrad, kGbkTaiwanTrad},
        {GbkToBig5, kGbkTaiwanTrad, kBig5TaiwanTrad},
        {GbkToBig5, "a" + kGbkMen + "b", "a?b"},  // one byte shorter
        {GbkToBig5, "A\x81", "A?"},               // truncated lead byte
        {Big5ToGbk, "A\xA4", "A?"},
        // GBK 0x80 is the euro sign, two bytes in BIG5: a longer result empties the text.
        {GbkToBig5, "a\x80", ""},
        {GbkToBig5, "a\x80" + kGbkMen, "a\xA3\xE1?"},
    };
    for (const Case& c : cases) {
        std::string text = c.in;
        c.op(text);
        EXPECT_EQ(text, c.out) << c.in;
    }
}

TEST(Encoding, ScriptMappingIsPerCharacterAndKeepsLength) {
    struct Case {
        void (*op)(std::string&);
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {ToSimplified, "", ""},
        {ToSimplified, "ASCII only", "ASCII only"},
        {ToTraditional, "ASCII only", "ASCII only"},
        {ToSimplified, kGbkSentenceTrad, kGbkSentenceSimp},
        {ToSimplified, "x" + kGbkSentenceTrad + "y", "x" + kGbkSentenceSimp + "y"},
        {ToTraditional, kGbkSentenceSimp, kGbkSentenceTrad},
        // Mapped forms without a GBK form (U+3448 for 倲, U+34E8 for 刾) keep the original.
        {ToSimplified, "\x82\x94" + kGbkTaiwanTrad,
         "\x82\x94"
         "\xCC\xA8\xCD\xE5"},
        {ToTraditional, "\x84\x70" + kGbkSentenceSimp, "\x84\x70" + kGbkSentenceTrad},
        // Bytes that do not decode stay as they were.
        {ToSimplified, kGbkSentenceTrad + "\x81", kGbkSentenceSimp + "\x81"},
        {ToSimplified, "\x80" + kGbkTaiwanTrad,
         "\x80"
         "\xCC\xA8\xCD\xE5"},
        {ToSimplified, "\x81\x30" + kGbkTaiwanTrad,
         "\x81\x30"
         "\xCC\xA8\xCD\xE5"},
        {ToSimplified, std::string("\xC5\x5F\0\xC5\x5F", 5), "\xCC\xA8"},  // ends at NUL
    };
    for (const Case& c : cases) {
        std::string text = c.in;
        c.op(text);
        EXPECT_EQ(text, c.out) << c.in;
    }
}

TEST(Encoding, ConvertScriptFollowsTheOptionTable) {
    struct Case {
        TextEncoding encoding;
        ScriptOptions options;
        std::string in;
        TextEncoding after;
        std::string out;
    };
    const Case cases[] = {
        {TextEncoding::Big5, {true, false}, kBig5SentenceTrad, TextEncoding::Gbk, kGbkSentenceSimp},
        {TextEncoding::Big5,
         {false, true},
         kBig5SentenceTrad,
         TextEncoding::Big5,
         kBig5SentenceTrad},
        {TextEncoding::Gbk, {false, true}, kGbkSentenceSimp, TextEncoding::Big5, kBig5SentenceTrad},
        {TextEncoding::Gbk, {true, false}, kGbkSentenceTrad, TextEncoding::Gbk, kGbkSentenceTrad},
        {TextEncoding::Utf8, {true, true}, "臺灣", TextEncoding::Utf8, "臺灣"},
        {TextEncoding::Utf16, {true, true}, "x", TextEncoding::Utf16, "x"},
    };
    for (const Case& c : cases) {
        std::string text = c.in;
        EXPECT_EQ(ConvertScript(text, c.encoding, c.options), c.after) << c.in;
        EXPECT_EQ(text, c.out) << c.in;
    }
}

TEST(Encoding, ToUtf8TextChains) {
    struct Case {
        TextEncoding encoding;
        ScriptOptions options;
        std::string in;  // as the reader hands it out, without the terminator
        std::string out;
    };
    const std::string utf16 = std::string("\xFA\x81\x63\x70", 4);  // 臺灣 as UTF-16LE
    const Case cases[] = {
        {TextEncoding::Utf8, {true, true}, "臺灣 \xFF", "臺灣 \xFF"},  // copied as it is
        {TextEncoding::Utf16, {true, true}, utf16, "臺灣"},
        {TextEncoding::Big5, {false, false}, kBig5SentenceTrad, "臺灣的國語"},
        {TextEncoding::Big5, {true, false}, kBig5SentenceTrad, "台湾的国语"},
        {TextEncoding::Gbk, {false, false}, kGbkSentenceSimp, "台湾的国语"},
        {TextEncoding::Gbk, {false, true}, kGbkSentenceSimp, "臺灣的國語"},
        {TextEncoding::Gbk, {true, false}, kGbkSentenceTrad, "臺灣的國語"},
        {TextEncoding::Gbk, {false, false}, "", ""},
        {TextEncoding::Gbk, {false, false}, "A\x80\x81", "A\xE2\x82\xAC\xEF\xBF\xBD"},
        {TextEncoding::Big5, {false, false}, "\xA4", "\xEF\xBF\xBD"},
    };
    for (const Case& c : cases) {
        // The reader's buffer: terminated by two zero bytes, and odd-aligned for UTF-16.
        std::string buffer = " " + c.in + std::string(2, '\0');
        const std::string before = buffer;
        EXPECT_EQ(ToUtf8Text(buffer.data() + 1, c.encoding, c.options), c.out) << c.in;
        EXPECT_EQ(buffer, before);
    }
    EXPECT_EQ(ToUtf8Text(nullptr, TextEncoding::Utf8, {}), "");

    // The text may lie in the output string itself.
    std::string out = kBig5TaiwanTrad;
    ToUtf8Text(out.c_str(), TextEncoding::Big5, {false, false}, out);
    EXPECT_EQ(out, "臺灣");
}

}  // namespace
}  // namespace lexivert
