// SPDX-License-Identifier: GPL-3.0-or-later
// ASCII case folding for the byte-wise comparisons of the text routines.
#pragma once

namespace lexivert {

// A-Z as a-z; every other byte as it is.
constexpr unsigned char FoldAscii(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

}  // namespace lexivert
