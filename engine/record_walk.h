// SPDX-License-Identifier: GPL-3.0-or-later
// The entry walk of the writers with the records read and prepared on worker threads.
//
// The calling thread walks the entries in stored order and cuts them into jobs at record-block
// boundaries; each worker has a reader of its own that shares the open file and its parsed
// layout with the calling thread's, decodes a job's record block and prepares the entries'
// bytes (conversion, markup expansion, formatting); the calling thread writes the jobs' bytes
// in order. Whatever goes wrong on a worker (a record that cannot be read, memory) is left to
// the calling thread, which does the rest of that job
// the sequential way with its own reader, so that notices, log lines and output are those of
// a walk without workers, whatever the thread count.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "engine/context.h"

namespace lexivert {

class CMdxReader;

// An entry of the walk.
struct WalkEntry {
    std::uint64_t index = 0;  // position in stored order
    std::uint64_t recordOffset = 0;
    std::uint64_t recordLength = 0;  // as the keyword lookup reports it
    std::uint64_t recordLimit = 0;   // what WalkOptions::limit gave (workers only)
    // The keyword as stored, without its terminator. Empty in walks without keywords.
    std::string_view keyword;
};

// Buffers each worker keeps for its conversions.
struct PrepareBuffers {
    std::string keyword, line, utf8, expanded;
};

// Where entry `index` (in stored order) is: its keyword, record offset and record length, on
// the calling thread. False when the keyword cannot be read; the walk then logs the entry's
// failure. The notices of its lookups go to `notice`: the run's when the walk meets the entry,
// none while it looks ahead (a lookup that meets a damaged block then is done again later).
using LocateEntry =
    std::function<bool(std::uint64_t index, std::string_view& keyword, std::uint64_t& offset,
                       std::uint64_t& length, Notice* notice)>;
// Appends the bytes of an entry whose record was read to `out`. Runs on worker threads at
// the same time: it may only read shared state.
using PrepareEntry = std::function<void(const WalkEntry& entry, std::string_view record,
                                        PrepareBuffers& buffers, std::string& out)>;
// Handles an entry on the calling thread, in stored order: `prepared` holds what PrepareEntry
// made, or is null when the entry is to be done the sequential way.
using WriteEntry = std::function<void(const WalkEntry& entry, const std::string_view* prepared)>;

struct WalkOptions {
    // The run's threads, the calling one included (which locates and writes): N - 1 workers;
    // 0 or 1: none, every entry is done the sequential way.
    unsigned threads = 1;
    bool keywords = true;  // whether jobs carry the keywords to the workers
    // Where the entry's record ends, found on the calling thread once the keyword is copied
    // (it may move the reader's keyword lookups on); none: the record length. It shows no
    // notices: an entry whose limit meets a damaged block is done the sequential way.
    std::function<std::uint64_t(const WalkEntry&)> limit;
    // The record text of an entry on a worker's reader; none: GetRecordText at its offset.
    // A view with a null data() when it cannot be read; it shows no notices.
    std::function<std::string_view(CMdxReader& reader, const WalkEntry&)> fetch;
};

// Walks entries [0, context.entryCount): locate, prepare (on a worker), write, then a
// progress step; false when a stop request ended the walk. Exceptions of `locate` and
// `write` (file errors) end the walk and pass on; the workers are stopped first. Workers
// take part only while the records come in file order (each record block is then decoded
// once, by one worker); from the first record that lies before the one of the entry before
// it, the walk goes on the sequential way.
bool WalkRecords(ConvertContext& context, const WalkOptions& options, const LocateEntry& locate,
                 const PrepareEntry& prepare, const WriteEntry& write);

// The walk of the streaming writers: the entries' keywords and records as KeywordAt,
// RecordLimit and RecordText (engine/records.h) find them, with the run's thread count.
// The sequential way of `write` looks the record up itself, with FetchRecord.
bool WalkEntries(ConvertContext& context, const PrepareEntry& prepare, const WriteEntry& write);

}  // namespace lexivert
