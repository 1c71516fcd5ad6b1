// Markup expansion: style codes, line ends, entry links, and phonetic-font notation.
#include "text/markup.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <string_view>

namespace lexivert {
namespace {

constexpr std::string_view kLinkPrefix = "href=\"entry";
constexpr std::string_view kLinkReplacement = "href=\"bword";
constexpr std::string_view kFaceAttribute = " face=\"Kingsoft Phonetic Plain, Tahoma\"";
static_assert(kLinkPrefix.size() == 11 && kFaceAttribute.size() == 39);

constexpr unsigned char FoldAscii(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

// Equal over `n` bytes with ASCII letters compared without case.
bool EqualNoCase(const char* a, std::string_view b) {
    for (size_t i = 0; i < b.size(); ++i) {
        if (FoldAscii(static_cast<unsigned char>(a[i])) !=
            FoldAscii(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// Bytes at which a first-pass rule may act; every other byte is copied as part of a run.
constexpr std::array<bool, 256> MakeFirstPassTriggers() {
    std::array<bool, 256> t{};
    for (const unsigned char c : {'`', '\r', '\n', '\\', 'h', 'H', '/', '"'}) {
        t[c] = true;
    }
    t[0xA2] = true;
    return t;
}
constexpr std::array<bool, 256> kFirstPassTriggers = MakeFirstPassTriggers();

// Phonetic-font bytes and the UTF-8 form of the symbol each stands for (empty: copied).
struct PhoneticTable {
    std::array<std::string_view, 256> symbol{};
    constexpr PhoneticTable() {
        symbol['5'] = "\xCB\x88";  // ˈ
        symbol['7'] = "\xCB\x8C";  // ˌ
        symbol['9'] = "\xCB\x8C";  // ˌ
        symbol['A'] = "\xC3\xA6";  // æ
        symbol['B'] = "\xC9\x91";  // ɑ
        symbol['C'] = "\xC9\x94";  // ɔ
        symbol['E'] = "\xC9\x99";  // ə
        symbol['F'] = "\xCA\x83";  // ʃ
        symbol['I'] = "\xC9\xAA";  // ɪ
        symbol['J'] = "\xCA\x8A";  // ʊ
        symbol['L'] = "\xC9\x9A";  // ɚ
        symbol['N'] = "\xC5\x8B";  // ŋ
        symbol['Q'] = "\xCA\x8C";  // ʌ
        symbol['R'] = "\xC9\x94";  // ɔ
        symbol['T'] = "\xC3\xB0";  // ð
        symbol['U'] = "u";
        symbol['V'] = "\xCA\x92";   // ʒ
        symbol['W'] = "\xCE\xB8";   // θ
        symbol['Z'] = "\xC9\x9B";   // ɛ
        symbol['['] = "\xC9\x99";   // ə
        symbol['\\'] = "\xC9\x9C";  // ɜ
        symbol['^'] = "\xC9\xA1";   // ɡ
    }
};
constexpr PhoneticTable kPhonetic;

// Replaces style codes, drops CRs, escapes LF and backslash, rewrites entry links.
void FirstPass(std::string_view in, bool escape, const StyleTable* styles, std::string& out) {
    const size_t n = styles != nullptr ? styles->size() : 0;

    // Room for the whole result, so that the walk below never reallocates: every matched
    // code consumes at least `minQuotes` backquotes and is replaced by at most the longest
    // replacement; one more replacement closes the article; each escape adds one byte.
    size_t longest = 0;
    size_t minQuotes = SIZE_MAX;
    for (size_t i = 0; i < n; ++i) {
        const StyleEntry& e = (*styles)[i];
        longest = std::max(longest, e.replacement.size());
        if (!e.code.empty() && e.code[0] == '`') {
            minQuotes = std::min(
                minQuotes, static_cast<size_t>(std::count(e.code.begin(), e.code.end(), '`')));
        }
    }
    size_t quotes = 0;
    size_t escapes = 0;
    if (n > 0 || escape) {
        for (const char c : in) {
            quotes += c == '`';
            escapes += c == '\n' || c == '\\';
        }
    }
    const size_t matches = minQuotes == SIZE_MAX ? 0 : quotes / minQuotes;
    // A hostile table and article (long replacements, many backquotes that match nothing)
    // could ask for a huge bound; beyond a generous cap the string grows as needed instead.
    const size_t cap = in.size() * 16 + 65536;
    const size_t codes = matches + (n > 0 ? 1 : 0);
    const size_t grown = longest != 0 && codes > cap / longest ? cap : longest * codes;
    out.clear();
    out.reserve(std::min(cap, in.size() + (escape ? escapes : 0) + grown));

    const char* p = in.data();
    const char* const end = p + in.size();
    bool linkMode = false;
    while (p < end) {
        // Copy the run of bytes that no rule acts on.
        const char* run = p;
        while (run < end && !kFirstPassTriggers[static_cast<unsigned char>(*run)]) {
            ++run;
        }
        out.append(p, run);
        p = run;
        if (p == end) {
            break;
        }
        const char c = *p;
        const auto left = static_cast<size_t>(end - p);
        if (c == '`' && n > 0) {
            const StyleEntry* match = nullptr;
            for (size_t i = 0; i < n; ++i) {
                const std::string& code = (*styles)[i].code;
                if (!code.empty() && code.size() <= left && EqualNoCase(p, code)) {
                    match = &(*styles)[i];
                    break;
                }
            }
            if (match != nullptr) {
                out.append(match->replacement);
                p += match->code.size();
                continue;
            }
        }
        if (c == '\r') {
            ++p;
            continue;
        }
        if (escape && (c == '\n' || c == '\\')) {
            out.append(c == '\n' ? "\\n" : "\\\\");
            ++p;
            continue;
        }
        if ((c == 'h' || c == 'H') && left >= kLinkPrefix.size() && EqualNoCase(p, kLinkPrefix)) {
            out.append(kLinkReplacement);
            p += kLinkPrefix.size();
            linkMode = true;
            continue;
        }
        if (linkMode) {
            if (c == '/' && left >= 2 && p[1] == '"') {
                linkMode = false;
                ++p;  // the slash is dropped; the quote is copied next
                continue;
            }
            if (c == '"') {
                linkMode = false;
            }
        }
        if (static_cast<unsigned char>(c) == 0xA2 && left >= 2 &&
            static_cast<unsigned char>(p[1]) == 0xFE) {
            out.append("  ");
            p += 2;
            continue;
        }
        out.push_back(c);
        ++p;
    }
    if (n > 0) {
        out.append(styles->back().replacement);
    }
}

// Position of the first face attribute (ASCII case ignored), or npos.
size_t FindFaceAttribute(std::string_view text, size_t from) {
    if (text.size() < kFaceAttribute.size()) {
        return std::string_view::npos;
    }
    const size_t last = text.size() - kFaceAttribute.size();
    for (size_t i = from; i <= last; ++i) {
        const char* at = static_cast<const char*>(std::memchr(text.data() + i, ' ', last - i + 1));
        if (at == nullptr) {
            break;
        }
        i = static_cast<size_t>(at - text.data());
        if (EqualNoCase(at, kFaceAttribute)) {
            return i;
        }
    }
    return std::string_view::npos;
}

// Replaces phonetic-font notation inside font elements that carry the face attribute.
// `face` is the position of the first face attribute in `in`.
void SecondPass(std::string_view in, size_t face, bool escape, std::string& out) {
    // Everything before the first attribute is copied, the attribute is dropped, and each
    // byte behind it gives at most two bytes.
    const size_t rest = in.size() - face - kFaceAttribute.size();
    out.clear();
    out.reserve(face + 2 * rest);
    out.append(in.data(), face);

    // Lookahead sees the end of the text as a terminator.
    const auto at = [&in](size_t i) -> char { return i < in.size() ? in[i] : '\0'; };
    bool faceMode = true;
    bool phoneticMode = false;
    size_t i = face + kFaceAttribute.size();
    while (i < in.size()) {
        if (!faceMode && !phoneticMode) {
            // Outside both modes only a face attribute changes anything: copy up to the next
            // space.
            const void* space = std::memchr(in.data() + i, ' ', in.size() - i);
            const size_t next =
                space != nullptr ? static_cast<size_t>(static_cast<const char*>(space) - in.data())
                                 : in.size();
            out.append(in.data() + i, next - i);
            i = next;
            if (i == in.size()) {
                break;
            }
        }
        if (!faceMode && in[i] == ' ' && in.size() - i >= kFaceAttribute.size() &&
            EqualNoCase(in.data() + i, kFaceAttribute)) {
            i += kFaceAttribute.size();
            faceMode = true;
            continue;
        }
        const char c = in[i];
        if (faceMode && c == '>') {
            faceMode = false;
            phoneticMode = true;
        }
        if (!phoneticMode) {
            out.push_back(c);
            ++i;
            continue;
        }
        if (c == '<') {
            out.push_back(c);
            if (at(i + 1) == '/' && at(i + 2) == 'f') {
                phoneticMode = false;
            }
            ++i;
            continue;
        }
        if (c == '\\' && escape) {
            // The first pass doubled backslashes and wrote line feeds as backslash and n.
            if (at(i + 1) == '\\' && at(i + 2) != 'n') {
                out.append(kPhonetic.symbol['\\']);
                i += 2;
            } else {
                out.push_back(c);
                ++i;
            }
            continue;
        }
        const std::string_view symbol = kPhonetic.symbol[static_cast<unsigned char>(c)];
        if (symbol.empty()) {
            out.push_back(c);
        } else {
            out.append(symbol);
        }
        ++i;
    }
}

std::string_view UpToNul(std::string_view text) {
    const auto nul = text.find('\0');
    return nul == std::string_view::npos ? text : text.substr(0, nul);
}

}  // namespace

void ExpandMarkup(std::string_view text, bool escape, bool phonetic, const StyleTable* styles,
                  std::string& out) {
    text = UpToNul(text);
    if (!text.empty() && text.data() >= out.data() && text.data() <= out.data() + out.size()) {
        std::string result;  // the text lies in `out` itself
        ExpandMarkup(text, escape, phonetic, styles, result);
        out.swap(result);
        return;
    }
    if (!phonetic) {
        FirstPass(text, escape, styles, out);
        return;
    }
    thread_local std::string firstPass;
    FirstPass(text, escape, styles, firstPass);
    const size_t face = FindFaceAttribute(firstPass, 0);
    if (face == std::string_view::npos) {
        out.swap(firstPass);  // nothing for the second pass to change
        return;
    }
    SecondPass(firstPass, face, escape, out);
}

std::string ExpandMarkup(std::string_view text, bool escape, bool phonetic,
                         const StyleTable* styles) {
    std::string out;
    ExpandMarkup(text, escape, phonetic, styles, out);
    return out;
}

}  // namespace lexivert
