// SPDX-License-Identifier: GPL-3.0-or-later
// The layout of engine 1.2 and 2.0 files: after the header, the keyword-index header, the
// key-block info (the descriptors of the key blocks), the key blocks, the record-index
// header, the record-block index and the record blocks.
#include <algorithm>

#include "reader/byte_cursor.h"
#include "reader/layout.h"
#include "reader/mdx_reader.h"

namespace lexivert {

namespace {

// The numbers of the keyword-index header.
struct KeyIndexHeader {
    std::uint64_t blockCount = 0;
    std::uint64_t entryCount = 0;
    std::uint64_t infoSize = 0;        // decoded key-block info
    std::uint64_t infoStoredSize = 0;  // as stored
    std::uint64_t blocksSize = 0;      // all key blocks
};

class LegacyParser {
  public:
    LegacyParser(const InputFile& input, const LegacyLayoutParams& params, Layout& layout)
        : input_(input), params_(params), layout_(layout) {}

    OpenError Parse() {
        layout_.wide = params_.wide;
        layout_.utf16 = params_.utf16;
        KeyIndexHeader keys;
        std::uint64_t position = params_.indexPos;
        if (const OpenError e = ReadKeyIndexHeader(position, keys); e != OpenError::None)
            return e;
        Block info;
        if (!ReadKeyBlockInfo(position, keys, info))
            return OpenError::Damaged;
        const std::uint64_t keyBlocksPos = position + keys.infoStoredSize;
        if (const OpenError e = ParseKeyBlockInfo(info, keys, keyBlocksPos); e != OpenError::None)
            return e;
        if (!input_.Contains(keyBlocksPos, keys.blocksSize))
            return OpenError::Damaged;
        return ReadRecordIndex(keyBlocksPos + keys.blocksSize) ? OpenError::None
                                                               : OpenError::Damaged;
    }

  private:
    std::size_t NumberSize() const { return params_.wide ? 8 : 4; }

    // Block count, entry count, key-block info sizes, key blocks size (2.0: five 8-byte
    // numbers and a checksum word; 1.2: four 4-byte numbers), deciphered for a registered
    // file. `position` moves past them.
    OpenError ReadKeyIndexHeader(std::uint64_t& position, KeyIndexHeader& out) {
        const bool wide = params_.wide;
        std::uint8_t bytes[44];
        const std::size_t headerBytes = wide ? 44 : 16;
        if (!input_.ReadAt(position, bytes, headerBytes))
            return OpenError::Damaged;
        position += headerBytes;
        if (params_.encrypted & kEncryptedRegistered) {
            // The numbers are enciphered with the key the registration code gives; in 2.0
            // the word after them is the checksum of the deciphered numbers.
            const auto code = ParseRegistrationCode(params_.regCode);
            if (!code || params_.userId.empty())
                return OpenError::RegistrationNeeded;
            const std::size_t numbers = wide ? 40 : 16;
            Salsa20x8Xor(bytes, numbers, RegistrationKey(*code, params_.userId));
            if (wide) {
                ByteCursor check(bytes + numbers, 4);
                std::uint32_t sum = 0;
                if (!check.Be32(sum) || sum != CMdxReader::Adler32(1, bytes, numbers))
                    return OpenError::WrongCode;
            }
        }
        ByteCursor index(bytes, headerBytes);
        const bool read = index.Number(wide, out.blockCount) &&
                          index.Number(wide, out.entryCount) && index.Number(wide, out.infoSize) &&
                          (!wide || index.Number(wide, out.infoStoredSize)) &&
                          index.Number(wide, out.blocksSize);
        if (!read)
            return OpenError::Damaged;
        if (!wide)
            out.infoStoredSize = out.infoSize;
        layout_.entryCount = out.entryCount;
        return OpenError::None;
    }

    // The key-block info at `position`, decoded (2.0: descrambled when the header says so,
    // then decompressed; 1.2: as stored). A 2.0 info that does not decode gives no
    // descriptors; its checksum word is not compared.
    bool ReadKeyBlockInfo(std::uint64_t position, const KeyIndexHeader& keys, Block& info) {
        if (keys.infoStoredSize > 0xFFFFFFFFu || !input_.Contains(position, keys.infoStoredSize))
            return false;
        const auto stored = static_cast<std::size_t>(keys.infoStoredSize);
        std::unique_ptr<std::uint8_t[]> bytes;
        if (AllocateBuffer(stored, bytes) != DecodeResult::Ok ||
            !input_.ReadAt(position, bytes.get(), stored))
            return false;
        if (!params_.wide) {
            info.data = bytes.get();
            info.length = stored;
            info.buffer = std::move(bytes);
            return true;
        }
        if (stored < 8)
            return false;
        if (params_.encrypted & kEncryptedKeyInfo)
            CMdxReader::DecryptKeyBlockInfo(bytes.get(), stored);
        if (DecodeBlock(std::move(bytes), stored, keys.infoSize, info) != DecodeResult::Ok)
            info = {};
        return true;
    }

    // Skips one keyword of a descriptor: its length (2.0: 2 bytes counting the terminator
    // too; 1.2: 1 byte), then its text.
    static bool SkipKeyword(ByteCursor& cursor, bool wide, bool utf16) {
        std::uint16_t units = 0;
        if (wide) {
            if (!cursor.Be16(units))
                return false;
            ++units;
        } else {
            std::uint8_t narrow = 0;
            if (!cursor.U8(narrow))
                return false;
            units = narrow;
        }
        // The byte count is kept to 16 bits, as stored.
        return cursor.Skip(static_cast<std::uint16_t>(utf16 ? 2 * units : units));
    }

    // Key-block handles from the decoded key-block info; the blocks follow each other from
    // `keyBlocksPos`.
    OpenError ParseKeyBlockInfo(const Block& info, const KeyIndexHeader& keys,
                                std::uint64_t keyBlocksPos) {
        const bool wide = params_.wide, utf16 = params_.utf16;
        ByteCursor cursor(info.data, info.length);
        // Every descriptor takes at least this many bytes, which bounds the count.
        const std::uint64_t minimum = wide ? 8 + 2 + 2 + 8 + 8 : 4 + 1 + 1 + 4 + 4;
        if (keys.blockCount > info.length / minimum)
            return OpenError::Damaged;
        const auto count = static_cast<std::size_t>(keys.blockCount);
        layout_.keyBlocks.resize(count);
        layout_.keyEntryEnd.resize(count);
        // Upper bound of the entries the key blocks can hold: each takes at least its record
        // offset and one terminator, and a block never decodes to more than its stream
        // allows.
        const std::uint64_t smallestEntry = NumberSize() + (utf16 ? 2 : 1);
        std::uint64_t capacity = 0, entries = 0, filePos = keyBlocksPos;
        for (std::size_t n = 0; n < count; ++n) {
            KeyBlockHandle& block = layout_.keyBlocks[n];
            if (!cursor.Number(wide, block.entries) || !SkipKeyword(cursor, wide, utf16) ||
                !SkipKeyword(cursor, wide, utf16) || !cursor.Number(wide, block.storedSize) ||
                !cursor.Number(wide, block.decodedSize)) {
                return OpenError::Damaged;
            }
            entries = SaturatingAdd(entries, block.entries);
            layout_.keyEntryEnd[n] = entries;
            block.position = filePos;
            filePos = SaturatingAdd(filePos, block.storedSize);
            const std::uint64_t decoded =
                std::max(std::min({block.decodedSize, ReachableSize(block.storedSize),
                                   CMdxReader::kMaxDecodedBlockSize}),
                         block.storedSize);
            capacity = SaturatingAdd(capacity, decoded / smallestEntry);
        }
        // An entry count that the key blocks cannot hold belongs to a damaged file. Entries
        // the descriptors do not list can never be looked up, so they are not counted.
        if (layout_.entryCount > capacity)
            return OpenError::Damaged;
        layout_.readableEntryCount = std::min(layout_.entryCount, entries);
        return OpenError::None;
    }

    // The record-index header at `position` (block count, entry count, index size, blocks
    // size), then the record-block index.
    bool ReadRecordIndex(std::uint64_t position) {
        const bool wide = params_.wide;
        const std::size_t headerBytes = 4 * NumberSize();
        std::uint8_t bytes[32];
        if (!input_.ReadAt(position, bytes, headerBytes))
            return false;
        position += headerBytes;
        ByteCursor header(bytes, headerBytes);
        std::uint64_t blockCount = 0, entryCount = 0, indexSize = 0, blocksSize = 0;
        if (!header.Number(wide, blockCount) || !header.Number(wide, entryCount) ||
            !header.Number(wide, indexSize) || !header.Number(wide, blocksSize))
            return false;
        if (!input_.Contains(position, indexSize) || blockCount > indexSize / (2 * NumberSize()))
            return false;
        std::vector<std::uint8_t> index(static_cast<std::size_t>(indexSize));
        if (!input_.ReadAt(position, index.data(), index.size()))
            return false;
        return SetRecordBlocks(layout_, index.data(), index.size(), blockCount,
                               position + indexSize);
    }

    const InputFile& input_;
    const LegacyLayoutParams& params_;
    Layout& layout_;
};

}  // namespace

OpenError ParseLegacyLayout(const InputFile& input, const LegacyLayoutParams& params,
                            Layout& layout) {
    return LegacyParser(input, params, layout).Parse();
}

}  // namespace lexivert
