// The dictionary's numbered styles, read from the StyleSheet attribute of its header.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace lexivert {

struct StyleEntry {
    std::string code;         // backquote, style name, backquote (UTF-8, not unescaped)
    std::string replacement;  // previous entry's end markup + own begin markup
    std::string beginMarkup;
    std::string endMarkup;
};

// Styles in header order, followed by one closing entry when at least one style was read.
using StyleTable = std::vector<StyleEntry>;

// Parses the StyleSheet attribute of the UTF-16 header text into `table` (emptied first).
void ParseStyleSheet(std::u16string_view headerText, StyleTable& table);

}  // namespace lexivert
