// SPDX-License-Identifier: GPL-3.0-or-later
#include "text/log_text.h"

namespace lexivert {

std::string EscapeControls(std::string_view text, bool escapeBackslash) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\t') {
            out += "\\t";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            // The high half of the byte comes first: 0x1B gives \x1B.
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        } else if (c == '\\' && escapeBackslash) {
            out += "\\\\";
        } else if (c == 0xC2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            const auto low = static_cast<unsigned char>(text[++i]);
            out += "\\u00";
            out += kHex[low >> 4];
            out += kHex[low & 0xF];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::size_t Utf8CharLength(std::string_view s) {
    if (s.empty()) {
        return 0;
    }
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(0);
    if (c < 0x80) {
        return 1;
    }
    std::size_t length = 0;
    // Only the second byte has a range that depends on the lead byte. Raising low for E0 and F0
    // shuts out overlong forms, and lowering high for F4 stops at U+10FFFF. ED A0 80, a surrogate,
    // fails because A0 is above 9F.
    unsigned char low = 0x80, high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        low = c == 0xE0 ? 0xA0 : 0x80;
        high = c == 0xED ? 0x9F : 0xBF;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        low = c == 0xF0 ? 0x90 : 0x80;
        high = c == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    // The size test must come first, since b(1) reads without a bounds check.
    if (s.size() < length || b(1) < low || b(1) > high) {
        return 0;
    }
    for (std::size_t k = 2; k < length; ++k) {
        if (b(k) < 0x80 || b(k) > 0xBF) {
            return 0;
        }
    }
    return length;
}

std::string ToValidUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const std::size_t length = Utf8CharLength(text);
        if (length == 0) {
            out += "\xEF\xBF\xBD";
            // Just one byte is dropped, so that a character starting right behind it is still
            // found: E4 BD 41 gives two U+FFFD and then "A". Each turn removes at least one byte,
            // which ends the loop.
            text.remove_prefix(1);
            continue;
        }
        out.append(text.substr(0, length));
        text.remove_prefix(length);
    }
    return out;
}

}  // namespace lexivert
