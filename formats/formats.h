// SPDX-License-Identifier: GPL-3.0-or-later
// Writers of each output form; each returns true when its output is complete.
#pragma once

#include <cstdint>
#include <string>

#include "engine/context.h"

namespace lexivert {

bool WriteStarDict(ConvertContext& context);
bool WriteUtf8Text(ConvertContext& context);
bool WriteMdxSource(ConvertContext& context);
bool ExtractMdd(ConvertContext& context);
// StarDict form: unpacks the archives of the input's name beside it (NAME.mdd, NAME.1.mdd,
// ...) into res/ beside the .ifo, a later volume's file replacing an earlier one. Failures
// are logged; false when one happened or a stop ended it.
bool UnpackResources(ConvertContext& context);
// The names of the files that UnpackResources would write, with their paths in res/ (none
// with --no-resources). An archive that cannot be read adds nothing: the unpack reports it.
void CollectResourceNames(const ConvertContext& context, ResourceNames& names);

// Largest .dict size that 32-bit index offsets can describe; above it the index is written
// with 64-bit offsets. Tests lower it.
void SetStarDictOffsetLimitForTesting(std::uint64_t limit);
// Whether the StarDict writer may expand the articles into a scratch file during its
// collection pass (default true); off, it fetches them in sorted order. For benchmarks.
void SetStarDictScratchForTesting(bool enabled);
// Free disk space the StarDict writer assumes for its scratch file (0: ask the file system).
void SetStarDictScratchSpaceForTesting(std::uint64_t bytes);
// Most article bytes the StarDict writer puts into a dictzip file (default: what the format
// can hold). Tests lower it.
void SetStarDictDictzipLimitForTesting(std::uint64_t limit);
// What the .ifo of a StarDict export states.
struct StarDictIfo {
    std::uint64_t wordCount = 0;     // .idx entries
    std::uint64_t synWordCount = 0;  // .syn rows; 0: no .syn and no synwordcount line
    std::uint64_t idxFileSize = 0;
    bool wideOffsets = false;
    std::string bookName;
    std::string description;  // HTML on one line; empty: left out
    std::string date;         // empty: left out
};
std::string StarDictIfoText(const StarDictIfo& ifo);

}  // namespace lexivert
