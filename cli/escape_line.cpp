// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/escape_line.h"

#include "text/log_text.h"

namespace lexivert::cli {

std::string EscapeLine(std::string_view text, bool escapeBackslash) {
    return EscapeControls(text, escapeBackslash);
}

}  // namespace lexivert::cli
