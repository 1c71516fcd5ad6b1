// SPDX-License-Identifier: GPL-3.0-or-later
// Keyword order of the StarDict index.
#include "text/keyword_sort.h"

#include <algorithm>
#include <cstring>

#include "text/ascii.h"

namespace lexivert {
namespace {

// <0, 0 or >0 as `a` sorts before, with or after `b` with ASCII letters folded.
int CompareFolded(std::string_view a, std::string_view b) {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        // Bytes are compared unsigned: as signed char, UTF-8 bytes from 0x80 up would be negative
        // and sort before ASCII.
        const unsigned char x = FoldAscii(static_cast<unsigned char>(a[i]));
        const unsigned char y = FoldAscii(static_cast<unsigned char>(b[i]));
        if (x != y) {
            return x < y ? -1 : 1;
        }
    }
    return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

}  // namespace

bool KeywordLess(std::string_view a, std::string_view b) {
    return CompareFolded(a, b) < 0;
}

bool KeywordLess(const KeywordEntry& a, const KeywordEntry& b) {
    return KeywordLess(std::string_view(a.keyword), std::string_view(b.keyword));
}

void SortKeywords(std::vector<KeywordEntry>& list) {
    // "Abc" and "abc" fold to the same text, so raw bytes decide and "Abc" comes first (0x41 <
    // 0x61).
    std::sort(list.begin(), list.end(), [](const KeywordEntry& a, const KeywordEntry& b) {
        if (const int c = CompareFolded(a.keyword, b.keyword); c != 0) {
            return c < 0;
        }
        // Equivalent keywords: raw bytes (unsigned), then record offset.
        if (const int c = a.keyword.compare(b.keyword); c != 0) {
            return c < 0;
        }
        // std::sort is not stable, so without this key records with the same keyword could come
        // out in any order.
        return a.recordOffset < b.recordOffset;
    });
}

namespace {

constexpr std::string_view kIdeographicSpace = "\xE3\x80\x80";

bool IsAsciiBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string_view TrimEnd(std::string_view text) {
    // One blank goes per turn, so ASCII blanks and ideographic spaces may be mixed in any order;
    // the loop ends when neither matches.
    for (;;) {
        if (!text.empty() && IsAsciiBlank(text.back())) {
            text.remove_suffix(1);
        } else if (text.ends_with(kIdeographicSpace)) {
            text.remove_suffix(kIdeographicSpace.size());
        } else {
            return text;
        }
    }
}

std::string_view Trim(std::string_view text) {
    for (;;) {
        if (!text.empty() && IsAsciiBlank(text.front())) {
            text.remove_prefix(1);
        } else if (text.starts_with(kIdeographicSpace)) {
            text.remove_prefix(kIdeographicSpace.size());
        } else {
            return TrimEnd(text);
        }
    }
}

}  // namespace

bool IsControl(char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
}

std::string_view IndexKeyword(std::string_view keyword, std::string& buffer, bool* cut) {
    if (const std::string_view trimmed = Trim(keyword); !trimmed.empty()) {
        keyword = trimmed;
    }
    if (std::any_of(keyword.begin(), keyword.end(), IsControl) &&
        !std::all_of(keyword.begin(), keyword.end(), IsAsciiBlank)) {
        buffer.clear();
        for (std::size_t i = 0; i < keyword.size(); ++i) {
            if (!IsControl(keyword[i])) {
                // A run of controls gives one space: in "a\r\nb" the CR writes it and the LF is
                // skipped. A real space before a control does not count as part of the run, so "a
                // \nb" keeps two. The index i - 1 is reached only when buffer holds something,
                // hence i is at least 1.
                buffer += keyword[i];
            } else if (buffer.empty() || buffer.back() != ' ' || !IsControl(keyword[i - 1])) {
                buffer += ' ';
            }
        }
        // Controls that are not blanks, such as 0x01, survive the first trim and have just become
        // spaces, so the ends are trimmed again. The result now points into buffer, which must
        // outlive it unchanged.
        const std::string_view trimmed = Trim(buffer);
        keyword = trimmed.empty() ? std::string_view(buffer) : trimmed;
    }
    const bool tooLong = keyword.size() > kMaxIndexKeyword;
    if (cut != nullptr) {
        *cut = tooLong;
    }
    if (!tooLong) {
        return keyword;
    }
    std::size_t end = kMaxIndexKeyword;
    // keyword[end] is the first byte cut off; while it is a continuation byte, the cut would split
    // a character. With "a" followed by three-byte characters, bytes 255 and 254 are continuations
    // and 253 is a lead byte, so 253 bytes are kept.
    while (end > 0 && (static_cast<unsigned char>(keyword[end]) & 0xC0) == 0x80) {
        --end;
    }
    if (end == 0) {
        end = kMaxIndexKeyword;  // no character boundary at all: not UTF-8
    }
    const std::string_view prefix = keyword.substr(0, end);
    const std::string_view trimmed = TrimEnd(prefix);
    return trimmed.empty() ? prefix : trimmed;
}

int CompareKeywords(std::string_view x, std::string_view y) {
    if (KeywordLess(x, y)) {
        return -1;
    }
    if (KeywordLess(y, x)) {
        return 1;
    }
    // Reached only when folding makes both equal; the order then agrees with the first two keys of
    // SortKeywords.
    return x.compare(y);
}

}  // namespace lexivert
