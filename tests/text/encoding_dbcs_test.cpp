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

void WriteReplacement(const void* /*context*/, UConverterToUnicodeArgs* args,
                      const char* /*codeUnits*/, int32_t /*length*/,
                      UConverterCallbackReason reason, UErrorCode* err) {
    if (reason > UCNV_IRREGULAR) {
        return;
    }
    static const UChar kReplacement = 0xFFFD;
    *err = U_ZERO_ERROR;
    ucnv_cbToUWriteUChars(args, &kReplacement, 1, 0, err);
}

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
        const int32_t n = ucnv_toUChars(conv_, out.data(), static_cast<int32_t>(out.size()),
                                        text.data(), static_cast<int32_t>(text.size()), &err);
        EXPECT_TRUE(U_SUCCESS(err));
        out.resize(static_cast<size_t>(n));
        return out;
    }
    std::string Utf8(std::string_view text) {
        const std::u16string wide = Wide(text);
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

struct CodePage {
    const char* name;
    unsigned codePage;
    TextEncoding encoding;
    // Trail byte ranges of well-formed pairs.
    std::vector<std::pair<int, int>> trails;
};

const CodePage kCodePages[] = {
    {"windows-936-2000", kCodePageGbk, TextEncoding::Gbk, {{0x40, 0x7E}, {0x80, 0xFE}}},
    {"windows-950-2000", kCodePageBig5, TextEncoding::Big5, {{0x40, 0x7E}, {0xA1, 0xFE}}},
};

std::string Hex(std::string_view s) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : s) {
        const auto b = static_cast<unsigned char>(c);
        out += kHex[b >> 4];
        out += kHex[b & 15];
        out += ' ';
    }
    return out;
}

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
            ExpectSameAsIcu(cp, icu, all);
        }
    }
}

TEST(EncodingDbcs, RandomTextsDecodeAsIcuDoes) {
    std::mt19937 rng(936950);
    for (const CodePage& cp : kCodePages) {
        IcuDecoder icu(cp.name);
        const auto byteIn = [&rng](int lo, int hi) {
            return static_cast<char>(std::uniform_int_distribution<int>(lo, hi)(rng));
        };
        const auto validPair = [&] {
            const auto& range = cp.trails[std::uniform_int_distribution<size_t>(0, 1)(rng)];
            return std::string{byteIn(0x81, 0xFE), byteIn(range.first, range.second)};
        };
        for (int round = 0; round < 20000; ++round) {
            // Mostly well-formed text, now and then a damaged sequence.
            std::string text;
            const int pieces = std::uniform_int_distribution<int>(0, 60)(rng);
            const bool damaged = round % 3 == 0;
            for (int i = 0; i < pieces; ++i) {
                const int kind = std::uniform_int_distribution<int>(0, damaged ? 9 : 5)(rng);
                if (kind <= 2) {
                    text += validPair();
                } else if (kind <= 5) {
                    text += byteIn(0x01, 0x7F);
                } else if (kind == 6) {
                    text += std::string{byteIn(0x81, 0xFE), byteIn(0x01, 0x3F)};  // bad trail
                } else if (kind == 7) {
                    text += byteIn(0x80, 0xFF);  // a lone high byte
                } else {
                    text += std::string{byteIn(0x80, 0xFF), byteIn(0x80, 0xFF)};
                }
            }
            if (damaged && round % 2 == 0) {
                text += byteIn(0x81, 0xFE);  // truncated at the end
            }
            ExpectSameAsIcu(cp, icu, text);
        }
    }
}

TEST(EncodingDbcs, ResultsHaveNoLargeExcessCapacity) {
    // The StarDict writer keeps one converted string per keyword.
    const std::string gbk(300, '\xD6');  // 0xD6 0xD6 ... : 150 GBK characters
    const std::string big5 = std::string(200, 'a') + "\xA4\xA4";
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
        EXPECT_LE(out.capacity(), out.size() + 16) << static_cast<int>(c.encoding);
    }
}

}  // namespace
}  // namespace lexivert
