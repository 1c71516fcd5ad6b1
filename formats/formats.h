// SPDX-License-Identifier: GPL-3.0-or-later
// Writers of each output form; each returns true when its output is complete.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "engine/context.h"

namespace lexivert {

bool WriteStarDict(ConvertContext& context);
bool WriteUtf8Text(ConvertContext& context);
bool WriteMdxSource(ConvertContext& context);
bool ExtractMdd(ConvertContext& context);
// Style sheets by their paths inside res/, with their text.
using StyleSheets = std::map<std::string, std::string>;
// StarDict form: unpacks the archives of the input's name beside it (NAME.mdd, NAME.1.mdd,
// ...) into res/ (or res.zip) beside the .ifo, a later volume's file replacing an earlier
// one, then copies there the files beside the input that articles or style sheets name.
// Failures are logged; false when one happened or a stop ended it. `sheets` (when not null)
// receives the style sheets it put there, with their text.
bool UnpackResources(ConvertContext& context, StyleSheets* sheets = nullptr);
// The names of the files that UnpackResources would write, with their paths in res/ (none
// with --no-resources). An archive that cannot be read adds nothing: the unpack reports it.
void CollectResourceNames(const ConvertContext& context, ResourceNames& names);
// The archives of a dictionary: NAME.mdd, then NAME.1.mdd, NAME.2.mdd, ... until one is
// missing.
std::vector<std::string> ResourceArchives(const std::string& inputPath);

// What the .ifo of a StarDict export states.
struct StarDictIfo {
    std::uint64_t wordCount = 0;     // .idx entries
    std::uint64_t synWordCount = 0;  // .syn rows; 0: no .syn and no synwordcount line
    std::uint64_t idxFileSize = 0;
    bool wideOffsets = false;
    std::string bookName;
    std::string description;  // HTML on one line; empty: left out
    std::string date;         // empty: left out
    std::string author, email, website;  // empty: left out
    std::string lang;                    // "en" or "en-zh"; empty: left out
};
std::string StarDictIfoText(const StarDictIfo& ifo);
// The .ifo's `lang` from --lang: "en", or "en-zh" for a pair; empty without it.
std::string StarDictLang(const ConvertOptions& options);

}  // namespace lexivert
