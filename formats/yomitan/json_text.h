// SPDX-License-Identifier: GPL-3.0-or-later
// JSON text written straight into a string, byte for byte as nlohmann::json's dump (no
// indent, UTF-8 kept as it is, bytes that are not UTF-8 replaced by U+FFFD): the glossaries
// are written this way without building a tree of values first.
#pragma once

#include <string>
#include <string_view>

namespace lexivert {

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or code points past
// U+10FFFF).
bool IsUtf8(std::string_view text);

// Appends `text` as a JSON string, quotes included.
void AppendJsonString(std::string& out, std::string_view text);

inline std::string JsonString(std::string_view text) {
    std::string out;
    AppendJsonString(out, text);
    return out;
}

}  // namespace lexivert
