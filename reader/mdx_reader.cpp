#include "reader/mdx_reader.h"

#include <lzo/lzo1x.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>

#include "reader/inflate.h"
#include "reader/ripemd128.h"
#include "text/encoding.h"

namespace lexivert {

namespace {

constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

// Fixed values of the key-block-info scrambling.
constexpr std::uint8_t kScrambleKeyConstant[4] = {0x95, 0x36, 0x00, 0x00};  // 0x3695, LE
constexpr std::uint8_t kScrambleInitialChain = 0x36;

// Neither zlib nor LZO1X can expand data by more than about 1032:1, so a buffer of this
// size relative to the compressed input always holds what the stream can produce.
constexpr std::uint64_t kMaxExpansion = 1040;
constexpr std::uint64_t kExpansionSlack = 4096;

std::uint64_t SaturatingAdd(std::uint64_t a, std::uint64_t b) {
    return a > kMax64 - b ? kMax64 : a + b;
}

std::uint32_t ReadBe32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 |
           std::uint32_t{p[3]};
}

std::uint64_t ReadBe64(const std::uint8_t* p) {
    return std::uint64_t{ReadBe32(p)} << 32 | ReadBe32(p + 4);
}

bool StartsWith(std::u16string_view text, std::u16string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

bool Contains(std::u16string_view text, std::u16string_view needle) {
    return text.find(needle) != std::u16string_view::npos;
}

void InitLzo() {
    static std::once_flag once;
    std::call_once(once, [] { lzo_init(); });
}

// Position of the first zero code unit at or after `start` (units of `unit` bytes counted
// from `start`), or npos when none lies wholly inside `length`.
std::size_t FindTerminator(const std::uint8_t* data, std::size_t length, std::size_t start,
                           bool utf16) {
    if (start >= length)
        return std::string_view::npos;
    if (!utf16) {
        const void* hit = std::memchr(data + start, 0, length - start);
        return hit ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - data)
                   : std::string_view::npos;
    }
    for (std::size_t p = start; length - p >= 2; p += 2) {
        if (data[p] == 0 && data[p + 1] == 0)
            return p;
    }
    return std::string_view::npos;
}

// A block held in memory: the owned buffer and the decoded data inside it (a stored
// block's data is the buffer past its 8-byte prefix, without a copy).
struct Block {
    std::unique_ptr<std::uint8_t[]> buffer;
    const std::uint8_t* data = nullptr;
    std::size_t length = 0;

    void Reset() {
        buffer.reset();
        data = nullptr;
        length = 0;
    }
};

enum class DecodeResult { Ok, Unreadable, Damaged };

}  // namespace

struct CMdxReader::Impl {
    struct KeyBlockInfo {
        std::uint64_t entries = 0;
        std::uint16_t firstKeySize = 0;
        const std::uint8_t* firstKey = nullptr;
        std::uint16_t lastKeySize = 0;
        const std::uint8_t* lastKey = nullptr;
        std::uint64_t storedSize = 0;
        std::uint64_t decodedSize = 0;
    };
    struct KeyEntry {
        std::uint64_t recordOffset = 0;
        std::uint64_t recordLength = 0;
        const char* keyword = nullptr;
        std::size_t keywordLength = 0;  // bytes before the terminator
    };

    CLargeFile file;
    std::uint64_t fileLength = 0;
    std::uint32_t headerSize = 0;
    std::vector<std::uint8_t> headerText;
    std::uint32_t headerChecksum = 0;
    std::uint64_t entryCount = 0;          // as the header gives it
    std::uint64_t readableEntryCount = 0;  // at most what the key-block descriptors list
    std::uint64_t keyInfoStoredSize = 0;
    std::uint64_t keyInfoSize = 0;
    std::uint64_t keyBlocksSize = 0;
    Block keyInfo;
    std::uint64_t recordEntryCount = 0;
    std::uint64_t recordIndexSize = 0;
    std::uint64_t recordBlocksSize = 0;
    std::vector<std::uint8_t> recordIndex;
    std::uint64_t keyBlocksPos = 0;
    std::uint64_t recordBlocksPos = 0;

    std::vector<KeyBlockInfo> keyBlocks;
    // Prefix sums built once in Open, saturating at 2^64 - 1 so that the search gives the
    // block that a walk from the first descriptor would give: entries of blocks 0..n,
    // file positions of key blocks, decoded ends and file positions of record blocks.
    std::vector<std::uint64_t> keyEntryEnd;
    std::vector<std::uint64_t> keyBlockPos;
    std::vector<std::uint64_t> recordDecodedEnd;
    std::vector<std::uint64_t> recordBlockPos;
    std::vector<std::uint64_t> recordStoredSize;
    std::vector<std::uint64_t> recordDecodedSize;

    std::vector<KeyEntry> keyEntries;
    std::int64_t cachedKeyBlock = -1;
    Block keyBlock;
    Block recordBlock;
    std::int64_t cachedRecordBlock = -1;

    void Release() {
        headerText = {};
        keyInfo.Reset();
        recordIndex = {};
        keyBlocks = {};
        keyEntryEnd = {};
        keyBlockPos = {};
        recordDecodedEnd = {};
        recordBlockPos = {};
        recordStoredSize = {};
        recordDecodedSize = {};
        keyEntries = {};
        keyBlock.Reset();
        recordBlock.Reset();
        cachedKeyBlock = -1;
        cachedRecordBlock = -1;
        headerSize = 0;
        headerChecksum = 0;
        entryCount = readableEntryCount = keyInfoStoredSize = keyInfoSize = keyBlocksSize = 0;
        recordEntryCount = recordIndexSize = recordBlocksSize = 0;
        keyBlocksPos = recordBlocksPos = 0;
        fileLength = 0;
    }

    // Reads `count` bytes at the current position; false on a short read.
    bool ReadExact(void* buffer, std::size_t count) { return file.Read(buffer, count) == count; }

    // True when [position, position + size) lies inside the file.
    bool InFile(std::uint64_t position, std::uint64_t size) const {
        return position <= fileLength && size <= fileLength - position;
    }

    bool ReadBlock(std::uint64_t position, std::uint64_t storedSize, std::uint64_t decodedSize,
                   Notice* notice, const char* message, Block& out);
};

namespace {

// Decodes the data part of a stored block held in `stored` (`storedSize` bytes) into
// `out`. `declared` is the decoded size its descriptor gives. `streamChecked`, when given,
// is set when zlib consumed the whole data part as one stream up to its end, so that it has
// compared the stream's Adler-32 trailer with the decoded bytes itself.
DecodeResult DecodeBlock(std::unique_ptr<std::uint8_t[]> stored, std::size_t storedSize,
                         std::uint64_t declared, Block& out, bool* streamChecked = nullptr) {
    out.Reset();
    if (streamChecked)
        *streamChecked = false;
    if (storedSize < 8)
        return DecodeResult::Damaged;
    const std::uint8_t type = stored[0];
    const std::uint8_t* input = stored.get() + 8;
    const std::size_t inputSize = storedSize - 8;
    if (type != 1 && type != 2) {
        out.data = input;
        out.length = inputSize;
        out.buffer = std::move(stored);
        return DecodeResult::Ok;
    }
    if (declared > CMdxReader::kMaxDecodedBlockSize)
        return DecodeResult::Damaged;
    // What the stream can produce never exceeds this, so a smaller buffer than declared
    // gives the same result and bounds the allocation by the file's size.
    const std::uint64_t reachable = inputSize * kMaxExpansion + kExpansionSlack;
    const std::size_t capacity = static_cast<std::size_t>(std::min(declared, reachable));
    std::unique_ptr<std::uint8_t[]> buffer;
    try {
        buffer = std::make_unique_for_overwrite<std::uint8_t[]>(capacity ? capacity : 1);
    } catch (const std::bad_alloc&) {
        return DecodeResult::Unreadable;
    }
    std::size_t produced = 0;
    if (type == 2) {
        std::size_t consumed = 0;
        if (!InflateZlib(input, inputSize, buffer.get(), capacity, produced, consumed))
            return DecodeResult::Damaged;
        if (streamChecked)
            *streamChecked = consumed == inputSize;
    } else {
        InitLzo();
        lzo_uint destLength = capacity;
        if (lzo1x_decompress_safe(input, inputSize, buffer.get(), &destLength, nullptr) !=
            LZO_E_OK) {
            return DecodeResult::Damaged;
        }
        produced = destLength;
    }
    out.buffer = std::move(buffer);
    out.data = out.buffer.get();
    out.length = produced;
    return DecodeResult::Ok;
}

}  // namespace

CMdxReader::CMdxReader(Notice* notice) : m_impl(std::make_unique<Impl>()), m_pNotice(notice) {}

CMdxReader::~CMdxReader() {
    try {
        Close();
    } catch (...) {
        // A failing close of a file opened for reading loses nothing.
    }
}

std::uint16_t CMdxReader::SwapBytes16(std::uint16_t value) {
    return static_cast<std::uint16_t>((value >> 8) | (value << 8));
}

std::uint32_t CMdxReader::SwapBytes32(std::uint32_t value) {
    return (value >> 24) | ((value >> 8) & 0xFF00u) | ((value << 8) & 0xFF0000u) | (value << 24);
}

std::uint64_t CMdxReader::SwapBytes64(const void* bigEndianBytes) {
    return ReadBe64(static_cast<const std::uint8_t*>(bigEndianBytes));
}

std::uint32_t CMdxReader::Adler32(std::uint32_t start, const void* data, std::size_t length) {
    return Adler32Of(start, data, length);
}

void CMdxReader::DecryptKeyBlockInfo(std::uint8_t* block, std::size_t storedSize) {
    if (storedSize <= 8)
        return;
    std::uint8_t message[8];
    std::memcpy(message, block + 4, 4);
    std::memcpy(message + 4, kScrambleKeyConstant, 4);
    std::uint8_t key[16];
    CRipemd128 digest;
    digest.Add(message, sizeof message);
    digest.Finish(key);
    std::uint8_t* data = block + 8;
    std::uint8_t prev = kScrambleInitialChain;
    for (std::size_t i = 0; i < storedSize - 8; ++i) {
        const std::uint8_t c = data[i];
        const auto t = static_cast<std::uint8_t>((c >> 4) | (c << 4));
        data[i] = static_cast<std::uint8_t>(t ^ key[i % 16] ^ (i & 0xFF) ^ prev);
        prev = c;
    }
}

std::u16string CMdxReader::ToWide(unsigned codePage, std::string_view text) {
    return lexivert::ToWide(codePage, text);
}
std::string CMdxReader::FromWide(unsigned codePage, std::u16string_view text) {
    return lexivert::FromWide(codePage, text);
}
void CMdxReader::ToSimplified(std::string& gbkText) {
    lexivert::ToSimplified(gbkText);
}
void CMdxReader::ToTraditional(std::string& gbkText) {
    lexivert::ToTraditional(gbkText);
}
void CMdxReader::Big5ToGbk(std::string& text) {
    lexivert::Big5ToGbk(text);
}
void CMdxReader::GbkToBig5(std::string& text) {
    lexivert::GbkToBig5(text);
}
void CMdxReader::ParseStyleSheet(std::u16string_view headerText, StyleTable& table) {
    lexivert::ParseStyleSheet(headerText, table);
}

std::u16string CMdxReader::GetHeaderText() const {
    const auto& bytes = m_impl->headerText;
    std::u16string text(bytes.size() / 2, u'\0');
    for (std::size_t i = 0; i < text.size(); ++i) {
        text[i] = static_cast<char16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
    }
    return text;
}

std::uint64_t CMdxReader::GetFileLength() const {
    return m_bOpen ? m_impl->fileLength : 0;
}

std::uint64_t CMdxReader::GetEntryCount() const {
    return m_bOpen ? m_impl->readableEntryCount : 0;
}

bool CMdxReader::Open(const std::string& path) {
    Close();
    m_nEncoding = TextEncoding::Utf16;
    m_nEngineVersion = 0;
    m_nEncrypted = 0;
    try {
        if (OpenImpl(path)) {
            m_bOpen = true;
            return true;
        }
    } catch (...) {
        CloseImpl();
        throw;
    }
    CloseImpl();
    return false;
}

bool CMdxReader::OpenImpl(const std::string& path) {
    Impl& d = *m_impl;
    if (!d.file.Open(path, CLargeFile::modeRead))
        return false;
    d.fileLength = d.file.GetLength64();

    // Header section.
    std::uint8_t word[8];
    if (!d.ReadExact(word, 4))
        return false;
    d.headerSize = ReadBe32(word);
    if (!d.InFile(4, std::uint64_t{d.headerSize} + 4))
        return false;
    d.headerText.resize(d.headerSize);
    if (!d.ReadExact(d.headerText.data(), d.headerSize) || !d.ReadExact(word, 4))
        return false;
    d.headerChecksum = std::uint32_t{word[0]} | std::uint32_t{word[1]} << 8 |
                       std::uint32_t{word[2]} << 16 | std::uint32_t{word[3]} << 24;
    if (d.headerChecksum != Adler32(1, d.headerText.data(), d.headerSize)) {
        if (m_pNotice)
            m_pNotice->ShowError(kHeaderChecksumMessage);
        return false;
    }

    const std::u16string header = GetHeaderText();
    // Only the UTF-16 headers of engine versions 1.2 and 2.0 are read; newer engines write
    // another header (and another layout).
    std::u16string_view root = header;
    while (!root.empty() && (root[0] == u' ' || root[0] == u'\t' || root[0] == u'\r' ||
                             root[0] == u'\n' || root[0] == u'\uFEFF')) {
        root.remove_prefix(1);
    }
    if (!StartsWith(root, u"<Dictionary") && !StartsWith(root, u"<Library_Data"))
        return false;

    if (Contains(header, u"RequiredEngineVersion=\"2.0\"")) {
        m_nEngineVersion = 20;
    } else if (Contains(header, u"RequiredEngineVersion=\"1.2\"")) {
        m_nEngineVersion = 12;
    }
    if (Contains(header, u"Encoding=\"UTF-16\"")) {
        m_nEncoding = TextEncoding::Utf16;
    } else if (Contains(header, u"Encoding=\"UTF-8\"")) {
        m_nEncoding = TextEncoding::Utf8;
    } else if (Contains(header, u"Encoding=\"BIG5\"")) {
        m_nEncoding = TextEncoding::Big5;
    } else if (Contains(header, u"Encoding=\"GBK\"")) {
        m_nEncoding = TextEncoding::Gbk;
    }
    if (Contains(header, u"Encrypted=\"2\"")) {
        m_nEncrypted = 2;
    } else if (Contains(header, u"Encrypted=\"1\"") || Contains(header, u"Encrypted=\"3\"")) {
        // The keyword-index header of such files is enciphered with a per-user key.
        return false;
    }
    lexivert::ParseStyleSheet(header, m_styles);

    const bool wide = m_nEngineVersion == 20;
    const std::size_t numberSize = wide ? 8 : 4;
    auto number = [&](const std::uint8_t* p) -> std::uint64_t {
        return wide ? ReadBe64(p) : ReadBe32(p);
    };

    // Keyword-index header and key-block info.
    std::uint8_t index[44];
    if (!d.ReadExact(index, wide ? 44 : 16))
        return false;
    m_nKeyBlockCount = number(index);
    d.entryCount = number(index + numberSize);
    if (wide) {
        d.keyInfoSize = ReadBe64(index + 16);
        d.keyInfoStoredSize = ReadBe64(index + 24);
        d.keyBlocksSize = ReadBe64(index + 32);
    } else {
        d.keyInfoSize = ReadBe32(index + 8);
        d.keyInfoStoredSize = d.keyInfoSize;
        d.keyBlocksSize = ReadBe32(index + 12);
    }
    std::uint64_t position = d.file.GetPosition64();
    if (d.keyInfoStoredSize > 0xFFFFFFFFu || !d.InFile(position, d.keyInfoStoredSize)) {
        return false;
    }
    const auto infoStored = static_cast<std::size_t>(d.keyInfoStoredSize);
    auto stored = std::make_unique_for_overwrite<std::uint8_t[]>(infoStored ? infoStored : 1);
    if (!d.ReadExact(stored.get(), infoStored))
        return false;
    if (wide) {
        if (infoStored < 8)
            return false;
        if (m_nEncrypted == 2)
            DecryptKeyBlockInfo(stored.get(), infoStored);
        // The checksum word of the key-block info is not compared; a stream that does not
        // decode leaves no descriptors.
        if (DecodeBlock(std::move(stored), infoStored, d.keyInfoSize, d.keyInfo) !=
            DecodeResult::Ok) {
            d.keyInfo.Reset();
        }
    } else {
        d.keyInfo.data = stored.get();
        d.keyInfo.length = infoStored;
        d.keyInfo.buffer = std::move(stored);
    }
    d.keyBlocksPos = position + d.keyInfoStoredSize;
    if (!ParseKeyBlockInfo())
        return false;

    // Key blocks, record-index header and record-block index.
    if (!d.InFile(d.keyBlocksPos, d.keyBlocksSize))
        return false;
    d.file.Seek64(static_cast<std::int64_t>(d.keyBlocksPos + d.keyBlocksSize), CLargeFile::begin);
    if (!d.ReadExact(index, 4 * numberSize))
        return false;
    m_nRecordBlockCount = number(index);
    d.recordEntryCount = number(index + numberSize);
    d.recordIndexSize = number(index + 2 * numberSize);
    d.recordBlocksSize = number(index + 3 * numberSize);
    position = d.file.GetPosition64();
    if (!d.InFile(position, d.recordIndexSize))
        return false;
    if (m_nRecordBlockCount > d.recordIndexSize / (2 * numberSize))
        return false;
    d.recordIndex.resize(static_cast<std::size_t>(d.recordIndexSize));
    if (!d.ReadExact(d.recordIndex.data(), d.recordIndex.size()))
        return false;
    d.recordBlocksPos = position + d.recordIndexSize;

    const auto recordCount = static_cast<std::size_t>(m_nRecordBlockCount);
    d.recordStoredSize.resize(recordCount);
    d.recordDecodedSize.resize(recordCount);
    d.recordBlockPos.resize(recordCount);
    d.recordDecodedEnd.resize(recordCount);
    std::uint64_t filePos = d.recordBlocksPos, decodedEnd = 0;
    for (std::size_t n = 0; n < recordCount; ++n) {
        const std::uint8_t* p = d.recordIndex.data() + n * 2 * numberSize;
        d.recordStoredSize[n] = number(p);
        d.recordDecodedSize[n] = number(p + numberSize);
        d.recordBlockPos[n] = filePos;
        filePos = SaturatingAdd(filePos, d.recordStoredSize[n]);
        decodedEnd = SaturatingAdd(decodedEnd, d.recordDecodedSize[n]);
        d.recordDecodedEnd[n] = decodedEnd;
    }
    return true;
}

bool CMdxReader::ParseKeyBlockInfo() {
    Impl& d = *m_impl;
    const bool wide = m_nEngineVersion == 20;
    const bool utf16 = m_nEncoding == TextEncoding::Utf16;
    const std::uint8_t* p = d.keyInfo.data;
    std::size_t left = d.keyInfo.length;
    auto take = [&](std::size_t n) -> const std::uint8_t* {
        if (left < n)
            return nullptr;
        const std::uint8_t* at = p;
        p += n;
        left -= n;
        return at;
    };
    auto number = [&](std::uint64_t& value) {
        const std::uint8_t* at = take(wide ? 8 : 4);
        if (!at)
            return false;
        value = wide ? ReadBe64(at) : ReadBe32(at);
        return true;
    };
    auto keyword = [&](std::uint16_t& size, const std::uint8_t*& text) {
        const std::uint8_t* at = take(wide ? 2 : 1);
        if (!at)
            return false;
        unsigned units = wide ? (unsigned{at[0]} << 8 | at[1]) : at[0];
        if (wide)
            ++units;  // the 2.0 field holds the terminator too
        size = static_cast<std::uint16_t>(utf16 ? 2 * units : units);  // 16-bit, as stored
        text = take(size);
        return text != nullptr;
    };
    // Every descriptor takes at least this many bytes, which bounds the count.
    const std::uint64_t minimum = wide ? 8 + 2 + 2 + 8 + 8 : 4 + 1 + 1 + 4 + 4;
    if (m_nKeyBlockCount > left / minimum)
        return false;
    const auto count = static_cast<std::size_t>(m_nKeyBlockCount);
    d.keyBlocks.resize(count);
    d.keyEntryEnd.resize(count);
    d.keyBlockPos.resize(count);
    // Upper bound of the entries the key blocks can hold: each takes at least its record
    // offset and one terminator, and a block never decodes to more than its stream allows.
    const std::uint64_t smallestEntry = (wide ? 8 : 4) + (utf16 ? 2 : 1);
    std::uint64_t capacity = 0;
    std::uint64_t entries = 0, filePos = d.keyBlocksPos;
    for (std::size_t n = 0; n < count; ++n) {
        Impl::KeyBlockInfo& info = d.keyBlocks[n];
        if (!number(info.entries) || !keyword(info.firstKeySize, info.firstKey) ||
            !keyword(info.lastKeySize, info.lastKey) || !number(info.storedSize) ||
            !number(info.decodedSize)) {
            return false;
        }
        entries = SaturatingAdd(entries, info.entries);
        d.keyEntryEnd[n] = entries;
        d.keyBlockPos[n] = filePos;
        filePos = SaturatingAdd(filePos, info.storedSize);
        const std::uint64_t reachable = info.storedSize > (kMax64 - kExpansionSlack) / kMaxExpansion
                                            ? kMax64
                                            : info.storedSize * kMaxExpansion + kExpansionSlack;
        const std::uint64_t decoded = std::max(
            std::min({info.decodedSize, reachable, kMaxDecodedBlockSize}), info.storedSize);
        capacity = SaturatingAdd(capacity, decoded / smallestEntry);
    }
    // An entry count that the key blocks cannot hold belongs to a damaged file. Entries the
    // descriptors do not list can never be looked up, so they are not counted.
    if (d.entryCount > capacity)
        return false;
    d.readableEntryCount = std::min(d.entryCount, entries);
    return true;
}

void CMdxReader::Close() {
    if (!m_bOpen)
        return;
    m_bOpen = false;
    CloseImpl();
}

void CMdxReader::CloseImpl() {
    m_impl->Release();
    m_styles.clear();
    m_nKeyBlockCount = 0;
    m_nRecordBlockCount = 0;
    m_impl->file.Close();
}

std::int64_t CMdxReader::FindKeyBlock(std::uint64_t index, std::uint64_t& position) const {
    if (!m_bOpen)
        return -1;
    const auto& ends = m_impl->keyEntryEnd;
    const auto it = std::upper_bound(ends.begin(), ends.end(), index);
    if (it == ends.end())
        return -2;
    const auto n = it - ends.begin();
    position = index - (n > 0 ? ends[n - 1] : 0);
    return n;
}

std::int64_t CMdxReader::FindRecordBlock(std::uint64_t offset, std::uint64_t& position) const {
    if (!m_bOpen)
        return -1;
    const auto& ends = m_impl->recordDecodedEnd;
    if (ends.empty())
        return -2;
    const auto it = std::upper_bound(ends.begin(), ends.end(), offset);
    if (it == ends.end())
        return -2;
    const auto n = it - ends.begin();
    position = offset - (n > 0 ? ends[n - 1] : 0);
    return n;
}

std::uint64_t CMdxReader::GetRecordBlockDecodedSize(std::uint64_t n) const {
    return n < m_impl->recordDecodedSize.size() ? m_impl->recordDecodedSize[n] : 0;
}

// Reads, decodes and checks one key or record block into `out`; shows `message` when the
// block does not decode or fails its checksum. A block that cannot be read fails quietly.
bool CMdxReader::Impl::ReadBlock(std::uint64_t position, std::uint64_t storedSize,
                                 std::uint64_t decodedSize, Notice* notice, const char* message,
                                 Block& out) {
    Impl& d = *this;
    out.Reset();
    if (storedSize > 0xFFFFFFFFu || !d.InFile(position, storedSize))
        return false;
    const auto size = static_cast<std::size_t>(storedSize);
    std::unique_ptr<std::uint8_t[]> stored;
    try {
        stored = std::make_unique_for_overwrite<std::uint8_t[]>(size ? size : 1);
    } catch (const std::bad_alloc&) {
        return false;
    }
    d.file.Seek64(static_cast<std::int64_t>(position), CLargeFile::begin);
    if (!d.ReadExact(stored.get(), size))
        return false;
    const std::uint32_t expected = size >= 8 ? ReadBe32(stored.get() + 4) : 0;
    // A zlib stream ends with the Adler-32 of its decoded bytes, which inflate verifies; when
    // the block's checksum word is that same value, a second pass would give the same answer.
    const bool trailerMatches = size >= 12 && ReadBe32(stored.get() + size - 4) == expected;
    bool streamChecked = false;
    const DecodeResult result =
        DecodeBlock(std::move(stored), size, decodedSize, out, &streamChecked);
    if (result == DecodeResult::Unreadable)
        return false;
    if (result == DecodeResult::Ok &&
        ((streamChecked && trailerMatches) || Adler32(1, out.data, out.length) == expected)) {
        return true;
    }
    out.Reset();
    if (notice)
        notice->ShowError(message);
    return false;
}

bool CMdxReader::LoadKeyBlock(std::int64_t n) {
    Impl& d = *m_impl;
    if (n == d.cachedKeyBlock)
        return true;
    d.keyEntries.clear();
    d.keyBlock.Reset();
    d.cachedKeyBlock = -1;
    if (n < 0 || static_cast<std::uint64_t>(n) >= d.keyBlocks.size())
        return false;
    const auto& info = d.keyBlocks[static_cast<std::size_t>(n)];
    const std::uint64_t position = d.keyBlockPos[static_cast<std::size_t>(n)];
    ++m_nKeyBlockLoads;
    if (!d.ReadBlock(position, info.storedSize, info.decodedSize, m_pNotice,
                     kKeyBlockChecksumMessage, d.keyBlock)) {
        return false;
    }
    d.cachedKeyBlock = n;
    ParseKeyBlock();
    return true;
}

void CMdxReader::ParseKeyBlock() {
    Impl& d = *m_impl;
    const bool wide = m_nEngineVersion == 20;
    const bool utf16 = m_nEncoding == TextEncoding::Utf16;
    const std::size_t numberSize = wide ? 8 : 4;
    const std::uint8_t* data = d.keyBlock.data;
    const std::size_t length = d.keyBlock.length;
    std::size_t pos = 0;
    while (pos < length && length - pos > numberSize) {
        const std::uint64_t offset = wide ? ReadBe64(data + pos) : ReadBe32(data + pos);
        const std::size_t start = pos + numberSize;
        const std::size_t end = FindTerminator(data, length, start, utf16);
        if (end == std::string_view::npos)
            break;  // a keyword without terminator is dropped
        d.keyEntries.push_back(
            {offset, 0, reinterpret_cast<const char*>(data + start), end - start});
        pos = end + (utf16 ? 2 : 1);
    }
    for (std::size_t k = 0; k + 1 < d.keyEntries.size(); ++k) {
        d.keyEntries[k].recordLength =
            d.keyEntries[k + 1].recordOffset - d.keyEntries[k].recordOffset;
    }
}

const char* CMdxReader::GetKeyword(std::uint64_t index, std::uint64_t& recordOffset) {
    std::uint64_t length = 0;
    return GetKeyword(index, recordOffset, length);
}

const char* CMdxReader::GetKeyword(std::uint64_t index, std::uint64_t& recordOffset,
                                   std::uint64_t& recordLength) {
    const char* keyword = nullptr;
    std::size_t keywordLength = 0;
    if (!FindKeyEntry(index, keyword, keywordLength, recordOffset, recordLength))
        return nullptr;
    return keyword;
}

std::string_view CMdxReader::GetKeywordText(std::uint64_t index, std::uint64_t& recordOffset) {
    const char* keyword = nullptr;
    std::size_t keywordLength = 0;
    std::uint64_t recordLength = 0;
    if (!FindKeyEntry(index, keyword, keywordLength, recordOffset, recordLength))
        return {};
    return std::string_view(keyword, keywordLength);
}

bool CMdxReader::FindKeyEntry(std::uint64_t index, const char*& keyword, std::size_t& keywordLength,
                              std::uint64_t& recordOffset, std::uint64_t& recordLength) {
    if (index >= GetEntryCount())
        return false;
    std::uint64_t position = 0;
    const std::int64_t n = FindKeyBlock(index, position);
    if (n < 0 || !LoadKeyBlock(n))
        return false;
    const auto& entries = m_impl->keyEntries;
    if (position >= entries.size())
        return false;
    const Impl::KeyEntry& entry = entries[static_cast<std::size_t>(position)];
    keyword = entry.keyword;
    keywordLength = entry.keywordLength;
    recordOffset = entry.recordOffset;
    recordLength = entry.recordLength;
    return true;
}

bool CMdxReader::LoadRecordBlock(std::int64_t n) {
    Impl& d = *m_impl;
    if (n == d.cachedRecordBlock)
        return true;
    d.recordBlock.Reset();
    d.cachedRecordBlock = -1;
    if (n < 0 || static_cast<std::uint64_t>(n) >= d.recordBlockPos.size())
        return false;
    const auto k = static_cast<std::size_t>(n);
    ++m_nRecordBlockLoads;
    if (!d.ReadBlock(d.recordBlockPos[k], d.recordStoredSize[k], d.recordDecodedSize[k], m_pNotice,
                     kRecordBlockChecksumMessage, d.recordBlock)) {
        return false;
    }
    d.cachedRecordBlock = n;
    return true;
}

const char* CMdxReader::GetRecord(std::uint64_t offset) {
    return GetRecordText(offset).data();
}

std::string_view CMdxReader::GetRecordText(std::uint64_t offset) {
    std::uint64_t position = 0;
    const std::int64_t n = FindRecordBlock(offset, position);
    if (n < 0 || !LoadRecordBlock(n))
        return {};
    const Block& block = m_impl->recordBlock;
    if (position >= block.length)
        return {};
    const auto start = static_cast<std::size_t>(position);
    // The text form promises a terminator inside the block.
    const std::size_t end =
        FindTerminator(block.data, block.length, start, m_nEncoding == TextEncoding::Utf16);
    if (end == std::string_view::npos)
        return {};
    return std::string_view(reinterpret_cast<const char*>(block.data + start), end - start);
}

const char* CMdxReader::GetRecord(std::uint64_t offset, std::uint64_t& length) {
    std::uint64_t position = 0;
    const std::int64_t n = FindRecordBlock(offset, position);
    if (n < 0 || !LoadRecordBlock(n))
        return nullptr;
    const Block& block = m_impl->recordBlock;
    if (position >= block.length)
        return nullptr;
    const std::uint64_t rest = block.length - position;
    if (length == 0 || length > rest)
        length = rest;
    return reinterpret_cast<const char*>(block.data + position);
}

}  // namespace lexivert
