// SPDX-License-Identifier: GPL-3.0-or-later
// Attribute values and text of dictionary headers: the UTF-16LE header of engines 1.2 and
// 2.0 and the UTF-8 header of engine 3.0.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "text/text_encoding.h"

namespace lexivert {

// UTF-8 to UTF-16; a byte that starts no valid sequence becomes U+FFFD.
std::u16string Utf8ToUtf16(std::string_view text);

// The value of attribute `name` in an engine-3.0 header (`name="value"`, the entities
// &lt; &gt; &quot; &amp; unescaped), or nothing. A match inside a longer name is skipped.
std::optional<std::string> Utf8Attribute(std::string_view header, std::string_view name);

// The value of attribute `name` (first match) in a UTF-16 header, ASCII only (other
// characters become '?'); empty when absent. A match inside a longer name is skipped.
std::string Utf16Attribute(std::u16string_view header, std::u16string_view name);

// The encoding an `Encoding` attribute value names, compared without regard to ASCII case,
// blanks, '-' and '_': UTF-8 ("utf8", "UTF-8"), UTF-16 ("utf16", "UTF-16LE",
// "Unicode"), GBK ("gbk", "GB2312", "CP936", and "GB18030", whose two-byte part is GBK),
// BIG5 ("big5", "CP950"). Nothing for any other name, the empty one included.
std::optional<TextEncoding> EncodingByName(std::string_view name);

}  // namespace lexivert
