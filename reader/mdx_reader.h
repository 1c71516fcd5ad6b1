// SPDX-License-Identifier: GPL-3.0-or-later
// Reader of one MDict file (.mdx dictionary or .mdd resource archive) of engine 1.2, 2.0 or
// 3.0, registered or not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "io/i18n.h"
#include "io/large_file.h"
#include "text/style_table.h"
#include "text/text_encoding.h"

namespace lexivert {

// The layout a file is read in. Unknown stands for a header that names no engine version
// we know; such a file is read in the 1.2 layout.
enum class EngineVersion : int { Unknown = 0, V12 = 12, V20 = 20, V30 = 30 };

// Why Open refused a file.
enum class OpenError {
    None,
    CannotOpen,  // the system refused (GetOpenSystemError holds errno)
    NotAFile,    // a directory, device or pipe
    EmptyFile,
    NotMdict,            // no MDict header at the start
    HeaderChecksum,      // the header text fails its checksum
    DamagedHeader,       // the header is cut short or cannot be read
    Damaged,             // the indexes after the header cannot be read
    UnsupportedVersion,  // a header of an engine or encoding this reader does not know
    RegistrationNeeded,  // a registered dictionary and no code (or no user id) was given
    WrongCode,           // the code and user id given do not unlock the file
};

// Why the last lookup failed.
enum class LookupFault {
    None,
    OutOfRange,    // no such entry, offset or block
    Unreadable,    // cut short, or memory for the block could not be had
    KeyBlock,      // a key block does not decode or fails its checksum
    RecordBlock,   // a record block does not decode or fails its checksum
    DecodeBudget,  // the records ask for far more decoding than one pass over the file
};

// The reader shows nothing itself: Open and the lookups report what went wrong through their
// results (GetOpenError, GetLastFault), and the caller decides what to show.
struct InputFile;
struct Layout;

class CMdxReader {
  public:
    // Texts of the three checksum notices that callers show for a header that fails its
    // checksum (OpenError::HeaderChecksum) and for the KeyBlock and RecordBlock faults.
    static constexpr const char* kHeaderChecksumMessage = TrMark("MDX文件头校验错误！");
    static constexpr const char* kKeyBlockChecksumMessage = TrMark("关键词数据检验错误！");
    static constexpr const char* kRecordBlockChecksumMessage = TrMark("正文数据检验错误！");

    CMdxReader();
    virtual ~CMdxReader();
    CMdxReader(const CMdxReader&) = delete;
    CMdxReader& operator=(const CMdxReader&) = delete;

    // The user id and code (32 hex digits) that the next Open uses for a registered
    // dictionary; empty strings for none.
    void SetRegistration(std::string userId, std::string regCode);
    // Record blocks kept decoded at most (1 to kRecordCacheBlocks; default the most): a
    // reader that walks the records in file order needs only the one in use.
    void SetRecordCacheBlocks(std::size_t blocks);
    // Drops the decoded record blocks kept; the next lookup decodes its block again.
    void ReleaseRecordBlocks();
    // For a caller that takes a large record in pieces as it goes: the whole pages of
    // [data, data + length), which must lie in a record block this reader handed out, go back
    // to the system (they read as zeros afterwards), and the block is no longer handed out
    // (the next lookup in it decodes it again). Nothing happens for other bytes.
    void DiscardRecordBytes(const char* data, std::size_t length);

    // Opens `path` (UTF-8). False when the file cannot be opened or read as a dictionary;
    // GetOpenError then tells why. File-system errors after the open throw CFileException.
    bool Open(const std::string& path);
    // Another reader of the open file, for another thread: it shares this reader's file
    // descriptor and parsed layout, and has its own caches, lookup faults and decoding
    // bound (counted from zero, as after an Open; no budget handler and no style table).
    // Closed when this reader is. Either may be closed or destroyed first.
    std::unique_ptr<CMdxReader> Share() const;
    void Close();
    bool IsOpen() const { return m_bOpen; }

    // Why the last Open failed (None after a successful one), and the reason in Chinese,
    // without the file name and without a final full stop.
    OpenError GetOpenError() const { return m_openError; }
    // Whether the last Open refused the file only for its registration (a code needed, or a
    // wrong one); its header can then still be read.
    bool RefusedForRegistration() const {
        return m_openError == OpenError::RegistrationNeeded || m_openError == OpenError::WrongCode;
    }
    int GetOpenSystemError() const { return m_nOpenSystemError; }
    std::string GetOpenErrorText() const;
    // What the header of the last file opened or tried names: the kind of user id a
    // registration code is bound to (RegisterBy; may be empty), and its RegCode when that is
    // 32 hex digits (else empty). Kept after a failed Open.
    const std::string& GetRegisterBy() const { return m_strRegisterBy; }
    const std::string& GetHeaderRegCode() const { return m_strHeaderRegCode; }

    // Entries that can be looked up: the header's count, but never more than the key-block
    // descriptors list.
    std::uint64_t GetEntryCount() const;
    TextEncoding GetEncoding() const { return m_nEncoding; }
    // The style table of the open dictionary: empty unless the caller built it from
    // GetHeaderText (ParseStyleSheet) and handed it over.
    const StyleTable& GetStyleTable() const { return m_styles; }
    void SetStyleTable(StyleTable styles) { m_styles = std::move(styles); }

    // Keyword of entry `index` (NUL-terminated, in the file's encoding; two zero bytes for
    // UTF-16), valid until a keyword lookup moves to another key block or Close. Null on
    // failure. The form with a length also reports the record length (0 for the last entry
    // of a key block).
    const char* GetKeyword(std::uint64_t index, std::uint64_t& recordOffset);
    const char* GetKeyword(std::uint64_t index, std::uint64_t& recordOffset,
                           std::uint64_t& recordLength);
    // Record at `offset`; the text form is guaranteed to end with its terminator inside the
    // cached block (null otherwise). The form with a length replaces a length of 0 by the
    // bytes up to the end of the record block, and never hands out more than the block holds.
    // Pointers stay valid until the next record lookup or Close.
    const char* GetRecord(std::uint64_t offset);
    const char* GetRecord(std::uint64_t offset, std::uint64_t& length);

    // The same lookups as views: the keyword or record text without its terminator, with
    // the same lifetime and failures as GetKeyword / GetRecord (a view with a null data()
    // on failure). The keyword form with a length also reports the record length, as
    // GetKeyword does.
    std::string_view GetKeywordText(std::uint64_t index, std::uint64_t& recordOffset);
    std::string_view GetKeywordText(std::uint64_t index, std::uint64_t& recordOffset,
                                    std::uint64_t& recordLength);
    std::string_view GetRecordText(std::uint64_t offset);

    // Why the last lookup failed (None after one that succeeded). A budget fault stays until
    // Close: every later record lookup fails with it.
    LookupFault GetLastFault() const { return m_lastFault; }
    // Lookups since the last Open that failed with `fault`: a caller that makes several
    // lookups learns from the KeyBlock and RecordBlock counts whether any met a damaged block.
    std::uint64_t GetFaultCount(LookupFault fault) const {
        return m_faultCounts[static_cast<std::size_t>(fault)];
    }
    static const char* LookupFaultText(LookupFault fault);
    // Whether record lookups stopped for the decoding bound since the last Open, and what to
    // call when they do (once per open; the caller may end its run there).
    bool IsDecodeBudgetSpent() const;
    void SetDecodeBudgetHandler(std::function<void()> handler) {
        m_onBudgetSpent = std::move(handler);
    }

    static std::uint16_t SwapBytes16(std::uint16_t value);
    static std::uint32_t SwapBytes32(std::uint32_t value);
    static std::uint64_t SwapBytes64(const void* bigEndianBytes);
    static std::uint32_t Adler32(std::uint32_t start, const void* data, std::size_t length);

    // Details of the open file, for diagnostics and tools.
    int GetEngineVersion() const { return static_cast<int>(m_nEngineVersion); }  // 30, 20, 12, 0
    int GetEncrypted() const { return m_nEncrypted; }  // the header's Encrypted as a number
    std::uint64_t GetFileLength() const;  // bytes of the open file (0 when none is open)
    // Key and record blocks whose stored bytes, as the indexes declare them, do not all lie
    // in the file: a file cut short (0 when none is open).
    std::uint64_t GetBlocksOutsideFile() const;
    std::uint64_t GetKeyBlockCount() const;
    std::uint64_t GetRecordBlockCount() const;
    // The header text as UTF-16 code units (engine 3.0 headers are stored in UTF-8). After
    // an Open refused for the registration, the text of the file tried.
    std::u16string GetHeaderText() const;
    // Decoded size of record block `n` (0 when out of range), and the block holding
    // `offset` (-1 when none) with the offset's position inside it.
    std::uint64_t GetRecordBlockDecodedSize(std::uint64_t n) const;
    std::int64_t FindRecordBlock(std::uint64_t offset, std::uint64_t& position) const;
    // Number of times a key block / record block was read and decoded (for tests and
    // benchmarks), and the decoded bytes of record blocks since the last Open.
    std::uint64_t GetKeyBlockLoads() const { return m_nKeyBlockLoads; }
    std::uint64_t GetRecordBlockLoads() const { return m_nRecordBlockLoads; }
    std::uint64_t GetRecordBytesDecoded() const;
    // Bytes the reader's caches hold now: the decoded key block and its entry index, and the
    // decoded record blocks.
    std::uint64_t GetCachedBytes() const;

    // The parsed layout of the open file, shared by the readers Share makes.
    const std::shared_ptr<const Layout>& GetLayout() const;

    // Test hook: descrambles the data part of a stored key-block info in place.
    static void DecryptKeyBlockInfo(std::uint8_t* block, std::size_t storedSize);

    // Largest decoded size accepted for one block (key-block info, key block, record
    // block); a block that declares more fails like a block that does not decode.
    static constexpr std::uint64_t kMaxDecodedBlockSize = std::uint64_t{1} << 30;
    // Record blocks kept decoded at once, and the bytes they may hold together beyond the
    // one in use: a file whose records are not stored in keyword order still decodes each of
    // its small blocks about once.
    static constexpr std::size_t kRecordCacheBlocks = 64;
    static constexpr std::uint64_t kRecordCacheBytes = std::uint64_t{32} << 20;
    // Record decoding allowed in one open: this many passes over all record blocks plus a
    // fixed allowance; for blocks of up to kSmallRecordBlock bytes also this much per entry (a
    // caller that fetches records in another order than they are stored decodes about one
    // small block per entry). Past it, record lookups fail.
    static constexpr std::uint64_t kDecodePasses = 4;
    static constexpr std::uint64_t kDecodePerEntry = std::uint64_t{64} << 10;
    static constexpr std::uint64_t kSmallRecordBlock = std::uint64_t{1} << 20;
    static constexpr std::uint64_t kDecodeAllowance = std::uint64_t{16} << 20;

  private:
    struct Impl;
    // The steps of Open: the file, its header, the facts the header names, the layout.
    OpenError OpenImpl(const std::string& path, InputFile& input, Layout& layout);
    OpenError OpenFile(const std::string& path, InputFile& input);
    OpenError ReadLegacyFacts(const Layout& layout);
    OpenError ReadV3Facts(const Layout& layout);
    bool LoadKeyBlock(std::int64_t n);
    // Entry `index` of its (loaded) key block; false on failure.
    bool FindKeyEntry(std::uint64_t index, const char*& keyword, std::size_t& keywordLength,
                      std::uint64_t& recordOffset, std::uint64_t& recordLength);
    // The decoded record block holding `offset` and the offset's position in it, which lies
    // inside the block's data; false on failure.
    bool LoadRecordBlock(std::uint64_t offset, std::uint64_t& position, const std::uint8_t*& data,
                         std::size_t& length);
    // Records a lookup's failure.
    void Fault(LookupFault fault);

    std::unique_ptr<Impl> m_impl;
    bool m_bOpen = false;
    // Facts of the header of the last file opened or tried; kept after Close.
    TextEncoding m_nEncoding = TextEncoding::Utf16;
    EngineVersion m_nEngineVersion = EngineVersion::Unknown;
    int m_nEncrypted = 0;
    std::string m_strRegisterBy;
    std::string m_strHeaderRegCode;
    OpenError m_openError = OpenError::None;
    int m_nOpenSystemError = 0;
    std::string m_strOpenDetail;  // e.g. the engine version that is not supported
    // The registration the next Open uses.
    std::string m_strUserId;
    std::string m_strRegCode;
    LookupFault m_lastFault = LookupFault::None;
    // Failed lookups since the last Open, by fault.
    std::uint64_t m_faultCounts[static_cast<std::size_t>(LookupFault::DecodeBudget) + 1] = {};
    std::uint64_t m_nKeyBlockLoads = 0;
    std::uint64_t m_nRecordBlockLoads = 0;
    std::size_t m_nRecordCacheBlocks = kRecordCacheBlocks;
    StyleTable m_styles;
    std::function<void()> m_onBudgetSpent;
};

// The name of the kind of user id a header's RegisterBy names ("EMail": 电子邮件地址), in the
// chosen language.
std::string RegisterByName(std::string_view registerBy);

}  // namespace lexivert
