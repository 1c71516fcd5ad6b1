// SPDX-License-Identifier: GPL-3.0-or-later
// The system's reason for a failed file operation, as users read it.
#pragma once

#include <string>

namespace lexivert {

// A short text, in the chosen language, for the errno values users meet (no such file, permission denied,
// disk full, ...); other values fall back to the system's own text (strerror).
std::string SystemErrorText(int error);

}  // namespace lexivert
