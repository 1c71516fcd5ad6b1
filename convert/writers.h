// Writers of each output form; each returns true when its output is complete.
#pragma once

#include <cstdint>
#include <string>

#include "convert/convert.h"

namespace lexivert {

bool WriteStarDict(ConvertContext& context);
bool WriteUtf8Text(ConvertContext& context);
bool WriteMdxSource(ConvertContext& context);
bool ExtractMdd(ConvertContext& context);
// StarDict form: unpacks the archives of the input's name beside it (NAME.mdd, NAME.1.mdd,
// ...) into res/ beside the .ifo, a later volume's file replacing an earlier one. Failures
// are logged; false when one happened or a stop ended it.
bool UnpackResources(ConvertContext& context);

// Largest .dict size that 32-bit index offsets can describe; above it the index is written
// with 64-bit offsets. Tests lower it.
void SetStarDictOffsetLimitForTesting(std::uint64_t limit);
// Whether the StarDict writer may expand the articles into a scratch file during its
// collection pass (default true); off, it fetches them in sorted order. For benchmarks.
void SetStarDictScratchForTesting(bool enabled);
// Free disk space the StarDict writer assumes for its scratch file (0: ask the file system).
void SetStarDictScratchSpaceForTesting(std::uint64_t bytes);
// The .ifo text of a StarDict export with these figures.
std::string StarDictIfoText(std::uint64_t wordCount, std::uint64_t idxFileSize, bool wideOffsets,
                            const std::string& bookName);

}  // namespace lexivert
