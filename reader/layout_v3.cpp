// SPDX-License-Identifier: GPL-3.0-or-later
// The layout of engine-3.0 files: after the header, four sections (record data, record
// index, key data, key index), each a type word, a body length, framed data blocks and a
// framed descriptor. The index sections are keyed with the registration's key or the one
// of the header's UUID.
#include <algorithm>

#include "reader/byte_cursor.h"
#include "reader/layout.h"
#include "reader/mdx_reader.h"

namespace lexivert {

namespace {

// The sections by their type word.
enum class SectionType : std::uint32_t { RecordData = 1, RecordIndex = 2, KeyData = 3, KeyIndex = 4 };

struct Section {
    bool present = false;
    std::uint64_t blocksPos = 0;  // first framed block
    std::uint32_t blockCount = 0;
    std::uint64_t blocksSize = 0;
};

class V3Parser {
  public:
    V3Parser(const InputFile& input, const V3LayoutParams& params, Layout& layout)
        : input_(input), params_(params), layout_(layout) {}

    OpenError Parse() {
        layout_.v3 = true;
        layout_.wide = true;
        layout_.utf16 = false;
        if (!ReadSections())
            return OpenError::Damaged;
        std::vector<std::uint8_t> keyIndex, recordIndex;
        if (const OpenError e = ReadIndexes(keyIndex, recordIndex); e != OpenError::None)
            return e;
        if (!SetKeyBlocks(keyIndex) || !SetRecordBlockHandles(recordIndex))
            return OpenError::Damaged;
        return OpenError::None;
    }

  private:
    Section& SectionOf(SectionType type) { return sections_[static_cast<std::uint32_t>(type)]; }

    // The sections from past the header to the end of the file; each kind once.
    bool ReadSections() {
        std::uint64_t position = params_.sectionsPos;
        while (position < input_.length) {
            std::uint8_t bytes[24];
            if (!input_.ReadAt(position, bytes, sizeof bytes))
                return false;
            ByteCursor cursor(bytes, sizeof bytes);
            std::uint32_t type = 0, blockCount = 0;
            std::uint64_t bodySize = 0, blocksSize = 0;
            if (!cursor.Le32(type) || !cursor.Be64(bodySize) || !cursor.Be32(blockCount) ||
                !cursor.Be64(blocksSize))
                return false;
            const std::uint64_t body = position + 12;
            if (!input_.Contains(body, bodySize) || bodySize < 12 || blocksSize > bodySize - 12 ||
                blockCount > blocksSize / 8) {
                return false;
            }
            if (type >= static_cast<std::uint32_t>(SectionType::RecordData) &&
                type <= static_cast<std::uint32_t>(SectionType::KeyIndex)) {
                Section& section = sections_[type];
                if (section.present)
                    return false;
                section = {true, body + 12, blockCount, blocksSize};
            }
            position = body + bodySize;
        }
        return std::all_of(std::begin(sections_) + 1, std::end(sections_),
                           [](const Section& s) { return s.present; });
    }

    // The keys to try: the one a registration gives, then the one of the UUID. A file that
    // is not registered opens whatever registration the caller gave.
    std::vector<ContentKey> Keys(bool& registered) const {
        std::vector<ContentKey> keys;
        const auto code = ParseRegistrationCode(params_.regCode);
        registered = code && !params_.userId.empty();
        if (registered)
            keys.push_back(RegistrationKey(*code, params_.userId));
        if (const auto uuid = layout_.header.Attribute("UUID"); uuid && !uuid->empty())
            keys.push_back(UuidKey(*uuid));
        return keys;
    }

    // Both index sections decoded with the first key that unlocks them.
    OpenError ReadIndexes(std::vector<std::uint8_t>& keyIndex,
                          std::vector<std::uint8_t>& recordIndex) {
        bool registered = false;
        const std::vector<ContentKey> keys = Keys(registered);
        bool keyFailed = true;
        bool keyResult = false, recordResult = false;
        // Without a key the blocks are keyed by their own checksum bytes.
        for (std::size_t k = 0; k < std::max<std::size_t>(keys.size(), 1) && keyFailed; ++k) {
            layout_.contentKey = keys.empty() ? std::nullopt : std::optional<ContentKey>(keys[k]);
            keyIndex.clear();
            recordIndex.clear();
            bool keyIndexKeyed = false, recordIndexKeyed = false;
            keyResult = ReadIndex(SectionOf(SectionType::KeyIndex), keyIndex, keyIndexKeyed);
            recordResult =
                ReadIndex(SectionOf(SectionType::RecordIndex), recordIndex, recordIndexKeyed);
            // Both indexes failing at their first block: the key is not the file's.
            keyFailed = keyIndexKeyed && recordIndexKeyed;
        }
        if (keyFailed)
            return registered ? OpenError::WrongCode : OpenError::RegistrationNeeded;
        return keyResult && recordResult ? OpenError::None : OpenError::Damaged;
    }

    // The data blocks of an index section, decoded and joined. `failedFirst` tells whether
    // its first block failed its checksum (what a wrong key does to every block).
    bool ReadIndex(const Section& section, std::vector<std::uint8_t>& out, bool& failedFirst) {
        failedFirst = false;
        std::uint64_t at = section.blocksPos;
        const std::uint64_t end = section.blocksPos + section.blocksSize;
        for (std::uint32_t n = 0; n < section.blockCount; ++n) {
            std::uint8_t frame[8];
            if (end - at < 8 || !input_.ReadAt(at, frame, 8))
                return false;
            ByteCursor cursor(frame, sizeof frame);
            std::uint32_t decoded = 0, stored = 0;
            if (!cursor.Be32(decoded) || !cursor.Be32(stored))
                return false;
            const BlockHandle handle{at + 8, stored, decoded};
            if (handle.storedSize > end - at - 8)
                return false;
            Block block;
            const DecodeResult result = layout_.ReadBlock(input_, handle, block);
            if (result != DecodeResult::Ok) {
                failedFirst = n == 0 && result == DecodeResult::Damaged;
                return false;
            }
            if (out.size() + block.length > CMdxReader::kMaxDecodedBlockSize)
                return false;
            out.insert(out.end(), block.data, block.data + block.length);
            at = handle.position + handle.storedSize;
        }
        return at == end;
    }

    // Keyword-block index: per block its entry count, first and last keyword (a 2-byte
    // length and the text with its terminator), framed size and decoded size (4 bytes each).
    bool SetKeyBlocks(const std::vector<std::uint8_t>& keyIndex) {
        const Section& keyData = SectionOf(SectionType::KeyData);
        ByteCursor cursor(keyIndex.data(), keyIndex.size());
        layout_.keyBlocks.reserve(std::min<std::size_t>(keyData.blockCount, keyIndex.size() / 16));
        std::uint64_t filePos = keyData.blocksPos, entries = 0, capacity = 0;
        while (!cursor.AtEnd()) {
            std::uint32_t count = 0, framed = 0, decoded = 0;
            std::uint16_t firstLength = 0, lastLength = 0;
            const std::uint8_t* text = nullptr;
            std::size_t textLength = 0;
            // The length may count characters rather than bytes: the text runs to the zero at
            // or after it.
            if (!cursor.Be32(count) || !cursor.Be16(firstLength) ||
                !cursor.TerminatedText(firstLength, text, textLength) || !cursor.Be16(lastLength) ||
                !cursor.TerminatedText(lastLength, text, textLength) || !cursor.Be32(framed) ||
                !cursor.Be32(decoded) || framed < 8 || layout_.keyBlocks.size() >= keyData.blockCount) {
                return false;
            }
            KeyBlockHandle block;
            block.position = filePos + 8;
            block.storedSize = framed - 8;
            block.decodedSize = decoded;
            block.entries = count;
            filePos += framed;
            if (filePos > keyData.blocksPos + keyData.blocksSize)
                return false;
            entries += count;
            const std::uint64_t reachable = std::min(
                {block.decodedSize, ReachableSize(block.storedSize), CMdxReader::kMaxDecodedBlockSize});
            capacity = SaturatingAdd(capacity, reachable / 9);
            layout_.keyBlocks.push_back(block);
            layout_.keyEntryEnd.push_back(entries);
        }
        if (layout_.keyBlocks.size() != keyData.blockCount ||
            filePos != keyData.blocksPos + keyData.blocksSize || entries > capacity) {
            return false;
        }
        layout_.entryCount = layout_.readableEntryCount = entries;
        return true;
    }

    // Record-block index: per block its framed size, then its decoded size (8 bytes each).
    bool SetRecordBlockHandles(const std::vector<std::uint8_t>& recordIndex) {
        const Section& recordData = SectionOf(SectionType::RecordData);
        if (recordIndex.size() != std::uint64_t{recordData.blockCount} * 16)
            return false;
        if (!SetRecordBlocks(layout_, recordIndex.data(), recordIndex.size(),
                             recordData.blockCount, recordData.blocksPos)) {
            return false;
        }
        std::uint64_t recordEnd = recordData.blocksPos;
        for (BlockHandle& block : layout_.recordBlocks) {
            // The index gives framed sizes; a handle starts past the frame.
            if (block.storedSize < 8)
                return false;
            block.position += 8;
            block.storedSize -= 8;
            recordEnd = block.position + block.storedSize;
        }
        return recordEnd == recordData.blocksPos + recordData.blocksSize;
    }

    const InputFile& input_;
    const V3LayoutParams& params_;
    Layout& layout_;
    Section sections_[5];  // by type word
};

}  // namespace

OpenError ParseV3Layout(const InputFile& input, const V3LayoutParams& params, Layout& layout) {
    return V3Parser(input, params, layout).Parse();
}

}  // namespace lexivert
