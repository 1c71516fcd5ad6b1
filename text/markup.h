// SPDX-License-Identifier: GPL-3.0-or-later
// Markup expansion of one UTF-8 article for the StarDict and UTF-8 text outputs.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "text/style_table.h"

namespace lexivert {

// Replaces style codes (when `styles` is non-null and non-empty), drops CRs, escapes LF and
// backslash when `escape` is set, rewrites entry links, and with `phonetic` replaces
// phonetic-font notation. The text ends at its first NUL or at the end of the view.
//
// Style codes: the code of a style in the table (ASCII case ignored) writes the end markup of
// the open style, if any, and the style's begin markup; a numeric code that names no style
// (backquote, digits, backquote) writes only the open style's end markup; the end of the text
// closes the open style. Other backquotes stay as they are. The markup that codes write into
// one article is bounded (64 bytes per article byte and 1 MiB more); past that, codes are
// removed without markup.
// Links: href= with a double quote, a single quote or no quote before entry (ASCII case
// ignored, no blanks around the '=') is written as lower-case href= with the same quoting:
// entry://#x becomes #x, and any other entry becomes bword. In the latter case the link's
// value ends at its closing quote, or, unquoted, at a blank (space, TAB, CR, LF, FF) or '>';
// a slash just before that end is dropped.
// Phonetic font: inside a font element with the phonetic face attribute (ASCII case ignored),
// up to its end tag (</f or </F), the font's notation is replaced by IPA symbols; the
// attribute itself is removed.
std::string ExpandMarkup(std::string_view text, bool escape, bool phonetic,
                         const StyleTable* styles);
// The same, writing into `out` (its capacity is reused; `text` may point into `out`).
void ExpandMarkup(std::string_view text, bool escape, bool phonetic, const StyleTable* styles,
                  std::string& out);

// Receives an expanded text in pieces, in order.
using MarkupSink = std::function<void(std::string_view)>;
// The same, handing the result to `sink` in pieces (of about `piece` bytes, and the longer
// runs that pass unchanged straight from `text`) instead of holding it: for articles too
// large to hold twice.
void ExpandMarkup(std::string_view text, bool escape, bool phonetic, const StyleTable* styles,
                  const MarkupSink& sink, std::size_t piece = std::size_t{1} << 20);

}  // namespace lexivert
