// SPDX-License-Identifier: GPL-3.0-or-later
// A keyed hash of names and keywords read from a dictionary.
#pragma once

#include <cstdint>
#include <string_view>

namespace lexivert {

// SipHash of `text` under a key drawn once per process, so that no dictionary can be made
// whose names or keywords collide on purpose (a collision would merge two of them).
std::uint64_t KeyedHash(std::string_view text);

}  // namespace lexivert
