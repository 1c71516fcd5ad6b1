// SPDX-License-Identifier: GPL-3.0-or-later
// Test-only writer of engine-3.0 images (see BuildMdict3 in mdict_writer.h).
#include <lzo/lzo1x.h>
#include <zlib.h>

#include <stdexcept>

#include "reader/mdict_keys.h"
#include "tests/support/mdict_writer.h"

namespace lexivert::testing {
namespace {

// Assembles a whole engine-3.0 dictionary in memory, together with a layout that tells tests where
// its parts lie. BuildMdict3 derives one key, writes the plain header, cuts records and then
// keywords into blocks, and appends four sections: record data, record index, key data, key index.
// Each block passes through FramedBlock, which compresses, checksums and enciphers it in that
// order. Keywords need the record offsets and the indexes need the framed sizes, so the steps
// cannot be reordered freely.
void PutBe(std::string& out, std::uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// Low byte first, unlike PutBe: 0x01020304 becomes 04 03 02 01. The header checksum, info words
// and section types use this order, while a block's own checksum is big-endian.
void PutLe32(std::string& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// 1 is Adler-32's starting value, so empty data gives 1.
std::uint32_t Adler(std::string_view data) {
    return static_cast<std::uint32_t>(
        adler32_z(1, reinterpret_cast<const Bytef*>(data.data()), data.size()));
}

std::string Compress(std::string_view data, int method) {
    if (method == 2) {
        // Holds the buffer's capacity going in and the compressed length coming out, hence the
        // resize afterwards.
        uLongf size = compressBound(data.size());
        std::string out(size, '\0');
        if (compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                      reinterpret_cast<const Bytef*>(data.data()), data.size(), 6) != Z_OK)
            throw std::runtime_error("zlib compression failed");
        out.resize(size);
        return out;
    }
    if (method == 1) {
        lzo_init();
        // LZO's worst-case growth for data that does not compress: 1000 bytes need room for 1129.
        std::string out(data.size() + data.size() / 16 + 64 + 3, '\0');
        std::string work(LZO1X_1_MEM_COMPRESS, '\0');
        lzo_uint size = out.size();
        if (lzo1x_1_compress(reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                             reinterpret_cast<unsigned char*>(out.data()), &size,
                             work.data()) != LZO_E_OK)
            throw std::runtime_error("LZO compression failed");
        out.resize(size);
        return out;
    }
    return std::string(data);
}

// The inverse of the reader's Unscramble.
void Scramble(std::uint8_t* data, std::size_t count, const ContentKey& key) {
    std::uint8_t prev = 0x36;
    for (std::size_t i = 0; i < count; ++i) {
        // Each byte is mixed with the enciphered byte before it, so the order is fixed. First byte
        // 0x41 with key byte 0x10: 0x41 ^ 0x10 ^ 0x36 is 0x67, stored with nibbles swapped as
        // 0x76, which becomes the next prev.
        const auto t = static_cast<std::uint8_t>(data[i] ^ key[i % 16] ^ (i & 0xFF) ^ prev);
        data[i] = static_cast<std::uint8_t>((t >> 4) | (t << 4));
        prev = data[i];
    }
}

// A framed block: decoded size, stored size, info word, checksum of the plain payload, and
// the payload with its first 16 bytes enciphered (cipher 1 scramble, 2 Salsa20/8).
std::string FramedBlock(std::string_view decoded, int compression, int cipher,
                        const ContentKey& key) {
    std::string payload = Compress(decoded, compression);
    // Must come before the cipher, which changes the payload in place.
    const std::uint32_t checksum = Adler(payload);
    // A payload shorter than 16 bytes is enciphered whole.
    const std::size_t encrypted = std::min<std::size_t>(16, payload.size());
    auto* bytes = reinterpret_cast<std::uint8_t*>(payload.data());
    if (cipher == 1)
        Scramble(bytes, encrypted, key);
    else if (cipher == 2)
        Salsa20x8Xor(bytes, encrypted, key);
    std::string out;
    PutBe(out, decoded.size(), 4);
    // Counts the info word and checksum too: a payload of 100 gives 108, and the block takes 116
    // bytes with its two size words.
    PutBe(out, payload.size() + 8, 4);
    // Compression sits in the low four bits, the cipher in the next four, and 16 from bit 8: zlib
    // with Salsa20/8 gives 0x1022. The 16 stays even when the payload is shorter.
    PutLe32(out, static_cast<std::uint32_t>(compression | cipher << 4 | 16 << 8));
    PutBe(out, checksum, 4);
    return out + payload;
}

}  // namespace

MdictImage BuildMdict3(const std::vector<MdictEntry>& entries, const Mdict3Options& o) {
    ContentKey key = UuidKey(o.uuid);
    // A registration code replaces the UUID key for every block. One that does not parse throws
    // before anything is built.
    if (!o.registrationCode.empty()) {
        const auto code = ParseRegistrationCode(o.registrationCode);
        if (!code)
            throw std::invalid_argument("registration code is not 32 hex digits");
        key = RegistrationKey(*code, o.registrationUserId);
    }
    MdictImage image;
    MdictLayout& layout = image.layout;
    std::string header =
        "<ZDB GeneratedByEngineVersion=\"3.0\" RequiredEngineVersion=\"3.0\" "
        "ContentType=\"" +
        std::string(o.mdd ? "Binary" : "Html") + "\" RegisterBy=\"EMail\" UUID=\"" + o.uuid +
        "\" " + o.extraAttributes + "/>\r\n";
    // Added before the size and checksum are taken, as both include it.
    header.push_back('\0');
    std::string& out = image.bytes;
    PutBe(out, header.size(), 4);
    out += header;
    PutLe32(out, Adler(header));
    layout.headerTextSize = header.size();

    // Records, cut into blocks at record boundaries.
    std::vector<std::string> recordBlocks(1);
    std::uint64_t offset = 0;
    for (const MdictEntry& entry : entries) {
        std::string record = entry.record;
        if (!o.mdd)
            record.push_back('\0');
        // The first test lets a record larger than the limit have a block of its own without
        // leaving an empty one before it. With a limit of 256, records of 200 and 100 bytes go
        // into separate blocks.
        if (!recordBlocks.back().empty() &&
            recordBlocks.back().size() + record.size() > o.recordBlockSize)
            recordBlocks.emplace_back();
        recordBlocks.back() += record;
        // Offsets run through all decoded records, not within a block, and count the NUL added to
        // text records: "ab" and "cde" start at 0 and 3.
        layout.recordOffsets.push_back(offset);
        offset += record.size();
    }
    // Keywords, in blocks of keyBlockEntries.
    struct KeyBlock {
        std::string data;
        std::uint32_t count = 0;
        std::string first, last;
    };
    // Starting with one block keeps back() valid, and an empty entry list still yields one block
    // with count 0.
    std::vector<KeyBlock> keyBlocks(1);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // A keyBlockEntries of 0 means no limit, so all keywords share one block.
        if (o.keyBlockEntries && keyBlocks.back().count == o.keyBlockEntries)
            keyBlocks.emplace_back();
        KeyBlock& block = keyBlocks.back();
        PutBe(block.data, layout.recordOffsets[i], 8);
        block.data += entries[i].keyword;
        block.data.push_back('\0');
        if (block.count++ == 0)
            block.first = entries[i].keyword;
        block.last = entries[i].keyword;
    }

    // Appends one section to the image. `positions` and `sizes` go together: pass both or neither,
    // since only the first is tested.
    auto section = [&](std::uint32_t type, const std::vector<std::string>& framed,
                       const std::string& descriptor, std::vector<std::uint64_t>* positions,
                       std::vector<std::uint64_t>* sizes) {
        std::uint64_t blocksSize = 0;
        for (const std::string& b : framed)
            blocksSize += b.size();
        const std::string desc = FramedBlock(descriptor, 0, 1, key);
        PutLe32(out, type);
        // The length covers everything after itself; 12 is the block count and blocks size that
        // follow. One block of 116 and a descriptor of 60 give 188.
        PutBe(out, 12 + blocksSize + desc.size(), 8);
        PutBe(out, framed.size(), 4);
        PutBe(out, blocksSize, 8);
        for (const std::string& b : framed) {
            if (positions) {
                // Taken before the block is appended, and pointing past its two size words to the
                // info word. A 116-byte block at 1000 is recorded as position 1008, size 108.
                positions->push_back(out.size() + 8);
                sizes->push_back(b.size() - 8);
            }
            out += b;
        }
        out += desc;
    };
    std::vector<std::string> framedRecords, framedKeys;
    std::string recordIndex, keyIndex;
    for (const std::string& b : recordBlocks) {
        framedRecords.push_back(FramedBlock(b, o.recordCompression, 2, key));
        // The full framed size, 8 more than the stored size kept in the layout. Adding these up
        // leads from one block to the next.
        PutBe(recordIndex, framedRecords.back().size(), 8);
        PutBe(recordIndex, b.size(), 8);
        layout.recordBlockDecodedSize.push_back(b.size());
    }
    for (const KeyBlock& b : keyBlocks) {
        framedKeys.push_back(FramedBlock(b.data, o.keyCompression, 1, key));
        PutBe(keyIndex, b.count, 4);
        // The length leaves out the NUL that follows the keyword: "abc" is written as 00 03, the
        // three letters, 00.
        PutBe(keyIndex, b.first.size(), 2);
        keyIndex += b.first;
        keyIndex.push_back('\0');
        PutBe(keyIndex, b.last.size(), 2);
        keyIndex += b.last;
        keyIndex.push_back('\0');
        // Four bytes per size here, against eight in the record index.
        PutBe(keyIndex, framedKeys.back().size(), 4);
        PutBe(keyIndex, b.data.size(), 4);
        layout.keyBlockEntryCount.push_back(b.count);
    }
    const std::string count = std::to_string(entries.size());
    section(1, framedRecords, "<RecordData encoding=\"UTF-8\" recordCount=\"" + count + "\"/>\r\n",
            &layout.recordBlockPos, &layout.recordBlockStoredSize);
    // Read between the two calls, so it marks the index section's type word, not its payload.
    layout.recordIndexPos = out.size();
    section(2, {FramedBlock(recordIndex, 2, 1, key)},
            "<RecordIndex encoding=\"UTF-8\" recordCount=\"" + count + "\"/>\r\n", nullptr,
            nullptr);
    section(3, framedKeys, "<KeyData encoding=\"UTF-8\" keyCount=\"" + count + "\"/>\r\n",
            &layout.keyBlockPos, &layout.keyBlockStoredSize);
    layout.keyInfoPos = out.size();
    // The whole index is a single block, so the section's block count is 1 however many key blocks
    // it describes. It is stored uncompressed, unlike the record index.
    section(4, {FramedBlock(keyIndex, 0, 1, key)},
            "<KeyBlockIndex encoding=\"UTF-8\" blockCount=\"" + std::to_string(keyBlocks.size()) +
                "\"/>\r\n",
            nullptr, nullptr);
    return image;
}

}  // namespace lexivert::testing
