// SPDX-License-Identifier: GPL-3.0-or-later
// Files beside the source dictionary that a StarDict dictionary carries beside its .ifo.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/context.h"
#include "formats/formats.h"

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

// A reference of a style sheet to another file: `@import "x"`, `@import url(x)` or `url(x)`
// (quoted or not), outside comments and strings.
struct CssReference {
    std::size_t begin = 0, end = 0;  // the `url(...)` or the string that names the file
    std::string value;               // its text, escapes decoded
    bool import = false;
    // @import only: the whole rule (from '@' to past its ';') and its media list.
    std::size_t ruleBegin = 0, ruleEnd = 0;
    std::string media;
};
// The references of `css` in their order, at most `limit`.
std::vector<CssReference> CssReferences(std::string_view css, std::size_t limit = 4096);
// The path inside res/ that `value`, a reference of the style sheet at `sheet` (a path
// inside res/), names: relative to the sheet's folder, or to res/ with a leading '/';
// nothing for a value with a scheme (data:, http:, ...), a host ("//x"), a bare fragment,
// or a path that leaves res/.
std::optional<std::string> CssReferencePath(std::string_view sheet, std::string_view value);
// Whether `name` ends in ".css" in any case.
bool IsStyleSheetName(std::string_view name);

// The text of `order` (paths of `sheets`, each taken once) for NAME.css beside the .ifo:
// each sheet's @import rules replaced by the sheet they import (wrapped in @media when they
// name media), and every relative url() written as its path inside res/. The reader that
// embeds NAME.css in each article resolves the article's links against res/, and so these.
std::string CombinedStyleSheet(const std::vector<std::string>& order, const StyleSheets& sheets);

// The style sheets that the first articles (in stored order) link, in the order they link
// them, as paths inside res/ (through `names`, the archives' files, when it knows them).
std::vector<std::string> LinkedStyleSheets(ConvertContext& context, const ResourceNames* names);

// Writes NAME.css beside the .ifo from the sheets `order` names (see CombinedStyleSheet),
// or, when none of them is at hand, copies NAME.css beside the input as CopyStyleSheet does.
bool WriteStyleSheet(ConvertContext& context, const std::vector<std::string>& order,
                     const StyleSheets& sheets);

}  // namespace lexivert
