// SPDX-License-Identifier: GPL-3.0-or-later
// Runs the text layer over the input bytes: style-sheet parsing, markup expansion, the code
// pages, the script conversions and the keyword order, checking what each promises.
//
// Input: one byte of flags, two bytes that split the rest into a style sheet and an article.
// The parts are bounded, so that an article of codes cannot expand beyond a few megabytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "text/encoding.h"
#include "text/keyword_sort.h"
#include "text/markup.h"
#include "text/style_table.h"

namespace {

using namespace lexivert;

constexpr std::size_t kMaxSheet = 2048;
constexpr std::size_t kMaxArticle = 16384;

// A broken promise: the line is printed, the run ends as a crash.
void Check(bool condition, int line = __builtin_LINE()) {
    if (!condition) {
        std::fprintf(stderr, "check failed at line %d\n", line);
        __builtin_trap();
    }
}

StyleTable Styles(std::string_view sheet, bool rawUtf16) {
    std::u16string header;
    if (rawUtf16) {
        header = Utf16FromBytes(sheet);  // the whole header as the file would hold it
    } else {
        header = u"<Dictionary StyleSheet=\"" + ToWide(kCodePageUtf8, sheet) + u"\"/>";
    }
    StyleTable table;
    ParseStyleSheet(header, table);
    for (const StyleEntry& e : table) {
        Check(e.code.size() >= 2 && e.code.front() == '`' && e.code.back() == '`');
        Check(e.code.find('\n') == std::string::npos);
        Check(e.beginMarkup.find('\n') == std::string::npos);
        Check(e.endMarkup.find('\n') == std::string::npos);
    }
    return table;
}

void Markup(std::string_view article, bool escape, bool phonetic, const StyleTable* styles) {
    const std::string expanded = ExpandMarkup(article, escape, phonetic, styles);
    Check(expanded.find('\0') == std::string::npos);
    // Escapes at most double the text, codes write bounded markup, the phonetic pass at most
    // doubles the result.
    Check(expanded.size() <= 2 * (2 * article.size() + 64 * article.size() + (1 << 20)));
    if (styles == nullptr) {
        // Without markup from a table, every CR is dropped and an escaped LF is two bytes.
        Check(expanded.find('\r') == std::string::npos);
        Check(!escape || expanded.find('\n') == std::string::npos);
    }
    // The out-parameter form, also over its own output, gives the same.
    std::string out = "stale";
    ExpandMarkup(article, escape, phonetic, styles, out);
    Check(out == expanded);
    out.assign(article.substr(0, article.find('\0')));
    ExpandMarkup(out, escape, phonetic, styles, out);
    Check(out == expanded);
}

void Encodings(std::string_view text, const ScriptOptions& script) {
    for (const unsigned codePage : {kCodePageGbk, kCodePageBig5, kCodePageUtf8}) {
        const std::u16string wide = ToWide(codePage, text);
        Check(wide.find(u'\0') == std::u16string::npos);
        const std::string narrow = FromWide(codePage, wide);
        Check(narrow.find('\0') == std::string::npos);
    }
    // The view and pointer forms of the conversion to UTF-8 agree (UTF-16 on whole units).
    for (const TextEncoding encoding :
         {TextEncoding::Gbk, TextEncoding::Utf8, TextEncoding::Utf16, TextEncoding::Big5}) {
        const std::string_view whole =
            encoding == TextEncoding::Utf16 ? text.substr(0, text.size() & ~std::size_t{1}) : text;
        const std::string terminated = std::string(whole) + std::string(2, '\0');
        std::string fromView, fromPointer;
        ToUtf8Text(whole, encoding, script, fromView);
        ToUtf8Text(terminated.c_str(), encoding, script, fromPointer);
        Check(fromView == fromPointer);
        Check(ToUtf8Text(terminated.c_str(), encoding, script) == fromView);
    }
    std::string gbk(text);
    const std::size_t size = gbk.size();
    Big5ToGbk(gbk);
    Check(gbk.size() <= size);
    GbkToBig5(gbk);
    Check(gbk.size() <= size);
    std::string script1(text);
    ToSimplified(script1);
    ToTraditional(script1);
    std::string script2(text);
    ConvertScript(script2, TextEncoding::Big5, script);
    ConvertScript(script2, TextEncoding::Gbk, script);
}

void KeywordOrder(std::string_view text) {
    std::vector<KeywordEntry> entries;
    for (std::size_t at = 0; at <= text.size() && entries.size() < 256;) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        entries.push_back({std::string(text.substr(at, end - at)), entries.size()});
        at = end + 1;
    }
    for (const KeywordEntry& a : entries) {
        Check(!KeywordLess(a, a));
        for (const KeywordEntry& b : entries) {
            Check(!(KeywordLess(a, b) && KeywordLess(b, a)));
        }
    }
    SortKeywords(entries);
    for (std::size_t i = 1; i < entries.size(); ++i) {
        Check(!KeywordLess(entries[i], entries[i - 1]));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) {
        return 0;
    }
    const std::uint8_t flags = data[0];
    const std::string_view rest(reinterpret_cast<const char*>(data + 3), size - 3);
    const std::size_t split = std::min<std::size_t>(
        {static_cast<std::size_t>(data[1] | data[2] << 8), rest.size(), kMaxSheet});
    const std::string_view sheet = rest.substr(0, split);
    const std::string_view article = rest.substr(split, kMaxArticle);

    const StyleTable table = Styles(sheet, (flags & 1) != 0);
    const bool escape = (flags & 2) != 0;
    const bool phonetic = (flags & 4) != 0;
    Markup(article, escape, phonetic, &table);
    Markup(article, escape, phonetic, nullptr);
    Encodings(article, ScriptOptions{(flags & 8) != 0, (flags & 16) != 0});
    KeywordOrder(article);
    return 0;
}
