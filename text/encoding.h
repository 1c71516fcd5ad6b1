// SPDX-License-Identifier: GPL-3.0-or-later
// Code-page and Chinese-script conversion, and the two fixed chains the writers use.
#pragma once

#include <string>
#include <string_view>

#include "text/text_encoding.h"

namespace lexivert {

// Code pages other than 936, 950 and 65001 throw std::invalid_argument. Each thread opens its
// own converters once; the functions may run on any number of threads at once. GBK and BIG5
// text is decoded and encoded through tables taken from the same ICU converters once per
// process (a few milliseconds on first use); text that the tables do not cover goes through
// ICU itself, so results are ICU's either way.

// Byte string in `codePage` (936, 950 or 65001) to UTF-16. The text ends at its first NUL
// or at the end of the view. Invalid or truncated sequences become a substitute character;
// nothing is rejected. An empty input gives an empty result.
std::u16string ToWide(unsigned codePage, std::string_view text);

// UTF-16 to a byte string in `codePage`. The text ends at its first NUL unit. Characters
// that the code page lacks become the converter's substitute.
std::string FromWide(unsigned codePage, std::u16string_view text);

// UTF-16LE code units stored as bytes (possibly unaligned), up to the first zero unit or
// the end of the view (an odd trailing byte is ignored).
std::u16string Utf16FromBytes(std::string_view bytes);

// Chinese script mapping of GBK text, character by character, in place. A character whose
// mapped form has no GBK form is kept, so representable text keeps its byte length.
// The mapping comes from OpenCC's character tables, loaded on first use (an exception
// derived from std::exception if OpenCC's data cannot be loaded).
void ToSimplified(std::string& gbkText);
void ToTraditional(std::string& gbkText);

// Re-encodings in place. Characters the target lacks become "?" (0x3F); the text keeps its
// byte length or shrinks.
void Big5ToGbk(std::string& text);
void GbkToBig5(std::string& text);

// The two script options of a run.
struct ScriptOptions {
    bool tradToSimp = true;  // acts on BIG5 dictionaries only
    bool simpToTrad = false; // acts on GBK dictionaries only
};

// The script step for GBK and BIG5 text, in place. Returns the encoding the text has
// afterwards (BIG5 + tradToSimp -> GBK; GBK + simpToTrad -> BIG5; otherwise unchanged).
// UTF-8 and UTF-16 text is left alone.
TextEncoding ConvertScript(std::string& text, TextEncoding encoding, const ScriptOptions& options);

// A keyword or record as the reader hands it out (NUL-terminated bytes; for UTF-16 the
// code units as little-endian bytes ending with a zero unit) to UTF-8. The reader's buffer
// is never modified. UTF-8 text is copied as it is, without any conversion.
std::string ToUtf8Text(const char* text, TextEncoding encoding, const ScriptOptions& options);
// The same, writing into `out` (its capacity is reused; `text` may point into `out`).
void ToUtf8Text(const char* text, TextEncoding encoding, const ScriptOptions& options,
                std::string& out);
// The same for a text that ends at its first terminator or at the end of the view (an odd
// trailing byte of UTF-16 is ignored).
void ToUtf8Text(std::string_view text, TextEncoding encoding, const ScriptOptions& options,
                std::string& out);

}  // namespace lexivert
