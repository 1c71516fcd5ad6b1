// SPDX-License-Identifier: GPL-3.0-or-later
#include "reader/mdx_reader.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <limits>
#include <optional>

#include "reader/block_codec.h"
#include "reader/byte_cursor.h"
#include "reader/header_text.h"
#include "reader/inflate.h"
#include "reader/mdict_keys.h"
#include "io/system_error.h"

namespace lexivert {

namespace {

constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

// Fixed part of the key of the key-block-info scramble.
constexpr std::uint8_t kScrambleKeyConstant[4] = {0x95, 0x36, 0x00, 0x00};  // 0x3695, LE

// The sections of an engine-3.0 file, by their type word.
enum class SectionType : std::uint32_t {
    RecordData = 1,
    RecordIndex = 2,
    KeyData = 3,
    KeyIndex = 4
};
static_assert(CMdxReader::kMaxDecodedBlockSize == kMaxBlockDecodedSize);

// Bits of the engine-2.0 Encrypted attribute.
constexpr int kEncryptedRegistered = 1;
constexpr int kEncryptedKeyInfo = 2;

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

// The part of a sequence holding `value`, given the ends of its parts (prefix sums), and
// `value`'s position inside it; -2 when `value` lies past the last part.
std::int64_t FindPart(const std::vector<std::uint64_t>& ends, std::uint64_t value,
                      std::uint64_t& position) {
    const auto it = std::upper_bound(ends.begin(), ends.end(), value);
    if (it == ends.end())
        return -2;
    const auto n = it - ends.begin();
    position = value - (n > 0 ? ends[n - 1] : 0);
    return n;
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

}  // namespace

struct CMdxReader::Impl {
    // Where a block lies: the file position of its stored form (type or info word), its
    // stored size from there, and its decoded size.
    struct BlockHandle {
        std::uint64_t position = 0;
        std::uint64_t storedSize = 0;
        std::uint64_t decodedSize = 0;
    };
    struct KeyBlockHandle : BlockHandle {
        std::uint64_t entries = 0;
    };
    // A decoded key block and where its entries start inside it.
    struct KeyCache {
        std::int64_t block = -1;
        Block data;
        // Start of each parsed entry (its record offset), then one past the last one's
        // terminator.
        std::vector<std::uint32_t> starts;
    };
    struct RecordCacheSlot {
        std::int64_t block = -1;
        Block data;
        std::uint64_t lastUse = 0;
    };

    // Everything read from the open file; one assignment resets it.
    struct Parsed {
        bool v3 = false;     // engine 3.0 layout
        bool wide = false;   // 8-byte numbers and 2-byte keyword lengths (engine 2.0, 3.0)
        bool utf16 = false;  // keywords (and text records) in UTF-16
        std::uint64_t fileLength = 0;
        std::vector<std::uint8_t> headerText;
        bool headerUtf8 = false;
        std::optional<ContentKey> contentKey;  // engine 3.0
        std::uint64_t entryCount = 0;          // as the header gives it
        std::uint64_t readableEntryCount = 0;  // at most what the key-block descriptors list
        std::vector<KeyBlockHandle> keyBlocks;
        std::vector<BlockHandle> recordBlocks;
        // Prefix sums built once in Open, saturating at 2^64 - 1 so that the search gives
        // the block that a walk from the first descriptor would give: entries of key blocks
        // 0..n and decoded ends of record blocks 0..n.
        std::vector<std::uint64_t> keyEntryEnd;
        std::vector<std::uint64_t> recordDecodedEnd;
        KeyCache keys;
        std::vector<RecordCacheSlot> records;
        std::uint64_t useClock = 0;
        std::uint64_t recordBytesDecoded = 0;
        std::uint64_t decodeBudget = 0;      // for any block
        std::uint64_t smallBlockBudget = 0;  // for blocks of up to kSmallRecordBlock
        bool budgetSpent = false;
    };

    CLargeFile file;
    Parsed s;

    // Reads `count` bytes at the current position; false on a short read.
    bool ReadExact(void* buffer, std::size_t count) { return file.Read(buffer, count) == count; }
    bool ReadAt(std::uint64_t position, void* buffer, std::size_t count) {
        if (!InFile(position, count))
            return false;
        file.Seek64(static_cast<std::int64_t>(position), CLargeFile::begin);
        return ReadExact(buffer, count);
    }

    // True when [position, position + size) lies inside the file.
    bool InFile(std::uint64_t position, std::uint64_t size) const {
        return position <= s.fileLength && size <= s.fileLength - position;
    }

    // Reads, decodes and checks one key or record block into `out`.
    DecodeResult ReadBlock(const BlockHandle& handle, Block& out);
};

namespace {

const char* OpenErrorTextOf(OpenError error) {
    switch (error) {
        case OpenError::None:
            return "";
        case OpenError::CannotOpen:
            return "无法打开文件";
        case OpenError::NotAFile:
            return "这不是普通文件";
        case OpenError::EmptyFile:
            return "文件是空的";
        case OpenError::NotMdict:
            return "这不是MDict词典文件";
        case OpenError::HeaderChecksum:
            return "文件头校验错误，文件已损坏";
        case OpenError::DamagedHeader:
            return "文件头不完整或已损坏";
        case OpenError::Damaged:
            return "词典索引已损坏或文件不完整";
        case OpenError::UnsupportedVersion:
            return "不支持的词典格式";
        case OpenError::RegistrationNeeded:
            return "这是注册词典";
        case OpenError::WrongCode:
            return "注册码不正确";
    }
    return "";
}

}  // namespace

std::string RegisterByName(std::string_view registerBy) {
    std::string lower(registerBy);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    if (lower == "email" || lower == "e-mail")
        return "电子邮件地址";
    if (lower == "deviceid")
        return "设备号";
    if (registerBy.empty())
        return "用户标识";
    return "用户标识（" + std::string(registerBy) + "）";
}

std::string CMdxReader::GetOpenErrorText() const {
    std::string text = OpenErrorTextOf(m_openError);
    switch (m_openError) {
        case OpenError::CannotOpen:
            text += "：" + SystemErrorText(m_nOpenSystemError);
            break;
        case OpenError::UnsupportedVersion:
            if (!m_strOpenDetail.empty())
                text += "（" + m_strOpenDetail + "）";
            break;
        case OpenError::RegistrationNeeded:
            text += "，需要注册码和注册时使用的" + RegisterByName(m_strRegisterBy);
            break;
        case OpenError::WrongCode:
            text += "，或与给出的" + RegisterByName(m_strRegisterBy) +
                    "不符；需要注册时使用的注册码和" + RegisterByName(m_strRegisterBy);
            break;
        default:
            break;
    }
    return text;
}

const char* CMdxReader::LookupFaultText(LookupFault fault) {
    switch (fault) {
        case LookupFault::None:
            return "";
        case LookupFault::OutOfRange:
            return "超出词典范围";
        case LookupFault::Unreadable:
            return "数据不完整或内存不足";
        case LookupFault::KeyBlock:
            return kKeyBlockChecksumMessage;
        case LookupFault::RecordBlock:
            return kRecordBlockChecksumMessage;
        case LookupFault::DecodeBudget:
            return "正文数据的排列顺序异常：解码量已远超整个文件，不再读取正文";
    }
    return "";
}

CMdxReader::CMdxReader() : m_impl(std::make_unique<Impl>()) {}

CMdxReader::~CMdxReader() {
    try {
        Close();
    } catch (...) {
        // A failing close of a file opened for reading loses nothing.
    }
}

void CMdxReader::SetRegistration(std::string userId, std::string regCode) {
    m_strUserId = std::move(userId);
    m_strRegCode = std::move(regCode);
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
    Unscramble(block + 8, storedSize - 8, Ripemd128Of(message, sizeof message));
}

std::u16string CMdxReader::GetHeaderText() const {
    const auto& bytes = m_impl->s.headerText;
    std::u16string text;
    if (m_impl->s.headerUtf8) {
        std::string_view utf8(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        if (!utf8.empty() && utf8.back() == '\0')
            utf8.remove_suffix(1);
        text = Utf8ToUtf16(utf8);
    } else {
        text.assign(bytes.size() / 2, u'\0');
        for (std::size_t i = 0; i < text.size(); ++i) {
            text[i] = static_cast<char16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
        }
    }
    // A byte-order mark before the text is no part of it (the checksum covers it as stored).
    if (!text.empty() && text[0] == u'\uFEFF')
        text.erase(0, 1);
    return text;
}

std::uint64_t CMdxReader::GetFileLength() const {
    return m_bOpen ? m_impl->s.fileLength : 0;
}

std::uint64_t CMdxReader::GetEntryCount() const {
    return m_bOpen ? m_impl->s.readableEntryCount : 0;
}

std::uint64_t CMdxReader::GetKeyBlockCount() const {
    return m_impl->s.keyBlocks.size();
}

std::uint64_t CMdxReader::GetRecordBlockCount() const {
    return m_impl->s.recordBlocks.size();
}

bool CMdxReader::IsDecodeBudgetSpent() const {
    return m_impl->s.budgetSpent;
}

std::uint64_t CMdxReader::GetCachedBytes() const {
    const Impl::Parsed& s = m_impl->s;
    std::uint64_t bytes = s.keys.data.length + s.keys.starts.capacity() * sizeof(std::uint32_t);
    for (const auto& slot : s.records)
        bytes += slot.data.length;
    return bytes;
}

std::uint64_t CMdxReader::GetRecordBytesDecoded() const {
    return m_impl->s.recordBytesDecoded;
}

bool CMdxReader::Open(const std::string& path) {
    Close();
    m_impl->s = {};  // the header kept from a refused open
    m_nEncoding = TextEncoding::Utf16;
    m_nEngineVersion = EngineVersion::Unknown;
    m_nEncrypted = 0;
    m_strRegisterBy.clear();
    m_strHeaderRegCode.clear();
    m_nOpenSystemError = 0;
    m_strOpenDetail.clear();
    m_lastFault = LookupFault::None;
    std::fill(std::begin(m_faultCounts), std::end(m_faultCounts), 0);
    m_styles.clear();
    try {
        m_openError = OpenImpl(path);
    } catch (...) {
        m_impl->s = {};
        try {
            m_impl->file.Close();
        } catch (...) {
            // The error being thrown is the one to report.
        }
        throw;
    }
    if (m_openError == OpenError::None) {
        // A few passes over all record blocks; blocks of up to 1 MiB may also be decoded
        // once per entry, for callers that fetch records in another order than stored.
        Impl::Parsed& s = m_impl->s;
        const std::uint64_t all = s.recordDecodedEnd.empty() ? 0 : s.recordDecodedEnd.back();
        s.decodeBudget = SaturatingAdd(all > kMax64 / kDecodePasses ? kMax64 : all * kDecodePasses,
                                       kDecodeAllowance);
        s.smallBlockBudget =
            SaturatingAdd(s.decodeBudget, s.readableEntryCount > kMax64 / kDecodePerEntry
                                              ? kMax64
                                              : s.readableEntryCount * kDecodePerEntry);
        m_bOpen = true;
        return true;
    }
    // A file refused for its registration keeps its header text, so that the caller can
    // show what the header says (the title, what the code is bound to).
    const bool keepHeader = RefusedForRegistration();
    std::vector<std::uint8_t> header = std::move(m_impl->s.headerText);
    const bool headerUtf8 = m_impl->s.headerUtf8;
    m_impl->s = {};
    if (keepHeader) {
        m_impl->s.headerText = std::move(header);
        m_impl->s.headerUtf8 = headerUtf8;
    }
    m_impl->file.Close();
    return false;
}

void CMdxReader::Close() {
    m_styles.clear();
    if (!m_bOpen)
        return;
    m_bOpen = false;
    m_impl->s = {};
    m_impl->file.Close();
}

OpenError CMdxReader::OpenImpl(const std::string& path) {
    Impl& d = *m_impl;
    Impl::Parsed& s = d.s;
    // A pipe or device would block or never end; only regular files are dictionaries.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        m_nOpenSystemError = errno;
        return OpenError::CannotOpen;
    }
    if (S_ISDIR(st.st_mode)) {
        m_nOpenSystemError = EISDIR;
        return OpenError::CannotOpen;
    }
    if (!S_ISREG(st.st_mode))
        return OpenError::NotAFile;
    int error = 0;
    if (!d.file.Open(path, CLargeFile::modeRead, &error)) {
        m_nOpenSystemError = error;
        return OpenError::CannotOpen;
    }
    s.fileLength = d.file.GetLength64();

    // Header section: its length, its text, and the text's Adler-32 (little-endian).
    std::uint8_t word[8];
    const std::size_t got = d.file.Read(word, 4);
    if (got == 0 && s.fileLength == 0)
        return OpenError::EmptyFile;
    if (got != 4)
        return OpenError::NotMdict;
    const std::uint32_t headerSize = ReadBe32(word);
    // The text starts with '<' (UTF-16LE, or UTF-8 for engine 3.0) after optional white
    // space; anything else is no dictionary, whatever its length field says.
    std::uint8_t sniff[64] = {};
    const std::size_t sniffed = d.file.Read(sniff, sizeof sniff);
    d.file.Seek64(4, CLargeFile::begin);
    std::size_t first = 0;
    while (first < sniffed &&
           (sniff[first] == ' ' || sniff[first] == '\t' || sniff[first] == '\r' ||
            sniff[first] == '\n' || sniff[first] == 0 || sniff[first] == 0xEF ||
            sniff[first] == 0xBB || sniff[first] == 0xBF || sniff[first] == 0xFF ||
            sniff[first] == 0xFE)) {
        ++first;
    }
    const bool looksLikeHeader = first < sniffed && sniff[first] == '<';
    if (!d.InFile(4, std::uint64_t{headerSize} + 4))
        return looksLikeHeader ? OpenError::DamagedHeader : OpenError::NotMdict;
    if (!looksLikeHeader)
        return OpenError::NotMdict;
    s.headerText.resize(headerSize);
    if (!d.ReadExact(s.headerText.data(), headerSize) || !d.ReadExact(word, 4))
        return OpenError::DamagedHeader;
    const std::uint32_t headerChecksum = std::uint32_t{word[0]} | std::uint32_t{word[1]} << 8 |
                                         std::uint32_t{word[2]} << 16 |
                                         std::uint32_t{word[3]} << 24;
    if (headerChecksum != Adler32(1, s.headerText.data(), headerSize))
        return OpenError::HeaderChecksum;

    // Engine 1.2 and 2.0 write UTF-16LE text (its second byte is zero, or it starts with the
    // byte-order mark FF FE, which no UTF-8 text does), engine 3.0 UTF-8.
    const bool utf16Header =
        headerSize >= 2 &&
        (s.headerText[1] == 0 || (s.headerText[0] == 0xFF && s.headerText[1] == 0xFE));
    if (!utf16Header) {
        std::string_view text(reinterpret_cast<const char*>(s.headerText.data()), headerSize);
        while (!text.empty() &&
               (text[0] == ' ' || text[0] == '\t' || text[0] == '\r' || text[0] == '\n'))
            text.remove_prefix(1);
        if (text.starts_with("\xEF\xBB\xBF"))
            text.remove_prefix(3);
        if (!text.starts_with("<ZDB"))
            return OpenError::NotMdict;
        s.headerUtf8 = true;
        return OpenV3();
    }

    const std::u16string header = GetHeaderText();
    std::u16string_view root = header;
    while (!root.empty() && (root[0] == u' ' || root[0] == u'\t' || root[0] == u'\r' ||
                             root[0] == u'\n' || root[0] == u'\uFEFF')) {
        root.remove_prefix(1);
    }
    if (!StartsWith(root, u"<Dictionary") && !StartsWith(root, u"<Library_Data"))
        return OpenError::NotMdict;

    // The engine version is a plain substring search, first match wins, of the
    // RequiredEngineVersion attribute, or of GeneratedByEngineVersion when the header names
    // only that one.
    const std::u16string versionName =
        Utf16Attribute(header, u"RequiredEngineVersion").empty() &&
                !Utf16Attribute(header, u"GeneratedByEngineVersion").empty()
            ? u"GeneratedByEngineVersion"
            : u"RequiredEngineVersion";
    if (Contains(header, versionName + u"=\"2.0\"")) {
        m_nEngineVersion = EngineVersion::V20;
    } else if (Contains(header, versionName + u"=\"1.2\"")) {
        m_nEngineVersion = EngineVersion::V12;
    } else if (const std::string named = Utf16Attribute(header, versionName); !named.empty()) {
        m_strOpenDetail = "引擎版本" + named;
    }
    // The encoding by its name in any spelling; an empty or absent one keeps UTF-16, and so
    // does an unknown one, which is named in the reason when the index does not read so.
    if (const std::string named = Utf16Attribute(header, u"Encoding"); !named.empty()) {
        if (const auto encoding = EncodingByName(named)) {
            m_nEncoding = *encoding;
        } else {
            m_strOpenDetail += (m_strOpenDetail.empty() ? "编码" : "，编码") + named;
        }
    }
    if (Contains(header, u"Encrypted=\"2\"")) {
        m_nEncrypted = kEncryptedKeyInfo;
    } else if (Contains(header, u"Encrypted=\"3\"")) {
        m_nEncrypted = kEncryptedKeyInfo | kEncryptedRegistered;
    } else if (Contains(header, u"Encrypted=\"1\"") || Contains(header, u"Encrypted=\"Yes\"")) {
        m_nEncrypted = kEncryptedRegistered;
    }
    m_strRegisterBy = Utf16Attribute(header, u"RegisterBy");
    if (const std::string code = Utf16Attribute(header, u"RegCode"); ParseRegistrationCode(code))
        m_strHeaderRegCode = code;

    OpenError result = OpenLegacy();
    // Engine 1.2 has no checksum of the deciphered numbers: with a wrong code they come out
    // as noise, and the layout they describe does not hold.
    if (result == OpenError::Damaged && m_nEngineVersion == EngineVersion::V12 &&
        (m_nEncrypted & kEncryptedRegistered))
        result = OpenError::WrongCode;
    // A header naming an engine or an encoding we do not know whose indexes cannot be read
    // in the 1.2 layout or as UTF-16 is refused for what it names.
    if (result == OpenError::Damaged && !m_strOpenDetail.empty())
        return OpenError::UnsupportedVersion;
    if (result == OpenError::None)
        m_strOpenDetail.clear();
    return result;
}

OpenError CMdxReader::OpenLegacy() {
    Impl& d = *m_impl;
    d.s.wide = m_nEngineVersion == EngineVersion::V20;
    d.s.utf16 = m_nEncoding == TextEncoding::Utf16;
    const bool wide = d.s.wide;

    // Keyword-index header: block count, entry count, key-block info sizes, key blocks size
    // (2.0: five 8-byte numbers and a checksum word; 1.2: four 4-byte numbers).
    std::uint8_t bytes[44];
    const std::size_t headerBytes = wide ? 44 : 16;
    if (!d.ReadExact(bytes, headerBytes))
        return OpenError::Damaged;
    if (m_nEncrypted & kEncryptedRegistered) {
        // The numbers are enciphered with the key the registration code gives; in 2.0 the
        // word after them is the checksum of the deciphered numbers.
        const auto code = ParseRegistrationCode(m_strRegCode);
        if (!code || m_strUserId.empty())
            return OpenError::RegistrationNeeded;
        const std::size_t numbers = wide ? 40 : 16;
        Salsa20x8Xor(bytes, numbers, RegistrationKey(*code, m_strUserId));
        if (wide && ReadBe32(bytes + 40) != Adler32(1, bytes, numbers))
            return OpenError::WrongCode;
    }
    ByteCursor index(bytes, headerBytes);
    std::uint64_t keyBlockCount = 0, keyInfoSize = 0, keyInfoStoredSize = 0, keyBlocksSize = 0;
    index.Number(wide, keyBlockCount);
    index.Number(wide, d.s.entryCount);
    index.Number(wide, keyInfoSize);
    if (wide)
        index.Number(wide, keyInfoStoredSize);
    else
        keyInfoStoredSize = keyInfoSize;
    index.Number(wide, keyBlocksSize);

    // Key-block info.
    std::uint64_t position = d.file.GetPosition64();
    if (keyInfoStoredSize > 0xFFFFFFFFu || !d.InFile(position, keyInfoStoredSize))
        return OpenError::Damaged;
    const auto infoStored = static_cast<std::size_t>(keyInfoStoredSize);
    std::unique_ptr<std::uint8_t[]> stored;
    if (AllocateBuffer(infoStored, stored) != DecodeResult::Ok ||
        !d.ReadExact(stored.get(), infoStored))
        return OpenError::Damaged;
    Block keyInfo;
    if (wide) {
        if (infoStored < 8)
            return OpenError::Damaged;
        if (m_nEncrypted & kEncryptedKeyInfo)
            DecryptKeyBlockInfo(stored.get(), infoStored);
        // The checksum word of the key-block info is not compared; a stream that does not
        // decode leaves no descriptors.
        if (DecodeBlock(std::move(stored), infoStored, keyInfoSize, keyInfo) != DecodeResult::Ok)
            keyInfo = {};
    } else {
        keyInfo.data = stored.get();
        keyInfo.length = infoStored;
        keyInfo.buffer = std::move(stored);
    }
    const std::uint64_t keyBlocksPos = position + keyInfoStoredSize;
    if (const OpenError e =
            ParseKeyBlockInfo(keyInfo.data, keyInfo.length, keyBlockCount, keyBlocksPos);
        e != OpenError::None) {
        return e;
    }

    // Record-index header and record-block index.
    if (!d.InFile(keyBlocksPos, keyBlocksSize))
        return OpenError::Damaged;
    d.file.Seek64(static_cast<std::int64_t>(keyBlocksPos + keyBlocksSize), CLargeFile::begin);
    const std::size_t numberSize = wide ? 8 : 4;
    if (!d.ReadExact(bytes, 4 * numberSize))
        return OpenError::Damaged;
    ByteCursor recordHeader(bytes, 4 * numberSize);
    std::uint64_t recordBlockCount = 0, recordEntryCount = 0, recordIndexSize = 0,
                  recordBlocksSize = 0;
    recordHeader.Number(wide, recordBlockCount);
    recordHeader.Number(wide, recordEntryCount);
    recordHeader.Number(wide, recordIndexSize);
    recordHeader.Number(wide, recordBlocksSize);
    position = d.file.GetPosition64();
    if (!d.InFile(position, recordIndexSize))
        return OpenError::Damaged;
    if (recordBlockCount > recordIndexSize / (2 * numberSize))
        return OpenError::Damaged;
    std::vector<std::uint8_t> recordIndex(static_cast<std::size_t>(recordIndexSize));
    if (!d.ReadExact(recordIndex.data(), recordIndex.size()))
        return OpenError::Damaged;
    if (!SetRecordBlocks(recordIndex.data(), recordIndex.size(), recordBlockCount,
                         position + recordIndexSize)) {
        return OpenError::Damaged;
    }
    return OpenError::None;
}

// Record-block handles from an index of (stored size, decoded size) pairs; the blocks follow
// each other from `firstPosition`.
bool CMdxReader::SetRecordBlocks(const std::uint8_t* index, std::size_t length, std::uint64_t count,
                                 std::uint64_t firstPosition) {
    Impl& d = *m_impl;
    const std::size_t pair = d.s.wide ? 16 : 8;
    if (count > length / pair)
        return false;
    ByteCursor cursor(index, length);
    d.s.recordBlocks.resize(static_cast<std::size_t>(count));
    d.s.recordDecodedEnd.resize(static_cast<std::size_t>(count));
    std::uint64_t filePos = firstPosition, decodedEnd = 0;
    for (std::size_t n = 0; n < count; ++n) {
        Impl::BlockHandle& block = d.s.recordBlocks[n];
        cursor.Number(d.s.wide, block.storedSize);
        cursor.Number(d.s.wide, block.decodedSize);
        block.position = filePos;
        filePos = SaturatingAdd(filePos, block.storedSize);
        decodedEnd = SaturatingAdd(decodedEnd, block.decodedSize);
        d.s.recordDecodedEnd[n] = decodedEnd;
    }
    return true;
}

// Key-block handles from the decoded key-block info (engine 1.2 and 2.0); the blocks follow
// each other from `keyBlocksPos`.
OpenError CMdxReader::ParseKeyBlockInfo(const std::uint8_t* data, std::size_t length,
                                        std::uint64_t keyBlockCount, std::uint64_t keyBlocksPos) {
    Impl& d = *m_impl;
    const bool wide = d.s.wide, utf16 = d.s.utf16;
    ByteCursor cursor(data, length);
    auto keyword = [&] {
        std::uint16_t units = 0;
        if (wide) {
            if (!cursor.Be16(units))
                return false;
            ++units;  // the 2.0 field holds the terminator too
        } else {
            std::uint8_t narrow = 0;
            if (!cursor.U8(narrow))
                return false;
            units = narrow;
        }
        // The byte count is kept to 16 bits, as stored.
        return cursor.Skip(static_cast<std::uint16_t>(utf16 ? 2 * units : units));
    };
    // Every descriptor takes at least this many bytes, which bounds the count.
    const std::uint64_t minimum = wide ? 8 + 2 + 2 + 8 + 8 : 4 + 1 + 1 + 4 + 4;
    if (keyBlockCount > length / minimum)
        return OpenError::Damaged;
    const auto count = static_cast<std::size_t>(keyBlockCount);
    d.s.keyBlocks.resize(count);
    d.s.keyEntryEnd.resize(count);
    // Upper bound of the entries the key blocks can hold: each takes at least its record
    // offset and one terminator, and a block never decodes to more than its stream allows.
    const std::uint64_t smallestEntry = (wide ? 8 : 4) + (utf16 ? 2 : 1);
    std::uint64_t capacity = 0, entries = 0, filePos = keyBlocksPos;
    for (std::size_t n = 0; n < count; ++n) {
        Impl::KeyBlockHandle& block = d.s.keyBlocks[n];
        if (!cursor.Number(wide, block.entries) || !keyword() || !keyword() ||
            !cursor.Number(wide, block.storedSize) || !cursor.Number(wide, block.decodedSize)) {
            return OpenError::Damaged;
        }
        entries = SaturatingAdd(entries, block.entries);
        d.s.keyEntryEnd[n] = entries;
        block.position = filePos;
        filePos = SaturatingAdd(filePos, block.storedSize);
        const std::uint64_t decoded = std::max(
            std::min({block.decodedSize, ReachableSize(block.storedSize), kMaxDecodedBlockSize}),
            block.storedSize);
        capacity = SaturatingAdd(capacity, decoded / smallestEntry);
    }
    // An entry count that the key blocks cannot hold belongs to a damaged file. Entries the
    // descriptors do not list can never be looked up, so they are not counted.
    if (d.s.entryCount > capacity)
        return OpenError::Damaged;
    d.s.readableEntryCount = std::min(d.s.entryCount, entries);
    return OpenError::None;
}

OpenError CMdxReader::OpenV3() {
    Impl& d = *m_impl;
    Impl::Parsed& s = d.s;
    d.s.v3 = true;
    d.s.wide = true;
    d.s.utf16 = false;
    m_nEncoding = TextEncoding::Utf8;
    std::string_view header(reinterpret_cast<const char*>(s.headerText.data()),
                            s.headerText.size());
    // Engine 3.0 up to (not including) 4.
    std::string version = Utf8Attribute(header, "RequiredEngineVersion").value_or("");
    if (version.empty())
        version = Utf8Attribute(header, "GeneratedByEngineVersion").value_or("");
    if (!version.starts_with("3.") && version != "3") {
        m_strOpenDetail = version.empty() ? "引擎版本未知" : "引擎版本" + version;
        return OpenError::UnsupportedVersion;
    }
    m_nEngineVersion = EngineVersion::V30;
    if (const auto encoding = Utf8Attribute(header, "Encoding");
        encoding && !encoding->empty() && EncodingByName(*encoding) != TextEncoding::Utf8) {
        m_strOpenDetail = "编码" + *encoding;
        return OpenError::UnsupportedVersion;
    }
    m_strRegisterBy = Utf8Attribute(header, "RegisterBy").value_or("");
    if (const auto code = Utf8Attribute(header, "RegCode"); code && ParseRegistrationCode(*code))
        m_strHeaderRegCode = *code;
    // The key a registration gives, then the one of the UUID: a file that is not registered
    // opens whatever registration the caller gave.
    std::vector<ContentKey> keys;
    const auto code = ParseRegistrationCode(m_strRegCode);
    const bool registered = code && !m_strUserId.empty();
    if (registered)
        keys.push_back(RegistrationKey(*code, m_strUserId));
    if (const auto uuid = Utf8Attribute(header, "UUID"); uuid && !uuid->empty())
        keys.push_back(UuidKey(*uuid));

    // The sections: type word (LE), body length, then N framed data blocks of D bytes in
    // all, then a framed descriptor. Each kind appears once.
    struct Section {
        bool present = false;
        std::uint64_t blocksPos = 0;  // first framed block
        std::uint32_t blockCount = 0;
        std::uint64_t blocksSize = 0;
    };
    Section sections[5];  // by type word
    auto sectionOf = [&](SectionType type) -> Section& {
        return sections[static_cast<std::uint32_t>(type)];
    };
    std::uint64_t position = 8 + std::uint64_t{s.headerText.size()};
    while (position < s.fileLength) {
        std::uint8_t bytes[24];
        if (!d.ReadAt(position, bytes, sizeof bytes))
            return OpenError::Damaged;
        ByteCursor cursor(bytes, sizeof bytes);
        std::uint32_t type = 0, blockCount = 0;
        std::uint64_t bodySize = 0, blocksSize = 0;
        cursor.Le32(type);
        cursor.Be64(bodySize);
        cursor.Be32(blockCount);
        cursor.Be64(blocksSize);
        const std::uint64_t body = position + 12;
        if (!d.InFile(body, bodySize) || bodySize < 12 || blocksSize > bodySize - 12 ||
            blockCount > blocksSize / 8) {
            return OpenError::Damaged;
        }
        if (type >= static_cast<std::uint32_t>(SectionType::RecordData) &&
            type <= static_cast<std::uint32_t>(SectionType::KeyIndex)) {
            Section& section = sections[type];
            if (section.present)
                return OpenError::Damaged;
            section = {true, body + 12, blockCount, blocksSize};
        }
        position = body + bodySize;
    }
    for (SectionType type : {SectionType::RecordData, SectionType::RecordIndex,
                             SectionType::KeyData, SectionType::KeyIndex}) {
        if (!sectionOf(type).present)
            return OpenError::Damaged;
    }

    // The data blocks of an index section, decoded and joined. `failedFirst` tells whether
    // its first block failed its checksum (what a wrong key does to every block).
    auto readIndex = [&](const Section& section, std::vector<std::uint8_t>& out,
                         bool& failedFirst) -> OpenError {
        failedFirst = false;
        std::uint64_t at = section.blocksPos;
        const std::uint64_t end = section.blocksPos + section.blocksSize;
        for (std::uint32_t n = 0; n < section.blockCount; ++n) {
            std::uint8_t frame[8];
            if (end - at < 8 || !d.ReadAt(at, frame, 8))
                return OpenError::Damaged;
            const Impl::BlockHandle handle{at + 8, ReadBe32(frame + 4), ReadBe32(frame)};
            if (handle.storedSize > end - at - 8)
                return OpenError::Damaged;
            Block block;
            const DecodeResult result = d.ReadBlock(handle, block);
            if (result != DecodeResult::Ok) {
                failedFirst = n == 0 && result == DecodeResult::Damaged;
                return OpenError::Damaged;
            }
            if (out.size() + block.length > kMaxDecodedBlockSize)
                return OpenError::Damaged;
            out.insert(out.end(), block.data, block.data + block.length);
            at = handle.position + handle.storedSize;
        }
        return at == end ? OpenError::None : OpenError::Damaged;
    };
    std::vector<std::uint8_t> keyIndex, recordIndex;
    bool keyFailed = true;
    OpenError keyResult = OpenError::Damaged, recordResult = OpenError::Damaged;
    // Without a key the blocks are keyed by their own checksum bytes.
    for (std::size_t k = 0; k < std::max<std::size_t>(keys.size(), 1) && keyFailed; ++k) {
        s.contentKey = keys.empty() ? std::nullopt : std::optional<ContentKey>(keys[k]);
        keyIndex.clear();
        recordIndex.clear();
        bool keyIndexKeyed = false, recordIndexKeyed = false;
        keyResult = readIndex(sectionOf(SectionType::KeyIndex), keyIndex, keyIndexKeyed);
        recordResult =
            readIndex(sectionOf(SectionType::RecordIndex), recordIndex, recordIndexKeyed);
        // Both indexes failing at their first block: the key is not the file's.
        keyFailed = keyIndexKeyed && recordIndexKeyed;
    }
    if (keyFailed)
        return registered ? OpenError::WrongCode : OpenError::RegistrationNeeded;
    if (keyResult != OpenError::None || recordResult != OpenError::None)
        return OpenError::Damaged;

    // Keyword-block index: per block its entry count, first and last keyword (a 2-byte
    // length and the text with its terminator), framed size and decoded size (4 bytes each).
    const Section& keyData = sectionOf(SectionType::KeyData);
    ByteCursor cursor(keyIndex.data(), keyIndex.size());
    s.keyBlocks.reserve(std::min<std::size_t>(keyData.blockCount, keyIndex.size() / 16));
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
            !cursor.Be32(decoded) || framed < 8 || s.keyBlocks.size() >= keyData.blockCount) {
            return OpenError::Damaged;
        }
        Impl::KeyBlockHandle block;
        block.position = filePos + 8;
        block.storedSize = framed - 8;
        block.decodedSize = decoded;
        block.entries = count;
        filePos += framed;
        if (filePos > keyData.blocksPos + keyData.blocksSize)
            return OpenError::Damaged;
        entries += count;
        const std::uint64_t reachable =
            std::min({block.decodedSize, ReachableSize(block.storedSize), kMaxDecodedBlockSize});
        capacity = SaturatingAdd(capacity, reachable / 9);
        s.keyBlocks.push_back(block);
        s.keyEntryEnd.push_back(entries);
    }
    if (s.keyBlocks.size() != keyData.blockCount ||
        filePos != keyData.blocksPos + keyData.blocksSize || entries > capacity) {
        return OpenError::Damaged;
    }
    s.entryCount = s.readableEntryCount = entries;

    // Record-block index: per block its framed size, then its decoded size (8 bytes each).
    const Section& recordData = sectionOf(SectionType::RecordData);
    if (recordIndex.size() != std::uint64_t{recordData.blockCount} * 16)
        return OpenError::Damaged;
    if (!SetRecordBlocks(recordIndex.data(), recordIndex.size(), recordData.blockCount,
                         recordData.blocksPos)) {
        return OpenError::Damaged;
    }
    std::uint64_t recordEnd = recordData.blocksPos;
    for (Impl::BlockHandle& block : s.recordBlocks) {
        // The index gives framed sizes; a handle starts past the frame.
        if (block.storedSize < 8)
            return OpenError::Damaged;
        block.position += 8;
        block.storedSize -= 8;
        recordEnd = block.position + block.storedSize;
    }
    if (recordEnd != recordData.blocksPos + recordData.blocksSize)
        return OpenError::Damaged;
    return OpenError::None;
}

std::int64_t CMdxReader::FindKeyBlock(std::uint64_t index, std::uint64_t& position) const {
    return m_bOpen ? FindPart(m_impl->s.keyEntryEnd, index, position) : -1;
}

std::int64_t CMdxReader::FindRecordBlock(std::uint64_t offset, std::uint64_t& position) const {
    return m_bOpen ? FindPart(m_impl->s.recordDecodedEnd, offset, position) : -1;
}

std::uint64_t CMdxReader::GetRecordBlockDecodedSize(std::uint64_t n) const {
    const auto& blocks = m_impl->s.recordBlocks;
    return n < blocks.size() ? blocks[n].decodedSize : 0;
}

// Reads, decodes and checks one block. Damaged: it does not decode or fails its checksum;
// Unreadable: it lies (partly) outside the file or no memory could be had for it.
DecodeResult CMdxReader::Impl::ReadBlock(const BlockHandle& handle, Block& out) {
    out = {};
    if (handle.storedSize > 0xFFFFFFFFu || !InFile(handle.position, handle.storedSize))
        return DecodeResult::Unreadable;
    const auto size = static_cast<std::size_t>(handle.storedSize);
    if (s.v3) {
        // The frame before the block repeats its decoded and stored sizes.
        std::uint8_t frame[8];
        if (handle.position < 8 || !ReadAt(handle.position - 8, frame, 8))
            return DecodeResult::Unreadable;
        if (ReadBe32(frame) != handle.decodedSize || ReadBe32(frame + 4) != handle.storedSize ||
            size < 8)
            return DecodeResult::Damaged;
    }
    std::unique_ptr<std::uint8_t[]> stored;
    if (AllocateBuffer(size, stored) != DecodeResult::Ok)
        return DecodeResult::Unreadable;
    file.Seek64(static_cast<std::int64_t>(handle.position), CLargeFile::begin);
    if (!ReadExact(stored.get(), size))
        return DecodeResult::Unreadable;
    if (s.v3)
        return DecodeBlockV3(std::move(stored), size, handle.decodedSize, s.contentKey, out);
    const std::uint32_t expected = size >= 8 ? ReadBe32(stored.get() + 4) : 0;
    // A zlib stream ends with the Adler-32 of its decoded bytes, which inflate verifies; when
    // the block's checksum word is that same value, a second pass would give the same answer.
    const bool trailerMatches = size >= 12 && ReadBe32(stored.get() + size - 4) == expected;
    bool streamChecked = false;
    const DecodeResult result =
        DecodeBlock(std::move(stored), size, handle.decodedSize, out, &streamChecked);
    if (result == DecodeResult::Unreadable)
        return result;
    if (result == DecodeResult::Ok &&
        ((streamChecked && trailerMatches) || Adler32(1, out.data, out.length) == expected)) {
        return DecodeResult::Ok;
    }
    out = {};
    return DecodeResult::Damaged;
}

void CMdxReader::Fault(LookupFault fault) {
    m_lastFault = fault;
    ++m_faultCounts[static_cast<std::size_t>(fault)];
}

bool CMdxReader::LoadKeyBlock(std::int64_t n) {
    Impl& d = *m_impl;
    Impl::KeyCache& cache = d.s.keys;
    if (n == cache.block)
        return true;
    cache = {};
    if (n < 0 || static_cast<std::uint64_t>(n) >= d.s.keyBlocks.size()) {
        Fault(LookupFault::OutOfRange);
        return false;
    }
    ++m_nKeyBlockLoads;
    const DecodeResult result = d.ReadBlock(d.s.keyBlocks[static_cast<std::size_t>(n)], cache.data);
    if (result != DecodeResult::Ok) {
        Fault(result == DecodeResult::Damaged ? LookupFault::KeyBlock : LookupFault::Unreadable);
        return false;
    }
    cache.block = n;
    // Entries: a record offset, the keyword and its terminator; a keyword without
    // terminator is dropped with whatever follows.
    const std::size_t numberSize = d.s.wide ? 8 : 4;
    const std::uint8_t* data = cache.data.data;
    const std::size_t length = cache.data.length;
    // As many starts as the descriptor announces, as far as the block can hold them.
    const std::size_t smallest = numberSize + (d.s.utf16 ? 2 : 1);
    cache.starts.reserve(static_cast<std::size_t>(
        std::min<std::uint64_t>(d.s.keyBlocks[static_cast<std::size_t>(n)].entries,
                                length / smallest) +
        1));
    std::size_t pos = 0;
    while (pos < length && length - pos > numberSize) {
        const std::size_t end = FindTerminator(data, length, pos + numberSize, d.s.utf16);
        if (end == std::string_view::npos)
            break;
        cache.starts.push_back(static_cast<std::uint32_t>(pos));
        pos = end + (d.s.utf16 ? 2 : 1);
    }
    cache.starts.push_back(static_cast<std::uint32_t>(pos));
    return true;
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
    std::uint64_t recordLength = 0;
    return GetKeywordText(index, recordOffset, recordLength);
}

std::string_view CMdxReader::GetKeywordText(std::uint64_t index, std::uint64_t& recordOffset,
                                            std::uint64_t& recordLength) {
    const char* keyword = nullptr;
    std::size_t keywordLength = 0;
    if (!FindKeyEntry(index, keyword, keywordLength, recordOffset, recordLength))
        return {};
    return std::string_view(keyword, keywordLength);
}

bool CMdxReader::FindKeyEntry(std::uint64_t index, const char*& keyword, std::size_t& keywordLength,
                              std::uint64_t& recordOffset, std::uint64_t& recordLength) {
    if (index >= GetEntryCount()) {
        Fault(LookupFault::OutOfRange);
        return false;
    }
    std::uint64_t position = 0;
    const std::int64_t n = FindKeyBlock(index, position);
    if (n < 0) {
        Fault(LookupFault::OutOfRange);
        return false;
    }
    if (!LoadKeyBlock(n))
        return false;
    const Impl& d = *m_impl;
    const auto& starts = d.s.keys.starts;
    if (position + 1 >= starts.size()) {
        Fault(LookupFault::OutOfRange);
        return false;
    }
    const std::uint8_t* data = d.s.keys.data.data;
    const auto k = static_cast<std::size_t>(position);
    const std::size_t numberSize = d.s.wide ? 8 : 4;
    auto offsetAt = [&](std::size_t at) {
        return d.s.wide ? ReadBe64(data + at) : ReadBe32(data + at);
    };
    recordOffset = offsetAt(starts[k]);
    recordLength = k + 2 < starts.size() ? offsetAt(starts[k + 1]) - recordOffset : 0;
    keyword = reinterpret_cast<const char*>(data + starts[k] + numberSize);
    keywordLength = starts[k + 1] - starts[k] - numberSize - (d.s.utf16 ? 2 : 1);
    m_lastFault = LookupFault::None;
    return true;
}

void CMdxReader::SetRecordCacheBlocks(std::size_t blocks) {
    m_nRecordCacheBlocks = std::clamp<std::size_t>(blocks, 1, kRecordCacheBlocks);
}

void CMdxReader::ReleaseRecordBlocks() {
    m_impl->s.records.clear();
    m_impl->s.records.shrink_to_fit();
}

bool CMdxReader::LoadRecordBlock(std::uint64_t offset, std::uint64_t& position,
                                 const std::uint8_t*& data, std::size_t& length) {
    Impl& d = *m_impl;
    Impl::Parsed& s = d.s;
    const std::int64_t n = FindRecordBlock(offset, position);
    if (n < 0) {
        Fault(LookupFault::OutOfRange);
        return false;
    }
    // Once the bound is reached the file is taken as hostile: no record is handed out.
    if (s.budgetSpent) {
        Fault(LookupFault::DecodeBudget);
        return false;
    }
    auto& slots = s.records;
    // A block may decode to less than its index says: the offset must lie in what it holds.
    auto handOut = [&](const Block& block) {
        if (position >= block.length) {
            Fault(LookupFault::OutOfRange);
            return false;
        }
        data = block.data;
        length = block.length;
        return true;
    };
    for (Impl::RecordCacheSlot& slot : slots) {
        if (slot.block == n) {
            slot.lastUse = ++s.useClock;
            return handOut(slot.data);
        }
    }
    const Impl::BlockHandle& handle = s.recordBlocks[static_cast<std::size_t>(n)];
    // Records that jump between blocks could make every lookup decode a block again; the
    // decoding of one open is bounded.
    const std::uint64_t cost = std::min(handle.decodedSize, ReachableSize(handle.storedSize));
    const std::uint64_t budget = cost <= kSmallRecordBlock ? s.smallBlockBudget : s.decodeBudget;
    if (s.recordBytesDecoded > budget || cost > budget - s.recordBytesDecoded) {
        s.budgetSpent = true;
        s.records.clear();
        Fault(LookupFault::DecodeBudget);
        if (m_onBudgetSpent)
            m_onBudgetSpent();
        return false;
    }
    // Make room: the least recently used block goes when the cache is full or the other
    // blocks would hold more than the byte limit with this one.
    std::uint64_t held = 0;
    for (const auto& slot : slots)
        held += slot.data.length;
    while (!slots.empty() &&
           (slots.size() >= m_nRecordCacheBlocks || held + cost > kRecordCacheBytes)) {
        auto oldest =
            std::min_element(slots.begin(), slots.end(),
                             [](const auto& a, const auto& b) { return a.lastUse < b.lastUse; });
        held -= oldest->data.length;
        slots.erase(oldest);
    }
    ++m_nRecordBlockLoads;
    Impl::RecordCacheSlot slot;
    const DecodeResult result = d.ReadBlock(handle, slot.data);
    if (result != DecodeResult::Ok) {
        Fault(result == DecodeResult::Damaged ? LookupFault::RecordBlock : LookupFault::Unreadable);
        return false;
    }
    s.recordBytesDecoded += slot.data.length;
    slot.block = n;
    slot.lastUse = ++s.useClock;
    slots.push_back(std::move(slot));
    return handOut(slots.back().data);
}

const char* CMdxReader::GetRecord(std::uint64_t offset) {
    return GetRecordText(offset).data();
}

std::string_view CMdxReader::GetRecordText(std::uint64_t offset) {
    std::uint64_t position = 0;
    const std::uint8_t* data = nullptr;
    std::size_t length = 0;
    if (!LoadRecordBlock(offset, position, data, length))
        return {};
    const auto start = static_cast<std::size_t>(position);
    // The text form promises a terminator inside the block.
    const std::size_t end = FindTerminator(data, length, start, m_impl->s.utf16);
    if (end == std::string_view::npos) {
        Fault(LookupFault::OutOfRange);
        return {};
    }
    m_lastFault = LookupFault::None;
    return std::string_view(reinterpret_cast<const char*>(data + start), end - start);
}

const char* CMdxReader::GetRecord(std::uint64_t offset, std::uint64_t& length) {
    std::uint64_t position = 0;
    const std::uint8_t* data = nullptr;
    std::size_t blockLength = 0;
    if (!LoadRecordBlock(offset, position, data, blockLength))
        return nullptr;
    const std::uint64_t rest = blockLength - position;
    if (length == 0 || length > rest)
        length = rest;
    m_lastFault = LookupFault::None;
    return reinterpret_cast<const char*>(data + position);
}

}  // namespace lexivert
