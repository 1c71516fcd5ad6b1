// SPDX-License-Identifier: GPL-3.0-or-later
// Decoding of what the fixtures' expected-content files hold: base64 bytes and SHA-256 digests.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lexivert::testing {

// The bytes of base64 text; characters outside the alphabet (padding, line breaks) are skipped.
std::string Base64Decode(std::string_view text);
// The SHA-256 digest of `bytes` as lower-case hex.
std::string Sha256Hex(std::string_view bytes);

// What opens a registered fixture of tests/data (by file name): the user id its code is bound
// to, the code, and whether the file's header carries that code (RegCode), so that a caller
// that offers the header's code needs only the user id. Nothing for a file that is not
// registered, nor for pzyyll-demov2_reg.mdx, whose code is not known.
struct FixtureRegistration {
    std::string userId;
    std::string code;
    bool codeInHeader = false;
};
std::optional<FixtureRegistration> RegistrationOfFixture(std::string_view fileName);

}  // namespace lexivert::testing
