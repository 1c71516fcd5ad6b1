// SPDX-License-Identifier: GPL-3.0-or-later
// Helpers of the conversion tests: scratch directories, dictionaries made by the test
// writer, and a run with a recording progress sink.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "convert/convert.h"
#include "tests/convert/recording_progress.h"
#include "tests/support/mdict_writer.h"

namespace lexivert::testing {

// A fresh directory, removed with everything in it when the object goes away.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& Path() const { return m_path; }
    std::string File(std::string_view name) const { return m_path + "/" + std::string(name); }

  private:
    std::string m_path;
};

std::string FixturePath(std::string_view relative);

// Keyword/article pairs in UTF-8, encoded for `options.encoding`.
std::vector<MdictEntry> Entries(const std::vector<std::pair<std::string, std::string>>& pairs,
                                TextEncoding encoding);
// Builds a dictionary and writes it to `path`.
MdictImage WriteDictionary(const std::string& path, const std::vector<MdictEntry>& entries,
                           const MdictWriterOptions& options);

struct RunOutcome {
    RunResult result;
    RecordingProgress progress;
};
RunOutcome RunConversion(const ConvertOptions& options);

bool FileExists(const std::string& path);

}  // namespace lexivert::testing
