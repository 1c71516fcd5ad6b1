// SPDX-License-Identifier: GPL-3.0-or-later
// The Yomitan form: one zip with index.json, term banks, styles.css and the media that the
// glossaries use.
#pragma once

#include <string>
#include <string_view>

#include "engine/context.h"

namespace lexivert {

// Writes the zip of context.options.outputPath. The articles' resources come from the
// dictionary's archives (context.resourceNames); true when the zip is complete.
bool WriteYomitan(ConvertContext& context);

// Whether the bytes are an image of the kind the name's extension says, as far as their
// first bytes tell (what a browser needs to decode them).
bool LooksLikeImage(std::string_view path, std::string_view bytes);

}  // namespace lexivert
