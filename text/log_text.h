// SPDX-License-Identifier: GPL-3.0-or-later
// Text from a file (names, keywords) made safe to stand in one log line.
#pragma once

#include <string>
#include <string_view>

namespace lexivert {

// Tab, LF and CR become \t \n \r, other C0 controls and DEL become \xHH, C1 controls
// (U+0080 to U+009F in UTF-8) become \u00HH. With `escapeBackslash` a backslash is doubled,
// so that the escaped form reads back unambiguously.
std::string EscapeControls(std::string_view text, bool escapeBackslash = false);

}  // namespace lexivert
