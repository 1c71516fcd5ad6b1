// SPDX-License-Identifier: GPL-3.0-or-later
// The order in which MDict readers expect keywords: the sort form of a keyword (ASCII
// punctuation and blanks removed when the header strips keys, lower case unless keys are
// case-sensitive), compared as unsigned bytes, or as 16-bit units for UTF-16.
#pragma once

#include <string>
#include <string_view>

#include "text/text_encoding.h"

namespace lexivert {

struct KeyRule {
    TextEncoding encoding = TextEncoding::Utf8;
    bool caseSensitive = false;
    bool strip = true;
};

// The sort form of `keyword` (stored bytes, UTF-16 as little-endian units) in a shape whose
// unsigned byte order is the readers' order: UTF-16 units become big-endian. Appended to `out`.
void AppendOrderKey(std::string_view keyword, const KeyRule& rule, std::string& out);

// The sort form as the key-block info stores it (in the keyword's own encoding) from an order
// key of AppendOrderKey.
std::string IndexKeyOf(std::string_view orderKey, const KeyRule& rule);

}  // namespace lexivert
