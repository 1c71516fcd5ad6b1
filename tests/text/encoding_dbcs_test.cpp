// SPDX-License-Identifier: GPL-3.0-or-later
// GBK and BIG5 decoding gives exactly what ICU's converters give, for valid and for damaged
// text alike.
#include <gtest/gtest.h>
#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ustring.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "text/encoding.h"

namespace lexivert {
namespace {

// Checks the text conversions against ICU as the reference. The two wrapper classes keep one ICU
// converter open for many texts and install the callbacks that write U+FFFD or "?" where ICU finds
// no mapping. For decoding, ExpectSameAsIcu runs one byte string through ToUtf8Text, ToWide and
// the ICU decoder; its inputs are exhaustive pairs, ASCII runs of growing length and seeded random
// text. For encoding, FromWide and the in-place GbkToBig5 and Big5ToGbk are compared with the ICU
// encoder. The last test needs no ICU and looks only at the capacity of the results.
void WriteReplacement(const void* /*context*/, UConverterToUnicodeArgs* args,
                      const char* /*codeUnits*/, int32_t /*length*/,
                      UConverterCallbackReason reason, UErrorCode* err) {
    // The reasons above UCNV_IRREGULAR are reset, close and clone notices. They carry no bad
    // input, so writing a character for them would add text that has no source.
    if (reason > UCNV_IRREGULAR) {
        return;
    }
    // ICU enters the callback with a failing code in err. It has to be cleared before the write,
    // because the ucnv_cb functions do nothing on a failing code and the conversion would stop
    // here.
    static const UChar kReplacement = 0xFFFD;
    *err = U_ZERO_ERROR;
    ucnv_cbToUWriteUChars(args, &kReplacement, 1, 0, err);
}

// ICU's own substitution callback silently skips unassigned default-ignorable characters such as
// U+200B; this one writes "?" for them too. It runs once per code point, so a surrogate pair that
// the code page lacks gives one "?", not two.
void WriteQuestionMark(const void* /*context*/, UConverterFromUnicodeArgs* args,
                       const UChar* /*codeUnits*/, int32_t /*length*/, UChar32 /*codePoint*/,
                       UConverterCallbackReason reason, UErrorCode* err) {
    if (reason > UCNV_IRREGULAR) {
        return;
    }
    *err = U_ZERO_ERROR;
    ucnv_cbFromUWriteBytes(args, "?", 1, 0, err);
}

// Plain ICU encoding of the whole text: best-fit mappings on, "?" for every character that
// the code page lacks and for every lone surrogate.
class IcuEncoder {
  public:
    explicit IcuEncoder(const char* name) {
        UErrorCode err = U_ZERO_ERROR;
        conv_ = ucnv_open(name, &err);
        ucnv_setFallback(conv_, true);
        ucnv_setFromUCallBack(conv_, WriteQuestionMark, nullptr, nullptr, nullptr, &err);
        // ICU functions return at once when err already holds a failure, so this single check
        // covers both opening the converter and setting the callback.
        EXPECT_TRUE(U_SUCCESS(err)) << name;
    }
    // The destructor closes the converter, so a copied wrapper would close the same one twice.
    IcuEncoder(const IcuEncoder&) = delete;
    IcuEncoder& operator=(const IcuEncoder&) = delete;
    ~IcuEncoder() { ucnv_close(conv_); }

    std::string Bytes(std::u16string_view text) {
        // A UTF-16 unit gives at most two bytes in these code pages, so the buffer also has room
        // for the terminating zero that ICU adds. The returned length leaves that zero out, and
        // the resize below cuts it off.
        std::string out(text.size() * 4 + 1, '\0');
        UErrorCode err = U_ZERO_ERROR;
        const int32_t n = ucnv_fromUChars(conv_, out.data(), static_cast<int32_t>(out.size()),
                                          text.data(), static_cast<int32_t>(text.size()), &err);
        EXPECT_TRUE(U_SUCCESS(err));
        out.resize(static_cast<size_t>(n));
        return out;
    }

  private:
    UConverter* conv_ = nullptr;
};

// Plain ICU decoding of the whole text: best-fit mappings on, U+FFFD for every invalid,
// unassigned or truncated sequence.
class IcuDecoder {
  public:
    explicit IcuDecoder(const char* name) {
        UErrorCode err = U_ZERO_ERROR;
        conv_ = ucnv_open(name, &err);
        ucnv_setFallback(conv_, true);
        ucnv_setToUCallBack(conv_, WriteReplacement, nullptr, nullptr, nullptr, &err);
        EXPECT_TRUE(U_SUCCESS(err)) << name;
    }
    IcuDecoder(const IcuDecoder&) = delete;
    IcuDecoder& operator=(const IcuDecoder&) = delete;
    ~IcuDecoder() { ucnv_close(conv_); }

    std::u16string Wide(std::string_view text) {
        std::u16string out(text.size() * 2 + 2, u'\0');
        UErrorCode err = U_ZERO_ERROR;
        // ucnv_toUChars resets the converter before it starts and treats the input as complete. A
        // lead byte cut off at the end is therefore reported to the callback and does not leak
        // into the next text.
        const int32_t n = ucnv_toUChars(conv_, out.data(), static_cast<int32_t>(out.size()),
                                        text.data(), static_cast<int32_t>(text.size()), &err);
        EXPECT_TRUE(U_SUCCESS(err));
        out.resize(static_cast<size_t>(n));
        return out;
    }
    std::string Utf8(std::string_view text) {
        const std::u16string wide = Wide(text);
        // A UTF-16 unit needs at most three UTF-8 bytes, and a surrogate pair needs four for its
        // two units. For two Chinese characters that makes 7 bytes, 6 of them used and one for the
        // zero.
        std::string out(wide.size() * 3 + 1, '\0');
        int32_t n = 0;
        UErrorCode err = U_ZERO_ERROR;
        u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &n, wide.data(),
                           static_cast<int32_t>(wide.size()), 0xFFFD, nullptr, &err);
        EXPECT_TRUE(U_SUCCESS(err));
        out.resize(static_cast<size_t>(n));
        return out;
    }

  private:
    UConverter* conv_ = nullptr;
};

// Ties the ICU converter name to the two ways the tested functions select the same code page.
// RandomText draws index 0 or 1 of the trail ranges, so an entry needs exactly two of them.
struct CodePage {
    const char* name;
    unsigned codePage;
    TextEncoding encoding;
    // Trail byte ranges of well-formed pairs.
    std::vector<std::pair<int, int>> trails;
};

// ReencodingGivesWhatIcuGives picks GBK as entry 0 and BIG5 as entry 1, so the order matters.
const CodePage kCodePages[] = {
    {"windows-936-2000", kCodePageGbk, TextEncoding::Gbk, {{0x40, 0x7E}, {0x80, 0xFE}}},
    {"windows-950-2000", kCodePageBig5, TextEncoding::Big5, {{0x40, 0x7E}, {0xA1, 0xFE}}},
};

std::string Hex(std::string_view s) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : s) {
        // char may be signed; without the cast a byte such as 0xC4 could become a negative index
        // into kHex.
        const auto b = static_cast<unsigned char>(c);
        out += kHex[b >> 4];
        out += kHex[b & 15];
        out += ' ';
    }
    return out;
}

// The text must hold no zero byte: ToUtf8Text gets only a pointer and stops there, while ICU gets
// the full length. ASSERT_EQ leaves just this helper, so the caller's loop goes on after a
// mismatch.
void ExpectSameAsIcu(const CodePage& cp, IcuDecoder& icu, const std::string& text) {
    // Script options off: the text is only decoded.
    ASSERT_EQ(ToUtf8Text(text.c_str(), cp.encoding, {false, false}), icu.Utf8(text))
        << cp.name << ": " << Hex(text);
    ASSERT_EQ(ToWide(cp.codePage, text), icu.Wide(text)) << cp.name << ": " << Hex(text);
}

TEST(EncodingDbcs, EveryPairDecodesAsIcuDoes) {
    for (const CodePage& cp : kCodePages) {
        IcuDecoder icu(cp.name);
        for (int b = 1; b < 256; ++b) {
            ExpectSameAsIcu(cp, icu, std::string(1, static_cast<char>(b)));
        }
        for (int lead = 0x80; lead < 256; ++lead) {
            // Each pair alone, between ASCII, and all pairs of one lead byte in one text.
            std::string all;
            for (int trail = 1; trail < 256; ++trail) {
                const std::string pair = {static_cast<char>(lead), static_cast<char>(trail)};
                ExpectSameAsIcu(cp, icu, pair);
                ExpectSameAsIcu(cp, icu, "a" + pair + "b");
                all += pair;
            }
            // A decoder that consumes one byte too many or too few after a bad pair reads the
            // following pairs shifted, which a pair tested alone cannot show.
            ExpectSameAsIcu(cp, icu, all);
        }
    }
}

// Mostly well-formed text of the code page; when `damaged`, now and then a bad sequence.
std::string RandomText(std::mt19937& rng, const CodePage& cp, bool damaged) {
    const auto byteIn = [&rng](int lo, int hi) {
        return static_cast<char>(std::uniform_int_distribution<int>(lo, hi)(rng));
    };
    std::string text;
    const int pieces = std::uniform_int_distribution<int>(0, 60)(rng);
    for (int i = 0; i < pieces; ++i) {
        // Undamaged text is half pairs and half ASCII. Damaged text draws from ten kinds, of which
        // 6 to 9 are bad, so about four pieces in ten.
        const int kind = std::uniform_int_distribution<int>(0, damaged ? 9 : 5)(rng);
        if (kind <= 2) {
            const auto& range = cp.trails[std::uniform_int_distribution<size_t>(0, 1)(rng)];
            text += byteIn(0x81, 0xFE);
            text += byteIn(range.first, range.second);
        } else if (kind <= 5) {
            text += byteIn(0x01, 0x7F);
        } else if (kind == 6) {
            text += byteIn(0x81, 0xFE);  // a bad trail byte
            text += byteIn(0x01, 0x3F);
        } else if (kind == 7) {
            // The next piece may still supply a trail byte: 0x81 followed by "A" (0x41) falls into
            // the well-formed range.
            text += byteIn(0x80, 0xFF);  // a lone high byte
        } else {
            text += byteIn(0x80, 0xFF);
            text += byteIn(0x80, 0xFF);
        }
    }
    if (damaged && std::uniform_int_distribution<int>(0, 1)(rng) == 0) {
        text += byteIn(0x81, 0xFE);  // truncated at the end
    }
    return text;
}

TEST(EncodingDbcs, RunsEndingAtEveryPlaceOfABlock) {
    // ASCII runs of every length up to past two blocks of 16, then pairs up to the end, a
    // lead byte cut off at the end, or a lone high byte before one more ASCII run.
    const std::string tails[] = {"\xC4\xE3", "\xC4\xE3\xBA\xC3", "\xC4\xE3\xC4", "\xC4",
                                 "\xC4\xE3\x80x", "\xFFxyz"};
    for (const CodePage& cp : kCodePages) {
        IcuDecoder icu(cp.name);
        for (size_t ascii = 0; ascii < 40; ++ascii) {
            for (const std::string& tail : tails) {
                ExpectSameAsIcu(cp, icu, std::string(ascii, 'a') + tail);
                // The leading tail moves the start of the run, and a cut-off 0xC4 takes the first
                // "a" (0x61) as its trail byte. With no ASCII between them, two such tails join
                // into the pair 0xC4 0xC4.
                ExpectSameAsIcu(cp, icu, tail + std::string(ascii, 'a') + tail);
            }
        }
    }
}

TEST(EncodingDbcs, RandomTextsDecodeAsIcuDoes) {
    // The fixed seed makes a failing text come up again on the next run with the same standard
    // library.
    std::mt19937 rng(936950);
    for (const CodePage& cp : kCodePages) {
        IcuDecoder icu(cp.name);
        for (int round = 0; round < 20000; ++round) {
            ExpectSameAsIcu(cp, icu, RandomText(rng, cp, round % 3 == 0));
        }
    }
}

TEST(EncodingDbcs, EncodingGivesWhatIcuGives) {
    std::mt19937 rng(950936);
    for (const CodePage& cp : kCodePages) {
        IcuEncoder icu(cp.name);
        std::u16string all;
        // Starts at 1 because FromWide ends at a zero unit. The surrogates are included, here as
        // lone ones.
        for (int u = 1; u < 0x10000; ++u) {
            const std::u16string one(1, static_cast<char16_t>(u));
            ASSERT_EQ(FromWide(cp.codePage, one), icu.Bytes(one)) << cp.name << " U+" << u;
            all += one;
        }
        // In the joined text U+DBFF stands right before U+DC00, so the two form one pair and are
        // encoded as a single character.
        ASSERT_EQ(FromWide(cp.codePage, all), icu.Bytes(all)) << cp.name;
        // Random characters with surrogate pairs and lone surrogates among them.
        std::uniform_int_distribution<int> unit(1, 0xFFFF);
        for (int round = 0; round < 5000; ++round) {
            std::u16string text;
            for (int i = std::uniform_int_distribution<int>(0, 30)(rng); i > 0; --i) {
                const int kind = std::uniform_int_distribution<int>(0, 9)(rng);
                if (kind == 0) {
                    text += u"\U0001F600";
                } else if (kind == 1) {
                    text += static_cast<char16_t>(0xD800 + unit(rng) % 0x800);
                } else {
                    // Kinds 2 to 5 stay within U+4E00 to U+9FFF, where many characters have a
                    // double-byte form; the rest may be any unit except zero.
                    text +=
                        static_cast<char16_t>(kind < 6 ? 0x4E00 + unit(rng) % 0x5200 : unit(rng));
                }
            }
            ASSERT_EQ(FromWide(cp.codePage, text), icu.Bytes(text)) << cp.name;
        }
    }
}

TEST(EncodingDbcs, ReencodingGivesWhatIcuGives) {
    // Decoded and encoded by ICU; a result longer than the input is a failure (empty text).
    const auto expected = [](IcuDecoder& from, IcuEncoder& to, const std::string& text) {
        const std::string bytes = to.Bytes(from.Wide(text));
        // Only the total length counts. In GBK 0x80 is the euro sign, which takes two bytes in
        // BIG5, so "a" and 0x80 grow from 2 to 3 bytes and give empty text; a pair that shrinks to
        // "?" elsewhere makes up for it.
        return bytes.size() > text.size() ? std::string() : bytes;
    };
    IcuDecoder gbkIn(kCodePages[0].name);
    IcuDecoder big5In(kCodePages[1].name);
    IcuEncoder gbkOut(kCodePages[0].name);
    IcuEncoder big5Out(kCodePages[1].name);
    std::mt19937 rng(9360950);
    for (int round = 0; round < 20000; ++round) {
        const bool damaged = round % 3 == 0;
        std::string gbk = RandomText(rng, kCodePages[0], damaged);
        std::string big5 = RandomText(rng, kCodePages[1], damaged);
        const std::string gbkExpected = expected(gbkIn, big5Out, gbk);
        const std::string big5Expected = expected(big5In, gbkOut, big5);
        // The conversions overwrite their argument, so the input is kept for the failure message.
        const std::string gbkText = gbk;
        const std::string big5Text = big5;
        GbkToBig5(gbk);
        Big5ToGbk(big5);
        ASSERT_EQ(gbk, gbkExpected) << Hex(gbkText);
        ASSERT_EQ(big5, big5Expected) << Hex(big5Text);
    }
}

TEST(EncodingDbcs, ResultsHaveNoLargeExcessCapacity) {
    // The StarDict writer keeps one converted string per keyword.
    const std::string gbk(300, '\xD6');  // 0xD6 0xD6 ... : 150 GBK characters
    const std::string big5 = std::string(200, 'a') + "\xA4\xA4";
    // UTF-16 text ends at a zero unit, but c_str() guarantees only one zero byte, so two are
    // stored in the string itself.
    const std::string utf16 = std::string("a\0b\0", 4) + std::string(2, '\0');
    const struct {
        std::string text;
        TextEncoding encoding;
    } cases[] = {
        {gbk, TextEncoding::Gbk},
        {big5, TextEncoding::Big5},
        {std::string(utf16.data(), utf16.size()), TextEncoding::Utf16},
        {gbk, TextEncoding::Utf8},
    };
    for (const auto& c : cases) {
        const std::string out = ToUtf8Text(c.text.c_str(), c.encoding, {false, false});
        EXPECT_FALSE(out.empty());
        // The slack of 16 also admits the built-in buffer of a short string: "ab" has size 2 but
        // capacity 15 in libstdc++. A buffer left at a worst-case size for the 202 BIG5 bytes,
        // which give 203 in UTF-8, would exceed it.
        EXPECT_LE(out.capacity(), out.size() + 16) << static_cast<int>(c.encoding);
    }
}

}  // namespace
}  // namespace lexivert
