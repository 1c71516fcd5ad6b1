// SPDX-License-Identifier: GPL-3.0-or-later
// Records (byte strings) sorted within a memory budget: held in memory while they fit; beyond
// it each budget's worth is sorted and written out as a run to a scratch file without a name,
// and the runs are merged k ways (in more passes when there are more runs than the budget's
// read buffers), so that any number of records sorts in the budget and a fixed cost.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "io/output_file.h"

namespace lexivert {

class CSortedRuns {
  public:
    // The order of the records; it should be total, so that the result does not depend on
    // where the runs were cut.
    using Less = bool (*)(std::string_view, std::string_view);

    // Records sorted by `less` in `budget` bytes, the scratch file beside `basePath`.
    CSortedRuns(std::string basePath, std::size_t budget, Less less);
    CSortedRuns(const CSortedRuns&) = delete;
    CSortedRuns& operator=(const CSortedRuns&) = delete;

    // Adds a record. Throws CFileException when the scratch file cannot be made or written.
    void Add(std::string_view record);
    // Writes records that come in order (by `less`) as one run of their own, straight to the
    // scratch file: BeginRun, AddToRun for each, EndRun. Throws as Add.
    void BeginRun();
    void AddToRun(std::string_view record);
    void EndRun();
    // Ends the adding; the records are then handed out in order by Next.
    void Finish();
    // The next record in order, valid until the next call; false after the last.
    bool Next(std::string_view& record);
    // Hands the records out again from the first (ends the adding, as Finish).
    void Rewind();
    // Gives back the read buffers until the next Rewind.
    void ReleaseBuffers();
    // Records added.
    std::uint64_t Count() const { return m_nCount; }
    // Whether the records went to the scratch file.
    bool Spilled() const { return !m_runs.empty(); }
    // Drops everything.
    void Clear();

  private:
    struct Run {
        std::uint64_t position;
        std::uint64_t length;
    };
    // Reads one run through a buffer.
    struct Cursor {
        Run run;
        std::uint64_t done = 0;  // bytes of the run taken into the buffer
        std::string buffer;
        std::size_t at = 0, end = 0;
        std::string_view record;
    };

    void OpenFile();
    void FreeHeld();
    void SortHeld();
    void WriteRun();
    std::size_t FanIn() const;
    std::size_t CursorBuffer() const;
    bool Advance(Cursor& cursor);
    void OpenMerge(std::size_t first, std::size_t count);
    bool NextMerged(std::string_view& record);
    void MergePass();

    std::string m_strBase;
    std::size_t m_nBudget;
    Less m_less;
    CScratchFile m_file;
    // The records held: each a 32-bit length and its bytes in m_data, found by m_held.
    std::string m_data;
    std::vector<std::uint64_t> m_held;
    std::size_t m_nNext = 0;  // the next held record Next hands out
    std::vector<Run> m_runs;
    Run m_open{0, 0};  // the run BeginRun started
    std::vector<Cursor> m_cursors;
    std::vector<std::size_t> m_heap;  // cursors, the smallest record on top
    bool m_bFinished = false;
    std::uint64_t m_nCount = 0;
};

}  // namespace lexivert
