// StarDict export (.idx, .dict, .ifo).
//
// The index must be sorted by keyword while the articles are stored in another order, and
// the reader caches one decoded record block. So the collection pass, which walks the
// entries in stored order, also expands each article into a scratch file beside the output;
// the writing pass then copies the articles from there in sorted order. Every record block is
// thus decoded once. An article that could not be read during the collection pass (quietly)
// is fetched again at its sorted position, so that its notice and log line come where the
// writing pass meets it. When no scratch file can be made, the articles are fetched in sorted
// order directly.
#include <algorithm>
#include <string>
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

// Where the expanded article of a record offset lies in the scratch file.
struct StoredArticle {
    std::uint64_t recordOffset;
    std::uint64_t position;
    std::uint64_t size;
    bool valid;  // false: the article could not be read in the collection pass
};

class CStarDictWriter {
  public:
    explicit CStarDictWriter(ConvertContext& context)
        : m_context(context),
          m_progress(context.progress),
          m_script(ScriptOptionsOf(context.options)) {}

    bool Run();

  private:
    bool CreateFiles();
    bool Collect();
    void Prefetch(const char* record, std::uint64_t recordOffset);
    bool Expand(const char* record);
    const StoredArticle* FindStored(std::uint64_t recordOffset) const;
    std::uint64_t TotalDataSize() const;
    bool WriteEntries(bool wideOffsets);
    void WriteIfo(bool wideOffsets);
    bool EndEarly();

    ConvertContext& m_context;
    ConvertProgress& m_progress;
    const ScriptOptions m_script;
    COutputFile m_idx, m_dict, m_ifo;
    CScratchFile m_scratch;
    std::vector<KeywordEntry> m_list;
    std::vector<StoredArticle> m_stored;  // sorted by record offset after the collection
    std::string m_text, m_expanded;
};

bool CStarDictWriter::CreateFiles() {
    const std::string& base = m_context.options.outputPath;
    if (!m_idx.Create(base + ".idx")) {
        m_progress.AppendLog("IDX输出文件创建错误，请换名后重试。");
        return false;
    }
    if (!m_dict.Create(base + ".dict")) {
        m_progress.AppendLog("DICT输出文件创建错误，请换名后重试。");
        m_idx.Close();
        return false;
    }
    if (!m_ifo.Create(base + ".ifo")) {
        m_progress.AppendLog("IFO输出文件创建错误，请换名后重试。");
        m_idx.Close();
        m_dict.Close();
        return false;
    }
    return true;
}

bool CStarDictWriter::EndEarly() {
    m_list.clear();
    m_list.shrink_to_fit();
    m_idx.Close();
    m_dict.Close();
    m_ifo.Close();
    return false;
}

// Article text of a record as the .dict holds it, into m_expanded.
bool CStarDictWriter::Expand(const char* record) {
    ToUtf8Text(record, m_context.encoding, m_script, m_text);
    ExpandMarkup(m_text, false, m_context.options.phonetic, m_context.styleTable, m_expanded);
    return true;
}

void CStarDictWriter::Prefetch(const char* record, std::uint64_t recordOffset) {
    if (!m_stored.empty() && m_stored.back().recordOffset == recordOffset) {
        return;  // entries of one article usually follow each other
    }
    if (record == nullptr) {
        m_stored.push_back({recordOffset, 0, 0, false});
        return;
    }
    Expand(record);
    std::uint64_t position = m_scratch.Append(m_expanded);
    m_stored.push_back({recordOffset, position, m_expanded.size(), true});
}

bool CStarDictWriter::Collect() {
    CMdxReader& reader = m_context.reader;
    for (std::uint64_t i = 0; i < m_context.entryCount; ++i) {
        std::uint64_t recordOffset = 0;
        const char* key = reader.GetKeyword(i, recordOffset);
        if (key == nullptr) {
            m_progress.AppendLog(KeywordFailedLine(i + 1));
            return false;
        }
        m_list.push_back({ToUtf8Text(key, m_context.encoding, m_script), recordOffset});
        if (m_scratch.IsOpen()) {
            // Failures here stay quiet; the writing pass reports them where it meets them.
            const char* record = nullptr;
            {
                CQuietNotices quiet(reader);
                record = reader.GetRecord(recordOffset);
            }
            Prefetch(record, recordOffset);
        }
        StepProgress(m_context, i);
        if (StopRequested(m_context)) {
            return false;
        }
    }
    std::stable_sort(m_stored.begin(), m_stored.end(),
                     [](const StoredArticle& a, const StoredArticle& b) {
                         return a.recordOffset < b.recordOffset;
                     });
    m_stored.erase(std::unique(m_stored.begin(), m_stored.end(),
                               [](const StoredArticle& a, const StoredArticle& b) {
                                   return a.recordOffset == b.recordOffset;
                               }),
                   m_stored.end());
    m_stored.shrink_to_fit();
    return true;
}

const StoredArticle* CStarDictWriter::FindStored(std::uint64_t recordOffset) const {
    auto it = std::lower_bound(
        m_stored.begin(), m_stored.end(), recordOffset,
        [](const StoredArticle& a, std::uint64_t offset) { return a.recordOffset < offset; });
    if (it == m_stored.end() || it->recordOffset != recordOffset) {
        return nullptr;
    }
    return &*it;
}

// Size of the finished .dict as far as the collection pass knows it.
std::uint64_t CStarDictWriter::TotalDataSize() const {
    std::uint64_t total = 0;
    for (const KeywordEntry& entry : m_list) {
        const StoredArticle* stored = FindStored(entry.recordOffset);
        if (stored != nullptr && stored->valid) {
            total += stored->size;
        }
    }
    return total;
}

bool CStarDictWriter::WriteEntries(bool wideOffsets) {
    CMdxReader& reader = m_context.reader;
    std::uint64_t dataOffset = 0;
    std::string copy;
    for (std::uint64_t j = 0; j < m_list.size(); ++j) {
        const KeywordEntry& entry = m_list[j];
        m_idx.Write(entry.keyword.data(), entry.keyword.size());
        m_idx.Write("", 1);
        if (wideOffsets) {
            m_idx.WriteBigEndian64(dataOffset);
        } else {
            m_idx.WriteBigEndian32(static_cast<std::uint32_t>(dataOffset));
        }

        const StoredArticle* stored = m_scratch.IsOpen() ? FindStored(entry.recordOffset) : nullptr;
        std::string_view article;
        if (stored != nullptr && stored->valid) {
            m_scratch.ReadAt(stored->position, static_cast<std::size_t>(stored->size), copy);
            article = copy;
        } else {
            const char* record = reader.GetRecord(entry.recordOffset);
            if (record == nullptr) {
                m_progress.AppendLog(RecordFailedLine(j + 1));
                return false;
            }
            Expand(record);
            article = m_expanded;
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

void CStarDictWriter::WriteIfo(bool wideOffsets) {
    std::string text = "StarDict's dict ifo file\n";
    text += wideOffsets ? "version=3.0.0\n" : "version=2.4.2\n";
    text += "wordcount=" + LogNumber(m_context.entryCount) + "\n";
    text += "idxfilesize=" + LogNumber(m_idx.GetLength()) + "\n";
    if (wideOffsets) {
        text += "idxoffsetbits=64\n";
    }
    text += "bookname=" + m_context.options.bookName + "\n";
    text += "sametypesequence=h\n";
    m_ifo.Write(text);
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
    SortKeywords(m_list);
    m_progress.AppendLog("排序完成，正在写出文件...");

    // The offset width must be known before the first index record; only an article that
    // could not be read in the collection pass is missing from the total, and the run then
    // ends at that article anyway.
    const bool wideOffsets = TotalDataSize() > g_nOffsetLimit;
    if (!WriteEntries(wideOffsets)) {
        return EndEarly();
    }
    WriteIfo(wideOffsets);
    m_list.clear();
    m_list.shrink_to_fit();
    m_idx.Close();
    m_dict.Close();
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

bool WriteStarDict(ConvertContext& context) {
    CStarDictWriter writer(context);
    return writer.Run();
}

}  // namespace lexivert
