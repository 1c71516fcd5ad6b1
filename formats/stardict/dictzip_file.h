// SPDX-License-Identifier: GPL-3.0-or-later
// A dictzip file: one gzip member that can be read at any position. The data are cut into
// chunks of kChunkLength input bytes, each deflated on its own into blocks that end with a
// full flush, so that every chunk inflates without the ones before it and the chunks in a
// row form one deflate stream; the gzip extra field `RA` lists the compressed size of each
// chunk. Any gzip reader inflates the whole file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "io/output_file.h"

namespace lexivert {

class CDictzipFile {
  public:
    // Input bytes per chunk. A chunk of incompressible bytes grows by a few bytes per stored
    // block and its flush marker; this length keeps it below the 16-bit size field.
    static constexpr std::uint32_t kChunkLength = 58315;
    // The extra field (at most 65535 bytes) holds ten bytes of headers and two per chunk.
    static constexpr std::uint32_t kMaxChunks = (65535 - 10) / 2;
    // The most input a file can hold.
    static constexpr std::uint64_t kMaxLength = std::uint64_t{kChunkLength} * kMaxChunks;

    CDictzipFile();
    ~CDictzipFile();
    CDictzipFile(const CDictzipFile&) = delete;
    CDictzipFile& operator=(const CDictzipFile&) = delete;

    // Creates the output `path` of `outputs` (see COutputFile::Create), and a scratch file beside it that holds the compressed chunks
    // until the header can be written. False when either cannot be created. The chunks are
    // compressed on `threads` threads (the calling one among them); the bytes written do not
    // depend on that number.
    bool Create(const std::string& path, COutputSet* outputs, unsigned threads = 1);
    // After a Create that failed on the scratch file or a compressor, the system's reason;
    // empty when the output itself failed (its set reports that).
    const std::string& CreateError() const { return m_createError; }
    bool IsOpen() const { return m_file.IsOpen(); }

    // Adds input bytes; throws CFileException on a write failure, and with EFBIG past
    // kMaxLength.
    void Write(std::string_view bytes);
    // Input bytes written so far.
    std::uint64_t GetLength() const { return m_nLength; }

    // Compresses the rest, writes the header, the chunks and the trailer, and closes; throws
    // on failure. A closed file ignores a second Close. Without Close the file is left
    // empty.
    void Close();

  private:
    struct Compressor;

    void CompressBatch();

    COutputFile m_file;
    CScratchFile m_chunks;
    // Chunks are compressed a batch at a time, one compressor per thread.
    std::vector<std::unique_ptr<Compressor>> m_compressors;
    std::vector<std::string> m_batch;    // input of the chunks of the batch being filled
    std::size_t m_nFilled = 0;           // chunks of m_batch in use (the last may be partial)
    std::vector<std::uint16_t> m_sizes;  // compressed size of each finished chunk
    std::uint64_t m_nCompressed = 0;     // bytes in m_chunks
    std::uint64_t m_nLength = 0;
    std::uint32_t m_nCrc = 0;
    std::string m_createError;
};

}  // namespace lexivert
