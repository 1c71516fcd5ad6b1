// SPDX-License-Identifier: GPL-3.0-or-later
// The header of a dictionary file: its text as UTF-8 (engines 1.2 and 2.0 store UTF-16LE,
// engine 3.0 UTF-8) and the attribute lookups on it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "text/text_encoding.h"

namespace lexivert {

// The header text as the file stores it, and the same text as UTF-8.
class Header {
  public:
    Header() = default;
    // `stored` as read from the file; `utf8` for an engine-3.0 header.
    Header(std::vector<std::uint8_t> stored, bool utf8);

    bool Empty() const { return stored_.empty(); }
    bool StoredAsUtf8() const { return utf8_; }
    const std::vector<std::uint8_t>& Stored() const { return stored_; }
    // The text as UTF-8, with a leading byte-order mark dropped (and, for engine 3.0, a
    // final zero byte). Code units of a UTF-16 header that pair with none become U+FFFD.
    const std::string& Text() const { return text_; }
    // The text as UTF-16 code units, as stored for engines 1.2 and 2.0 (a leading
    // byte-order mark dropped); an engine-3.0 text decoded by Utf8ToUtf16.
    std::u16string Utf16() const;

    // The value of attribute `name` by the rule the reader has always used for the facts it
    // takes from a header: the first `name="` anywhere in the text that starts the text or
    // follows white space, up to the next '"'. Engine 3.0 decodes &lt; &gt; &quot; &amp; in
    // it; the UTF-16 headers give their ASCII only, each other code unit becomes '?'.
    // Nothing when absent or unclosed.
    std::optional<std::string> Attribute(std::string_view name) const;

  private:
    std::vector<std::uint8_t> stored_;
    bool utf8_ = false;
    std::string text_;
};

// UTF-8 to UTF-16; a byte that starts no valid sequence becomes U+FFFD.
std::u16string Utf8ToUtf16(std::string_view text);

// The encoding an `Encoding` attribute value names, compared without regard to ASCII case,
// blanks, '-' and '_': UTF-8 ("utf8", "UTF-8"), UTF-16 ("utf16", "UTF-16LE",
// "Unicode"), GBK ("gbk", "GB2312", "CP936", and "GB18030", whose two-byte part is GBK),
// BIG5 ("big5", "CP950"). Nothing for any other name, the empty one included.
std::optional<TextEncoding> EncodingByName(std::string_view name);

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
