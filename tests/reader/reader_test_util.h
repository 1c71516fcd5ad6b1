// SPDX-License-Identifier: GPL-3.0-or-later
// Helpers shared by the reader tests.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "reader/mdx_reader.h"

namespace lexivert::testing {

// Lookups since the last Open that failed on a damaged key or record block: those that
// callers show a notice for.
inline std::uint64_t DamagedLookups(const CMdxReader& reader) {
    return reader.GetFaultCount(LookupFault::KeyBlock) +
           reader.GetFaultCount(LookupFault::RecordBlock);
}

// A directory of its own under the test temp dir, removed at the end of the test.
class ScratchDir {
  public:
    ScratchDir() {
        std::string pattern = std::filesystem::temp_directory_path() / "lexivert-reader-XXXXXX";
        char* made = ::mkdtemp(pattern.data());
        if (!made)
            throw std::runtime_error("mkdtemp failed");
        m_path = made;
    }
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    std::string File(const std::string& name) const { return (m_path / name).string(); }

  private:
    std::filesystem::path m_path;
};

// Reads every keyword and record of an open reader through both forms of each lookup and
// checks the invariants every caller relies on; returns the number of entries read whole.
// Gives up after many failed keywords in a row (a damaged count can announce far more
// entries than there are).
inline std::uint64_t WalkAll(CMdxReader& reader) {
    std::uint64_t good = 0, failedInRow = 0;
    for (std::uint64_t i = 0; i < reader.GetEntryCount() && failedInRow < 1000; ++i) {
        std::uint64_t offset = 0, length = 0;
        if (!reader.GetKeyword(i, offset, length)) {
            ++failedInRow;
            continue;
        }
        failedInRow = 0;
        std::uint64_t shortOffset = 0;
        EXPECT_NE(reader.GetKeyword(i, shortOffset), nullptr);
        EXPECT_EQ(shortOffset, offset);
        if (reader.GetRecord(offset, length))
            ++good;
        reader.GetRecord(offset);
    }
    return good;
}

}  // namespace lexivert::testing
