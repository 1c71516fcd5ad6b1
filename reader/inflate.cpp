// SPDX-License-Identifier: GPL-3.0-or-later
#include "reader/inflate.h"

#include <libdeflate.h>

#include <memory>

namespace lexivert {

namespace {

struct DecompressorDeleter {
    void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// One decompressor per thread: it holds only tables that each call rebuilds, and making it
// costs an allocation that a call per block should not pay.
libdeflate_decompressor* ThreadDecompressor() {
    thread_local std::unique_ptr<libdeflate_decompressor, DecompressorDeleter> decompressor(
        libdeflate_alloc_decompressor());
    return decompressor.get();
}

}  // namespace

bool InflateZlib(const std::uint8_t* input, std::size_t inputSize, std::uint8_t* output,
                 std::size_t capacity, std::size_t& produced, std::size_t& consumed) {
    produced = consumed = 0;
    libdeflate_decompressor* decompressor = ThreadDecompressor();
    if (decompressor == nullptr)
        return false;
    // With both sizes asked for, the stream may end anywhere inside the buffer and the
    // input; the trailer's Adler-32 is compared with the decoded bytes.
    std::size_t in = 0, out = 0;
    if (libdeflate_zlib_decompress_ex(decompressor, input, inputSize, output, capacity, &in,
                                      &out) != LIBDEFLATE_SUCCESS) {
        return false;
    }
    produced = out;
    consumed = in;
    return true;
}

std::uint32_t Adler32Of(std::uint32_t start, const void* data, std::size_t length) {
    return length == 0 ? start : libdeflate_adler32(start, data, length);
}

}  // namespace lexivert
