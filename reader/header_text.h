// SPDX-License-Identifier: GPL-3.0-or-later
// Attribute values and text of dictionary headers: the UTF-16LE header of engines 1.2 and
// 2.0 and the UTF-8 header of engine 3.0.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lexivert {

// UTF-8 to UTF-16; a byte that starts no valid sequence becomes U+FFFD.
std::u16string Utf8ToUtf16(std::string_view text);

// The value of attribute `name` in an engine-3.0 header (`name="value"`, the entities
// &lt; &gt; &quot; &amp; unescaped), or nothing. A match inside a longer name is skipped.
std::optional<std::string> Utf8Attribute(std::string_view header, std::string_view name);

// The value of attribute `name` (first match) in a UTF-16 header, ASCII only (other
// characters become '?'); empty when absent.
std::string Utf16Attribute(std::u16string_view header, std::u16string_view name);

}  // namespace lexivert
