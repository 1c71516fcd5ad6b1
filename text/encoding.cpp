// SPDX-License-Identifier: GPL-3.0-or-later
// Code-page conversion through ICU converters, and the two fixed chains of the writers.
#include "text/encoding.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ucnv_err.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <opencc/Config.hpp>
#include <opencc/Converter.hpp>

#include <array>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "text/opencc_configs.h"

namespace lexivert {
namespace {

// Writes "?" for every character the target code page lacks. ICU's stock substitute callback
// silently drops default-ignorable characters (U+200B, U+FEFF, ...), which would shorten
// the text in a way the Windows tables do not.
void QuestionMarkFromU(const void* /*context*/, UConverterFromUnicodeArgs* args,
                       const UChar* /*codeUnits*/, int32_t /*length*/, UChar32 /*codePoint*/,
                       UConverterCallbackReason reason, UErrorCode* err) {
    if (reason > UCNV_IRREGULAR) {
        return;  // reset, close or clone: nothing to write
    }
    *err = U_ZERO_ERROR;
    ucnv_cbFromUWriteBytes(args, "?", 1, 0, err);
}

// Decoding never rejects: every invalid or truncated sequence becomes U+FFFD.
void ReplacementToU(const void* /*context*/, UConverterToUnicodeArgs* args,
                    const char* /*codeUnits*/, int32_t /*length*/, UConverterCallbackReason reason,
                    UErrorCode* err) {
    if (reason > UCNV_IRREGULAR) {
        return;
    }
    static const UChar kReplacement = 0xFFFD;
    *err = U_ZERO_ERROR;
    ucnv_cbToUWriteUChars(args, &kReplacement, 1, 0, err);
}

UConverter* OpenConverter(const char* name, bool strict) {
    UErrorCode err = U_ZERO_ERROR;
    UConverter* conv = ucnv_open(name, &err);
    if (U_FAILURE(err) || conv == nullptr) {
        throw std::runtime_error(std::string("cannot open the ICU converter ") + name);
    }
    ucnv_setToUCallBack(conv, ReplacementToU, nullptr, nullptr, nullptr, &err);
    if (strict) {
        // Only exact round-trip mappings; an unmappable character stops the conversion.
        ucnv_setFromUCallBack(conv, UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &err);
    } else {
        ucnv_setFromUCallBack(conv, QuestionMarkFromU, nullptr, nullptr, nullptr, &err);
        ucnv_setFallback(conv, true);  // best-fit mappings as in the Windows tables
    }
    if (U_FAILURE(err)) {
        ucnv_close(conv);
        throw std::runtime_error(std::string("cannot set up the ICU converter ") + name);
    }
    return conv;
}

// The converters of one thread, opened on first use and closed with the thread.
class ThreadConverters {
  public:
    ThreadConverters() = default;
    ThreadConverters(const ThreadConverters&) = delete;
    ThreadConverters& operator=(const ThreadConverters&) = delete;
    ~ThreadConverters() {
        for (UConverter* c : {gbk_, big5_, gbkStrict_, utf8_}) {
            if (c != nullptr) {
                ucnv_close(c);
            }
        }
    }

    UConverter* Get(unsigned codePage) {
        switch (codePage) {
            case kCodePageGbk:
                return Lazy(gbk_, "windows-936-2000", false);
            case kCodePageBig5:
                return Lazy(big5_, "windows-950-2000", false);
            default:
                throw std::invalid_argument("unsupported code page " + std::to_string(codePage));
        }
    }
    UConverter* GbkStrict() { return Lazy(gbkStrict_, "windows-936-2000", true); }
    UConverter* Utf8() { return Lazy(utf8_, "UTF-8", false); }

    // Scratch buffers reused by the chains of this thread.
    std::u16string wide;
    std::string bytes;
    std::string script;

  private:
    static UConverter* Lazy(UConverter*& slot, const char* name, bool strict) {
        if (slot == nullptr) {
            slot = OpenConverter(name, strict);
        }
        return slot;
    }

    UConverter* gbk_ = nullptr;
    UConverter* big5_ = nullptr;
    UConverter* gbkStrict_ = nullptr;
    UConverter* utf8_ = nullptr;
};

ThreadConverters& Converters() {
    thread_local ThreadConverters converters;
    return converters;
}

std::string_view UpToNul(std::string_view text) {
    const auto nul = text.find('\0');
    return nul == std::string_view::npos ? text : text.substr(0, nul);
}

std::u16string_view UpToNul(std::u16string_view text) {
    const auto nul = text.find(u'\0');
    return nul == std::u16string_view::npos ? text : text.substr(0, nul);
}

// UTF-16LE bytes up to the first zero unit; an odd trailing byte is dropped.
std::string_view UpToZeroUnit(std::string_view bytes) {
    size_t n = 0;
    while (2 * n + 1 < bytes.size() && (bytes[2 * n] != '\0' || bytes[2 * n + 1] != '\0')) {
        ++n;
    }
    return bytes.substr(0, 2 * n);
}

int32_t CheckedLength(size_t n) {
    if (n > static_cast<size_t>(INT32_MAX / 4)) {
        throw std::length_error("text too long for conversion");
    }
    return static_cast<int32_t>(n);
}

// What ICU decodes each valid single byte and each valid lead/trail pair of a double-byte
// code page to, taken from ICU itself once per process. A text whose every character is in
// the table decodes through it with exactly ICU's result; any other text (invalid or
// truncated sequences, characters beyond the BMP) goes through ICU as a whole.
class DbcsTable {
  public:
    struct Entry {
        char utf8[4];       // UTF-8 form; the fourth byte is zero and may be written as slack
        char16_t unit;      // UTF-16 form
        std::uint16_t len;  // bytes of the UTF-8 form; 0: not in the table
    };

    explicit DbcsTable(const char* converterName) : pairs_(kLeads * 256) {
        UConverter* conv = OpenConverter(converterName, false);
        UErrorCode err = U_ZERO_ERROR;
        // Here every callback (invalid, unassigned, truncated) is a failure to record.
        ucnv_setToUCallBack(conv, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &err);
        if (U_FAILURE(err)) {
            ucnv_close(conv);
            throw std::runtime_error(std::string("cannot set up the ICU converter ") +
                                     converterName);
        }
        for (int b = 1; b < 256; ++b) {
            const char one[1] = {static_cast<char>(b)};
            singles_[static_cast<size_t>(b)] = Decode(conv, one, 1);
        }
        for (int lead = kFirstLead; lead < 256; ++lead) {
            if (singles_[static_cast<size_t>(lead)].len != 0) {
                continue;  // a single byte never starts a pair
            }
            for (int trail = 0; trail < 256; ++trail) {
                const char two[2] = {static_cast<char>(lead), static_cast<char>(trail)};
                pairs_[static_cast<size_t>(lead - kFirstLead) * 256 + static_cast<size_t>(trail)] =
                    Decode(conv, two, 2);
            }
        }
        ucnv_close(conv);
        // What At gives for each byte of 0x80 and above with any byte behind it.
        steps_.resize(kLeads * 256);
        for (int lead = kFirstLead; lead < 256; ++lead) {
            for (int trail = 0; trail < 256; ++trail) {
                const auto bytes = std::array<unsigned char, 2>{static_cast<unsigned char>(lead),
                                                                static_cast<unsigned char>(trail)};
                size_t size = 0;
                const Entry* e = At(bytes.data(), 2, size);
                Step& step = steps_[static_cast<size_t>(lead - kFirstLead) * 256 +
                                    static_cast<size_t>(trail)];
                if (e == nullptr) {
                    step.fail = {1, 1};
                    continue;
                }
                std::memcpy(step.utf8, e->utf8, 4);
                step.len = static_cast<std::uint8_t>(e->len);
                step.size = static_cast<std::uint8_t>(size);
                step.fail = {0, static_cast<std::uint8_t>(size == 1 && e->len > 1 ? 1 : 0)};
            }
        }
        asciiIdentity_ = true;
        for (int b = 1; b < 0x80; ++b) {
            const Entry& e = singles_[static_cast<size_t>(b)];
            asciiIdentity_ = asciiIdentity_ && e.len == 1 && e.utf8[0] == static_cast<char>(b);
        }
    }

    // The character at `p` (`left` bytes, at least one), or null when ICU must decode the
    // text; `size` is its byte length.
    const Entry* At(const unsigned char* p, size_t left, size_t& size) const {
        const Entry& single = singles_[p[0]];
        if (single.len != 0) {
            size = 1;
            return &single;
        }
        if (p[0] < kFirstLead || left < 2) {
            return nullptr;
        }
        const Entry& pair =
            pairs_[static_cast<size_t>(p[0] - kFirstLead) * 256 + static_cast<size_t>(p[1])];
        size = 2;
        return pair.len != 0 ? &pair : nullptr;
    }

    // Decodes `text` (no NUL inside) into `out`; returns the length written, or false when a
    // sequence is not in the table. `out` has room for 3 bytes per input byte and 16 more;
    // with `narrow`, only for NarrowBound(text.size()) bytes, and a single byte that gives
    // more than one byte of UTF-8 fails too (each pair gives at most three).
    static size_t NarrowBound(size_t n) { return n + n / 2 + 17; }
    bool ToUtf8(std::string_view text, char* out, size_t& written, bool narrow) const {
        const auto* p = reinterpret_cast<const unsigned char*>(text.data());
        const unsigned char* const end = p + text.size();
        const unsigned char* const lastPair = end - 1;  // where a character of two bytes may start
        char* w = out;
        while (p < end) {
#if defined(__SSE2__)
            // Runs of ASCII 16 bytes at a time: each block is stored whole (the output has
            // room for 3 bytes per input byte left), and as much of it counts as is ASCII.
            if (asciiIdentity_) {
                while (end - p >= 16) {
                    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(w), v);
                    const int high = _mm_movemask_epi8(v);
                    if (high != 0) {
                        const int ascii = __builtin_ctz(static_cast<unsigned>(high));
                        p += ascii;
                        w += ascii;
                        break;
                    }
                    p += 16;
                    w += 16;
                }
                if (p == end) {
                    break;
                }
                // Then the characters up to the next ASCII byte, one by one, each by one
                // look-up of its first two bytes; a last byte goes on to At below.
                while (p < lastPair && *p >= 0x80) {
                    const Step& step = steps_[static_cast<size_t>(p[0] - kFirstLead) * 256 +
                                              static_cast<size_t>(p[1])];
                    if (step.fail[narrow ? 1 : 0] != 0) {
                        return false;
                    }
                    std::memcpy(w, step.utf8, 4);
                    w += step.len;
                    // A branch, not an add of the size read from the table: the next look-up
                    // need not wait for this one.
                    if (__builtin_expect(step.size == 2, 1)) {
                        p += 2;
                    } else {
                        ++p;
                    }
                }
                if (end - p >= 16) {
                    continue;
                }
            }
#endif
            if (asciiIdentity_) {
                std::uint64_t eight;
                while (end - p >= 8 && (std::memcpy(&eight, p, 8), (eight & kHighBits) == 0)) {
                    std::memcpy(w, p, 8);
                    w += 8;
                    p += 8;
                }
                if (p == end) {
                    break;
                }
            }
            size_t size = 0;
            const Entry* e = At(p, static_cast<size_t>(end - p), size);
            if (e == nullptr || (narrow && size == 1 && e->len > 1)) {
                return false;
            }
            std::memcpy(w, e->utf8, 4);
            w += e->len;
            p += size;
        }
        written = static_cast<size_t>(w - out);
        return true;
    }

    // Decodes `text` (no NUL inside) into `out` (at least one unit per input byte).
    bool ToUtf16(std::string_view text, char16_t* out, size_t& written) const {
        const auto* p = reinterpret_cast<const unsigned char*>(text.data());
        const unsigned char* const end = p + text.size();
        char16_t* w = out;
        while (p < end) {
            size_t size = 0;
            const Entry* e = At(p, static_cast<size_t>(end - p), size);
            if (e == nullptr) {
                return false;
            }
            *w++ = e->unit;
            p += size;
        }
        written = static_cast<size_t>(w - out);
        return true;
    }

  private:
    static constexpr int kFirstLead = 0x80;
    static constexpr int kLeads = 256 - kFirstLead;
    static constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

    // One character of the BMP other than NUL, or not in the table.
    static Entry Decode(UConverter* conv, const char* bytes, int32_t n) {
        Entry e{};
        UChar units[4];
        UErrorCode err = U_ZERO_ERROR;
        const int32_t count = ucnv_toUChars(conv, units, 4, bytes, n, &err);
        if (U_FAILURE(err) || count != 1 || units[0] == 0 || U16_IS_SURROGATE(units[0])) {
            return e;
        }
        const char16_t u = units[0];
        e.unit = u;
        if (u < 0x80) {
            e.utf8[0] = static_cast<char>(u);
            e.len = 1;
        } else if (u < 0x800) {
            e.utf8[0] = static_cast<char>(0xC0 | u >> 6);
            e.utf8[1] = static_cast<char>(0x80 | (u & 0x3F));
            e.len = 2;
        } else {
            e.utf8[0] = static_cast<char>(0xE0 | u >> 12);
            e.utf8[1] = static_cast<char>(0x80 | (u >> 6 & 0x3F));
            e.utf8[2] = static_cast<char>(0x80 | (u & 0x3F));
            e.len = 3;
        }
        return e;
    }

    // The character that starts with a byte of 0x80 or above, given the byte behind it.
    struct Step {
        char utf8[4] = {};                      // as Entry::utf8
        std::uint8_t len = 0;                   // bytes of the UTF-8 form
        std::uint8_t size = 0;                  // bytes of the character: 1 or 2
        std::array<std::uint8_t, 2> fail = {};  // not in the table; [1]: or too wide for narrow
    };

    std::array<Entry, 256> singles_{};
    std::vector<Entry> pairs_;
    std::vector<Step> steps_;
    bool asciiIdentity_ = false;
};

// The table of 936 or 950, built on first use (thread-safe), or null for other code pages.
const DbcsTable* TableOf(unsigned codePage) {
    if (codePage == kCodePageGbk) {
        static const DbcsTable gbk("windows-936-2000");
        return &gbk;
    }
    if (codePage == kCodePageBig5) {
        static const DbcsTable big5("windows-950-2000");
        return &big5;
    }
    return nullptr;
}

// What ICU encodes each character of the BMP to in a double-byte code page, with "?" where
// the code page lacks it, taken from ICU itself once per process. Text of BMP characters
// encodes through it with exactly ICU's result; text with surrogates goes through ICU.
class DbcsEncodeTable {
  public:
    explicit DbcsEncodeTable(const char* converterName) : entries_(0x10000) {
        UConverter* conv = OpenConverter(converterName, false);
        for (int u = 1; u < 0x10000; ++u) {
            const auto unit = static_cast<UChar>(u);
            if (U16_IS_SURROGATE(unit)) {
                continue;
            }
            char bytes[8];
            UErrorCode err = U_ZERO_ERROR;
            const int32_t n = ucnv_fromUChars(conv, bytes, sizeof bytes, &unit, 1, &err);
            if (U_FAILURE(err) || n < 1 || n > 2 || bytes[0] == '\0' ||
                (n == 2 && bytes[1] == '\0')) {
                continue;
            }
            entries_[static_cast<size_t>(u)] = {{bytes[0], n == 2 ? bytes[1] : '\0'},
                                                static_cast<std::uint8_t>(n)};
        }
        ucnv_close(conv);
    }

    // Encodes `text` (no NUL inside) into `out` (at least 2 bytes per unit and one more);
    // false when a unit is not in the table.
    bool Encode(std::u16string_view text, char* out, size_t& written) const {
        char* w = out;
        for (const char16_t u : text) {
            const Entry& e = entries_[u];
            if (e.len == 0) {
                return false;
            }
            std::memcpy(w, e.bytes, 2);
            w += e.len;
        }
        written = static_cast<size_t>(w - out);
        return true;
    }

  private:
    struct Entry {
        char bytes[2];
        std::uint8_t len;  // 0: not in the table
    };
    std::vector<Entry> entries_;
};

const DbcsEncodeTable* EncodeTableOf(unsigned codePage) {
    if (codePage == kCodePageGbk) {
        static const DbcsEncodeTable gbk("windows-936-2000");
        return &gbk;
    }
    if (codePage == kCodePageBig5) {
        static const DbcsEncodeTable big5("windows-950-2000");
        return &big5;
    }
    return nullptr;
}

// Decodes `text` (no NUL inside) from `codePage` into `out`, replacing its content.
void DecodeInto(unsigned codePage, std::string_view text, std::u16string& out) {
    out.clear();
    if (text.empty()) {
        return;
    }
    const int32_t len = CheckedLength(text.size());
    // Every byte gives at most one UTF-16 unit in these code pages; overflow is handled anyway.
    out.resize(static_cast<size_t>(len) + 1);
    UErrorCode err = U_ZERO_ERROR;
    int32_t n = 0;
    if (codePage == kCodePageUtf8) {
        u_strFromUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &n, text.data(), len,
                             0xFFFD, nullptr, &err);
        if (err == U_BUFFER_OVERFLOW_ERROR) {
            out.resize(static_cast<size_t>(n) + 1);
            err = U_ZERO_ERROR;
            u_strFromUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &n, text.data(), len,
                                 0xFFFD, nullptr, &err);
        }
    } else {
        size_t written = 0;
        const DbcsTable* table = TableOf(codePage);
        if (table != nullptr && table->ToUtf16(text, out.data(), written)) {
            out.resize(written);
            return;
        }
        UConverter* conv = Converters().Get(codePage);
        n = ucnv_toUChars(conv, out.data(), static_cast<int32_t>(out.size()), text.data(), len,
                          &err);
        if (err == U_BUFFER_OVERFLOW_ERROR) {
            out.resize(static_cast<size_t>(n) + 1);
            err = U_ZERO_ERROR;
            n = ucnv_toUChars(conv, out.data(), static_cast<int32_t>(out.size()), text.data(), len,
                              &err);
        }
    }
    out.resize(U_FAILURE(err) ? 0 : static_cast<size_t>(n));
    // A NUL produced by the conversion would end the text.
    out.resize(UpToNul(std::u16string_view(out)).size());
}

// Encodes `text` (no NUL inside) into `codePage`, replacing the content of `out`.
void EncodeInto(unsigned codePage, std::u16string_view text, std::string& out) {
    if (text.empty()) {
        out.clear();
        return;
    }
    const int32_t len = CheckedLength(text.size());
    UErrorCode err = U_ZERO_ERROR;
    int32_t n = 0;
    if (codePage == kCodePageUtf8) {
        // At most 3 bytes per UTF-16 unit. A reused `out` is only filled where it grows.
        if (out.size() < static_cast<size_t>(len) * 3 + 1) {
            out.resize(static_cast<size_t>(len) * 3 + 1);
        }
        u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &n, text.data(), len,
                           0xFFFD, nullptr, &err);
    } else {
        const DbcsEncodeTable* table = EncodeTableOf(codePage);
        if (table != nullptr) {
            if (out.size() < static_cast<size_t>(len) * 2 + 1) {
                out.resize(static_cast<size_t>(len) * 2 + 1);
            }
            size_t written = 0;
            if (table->Encode(text, out.data(), written)) {
                out.resize(written);
                return;
            }
        }
        UConverter* conv = Converters().Get(codePage);
        out.resize(static_cast<size_t>(len) * ucnv_getMaxCharSize(conv) + 1);
        n = ucnv_fromUChars(conv, out.data(), static_cast<int32_t>(out.size()), text.data(), len,
                            &err);
        if (err == U_BUFFER_OVERFLOW_ERROR) {
            out.resize(static_cast<size_t>(n) + 1);
            err = U_ZERO_ERROR;
            n = ucnv_fromUChars(conv, out.data(), static_cast<int32_t>(out.size()), text.data(),
                                len, &err);
        }
    }
    out.resize(U_FAILURE(err) ? 0 : static_cast<size_t>(n));
    out.resize(UpToNul(std::string_view(out)).size());
}

// Decodes `text` (no NUL inside) from GBK or BIG5 straight into UTF-8, as ToWide followed
// by FromWide to UTF-8 would, without the UTF-16 copy in between.
void DecodeToUtf8(unsigned codePage, std::string_view text, std::string& out) {
    if (text.empty()) {
        out.clear();
        return;
    }
    const int32_t len = CheckedLength(text.size());
    size_t written = 0;
    const DbcsTable* table = TableOf(codePage);
    // Text of single ASCII bytes and pairs first goes into the room it can need, about half
    // as much as the general bound: a reused `out` is filled where it grows, for each text.
    const size_t narrow = DbcsTable::NarrowBound(static_cast<size_t>(len));
    if (table != nullptr) {
        if (out.size() < narrow) {
            out.resize(narrow);
        }
        if (table->ToUtf8(text, out.data(), written, true)) {
            out.resize(written);
            return;
        }
    }
    // At most 3 UTF-8 bytes per byte.
    if (out.size() < static_cast<size_t>(len) * 3 + 17) {
        out.resize(static_cast<size_t>(len) * 3 + 17);
    }
    if (table != nullptr && table->ToUtf8(text, out.data(), written, false)) {
        out.resize(written);
        return;
    }
    ThreadConverters& tc = Converters();
    UConverter* from = tc.Get(codePage);
    UConverter* to = tc.Utf8();
    char* target = out.data();
    const char* source = text.data();
    UErrorCode err = U_ZERO_ERROR;
    ucnv_convertEx(to, from, &target, out.data() + out.size(), &source, text.data() + len, nullptr,
                   nullptr, nullptr, nullptr, true, true, &err);
    out.resize(U_FAILURE(err) ? 0 : static_cast<size_t>(target - out.data()));
}

// Little-endian unit pairs up to the first zero unit; an odd trailing byte is ignored.
void Utf16Into(std::string_view bytes, std::u16string& out) {
    out.resize(bytes.size() / 2);
    size_t n = 0;
    for (; n < out.size(); ++n) {
        const auto lo = static_cast<unsigned char>(bytes[2 * n]);
        const auto hi = static_cast<unsigned char>(bytes[2 * n + 1]);
        const auto unit = static_cast<char16_t>(lo | hi << 8);
        if (unit == 0) {
            break;
        }
        out[n] = unit;
    }
    out.resize(n);
}

// Big5ToGbk and GbkToBig5: decode, encode with "?", and keep the result only when it is no
// longer than the input (a longer one would not have fitted the caller's storage).
void Reencode(std::string& text, unsigned from, unsigned to) {
    if (text.empty() || text[0] == '\0') {
        return;
    }
    const std::string_view source = UpToNul(std::string_view(text));
    ThreadConverters& tc = Converters();
    DecodeInto(from, source, tc.wide);
    EncodeInto(to, tc.wide, tc.bytes);
    if (tc.bytes.size() > source.size()) {
        text.clear();
    } else {
        text.assign(tc.bytes);
    }
}

// Encodes one character to GBK by an exact mapping only.
bool EncodeGbkStrict(const char16_t* units, int32_t count, std::string& out) {
    UConverter* conv = Converters().GbkStrict();
    char buf[16];
    UErrorCode err = U_ZERO_ERROR;
    const int32_t n = ucnv_fromUChars(conv, buf, sizeof buf, units, count, &err);
    if (U_FAILURE(err) || n <= 0) {
        return false;
    }
    out.assign(buf, static_cast<size_t>(n));
    return true;
}

std::string OpenccMap(const opencc::Converter& converter, std::u16string_view wide) {
    std::string utf8;
    EncodeInto(kCodePageUtf8, wide, utf8);
    return converter.Convert(utf8);
}

size_t CountCodePoints(std::u16string_view s) {
    return static_cast<size_t>(u_countChar32(s.data(), static_cast<int32_t>(s.size())));
}

// GBK double-byte codes: lead 0x81-0xFE, trail 0x40-0xFE without 0x7F.
constexpr int kGbkTrails = 0xFE - 0x40 + 1;
constexpr int kGbkCodes = (0xFE - 0x81 + 1) * kGbkTrails;

constexpr bool IsGbkLead(unsigned char b) {
    return b >= 0x81 && b <= 0xFE;
}
constexpr bool IsGbkTrail(unsigned char b) {
    return b >= 0x40 && b <= 0xFE && b != 0x7F;
}
constexpr int GbkIndex(unsigned char lead, unsigned char trail) {
    return (lead - 0x81) * kGbkTrails + (trail - 0x40);
}

// The script mapping of every GBK double-byte character, as GBK: 0 where the character
// stays (no mapping, or the mapped character has no exact two-byte GBK form).
struct GbkScriptTable {
    std::vector<std::uint16_t> to;
};

GbkScriptTable BuildScriptTable(const opencc::Converter& converter) {
    std::vector<int> codes;
    std::u16string chars;
    std::u16string one;
    for (int lead = 0x81; lead <= 0xFE; ++lead) {
        for (int trail = 0x40; trail <= 0xFE; ++trail) {
            if (trail == 0x7F) {
                continue;
            }
            const char pair[2] = {static_cast<char>(lead), static_cast<char>(trail)};
            DecodeInto(kCodePageGbk, std::string_view(pair, 2), one);
            if (one.size() == 1 && one[0] != 0xFFFD) {
                codes.push_back(
                    GbkIndex(static_cast<unsigned char>(lead), static_cast<unsigned char>(trail)));
                chars.push_back(one[0]);
            }
        }
    }
    // One conversion of all characters; the character tables map one code point to one. If
    // the result does not line up, each character is converted by itself.
    std::u16string mapped;
    DecodeInto(kCodePageUtf8, OpenccMap(converter, chars), mapped);
    const bool aligned = mapped.size() == chars.size() && CountCodePoints(mapped) == chars.size();

    GbkScriptTable table;
    table.to.assign(kGbkCodes, 0);
    std::string encoded;
    for (size_t i = 0; i < chars.size(); ++i) {
        char16_t target = 0;
        if (aligned) {
            target = mapped[i];
        } else {
            DecodeInto(kCodePageUtf8, OpenccMap(converter, std::u16string_view(&chars[i], 1)), one);
            if (one.size() == 1) {
                target = one[0];
            }
        }
        if (target == 0 || target == chars[i] || U16_IS_SURROGATE(target) ||
            !EncodeGbkStrict(&target, 1, encoded) || encoded.size() != 2) {
            continue;
        }
        table.to[static_cast<size_t>(codes[i])] = static_cast<std::uint16_t>(
            static_cast<unsigned char>(encoded[0]) << 8 | static_cast<unsigned char>(encoded[1]));
    }
    return table;
}

// Each direction's OpenCC converter is loaded, and its GBK table built, once per process.
const GbkScriptTable& ScriptTable(bool toSimplified) {
    if (toSimplified) {
        static const GbkScriptTable simplified =
            BuildScriptTable(*opencc::Config().NewFromString(kOpenccT2sChars, kOpenccDataDir));
        return simplified;
    }
    static const GbkScriptTable traditional =
        BuildScriptTable(*opencc::Config().NewFromString(kOpenccS2tChars, kOpenccDataDir));
    return traditional;
}

// Maps GBK text character by character, in place. A character keeps its bytes when it has
// no mapping or its mapped form has no exact GBK form, so the text keeps its byte length.
// Bytes that do not form a GBK character stay as they were.
void MapScript(std::string& text, bool toSimplified) {
    if (text.empty() || text[0] == '\0') {
        return;
    }
    text.resize(UpToNul(std::string_view(text)).size());
    const GbkScriptTable& table = ScriptTable(toSimplified);
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        const auto lead = static_cast<unsigned char>(text[i]);
        if (!IsGbkLead(lead) || i + 1 == n) {
            ++i;
            continue;
        }
        const auto trail = static_cast<unsigned char>(text[i + 1]);
        if (!IsGbkTrail(trail)) {
            ++i;  // the lead byte alone does not decode; the next byte starts afresh
            continue;
        }
        const std::uint16_t to = table.to[static_cast<size_t>(GbkIndex(lead, trail))];
        if (to != 0) {
            text[i] = static_cast<char>(to >> 8);
            text[i + 1] = static_cast<char>(to & 0xFF);
        }
        i += 2;
    }
}

}  // namespace

std::u16string ToWide(unsigned codePage, std::string_view text) {
    std::u16string out;
    DecodeInto(codePage, UpToNul(text), out);
    return out;
}

std::string FromWide(unsigned codePage, std::u16string_view text) {
    std::string out;
    EncodeInto(codePage, UpToNul(text), out);
    return out;
}

std::u16string Utf16FromBytes(std::string_view bytes) {
    std::u16string out;
    Utf16Into(bytes, out);
    return out;
}

void ToSimplified(std::string& gbkText) {
    MapScript(gbkText, true);
}

void ToTraditional(std::string& gbkText) {
    MapScript(gbkText, false);
}

void Big5ToGbk(std::string& text) {
    Reencode(text, kCodePageBig5, kCodePageGbk);
}

void GbkToBig5(std::string& text) {
    Reencode(text, kCodePageGbk, kCodePageBig5);
}

TextEncoding ConvertScript(std::string& text, TextEncoding encoding, const ScriptOptions& options) {
    if (encoding == TextEncoding::Big5 && options.tradToSimp) {
        Big5ToGbk(text);
        ToSimplified(text);
        return TextEncoding::Gbk;
    }
    if (encoding == TextEncoding::Gbk && options.simpToTrad) {
        ToTraditional(text);
        GbkToBig5(text);
        return TextEncoding::Big5;
    }
    return encoding;
}

namespace {

// ToUtf8Text of a text that holds no terminator.
void TextToUtf8(std::string_view text, TextEncoding encoding, const ScriptOptions& options,
                std::string& out) {
    if (!text.empty() && text.data() >= out.data() && text.data() <= out.data() + out.size()) {
        std::string result;  // the text lies in `out` itself
        TextToUtf8(text, encoding, options, result);
        out.swap(result);
        return;
    }
    ThreadConverters& tc = Converters();
    switch (encoding) {
        case TextEncoding::Utf8:
            out.assign(text);
            return;
        case TextEncoding::Utf16:
            // Little-endian pairs; the bytes may be unaligned.
            Utf16Into(text, tc.wide);
            EncodeInto(kCodePageUtf8, tc.wide, out);
            return;
        case TextEncoding::Gbk:
        case TextEncoding::Big5: {
            // Without a script step the text is decoded where it lies.
            TextEncoding after = encoding;
            if (encoding == TextEncoding::Big5 ? options.tradToSimp : options.simpToTrad) {
                tc.script.assign(text);  // the reader's buffer is never changed
                after = ConvertScript(tc.script, encoding, options);
                text = tc.script;
            }
            DecodeToUtf8(after == TextEncoding::Big5 ? kCodePageBig5 : kCodePageGbk, text, out);
            return;
        }
    }
}

}  // namespace

void ToUtf8Text(std::string_view text, TextEncoding encoding, const ScriptOptions& options,
                std::string& out) {
    // The text ends at its first terminator (a zero unit for UTF-16) or at the view's end.
    TextToUtf8(encoding == TextEncoding::Utf16 ? UpToZeroUnit(text) : UpToNul(text), encoding,
               options, out);
}

void ToUtf8Text(const char* text, TextEncoding encoding, const ScriptOptions& options,
                std::string& out) {
    if (text == nullptr) {
        out.clear();
        return;
    }
    size_t length = 0;
    if (encoding == TextEncoding::Utf16) {
        while (text[length] != '\0' || text[length + 1] != '\0') {
            length += 2;
        }
    } else {
        length = std::strlen(text);
    }
    TextToUtf8(std::string_view(text, length), encoding, options, out);
}

std::string ToUtf8Text(const char* text, TextEncoding encoding, const ScriptOptions& options) {
    if (text == nullptr || encoding == TextEncoding::Utf8) {
        return text != nullptr ? std::string(text) : std::string();
    }
    // The conversion sizes its output for the worst case; the copy returned has the exact
    // size, since callers keep one such string per keyword of large dictionaries.
    thread_local std::string scratch;
    ToUtf8Text(text, encoding, options, scratch);
    return std::string(scratch);
}

}  // namespace lexivert
