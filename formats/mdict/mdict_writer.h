// SPDX-License-Identifier: GPL-3.0-or-later
// Writer of engine-2.0 MDict files (.mdx dictionaries and .mdd archives). Entries come in
// key order; blocks are compressed on worker threads and taken back in order, a bounded
// window of them in flight; key blocks are kept compressed in memory, record blocks go to a
// scratch file beside the output and are copied after the indexes when the file is finished.
// A caller that makes the key blocks first (AddKeyBlock) has its record blocks written
// straight into the output instead (BeginRecordBlocks), with no copy at the end.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "text/text_encoding.h"

namespace lexivert {
class COutputSet;
}

namespace lexivert {

// Block compression of key and record blocks (the key-block info is always zlib, which
// every reader accepts there).
enum class BlockCompression : int { None = 0, Lzo = 1, Zlib = 2 };

// Levels of zlib compression: 1 fastest, 9 smallest.
constexpr int kMinLevel = 1;
constexpr int kMaxLevel = 9;
constexpr int kDefaultLevel = 1;

struct MdictWriteOptions {
    bool mdd = false;                             // <Library_Data>, UTF-16 names, raw records
    TextEncoding encoding = TextEncoding::Utf8;   // of keywords and records (.mdx only)
    BlockCompression compression = BlockCompression::Zlib;
    bool scramble = true;                         // Encrypted="2": the key-block info scrambled
    bool keyCaseSensitive = false;
    bool stripKey = true;                         // .mdx only; an archive never strips
    std::string title;                            // UTF-8, plain text
    std::string description;                      // UTF-8, HTML allowed
    std::string styleSheet;                       // UTF-8, the header's triples unescaped
    std::string creationDate;                     // "2025-12-1"
    std::size_t keyBlockSize = 16 * 1024;         // a key block closes before passing this
    std::size_t recordBlockSize = 64 * 1024;      // target decoded bytes of a record block
    int level = kDefaultLevel;                    // of zlib blocks, kMinLevel to kMaxLevel
    // Threads that compress the blocks (1: the calling thread); the file does not depend on
    // it.
    unsigned threads = 1;
};

// Stored and decoded size of one record block, for the checks after writing.
struct BlockSize {
    std::uint64_t stored = 0;
    std::uint64_t decoded = 0;
};

// Compresses the data of blocks as the options say (a compressor per thread).
class CBlockCompressor {
  public:
    CBlockCompressor(BlockCompression compression, int level);
    ~CBlockCompressor();
    CBlockCompressor(const CBlockCompressor&) = delete;
    CBlockCompressor& operator=(const CBlockCompressor&) = delete;
    // The data of the block as stored, without its 8-byte prefix, into `out`; returns the
    // Adler-32 of `decoded` (for zlib, read from the stream's end instead of computed again).
    std::uint32_t Compress(std::string_view decoded, std::string& out);
    BlockCompression Compression() const { return m_compression; }

  private:
    struct State;
    BlockCompression m_compression;
    int m_level;
    std::unique_ptr<State> m_state;
};

// Adler-32 of a block's decoded data, as its prefix holds it.
std::uint32_t BlockChecksum(std::string_view decoded);

// A block as the file stores it: its 8-byte prefix (type and Adler-32), then its data.
std::string StoredBlock(std::string_view decoded, CBlockCompressor& compressor);

// The header text (UTF-8, without the final CR LF and NUL) for these options.
std::string MdictHeaderText(const MdictWriteOptions& options);

// `&`, `<`, `>` and `"` as XML entities, for attribute values.
std::string EscapeAttribute(std::string_view text);

class MdictWriter {
  public:
    explicit MdictWriter(MdictWriteOptions options);
    ~MdictWriter();
    MdictWriter(const MdictWriter&) = delete;
    MdictWriter& operator=(const MdictWriter&) = delete;

    // Makes the scratch file of the record blocks beside `outputPath`. Throws
    // CFileException when it cannot.
    void Begin(const std::string& outputPath);
    // One entry: the keyword as stored (encoded, no terminator), its sort form for the
    // key-block info, the record as stored (an .mdx record with its terminator).
    void Add(std::string_view keyword, std::string_view indexKey, std::string_view record);
    // The same for a record of `size` bytes read piece by piece through `read` (which fills
    // up to the count given and returns how many; 0 only at the end). The record gets a
    // block of its own when it is larger than the block target. Returns the bytes read.
    std::uint64_t AddStreamed(std::string_view keyword, std::string_view indexKey,
                              std::uint64_t size,
                              const std::function<std::size_t(char*, std::size_t)>& read);
    // Entries whose record blocks the caller compresses: each entry's key first (its
    // record's size is what it adds to the records), then each block that holds their
    // records, compressed by a CBlockCompressor of the same options, in order. Not mixed
    // with Add in one open block.
    void AddKey(std::string_view keyword, std::string_view indexKey, std::uint64_t recordSize);
    void AddRecordBlock(std::string_view stored, std::uint32_t adler, std::uint64_t decodedSize);
    // Key blocks the caller made, in order, instead of AddKey: each as StoredBlock gives it
    // (from the options' compression), with its entry count, decoded size and the index
    // keys of its first and last entry.
    void AddKeyBlock(std::string_view stored, std::uint64_t entries, std::uint64_t decodedSize,
                     std::string_view firstIndexKey, std::string_view lastIndexKey);
    // Once every key block is added (AddKeyBlock; no Begin): writes the file at `outputPath`
    // (as Finish does) up to its record blocks, leaving room for the index of `blockCount`
    // of them. Each AddRecordBlock after it goes straight into the file, and Finish writes
    // the index into its place. Throws CFileException on a write error.
    void BeginRecordBlocks(const std::string& outputPath, COutputSet* outputs,
                           std::uint64_t blockCount);
    std::uint64_t EntryCount() const;
    // Writes the file at `outputPath` (through COutputFile, so the output set of the thread
    // applies). Throws CFileException on a write error.
    void Finish(const std::string& outputPath, COutputSet* outputs);
    const std::vector<BlockSize>& RecordBlocks() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// GoldenDict 1.5 takes a record from the wrong block when the blocks before it are stored
// larger than they decode; true when every prefix of the blocks but the whole stores at most
// what it decodes.
bool StoredWithinDecoded(const std::vector<BlockSize>& blocks);

}  // namespace lexivert
