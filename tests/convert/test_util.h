// SPDX-License-Identifier: GPL-3.0-or-later
// Helpers of the conversion tests: scratch directories, dictionaries made by the test
// writer, and a run with a recording progress sink.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "run/run.h"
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
// A StarDict run of `input` into `output` (a base path) with the display name "book".
ConvertOptions StarDictOptions(const std::string& input, const std::string& output);

bool FileExists(const std::string& path);

// Regular files beneath a folder by relative path, with their bytes (links not followed).
using Files = std::map<std::string, std::string>;
Files FilesBeneath(const std::string& dir);

// Writes a resource archive (UTF-16 names, as engine 2.0 stores them) of name/bytes pairs.
void WriteArchive(const std::string& path,
                  const std::vector<std::pair<std::string, std::string>>& files,
                  std::size_t keyBlockEntries = 0);

}  // namespace lexivert::testing
