// SPDX-License-Identifier: GPL-3.0-or-later
// Decoding of one stored block: the engine 1.2/2.0 form (type word, checksum of the decoded
// data, data) and the engine-3.0 form (info word naming compression and cipher, checksum of
// the payload, payload). Allocations are bounded by what the input can produce.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "reader/mdict_keys.h"

namespace lexivert {

// Compression named by the low bits of a block's first word.
enum class Compression : std::uint8_t { Stored = 0, Lzo = 1, Zlib = 2 };
// Encryption named by bits 4-7 of an engine-3.0 block's first word.
enum class Cipher : std::uint8_t { None = 0, Scramble = 1, Salsa = 2 };

// Largest decoded size accepted for one block; a block that declares more is damaged.
inline constexpr std::uint64_t kMaxBlockDecodedSize = std::uint64_t{1} << 30;

// The most bytes a zlib or LZO1X stream of `storedSize` bytes can decode to (saturating).
std::uint64_t ReachableSize(std::uint64_t storedSize);

// A block held in memory: the owned buffer and the decoded data inside it (a stored
// block's data is the buffer past its 8-byte prefix, without a copy).
struct Block {
    std::unique_ptr<std::uint8_t[]> buffer;
    const std::uint8_t* data = nullptr;
    std::size_t length = 0;
};

enum class DecodeResult {
    Ok,
    Unreadable,  // no memory could be had
    Damaged,     // it does not decode, or fails its checksum
};

// `size` bytes (at least one) without initialisation; Unreadable when none can be had.
DecodeResult AllocateBuffer(std::size_t size, std::unique_ptr<std::uint8_t[]>& out);

// Decodes an engine 1.2/2.0 block held in `stored` (`storedSize` bytes) into `out`:
// `declared` is the decoded size its descriptor gives. The checksum is not compared here;
// `streamChecked`, when given, is set when zlib consumed the whole data as one stream (and so
// compared the stream's own Adler-32 with the decoded bytes).
DecodeResult DecodeBlock(std::unique_ptr<std::uint8_t[]> stored, std::size_t storedSize,
                         std::uint64_t declared, Block& out, bool* streamChecked = nullptr);

// Decodes an engine-3.0 block (info word, checksum, payload) with `key` (none: the digest of
// the block's checksum bytes): decrypts the leading payload bytes the info word names,
// checks the checksum over the decrypted payload (or, failing that, over the output),
// decompresses, and requires exactly `declared` bytes.
DecodeResult DecodeBlockV3(std::unique_ptr<std::uint8_t[]> stored, std::size_t storedSize,
                           std::uint64_t declared, const std::optional<ContentKey>& key,
                           Block& out);

}  // namespace lexivert
