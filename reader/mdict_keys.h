// SPDX-License-Identifier: GPL-3.0-or-later
// Keys and ciphers of the MDict formats: the key-block-info scramble, Salsa20/8 with a
// 16-byte key, the content key of newer files and the key a registration code gives.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace lexivert {

using ContentKey = std::array<std::uint8_t, 16>;

// Undoes the scramble of the first `count` bytes of `data` with `key` (a nibble swap, chained
// with the previous stored byte, the position and the key).
void Unscramble(std::uint8_t* data, std::size_t count, const ContentKey& key);

// XORs `count` bytes of `data` with the Salsa20/8 keystream of a 16-byte key, a zero nonce
// and a block counter starting at 0.
void Salsa20x8Xor(std::uint8_t* data, std::size_t count, const ContentKey& key);

// The content key derived from the header's UUID text: the xxHash64 of its two halves.
ContentKey UuidKey(std::string_view uuid);

// The 16 bytes of a code of 32 hex digits (either case); nothing for any other text.
std::optional<ContentKey> ParseRegistrationCode(std::string_view text);

// The content key that a registration code unlocks for `userId`.
ContentKey RegistrationKey(const ContentKey& code, std::string_view userId);

// RIPEMD-128 of `length` bytes.
ContentKey Ripemd128Of(const void* data, std::size_t length);

}  // namespace lexivert
