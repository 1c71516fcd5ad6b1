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
    std::sort(list.begin(), list.end(), [](const KeywordEntry& a, const KeywordEntry& b) {
        if (const int c = CompareFolded(a.keyword, b.keyword); c != 0) {
            return c < 0;
        }
        // Equivalent keywords: raw bytes (unsigned), then record offset.
        if (const int c = a.keyword.compare(b.keyword); c != 0) {
            return c < 0;
        }
        return a.recordOffset < b.recordOffset;
    });
}

}  // namespace lexivert
