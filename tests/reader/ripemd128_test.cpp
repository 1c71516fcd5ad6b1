// SPDX-License-Identifier: GPL-3.0-or-later
#include "reader/ripemd128.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

namespace lexivert {
namespace {

// Checks the reader's RIPEMD-128 against known digests, then checks that neither the size of the
// pieces fed in nor reuse of the object changes the result. Digest hashes a message in one Add and
// one Finish, and Hex turns the 16 bytes into the lower-case text that the tests compare.
std::string Hex(const std::uint8_t digest[16]) {
    std::string out;
    char buf[3];
    for (int i = 0; i < 16; ++i) {
        std::snprintf(buf, sizeof buf, "%02x", digest[i]);
        out += buf;
    }
    return out;
}

std::string Digest(const std::string& message) {
    CRipemd128 hash;
    hash.Add(message.data(), message.size());
    std::uint8_t digest[16];
    hash.Finish(digest);
    return Hex(digest);
}

TEST(Ripemd128, PublishedVectors) {
    struct Case {
        std::string message;
        const char* digest;
    };
    // The lengths reach the padding's edge cases: 56 bytes leave no room for the 8-byte length in
    // the same 64-byte block, and a million bytes fill exactly 15625 blocks.
    const Case cases[] = {
        {"", "cdf26213a150dc3ecb610f18f6b38b46"},
        {"a", "86be7afa339d0fc7cfc785e72f578d33"},
        {"abc", "c14a12199c66e4ba84636b0f69144c77"},
        {"message digest", "9e327b3d6e523062afc1132d7df9d1b8"},
        {"abcdefghijklmnopqrstuvwxyz", "fd2aa607f71dc8f510714922b371834e"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "a1aa0689d0fafa2ddc22e88b49133a06"},
        {std::string(1000000, 'a'), "4a7f5723f954eba1216c9d8f6320431f"},
    };
    for (const Case& c : cases) {
        // Cut to 60 characters so that a failure does not print a million letters.
        EXPECT_EQ(Digest(c.message), c.digest) << c.message.substr(0, 60);
    }
}

// Feeding the bytes in pieces of any size gives the digest of the whole, and Finish leaves
// the object ready for the next message.
TEST(Ripemd128, PiecewiseInputAndReuse) {
    std::string message;
    for (int i = 0; i < 200; ++i)
        message.push_back(static_cast<char>(i * 7 + 3));
    const std::string whole = Digest(message);
    CRipemd128 hash;
    // Runs from below to above the 64-byte block. Pieces of 70 split the 200 bytes into 70, 70 and
    // 60, so a piece can finish one block and start the next.
    for (std::size_t piece = 1; piece <= 70; ++piece) {
        for (std::size_t at = 0; at < message.size(); at += piece) {
            hash.Add(message.data() + at, std::min(piece, message.size() - at));
        }
        std::uint8_t digest[16];
        hash.Finish(digest);
        ASSERT_EQ(Hex(digest), whole) << "piece " << piece;
    }
}

}  // namespace
}  // namespace lexivert
