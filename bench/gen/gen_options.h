// SPDX-License-Identifier: GPL-3.0-or-later
// The option parsing the dictionary generators share.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace lexivert::bench {

// A positive decimal count; false for anything else.
inline bool ParseCount(const char* text, std::uint64_t& value) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text, &end, 10);
    if (errno || end == text || *end || v == 0)
        return false;
    value = v;
    return true;
}

// The value of `arg` when it begins with `name` ("--entries="), else null.
inline const char* OptionValue(const char* arg, std::string_view name) {
    return std::string_view(arg).substr(0, name.size()) == name ? arg + name.size() : nullptr;
}

}  // namespace lexivert::bench
