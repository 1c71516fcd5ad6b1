// SPDX-License-Identifier: GPL-3.0-or-later
// A zip archive written front to back into one output file, an entry at a time: the Yomitan
// dictionary and the res.zip beside a StarDict dictionary.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "io/output_file.h"

struct archive;

namespace lexivert {

// No entry is held in memory and the file is never read back or rewound. Every entry has one
// fixed time, so that a conversion gives the same bytes each time. Failures of the file throw
// as COutputFile's do.
class ZipWriter {
  public:
    struct Options {
        // Entries stored instead of deflated (deflated ones are streamed: their sizes follow
        // their data).
        bool stored = false;
        // A failure of the archive itself throws CFileException for the zip's path instead of
        // std::runtime_error with libarchive's text.
        bool failuresAsFile = false;
    };

    ZipWriter() = default;
    ~ZipWriter();
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;

    // Creates `path` (see COutputFile::Create); false when it cannot be created.
    bool Create(const std::string& path, COutputSet* outputs, Options options);
    bool Create(const std::string& path, COutputSet* outputs) {
        return Create(path, outputs, Options{});
    }
    const std::string& Path() const { return m_path; }
    // Begins the entry `name` ('/'-separated), ending the open one. A size given before the
    // data goes into the entry's local header, where some readers look for it.
    void Begin(const std::string& name, std::optional<std::uint64_t> size = std::nullopt);
    void Write(std::string_view bytes);
    // Ends the open entry, if any.
    void End();
    // Writes the central directory and closes the file.
    void Close();
    // Bytes written so far.
    std::uint64_t Length() const { return m_file.GetLength(); }

  private:
    static long WriteCallback(struct archive*, void* self, const void* data, std::size_t size);
    void Check(int status);

    std::string m_path;
    Options m_options;
    COutputFile m_file;
    struct archive* m_archive = nullptr;
    bool m_open = false;
    std::exception_ptr m_error;
};

}  // namespace lexivert
