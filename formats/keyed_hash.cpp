// SPDX-License-Identifier: GPL-3.0-or-later
#include "formats/keyed_hash.h"

#include <array>
#include <cstring>
#include <stdexcept>

#include <sodium.h>

namespace lexivert {

// Hashes text with libsodium's short hash under a random in-memory key, so values compare equal
// only within one process and must not be stored.
std::uint64_t KeyedHash(std::string_view text) {
    static const std::array<unsigned char, crypto_shorthash_KEYBYTES> key = [] {
        std::array<unsigned char, crypto_shorthash_KEYBYTES> k{};
        // Returns 1 when already initialised, so only a negative result is failure; the throw
        // leaves `key` unset and the next call retries.
        if (sodium_init() < 0)
            throw std::runtime_error("libsodium");
        randombytes_buf(k.data(), k.size());
        return k;
    }();
    unsigned char out[crypto_shorthash_BYTES];
    crypto_shorthash(out, reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                     key.data());
    std::uint64_t value = 0;
    std::memcpy(&value, out, sizeof value);
    return value;
}

}  // namespace lexivert
