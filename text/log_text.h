// SPDX-License-Identifier: GPL-3.0-or-later
// Text from a file (names, keywords) made safe to stand in one log line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace lexivert {

// Tab, LF and CR become \t \n \r, other C0 controls and DEL become \xHH, C1 controls
// (U+0080 to U+009F in UTF-8) become \u00HH. With `escapeBackslash` a backslash is doubled,
// so that the escaped form reads back unambiguously.
std::string EscapeControls(std::string_view text, bool escapeBackslash = false);

// Length of the well-formed UTF-8 character at the start of `text` (1 to 4), or 0 when it
// is none (a stray byte, an overlong form, a surrogate, a character cut short).
std::size_t Utf8CharLength(std::string_view text);

// `text` with each byte that begins no well-formed UTF-8 character as U+FFFD.
std::string ToValidUtf8(std::string_view text);

}  // namespace lexivert
