// SPDX-License-Identifier: GPL-3.0-or-later
// Decoding of what the fixtures' expected-content files hold: base64 bytes and SHA-256 digests.
#pragma once

#include <string>
#include <string_view>

namespace lexivert::testing {

// The bytes of base64 text; characters outside the alphabet (padding, line breaks) are skipped.
std::string Base64Decode(std::string_view text);
// The SHA-256 digest of `bytes` as lower-case hex.
std::string Sha256Hex(std::string_view bytes);

}  // namespace lexivert::testing
