// SPDX-License-Identifier: GPL-3.0-or-later
#include "reader/layout.h"

#include <algorithm>
#include <limits>

#include "reader/byte_cursor.h"
#include "reader/mdx_reader.h"

namespace lexivert {

namespace {

constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

// The part of a sequence holding `value`, given the ends of its parts (prefix sums), and
// `value`'s position inside it; -2 when `value` lies past the last part.
std::int64_t FindPart(const std::vector<std::uint64_t>& ends, std::uint64_t value,
                      std::uint64_t& position) {
    const auto it = std::upper_bound(ends.begin(), ends.end(), value);
    if (it == ends.end())
        return -2;
    const auto n = it - ends.begin();
    position = value - (n > 0 ? ends[static_cast<std::size_t>(n - 1)] : 0);
    return n;
}

std::uint64_t SaturatingMultiply(std::uint64_t a, std::uint64_t b) {
    return b != 0 && a > kMax64 / b ? kMax64 : a * b;
}

}  // namespace

std::uint64_t SaturatingAdd(std::uint64_t a, std::uint64_t b) {
    return a > kMax64 - b ? kMax64 : a + b;
}

bool SetRecordBlocks(Layout& layout, const std::uint8_t* index, std::size_t length,
                     std::uint64_t count, std::uint64_t firstPosition) {
    const std::size_t pair = layout.wide ? 16 : 8;
    if (count > length / pair)
        return false;
    ByteCursor cursor(index, length);
    layout.recordBlocks.resize(static_cast<std::size_t>(count));
    layout.recordDecodedEnd.resize(static_cast<std::size_t>(count));
    std::uint64_t filePos = firstPosition, decodedEnd = 0;
    for (std::size_t n = 0; n < count; ++n) {
        BlockHandle& block = layout.recordBlocks[n];
        if (!cursor.Number(layout.wide, block.storedSize) ||
            !cursor.Number(layout.wide, block.decodedSize))
            return false;
        block.position = filePos;
        filePos = SaturatingAdd(filePos, block.storedSize);
        decodedEnd = SaturatingAdd(decodedEnd, block.decodedSize);
        layout.recordDecodedEnd[n] = decodedEnd;
    }
    return true;
}

std::int64_t Layout::FindKeyBlock(std::uint64_t index, std::uint64_t& position) const {
    return FindPart(keyEntryEnd, index, position);
}

std::int64_t Layout::FindRecordBlock(std::uint64_t offset, std::uint64_t& position) const {
    return FindPart(recordDecodedEnd, offset, position);
}

void Layout::SetDecodeBudget() {
    // A few passes over all record blocks; blocks of up to 1 MiB may also be decoded once
    // per entry, for callers that fetch records in another order than stored.
    const std::uint64_t all = recordDecodedEnd.empty() ? 0 : recordDecodedEnd.back();
    decodeBudget = SaturatingAdd(SaturatingMultiply(all, CMdxReader::kDecodePasses),
                                 CMdxReader::kDecodeAllowance);
    smallBlockBudget = SaturatingAdd(
        decodeBudget, SaturatingMultiply(readableEntryCount, CMdxReader::kDecodePerEntry));
}

DecodeResult Layout::ReadBlock(const InputFile& input, const BlockHandle& handle,
                               Block& out) const {
    out = {};
    if (handle.storedSize > 0xFFFFFFFFu || !input.Contains(handle.position, handle.storedSize))
        return DecodeResult::Unreadable;
    const auto size = static_cast<std::size_t>(handle.storedSize);
    if (v3) {
        // The frame before the block repeats its decoded and stored sizes.
        std::uint8_t frame[8];
        if (handle.position < 8 || !input.ReadAt(handle.position - 8, frame, 8))
            return DecodeResult::Unreadable;
        ByteCursor cursor(frame, sizeof frame);
        std::uint32_t decoded = 0, stored = 0;
        if (!cursor.Be32(decoded) || !cursor.Be32(stored) || decoded != handle.decodedSize ||
            stored != handle.storedSize || size < 8)
            return DecodeResult::Damaged;
    }
    std::unique_ptr<std::uint8_t[]> stored;
    if (AllocateBuffer(size, stored) != DecodeResult::Ok)
        return DecodeResult::Unreadable;
    if (!input.ReadAt(handle.position, stored.get(), size))
        return DecodeResult::Unreadable;
    if (v3)
        return DecodeBlockV3(std::move(stored), size, handle.decodedSize, contentKey, out);
    // The checksum word follows the type word; a zlib stream ends with the Adler-32 of its
    // decoded bytes, which inflate verifies: when the block's checksum word is that same
    // value, a second pass would give the same answer.
    ByteCursor cursor(stored.get(), size);
    std::uint32_t expected = 0, trailer = 0;
    const bool framed = cursor.Skip(4) && cursor.Be32(expected);
    ByteCursor tail(stored.get() + (size >= 4 ? size - 4 : 0), size >= 4 ? 4 : 0);
    const bool trailerMatches = size >= 12 && tail.Be32(trailer) && trailer == expected;
    if (!framed)
        expected = 0;
    bool streamChecked = false;
    const DecodeResult result =
        DecodeBlock(std::move(stored), size, handle.decodedSize, out, &streamChecked);
    if (result == DecodeResult::Unreadable)
        return result;
    if (result == DecodeResult::Ok && ((streamChecked && trailerMatches) ||
                                       CMdxReader::Adler32(1, out.data, out.length) == expected)) {
        return DecodeResult::Ok;
    }
    out = {};
    return DecodeResult::Damaged;
}

}  // namespace lexivert
