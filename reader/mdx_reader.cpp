// SPDX-License-Identifier: GPL-3.0-or-later
#include "reader/mdx_reader.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

#include "reader/block_codec.h"
#include "reader/byte_cursor.h"
#include "reader/header.h"
#include "reader/inflate.h"
#include "reader/layout.h"
#include "reader/mdict_keys.h"
#include "io/system_error.h"

namespace lexivert {

namespace {

// Fixed part of the key of the key-block-info scramble.
constexpr std::uint8_t kScrambleKeyConstant[4] = {0x95, 0x36, 0x00, 0x00};  // 0x3695, LE

static_assert(CMdxReader::kMaxDecodedBlockSize == kMaxBlockDecodedSize);

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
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

// The layout of no file: what a closed reader shows.
const std::shared_ptr<const Layout>& NoLayout() {
    static const std::shared_ptr<const Layout> empty = std::make_shared<const Layout>();
    return empty;
}

// The header section at the start of the file: its length, its text, and the text's Adler-32
// (little-endian). The text starts with '<' (UTF-16LE, or UTF-8 for engine 3.0) after
// optional white space; anything else is no dictionary, whatever its length field says.
OpenError ReadHeader(const InputFile& input, Header& header) {
    std::uint8_t word[4];
    const std::size_t got = input.file.ReadAt(0, word, sizeof word);
    if (got == 0 && input.length == 0)
        return OpenError::EmptyFile;
    if (got != sizeof word)
        return OpenError::NotMdict;
    ByteCursor sizeWord(word, sizeof word);
    std::uint32_t headerSize = 0;
    sizeWord.Be32(headerSize);
    std::uint8_t sniff[64] = {};
    const std::size_t sniffed = input.file.ReadAt(4, sniff, sizeof sniff);
    std::size_t first = 0;
    while (first < sniffed &&
           (sniff[first] == ' ' || sniff[first] == '\t' || sniff[first] == '\r' ||
            sniff[first] == '\n' || sniff[first] == 0 || sniff[first] == 0xEF ||
            sniff[first] == 0xBB || sniff[first] == 0xBF || sniff[first] == 0xFF ||
            sniff[first] == 0xFE)) {
        ++first;
    }
    const bool looksLikeHeader = first < sniffed && sniff[first] == '<';
    if (!input.Contains(4, std::uint64_t{headerSize} + 4))
        return looksLikeHeader ? OpenError::DamagedHeader : OpenError::NotMdict;
    if (!looksLikeHeader)
        return OpenError::NotMdict;
    std::vector<std::uint8_t> text(headerSize);
    if (!input.ReadAt(4, text.data(), headerSize) || !input.ReadAt(4 + std::uint64_t{headerSize}, word, 4))
        return OpenError::DamagedHeader;
    ByteCursor sumWord(word, sizeof word);
    std::uint32_t checksum = 0;
    sumWord.Le32(checksum);
    // Engine 1.2 and 2.0 write UTF-16LE text (its second byte is zero, or it starts with the
    // byte-order mark FF FE, which no UTF-8 text does), engine 3.0 UTF-8.
    const bool utf16 = headerSize >= 2 && (text[1] == 0 || (text[0] == 0xFF && text[1] == 0xFE));
    const bool matches = checksum == CMdxReader::Adler32(1, text.data(), headerSize);
    header = Header(std::move(text), !utf16);
    return matches ? OpenError::None : OpenError::HeaderChecksum;
}

// Whether the stored text of an engine-3.0 header is its root element, <ZDB...>.
bool IsV3Root(const Header& header) {
    const auto& stored = header.Stored();
    std::string_view text(reinterpret_cast<const char*>(stored.data()), stored.size());
    while (!text.empty() && IsBlank(text[0]))
        text.remove_prefix(1);
    if (text.starts_with("\xEF\xBB\xBF"))
        text.remove_prefix(3);
    return text.starts_with("<ZDB");
}

// Whether an engine-1.2/2.0 header's root element is <Dictionary...> or <Library_Data...>.
bool IsLegacyRoot(const Header& header) {
    std::string_view root = header.Text();
    for (;;) {
        if (!root.empty() && IsBlank(root[0]))
            root.remove_prefix(1);
        else if (root.starts_with("\xEF\xBB\xBF"))
            root.remove_prefix(3);
        else
            break;
    }
    return root.starts_with("<Dictionary") || root.starts_with("<Library_Data");
}

}  // namespace

struct CMdxReader::Impl {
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

    // The file and what was read from it, shared with the readers Share makes; never null.
    std::shared_ptr<const Layout> layout = NoLayout();
    std::shared_ptr<InputFile> input;
    // This reader's own caches and its decoding since the open.
    KeyCache keys;
    std::vector<RecordCacheSlot> records;
    std::uint64_t useClock = 0;
    std::uint64_t recordBytesDecoded = 0;
    bool budgetSpent = false;

    // Forgets the file: the layout, the caches and the decoding counted. The file is closed
    // (reporting an error) when no other reader shares it.
    void Reset(std::shared_ptr<const Layout> kept = NoLayout()) {
        layout = std::move(kept);
        keys = {};
        records.clear();
        records.shrink_to_fit();
        useClock = recordBytesDecoded = 0;
        budgetSpent = false;
        std::shared_ptr<InputFile> file = std::move(input);
        if (file && file.use_count() == 1)
            file->file.Close();
    }
};

namespace {

const char* OpenErrorTextOf(OpenError error) {
    switch (error) {
        case OpenError::None:
            return "";
        case OpenError::CannotOpen:
            return Tr("无法打开文件");
        case OpenError::NotAFile:
            return Tr("这不是普通文件");
        case OpenError::EmptyFile:
            return Tr("文件是空的");
        case OpenError::NotMdict:
            return Tr("这不是MDict词典文件");
        case OpenError::HeaderChecksum:
            return Tr("文件头校验错误，文件已损坏");
        case OpenError::DamagedHeader:
            return Tr("文件头不完整或已损坏");
        case OpenError::Damaged:
            return Tr("词典索引已损坏或文件不完整");
        case OpenError::UnsupportedVersion:
            return Tr("不支持的词典格式");
        case OpenError::RegistrationNeeded:
            return Tr("这是注册词典");
        case OpenError::WrongCode:
            return Tr("注册码不正确");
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
        return Tr("电子邮件地址");
    if (lower == "deviceid")
        return Tr("设备号");
    if (registerBy.empty())
        return Tr("用户标识");
    return Format(Tr("用户标识（%1）"), registerBy);
}

std::string CMdxReader::GetOpenErrorText() const {
    std::string text = OpenErrorTextOf(m_openError);
    switch (m_openError) {
        case OpenError::CannotOpen:
            text = Format(Tr("%1：%2"), text, SystemErrorText(m_nOpenSystemError));
            break;
        case OpenError::UnsupportedVersion:
            if (!m_strOpenDetail.empty())
                text = Format(Tr("%1（%2）"), text, m_strOpenDetail);
            break;
        case OpenError::RegistrationNeeded:
            text = Format(Tr("%1，需要注册码和注册时使用的%2"), text, RegisterByName(m_strRegisterBy));
            break;
        case OpenError::WrongCode:
            text = Format(Tr("%1，或与给出的%2不符；需要注册时使用的注册码和%2"), text,
                          RegisterByName(m_strRegisterBy));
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
            return Tr("超出词典范围");
        case LookupFault::Unreadable:
            return Tr("数据不完整或内存不足");
        case LookupFault::KeyBlock:
            return Tr(kKeyBlockChecksumMessage);
        case LookupFault::RecordBlock:
            return Tr(kRecordBlockChecksumMessage);
        case LookupFault::DecodeBudget:
            return Tr("正文数据的排列顺序异常：解码量已远超整个文件，不再读取正文");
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
    ByteCursor cursor(static_cast<const std::uint8_t*>(bigEndianBytes), 8);
    std::uint64_t value = 0;
    cursor.Be64(value);
    return value;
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
    return m_impl->layout->header.Utf16();
}

const std::shared_ptr<const Layout>& CMdxReader::GetLayout() const {
    return m_impl->layout;
}

std::uint64_t CMdxReader::GetFileLength() const {
    return m_bOpen ? m_impl->input->length : 0;
}

std::uint64_t CMdxReader::GetBlocksOutsideFile() const {
    if (!m_bOpen) {
        return 0;
    }
    const Layout& layout = *m_impl->layout;
    const InputFile& input = *m_impl->input;
    std::uint64_t outside = 0;
    for (const BlockHandle& block : layout.keyBlocks) {
        outside += !input.Contains(block.position, block.storedSize);
    }
    for (const BlockHandle& block : layout.recordBlocks) {
        outside += !input.Contains(block.position, block.storedSize);
    }
    return outside;
}

std::uint64_t CMdxReader::GetEntryCount() const {
    return m_bOpen ? m_impl->layout->readableEntryCount : 0;
}

std::uint64_t CMdxReader::GetKeyBlockCount() const {
    return m_impl->layout->keyBlocks.size();
}

std::uint64_t CMdxReader::GetRecordBlockCount() const {
    return m_impl->layout->recordBlocks.size();
}

bool CMdxReader::IsDecodeBudgetSpent() const {
    return m_impl->budgetSpent;
}

std::uint64_t CMdxReader::GetCachedBytes() const {
    const Impl& d = *m_impl;
    std::uint64_t bytes = d.keys.data.length + d.keys.starts.capacity() * sizeof(std::uint32_t);
    for (const auto& slot : d.records)
        bytes += slot.data.length;
    return bytes;
}

std::uint64_t CMdxReader::GetRecordBytesDecoded() const {
    return m_impl->recordBytesDecoded;
}

bool CMdxReader::Open(const std::string& path) {
    Close();
    m_impl->Reset();  // the header kept from a refused open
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
    auto input = std::make_shared<InputFile>();
    auto layout = std::make_shared<Layout>();
    // A file error thrown on the way leaves the reader closed: `input` closes its
    // descriptor quietly, so that the error thrown is the one reported.
    m_openError = OpenImpl(path, *input, *layout);
    if (m_openError == OpenError::None) {
        layout->SetDecodeBudget();
        m_impl->layout = std::move(layout);
        m_impl->input = std::move(input);
        m_bOpen = true;
        return true;
    }
    // A file refused for its registration keeps its header text, so that the caller can
    // show what the header says (the title, what the code is bound to).
    if (RefusedForRegistration()) {
        auto kept = std::make_shared<Layout>();
        kept->header = std::move(layout->header);
        m_impl->layout = std::move(kept);
    }
    input->file.Close();
    return false;
}

std::unique_ptr<CMdxReader> CMdxReader::Share() const {
    auto reader = std::make_unique<CMdxReader>();
    if (!m_bOpen)
        return reader;
    reader->m_impl->layout = m_impl->layout;
    reader->m_impl->input = m_impl->input;
    reader->m_bOpen = true;
    reader->m_nEncoding = m_nEncoding;
    reader->m_nEngineVersion = m_nEngineVersion;
    reader->m_nEncrypted = m_nEncrypted;
    reader->m_strRegisterBy = m_strRegisterBy;
    reader->m_strHeaderRegCode = m_strHeaderRegCode;
    return reader;
}

void CMdxReader::Close() {
    m_styles.clear();
    if (!m_bOpen)
        return;
    m_bOpen = false;
    m_impl->Reset();
}

OpenError CMdxReader::OpenFile(const std::string& path, InputFile& input) {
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
    if (!input.file.Open(path, CLargeFile::modeRead, &error)) {
        m_nOpenSystemError = error;
        return OpenError::CannotOpen;
    }
    input.length = input.file.GetLength64();
    return OpenError::None;
}

OpenError CMdxReader::OpenImpl(const std::string& path, InputFile& input, Layout& layout) {
    if (const OpenError e = OpenFile(path, input); e != OpenError::None)
        return e;
    if (const OpenError e = ReadHeader(input, layout.header); e != OpenError::None)
        return e;
    const std::uint64_t headerEnd = 8 + std::uint64_t{layout.header.Stored().size()};
    if (layout.header.StoredAsUtf8()) {
        if (!IsV3Root(layout.header))
            return OpenError::NotMdict;
        if (const OpenError e = ReadV3Facts(layout); e != OpenError::None)
            return e;
        return ParseV3Layout(input, {m_strUserId, m_strRegCode, headerEnd}, layout);
    }
    if (!IsLegacyRoot(layout.header))
        return OpenError::NotMdict;
    if (const OpenError e = ReadLegacyFacts(layout); e != OpenError::None)
        return e;
    const LegacyLayoutParams params{m_nEngineVersion == EngineVersion::V20,
                                    m_nEncoding == TextEncoding::Utf16,
                                    m_nEncrypted,
                                    m_strUserId,
                                    m_strRegCode,
                                    headerEnd};
    OpenError result = ParseLegacyLayout(input, params, layout);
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

// Engine 1.2/2.0: the engine version, encoding, encryption and registration the header names.
OpenError CMdxReader::ReadLegacyFacts(const Layout& layout) {
    const Header& header = layout.header;
    const std::string& text = header.Text();
    auto attribute = [&](std::string_view name) { return header.Attribute(name).value_or(""); };
    auto contains = [&](std::string_view needle) {
        return text.find(needle) != std::string::npos;
    };
    // The engine version is a plain substring search, first match wins, of the
    // RequiredEngineVersion attribute, or of GeneratedByEngineVersion when the header names
    // only that one.
    const std::string versionName =
        attribute("RequiredEngineVersion").empty() && !attribute("GeneratedByEngineVersion").empty()
            ? "GeneratedByEngineVersion"
            : "RequiredEngineVersion";
    if (contains(versionName + "=\"2.0\"")) {
        m_nEngineVersion = EngineVersion::V20;
    } else if (contains(versionName + "=\"1.2\"")) {
        m_nEngineVersion = EngineVersion::V12;
    } else if (const std::string named = attribute(versionName); !named.empty()) {
        m_strOpenDetail = Format(Tr("引擎版本%1"), named);
    }
    // The encoding by its name in any spelling; an empty or absent one keeps UTF-16, and so
    // does an unknown one, which is named in the reason when the index does not read so.
    if (const std::string named = attribute("Encoding"); !named.empty()) {
        if (const auto encoding = EncodingByName(named)) {
            m_nEncoding = *encoding;
        } else {
            m_strOpenDetail += (m_strOpenDetail.empty() ? "" : Tr("，")) + Format(Tr("编码%1"), named);
        }
    }
    if (contains("Encrypted=\"2\"")) {
        m_nEncrypted = kEncryptedKeyInfo;
    } else if (contains("Encrypted=\"3\"")) {
        m_nEncrypted = kEncryptedKeyInfo | kEncryptedRegistered;
    } else if (contains("Encrypted=\"1\"") || contains("Encrypted=\"Yes\"")) {
        m_nEncrypted = kEncryptedRegistered;
    }
    m_strRegisterBy = attribute("RegisterBy");
    if (const std::string code = attribute("RegCode"); ParseRegistrationCode(code))
        m_strHeaderRegCode = code;
    return OpenError::None;
}

// Engine 3.0 up to (not including) 4, in UTF-8, and the registration the header names.
OpenError CMdxReader::ReadV3Facts(const Layout& layout) {
    const Header& header = layout.header;
    m_nEncoding = TextEncoding::Utf8;
    std::string version = header.Attribute("RequiredEngineVersion").value_or("");
    if (version.empty())
        version = header.Attribute("GeneratedByEngineVersion").value_or("");
    if (!version.starts_with("3.") && version != "3") {
        m_strOpenDetail = version.empty() ? std::string(Tr("引擎版本未知")) : Format(Tr("引擎版本%1"), version);
        return OpenError::UnsupportedVersion;
    }
    m_nEngineVersion = EngineVersion::V30;
    if (const auto encoding = header.Attribute("Encoding");
        encoding && !encoding->empty() && EncodingByName(*encoding) != TextEncoding::Utf8) {
        m_strOpenDetail = Format(Tr("编码%1"), *encoding);
        return OpenError::UnsupportedVersion;
    }
    m_strRegisterBy = header.Attribute("RegisterBy").value_or("");
    if (const auto code = header.Attribute("RegCode"); code && ParseRegistrationCode(*code))
        m_strHeaderRegCode = *code;
    return OpenError::None;
}

std::int64_t CMdxReader::FindRecordBlock(std::uint64_t offset, std::uint64_t& position) const {
    return m_bOpen ? m_impl->layout->FindRecordBlock(offset, position) : -1;
}

std::uint64_t CMdxReader::GetRecordBlockDecodedSize(std::uint64_t n) const {
    const auto& blocks = m_impl->layout->recordBlocks;
    return n < blocks.size() ? blocks[n].decodedSize : 0;
}

void CMdxReader::Fault(LookupFault fault) {
    m_lastFault = fault;
    ++m_faultCounts[static_cast<std::size_t>(fault)];
}

bool CMdxReader::LoadKeyBlock(std::int64_t n) {
    Impl& d = *m_impl;
    const Layout& layout = *d.layout;
    Impl::KeyCache& cache = d.keys;
    if (n == cache.block)
        return true;
    cache = {};
    if (n < 0 || static_cast<std::uint64_t>(n) >= layout.keyBlocks.size()) {
        Fault(LookupFault::OutOfRange);
        return false;
    }
    ++m_nKeyBlockLoads;
    const KeyBlockHandle& handle = layout.keyBlocks[static_cast<std::size_t>(n)];
    const DecodeResult result = layout.ReadBlock(*d.input, handle, cache.data);
    if (result != DecodeResult::Ok) {
        Fault(result == DecodeResult::Damaged ? LookupFault::KeyBlock : LookupFault::Unreadable);
        return false;
    }
    cache.block = n;
    // Entries: a record offset, the keyword and its terminator; a keyword without
    // terminator is dropped with whatever follows.
    const std::size_t numberSize = layout.wide ? 8 : 4;
    const std::uint8_t* data = cache.data.data;
    const std::size_t length = cache.data.length;
    // As many starts as the descriptor announces, as far as the block can hold them.
    const std::size_t smallest = numberSize + (layout.utf16 ? 2 : 1);
    cache.starts.reserve(
        static_cast<std::size_t>(std::min<std::uint64_t>(handle.entries, length / smallest) + 1));
    std::size_t pos = 0;
    while (pos < length && length - pos > numberSize) {
        const std::size_t end = FindTerminator(data, length, pos + numberSize, layout.utf16);
        if (end == std::string_view::npos)
            break;
        cache.starts.push_back(static_cast<std::uint32_t>(pos));
        pos = end + (layout.utf16 ? 2 : 1);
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
    const Impl& d = *m_impl;
    const Layout& layout = *d.layout;
    std::uint64_t position = 0;
    const std::int64_t n = layout.FindKeyBlock(index, position);
    if (n < 0) {
        Fault(LookupFault::OutOfRange);
        return false;
    }
    if (!LoadKeyBlock(n))
        return false;
    const auto& starts = d.keys.starts;
    if (position + 1 >= starts.size()) {
        Fault(LookupFault::OutOfRange);
        return false;
    }
    const std::uint8_t* data = d.keys.data.data;
    const std::size_t length = d.keys.data.length;
    const auto k = static_cast<std::size_t>(position);
    const std::size_t numberSize = layout.wide ? 8 : 4;
    // Each start lies at least a number and a terminator before the block's end.
    auto offsetAt = [&](std::size_t at) {
        ByteCursor cursor(data + at, length - at);
        std::uint64_t value = 0;
        cursor.Number(layout.wide, value);
        return value;
    };
    recordOffset = offsetAt(starts[k]);
    recordLength = k + 2 < starts.size() ? offsetAt(starts[k + 1]) - recordOffset : 0;
    keyword = reinterpret_cast<const char*>(data + starts[k] + numberSize);
    keywordLength = starts[k + 1] - starts[k] - numberSize - (layout.utf16 ? 2 : 1);
    m_lastFault = LookupFault::None;
    return true;
}

void CMdxReader::SetRecordCacheBlocks(std::size_t blocks) {
    m_nRecordCacheBlocks = std::clamp<std::size_t>(blocks, 1, kRecordCacheBlocks);
}

void CMdxReader::ReleaseRecordBlocks() {
    m_impl->records.clear();
    m_impl->records.shrink_to_fit();
}

void CMdxReader::DiscardRecordBytes(const char* data, std::size_t length) {
    const auto* begin = reinterpret_cast<const std::uint8_t*>(data);
    for (Impl::RecordCacheSlot& slot : m_impl->records) {
        const std::uint8_t* const start = slot.data.data;
        if (start == nullptr || begin < start || length > slot.data.length ||
            static_cast<std::size_t>(begin - start) > slot.data.length - length) {
            continue;
        }
        slot.block = -1;  // never found again; it goes with the next eviction or release
        if (slot.data.buffer == nullptr) {
            return;
        }
        // The same bytes through the owned buffer, from the first page boundary on.
        std::uint8_t* const bytes =
            slot.data.buffer.get() + (start - slot.data.buffer.get()) + (begin - start);
        const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        const std::size_t skip = (page - reinterpret_cast<std::uintptr_t>(bytes) % page) % page;
        const std::size_t span = length > skip ? (length - skip) / page * page : 0;
        if (span != 0) {
            // Only hints: the pages are never read again either way. Without the first, the
            // kernel may fill the freed pages again to make huge pages of the block.
            ::madvise(bytes + skip, span, MADV_NOHUGEPAGE);
            ::madvise(bytes + skip, span, MADV_DONTNEED);
        }
        return;
    }
}

bool CMdxReader::LoadRecordBlock(std::uint64_t offset, std::uint64_t& position,
                                 const std::uint8_t*& data, std::size_t& length) {
    Impl& d = *m_impl;
    const Layout& layout = *d.layout;
    const std::int64_t n = FindRecordBlock(offset, position);
    if (n < 0) {
        Fault(LookupFault::OutOfRange);
        return false;
    }
    // Once the bound is reached the file is taken as hostile: no record is handed out.
    if (d.budgetSpent) {
        Fault(LookupFault::DecodeBudget);
        return false;
    }
    auto& slots = d.records;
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
            slot.lastUse = ++d.useClock;
            return handOut(slot.data);
        }
    }
    const BlockHandle& handle = layout.recordBlocks[static_cast<std::size_t>(n)];
    // Records that jump between blocks could make every lookup decode a block again; the
    // decoding of one open is bounded.
    const std::uint64_t cost = std::min(handle.decodedSize, ReachableSize(handle.storedSize));
    const std::uint64_t budget =
        cost <= kSmallRecordBlock ? layout.smallBlockBudget : layout.decodeBudget;
    if (d.recordBytesDecoded > budget || cost > budget - d.recordBytesDecoded) {
        d.budgetSpent = true;
        d.records.clear();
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
    const DecodeResult result = layout.ReadBlock(*d.input, handle, slot.data);
    if (result != DecodeResult::Ok) {
        Fault(result == DecodeResult::Damaged ? LookupFault::RecordBlock : LookupFault::Unreadable);
        return false;
    }
    d.recordBytesDecoded += slot.data.length;
    slot.block = n;
    slot.lastUse = ++d.useClock;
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
    const std::size_t end = FindTerminator(data, length, start, m_impl->layout->utf16);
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
