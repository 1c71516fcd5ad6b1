// SPDX-License-Identifier: GPL-3.0-or-later
// Attributes of a dictionary header element, for the `info` command.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "convert/header_attributes.h"

namespace lexivert::cli {

// The header reader lives in the engine; the names stay available here.
using lexivert::DecodeReferences;
using lexivert::HeaderAttribute;
using lexivert::ParseHeaderAttributes;

// Makes `text` safe to print as one line on a terminal: tab, LF and CR become \t \n \r,
// other C0 controls and DEL become \xHH, C1 controls (U+0080 to U+009F) become \u00HH.
// With `escapeBackslash` a backslash is doubled, so that the escaped form reads back
// unambiguously.
std::string EscapeLine(std::string_view text, bool escapeBackslash);

}  // namespace lexivert::cli
