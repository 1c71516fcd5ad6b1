// SPDX-License-Identifier: GPL-3.0-or-later
// Whole-buffer decoding of zlib streams and the Adler-32 checksum, for the block decoder.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lexivert {

// Decodes the zlib stream at the start of `input` into `output`, which holds `capacity`
// bytes. True when the stream is whole, ends with the Adler-32 of what it decoded and fits
// the buffer; then `produced` is the decoded size and `consumed` the input bytes the stream
// took (bytes after its end are left alone). False for a damaged, truncated or too large
// stream; `output` may then hold anything. Safe to call from any number of threads.
bool InflateZlib(const std::uint8_t* input, std::size_t inputSize, std::uint8_t* output,
                 std::size_t capacity, std::size_t& produced, std::size_t& consumed);

// Adler-32 of `length` bytes continued from `start` (1 for a new checksum).
std::uint32_t Adler32Of(std::uint32_t start, const void* data, std::size_t length);

}  // namespace lexivert
