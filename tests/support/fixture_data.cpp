// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/support/fixture_data.h"

#include <sodium/crypto_hash_sha256.h>

#include <cctype>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace lexivert::testing {

// Turns the text forms used by fixture files into bytes and digests, and supplies the user id and
// code for registered fixtures. Base64Decode and Sha256Hex are pure functions of their input.
// RegistrationOfFixture matches exact file names, and for one of them reads the code from disk at
// the time of the call.
std::string Base64Decode(std::string_view text) {
    static constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned value = 0;
    int bits = 0;
    for (char c : text) {
        const std::size_t k = kAlphabet.find(c);
        if (k == std::string_view::npos)
            continue;
        // Only the low `bits` bits are still pending; older ones drift up and are masked off or
        // shifted out. For "TQ==", 19 and 16 give 1232 with 12 bits; shifting by 4 yields 77, 'M',
        // and the 4 bits left over are dropped.
        value = (value << 6) | static_cast<unsigned>(k);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((value >> bits) & 0xFF));
        }
    }
    return out;
}

std::string Sha256Hex(std::string_view bytes) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    std::string hex;
    for (unsigned char c : digest) {
        // High nibble first, so 0xA5 becomes "a5".
        hex.push_back("0123456789abcdef"[c >> 4]);
        hex.push_back("0123456789abcdef"[c & 15]);
    }
    return hex;
}

std::optional<FixtureRegistration> RegistrationOfFixture(std::string_view fileName) {
    constexpr std::string_view kExampleUser = "example@example.com";
    // The code of writemdict's examples (its key "abc"), also written into the generated ones.
    constexpr std::string_view kExampleCode = "7EBEEE4D255C819859D9362BA80FF096";
    if (fileName == "v20-utf8-enc1-email.mdx" || fileName == "v20-utf8-enc3.mdx" ||
        fileName == "writemdict-test_enc_included.mdx")
        return FixtureRegistration{std::string(kExampleUser), std::string(kExampleCode), true};
    if (fileName == "writemdict-test_enc_abc.mdx") {
        // The code stands in the .key file beside it.
        const std::string keyPath =
            std::string(LEXIVERT_FIXTURES_DIR) + "/real/writemdict-test_enc_abc.key";
        std::ifstream in(keyPath, std::ios::binary);
        // The extra parentheses keep this from being parsed as a function declaration.
        std::string code((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Drops the line end a text file may carry, which is not part of the code. The cast is
        // needed because isspace is undefined for negative char values.
        while (!code.empty() && std::isspace(static_cast<unsigned char>(code.back())))
            code.pop_back();
        // A file that cannot be opened reads as empty, so absent, empty and blank files all end
        // here instead of passing on an empty code.
        if (code.empty())
            throw std::runtime_error("missing " + keyPath);
        return FixtureRegistration{std::string(kExampleUser), code, false};
    }
    if (fileName == "pzyyll-test-engine3-reg.mdx")
        return FixtureRegistration{"pzyyll@gmail.com", "366BC489F522542A8976ED39060E7D87", false};
    return std::nullopt;
}

}  // namespace lexivert::testing
