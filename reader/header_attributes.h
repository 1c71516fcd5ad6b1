// SPDX-License-Identifier: GPL-3.0-or-later
// Attributes of a dictionary header element (the header text as UTF-8).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lexivert {

using HeaderAttribute = std::pair<std::string, std::string>;  // name, value (UTF-8)

// Reads the name="value" (or name='value') pairs of the first element of `headerText`
// (UTF-8), in the order they stand. Character and entity references in the values are
// decoded. Reading stops quietly at the first thing that is not a well-formed attribute;
// what was read before it is kept.
std::vector<HeaderAttribute> ParseHeaderAttributes(std::string_view headerText);

// Decodes &lt; &gt; &amp; &quot; &apos; and numeric references (&#65; &#x41;). Unknown or
// malformed references stay as they are; a reference to no valid character gives U+FFFD.
std::string DecodeReferences(std::string_view text);

}  // namespace lexivert
