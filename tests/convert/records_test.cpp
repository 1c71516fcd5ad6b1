// SPDX-License-Identifier: GPL-3.0-or-later
// The conversion of large records in pieces gives what the conversion of the whole text
// gives, wherever the pieces end.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "engine/records.h"

namespace lexivert {
namespace {

// Random bytes of every kind the decoders meet: ASCII below and above 0x40, lead and trail
// bytes, lone leads, and in UTF-16 surrogates alone and in pairs; no zero unit.
std::string RandomRecord(std::mt19937& rng, TextEncoding encoding, std::size_t size) {
    std::uniform_int_distribution<int> kind(0, 9);
    std::uniform_int_distribution<int> byte(1, 255);
    std::string text;
    while (text.size() < size) {
        if (encoding == TextEncoding::Utf16) {
            const int k = kind(rng);
            const unsigned unit = k == 0   ? 0xD800u + static_cast<unsigned>(byte(rng))
                                  : k == 1 ? 0xDC00u + static_cast<unsigned>(byte(rng))
                                  : k < 5  ? 0x4E00u + static_cast<unsigned>(byte(rng))
                                           : static_cast<unsigned>(byte(rng) % 127 + 1);
            text += static_cast<char>(unit & 0xFF);
            text += static_cast<char>(unit >> 8);
        } else {
            const int k = kind(rng);
            text += static_cast<char>(k < 4 ? byte(rng) % 127 + 1 : k < 8 ? byte(rng) | 0x80 : byte(rng));
        }
    }
    return text;
}

TEST(RecordsInPieces, ConvertAsTheWholeText) {
    struct Case {
        TextEncoding encoding;
        ScriptOptions script;
    };
    const Case cases[] = {{TextEncoding::Utf16, {}},
                          {TextEncoding::Gbk, {}},
                          {TextEncoding::Gbk, {false, true}},
                          {TextEncoding::Big5, {true, false}},
                          {TextEncoding::Big5, {false, false}}};
    std::mt19937 rng(3);
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.encoding));
        const std::string record = RandomRecord(rng, c.encoding, (std::size_t{5} << 20) / 2);
        std::string whole, pieces;
        ToUtf8Text(std::string_view(record), c.encoding, c.script, whole);
        ToUtf8InPieces(record, c.encoding, c.script, pieces);
        EXPECT_GT(whole.size(), record.size() / 3);
        EXPECT_TRUE(whole == pieces) << whole.size() << " " << pieces.size();
    }
}

}  // namespace
}  // namespace lexivert
