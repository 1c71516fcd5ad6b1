// SPDX-License-Identifier: GPL-3.0-or-later
#include "reader/inflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

namespace lexivert {
namespace {

// Runs InflateZlib and Adler32Of against zlib itself. Deflate makes a reference stream with
// compress2; the table test derives faulty variants of it by flipping, cutting or appending bytes,
// and expects either the full text with both counts set or a failure with both counts zero. The
// checksum test compares sums taken in one piece and in two with those of adler32_z.
std::vector<std::uint8_t> Deflate(const std::string& text) {
    uLongf size = compressBound(text.size());
    std::vector<std::uint8_t> out(size);
    EXPECT_EQ(
        compress2(out.data(), &size, reinterpret_cast<const Bytef*>(text.data()), text.size(), 6),
        Z_OK);
    out.resize(size);
    return out;
}

TEST(InflateTest, StreamsAndTheirFaults) {
    // 3507 bytes. The long runs become back references that overlap their own output, and since a
    // deflate match covers at most 258 bytes, a run needs several of them.
    const std::string text = std::string(3000, 'a') + "bcdefgh" + std::string(500, 'z');
    const std::vector<std::uint8_t> good = Deflate(text);
    struct Case {
        const char* name;
        std::vector<std::uint8_t> input;
        std::size_t capacity;
        bool ok;
        std::size_t consumed;
    };
    std::vector<std::uint8_t> trailing = good;
    trailing.insert(trailing.end(), {1, 2, 3});
    std::vector<std::uint8_t> badAdler = good;
    // The stream ends with its four checksum bytes, so this leaves the compressed data intact and
    // just the comparison of the sums can fail.
    badAdler.at(badAdler.size() - 1) ^= 1;
    std::vector<std::uint8_t> badData = good;
    badData[good.size() / 2] ^= 0x55;
    // Five bytes take the whole four-byte trailer and the last byte of the compressed data.
    const std::vector<std::uint8_t> truncated(good.begin(), good.end() - 5);
    const std::vector<std::uint8_t> headerOnly(good.begin(), good.begin() + 2);
    const Case cases[] = {
        {"whole stream", good, text.size(), true, good.size()},
        {"larger buffer than needed", good, text.size() * 4, true, good.size()},
        {"bytes after the stream", trailing, text.size(), true, good.size()},
        {"wrong Adler-32 trailer", badAdler, text.size(), false, 0},
        {"damaged data", badData, text.size(), false, 0},
        {"truncated", truncated, text.size(), false, 0},
        {"header only", headerOnly, text.size(), false, 0},
        {"empty input", {}, text.size(), false, 0},
        {"one byte too small a buffer", good, text.size() - 1, false, 0},
    };
    std::vector<std::uint8_t> out(text.size() * 4);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starting both counts at 7 shows that a failing call writes the zeros itself.
        std::size_t produced = 7, consumed = 7;
        const std::uint8_t dummy = 0;
        // data() of an empty vector may be null; the dummy gives the empty case a real pointer
        // with size 0.
        const std::uint8_t* input = c.input.empty() ? &dummy : c.input.data();
        ASSERT_EQ(InflateZlib(input, c.input.size(), out.data(), c.capacity, produced, consumed),
                  c.ok);
        if (c.ok) {
            EXPECT_EQ(produced, text.size());
            EXPECT_EQ(consumed, c.consumed);
            EXPECT_EQ(std::string(out.begin(), out.begin() + produced), text);
        } else {
            EXPECT_EQ(produced, 0u);
            EXPECT_EQ(consumed, 0u);
        }
    }
}

TEST(InflateTest, Adler32MatchesZlib) {
    // Bytes of 255 make the sums grow fastest: over 70009 bytes, a sum reduced modulo 65521 too
    // seldom would overflow.
    const std::string text = "Wikipedia" + std::string(70000, '\xff');
    const auto* bytes = reinterpret_cast<const Bytef*>(text.data());
    EXPECT_EQ(Adler32Of(1, text.data(), 9), 0x11E60398u);
    EXPECT_EQ(Adler32Of(1, text.data(), text.size()), adler32_z(1, bytes, text.size()));
    // Continued from a running value, and an empty piece leaves it as it is.
    const std::uint32_t head = Adler32Of(1, text.data(), 1000);
    EXPECT_EQ(Adler32Of(head, text.data() + 1000, text.size() - 1000),
              adler32_z(1, bytes, text.size()));
    EXPECT_EQ(Adler32Of(head, nullptr, 0), head);
}

}  // namespace
}  // namespace lexivert
