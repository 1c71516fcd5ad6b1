// SPDX-License-Identifier: GPL-3.0-or-later
#include "reader/header.h"

#include <charconv>

namespace lexivert {

namespace {

// Turns a header's stored bytes into text and reads attributes and encoding names. The Header
// constructor fills text_ with UTF-8 from either stored form, and Attribute looks a quoted value
// up in it through FindValue. stored_ is kept so that Utf16 can give a UTF-16 header's own code
// units. ParseHeaderAttributes is a separate path that walks the text of one tag and decodes the
// values with XML's references, while Attribute decodes the basic ones, and those in a UTF-8
// header alone. Malformed characters become U+FFFD and do not stop a conversion.
bool IsSpace(char32_t c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Expects a code point up to U+10FFFF that is no surrogate, which both callers ensure. The lead
// byte marks the length and each following byte carries six bits: U+4E2D becomes E4 B8 AD.
void AppendUtf8(std::string& out, char32_t cp) {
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

// The character a reference names; no character, a surrogate or one past U+10FFFF gives
// U+FFFD.
void AppendReferenced(std::string& out, char32_t cp) {
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        cp = 0xFFFD;
    AppendUtf8(out, cp);
}

// Which references a value's decoding knows: the four entities of the reader's attribute
// lookup, or XML's five entities and numeric references.
enum class References { Basic, Xml };

// Decodes the reference starting at text[0] == '&'. Returns the number of bytes it takes,
// or 0 when it is not a reference of `known`.
std::size_t DecodeOne(std::string_view text, References known, std::string& out) {
    // Only the next few bytes are searched, so a text full of '&' stays linear.
    const std::size_t semi = text.substr(0, 13).find(';');
    // A reference may span 13 bytes with its '&' and ';'. A semicolon further on does not count,
    // and the '&' stays plain text.
    if (semi == std::string_view::npos)
        return 0;
    const std::string_view body = text.substr(1, semi - 1);
    static constexpr std::pair<std::string_view, char> kNamed[] = {
        {"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}, {"apos", '\''}};
    for (const auto& [name, c] : kNamed) {
        // &apos; is no Basic reference; there it stays in the text as written.
        if (body == name && (known == References::Xml || c != '\'')) {
            out += c;
            return semi + 1;
        }
    }
    if (known == References::Basic || body.size() < 2 || body[0] != '#')
        return 0;
    int base = 10;
    std::string_view digits = body.substr(1);
    if (digits[0] == 'x' || digits[0] == 'X') {
        base = 16;
        digits.remove_prefix(1);
    }
    // Needed for "&#x;": from_chars would stop where the empty text ends, so the check of `end`
    // below would pass.
    if (digits.empty())
        return 0;
    std::uint32_t value = 0;
    const auto [end, ec] =
        std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
    // All digits must have been used, so &#12a; is left as text. A number too large for 32 bits
    // still gets past, since from_chars consumes its digits: &#x123456789; becomes U+FFFD. &#x41;
    // gives 65, an 'A', and takes 6 bytes.
    if (end != digits.data() + digits.size())
        return 0;
    AppendReferenced(out, ec == std::errc() ? static_cast<char32_t>(value) : char32_t{0xFFFD});
    return semi + 1;
}

// One pass from left to right: what a reference yields is not read again, so &amp;lt; becomes &lt;
// and not '<'. An '&' that starts no known reference is copied as it is.
std::string Decode(std::string_view text, References known) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == '&') {
            if (const std::size_t used = DecodeOne(text.substr(i), known, out)) {
                i += used;
                continue;
            }
        }
        out += text[i++];
    }
    return out;
}

// Where the value of the first `name="` that starts `text` or follows white space begins
// and ends (at the next '"'); nothing when there is none, or its value is not closed.
template <typename Char>
std::optional<std::pair<std::size_t, std::size_t>> FindValue(std::basic_string_view<Char> text,
                                                             std::string_view name) {
    std::basic_string<Char> pattern(name.begin(), name.end());
    pattern += static_cast<Char>('=');
    pattern += static_cast<Char>('"');
    std::size_t at = text.find(pattern);
    // A match inside a longer name is passed over: looking for Title in SubTitle="a" Title="b"
    // skips the first, which has a 'b' before it. A match at position 0 has no character before it
    // to test.
    while (at != std::basic_string_view<Char>::npos && at > 0 &&
           !IsSpace(static_cast<char32_t>(text[at - 1]))) {
        at = text.find(pattern, at + 1);
    }
    if (at == std::basic_string_view<Char>::npos)
        return std::nullopt;
    const std::size_t start = at + pattern.size();
    const std::size_t end = text.find(static_cast<Char>('"'), start);
    if (end == std::basic_string_view<Char>::npos)
        return std::nullopt;
    return std::pair{start, end};
}

// UTF-16 code units as UTF-8; a surrogate that pairs with none becomes U+FFFD.
std::string Utf16ToUtf8(std::u16string_view units) {
    std::string out;
    out.reserve(units.size());
    for (std::size_t i = 0; i < units.size(); ++i) {
        char32_t cp = units[i];
        if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
            units[i + 1] < 0xE000) {
            // ++i takes the second unit of the pair, so the loop does not meet it again as an
            // unpaired one. D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (units[++i] - 0xDC00);
        } else if (cp >= 0xD800 && cp < 0xE000) {
            cp = 0xFFFD;
        }
        AppendUtf8(out, cp);
    }
    return out;
}

// The code units of a UTF-16LE text as stored (an odd last byte is no unit).
std::u16string StoredUnits(const std::vector<std::uint8_t>& bytes) {
    std::u16string text(bytes.size() / 2, u'\0');
    for (std::size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<char16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
    // A leading byte order mark is not part of the text; a later U+FEFF stays.
    if (!text.empty() && text[0] == u'\uFEFF')
        text.erase(0, 1);
    return text;
}

// The value of attribute `name` in an engine-3.0 header, &lt; &gt; &quot; &amp; decoded.
std::optional<std::string> Utf8Attribute(std::string_view header, std::string_view name) {
    const auto range = FindValue<char>(header, name);
    if (!range)
        return std::nullopt;
    return Decode(header.substr(range->first, range->second - range->first), References::Basic);
}

}  // namespace

Header::Header(std::vector<std::uint8_t> stored, bool utf8)
    : stored_(std::move(stored)), utf8_(utf8) {
    if (utf8_) {
        std::string_view text(reinterpret_cast<const char*>(stored_.data()), stored_.size());
        // At most one closing zero is dropped. The emptiness test comes first because back() needs
        // a character.
        if (!text.empty() && text.back() == '\0')
            text.remove_suffix(1);
        if (text.starts_with("\xEF\xBB\xBF"))
            text.remove_prefix(3);
        text_ = text;
    } else {
        text_ = Utf16ToUtf8(StoredUnits(stored_));
    }
}

// A UTF-16 header is read from stored_ again and not from text_, where an unpaired surrogate has
// already become U+FFFD and its value is lost.
std::u16string Header::Utf16() const {
    return utf8_ ? Utf8ToUtf16(text_) : StoredUnits(stored_);
}

// Gives nothing when the attribute is missing or its value is not closed, but an empty string for
// name="". In a UTF-16 header references are not decoded: &amp; comes back as it stands.
std::optional<std::string> Header::Attribute(std::string_view name) const {
    if (utf8_)
        return Utf8Attribute(text_, name);
    const auto range = FindValue<char>(text_, name);
    if (!range)
        return std::nullopt;
    // The value as the UTF-16 text has it: ASCII, and '?' for every other code unit (two
    // for a character past U+FFFF, whose UTF-8 form takes four bytes).
    std::string value;
    // Lead bytes alone are counted; continuation bytes (0x80 to 0xBF) match no branch. So the
    // three bytes of U+4E2D give one '?'.
    for (std::size_t i = range->first; i < range->second; ++i) {
        const auto c = static_cast<unsigned char>(text_[i]);
        if (c < 0x80)
            value.push_back(static_cast<char>(c));
        else if (c >= 0xF0)
            value += "??";
        else if (c >= 0xC0)
            value.push_back('?');
    }
    return value;
}

// A byte that starts no valid sequence gives one U+FFFD and decoding resumes at the very next
// byte, so E4 B8 at the end of the text gives two. The output never has more units than the input
// has bytes, so the reservation suffices.
std::u16string Utf8ToUtf16(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        // The high bits of the lead byte give the length; 0 marks a continuation byte or a value
        // that can start no sequence.
        unsigned length = c < 0x80         ? 1
                          : (c >> 5) == 6  ? 2
                          : (c >> 4) == 14 ? 3
                          : (c >> 3) == 30 ? 4
                                           : 0;
        char32_t code = length == 1   ? c
                        : length == 2 ? c & 0x1F
                        : length == 3 ? c & 0x0F
                                      : c & 0x07;
        // The length is tested before the loop so that text[i + k] stays inside the text.
        bool valid = length != 0 && i + length <= text.size();
        for (unsigned k = 1; valid && k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            valid = (next >> 6) == 2;
            code = code << 6 | (next & 0x3F);
        }
        constexpr char32_t kSmallest[5] = {0, 0, 0x80, 0x800, 0x10000};
        // Refuses forms longer than needed, surrogates and values past U+10FFFF. C0 80 decodes to
        // 0, below the 0x80 that a two-byte form must reach.
        if (valid &&
            (code < kSmallest[length] || code > 0x10FFFF || (code >= 0xD800 && code < 0xE000)))
            valid = false;
        if (!valid) {
            out.push_back(u'\uFFFD');
            ++i;
            continue;
        }
        // U+1F600 less 0x10000 is 0xF600: its upper ten bits give D83D, its lower ten DE00.
        if (code >= 0x10000) {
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

// Case and separators are dropped before an exact comparison, so "UTF-16 LE" is found as utf16le.
// A name outside the table, an empty one included, gives nothing.
std::optional<TextEncoding> EncodingByName(std::string_view name) {
    std::string key;
    for (const char c : name) {
        if (c == '-' || c == '_' || c == ' ' || c == '\t' || c == '\r' || c == '\n')
            continue;
        // Folds ASCII letters alone, whatever the locale.
        key.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    static constexpr std::pair<std::string_view, TextEncoding> kNames[] = {
        {"utf8", TextEncoding::Utf8},     {"utf16", TextEncoding::Utf16},
        {"utf16le", TextEncoding::Utf16}, {"unicode", TextEncoding::Utf16},
        {"gbk", TextEncoding::Gbk},       {"gb2312", TextEncoding::Gbk},
        {"cp936", TextEncoding::Gbk},     {"gb18030", TextEncoding::Gbk},
        {"big5", TextEncoding::Big5},     {"cp950", TextEncoding::Big5},
    };
    for (const auto& [known, encoding] : kNames) {
        if (key == known)
            return encoding;
    }
    return std::nullopt;
}

std::string DecodeReferences(std::string_view text) {
    return Decode(text, References::Xml);
}

// Returns the attributes of the first tag in the order they stand, repeated names included. The
// walk ends at the first thing that does not fit name, '=' and quoted value; what was read before
// it is still returned.
std::vector<HeaderAttribute> ParseHeaderAttributes(std::string_view text) {
    std::vector<HeaderAttribute> attributes;
    std::size_t i = 0;
    auto skipSpace = [&] {
        while (i < text.size() && IsSpace(static_cast<unsigned char>(text[i])))
            ++i;
    };
    auto isSpace = [](char c) { return IsSpace(static_cast<unsigned char>(c)); };
    skipSpace();
    if (i >= text.size() || text[i] != '<')
        return attributes;
    ++i;
    // Element name.
    while (i < text.size() && !isSpace(text[i]) && text[i] != '/' && text[i] != '>')
        ++i;
    for (;;) {
        skipSpace();
        const std::size_t nameStart = i;
        while (i < text.size() && !isSpace(text[i]) && text[i] != '=' && text[i] != '/' &&
               text[i] != '>' && text[i] != '"' && text[i] != '\'') {
            ++i;
        }
        // An empty name means '/', '>', the end of the text, or a stray '=' or quote. Stopping
        // here also ensures that each further turn moves i forward.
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
        // The value ends at the kind of quote that opened it, so "it's" is read whole. The end is
        // found before references are decoded, so &quot; does not close the value.
        const std::size_t close = text.find(quote, i);
        if (close == std::string_view::npos)
            break;
        attributes.emplace_back(std::string(name), DecodeReferences(text.substr(i, close - i)));
        i = close + 1;
    }
    return attributes;
}

}  // namespace lexivert
