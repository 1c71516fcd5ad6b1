// SPDX-License-Identifier: GPL-3.0-or-later
// Keyword order of the StarDict index.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lexivert {

struct KeywordEntry {
    std::string keyword;        // UTF-8, after ToUtf8Text
    std::uint64_t recordOffset; // as GetKeyword reports it
};

// Byte-wise comparison of unsigned bytes with ASCII A-Z folded to a-z; a shorter keyword
// that is a prefix of the other sorts first. No second key.
bool KeywordLess(std::string_view a, std::string_view b);
bool KeywordLess(const KeywordEntry& a, const KeywordEntry& b);

// Keywords in the index's order: by KeywordLess, then by raw bytes (unsigned). Below, at or
// above zero as `x` sorts before, with or after `y`.
int CompareKeywords(std::string_view x, std::string_view y);

// Sorts by KeywordLess, then by raw bytes, then by record offset (a total, reproducible
// order). Entries are moved, never copied.
void SortKeywords(std::vector<KeywordEntry>& list);

// The longest keyword StarDict readers take: shorter than 256 bytes.
constexpr std::size_t kMaxIndexKeyword = 255;

// A UTF-8 keyword as the StarDict index holds it: without ASCII blanks (space, TAB, CR,
// LF, VT, FF) and U+3000 at either end, unless nothing would be left; each run of control
// characters inside it (a line break within a keyword, say) as one space, since readers
// refuse them in keys; then cut to the longest prefix of at most kMaxIndexKeyword bytes that
// ends on a character boundary (and trimmed again at its end). A view into `keyword`, or
// into `buffer` when controls were replaced; `cut` tells whether it was cut.
std::string_view IndexKeyword(std::string_view keyword, std::string& buffer,
                              bool* cut = nullptr);

}  // namespace lexivert
