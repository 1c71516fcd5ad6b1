// SPDX-License-Identifier: GPL-3.0-or-later
#include "reader/block_codec.h"

#include <lzo/lzo1x.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <new>

#include "reader/byte_cursor.h"
#include "reader/inflate.h"

namespace lexivert {

namespace {

constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();
// Neither zlib nor LZO1X can expand data by more than about 1032:1, so a buffer of this
// size relative to the compressed input always holds what the stream can produce.
constexpr std::uint64_t kMaxExpansion = 1040;
constexpr std::uint64_t kExpansionSlack = 4096;

void InitLzo() {
    static std::once_flag once;
    std::call_once(once, [] { lzo_init(); });
}

std::uint32_t Adler(const std::uint8_t* data, std::size_t length) {
    return Adler32Of(1, data, length);
}

}  // namespace

std::uint64_t ReachableSize(std::uint64_t storedSize) {
    return storedSize > (kMax64 - kExpansionSlack) / kMaxExpansion
               ? kMax64
               : storedSize * kMaxExpansion + kExpansionSlack;
}

DecodeResult AllocateBuffer(std::size_t size, std::unique_ptr<std::uint8_t[]>& out) {
    try {
        out = std::make_unique_for_overwrite<std::uint8_t[]>(size ? size : 1);
    } catch (const std::bad_alloc&) {
        return DecodeResult::Unreadable;
    }
    return DecodeResult::Ok;
}

// Decompresses `input` into a new buffer of at most `declared` bytes (bounded further by
// what the stream can produce). `streamChecked`, when given, is set when zlib consumed the
// whole input as one stream, so that it has compared the stream's Adler-32 trailer with the
// decoded bytes itself.
DecodeResult Decompress(Compression method, const std::uint8_t* input, std::size_t inputSize,
                        std::uint64_t declared, Block& out, bool* streamChecked) {
    if (declared > kMaxBlockDecodedSize)
        return DecodeResult::Damaged;
    // What the stream can produce never exceeds this, so a smaller buffer than declared
    // gives the same result and bounds the allocation by the file's size.
    const auto capacity = static_cast<std::size_t>(std::min(declared, ReachableSize(inputSize)));
    std::unique_ptr<std::uint8_t[]> buffer;
    if (AllocateBuffer(capacity, buffer) != DecodeResult::Ok)
        return DecodeResult::Unreadable;
    std::size_t produced = 0;
    if (method == Compression::Zlib) {
        std::size_t consumed = 0;
        if (!InflateZlib(input, inputSize, buffer.get(), capacity, produced, consumed))
            return DecodeResult::Damaged;
        if (streamChecked)
            *streamChecked = consumed == inputSize;
    } else {
        InitLzo();
        lzo_uint destLength = capacity;
        if (lzo1x_decompress_safe(input, inputSize, buffer.get(), &destLength, nullptr) !=
            LZO_E_OK) {
            return DecodeResult::Damaged;
        }
        produced = destLength;
    }
    out.buffer = std::move(buffer);
    out.data = out.buffer.get();
    out.length = produced;
    return DecodeResult::Ok;
}

DecodeResult DecodeBlock(std::unique_ptr<std::uint8_t[]> stored, std::size_t storedSize,
                         std::uint64_t declared, Block& out, bool* streamChecked) {
    out = {};
    if (streamChecked)
        *streamChecked = false;
    if (storedSize < 8)
        return DecodeResult::Damaged;
    const std::uint8_t type = stored[0];
    const std::uint8_t* input = stored.get() + 8;
    const std::size_t inputSize = storedSize - 8;
    if (type != static_cast<std::uint8_t>(Compression::Lzo) &&
        type != static_cast<std::uint8_t>(Compression::Zlib)) {
        out.data = input;
        out.length = inputSize;
        out.buffer = std::move(stored);
        return DecodeResult::Ok;
    }
    return Decompress(static_cast<Compression>(type), input, inputSize, declared, out,
                      streamChecked);
}

DecodeResult DecodeBlockV3(std::unique_ptr<std::uint8_t[]> stored, std::size_t storedSize,
                           std::uint64_t declared, const std::optional<ContentKey>& key,
                           Block& out) {
    out = {};
    ByteCursor cursor(stored.get(), storedSize);
    std::uint32_t info = 0, checksum = 0;
    if (!cursor.Le32(info) || !cursor.Be32(checksum))
        return DecodeResult::Damaged;
    const auto compression = static_cast<Compression>(info & 0x0F);
    const auto cipher = static_cast<Cipher>((info >> 4) & 0x0F);
    std::uint8_t* payload = stored.get() + 8;
    const std::size_t payloadSize = storedSize - 8;
    const std::size_t encrypted = std::min<std::size_t>((info >> 8) & 0xFF, payloadSize);
    if (cipher != Cipher::None) {
        // Without a content key the block is keyed by the digest of its checksum bytes.
        const ContentKey blockKey = key ? *key : Ripemd128Of(stored.get() + 4, 4);
        if (cipher == Cipher::Scramble)
            Unscramble(payload, encrypted, blockKey);
        else if (cipher == Cipher::Salsa)
            Salsa20x8Xor(payload, encrypted, blockKey);
        else
            return DecodeResult::Damaged;
    }
    const bool payloadChecked = Adler(payload, payloadSize) == checksum;
    if (compression == Compression::Stored) {
        if (!payloadChecked || payloadSize != declared)
            return DecodeResult::Damaged;
        out.data = payload;
        out.length = payloadSize;
        out.buffer = std::move(stored);
        return DecodeResult::Ok;
    }
    if (compression != Compression::Lzo && compression != Compression::Zlib)
        return DecodeResult::Damaged;
    const DecodeResult result =
        Decompress(compression, payload, payloadSize, declared, out, nullptr);
    if (result != DecodeResult::Ok)
        return result;
    if (out.length != declared || (!payloadChecked && Adler(out.data, out.length) != checksum)) {
        out = {};
        return DecodeResult::Damaged;
    }
    return DecodeResult::Ok;
}

}  // namespace lexivert
