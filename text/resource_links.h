// SPDX-License-Identifier: GPL-3.0-or-later
// Resource links of an article, rewritten so that StarDict clients find the files in the
// res/ folder beside the dictionary.
#pragma once

#include <string>
#include <string_view>

namespace lexivert {

// Rewrites, in the value of a `src` or `href` attribute (quoted or not, any case):
// - "file://x" as "x": clients resolve a plain name (with or without a leading slash) from
//   res/, but not a file:// link;
// - in `href` only, "sound://x" as "gdau://search/x": the form in which GoldenDict looks
//   the sound up among the dictionary's resources (it plays a bare sound:// link only from
//   its own sound folders).
// Everything else, and these schemes outside such a value, is left as it is.
// The text is rewritten in place.
void RewriteResourceLinks(std::string& html);

}  // namespace lexivert
