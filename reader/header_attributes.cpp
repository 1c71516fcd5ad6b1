// SPDX-License-Identifier: GPL-3.0-or-later
#include "reader/header_attributes.h"

#include <charconv>
#include <cstdint>

namespace lexivert {
namespace {

// Turns the markup of a header's first element into name and value pairs. ParseHeaderAttributes
// walks the text once with a single index, cutting out names and quoted values, and passes each
// raw value to DecodeReferences. That function copies bytes through and calls DecodeOne at each
// '&'; DecodeOne appends the decoded character itself and returns how far to advance, with 0
// meaning the '&' is plain text. Numeric references end in AppendUtf8, which writes the UTF-8
// bytes.
bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

void AppendUtf8(std::string& out, char32_t cp) {
    // Zero, surrogates and values past U+10FFFF are replaced first, so the branches below only see
    // code points that UTF-8 can hold. For example, 0x20AC takes the three-byte branch and gives
    // E2 82 AC.
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        cp = 0xFFFD;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Decodes the reference starting at text[0] == '&'. Returns the number of bytes it takes,
// or 0 when it is not a reference this reader knows.
std::size_t DecodeOne(std::string_view text, std::string& out) {
    // Only the next few bytes are searched, so a text full of '&' stays linear.
    const std::size_t semi = text.substr(0, 13).find(';');
    if (semi == std::string_view::npos)
        return 0;
    const std::string_view body = text.substr(1, semi - 1);
    static constexpr std::pair<std::string_view, char> kNamed[] = {
        {"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}, {"apos", '\''}};
    for (const auto& [name, c] : kNamed) {
        if (body == name) {
            out += c;
            return semi + 1;
        }
    }
    // At least one character must follow the '#', which makes reading digits[0] below valid.
    if (body.size() < 2 || body[0] != '#')
        return 0;
    int base = 10;
    std::string_view digits = body.substr(1);
    if (digits[0] == 'x' || digits[0] == 'X') {
        base = 16;
        digits.remove_prefix(1);
    }
    if (digits.empty())
        return 0;
    std::uint32_t value = 0;
    const auto [end, ec] =
        std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
    // The digits must be used up entirely, so "&#12a;" stays as text. On overflow from_chars still
    // moves past all the digits, so "&#4294967296;" passes this test and becomes U+FFFD through
    // ec.
    if (end != digits.data() + digits.size())
        return 0;
    AppendUtf8(out, ec == std::errc() ? static_cast<char32_t>(value) : char32_t{0xFFFD});
    return semi + 1;
}

}  // namespace

std::string DecodeReferences(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == '&') {
            // Decoded output is not scanned again, so "&amp;lt;" gives "&lt;" and not "<".
            if (const std::size_t used = DecodeOne(text.substr(i), out)) {
                i += used;
                continue;
            }
        }
        out += text[i++];
    }
    return out;
}

std::vector<HeaderAttribute> ParseHeaderAttributes(std::string_view text) {
    std::vector<HeaderAttribute> attributes;
    std::size_t i = 0;
    auto skipSpace = [&] {
        while (i < text.size() && IsSpace(text[i]))
            ++i;
    };
    // A leading byte-order mark is not white space here, so it must be gone before the call or the
    // result is empty.
    skipSpace();
    if (i >= text.size() || text[i] != '<')
        return attributes;
    ++i;
    // Element name.
    while (i < text.size() && !IsSpace(text[i]) && text[i] != '/' && text[i] != '>')
        ++i;
    for (;;) {
        skipSpace();
        const std::size_t nameStart = i;
        while (i < text.size() && !IsSpace(text[i]) && text[i] != '=' && text[i] != '/' &&
               text[i] != '>' && text[i] != '"' && text[i] != '\'') {
            ++i;
        }
        // An empty name means the end of the text, '/', '>' or a stray '=' or quote. Stopping here
        // also ensures that each further round consumes input.
        if (i == nameStart)
            break;
        const std::string_view name = text.substr(nameStart, i - nameStart);
        skipSpace();
        if (i >= text.size() || text[i] != '=')
            break;
        ++i;
        skipSpace();
        if (i >= text.size() || (text[i] != '"' && text[i] != '\''))
            break;
        const char quote = text[i++];
        // Only the same quote character closes the value, so it may hold '>' or the other quote.
        // The search runs on the undecoded text, so "&quot;" cannot end it early.
        const std::size_t close = text.find(quote, i);
        if (close == std::string_view::npos)
            break;
        attributes.emplace_back(std::string(name), DecodeReferences(text.substr(i, close - i)));
        i = close + 1;
    }
    return attributes;
}

}  // namespace lexivert
