// SPDX-License-Identifier: GPL-3.0-or-later
// The keyword pass of the writers with the key blocks decoded and the keywords prepared on
// worker threads.
//
// The calling thread cuts the entries into jobs of whole key blocks; each worker has a reader
// of its own that shares the open file and its parsed layout with the calling thread's, looks
// up a job's keywords and record limits (engine/records.h) and prepares each keyword (its
// conversion); the calling thread takes the entries in stored order. An entry whose
// preparation a worker leaves, and from the first lookup of a job that fails the rest of that
// job, go to the calling thread, which does them the sequential way with its own reader, so
// that notices and log lines are those of a pass without workers, whatever the thread count.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "engine/context.h"
#include "engine/record_walk.h"

namespace lexivert {

// An entry a worker did.
struct PreparedKeyword {
    std::uint64_t index = 0;  // position in stored order
    std::uint64_t recordOffset = 0;
    std::uint64_t recordLimit = 0;  // as RecordLimit gives it
    std::string_view bytes;         // what PrepareKeyword appended for it
};

// Appends what the caller needs of keyword `keyword` (as stored, without its terminator) to
// `out`, with the worker's `buffers` for its conversions; false leaves the entry to the
// calling thread (what it appended is dropped). Runs on worker threads at the same time: it may
// only read shared state.
using PrepareKeyword =
    std::function<bool(std::string_view keyword, PrepareBuffers& buffers, std::string& out)>;
// Takes entry `index` on the calling thread, in stored order: `prepared` is what a worker
// made, or null when the entry is to be done the sequential way. False ends the walk (an
// entry that cannot be read).
using TakeKeyword = std::function<bool(std::uint64_t index, const PreparedKeyword* prepared)>;

// Walks entries [0, context.entryCount) with `threads` threads, the calling one included
// (0 or 1: no workers, every entry the sequential way): take, then a progress step; false
// when `take` or a stop request ended the walk. Exceptions of `take` end the walk and pass
// on; the workers are stopped first.
bool WalkKeywords(ConvertContext& context, unsigned threads, const PrepareKeyword& prepare,
                  const TakeKeyword& take);

}  // namespace lexivert
