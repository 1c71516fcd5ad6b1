// SPDX-License-Identifier: GPL-3.0-or-later
// res.zip beside a StarDict dictionary: the files of res/ in one zip, for the readers that
// take it instead of the folder.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "io/output_file.h"

struct archive;

namespace lexivert {

// A zip written front to back into one output of the run (a temporary name until the
// commit): paths as in res/, no folder above them, every entry stored (see Create), one
// fixed time for every entry so that
// a conversion gives the same bytes each time. Each entry's size is given before its data,
// so that readers that look at the local headers find it there. Failures of the file, and of
// the archive, throw CFileException for the zip's path.
class CResZipWriter {
  public:
    CResZipWriter() = default;
    ~CResZipWriter();
    CResZipWriter(const CResZipWriter&) = delete;
    CResZipWriter& operator=(const CResZipWriter&) = delete;

    // Creates `path` (see COutputFile::Create); false when it cannot be created.
    bool Create(const std::string& path, COutputSet* outputs);
    const std::string& Path() const { return m_path; }
    // Begins the entry `name` ('/'-separated) of `size` bytes, ending the open one.
    void Begin(const std::string& name, std::uint64_t size);
    void Write(const void* data, std::size_t count);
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
    COutputFile m_file;
    struct archive* m_archive = nullptr;
    bool m_open = false;
    std::exception_ptr m_error;
};

}  // namespace lexivert
