// SPDX-License-Identifier: GPL-3.0-or-later
// Output files of the writers: a buffered sequential file and a scratch file for articles.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "io/large_file.h"

namespace lexivert {

class COutputSet;

// A file written front to back through a buffer. Every write and the close throw
// CFileException on failure; the destructor (early ends, unwinding) writes out what it can
// and never throws.
class COutputFile {
  public:
    COutputFile() = default;
    ~COutputFile();
    COutputFile(const COutputFile&) = delete;
    COutputFile& operator=(const COutputFile&) = delete;

    // Creates the output `path` of the set `outputs`: its temporary, or the file itself when
    // the set writes it as named (see COutputSet). False when it cannot be created, or when
    // it is an input the set protects. Null `outputs` (tools and tests outside a run):
    // `path` is created anew, truncating.
    bool Create(const std::string& path, COutputSet* outputs);
    // Writes to a duplicate of standard output, which is left open when this file closes.
    bool OpenStandardOutput();
    bool IsOpen() const { return m_file.IsOpen(); }
    const std::string& GetFilePath() const { return m_file.GetFilePath(); }

    void Write(const void* data, std::size_t count) {
        if (count <= m_nCapacity - m_nUsed) {
            if (count != 0)
                std::memcpy(m_buffer.get() + m_nUsed, data, count);
            m_nUsed += count;
            m_nWritten += count;
        } else {
            WriteSlow(data, count);
        }
    }
    void Write(std::string_view bytes) { Write(bytes.data(), bytes.size()); }
    // Writes the pieces one after the other, straight from where they lie (the buffer is
    // written out first).
    void WriteGather(std::span<const std::string_view> pieces);
    void WriteBigEndian32(std::uint32_t value);
    void WriteBigEndian64(std::uint64_t value);
    // Bytes written so far (the file's length once flushed).
    std::uint64_t GetLength() const { return m_nWritten; }
    // Writes `bytes` again at `position`, over bytes written before (the range ends within
    // GetLength()), e.g. an index whose values are known only after what follows it. The
    // buffer is written out first. Throws CFileException on failure, std::out_of_range for
    // a range beyond what was written.
    void WriteAt(std::uint64_t position, std::string_view bytes);

    // Writes out the buffer and closes; throws on failure. A closed file ignores a second
    // Close.
    void Close();

  private:
    static constexpr std::size_t kBufferSize = std::size_t{1} << 20;

    void WriteSlow(const void* data, std::size_t count);
    void Flush();

    CLargeFile m_file;
    std::unique_ptr<char[]> m_buffer;
    std::size_t m_nCapacity = 0;  // 0 until the first Create gives the buffer
    std::size_t m_nUsed = 0;
    std::uint64_t m_nWritten = 0;
};

// A scratch file beside an output, removed when the object goes away. Written sequentially,
// read back at any position.
// A file for reading and writing beside `basePath` that has no name: made unnamed where the
// file system can, else named `basePath` + ".tmp-XXXXXX" and unlinked at once. Its
// descriptor (the caller closes it), or -1 with errno set; `name` receives the path that
// error messages may use.
int CreateScratchDescriptor(const std::string& basePath, std::string& name);

class CScratchFile {
  public:
    CScratchFile() = default;
    ~CScratchFile();
    CScratchFile(const CScratchFile&) = delete;
    CScratchFile& operator=(const CScratchFile&) = delete;

    // Creates a file without a name beside `basePath` (see CreateScratchDescriptor), so that
    // nothing is left behind however the run ends. False when it cannot be created.
    bool Create(const std::string& basePath);
    bool IsOpen() const { return m_fd >= 0; }

    // Appends; returns the position of the first byte.
    std::uint64_t Append(std::string_view bytes);
    // Bytes still free on the file's file system (the largest value when unknown).
    std::uint64_t FreeSpace() const;
    // Closes and drops the file with all it holds; it is no longer open.
    void Discard();
    // Reads `count` bytes at `position` into `out` (written data only).
    void ReadAt(std::uint64_t position, std::size_t count, std::string& out);
    // The same into `count` bytes at `out`.
    void ReadInto(std::uint64_t position, std::size_t count, char* out);

    // The `count` bytes at `position` (written data only), valid until the next View. The
    // first View ends the appending and maps the file; the bytes then come from the mapping
    // in place, or are read into `copy` when it could not be mapped.
    std::string_view View(std::uint64_t position, std::size_t count, std::string& copy);

  private:
    void FlushBuffer();
    void WriteOut(const char* data, std::size_t count);
    void FinishAppending();
    void ReleaseViewed();
    void Unmap();
    [[noreturn]] void Throw(int error) const;

    int m_fd = -1;
    std::string m_strPath;
    std::vector<char> m_buffer;
    std::uint64_t m_nFileSize = 0;  // bytes already in the file
    bool m_bAppending = true;
    const char* m_pMap = nullptr;  // read-only mapping of the file's first m_nMapSize bytes
    std::size_t m_nMapSize = 0;
    std::uint64_t m_nResidentEstimate = 0;  // mapped bytes that views may have brought in
};

}  // namespace lexivert
