// SPDX-License-Identifier: GPL-3.0-or-later
#include "formats/mdict/key_order.h"

#include <unicode/uchar.h>
#include <unicode/utf16.h>

namespace lexivert {

namespace {

// Builds byte strings that sort keywords by plain unsigned comparison, and turns them back into
// the keyword's own encoding. AppendOrderKey sends UTF-16 through AppendUtf16 and walks other
// encodings byte by byte; IndexKeyOf then undoes only the byte order, so case folding and
// stripping remain. Both calls need the same rule.
bool IsAsciiAlnum(unsigned c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

void PutUnitBe(char16_t unit, std::string& out) {
    out.push_back(static_cast<char>(unit >> 8));
    out.push_back(static_cast<char>(unit & 0xFF));
}

void AppendUtf16(std::string_view keyword, const KeyRule& rule, std::string& out) {
    // An odd last byte is dropped by the division.
    const std::size_t units = keyword.size() / 2;
    auto unitAt = [&](std::size_t i) {
        return static_cast<char16_t>(static_cast<unsigned char>(keyword[2 * i]) |
                                     (static_cast<unsigned char>(keyword[2 * i + 1]) << 8));
    };
    for (std::size_t i = 0; i < units; ++i) {
        const char16_t unit = unitAt(i);
        if (unit < 0x80) {
            if (rule.strip && !IsAsciiAlnum(unit))
                continue;
            const bool upper = unit >= 'A' && unit <= 'Z';
            PutUnitBe(!rule.caseSensitive && upper ? static_cast<char16_t>(unit + 32) : unit, out);
            continue;
        }
        UChar32 c = unit;
        // Pairs are joined before folding because u_tolower needs the whole code point: D801 DC00
        // is U+10400, which becomes U+10428, written D801 DC28. An unpaired surrogate passes
        // through as a single unit.
        if (U16_IS_LEAD(unit) && i + 1 < units && U16_IS_TRAIL(unitAt(i + 1))) {
            c = U16_GET_SUPPLEMENTARY(unit, unitAt(i + 1));
            ++i;
        }
        if (!rule.caseSensitive)
            c = u_tolower(c);
        if (U_IS_BMP(c)) {
            PutUnitBe(static_cast<char16_t>(c), out);
        } else {
            PutUnitBe(U16_LEAD(c), out);
            PutUnitBe(U16_TRAIL(c), out);
        }
    }
}

}  // namespace

void AppendOrderKey(std::string_view keyword, const KeyRule& rule, std::string& out) {
    if (rule.encoding == TextEncoding::Utf16) {
        AppendUtf16(keyword, rule, out);
        return;
    }
    // GBK and BIG5 characters are two bytes from a lead byte of 0x81 on; their second byte
    // may look like ASCII and is kept as it is.
    const bool doubleByte = rule.encoding != TextEncoding::Utf8;
    for (std::size_t i = 0; i < keyword.size(); ++i) {
        const auto c = static_cast<unsigned char>(keyword[i]);
        // Non-ASCII bytes are never folded or stripped here, unlike in the UTF-16 branch.
        if (c >= 0x80) {
            out.push_back(static_cast<char>(c));
            // Taking both bytes at once keeps 0x81 0x41 from becoming 0x81 0x61; a lead byte at
            // the very end stands alone.
            if (doubleByte && c >= 0x81 && i + 1 < keyword.size())
                out.push_back(keyword[++i]);
            continue;
        }
        if (rule.strip && !IsAsciiAlnum(c))
            continue;
        const bool upper = c >= 'A' && c <= 'Z';
        out.push_back(static_cast<char>(!rule.caseSensitive && upper ? c + 32 : c));
    }
}

std::string IndexKeyOf(std::string_view orderKey, const KeyRule& rule) {
    std::string key(orderKey);
    if (rule.encoding == TextEncoding::Utf16) {
        // The order key bytes 4E 00 become 00 4E, the little-endian form of U+4E00.
        for (std::size_t i = 0; i + 1 < key.size(); i += 2)
            std::swap(key[i], key[i + 1]);
    }
    return key;
}

}  // namespace lexivert
