// SPDX-License-Identifier: GPL-3.0-or-later
// File names of archive entries: the stored name decoded to UTF-8 so that distinct stored
// names always give distinct file names.
#pragma once

#include <string>
#include <string_view>

#include "text/text_encoding.h"

namespace lexivert {

// Decodes the stored name `stored` (UTF-16LE bytes up to a zero unit, or bytes up to a NUL,
// as the reader hands keywords out) into `out`. A name that decodes exactly is written as
// it decodes. A name with a unit that does not decode (an unpaired surrogate of UTF-16, a
// byte that is no character of UTF-8, GBK or BIG5) is written with each such unit as '%'
// and its hexadecimal value (four digits for a UTF-16 unit, "%D800"; two for a byte,
// "%FF"), and every '%' of the name as "%25". So is a name that decodes exactly but holds
// "%25" or a '%' that would read as such an escape: written as it is, it could equal the
// escaped form of another name. Every other name, '%' and all, is left alone. True when the
// name was escaped.
bool ArchiveFileName(std::string_view stored, TextEncoding encoding, std::string& out);
// The same for a name that ends at its terminator (a zero unit for UTF-16).
bool ArchiveFileName(const char* stored, TextEncoding encoding, std::string& out);

}  // namespace lexivert
