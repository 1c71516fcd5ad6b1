// SPDX-License-Identifier: GPL-3.0-or-later
// Files beside the source dictionary that a StarDict dictionary carries beside its .ifo.
#pragma once

#include "engine/context.h"

namespace lexivert {

// The pictures a dictionary may have beside it as its icon, in the order they are looked for.
inline constexpr const char* kIconSuffixes[] = {".png", ".jpg", ".ico", ".bmp", ".svg"};

// Copies the first icon NAME.png, NAME.jpg, ... found beside the input to the output's base
// path with the same suffix, through the run's outputs. Only a regular file is copied; one
// that is the target itself stays as it is. False, after a failure line, when the copy could
// not be written.
bool CopyIcon(ConvertContext& context);

// Copies the style sheet NAME.css beside the input beside the .ifo under the output's name,
// as CopyIcon does.
bool CopyStyleSheet(ConvertContext& context);

}  // namespace lexivert
