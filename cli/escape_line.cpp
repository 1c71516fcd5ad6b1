// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/escape_line.h"

#include "text/log_text.h"

namespace lexivert::cli {

std::string EscapeLine(std::string_view text, bool escapeBackslash) {
    return EscapeControls(text, escapeBackslash);
}

std::size_t DisplayWidth(std::string_view text) {
    std::size_t width = 0;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // The lead byte gives the length, and three or more bytes count as two columns: "aé中" is 1
        // + 1 + 2 = 4. A sequence cut off at the end simply ends the loop.
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        width += length >= 3 ? 2 : 1;
        i += length;
    }
    return width;
}

}  // namespace lexivert::cli
