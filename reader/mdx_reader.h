// Reader of one MDict file (.mdx dictionary or .mdd resource archive).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "reader/large_file.h"
#include "reader/notice.h"
#include "text/style_table.h"
#include "text/text_encoding.h"

namespace lexivert {

class CMdxReader {
  public:
    // Texts of the three checksum notices.
    static constexpr const char* kHeaderChecksumMessage = "MDX文件头校验错误！";
    static constexpr const char* kKeyBlockChecksumMessage = "关键词数据检验错误！";
    static constexpr const char* kRecordBlockChecksumMessage = "正文数据检验错误！";

    // `notice` receives the checksum notices; null shows nothing.
    explicit CMdxReader(Notice* notice = nullptr);
    virtual ~CMdxReader();
    CMdxReader(const CMdxReader&) = delete;
    CMdxReader& operator=(const CMdxReader&) = delete;

    void SetNotice(Notice* notice) { m_pNotice = notice; }
    Notice* GetNotice() const { return m_pNotice; }

    // Opens `path` (UTF-8). False when the file cannot be opened, its header checksum is
    // wrong, or its indexes cannot be read. File-system errors after the open throw
    // CFileException.
    bool Open(const std::string& path);
    void Close();
    bool IsOpen() const { return m_bOpen; }

    // Entries that can be looked up: the header's count, but never more than the key-block
    // descriptors list.
    std::uint64_t GetEntryCount() const;
    TextEncoding GetEncoding() const { return m_nEncoding; }
    const StyleTable& GetStyleTable() const { return m_styles; }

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
    const char* GetRecord(std::uint64_t offset);
    const char* GetRecord(std::uint64_t offset, std::uint64_t& length);

    // The same lookups as views: the keyword or record text without its terminator, with
    // the same lifetime and failures as GetKeyword / GetRecord (a view with a null data()
    // on failure).
    std::string_view GetKeywordText(std::uint64_t index, std::uint64_t& recordOffset);
    std::string_view GetRecordText(std::uint64_t offset);

    static std::uint16_t SwapBytes16(std::uint16_t value);
    static std::uint32_t SwapBytes32(std::uint32_t value);
    static std::uint64_t SwapBytes64(const void* bigEndianBytes);
    static std::uint32_t Adler32(std::uint32_t start, const void* data, std::size_t length);

    // Details of the open file, for diagnostics and tools.
    int GetEngineVersion() const { return m_nEngineVersion; }  // 20, 12 or 0
    int GetEncrypted() const { return m_nEncrypted; }          // 2 or 0
    std::uint64_t GetFileLength() const;  // bytes of the open file (0 when none is open)
    std::uint64_t GetKeyBlockCount() const { return m_nKeyBlockCount; }
    std::uint64_t GetRecordBlockCount() const { return m_nRecordBlockCount; }
    // The header text as stored (UTF-16LE code units).
    std::u16string GetHeaderText() const;
    // Decoded size of record block `n` (0 when out of range), and the block holding
    // `offset` (-1 when none) with the offset's position inside it.
    std::uint64_t GetRecordBlockDecodedSize(std::uint64_t n) const;
    std::int64_t FindRecordBlock(std::uint64_t offset, std::uint64_t& position) const;
    // Number of times a key block / record block was read and decoded (for tests and
    // benchmarks).
    std::uint64_t GetKeyBlockLoads() const { return m_nKeyBlockLoads; }
    std::uint64_t GetRecordBlockLoads() const { return m_nRecordBlockLoads; }

    // Test hook: descrambles the data part of a stored key-block info in place.
    static void DecryptKeyBlockInfo(std::uint8_t* block, std::size_t storedSize);

    // Largest decoded size accepted for one block (key-block info, key block, record
    // block); a block that declares more fails like a block that does not decode.
    static constexpr std::uint64_t kMaxDecodedBlockSize = std::uint64_t{1} << 30;

    // Text operations the conversion worker calls on its reader; they use no reader state
    // and forward to text/encoding.h and text/style_table.h.
    static std::u16string ToWide(unsigned codePage, std::string_view text);
    static std::string FromWide(unsigned codePage, std::u16string_view text);
    static void ToSimplified(std::string& gbkText);
    static void ToTraditional(std::string& gbkText);
    static void Big5ToGbk(std::string& text);
    static void GbkToBig5(std::string& text);
    static void ParseStyleSheet(std::u16string_view headerText, StyleTable& table);

  private:
    struct Impl;
    bool OpenImpl(const std::string& path);
    void CloseImpl();
    bool ParseKeyBlockInfo();
    std::int64_t FindKeyBlock(std::uint64_t index, std::uint64_t& position) const;
    bool LoadKeyBlock(std::int64_t n);
    // Entry `index` of its (loaded) key block; false on failure.
    bool FindKeyEntry(std::uint64_t index, const char*& keyword, std::size_t& keywordLength,
                      std::uint64_t& recordOffset, std::uint64_t& recordLength);
    void ParseKeyBlock();
    bool LoadRecordBlock(std::int64_t n);

    std::unique_ptr<Impl> m_impl;
    Notice* m_pNotice;
    bool m_bOpen = false;
    TextEncoding m_nEncoding = TextEncoding::Utf16;
    int m_nEngineVersion = 0;
    int m_nEncrypted = 0;
    std::uint64_t m_nKeyBlockCount = 0;
    std::uint64_t m_nRecordBlockCount = 0;
    std::uint64_t m_nKeyBlockLoads = 0;
    std::uint64_t m_nRecordBlockLoads = 0;
    StyleTable m_styles;
};

}  // namespace lexivert
