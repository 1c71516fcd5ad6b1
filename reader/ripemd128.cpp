// SPDX-License-Identifier: GPL-3.0-or-later
#include "reader/ripemd128.h"

#include <cstring>

namespace lexivert {

namespace {

// Each row serves one round of sixteen steps and is a permutation of 0..15, so a round reads every
// message word exactly once.
constexpr std::uint8_t kLeftWord[64] = {
    0, 1,  2,  3,  4,  5,  6,  7, 8,  9, 10, 11, 12, 13, 14, 15,  //
    7, 4,  13, 1,  10, 6,  15, 3, 12, 0, 9,  5,  2,  14, 11, 8,   //
    3, 10, 14, 4,  9,  15, 8,  1, 2,  7, 0,  6,  13, 11, 5,  12,  //
    1, 9,  11, 10, 0,  8,  12, 4, 13, 3, 7,  15, 14, 5,  6,  2};
constexpr std::uint8_t kRightWord[64] = {
    5,  14, 7, 0, 9, 2,  11, 4,  13, 6,  15, 8,  1,  10, 3,  12,  //
    6,  11, 3, 7, 0, 13, 5,  10, 14, 15, 8,  12, 4,  9,  1,  2,   //
    15, 5,  1, 3, 7, 14, 6,  9,  11, 8,  12, 2,  10, 0,  4,  13,  //
    8,  6,  4, 1, 3, 11, 15, 0,  5,  12, 2,  13, 9,  7,  10, 14};
constexpr std::uint8_t kLeftShift[64] = {
    11, 14, 15, 12, 5,  8,  7,  9,  11, 13, 14, 15, 6,  7,  9,  8,   //
    7,  6,  8,  13, 11, 9,  7,  15, 7,  12, 15, 9,  11, 7,  13, 12,  //
    11, 13, 6,  7,  14, 9,  13, 15, 14, 8,  13, 6,  5,  12, 7,  5,   //
    11, 12, 14, 15, 14, 15, 9,  8,  9,  14, 5,  6,  8,  6,  5,  12};
constexpr std::uint8_t kRightShift[64] = {
    8,  9,  9,  11, 13, 15, 15, 5,  7,  7,  8,  11, 14, 14, 12, 6,   //
    9,  13, 15, 7,  12, 8,  9,  11, 7,  7,  12, 7,  6,  15, 13, 11,  //
    9,  7,  15, 11, 8,  6,  6,  14, 12, 13, 5,  14, 13, 13, 7,  5,   //
    15, 5,  8,  11, 14, 14, 6,  14, 6,  9,  12, 9,  12, 5,  15, 8};
constexpr std::uint32_t kLeftConst[4] = {0x00000000, 0x5A827999, 0x6ED9EBA1, 0x8F1BBCDC};
constexpr std::uint32_t kRightConst[4] = {0x50A28BE6, 0x5C4DD124, 0x6D703EF3, 0x00000000};

// Needs n in 1..31: a count of 0 would shift right by the full 32 bits, which is undefined. The
// shift tables stay within 5..15.
inline std::uint32_t Rol(std::uint32_t x, unsigned n) {
    return (x << n) | (x >> (32 - n));
}

// The four boolean functions; the left line uses them in order 0..3, the right in 3..0.
inline std::uint32_t F(unsigned round, std::uint32_t x, std::uint32_t y, std::uint32_t z) {
    switch (round) {
        case 0:
            return x ^ y ^ z;
        case 1:
            return (x & y) | (~x & z);
        case 2:
            return (x | ~y) ^ z;
        default:
            return (x & z) | (y & ~z);
    }
}

}  // namespace

void CRipemd128::Start() {
    m_dwState[0] = 0x67452301;
    m_dwState[1] = 0xEFCDAB89;
    m_dwState[2] = 0x98BADCFE;
    m_dwState[3] = 0x10325476;
    m_nBytes = 0;
    m_nBuffered = 0;
}

void CRipemd128::Compress(const std::uint8_t block[64]) {
    std::uint32_t x[16];
    for (int i = 0; i < 16; ++i) {
        // Words are read low byte first, whatever the host's byte order or the block's alignment:
        // bytes 01 02 03 04 give 0x04030201. Each byte is widened before its shift so that no
        // signed int is involved.
        x[i] = std::uint32_t{block[4 * i]} | std::uint32_t{block[4 * i + 1]} << 8 |
               std::uint32_t{block[4 * i + 2]} << 16 | std::uint32_t{block[4 * i + 3]} << 24;
    }
    std::uint32_t a = m_dwState[0], b = m_dwState[1], c = m_dwState[2], d = m_dwState[3];
    std::uint32_t ar = a, br = b, cr = c, dr = d;
    for (unsigned j = 0; j < 64; ++j) {
        unsigned round = j / 16;
        std::uint32_t t =
            Rol(a + F(round, b, c, d) + x[kLeftWord[j]] + kLeftConst[round], kLeftShift[j]);
        a = d;
        d = c;
        c = b;
        b = t;
        // The right line runs on its own copy of the state with its own tables, and takes the
        // boolean functions backwards: steps 0..15 use function 3, steps 48..63 function 0.
        t = Rol(ar + F(3 - round, br, cr, dr) + x[kRightWord[j]] + kRightConst[round],
                kRightShift[j]);
        ar = dr;
        dr = cr;
        cr = br;
        br = t;
    }
    // The two lines are folded in crosswise with the old state. The new word 0 waits in t because
    // word 3 still needs the old word 0, and it is computed first because word 1 is overwritten
    // next.
    std::uint32_t t = m_dwState[1] + c + dr;
    m_dwState[1] = m_dwState[2] + d + ar;
    m_dwState[2] = m_dwState[3] + a + br;
    m_dwState[3] = m_dwState[0] + b + cr;
    m_dwState[0] = t;
}

void CRipemd128::Add(const void* data, std::size_t length) {
    const auto* in = static_cast<const std::uint8_t*>(data);
    m_nBytes += length;
    if (m_nBuffered > 0) {
        // A partial block is topped up before whole blocks are read straight from the input. With
        // 60 bytes held and 10 arriving, 4 complete the block and the other 6 are buffered below.
        std::size_t take = 64 - m_nBuffered;
        if (take > length)
            take = length;
        std::memcpy(m_buffer + m_nBuffered, in, take);
        m_nBuffered += take;
        in += take;
        length -= take;
        if (m_nBuffered < 64)
            return;
        Compress(m_buffer);
        m_nBuffered = 0;
    }
    while (length >= 64) {
        Compress(in);
        in += 64;
        length -= 64;
    }
    if (length > 0) {
        std::memcpy(m_buffer, in, length);
        m_nBuffered = length;
    }
}

void CRipemd128::Finish(std::uint8_t digest[16]) {
    // Taken before the padding goes through Add, which counts those bytes in m_nBytes as well.
    std::uint64_t bits = m_nBytes * 8;
    std::uint8_t pad[72] = {0x80};
    // Pads to 56 bytes modulo 64, leaving 8 for the bit count. With 3 bytes held, 53 are added;
    // with 60 held, 60 are, spilling into a second block. The longest case, 56 held, takes 64 + 8
    // = 72 bytes, the size of pad.
    std::size_t padLength = (m_nBuffered < 56) ? 56 - m_nBuffered : 120 - m_nBuffered;
    for (int i = 0; i < 8; ++i)
        pad[padLength + i] = static_cast<std::uint8_t>(bits >> (8 * i));
    // This ends on a block boundary, so every byte has been compressed before the state is read
    // out.
    Add(pad, padLength + 8);
    for (int i = 0; i < 4; ++i) {
        for (int k = 0; k < 4; ++k) {
            digest[4 * i + k] = static_cast<std::uint8_t>(m_dwState[i] >> (8 * k));
        }
    }
    Start();
    // Start resets only the counters and chaining words, so the message bytes left in the buffer
    // are cleared here.
    std::memset(m_buffer, 0, sizeof m_buffer);
}

}  // namespace lexivert
