// SPDX-License-Identifier: GPL-3.0-or-later
// A zip archive written front to back into one output file, an entry at a time.
#pragma once

#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "io/output_file.h"

struct archive;

namespace lexivert {

// Entries are deflated and streamed: their sizes follow their data, so no entry is held in
// memory and the file is never read back or rewound. Failures of the file throw as
// COutputFile's do; a failure of the archive itself throws std::runtime_error.
class ZipWriter {
  public:
    ZipWriter() = default;
    ~ZipWriter();
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;

    // Creates `path` (see COutputFile::Create); false when it cannot be created.
    bool Create(const std::string& path, COutputSet* outputs);
    // Begins the entry `name`, ending the open one.
    void Begin(const std::string& name);
    void Write(std::string_view bytes);
    // Ends the open entry, if any.
    void End();
    // Writes the central directory and closes the file.
    void Close();

  private:
    static long WriteCallback(struct archive*, void* self, const void* data, std::size_t size);
    void Check(int status);

    COutputFile m_file;
    struct archive* m_archive = nullptr;
    bool m_open = false;
    std::exception_ptr m_error;
};

}  // namespace lexivert
