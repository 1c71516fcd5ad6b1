// SPDX-License-Identifier: GPL-3.0-or-later
// Text made safe to print as one line of a terminal.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace lexivert::cli {

// Makes `text` safe to print as one line on a terminal: tab, LF and CR become \t \n \r,
// other C0 controls and DEL become \xHH, C1 controls (U+0080 to U+009F) become \u00HH.
// With `escapeBackslash` a backslash is doubled, so that the escaped form reads back
// unambiguously.
std::string EscapeLine(std::string_view text, bool escapeBackslash);

// Columns a UTF-8 text takes on a terminal: CJK and full-width characters two, others one.
std::size_t DisplayWidth(std::string_view text);

}  // namespace lexivert::cli
