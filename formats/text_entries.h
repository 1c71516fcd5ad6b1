// SPDX-License-Identifier: GPL-3.0-or-later
// The entry walk of the two text forms (UTF-8 text and MDX source).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/records.h"
#include "engine/record_walk.h"
#include "io/output_file.h"

namespace lexivert {

// Opens the main file of a text form: standard output for OUTPUT "-", else the output
// within the run's set.
inline bool CreateOutput(COutputFile& file, const ConvertContext& context) {
    if (context.options.standardOutput) {
        return file.OpenStandardOutput();
    }
    return file.Create(context.options.outputPath, context.outputs);
}

// The entry walk of both text forms. An entry is its head (from its keyword) and its tail
// (from its record, null when the record could not be read), each handing its bytes to
// `put`. Workers make whole entries; the sequential way writes the head, looks the record up
// and then writes the tail, with an empty article when the record could not be read, so that
// the file keeps its form and the next entry keeps its own.
template <typename Head, typename Tail>
inline bool WalkTextEntries(ConvertContext& context, COutputFile& file, Head&& head, Tail&& tail) {
    PrepareBuffers own;
    auto toFile = [&file](std::string_view bytes) { file.Write(bytes); };
    return WalkEntries(
        context,
        [&](const WalkEntry& entry, std::string_view record, PrepareBuffers& buffers,
            std::string& out) {
            auto toOut = [&out](std::string_view bytes) { out += bytes; };
            head(entry.keyword, buffers, toOut);
            tail(entry.index, &record, buffers, toOut);
        },
        [&](const WalkEntry& entry, const std::string_view* prepared) {
            if (prepared != nullptr) {
                file.Write(*prepared);
                return;
            }
            head(entry.keyword, own, toFile);
            const std::string_view record =
                FetchRecord(context, {entry.index, entry.recordOffset, entry.recordLength});
            if (record.data() == nullptr) {
                context.progress.AppendLog(RecordFailedLine(entry.index + 1), LogSeverity::Failure);
                tail(entry.index, nullptr, own, toFile);
            } else {
                tail(entry.index, &record, own, toFile);
            }
        });
}

}  // namespace lexivert
