// SPDX-License-Identifier: GPL-3.0-or-later
#include "text/archive_name.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include "text/encoding.h"
#include "text/log_text.h"

namespace lexivert {

namespace {

// Turns a file name stored as UTF-16, UTF-8, GBK or BIG5 into UTF-8, and writes what does not
// decode as percent escapes. The pointer overload of ArchiveFileName measures a terminated name
// and passes it to the string_view overload, which picks a decoder by encoding. The decoders fill
// a list of pieces, in which text alternates with single undecodable units. A lone piece that
// cannot be mistaken for an escaped name is returned as it is; otherwise the pieces are joined and
// each literal '%' becomes "%25", so escapes and text stay distinguishable.
constexpr char kHex[] = "0123456789ABCDEF";

bool IsHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

int HexValue(char c) {
    // Valid only for characters that pass IsHex. Setting bit 0x20 folds letters to lower case: 'B'
    // becomes 'b', which gives 1 + 10 = 11.
    return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
}

// The value selects one to four bytes: U+4E66 is below 0x10000 and gives E4 B9 A6. Surrogates are
// not rejected here; DecodeUtf16 joins or sets them aside first.
void AppendUtf8(char32_t c, std::string& out) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Writes the highest digit first and keeps leading zeros: 0xD83D with four digits gives "%D83D".
void AppendEscape(std::uint32_t value, int digits, std::string& out) {
    out += '%';
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
        out += kHex[(value >> shift) & 0xF];
    }
}

// One piece of a decoded name: text that decoded exactly, or one unit that did not.
struct Piece {
    std::string text;
    // Meaningful only when undecodable is set: a 16-bit unit for UTF-16, a single byte for the
    // other encodings.
    std::uint32_t unit = 0;
    bool undecodable = false;
};

// Whether the decoded text holds "%25" or a '%' that reads as an escape of this encoding.
bool HoldsEscapeLike(const std::string& text, TextEncoding encoding) {
    // The search resumes one character after each '%', so in "%%25" the second one is still found.
    for (std::size_t i = text.find('%'); i != std::string::npos; i = text.find('%', i + 1)) {
        const std::string_view rest = std::string_view(text).substr(i + 1);
        if (rest.size() < 2 || !IsHex(rest[0]) || !IsHex(rest[1])) {
            continue;
        }
        const int high = HexValue(rest[0]);
        if (high == 2 && rest[1] == '5') {
            return true;
        }
        // Only unpaired surrogates fail to decode in UTF-16, so only four digits from D800 to DFFF
        // could be read as an escape.
        if (encoding == TextEncoding::Utf16) {
            // A surrogate: D800 to DFFF.
            if (rest.size() >= 4 && (high == 0xD) && HexValue(rest[1]) >= 8 && IsHex(rest[2]) &&
                IsHex(rest[3])) {
                return true;
            }
        } else if (high >= 8) {
            return true;  // a byte of 0x80 or more
        }
    }
    // Names such as "100%" or "%41" end up here and need no escaping.
    return false;
}

void DecodeUtf16(std::string_view bytes, std::vector<Piece>& pieces) {
    std::string text;
    // Units are read low byte first; the division drops an odd byte at the end.
    const std::size_t units = bytes.size() / 2;
    auto unitAt = [&](std::size_t k) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[2 * k]) |
                                          (static_cast<unsigned char>(bytes[2 * k + 1]) << 8));
    };
    for (std::size_t k = 0; k < units; ++k) {
        const std::uint32_t unit = unitAt(k);
        if (unit < 0xD800 || unit > 0xDFFF) {
            AppendUtf8(unit, text);
            continue;
        }
        if (unit < 0xDC00 && k + 1 < units) {
            const std::uint32_t low = unitAt(k + 1);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
                // The extra step of k skips the low half.
                AppendUtf8(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00), text);
                ++k;
                continue;
            }
        }
        // The text so far is pushed even when empty, and so is the rest after the loop. A name
        // with a bad unit therefore has at least three pieces, and exactly one piece means that
        // everything decoded.
        pieces.push_back({std::move(text), 0, false});
        text.clear();
        pieces.push_back({{}, unit, true});
    }
    pieces.push_back({std::move(text), 0, false});
}

void DecodeUtf8(std::string_view bytes, std::vector<Piece>& pieces) {
    std::string text;
    while (!bytes.empty()) {
        const std::size_t length = Utf8CharLength(bytes);
        // A length of 0 means that no valid character starts here. Only one byte is given up, so
        // decoding resumes at the very next one.
        if (length == 0) {
            pieces.push_back({std::move(text), 0, false});
            text.clear();
            pieces.push_back({{}, static_cast<unsigned char>(bytes[0]), true});
            bytes.remove_prefix(1);
            continue;
        }
        text.append(bytes.substr(0, length));
        bytes.remove_prefix(length);
    }
    pieces.push_back({std::move(text), 0, false});
}

// Whether `bytes` of the code page decode to characters that encode back to the same bytes.
bool RoundTrips(unsigned codePage, std::string_view bytes, std::u16string& wide) {
    // `wide` is overwritten even when the result is false, so callers may use it only after a true
    // result.
    wide = ToWide(codePage, bytes);
    return FromWide(codePage, wide) == bytes;
}

// GBK and BIG5: exact when the whole name makes the round trip; otherwise character by
// character (one byte, or a lead byte and its trail), what does not is escaped byte by byte.
void DecodeDoubleByte(std::string_view bytes, TextEncoding encoding, std::vector<Piece>& pieces) {
    const unsigned codePage = encoding == TextEncoding::Big5 ? kCodePageBig5 : kCodePageGbk;
    std::u16string wide;
    if (RoundTrips(codePage, bytes, wide)) {
        pieces.push_back({FromWide(kCodePageUtf8, wide), 0, false});
        return;
    }
    std::string text;
    while (!bytes.empty()) {
        const auto c = static_cast<unsigned char>(bytes[0]);
        if (c < 0x80) {
            text += static_cast<char>(c);
            bytes.remove_prefix(1);
            continue;
        }
        std::size_t length = 0;
        // Two bytes are tried before one. Requiring a single UTF-16 unit keeps two separate
        // characters from passing as one pair.
        if (bytes.size() >= 2 && RoundTrips(codePage, bytes.substr(0, 2), wide) &&
            wide.size() == 1) {
            length = 2;
        } else if (RoundTrips(codePage, bytes.substr(0, 1), wide) && wide.size() == 1) {
            length = 1;
        }
        if (length == 0) {
            pieces.push_back({std::move(text), 0, false});
            text.clear();
            pieces.push_back({{}, c, true});
            bytes.remove_prefix(1);
            continue;
        }
        // `wide` still holds the conversion that succeeded last, which is the one that set
        // `length`.
        text += FromWide(kCodePageUtf8, wide);
        bytes.remove_prefix(length);
    }
    pieces.push_back({std::move(text), 0, false});
}

}  // namespace

// Returns true when `out` is in escaped form and false when it is the plain name. `out` is cleared
// before `stored` is read, so `stored` must not point into it.
bool ArchiveFileName(std::string_view stored, TextEncoding encoding, std::string& out) {
    out.clear();
    std::vector<Piece> pieces;
    switch (encoding) {
        case TextEncoding::Utf16: {
            std::size_t end = 0;
            // The terminator is two zero bytes at an even offset, since one zero byte is half of
            // any ASCII character. Without a terminator the name runs to the last whole unit.
            while (end + 1 < stored.size() && (stored[end] != '\0' || stored[end + 1] != '\0')) {
                end += 2;
            }
            DecodeUtf16(stored.substr(0, end), pieces);
            break;
        }
        case TextEncoding::Utf8:
            // If there is no zero byte, find returns npos and substr takes the whole view.
            DecodeUtf8(stored.substr(0, stored.find('\0')), pieces);
            break;
        case TextEncoding::Gbk:
        case TextEncoding::Big5:
            DecodeDoubleByte(stored.substr(0, stored.find('\0')), encoding, pieces);
            break;
    }
    if (pieces.size() == 1 && !HoldsEscapeLike(pieces[0].text, encoding)) {
        out = std::move(pieces[0].text);
        return false;
    }
    const int digits = encoding == TextEncoding::Utf16 ? 4 : 2;
    for (const Piece& piece : pieces) {
        if (piece.undecodable) {
            AppendEscape(piece.unit, digits, out);
            continue;
        }
        // Going byte by byte is correct because '%' never occurs inside a multi-byte UTF-8
        // character. The text "a%" followed by a bad byte FF becomes "a%25%FF".
        for (const char c : piece.text) {
            if (c == '%') {
                out += "%25";
            } else {
                out += c;
            }
        }
    }
    return true;
}

// `stored` must not be null and must be terminated, by two zero bytes for UTF-16 and by one
// otherwise, because the scan has no other limit.
bool ArchiveFileName(const char* stored, TextEncoding encoding, std::string& out) {
    std::size_t length = 0;
    if (encoding == TextEncoding::Utf16) {
        while (stored[length] != '\0' || stored[length + 1] != '\0') {
            length += 2;
        }
    } else {
        length = std::strlen(stored);
    }
    return ArchiveFileName(std::string_view(stored, length), encoding, out);
}

}  // namespace lexivert
