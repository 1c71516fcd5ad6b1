// SPDX-License-Identifier: GPL-3.0-or-later
// Where the outputs of a run go, for both front ends: names after the input, the files a form
// makes, those that stand already, the input as output, and the folders above them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/context.h"

namespace lexivert {

// The name an output takes after `input`: its file name without its last extension; nothing
// for a name that has nothing before its extension (".mdx").
std::optional<std::string> NameAfterInput(const std::string& input);
// The output named after `input` in `folder`: the form's default suffix added (none for a
// StarDict base path or an archive's folder); nothing when the input gives no name.
std::optional<std::string> OutputIn(const std::string& folder, const std::string& input,
                                    OutputForm form);

// The files a writer may create for `options`: to make sure none of them is the input, and
// to keep the ones that stand already.
std::vector<std::string> OutputFiles(const ConvertOptions& options);
// Whether one of them is the input itself.
bool OverwritesInput(const ConvertOptions& options);
// The first output that stands already as a file (or a link); devices and pipes are written
// to as they are.
std::optional<std::string> ExistingOutput(const ConvertOptions& options);
// The files a run would replace: its outputs that stand already (`outputs`), and the files of
// its archives that stand already in the folder they are unpacked into (`unpacked`: res/
// beside a StarDict dictionary, or its res.zip with --res-zip; the unpack folder of an
// archive). Each list holds at most
// `shown` paths; the counts are whole.
struct ExistingFiles {
    std::vector<std::string> outputs, unpacked;
    std::uint64_t outputCount = 0, unpackedCount = 0;
    bool Empty() const { return outputCount == 0 && unpackedCount == 0; }
};
ExistingFiles FilesARunWouldReplace(const ConvertOptions& options, std::size_t shown);

// Fills the output paths of `options` from OUTPUT (nothing: none given), or from the folder of
// --output-dir. An OUTPUT that is a folder or ends in '/' names the files after the input,
// and so does none, in the input's folder; an OUTPUT that ends in one of the form's own
// extensions loses it. An archive unpacks into OUTPUT itself. Returns a reason when no name
// can be had.
std::optional<std::string> PlanOutput(ConvertOptions& options,
                                      const std::optional<std::string>& given, bool outputDir);
// Makes the folder `dir` with its missing parents, adding those it made to `made`, the
// deepest first.
std::error_code MakeFolders(const std::filesystem::path& dir,
                            std::vector<std::filesystem::path>& made);
// Removes the folders a run made that are still empty, the deepest first: a run that wrote
// nothing leaves no trace.
void RemoveEmptyFolders(const std::vector<std::filesystem::path>& made);
// Makes the missing folders above the run's outputs, adding them to `made`; the reason when
// they cannot be made.
std::optional<std::string> MakeParents(const ConvertOptions& options,
                                       std::vector<std::filesystem::path>& made);

}  // namespace lexivert
