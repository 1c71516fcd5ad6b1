// SPDX-License-Identifier: GPL-3.0-or-later
// Test-only MDict writer: builds file images with chosen versions, encodings, block
// compression, scrambling, style sheets and block sizes, so that every reader path (and
// every failure path) can be produced on purpose.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "text/text_encoding.h"

namespace lexivert::testing {

// One entry. Keyword and record are raw bytes in the dictionary's encoding, without
// terminator (the writer appends one for .mdx records and for keywords). For .mdd files
// the keyword is UTF-16LE bytes and the record holds the file's bytes.
struct MdictEntry {
    std::string keyword;
    std::string record;
};

struct MdictWriterOptions {
    int engineVersion = 20;                    // 20 or 12
    TextEncoding encoding = TextEncoding::Utf8;
    bool mdd = false;                          // <Library_Data ...>, raw records, UTF-16 keys
    int keyInfoCompression = 2;                // engine 2.0 only: 0 stored, 1 LZO1X, 2 zlib
    int keyCompression = 2;                    // 0 stored, 1 LZO1X, 2 zlib
    int recordCompression = 2;
    bool scramble = false;                     // Encrypted="2" and a scrambled key-block info
    std::string encryptedValue;                // value of Encrypted="..." (default "2"/"0")
    bool omitEncoding = false;                 // leave the Encoding attribute out
    bool omitEngineVersion = false;            // leave both engine-version attributes out
    std::string styleSheet;                    // StyleSheet value as it stands in the header
    std::string extraAttributes;               // raw attribute text, e.g. Title="x"
    std::string headerOverride;                // whole header text (UTF-8), replaces all above
    std::size_t keyBlockEntries = 0;           // entries per key block; 0: by keyBlockSize
    std::size_t keyBlockSize = 32 * 1024;      // target decoded bytes per key block
    std::size_t recordBlockSize = 64 * 1024;   // target decoded bytes per record block
    bool terminateRecords = true;              // .mdx records end with a terminator
    // Registered dictionaries: the keyword-index header is enciphered with the key that
    // this code (32 hex digits) gives for this user id. Set encryptedValue to "1" or "3".
    std::string registrationUserId;
    std::string registrationCode;
};

// Where the sections of a built image lie (file positions and stored sizes).
struct MdictLayout {
    std::uint64_t headerTextSize = 0;
    std::uint64_t keyIndexHeaderPos = 0;
    std::uint64_t keyInfoPos = 0;
    std::uint64_t keyInfoStoredSize = 0;
    std::uint64_t keyBlocksPos = 0;
    std::vector<std::uint64_t> keyBlockPos, keyBlockStoredSize, keyBlockEntryCount;
    std::uint64_t recordIndexHeaderPos = 0;
    std::uint64_t recordIndexPos = 0;
    std::uint64_t recordBlocksPos = 0;
    std::vector<std::uint64_t> recordBlockPos, recordBlockStoredSize, recordBlockDecodedSize;
    std::vector<std::uint64_t> recordOffsets;  // record offset of each entry, stored order
};

struct MdictImage {
    std::string bytes;
    MdictLayout layout;
};

// Entries are stored in the order given. A headerOverride gets a zero unit appended unless it
// already ends with one; nothing else is added to it. Throws std::invalid_argument for an
// engine version other than 20 or 12, std::length_error when 1.2's 32-bit fields overflow.
MdictImage BuildMdict(const std::vector<MdictEntry>& entries, const MdictWriterOptions& options);

// An engine-3.0 image: UTF-8 header, the four sections, blocks compressed as
// `recordCompression` / `keyCompression` (0 stored, 1 LZO1X, 2 zlib). Record and key blocks
// are enciphered with Salsa20/8 and the scramble (their first 16 payload bytes), keyed by
// the UUID, or by the registration when a user id and code are given. Keywords are UTF-8 for
// both kinds; the layout lists the blocks' positions (at their info word) and stored sizes
// (without the frame).
struct Mdict3Options {
    bool mdd = false;
    int keyCompression = 2;
    int recordCompression = 2;
    std::string uuid = "41966a07-7d72-4e2e-b57e-810991436b57";
    std::string registrationUserId;
    std::string registrationCode;
    std::string extraAttributes;              // raw attribute text
    std::size_t keyBlockEntries = 0;          // entries per key block; 0: all in one
    std::size_t recordBlockSize = 64 * 1024;  // target decoded bytes per record block
};
MdictImage BuildMdict3(const std::vector<MdictEntry>& entries, const Mdict3Options& options);

// Writes an image straight to a file, entry by entry, for dictionaries too large to hold in
// memory. Key blocks are kept compressed in memory; record blocks are spooled to
// `path + ".records"` and appended to the file by Finish. Only the keywords of the current
// key block and the current record block stay decoded. The result is byte for byte what
// BuildMdict makes from the same entries. Throws std::runtime_error on file errors.
class MdictStreamWriter {
  public:
    MdictStreamWriter(const std::string& path, const MdictWriterOptions& options);
    ~MdictStreamWriter();  // removes the spool file (and an unfinished image)
    MdictStreamWriter(const MdictStreamWriter&) = delete;
    MdictStreamWriter& operator=(const MdictStreamWriter&) = delete;

    // Keyword and record as in MdictEntry; entries are stored in the order added.
    void Add(std::string_view keyword, std::string_view record);
    // Writes the image and returns its layout. No Add after Finish.
    MdictLayout Finish();

  private:
    struct Impl;
    std::unique_ptr<Impl> m_pImpl;
};

// Recomputes the header checksum after the header text was edited in place.
void FixHeaderChecksum(std::string& image);
// Recomputes the Adler-32 word of a stored (type 0) block after its data was edited.
void FixStoredBlockChecksum(std::string& image, std::uint64_t blockPos, std::uint64_t storedSize);

// Makes the records jump between two blocks: in an engine-2.0 image whose first key block is
// stored (type 0) and holds every entry of `entries`, each entry from `first` on is pointed at
// the record of entry i % 2, and the block's checksum mended.
void PointRecordsAlternately(MdictImage& image, const std::vector<MdictEntry>& entries,
                             std::size_t first);

// UTF-8 text to bytes in `encoding` (UTF-16 as little-endian units), for building entries.
std::string EncodeText(std::string_view utf8, TextEncoding encoding);

// Writes `bytes` to `path`, replacing the file; throws std::runtime_error on failure.
void WriteFileBytes(const std::string& path, std::string_view bytes);
// Reads a whole file; throws std::runtime_error on failure.
std::string ReadFileBytes(const std::string& path);

}  // namespace lexivert::testing
