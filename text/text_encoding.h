// SPDX-License-Identifier: GPL-3.0-or-later
// Text encodings a dictionary header can name, and the code pages used for them.
#pragma once

namespace lexivert {

// Encoding of keywords and records, as named by the dictionary header.
enum class TextEncoding : int {
    Gbk = 0,    // code page 936
    Utf8 = 1,   // code page 65001
    Utf16 = 2,  // UTF-16LE; also the default when the header names nothing known
    Big5 = 3,   // code page 950
};

inline constexpr unsigned kCodePageGbk = 936;
inline constexpr unsigned kCodePageBig5 = 950;
inline constexpr unsigned kCodePageUtf8 = 65001;

}  // namespace lexivert
