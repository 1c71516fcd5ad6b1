// SPDX-License-Identifier: GPL-3.0-or-later
// One run: the checks before it, where its outputs go, and the worker that opens the input,
// runs the writer of its form and commits the outputs.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>

#include "engine/context.h"
#include "engine/notice.h"

namespace lexivert {

class COutputSet;

// Checks done by the start handler before a run: the message to show for an empty input or
// output path, or nothing when the run may start.
std::optional<std::string> ValidateStart(const ConvertOptions& options);
// Whether the start handler must ask for the display name first (StarDict form).
bool NeedsBookName(const ConvertOptions& options);
// Whether the input path names a resource archive (ends in ".mdd", any case).
bool IsResourceArchive(const std::string& inputPath);
// The directory a resource archive is unpacked into: `unpackDir` when given, else the input
// path without its last four characters ("." for an archive named ".mdd" alone).
std::string UnpackDirectory(const ConvertOptions& options);
// The file whose lock guards the outputs of a run: the unpack directory of an archive, the
// .ifo of a StarDict dictionary, the output file of the other forms.
std::string OutputMark(const ConvertOptions& options);

enum class RunResult {
    Completed,   // normal end, elapsed-time line logged
    EndedEarly,  // a writer stopped early (or a file error ended the run)
    OpenFailed,  // "MDX文件打开错误。" logged
    Stopped,     // the stop request ended the run
};

// What a run tells its caller besides its result, for the summary of a batch.
struct RunFigures {
    std::uint64_t entries = 0;  // entries of the input (files of an archive); 0: not opened
};

// Runs one whole conversion on the calling thread. `notice` shows the checksum notices of
// the input's header and of the lookups (null: none). `locked`: an output set whose Lock of
// OutputMark(options) the caller took already (to check the outputs under it); null: the
// run takes its own. `figures` (when not null) is filled once the input is open.
RunResult ConvertWorker(const ConvertOptions& options, ConvertProgress& progress,
                        Notice* notice = nullptr, std::stop_token stop = {},
                        COutputSet* locked = nullptr, RunFigures* figures = nullptr);

}  // namespace lexivert
