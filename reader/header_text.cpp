// SPDX-License-Identifier: GPL-3.0-or-later
#include "reader/header_text.h"

#include <utility>

namespace lexivert {

// Converts header text and looks up single values in it without parsing the element. The two
// attribute functions share one method: search for the name followed by an equals sign and a
// double quote, accept a match only at the start of the text or after white space, then copy up to
// the next double quote. They differ in the form of the text, in how they treat characters and in
// how they report absence. EncodingByName maps a name, such as a value found that way, to a
// TextEncoding through a normalised key.
std::u16string Utf8ToUtf16(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        // The high bits of the lead byte give the sequence length; 0 marks a continuation byte or
        // a byte from 0xF8 up, neither of which can start a sequence.
        unsigned length = c < 0x80         ? 1
                          : (c >> 5) == 6  ? 2
                          : (c >> 4) == 14 ? 3
                          : (c >> 3) == 30 ? 4
                                           : 0;
        char32_t code = length == 1   ? c
                        : length == 2 ? c & 0x1F
                        : length == 3 ? c & 0x0F
                                      : c & 0x07;
        bool valid = length != 0 && i + length <= text.size();
        for (unsigned k = 1; valid && k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            valid = (next >> 6) == 2;
            code = code << 6 | (next & 0x3F);
        }
        // Indexed by length, the smallest code that needs that many bytes. It rejects overlong
        // forms: C0 80 decodes to 0, below 0x80.
        constexpr char32_t kSmallest[5] = {0, 0, 0x80, 0x800, 0x10000};
        if (valid &&
            (code < kSmallest[length] || code > 0x10FFFF || (code >= 0xD800 && code < 0xE000)))
            valid = false;
        if (!valid) {
            out.push_back(u'\uFFFD');
            // Only one byte is skipped, so a valid character after a broken sequence survives: E2
            // 82 41 gives U+FFFD twice and then 'A'.
            ++i;
            continue;
        }
        if (code >= 0x10000) {
            // For U+1F600 the remainder is 0xF600, which gives the pair D83D DE00.
            code -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(code));
        }
        i += length;
    }
    return out;
}

std::optional<std::string> Utf8Attribute(std::string_view header, std::string_view name) {
    const std::string pattern = std::string(name) + "=\"";
    for (std::size_t at = header.find(pattern); at != std::string_view::npos;
         at = header.find(pattern, at + 1)) {
        if (at > 0) {
            const char before = header[at - 1];
            if (before != ' ' && before != '\t' && before != '\r' && before != '\n')
                continue;
        }
        const std::size_t start = at + pattern.size();
        const std::size_t end = header.find('"', start);
        // No quote is left in the text, so no later match could exist either.
        if (end == std::string_view::npos)
            return std::nullopt;
        std::string value;
        for (std::size_t i = start; i < end; ++i) {
            static constexpr std::pair<std::string_view, char> kEntities[] = {
                {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&amp;", '&'}};
            bool replaced = false;
            for (const auto& [entity, c] : kEntities) {
                // An entity holds no '"', so a match cannot run past the closing quote at `end`.
                if (header.substr(i, entity.size()) == entity) {
                    value.push_back(c);
                    // One less than the entity's length, because the loop's own ++i takes the last
                    // step.
                    i += entity.size() - 1;
                    replaced = true;
                    break;
                }
            }
            if (!replaced)
                value.push_back(header[i]);
        }
        return value;
    }
    return std::nullopt;
}

std::string Utf16Attribute(std::u16string_view header, std::u16string_view name) {
    const std::u16string pattern = std::u16string(name) + u"=\"";
    std::size_t at = header.find(pattern);
    // A match at position 0 has no character before it and is accepted by ending the loop.
    while (at != std::u16string_view::npos && at > 0) {
        const char16_t before = header[at - 1];
        if (before == u' ' || before == u'\t' || before == u'\r' || before == u'\n')
            break;
        at = header.find(pattern, at + 1);
    }
    if (at == std::u16string_view::npos)
        return {};
    const std::size_t start = at + pattern.size();
    const std::size_t end = header.find(u'"', start);
    // An unclosed value gives the same empty string as an absent attribute or an empty value, so
    // callers cannot tell them apart.
    if (end == std::u16string_view::npos)
        return {};
    std::string value;
    // Works per code unit, so a surrogate pair becomes two '?'. Entities are left as they stand.
    for (std::size_t i = start; i < end; ++i)
        value.push_back(header[i] < 0x80 ? static_cast<char>(header[i]) : '?');
    return value;
}

std::optional<TextEncoding> EncodingByName(std::string_view name) {
    std::string key;
    for (const char c : name) {
        if (c == '-' || c == '_' || c == ' ' || c == '\t' || c == '\r' || c == '\n')
            continue;
        key.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    static constexpr std::pair<std::string_view, TextEncoding> kNames[] = {
        {"utf8", TextEncoding::Utf8},     {"utf16", TextEncoding::Utf16},
        {"utf16le", TextEncoding::Utf16}, {"unicode", TextEncoding::Utf16},
        {"gbk", TextEncoding::Gbk},       {"gb2312", TextEncoding::Gbk},
        {"cp936", TextEncoding::Gbk},     {"gb18030", TextEncoding::Gbk},
        {"big5", TextEncoding::Big5},     {"cp950", TextEncoding::Big5},
    };
    // The whole key must match: "UTF-16LE" becomes "utf16le" and is found, while "UTF-16BE" gives
    // nothing.
    for (const auto& [known, encoding] : kNames) {
        if (key == known)
            return encoding;
    }
    return std::nullopt;
}

}  // namespace lexivert
