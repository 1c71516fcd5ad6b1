// SPDX-License-Identifier: GPL-3.0-or-later
// Where everything of an open dictionary file lies: the block handles of its key and record
// blocks, their prefix sums and the decoding bound. Parsed once at open, then shared, read
// only, by every reader of the file (one per thread), each with its own caches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "io/large_file.h"
#include "reader/block_codec.h"
#include "reader/header.h"
#include "reader/mdict_keys.h"

namespace lexivert {

enum class OpenError;

// The open input, read at positions by any number of readers at once.
struct InputFile {
    CLargeFile file;
    std::uint64_t length = 0;

    // True when [position, position + size) lies inside the file.
    bool Contains(std::uint64_t position, std::uint64_t size) const {
        return position <= length && size <= length - position;
    }
    // Reads `count` bytes at `position`; false when they do not all lie in the file.
    bool ReadAt(std::uint64_t position, void* buffer, std::size_t count) const {
        return Contains(position, count) && file.ReadAt(position, buffer, count) == count;
    }
};

// Where a block lies: the file position of its stored form (type or info word), its stored
// size from there, and its decoded size.
struct BlockHandle {
    std::uint64_t position = 0;
    std::uint64_t storedSize = 0;
    std::uint64_t decodedSize = 0;
};
struct KeyBlockHandle : BlockHandle {
    std::uint64_t entries = 0;
};

struct Layout {
    Header header;
    bool v3 = false;     // engine 3.0 layout
    bool wide = false;   // 8-byte numbers and 2-byte keyword lengths (engine 2.0, 3.0)
    bool utf16 = false;  // keywords (and text records) in UTF-16
    std::optional<ContentKey> contentKey;  // engine 3.0
    std::uint64_t entryCount = 0;          // as the header gives it
    std::uint64_t readableEntryCount = 0;  // at most what the key-block descriptors list
    std::vector<KeyBlockHandle> keyBlocks;
    std::vector<BlockHandle> recordBlocks;
    // Prefix sums, saturating at 2^64 - 1 so that the search gives the block that a walk
    // from the first descriptor would give: entries of key blocks 0..n and decoded ends of
    // record blocks 0..n.
    std::vector<std::uint64_t> keyEntryEnd;
    std::vector<std::uint64_t> recordDecodedEnd;
    // The record decoding one reader may do: for any block, and for blocks of up to
    // CMdxReader::kSmallRecordBlock bytes.
    std::uint64_t decodeBudget = 0;
    std::uint64_t smallBlockBudget = 0;

    // The key block holding entry `index` / the record block holding `offset`, and the
    // position inside it; -2 when it lies past the last one.
    std::int64_t FindKeyBlock(std::uint64_t index, std::uint64_t& position) const;
    std::int64_t FindRecordBlock(std::uint64_t offset, std::uint64_t& position) const;
    // Reads, decodes and checks one key or record block into `out`. Damaged: it does not
    // decode or fails its checksum; Unreadable: it lies (partly) outside the file or no
    // memory could be had for it.
    DecodeResult ReadBlock(const InputFile& input, const BlockHandle& handle, Block& out) const;
    // Sets the decoding bound from the record blocks and entries.
    void SetDecodeBudget();
};

// What the engine-1.2/2.0 index is read with: facts of the header and the registration.
struct LegacyLayoutParams {
    bool wide = false;      // engine 2.0
    bool utf16 = false;     // the encoding is UTF-16
    int encrypted = 0;      // the header's Encrypted bits
    std::string_view userId;
    std::string_view regCode;
    std::uint64_t indexPos = 0;  // first byte past the header's checksum
};
// Reads the key-block info and the record-block index of an engine-1.2/2.0 file into
// `layout` (whose header is set).
OpenError ParseLegacyLayout(const InputFile& input, const LegacyLayoutParams& params,
                            Layout& layout);

// What the engine-3.0 sections are read with: the registration.
struct V3LayoutParams {
    std::string_view userId;
    std::string_view regCode;
    std::uint64_t sectionsPos = 0;  // first byte past the header
};
// Reads the sections and the key and record indexes of an engine-3.0 file into `layout`
// (whose header is set).
OpenError ParseV3Layout(const InputFile& input, const V3LayoutParams& params, Layout& layout);

// Record-block handles from an index of (stored size, decoded size) pairs of numbers of
// `layout.wide` size; the blocks follow each other from `firstPosition`. False when the
// index is shorter than `count` pairs.
bool SetRecordBlocks(Layout& layout, const std::uint8_t* index, std::size_t length,
                     std::uint64_t count, std::uint64_t firstPosition);

// a + b, saturating at 2^64 - 1.
std::uint64_t SaturatingAdd(std::uint64_t a, std::uint64_t b);

// Bits of the engine-2.0 Encrypted attribute.
inline constexpr int kEncryptedRegistered = 1;
inline constexpr int kEncryptedKeyInfo = 2;

}  // namespace lexivert
