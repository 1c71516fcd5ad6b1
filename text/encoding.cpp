// Code-page conversion through ICU converters, and the two fixed chains of the writers.
#include "text/encoding.h"

#include <unicode/ucnv_cb.h>
#include <unicode/ucnv_err.h>
#include <opencc/Config.hpp>
#include <opencc/Converter.hpp>
#include <unicode/ucnv.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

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
                    const char* /*codeUnits*/, int32_t /*length*/,
                    UConverterCallbackReason reason, UErrorCode* err) {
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
        for (UConverter* c : {gbk_, big5_, gbkStrict_}) {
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

    // Scratch buffers reused by the chains of this thread.
    std::u16string wide;
    std::string bytes;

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

int32_t CheckedLength(size_t n) {
    if (n > static_cast<size_t>(INT32_MAX / 4)) {
        throw std::length_error("text too long for conversion");
    }
    return static_cast<int32_t>(n);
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
            u_strFromUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &n, text.data(),
                                 len, 0xFFFD, nullptr, &err);
        }
    } else {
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
    out.clear();
    if (text.empty()) {
        return;
    }
    const int32_t len = CheckedLength(text.size());
    UErrorCode err = U_ZERO_ERROR;
    int32_t n = 0;
    if (codePage == kCodePageUtf8) {
        out.resize(static_cast<size_t>(len) * 3 + 1);  // at most 3 bytes per UTF-16 unit
        u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &n, text.data(), len,
                           0xFFFD, nullptr, &err);
    } else {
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


// Decodes GBK text and records, for every UTF-16 unit, the offset of the byte sequence it
// came from.
void DecodeGbkWithOffsets(std::string_view gbk, std::u16string& wide,
                          std::vector<int32_t>& offsets) {
    wide.clear();
    offsets.clear();
    if (gbk.empty()) {
        return;
    }
    const int32_t len = CheckedLength(gbk.size());
    UConverter* conv = Converters().Get(kCodePageGbk);
    ucnv_resetToUnicode(conv);
    wide.resize(static_cast<size_t>(len) + 1);
    offsets.resize(wide.size());
    const char* src = gbk.data();
    UChar* dst = wide.data();
    UErrorCode err = U_ZERO_ERROR;
    ucnv_toUnicode(conv, &dst, wide.data() + wide.size(), &src, gbk.data() + len, offsets.data(),
                   true, &err);
    const auto n = static_cast<size_t>(dst - wide.data());
    if (U_FAILURE(err)) {
        ucnv_resetToUnicode(conv);
        wide.clear();
        offsets.clear();
        return;
    }
    wide.resize(n);
    offsets.resize(n);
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


// OpenCC converters that map one character at a time, loaded once per process.
const opencc::Converter& ScriptConverter(bool toSimplified) {
    static const opencc::ConverterPtr simplified =
        opencc::Config().NewFromString(kOpenccT2sChars, kOpenccDataDir);
    static const opencc::ConverterPtr traditional =
        opencc::Config().NewFromString(kOpenccS2tChars, kOpenccDataDir);
    return toSimplified ? *simplified : *traditional;
}

std::u16string OpenccMap(const opencc::Converter& converter, std::u16string_view wide) {
    std::string utf8;
    EncodeInto(kCodePageUtf8, wide, utf8);
    std::u16string mapped;
    DecodeInto(kCodePageUtf8, converter.Convert(utf8), mapped);
    return mapped;
}

size_t CountCodePoints(std::u16string_view s) {
    return static_cast<size_t>(u_countChar32(s.data(), static_cast<int32_t>(s.size())));
}

// Maps GBK text character by character. A character keeps its original bytes when its
// mapping is unchanged, has no exact GBK form, or would change the byte length; so the
// text never changes its length. Bytes that did not decode stay as they were.
void MapScript(std::string& text, bool toSimplified) {
    if (text.empty() || text[0] == '\0') {
        return;
    }
    const std::string_view source = UpToNul(std::string_view(text));
    bool ascii = true;
    for (const char c : source) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            ascii = false;
            break;
        }
    }
    if (ascii) {
        text.resize(source.size());
        return;
    }

    std::u16string wide;
    std::vector<int32_t> offsets;
    DecodeGbkWithOffsets(source, wide, offsets);
    if (wide.empty()) {
        return;
    }
    const opencc::Converter& converter = ScriptConverter(toSimplified);
    std::u16string mapped = OpenccMap(converter, wide);
    // The character tables map one code point to one; should a result not line up, each
    // character is mapped by itself.
    const bool aligned = CountCodePoints(mapped) == CountCodePoints(wide);

    std::string out;
    out.reserve(source.size());
    std::string encoded;
    const auto total = static_cast<int32_t>(wide.size());
    const auto mappedTotal = static_cast<int32_t>(mapped.size());
    int32_t i = 0;
    int32_t m = 0;
    while (i < total) {
        const int32_t unitStart = i;
        UChar32 cp;
        U16_NEXT(wide.data(), i, total, cp);
        const int32_t start = offsets[static_cast<size_t>(unitStart)];
        const int32_t end = i < total ? offsets[static_cast<size_t>(i)]
                                      : static_cast<int32_t>(source.size());
        if (start < 0 || end <= start || end > static_cast<int32_t>(source.size()) ||
            static_cast<size_t>(start) != out.size()) {
            return;  // offsets do not describe the text: leave it as it was
        }
        const std::string_view original = source.substr(static_cast<size_t>(start),
                                                        static_cast<size_t>(end - start));
        char16_t target[2];
        int32_t targetLen = 0;
        if (aligned) {
            UChar32 mcp;
            U16_NEXT(mapped.data(), m, mappedTotal, mcp);
            U16_APPEND_UNSAFE(target, targetLen, mcp);
        } else {
            const std::u16string one = OpenccMap(
                converter, std::u16string_view(wide).substr(static_cast<size_t>(unitStart),
                                                            static_cast<size_t>(i - unitStart)));
            if (CountCodePoints(one) == 1) {
                targetLen = static_cast<int32_t>(one.size());
                std::copy(one.begin(), one.end(), target);
            }
        }
        const std::u16string_view from = std::u16string_view(wide).substr(
            static_cast<size_t>(unitStart), static_cast<size_t>(i - unitStart));
        if (targetLen == 0 || std::u16string_view(target, static_cast<size_t>(targetLen)) == from ||
            !EncodeGbkStrict(target, targetLen, encoded) || encoded.size() != original.size()) {
            out.append(original);
        } else {
            out.append(encoded);
        }
    }
    text.swap(out);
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

void ToSimplified(std::string& gbkText) { MapScript(gbkText, true); }

void ToTraditional(std::string& gbkText) { MapScript(gbkText, false); }

void Big5ToGbk(std::string& text) { Reencode(text, kCodePageBig5, kCodePageGbk); }

void GbkToBig5(std::string& text) { Reencode(text, kCodePageGbk, kCodePageBig5); }


TextEncoding ConvertScript(std::string& text, TextEncoding encoding,
                           const ScriptOptions& options) {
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

void ToUtf8Text(const char* text, TextEncoding encoding, const ScriptOptions& options,
                std::string& out) {
    out.clear();
    if (text == nullptr) {
        return;
    }
    ThreadConverters& tc = Converters();
    switch (encoding) {
        case TextEncoding::Utf8:
            out.assign(text);
            return;
        case TextEncoding::Utf16: {
            // Little-endian pairs up to the first zero unit; the bytes may be unaligned.
            size_t n = 0;
            while (text[2 * n] != '\0' || text[2 * n + 1] != '\0') {
                ++n;
            }
            Utf16Into(std::string_view(text, 2 * n), tc.wide);
            EncodeInto(kCodePageUtf8, tc.wide, out);
            return;
        }
        case TextEncoding::Gbk:
        case TextEncoding::Big5: {
            tc.bytes.assign(text);  // the reader's buffer is never changed
            std::string copy;
            copy.swap(tc.bytes);
            const TextEncoding after = ConvertScript(copy, encoding, options);
            DecodeInto(after == TextEncoding::Big5 ? kCodePageBig5 : kCodePageGbk, copy, tc.wide);
            copy.swap(tc.bytes);
            EncodeInto(kCodePageUtf8, tc.wide, out);
            return;
        }
    }
}

std::string ToUtf8Text(const char* text, TextEncoding encoding, const ScriptOptions& options) {
    std::string out;
    ToUtf8Text(text, encoding, options, out);
    return out;
}

}  // namespace lexivert
