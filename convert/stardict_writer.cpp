// StarDict export (.idx, .dict, .ifo).
//
// The index must be sorted by keyword while the articles are stored in another order, and
// the reader caches one decoded record block. So the collection pass, which walks the
// entries in stored order, also expands each article into a scratch file beside the output;
// the writing pass then copies the articles from there in sorted order. Every record block is
// thus decoded once. An article that could not be read during the collection pass (quietly)
// is fetched again at its sorted position, so that its notice and log line come where the
// writing pass meets it. When no scratch file can be made, the collection pass only measures
// the articles (the index needs their total to choose its offset width) and the writing pass
// fetches them in sorted order. The keyword list is kept compact: the keyword bytes in one arena
// and a fixed-size record per entry.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "convert/messages.h"
#include "convert/output_file.h"
#include "convert/writers.h"
#include "reader/mdx_reader.h"
#include "text/encoding.h"
#include "text/keyword_sort.h"
#include "text/markup.h"

namespace lexivert {

namespace {

std::uint64_t g_nOffsetLimit = 0xFFFFFFFFull;
bool g_bUseScratch = true;
std::uint64_t g_nScratchSpaceForTesting = 0;  // 0: ask the file system

constexpr std::uint64_t kNotStored = ~std::uint64_t{0};  // unread (or too large): fetched again
constexpr std::uint64_t kNotKept = kNotStored - 1;       // read and sized, but no scratch file

// One entry of the keyword list: the keyword's UTF-8 bytes in the arena and where its
// expanded article lies in the scratch file (kNotStored, kNotKept: fetched again when
// written).
struct KeywordRecord {
    std::uint64_t sortPrefix;  // see SortPrefix
    const char* keyword;
    std::uint32_t keywordLength;
    std::uint32_t articleSize;
    std::uint64_t recordOffset;
    std::uint64_t scratchPosition;
    std::uint32_t recordLimit;  // see RecordLimit; a record block holds less than 4 GiB

    std::string_view Keyword() const { return std::string_view(keyword, keywordLength); }
};

// Keyword bytes in large chunks that never move, so that the records can point into them.
class CKeywordArena {
  public:
    const char* Add(std::string_view bytes) {
        if (bytes.size() > m_nLeft) {
            const std::size_t size = std::max(bytes.size(), kChunkSize);
            m_chunks.push_back(std::make_unique_for_overwrite<char[]>(size));
            m_pNext = m_chunks.back().get();
            m_nLeft = size;
        }
        char* at = m_pNext;
        if (!bytes.empty()) {
            std::memcpy(at, bytes.data(), bytes.size());
        }
        m_pNext += bytes.size();
        m_nLeft -= bytes.size();
        return at;
    }
    void Clear() {
        m_chunks.clear();
        m_chunks.shrink_to_fit();
        m_pNext = nullptr;
        m_nLeft = 0;
    }

  private:
    static constexpr std::size_t kChunkSize = std::size_t{1} << 20;
    std::vector<std::unique_ptr<char[]>> m_chunks;
    char* m_pNext = nullptr;
    std::size_t m_nLeft = 0;
};

// The first eight bytes of a keyword with ASCII letters folded as KeywordLess folds them,
// big-endian and padded with zeros (the smallest byte, so that a keyword that ends sorts
// first): two different prefixes order their keywords as KeywordLess does, and only equal
// prefixes need the full compare.
std::uint64_t SortPrefix(std::string_view keyword) {
    std::uint64_t prefix = 0;
    for (std::size_t i = 0; i < 8; ++i) {
        unsigned char c = i < keyword.size() ? static_cast<unsigned char>(keyword[i]) : 0;
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<unsigned char>(c - 'A' + 'a');
        }
        prefix = prefix << 8 | c;
    }
    return prefix;
}

// The index order: keywords by KeywordLess, then raw bytes (unsigned), then record offset.
bool IndexLess(const KeywordRecord& a, const KeywordRecord& b) {
    if (a.sortPrefix != b.sortPrefix) {
        return a.sortPrefix < b.sortPrefix;
    }
    const std::string_view x = a.Keyword(), y = b.Keyword();
    if (KeywordLess(x, y)) {
        return true;
    }
    if (KeywordLess(y, x)) {
        return false;
    }
    if (const int c = x.compare(y); c != 0) {
        return c < 0;
    }
    return a.recordOffset < b.recordOffset;
}

// A value of the .ifo: CR and LF become spaces, so that it stays on its line.
std::string IfoValue(std::string value) {
    std::replace_if(
        value.begin(), value.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
    return value;
}

class CStarDictWriter {
  public:
    explicit CStarDictWriter(ConvertContext& context)
        : m_context(context), m_progress(context.progress) {}

    bool Run();

  private:
    bool CreateFiles();
    void ReserveList();
    bool Collect();
    void Prefetch(KeywordRecord& entry);
    void KeepScratchIfRoom(bool wideOffsets);
    void DropScratch();
    std::string_view Expand(std::string_view record);
    bool WriteEntries(bool wideOffsets);
    void WriteIfo(bool wideOffsets, std::uint64_t idxFileSize);
    void ReleaseList();
    bool EndEarly();

    ConvertContext& m_context;
    ConvertProgress& m_progress;
    COutputFile m_idx, m_dict, m_ifo;
    CScratchFile m_scratch;
    CKeywordArena m_arena;
    std::vector<KeywordRecord> m_list;
    std::uint64_t m_nStoredTotal = 0;  // article bytes of the entries held in the scratch file
    std::string m_keyword, m_text, m_expanded;
};

bool CStarDictWriter::CreateFiles() {
    const std::string& base = m_context.options.outputPath;
    if (!m_idx.Create(base + ".idx")) {
        m_progress.AppendLog("IDX输出文件创建错误，请换名后重试。", LogSeverity::Failure);
        return false;
    }
    if (!m_dict.Create(base + ".dict")) {
        m_progress.AppendLog("DICT输出文件创建错误，请换名后重试。", LogSeverity::Failure);
        m_idx.Close();
        return false;
    }
    if (!m_ifo.Create(base + ".ifo")) {
        m_progress.AppendLog("IFO输出文件创建错误，请换名后重试。", LogSeverity::Failure);
        m_idx.Close();
        m_dict.Close();
        return false;
    }
    return true;
}

void CStarDictWriter::ReleaseList() {
    m_list.clear();
    m_list.shrink_to_fit();
    m_arena.Clear();
}

bool CStarDictWriter::EndEarly() {
    ReleaseList();
    m_idx.Close();
    m_dict.Close();
    m_ifo.Close();
    return false;
}

// Article text of a record as the .dict holds it.
std::string_view CStarDictWriter::Expand(std::string_view record) {
    ExpandArticle(m_context, record, false, m_text, m_expanded);
    return m_expanded;
}

// The list is reserved once. The count is bounded by what the file can hold, and a reserve
// that cannot be had only leaves the list to grow.
void CStarDictWriter::ReserveList() {
    const std::uint64_t bound =
        std::min(m_context.entryCount, m_context.reader.GetFileLength() / 4 + 1);
    try {
        m_list.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(bound, m_list.max_size())));
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
}

void CStarDictWriter::Prefetch(KeywordRecord& entry) {
    entry.scratchPosition = kNotStored;
    entry.articleSize = 0;
    if (m_list.size() >= 2) {
        const KeywordRecord& previous = m_list[m_list.size() - 2];
        if (previous.recordOffset == entry.recordOffset) {
            // Entries of one article usually follow each other.
            entry.scratchPosition = previous.scratchPosition;
            entry.articleSize = previous.articleSize;
            if (entry.scratchPosition != kNotStored) {
                m_nStoredTotal += entry.articleSize;
            }
            return;
        }
    }
    // Failures here stay quiet; the writing pass reports them where it meets them.
    std::string_view record;
    {
        CQuietNotices quiet(m_context.reader);
        record = RecordText(m_context.reader, m_context.encoding, entry.recordOffset,
                            entry.recordLimit);
    }
    if (record.data() == nullptr) {
        return;
    }
    const std::string_view article = Expand(record);
    m_nStoredTotal += article.size();
    if (article.size() > 0xFFFFFFFFu) {
        return;  // too large for the record; expanded again when written
    }
    if (!m_scratch.IsOpen()) {
        // Only its size is kept, so that the offset width is known before the index starts.
        entry.scratchPosition = kNotKept;
        entry.articleSize = static_cast<std::uint32_t>(article.size());
        return;
    }
    entry.articleSize = static_cast<std::uint32_t>(article.size());
    try {
        entry.scratchPosition = m_scratch.Append(article);
    } catch (const CFileException&) {
        // The scratch file is only a speed-up: without it the articles are fetched again.
        DropScratch();
        entry.scratchPosition = kNotKept;
    }
}

// Every article kept in the scratch file is fetched again when written.
void CStarDictWriter::DropScratch() {
    m_scratch.Discard();
    for (KeywordRecord& entry : m_list) {
        if (entry.scratchPosition < kNotKept) {
            entry.scratchPosition = kNotKept;
        }
    }
}

// The scratch file stays only while the disk also has room for the index and the articles
// beside it; a run that fits without it must not fail because of it.
void CStarDictWriter::KeepScratchIfRoom(bool wideOffsets) {
    if (!m_scratch.IsOpen()) {
        return;
    }
    try {
        m_scratch.Finish();
    } catch (const CFileException&) {
        DropScratch();
        return;
    }
    std::uint64_t idxBytes = 0;
    for (const KeywordRecord& entry : m_list) {
        idxBytes += entry.keywordLength + (wideOffsets ? 13 : 9);
    }
    const std::uint64_t free =
        g_nScratchSpaceForTesting != 0 ? g_nScratchSpaceForTesting : m_scratch.FreeSpace();
    if (free < m_nStoredTotal || free - m_nStoredTotal < idxBytes) {
        DropScratch();
    }
}

bool CStarDictWriter::Collect() {
    CMdxReader& reader = m_context.reader;
    ReserveList();
    for (std::uint64_t i = 0; i < m_context.entryCount; ++i) {
        std::uint64_t recordOffset = 0;
        std::uint64_t recordLength = 0;
        std::string_view keyword = KeywordAt(reader, i, recordOffset, recordLength);
        if (keyword.data() == nullptr) {
            m_progress.AppendLog(KeywordFailedLine(i + 1), LogSeverity::Failure);
            return false;
        }
        keyword = KeywordUtf8(m_context, keyword, m_keyword);
        // A key block decodes to at most 1 GiB and UTF-8 takes at most three bytes per input
        // byte, so the length fits the record's 32 bits.
        m_list.push_back({SortPrefix(keyword), m_arena.Add(keyword),
                          static_cast<std::uint32_t>(keyword.size()), 0, recordOffset, kNotStored,
                          0});
        // After the keyword is copied: the bound may move the keyword lookup on.
        m_list.back().recordLimit = static_cast<std::uint32_t>(std::min<std::uint64_t>(
            RecordLimit(reader, m_context.entryCount, i, recordOffset, recordLength),
            0xFFFFFFFFu));
        Prefetch(m_list.back());
        StepProgress(m_context, i);
        if (StopRequested(m_context)) {
            return false;
        }
    }
    return true;
}

bool CStarDictWriter::WriteEntries(bool wideOffsets) {
    CMdxReader& reader = m_context.reader;
    std::uint64_t dataOffset = 0;
    std::string copy;
    for (std::uint64_t j = 0; j < m_list.size(); ++j) {
        const KeywordRecord& entry = m_list[j];
        m_idx.Write(entry.keyword, entry.keywordLength);
        unsigned char offset[9] = {0};
        std::size_t offsetSize = 1;
        const int offsetBytes = wideOffsets ? 8 : 4;
        for (int k = offsetBytes - 1; k >= 0; --k) {
            offset[offsetSize++] = static_cast<unsigned char>(dataOffset >> (8 * k));
        }
        m_idx.Write(offset, offsetSize);

        std::string_view article;
        if (entry.scratchPosition < kNotKept) {
            article = m_scratch.View(entry.scratchPosition, entry.articleSize, copy);
        } else {
            const std::string_view record =
                RecordText(reader, m_context.encoding, entry.recordOffset, entry.recordLimit);
            if (record.data() == nullptr) {
                m_progress.AppendLog(RecordFailedLine(j + 1), LogSeverity::Failure);
                return false;
            }
            article = Expand(record);
        }
        m_dict.Write(article);
        m_idx.WriteBigEndian32(static_cast<std::uint32_t>(article.size()));
        dataOffset += article.size();
        StepProgress(m_context, j);
        if (StopRequested(m_context)) {
            return false;
        }
    }
    return true;
}

void CStarDictWriter::WriteIfo(bool wideOffsets, std::uint64_t idxFileSize) {
    m_ifo.Write(StarDictIfoText(m_context.entryCount, idxFileSize, wideOffsets,
                                m_context.options.bookName));
}

bool CStarDictWriter::Run() {
    if (!CreateFiles()) {
        return false;
    }
    // Without a scratch file the articles are fetched in sorted order instead.
    if (g_bUseScratch) {
        m_scratch.Create(m_context.options.outputPath);
    }

    m_progress.AppendLog("正在获取所有的关键词...");
    if (!Collect()) {
        return EndEarly();
    }
    m_progress.AppendLog("正在对关键词进行排序...");
    std::sort(m_list.begin(), m_list.end(), IndexLess);
    m_progress.AppendLog("排序完成，正在写出文件...");

    // The offset width must be known before the first index record; only an article that
    // could not be read in the collection pass is missing from the total, and the run then
    // ends at that article anyway.
    const bool wideOffsets = m_nStoredTotal > g_nOffsetLimit;
    KeepScratchIfRoom(wideOffsets);
    if (!WriteEntries(wideOffsets)) {
        return EndEarly();
    }
    ReleaseList();
    // The .ifo is written last, so that a failed close of the index or the articles never
    // leaves a complete-looking dictionary.
    const std::uint64_t idxFileSize = m_idx.GetLength();
    m_idx.Close();
    m_dict.Close();
    m_scratch.Discard();
    WriteIfo(wideOffsets, idxFileSize);
    m_ifo.Close();
    return true;
}

}  // namespace

void SetStarDictOffsetLimitForTesting(std::uint64_t limit) {
    g_nOffsetLimit = limit;
}
void SetStarDictScratchForTesting(bool enabled) {
    g_bUseScratch = enabled;
}
void SetStarDictScratchSpaceForTesting(std::uint64_t bytes) {
    g_nScratchSpaceForTesting = bytes;
}

// Numbers as unsigned decimals of their full value (readers parse them so); the name with
// CR and LF replaced, so that it cannot add lines.
std::string StarDictIfoText(std::uint64_t wordCount, std::uint64_t idxFileSize, bool wideOffsets,
                            const std::string& bookName) {
    std::string text = "StarDict's dict ifo file\n";
    text += wideOffsets ? "version=3.0.0\n" : "version=2.4.2\n";
    text += "wordcount=" + std::to_string(wordCount) + "\n";
    text += "idxfilesize=" + std::to_string(idxFileSize) + "\n";
    if (wideOffsets) {
        text += "idxoffsetbits=64\n";
    }
    text += "bookname=" + IfoValue(bookName) + "\n";
    text += "sametypesequence=h\n";
    return text;
}

bool WriteStarDict(ConvertContext& context) {
    CStarDictWriter writer(context);
    return writer.Run();
}

}  // namespace lexivert
