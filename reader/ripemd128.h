// SPDX-License-Identifier: GPL-3.0-or-later
// RIPEMD-128 message digest.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lexivert {

class CRipemd128 {
public:
    CRipemd128() { Start(); }
    virtual ~CRipemd128() = default;

    // Loads the initial chaining words and clears the bit count.
    void Start();
    void Add(const void* data, std::size_t length);
    // Pads, appends the bit count, writes the 16-byte digest and clears the state.
    void Finish(std::uint8_t digest[16]);

private:
    void Compress(const std::uint8_t block[64]);

    std::uint32_t m_dwState[4];
    std::uint64_t m_nBytes = 0;
    std::uint8_t m_buffer[64];
    std::size_t m_nBuffered = 0;
};

}  // namespace lexivert
