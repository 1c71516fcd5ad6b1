// SPDX-License-Identifier: GPL-3.0-or-later
// The dictionary's numbered styles, read from the StyleSheet attribute of its header.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace lexivert {

struct StyleEntry {
    std::string code;  // backquote, style name, backquote (UTF-8, not unescaped)
    std::string beginMarkup;
    std::string endMarkup;
};

// Styles in header order. A code of a style closes the style that is open and opens its own
// (text/markup.h).
using StyleTable = std::vector<StyleEntry>;

// Parses the StyleSheet attribute of the UTF-16 header text into `table` (emptied first).
// The value is groups of three fields (name, begin markup, end markup), each ended by a line
// feed or by CR LF; the markup fields are unescaped.
void ParseStyleSheet(std::u16string_view headerText, StyleTable& table);

}  // namespace lexivert
