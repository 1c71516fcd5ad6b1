// SPDX-License-Identifier: GPL-3.0-or-later
#include "reader/mdict_keys.h"

#include <sodium/crypto_core_salsa208.h>
#include <xxhash.h>

#include <algorithm>

#include "reader/ripemd128.h"

namespace lexivert {

void Unscramble(std::uint8_t* data, std::size_t count, const ContentKey& key) {
    std::uint8_t prev = 0x36;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t c = data[i];
        const auto swapped = static_cast<std::uint8_t>((c >> 4) | (c << 4));
        data[i] = static_cast<std::uint8_t>(swapped ^ key[i % 16] ^ (i & 0xFF) ^ prev);
        prev = c;
    }
}

void Salsa20x8Xor(std::uint8_t* data, std::size_t count, const ContentKey& key) {
    // A 16-byte key fills both key slots and uses the "expand 16-byte k" constants.
    static constexpr unsigned char kSigma[16] = {'e', 'x', 'p', 'a', 'n', 'd', ' ', '1',
                                                 '6', '-', 'b', 'y', 't', 'e', ' ', 'k'};
    unsigned char fullKey[32];
    std::copy(key.begin(), key.end(), fullKey);
    std::copy(key.begin(), key.end(), fullKey + 16);
    unsigned char input[16] = {};  // nonce (8 zero bytes), then the LE block counter
    unsigned char stream[64];
    std::uint64_t counter = 0;
    for (std::size_t done = 0; done < count; done += 64, ++counter) {
        for (int i = 0; i < 8; ++i)
            input[8 + i] = static_cast<unsigned char>(counter >> (8 * i));
        crypto_core_salsa208(stream, input, fullKey, kSigma);
        const std::size_t n = std::min<std::size_t>(64, count - done);
        for (std::size_t i = 0; i < n; ++i)
            data[done + i] ^= stream[i];
    }
}

ContentKey UuidKey(std::string_view uuid) {
    const std::size_t half = (uuid.size() + 1) / 2;
    ContentKey key{};
    const XXH64_hash_t hashes[2] = {XXH64(uuid.data(), half, 0),
                                    XXH64(uuid.data() + half, uuid.size() - half, 0)};
    for (int h = 0; h < 2; ++h) {
        for (int i = 0; i < 8; ++i)
            key[8 * h + i] = static_cast<std::uint8_t>(hashes[h] >> (56 - 8 * i));
    }
    return key;
}

std::optional<ContentKey> ParseRegistrationCode(std::string_view text) {
    if (text.size() != 32)
        return std::nullopt;
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    ContentKey code{};
    for (std::size_t i = 0; i < 16; ++i) {
        const int high = digit(text[2 * i]), low = digit(text[2 * i + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        code[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return code;
}

ContentKey Ripemd128Of(const void* data, std::size_t length) {
    CRipemd128 digest;
    digest.Add(data, length);
    ContentKey out{};
    digest.Finish(out.data());
    return out;
}

ContentKey RegistrationKey(const ContentKey& code, std::string_view userId) {
    ContentKey key = code;
    Salsa20x8Xor(key.data(), key.size(), Ripemd128Of(userId.data(), userId.size()));
    return key;
}

}  // namespace lexivert
