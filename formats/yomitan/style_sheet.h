// SPDX-License-Identifier: GPL-3.0-or-later
// A dictionary's CSS rewritten for the elements Yomitan renders from structured content.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace lexivert {

struct StyleSheetResult {
    std::string css;                   // well-formed: every block closed
    std::vector<std::string> dropped;  // what could not be kept (a selector or a rule's head)
};

// Yomitan nests the sheet under the element of one dictionary's definitions, which also
// holds its own tags, so only selectors of the rendered glossary are kept: `.x` becomes
// `[data-sc-class~="x"]`, `#x` `[data-sc-id="x"]`, a tag the glossary keeps becomes its `.gloss-sc-…` class, a tag
// shown as a div becomes `[data-sc-tag="…"]`, `a` and `img` their link and image classes,
// `body` and `html` the glossary. Selectors with attributes or tags shown as
// spans are dropped, as are rules of @import, @font-face and the other at-rules that cannot
// work nested (rules inside @media and @supports are rewritten in the same way).
StyleSheetResult ScopeStyleSheet(std::string_view css);

// Whether a resource is a style sheet (".css", any case).
bool StyleSheetName(std::string_view path);

}  // namespace lexivert
