// SPDX-License-Identifier: GPL-3.0-or-later
// StarDict export (.idx, .dict or .dict.dz, .syn, .ifo).
//
// The index must be sorted by keyword while the articles are stored in another order. So the
// keywords are read and sorted first, which gives every entry its rank (its place in the
// index); then the article pass walks the entries in stored order, with the records read and
// expanded on worker threads (convert/record_walk.h), and every record block is decoded once.
// While the stored order is the index order, each article goes straight into the .dict; from
// the first entry that cannot go there yet (the stored order leaves the index order, a
// redirect, an article that could not be read) the articles are kept by rank in buckets of a
// scratch file (convert/ranked_articles.h), and the writing pass reads them back in index
// order with large reads. An article that could not be read during the article pass
// (quietly) is fetched again at its sorted position, so that its notice and log line come
// where the writing pass meets it. The scratch file gives its buckets back to the file system
// as they are read, so it needs little room beyond the output's. When
// no scratch file can be made or kept, the article pass only measures the articles (the index needs their total to
// choose its offset width) and the writing pass fetches them again in windows of consecutive
// ranks, each window's records in file order, so that a record block is decoded once per
// window. The keyword list is kept compact: the keyword bytes in one arena and a fixed-size
// record per entry.
//
// A list larger than its share of the run's memory budget goes into sorted runs of scratch
// files instead (keyword_runs.h): the keywords merged in index order give the ranks; places
// (stored position, rank, record) sorted by stored position feed the article pass, which
// hands what it settled for each entry back as results sorted by rank; the writing pass
// merges the keywords again beside the results. The redirects' targets and the stored forms
// go into runs of their own, and the redirects are resolved by merging them with the list
// (see ResolveSpilled), chains of redirects through a table in a scratch file read by pages,
// so that memory stays within the budget whatever the entry count.
//
// A redirect entry (an article that begins with @@@LINK=) is found during the collection pass;
// after the sort its target is looked up in the sorted list, following redirects, and a
// redirect that reaches articles becomes rows of the synonym file instead of an index entry.
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <numeric>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "formats/stardict/book_info.h"
#include "formats/stardict/dictzip_file.h"
#include "engine/records.h"
#include "io/i18n.h"
#include "io/output_file.h"
#include "io/output_set.h"
#include "formats/stardict/keyword_runs.h"
#include "formats/stardict/ranked_articles.h"
#include "engine/keyword_walk.h"
#include "engine/record_walk.h"
#include "formats/formats.h"
#include "reader/mdx_reader.h"
#include "text/encoding.h"
#include "text/keyword_sort.h"
#include "text/markup.h"

namespace lexivert {

namespace {


// Where an entry's expanded article is.
enum class Kept : std::uint8_t {
    NotStored,  // unread (or too large): fetched again when written
    NotKept,    // read and sized, but no scratch file: fetched again when written
    InStore,    // kept by rank in the scratch file
    Written,    // in the .dict already
};

constexpr std::uint32_t kNoRedirect = ~std::uint32_t{0};
constexpr std::uint32_t kSynonym = kNoRedirect - 1;  // a redirect written as synonym rows
// Redirects are followed this many links deep.
constexpr int kRedirectSteps = 16;
// Bounds of one target's lookup, so that a hostile dictionary cannot make it quadratic: the
// entries looked at, and the articles one synonym may stand for (its rows).
constexpr std::size_t kRedirectVisits = 1024;
constexpr std::size_t kRedirectArticles = 32;
constexpr std::string_view kRedirectMark = "@@@LINK=";
// Entries looked at ahead for one run of stored articles in the writing pass.
constexpr std::uint64_t kRunWindow = 4096;

// Entries of the keyword list fetched ahead of the article pass (see CollectArticles).
constexpr std::size_t kPrefetchAhead = 8;

// One entry of the keyword list: the keyword's UTF-8 bytes in the arena, its place in stored
// order and where its expanded article is.
struct KeywordRecord {
    std::uint64_t sortPrefix;  // see SortPrefix
    const char* keyword;
    std::uint32_t keywordLength;
    std::uint32_t articleSize;
    std::uint64_t recordOffset;
    std::uint32_t stored;    // position in stored order
    std::uint32_t redirect;  // index into the redirect targets, kNoRedirect or kSynonym
    Kept kept;
    std::uint32_t recordLimit;  // see RecordLimit; a record block holds less than 4 GiB

    std::string_view Keyword() const { return std::string_view(keyword, keywordLength); }
};

// Orders list entries against a keyword, under the index's case folding or by raw bytes.
struct FoldedOrder {
    bool operator()(const KeywordRecord& a, std::string_view b) const {
        return KeywordLess(a.Keyword(), b);
    }
    bool operator()(std::string_view a, const KeywordRecord& b) const {
        return KeywordLess(a, b.Keyword());
    }
};
struct ByteOrder {
    bool operator()(const KeywordRecord& a, std::string_view b) const { return a.Keyword() < b; }
    bool operator()(std::string_view a, const KeywordRecord& b) const { return a < b.Keyword(); }
};

// The target of a redirect entry, its bytes in the keyword arena.
struct RedirectTarget {
    const char* text;
    std::uint32_t length;
    // The list positions [first, last) of the entries it names, once the list is sorted.
    std::uint32_t first = 0, last = 0;

    std::string_view Text() const { return std::string_view(text, length); }
};

// One row of the synonym file: its keyword (in the arena) and the list position of an
// article it reaches, the article's index position once the rows are settled.
struct SynonymRow {
    const char* keyword;
    std::uint32_t keywordLength;
    std::uint32_t article;

    std::string_view Keyword() const { return std::string_view(keyword, keywordLength); }
};

// A keyword whose stored form differs from the one the index holds (the script conversion
// changed it): the entry's stored position and the stored form's bytes in the arena.
struct StoredForm {
    std::uint32_t entry;  // stored position, then list position
    std::uint32_t length;
    const char* text;
};

// The target named by a UTF-8 article that begins with the redirect mark: the text after
// it up to the first CR, LF or NUL, trimmed and cut as the index keywords are (so that it
// meets the keyword it names). Nothing for any other article.
std::optional<std::string_view> RedirectTargetOf(std::string_view article) {
    if (article.substr(0, kRedirectMark.size()) != kRedirectMark) {
        return std::nullopt;
    }
    std::string_view target = article.substr(kRedirectMark.size());
    target = target.substr(0, target.find_first_of(std::string_view("\r\n\0", 3)));
    thread_local std::string buffer;
    const std::string_view keyword = IndexKeyword(target, buffer);
    // Only blanks: no target.
    return keyword.find_first_not_of(" \t\v\f") == std::string_view::npos ? std::string_view()
                                                                           : keyword;
}

// The article that stands for a redirect that reaches no article: a link to its target,
// which readers follow or look up.
std::string DanglingRedirectArticle(std::string_view target) {
    std::string text;
    for (const char c : target) {
        switch (c) {
            case '&': text += "&amp;"; break;
            case '<': text += "&lt;"; break;
            case '>': text += "&gt;"; break;
            case '"': text += "&quot;"; break;
            default: text += c;
        }
    }
    return "<a href=\"bword://" + text + "\">" + text + "</a>";
}

// Readers take a zero-length article for a damaged file.
constexpr std::string_view kEmptyArticle = " ";

using ListRange = std::pair<std::uint32_t, std::uint32_t>;

// The list positions of the articles (entries that are not redirects) that the entries
// [first, last) are or reach, in list order; empty for a missing target or a cycle.
// `targetOf(k)` is the range that the entry at list position k names when it is a redirect,
// nothing when it is an article. The articles among a range's entries are what it names;
// only a range without any article has its redirects followed, up to kRedirectSteps links in
// all, so that a keyword with an article of its own never reaches others through its own
// redirect records. At most kRedirectVisits entries are looked at in all.
template <class TargetOf>
void ReachFrom(std::uint32_t first, std::uint32_t last, std::vector<std::uint32_t>& articles,
               TargetOf targetOf) {
    articles.clear();
    auto key = [](ListRange range) { return std::uint64_t{range.first} << 32 | range.second; };
    std::unordered_set<std::uint64_t> seen{key({first, last})};
    std::vector<ListRange> level{{first, last}}, next;
    std::size_t visits = 0;
    for (int step = 0; step < kRedirectSteps && !level.empty(); ++step) {
        next.clear();
        for (const ListRange& range : level) {
            bool found = false;
            for (std::uint32_t k = range.first; k < range.second; ++k) {
                if (++visits > kRedirectVisits) {
                    break;
                }
                if (!targetOf(k)) {
                    articles.push_back(k);
                    found = true;
                }
            }
            if (found || visits > kRedirectVisits) {
                continue;
            }
            for (std::uint32_t k = range.first; k < range.second; ++k) {
                const ListRange further = *targetOf(k);
                if (seen.insert(key(further)).second) {
                    next.push_back(further);
                }
            }
        }
        if (visits > kRedirectVisits) {
            break;
        }
        level.swap(next);
    }
    std::sort(articles.begin(), articles.end());
    articles.erase(std::unique(articles.begin(), articles.end()), articles.end());
    if (articles.size() > kRedirectArticles) {
        articles.resize(kRedirectArticles);
    }
}

// Keyword bytes in large chunks that never move, so that the records can point into them.
class CKeywordArena {
  public:
    const char* Add(std::string_view bytes) {
        if (bytes.size() > m_nLeft) {
            const std::size_t size = std::max(bytes.size(), kChunkSize);
            m_chunks.push_back(std::make_unique_for_overwrite<char[]>(size));
            m_nBytes += size;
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
    // Bytes the arena holds.
    std::size_t Bytes() const { return m_nBytes; }
    void Clear() {
        m_nBytes = 0;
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
    std::size_t m_nBytes = 0;
};

// What each entry of the list in runs is for the lookup of chains of redirects: the range
// it names when it is a redirect, nothing for an article. Eight bytes per entry in a scratch
// file, read through a cache of pages that stays within its budget.
class CRangeTable {
  public:
    CRangeTable(std::string basePath, std::size_t budget)
        : m_strBase(std::move(basePath)),
          m_nMaxPages(std::max<std::size_t>(2, budget / kPageBytes)) {}

    // The next entry. Throws CFileException when the scratch file cannot be made or written.
    void Add(std::optional<ListRange> range) {
        if (!m_file.IsOpen() && !m_file.Create(m_strBase)) {
            throw CFileException(errno, m_strBase);
        }
        const ListRange value = range.value_or(ListRange{kArticle, kArticle});
        char bytes[kEntryBytes];
        std::memcpy(bytes, &value.first, 4);
        std::memcpy(bytes + 4, &value.second, 4);
        m_file.Append(std::string_view(bytes, kEntryBytes));
        ++m_nEntries;
    }

    // What entry k is.
    std::optional<ListRange> At(std::uint32_t k) {
        if (k >= m_nEntries) {
            throw std::logic_error("range table: entry out of the list");
        }
        const std::uint64_t at = std::uint64_t{k} * kEntryBytes;
        const std::string& page = Page(at / kPageBytes);
        ListRange value;
        std::memcpy(&value.first, page.data() + at % kPageBytes, 4);
        std::memcpy(&value.second, page.data() + at % kPageBytes + 4, 4);
        if (value.first == kArticle) {
            return std::nullopt;
        }
        return value;
    }

  private:
    static constexpr std::size_t kEntryBytes = 8;
    static constexpr std::size_t kPageBytes = 4096;
    static constexpr std::uint32_t kArticle = ~std::uint32_t{0};

    // The page `number`, read in when it is not held (in place of the one held longest).
    const std::string& Page(std::uint64_t number) {
        if (const auto it = m_where.find(number); it != m_where.end()) {
            return m_pages[it->second];
        }
        std::size_t slot = m_pages.size();
        if (slot < m_nMaxPages) {
            m_pages.emplace_back();
            m_numbers.push_back(number);
        } else {
            slot = m_nOldest;
            m_nOldest = (m_nOldest + 1) % m_pages.size();
            m_where.erase(m_numbers[slot]);
            m_numbers[slot] = number;
        }
        const std::uint64_t first = number * kPageBytes;
        const auto count = static_cast<std::size_t>(
            std::min<std::uint64_t>(kPageBytes, m_nEntries * kEntryBytes - first));
        m_file.ReadAt(first, count, m_pages[slot]);
        m_where.emplace(number, slot);
        return m_pages[slot];
    }

    std::string m_strBase;
    std::size_t m_nMaxPages;
    CScratchFile m_file;
    std::uint64_t m_nEntries = 0;
    std::vector<std::string> m_pages;
    std::vector<std::uint64_t> m_numbers;  // of each held page
    std::unordered_map<std::uint64_t, std::size_t> m_where;
    std::size_t m_nOldest = 0;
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

// The index order: keywords by CompareKeywords, then record offset, then stored position (a
// total order, so that the list sorted in memory and the one merged from runs agree).
bool IndexLess(const KeywordRecord& a, const KeywordRecord& b) {
    if (a.sortPrefix != b.sortPrefix) {
        return a.sortPrefix < b.sortPrefix;
    }
    if (const int c = CompareKeywords(a.Keyword(), b.Keyword()); c != 0) {
        return c < 0;
    }
    if (a.recordOffset != b.recordOffset) {
        return a.recordOffset < b.recordOffset;
    }
    return a.stored < b.stored;
}

// The keyword list beyond its share of the memory budget goes through sorted runs (see
// keyword_runs.h) of three kinds of records, their fields big-endian where they order:
//   a keyword:  sort prefix (8), record offset (8), stored position (4), record limit (4),
//               keyword bytes; in index order;
//   a place:    stored position (4), rank (4), record offset (8), record limit (4); in
//               stored order, for the article pass;
//   a result:   rank (4), Kept (1), article size (4), redirect (4); in index order, what the
//               article pass settled.
constexpr std::size_t kKeywordHead = 24;
constexpr std::size_t kPlaceSize = 20;
constexpr std::size_t kResultSize = 13;

void PutBig(char* out, std::uint64_t value, int bytes) {
    for (int k = bytes - 1; k >= 0; --k) {
        *out++ = static_cast<char>(value >> (8 * k));
    }
}
std::uint64_t GetBig(const char* in, int bytes) {
    std::uint64_t value = 0;
    for (int k = 0; k < bytes; ++k) {
        value = value << 8 | static_cast<unsigned char>(in[k]);
    }
    return value;
}

std::string_view RunKeyword(std::string_view record) { return record.substr(kKeywordHead); }

// IndexLess over keyword records.
bool KeywordRunLess(std::string_view a, std::string_view b) {
    if (const int c = std::memcmp(a.data(), b.data(), 8); c != 0) {
        return c < 0;
    }
    if (const int c = CompareKeywords(RunKeyword(a), RunKeyword(b)); c != 0) {
        return c < 0;
    }
    return std::memcmp(a.data() + 8, b.data() + 8, 12) < 0;
}
// Places and results by their first four bytes.
bool LeadingLess(std::string_view a, std::string_view b) {
    return std::memcmp(a.data(), b.data(), 4) < 0;
}

// The redirects' resolution with the list in runs (ResolveSpilled) goes through runs of its
// own, their fields big-endian:
//   a target:   sort prefix of the target (8), rank of the redirect (4), target bytes;
//   a form:     stored position, then rank, of its entry (4), the stored form's bytes;
//   a range:    rank of the redirect (4), the list positions [first, last) it names (4, 4);
//   a chain:    first (4), last (4), rank (4), target bytes: a redirect whose range holds
//               only redirects;
//   resolved:   rank of the redirect (4), count (1), the ranks of the articles it reaches
//               (4 each), target bytes;
//   a row:      rank of its article (4), keyword: a synonym row before its place is known;
//   a synonym:  sort prefix of the keyword (8), index position of its article (4), keyword.
// Targets and synonyms in index order of their texts, then by the number.
bool KeyedTextLess(std::string_view a, std::string_view b) {
    if (const int c = std::memcmp(a.data(), b.data(), 8); c != 0) {
        return c < 0;
    }
    if (const int c = CompareKeywords(a.substr(12), b.substr(12)); c != 0) {
        return c < 0;
    }
    return std::memcmp(a.data() + 8, b.data() + 8, 4) < 0;
}
// Chains by range and rank.
bool ChainLess(std::string_view a, std::string_view b) {
    return std::memcmp(a.data(), b.data(), 12) < 0;
}

// A value of the .ifo: CR and LF become spaces, so that it stays on its line.
std::string IfoValue(std::string value) {
    std::replace_if(
        value.begin(), value.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
    return value;
}

// Removes a file that an earlier export left under a name this one does not write (the other
// article file, a synonym file), so that no client reads it beside the new files. Only a
// file or a link is removed, never an input the run's outputs protect (without a set: the
// input itself).
void RemoveStale(const std::string& path, const COutputSet* outputs, const std::string& inputPath) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) {
        return;
    }
    if (outputs ? outputs->IsProtected(path) : IsSameFile(path, inputPath)) {
        return;
    }
    ::unlink(path.c_str());
}

// The .dict writes of the runs of stored articles in the writing pass, on a thread of their
// own, so that the calling thread goes on with the index (and the store with its next
// sweep) while the bytes go out. The runs are written in the order pushed, straight from
// where they lie (each must stay valid until Drain).
using ArticleRun = std::span<const std::string_view>;
class CDictPipe {
  public:
    explicit CDictPipe(std::function<void(ArticleRun)> write)
        : m_write(std::move(write)), m_thread([this] { Run(); }) {}
    ~CDictPipe() {
        {
            const std::lock_guard lock(m_mutex);
            m_bStop = true;
        }
        m_changed.notify_all();
        m_thread.join();
    }
    CDictPipe(const CDictPipe&) = delete;
    CDictPipe& operator=(const CDictPipe&) = delete;

    // Throws the error of an earlier write.
    void Push(ArticleRun piece) {
        const std::lock_guard lock(m_mutex);
        if (m_error) {
            std::rethrow_exception(m_error);
        }
        m_pieces.push_back(piece);
        m_changed.notify_all();
    }
    // Returns once every piece pushed is written; throws the first write error.
    void Drain() {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [this] { return (m_pieces.empty() && !m_bBusy) || m_error; });
        if (m_error) {
            std::rethrow_exception(m_error);
        }
    }

  private:
    void Run() {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_changed.wait(lock, [this] { return !m_pieces.empty() || m_bStop; });
            if (m_pieces.empty() || m_error) {
                if (m_bStop) {
                    return;
                }
                m_pieces.clear();
                m_changed.notify_all();
                continue;
            }
            const ArticleRun piece = m_pieces.front();
            m_pieces.pop_front();
            m_bBusy = true;
            lock.unlock();
            std::exception_ptr error;
            try {
                m_write(piece);
            } catch (...) {
                error = std::current_exception();
            }
            lock.lock();
            m_bBusy = false;
            if (error && !m_error) {
                m_error = error;
            }
            m_changed.notify_all();
        }
    }

    std::function<void(ArticleRun)> m_write;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<ArticleRun> m_pieces;
    bool m_bBusy = false;
    bool m_bStop = false;
    std::exception_ptr m_error;
    std::thread m_thread;  // last: started once the rest is in place
};

class CStarDictWriter {
  public:
    explicit CStarDictWriter(ConvertContext& context)
        : m_context(context), m_progress(context.progress) {}

    bool Run();

  private:
    bool CreateFiles();
    void ReserveList();
    bool CollectKeywords();
    bool CollectArticles();
    void Keep(KeywordRecord& entry, std::uint64_t rank, const std::string_view* article,
              std::optional<std::string_view> target);
    void KeepAdded(KeywordRecord& entry, std::uint64_t rank, std::uint64_t size,
                   std::optional<std::string_view> target);
    void LeaveDirect();
    std::size_t StoreMemory() const;
    void NoteRedirect(KeywordRecord& entry, std::uint64_t rank, std::string_view target);
    void KeepStoredForm(std::uint32_t i, std::string_view form);
    struct ConvertedKeyword {
        std::string_view keyword;  // the index form
        bool cut = false;          // cut to the index's length
        std::optional<std::string_view> form;  // the stored form, when it is kept beside it
    };
    ConvertedKeyword ConvertKeyword(std::string_view stored, bool scriptChanges,
                                    PrepareBuffers& buffers) const;
    template <class Limit>
    void AddKeyword(std::uint64_t i, std::string_view keyword, std::uint64_t recordOffset,
                    Limit limit);
    std::pair<std::size_t, std::size_t> Targets(std::string_view target) const;
    void Reach(std::uint32_t first, std::uint32_t last, std::vector<std::uint32_t>& articles) const;
    void ResolveRedirects();
    bool WriteSynonyms();
    void WriteArticle(std::string_view article);
    void WriteStoredRun(std::uint64_t rank, std::uint64_t& end);
    void WriteArticles(ArticleRun run);
    template <typename Pass>
    bool WithPipe(Pass&& pass);
    void KeepScratchIfRoom(bool wideOffsets);
    void DropScratch();
    void FillWindow(std::uint64_t first);
    std::optional<std::string_view> Refetched(std::uint64_t j);
    std::string_view Expand(std::string_view record);
    std::string_view Utf8Record(std::string_view record);
    std::uint64_t WriteExpanded(std::string_view utf8);
    void KeepStreamed(KeywordRecord& entry, std::uint64_t rank, std::string_view utf8,
                      std::optional<std::string_view> target);
    void WriteIndexRecord(const KeywordRecord& entry, bool wideOffsets, std::uint64_t dataOffset);
    bool WriteEntry(const KeywordRecord& entry, std::uint64_t j, bool wideOffsets,
                    std::uint64_t& dataOffset);
    bool WriteEntries(bool wideOffsets);
    void WriteIfo(bool wideOffsets, std::uint64_t idxFileSize);
    void ReleaseList();
    bool EndEarly();
    // The keyword list beyond the memory budget (see the top of the file).
    std::uint64_t ListShare() const;
    bool ListWouldExceed(std::size_t keywordBytes) const;
    void Spill();
    bool MergeKeywords();
    std::pair<KeywordRecord*, std::uint32_t> Walked(std::uint64_t i);
    void SettleBefore(std::uint64_t i);
    bool WriteSpilledEntries(bool wideOffsets);
    // The redirects and stored forms with the list in runs (see ResolveSpilled).
    std::unique_ptr<CSortedRuns> SideRuns(CSortedRuns::Less less) const;
    void AddForm(std::uint32_t stored, std::string_view form);
    void RankForms();
    template <class Visit>
    void ForEachListed(Visit visit);
    template <class Match, class Miss>
    void MergeTargets(CSortedRuns& targets, bool byClass, Match match, Miss miss);
    void AddResolved(std::string_view rank, const std::vector<std::uint32_t>& reached,
                     std::string_view target);
    void SettleTarget(std::string_view target, std::uint64_t first, std::uint64_t last,
                      const std::vector<std::uint8_t>& kinds);
    void MatchTargets();
    void FollowChains();
    void CollectRows();
    void PlaceRows();
    bool ResolveSpilled();
    std::uint64_t FormCount() const;
    std::uint64_t SynonymRows() const;

    ConvertContext& m_context;
    ConvertProgress& m_progress;
    COutputFile m_idx, m_dict, m_ifo, m_syn;
    CDictzipFile m_dictzip;  // in place of m_dict with the dictzip option
    CRankedArticles m_store;
    // While the writing pass runs: the thread that writes the store's runs (see CDictPipe).
    CDictPipe* m_pipe = nullptr;
    bool m_bStoreTried = false;
    // While true, the article pass writes each article straight into the .dict; the entries
    // of ranks below m_nWritten are there.
    bool m_bDirect = false;
    std::uint64_t m_nWritten = 0;
    std::vector<std::uint32_t> m_rank;  // rank of each entry in stored order
    CKeywordArena m_arena;
    std::vector<KeywordRecord> m_list;
    // Entries of the list (also while it is in runs), and the arena of the texts kept beside
    // the list in memory (redirect targets, stored forms; in runs they have runs of their own).
    std::uint64_t m_nEntries = 0;
    CKeywordArena m_textArena;
    // The list in runs: the keywords in index order, the places in stored order, the
    // results of the article pass in index order; the entries the walk has in hand, from
    // stored position m_nWalkedBase on, each with its rank; the keyword bytes of the list.
    bool m_bSpilled = false;
    std::unique_ptr<CSortedRuns> m_keywordRuns, m_placeRuns, m_resultRuns;
    std::deque<std::pair<KeywordRecord, std::uint32_t>> m_walked;
    // In runs, the redirects' targets, the stored forms (by stored position, then by rank),
    // the ranges the targets name, the redirects of ranges of redirects alone, the resolved
    // redirects by rank, the synonym rows by the ranks of their articles and in the order of
    // the synonym file (see ResolveSpilled); their counts; the target of the redirect the
    // writing pass is at.
    std::unique_ptr<CSortedRuns> m_targetRuns, m_formRuns, m_formRankRuns, m_rangeRuns,
        m_chainRuns, m_resolvedRuns, m_rowRuns, m_synRuns;
    std::uint64_t m_nSpilledRedirects = 0, m_nSpilledForms = 0, m_nSpilledRows = 0;
    std::string m_sideRecord, m_spilledTarget;
    std::vector<std::uint32_t> m_reached;
    std::optional<ListRange> m_lastSettled;  // the range m_reached was found for
    std::uint64_t m_nWalkedBase = 0;
    std::uint64_t m_nKeywordBytes = 0;
    std::string m_runRecord;
    std::vector<RedirectTarget> m_redirects;
    std::vector<SynonymRow> m_synonyms;
    std::vector<StoredForm> m_storedForms;
    std::uint64_t m_nCutKeywords = 0;
    std::uint64_t m_nIdxEntries = 0;
    std::uint64_t m_nSynonymEntries = 0;  // redirects written as synonyms
    std::uint64_t m_nStoredTotal = 0;     // article bytes of the entries read
    PrepareBuffers m_keywordBuffers;  // the keyword conversions of the sequential way
    std::string m_text, m_expanded, m_dangling;
    // The window of articles fetched again (see FillWindow): ranks [begin, end), each at
    // at[rank - begin] in data, kNotFetched when it is not there.
    struct Window {
        std::uint64_t begin = 0, end = 0;
        std::string data;
        std::vector<std::uint64_t> at;
    } m_window;
};

constexpr std::uint64_t kNotFetched = ~std::uint64_t{0};
constexpr std::uint64_t kWindowRanks = std::uint64_t{1} << 20;

bool CStarDictWriter::CreateFiles() {
    const std::string& base = m_context.options.outputPath;
    if (!m_idx.Create(base + ".idx", m_context.outputs)) {
        m_progress.AppendLog(Tr("IDX输出文件创建错误，请换名后重试。"), LogSeverity::Failure);
        return false;
    }
    const bool dictzip = m_context.options.dictzip;
    if (dictzip ? !m_dictzip.Create(base + ".dict.dz", m_context.outputs, m_context.threads)
                : !m_dict.Create(base + ".dict", m_context.outputs)) {
        const std::string why = dictzip ? m_dictzip.CreateError() : std::string();
        m_progress.AppendLog(why.empty() ? std::string(Tr("DICT输出文件创建错误，请换名后重试。"))
                                         : Format(Tr("DICT输出文件创建错误（%1），请换名后重试。"), why),
                             LogSeverity::Failure);
        m_idx.Close();
        return false;
    }
    if (!m_ifo.Create(base + ".ifo", m_context.outputs)) {
        m_progress.AppendLog(Tr("IFO输出文件创建错误，请换名后重试。"), LogSeverity::Failure);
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
    m_keywordRuns.reset();
    m_placeRuns.reset();
    m_resultRuns.reset();
    m_walked = {};
    m_resolvedRuns.reset();
    m_synRuns.reset();
}

// The memory the keyword list may take before it goes into runs: half the run's budget (the
// rest is for the articles kept in memory, the walk and the buffers).
std::uint64_t CStarDictWriter::ListShare() const {
    return m_context.options.limits.memory / 2;
}

// Whether the list with one more keyword of `keywordBytes` would take more than its share,
// counting the growth of the records' vector before it happens.
bool CStarDictWriter::ListWouldExceed(std::size_t keywordBytes) const {
    const std::size_t capacity = m_list.size() < m_list.capacity()
                                     ? m_list.capacity()
                                     : std::max<std::size_t>(16, 2 * m_list.capacity());
    return capacity * sizeof(KeywordRecord) + m_arena.Bytes() + keywordBytes > ListShare();
}

// Moves the keyword list into sorted runs; the keywords still to come follow it there.
void CStarDictWriter::Spill() {
    m_bSpilled = true;
    m_keywordRuns = std::make_unique<CSortedRuns>(
        m_context.options.outputPath, static_cast<std::size_t>(ListShare()), KeywordRunLess);
    // Sorted where it is and written out as the first run, so that it is never held twice.
    std::sort(m_list.begin(), m_list.end(), IndexLess);
    m_keywordRuns->BeginRun();
    for (const KeywordRecord& entry : m_list) {
        m_runRecord.resize(kKeywordHead);
        char* head = m_runRecord.data();
        PutBig(head, entry.sortPrefix, 8);
        PutBig(head + 8, entry.recordOffset, 8);
        PutBig(head + 16, entry.stored, 4);
        PutBig(head + 20, entry.recordLimit, 4);
        m_runRecord.append(entry.Keyword());
        m_keywordRuns->AddToRun(m_runRecord);
    }
    m_keywordRuns->EndRun();
    m_list.clear();
    m_list.shrink_to_fit();
    m_arena.Clear();
    // The stored forms so far follow the list into runs (the redirects come later).
    for (const StoredForm& form : m_storedForms) {
        AddForm(form.entry, std::string_view(form.text, form.length));
    }
    std::vector<StoredForm>().swap(m_storedForms);
    m_textArena.Clear();
    // The arena's chunks came from the heap, which keeps them unless asked to give them
    // back: the runs would otherwise take their memory beside them.
    ::malloc_trim(0);
}

// The sort of the list in runs: the merged keywords give each entry its rank, and the places
// sorted by stored position tell the article pass where each entry goes. False when a stop
// request ended it.
bool CStarDictWriter::MergeKeywords() {
    const std::uint64_t share = ListShare();
    m_keywordRuns->Finish();
    m_placeRuns = std::make_unique<CSortedRuns>(m_context.options.outputPath,
                                                static_cast<std::size_t>(share / 2), LeadingLess);
    m_bDirect = true;
    std::string_view record;
    std::uint64_t rank = 0;
    char place[kPlaceSize];
    for (; m_keywordRuns->Next(record); ++rank) {
        const std::uint64_t stored = GetBig(record.data() + 16, 4);
        m_bDirect = m_bDirect && stored == rank;
        m_nKeywordBytes += record.size() - kKeywordHead;
        PutBig(place, stored, 4);
        PutBig(place + 4, rank, 4);
        std::memcpy(place + 8, record.data() + 8, 8);
        std::memcpy(place + 16, record.data() + 20, 4);
        m_placeRuns->Add(std::string_view(place, kPlaceSize));
        StepProgress(m_context, rank);
        if (StopRequested(m_context)) {
            return false;
        }
    }
    m_placeRuns->Finish();
    m_keywordRuns->ReleaseBuffers();  // read again by the writing pass
    m_resultRuns = std::make_unique<CSortedRuns>(m_context.options.outputPath,
                                                 static_cast<std::size_t>(share / 2), LeadingLess);
    m_walked.clear();
    m_nWalkedBase = 0;
    return true;
}

// The list entry at stored position `i` and its rank. In runs, the entries come from the
// places as the walk asks for them, and stay until SettleBefore.
std::pair<KeywordRecord*, std::uint32_t> CStarDictWriter::Walked(std::uint64_t i) {
    if (!m_bSpilled) {
        const std::uint32_t rank = m_rank[i];
        return {&m_list[rank], rank};
    }
    std::string_view place;
    while (m_nWalkedBase + m_walked.size() <= i && m_placeRuns->Next(place)) {
        KeywordRecord entry{};
        entry.recordOffset = GetBig(place.data() + 8, 8);
        entry.stored = static_cast<std::uint32_t>(GetBig(place.data(), 4));
        entry.redirect = kNoRedirect;
        entry.kept = Kept::NotStored;
        entry.recordLimit = static_cast<std::uint32_t>(GetBig(place.data() + 16, 4));
        m_walked.emplace_back(entry, static_cast<std::uint32_t>(GetBig(place.data() + 4, 4)));
    }
    if (i < m_nWalkedBase || i >= m_nWalkedBase + m_walked.size()) {
        throw std::logic_error("keyword list: entry out of the walk");
    }
    auto& [entry, rank] = m_walked[static_cast<std::size_t>(i - m_nWalkedBase)];
    return {&entry, rank};
}

// In runs: the entries before stored position `i` are settled; their results go to the runs
// by rank.
void CStarDictWriter::SettleBefore(std::uint64_t i) {
    if (!m_bSpilled) {
        return;
    }
    char result[kResultSize];
    while (!m_walked.empty() && m_nWalkedBase < i) {
        const auto& [entry, rank] = m_walked.front();
        PutBig(result, rank, 4);
        result[4] = static_cast<char>(entry.kept);
        PutBig(result + 5, entry.articleSize, 4);
        PutBig(result + 9, entry.redirect, 4);
        m_resultRuns->Add(std::string_view(result, kResultSize));
        m_walked.pop_front();
        ++m_nWalkedBase;
    }
}

// Runs of the redirects' resolution with the list in runs, each in a sixteenth of the
// list's share: at most five take memory at once, beside the list's own runs.
std::unique_ptr<CSortedRuns> CStarDictWriter::SideRuns(CSortedRuns::Less less) const {
    const auto budget = static_cast<std::size_t>(std::max<std::uint64_t>(1, ListShare() / 16));
    return std::make_unique<CSortedRuns>(m_context.options.outputPath, budget, less);
}

// A stored form of the list in runs, by the stored position of its entry.
void CStarDictWriter::AddForm(std::uint32_t stored, std::string_view form) {
    if (!m_formRuns) {
        m_formRuns = SideRuns(LeadingLess);
    }
    m_sideRecord.resize(4);
    PutBig(m_sideRecord.data(), stored, 4);
    m_sideRecord.append(form);
    m_formRuns->Add(m_sideRecord);
    ++m_nSpilledForms;
}

// The stored forms by the rank of their entries: merged with the places, which pair each
// stored position with its rank.
void CStarDictWriter::RankForms() {
    if (!m_formRuns) {
        return;
    }
    m_formRankRuns = SideRuns(LeadingLess);
    m_placeRuns->Rewind();
    std::string_view form, place;
    bool more = m_formRuns->Next(form);
    while (more && m_placeRuns->Next(place)) {
        if (std::memcmp(place.data(), form.data(), 4) != 0) {
            continue;
        }
        m_sideRecord.assign(place.data() + 4, 4);
        m_sideRecord.append(form.substr(4));
        m_formRankRuns->Add(m_sideRecord);
        more = m_formRuns->Next(form);
    }
    m_formRuns.reset();
}

// Hands the list in runs out in index order: each entry's rank, keyword and result record;
// a stop request ends it early (see ResolveSpilled).
template <class Visit>
void CStarDictWriter::ForEachListed(Visit visit) {
    m_keywordRuns->Rewind();
    m_resultRuns->Rewind();
    std::string_view keyword, result;
    for (std::uint64_t j = 0; m_keywordRuns->Next(keyword) && m_resultRuns->Next(result); ++j) {
        if (j % 4096 == 0 && StopRequested(m_context)) {
            break;
        }
        visit(j, RunKeyword(keyword), result);
    }
    m_keywordRuns->ReleaseBuffers();
    m_resultRuns->ReleaseBuffers();
}

// Merges target records (in index order of their texts) with the list, unit by unit: the
// entries of one keyword (equal bytes) or, with `byClass`, of one keyword class (equal under
// the index's case folding). `match(target, first, last, kinds)` gets each target equal to a
// unit with the unit's list positions and, for its first kRedirectVisits entries, whether
// each is a redirect; `miss(target, at)` each target without one, with the list position it
// would have.
template <class Match, class Miss>
void CStarDictWriter::MergeTargets(CSortedRuns& targets, bool byClass, Match match, Miss miss) {
    targets.Rewind();
    std::string_view target;
    bool more = targets.Next(target);
    std::string unit;
    std::uint64_t unitFirst = 0, count = 0;
    std::vector<std::uint8_t> kinds;
    auto text = [](std::string_view record) { return record.substr(12); };
    auto endUnit = [&] {
        while (more && (byClass ? KeywordLess(text(target), unit)
                                : CompareKeywords(text(target), unit) < 0)) {
            miss(target, unitFirst);
            more = targets.Next(target);
        }
        while (more && (byClass ? !KeywordLess(unit, text(target)) : text(target) == unit)) {
            match(target, unitFirst, unitFirst + count, kinds);
            more = targets.Next(target);
        }
    };
    bool any = false;
    ForEachListed([&](std::uint64_t j, std::string_view keyword, std::string_view result) {
        if (!more) {
            return;
        }
        if (!any || (byClass ? KeywordLess(unit, keyword) : unit != keyword)) {
            if (any) {
                endUnit();
            }
            any = true;
            unit.assign(keyword);
            unitFirst = j;
            count = 0;
            kinds.clear();
        }
        ++count;
        if (kinds.size() < kRedirectVisits) {
            kinds.push_back(GetBig(result.data() + 9, 4) != kNoRedirect);
        }
    });
    if (any) {
        endUnit();
    }
    for (; more; more = targets.Next(target)) {
        miss(target, m_nEntries);
    }
}

// A resolved redirect: its rank (the four bytes of a record), the articles it reaches and
// its target.
void CStarDictWriter::AddResolved(std::string_view rank, const std::vector<std::uint32_t>& reached,
                                  std::string_view target) {
    m_sideRecord.assign(rank);
    m_sideRecord.push_back(static_cast<char>(reached.size()));
    for (const std::uint32_t article : reached) {
        char bytes[4];
        PutBig(bytes, article, 4);
        m_sideRecord.append(bytes, 4);
    }
    m_sideRecord.append(target);
    m_resolvedRuns->Add(m_sideRecord);
}

// The lookup of a target record's redirect in the range [first, last) it names, `kinds`
// telling for the range's first entries whether each is a redirect (see Reach): settled at
// once when the range holds an article among them, is empty or is larger than a lookup
// visits; a range of redirects alone is left to FollowChains.
void CStarDictWriter::SettleTarget(std::string_view target, std::uint64_t first,
                                   std::uint64_t last, const std::vector<std::uint8_t>& kinds) {
    const std::string_view rank = target.substr(8, 4);
    char range[12];
    std::memcpy(range, rank.data(), 4);
    PutBig(range + 4, first, 4);
    PutBig(range + 8, last, 4);
    m_rangeRuns->Add(std::string_view(range, sizeof range));
    // The targets of one range come one after the other: its articles are found once.
    const ListRange settled{static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(last)};
    if (settled != m_lastSettled) {
        m_lastSettled = settled;
        m_reached.clear();
        for (std::size_t k = 0; k < kinds.size() && m_reached.size() < kRedirectArticles; ++k) {
            if (kinds[k] == 0) {
                m_reached.push_back(static_cast<std::uint32_t>(first + k));
            }
        }
    }
    if (m_reached.empty() && last > first && last - first <= kRedirectVisits) {
        m_sideRecord.assign(range + 4, 8);
        m_sideRecord.append(rank);
        m_sideRecord.append(target.substr(12));
        m_chainRuns->Add(m_sideRecord);
        return;
    }
    AddResolved(rank, m_reached, target.substr(12));
}

// The targets merged with the list: first with the keywords they equal byte for byte, then
// those without one with the keyword classes (Targets).
void CStarDictWriter::MatchTargets() {
    m_rangeRuns = SideRuns(LeadingLess);
    m_chainRuns = SideRuns(ChainLess);
    auto settle = [this](std::string_view target, std::uint64_t first, std::uint64_t last,
                         const std::vector<std::uint8_t>& kinds) {
        SettleTarget(target, first, last, kinds);
    };
    std::unique_ptr<CSortedRuns> folded = SideRuns(KeyedTextLess);
    MergeTargets(*m_targetRuns, false, settle,
                 [&](std::string_view target, std::uint64_t) { folded->Add(target); });
    m_targetRuns.reset();
    if (folded->Count() != 0) {
        const std::vector<std::uint8_t> none;
        MergeTargets(*folded, true, settle, [&](std::string_view target, std::uint64_t at) {
            SettleTarget(target, at, at, none);
        });
    }
}

// The redirects whose ranges hold only redirects (the chain ranges), followed as Reach follows
// them. The lookup may meet any entry, so what each entry is (the range it names when it is a
// redirect) goes into a table of the scratch file, read through a cache of pages in half the
// list's share, which its keyword runs do not use meanwhile (CRangeTable); the chains come in
// the order of their ranges, so that each range is followed once for all that name it.
void CStarDictWriter::FollowChains() {
    if (m_chainRuns->Count() == 0) {
        m_chainRuns.reset();
        m_rangeRuns.reset();
        return;
    }
    CRangeTable table(m_context.options.outputPath, static_cast<std::size_t>(ListShare() / 2));
    m_resultRuns->Rewind();
    m_rangeRuns->Rewind();
    std::string_view result, range;
    bool moreRanges = m_rangeRuns->Next(range);
    for (std::uint64_t j = 0; m_resultRuns->Next(result); ++j) {
        if (GetBig(result.data() + 9, 4) == kNoRedirect) {
            table.Add(std::nullopt);
            continue;
        }
        if (!moreRanges || GetBig(range.data(), 4) != j) {
            throw std::logic_error("redirect without its range");
        }
        table.Add(ListRange{static_cast<std::uint32_t>(GetBig(range.data() + 4, 4)),
                            static_cast<std::uint32_t>(GetBig(range.data() + 8, 4))});
        moreRanges = m_rangeRuns->Next(range);
    }
    m_resultRuns->ReleaseBuffers();
    m_rangeRuns.reset();
    m_chainRuns->Rewind();
    std::string_view chain;
    std::optional<ListRange> last;
    m_lastSettled.reset();
    while (m_chainRuns->Next(chain)) {
        const ListRange chainRange{static_cast<std::uint32_t>(GetBig(chain.data(), 4)),
                                   static_cast<std::uint32_t>(GetBig(chain.data() + 4, 4))};
        if (chainRange != last) {
            ReachFrom(chainRange.first, chainRange.second, m_reached,
                      [&](std::uint32_t k) { return table.At(k); });
            last = chainRange;
        }
        AddResolved(chain.substr(8, 4), m_reached, chain.substr(12));
    }
    m_chainRuns.reset();
}

// The synonym rows of the list in runs, as ResolveRedirects makes them: a redirect that
// reaches articles stands for them, a stored form for what its entry is or reaches. They go
// out by the rank of their article; the sizes of the articles that synonyms and dangling
// redirects leave out or change are settled.
void CStarDictWriter::CollectRows() {
    m_rowRuns = SideRuns(LeadingLess);
    std::string_view resolved, form;
    m_resolvedRuns->Rewind();
    bool moreResolved = m_resolvedRuns->Next(resolved);
    bool moreForms = false;
    if (m_formRankRuns) {
        m_formRankRuns->Rewind();
        moreForms = m_formRankRuns->Next(form);
    }
    auto addRow = [this](std::uint64_t article, std::string_view keyword) {
        m_sideRecord.resize(4);
        PutBig(m_sideRecord.data(), article, 4);
        m_sideRecord.append(keyword);
        m_rowRuns->Add(m_sideRecord);
    };
    std::uint64_t synonyms = 0;
    ForEachListed([&](std::uint64_t j, std::string_view keyword, std::string_view result) {
        m_reached.clear();
        if (moreResolved && GetBig(resolved.data(), 4) == j) {
            const auto count = static_cast<unsigned char>(resolved[4]);
            for (std::size_t r = 0; r < count; ++r) {
                m_reached.push_back(
                    static_cast<std::uint32_t>(GetBig(resolved.data() + 5 + 4 * r, 4)));
            }
            m_nStoredTotal -= GetBig(result.data() + 5, 4);
            if (count != 0) {
                ++synonyms;
                for (const std::uint32_t article : m_reached) {
                    addRow(article, keyword);
                }
            } else {
                m_nStoredTotal += DanglingRedirectArticle(resolved.substr(5)).size();
            }
            moreResolved = m_resolvedRuns->Next(resolved);
        }
        if (moreForms && GetBig(form.data(), 4) == j) {
            if (m_reached.empty()) {
                addRow(j, form.substr(4));
            }
            for (const std::uint32_t article : m_reached) {
                addRow(article, form.substr(4));
            }
            moreForms = m_formRankRuns->Next(form);
        }
    });
    m_formRankRuns.reset();
    m_nSynonymEntries = synonyms;
    m_nIdxEntries = m_nEntries - synonyms;
}

// The rows with the index positions of their articles (the ranks less the synonyms before
// them), sorted as the synonym file is; a row that names the keyword of its own article is
// left out (the index has it).
void CStarDictWriter::PlaceRows() {
    m_synRuns = SideRuns(KeyedTextLess);
    std::string_view row, resolved;
    m_rowRuns->Rewind();
    m_resolvedRuns->Rewind();
    bool moreRows = m_rowRuns->Next(row);
    bool moreResolved = m_resolvedRuns->Next(resolved);
    std::uint64_t before = 0;
    ForEachListed([&](std::uint64_t j, std::string_view keyword, std::string_view) {
        bool synonym = false;
        if (moreResolved && GetBig(resolved.data(), 4) == j) {
            synonym = resolved[4] != 0;
            moreResolved = m_resolvedRuns->Next(resolved);
        }
        for (; moreRows && GetBig(row.data(), 4) == j; moreRows = m_rowRuns->Next(row)) {
            const std::string_view text = row.substr(4);
            if (text == keyword) {
                continue;
            }
            m_sideRecord.resize(12);
            PutBig(m_sideRecord.data(), SortPrefix(text), 8);
            PutBig(m_sideRecord.data() + 8, j - before, 4);
            m_sideRecord.append(text);
            m_synRuns->Add(m_sideRecord);
        }
        before += synonym;
    });
    m_rowRuns.reset();
    m_resolvedRuns->ReleaseBuffers();
}

// ResolveRedirects for the list in runs: the targets merged with the list give each
// redirect its range and, but for chains of redirects, its articles; then the rows, by the
// ranks of their articles, get their index positions and go into the order of the synonym
// file. What a lookup meets and yields is what it meets in the whole list. False when a stop
// request ended it.
bool CStarDictWriter::ResolveSpilled() {
    m_nIdxEntries = m_nEntries;
    if (m_nSpilledRedirects == 0 && m_nSpilledForms == 0) {
        return true;
    }
    m_resolvedRuns = SideRuns(LeadingLess);
    if (m_targetRuns) {
        MatchTargets();
        if (StopRequested(m_context)) {
            return false;
        }
        FollowChains();
    }
    CollectRows();
    if (StopRequested(m_context)) {
        return false;
    }
    PlaceRows();
    return !StopRequested(m_context);
}

// WriteEntries for the list in runs: the redirects as ResolveRedirects left them (synonyms are
// left out, the others written as links), every other entry as the article pass settled it.
bool CStarDictWriter::WriteSpilledEntries(bool wideOffsets) {
    m_keywordRuns->Rewind();
    m_resultRuns->Rewind();
    // The redirects as ResolveSpilled settled them, by rank.
    std::string_view resolved;
    bool moreResolved = false;
    if (m_resolvedRuns) {
        m_resolvedRuns->Rewind();
        moreResolved = m_resolvedRuns->Next(resolved);
    }
    std::uint64_t dataOffset = 0;
    std::uint64_t runEnd = 0;  // entries below it have their articles in the .dict
    std::string_view keyword, result;
    for (std::uint64_t j = 0; m_keywordRuns->Next(keyword) && m_resultRuns->Next(result); ++j) {
        const std::string_view text = RunKeyword(keyword);
        KeywordRecord entry{0,
                            text.data(),
                            static_cast<std::uint32_t>(text.size()),
                            static_cast<std::uint32_t>(GetBig(result.data() + 5, 4)),
                            GetBig(keyword.data() + 8, 8),
                            static_cast<std::uint32_t>(GetBig(keyword.data() + 16, 4)),
                            static_cast<std::uint32_t>(GetBig(result.data() + 9, 4)),
                            static_cast<Kept>(result[4]),
                            static_cast<std::uint32_t>(GetBig(keyword.data() + 20, 4))};
        if (entry.kept == Kept::InStore && !m_store.IsOpen()) {
            entry.kept = Kept::NotKept;
        }
        if (moreResolved && GetBig(resolved.data(), 4) == j) {
            const auto count = static_cast<unsigned char>(resolved[4]);
            entry.redirect = count != 0 ? kSynonym : 0;
            m_spilledTarget.assign(resolved.substr(5 + 4 * std::size_t{count}));
            moreResolved = m_resolvedRuns->Next(resolved);
        }
        if (j >= runEnd && entry.kept == Kept::InStore && entry.redirect == kNoRedirect) {
            // A run of stored articles ends before the next redirect.
            std::uint64_t end = moreResolved ? GetBig(resolved.data(), 4) : m_nEntries;
            WriteStoredRun(j, end);
            runEnd = end;
        }
        if (j < runEnd) {
            WriteIndexRecord(entry, wideOffsets, dataOffset);
            m_idx.WriteBigEndian32(entry.articleSize);
            dataOffset += entry.articleSize;
        } else if (entry.redirect != kSynonym && !WriteEntry(entry, j, wideOffsets, dataOffset)) {
            return false;
        }
        StepProgress(m_context, j);
        if (StopRequested(m_context)) {
            return false;
        }
    }
    return true;
}

// A dictzip file that ends early stays empty: its header needs the size of every chunk.
bool CStarDictWriter::EndEarly() {
    ReleaseList();
    m_idx.Close();
    m_dict.Close();
    m_syn.Close();
    m_ifo.Close();
    return false;
}

void CStarDictWriter::WriteArticle(std::string_view article) {
    if (m_pipe != nullptr) {
        m_pipe->Drain();  // the runs before it go first
    }
    if (m_context.options.dictzip) {
        m_dictzip.Write(article);
    } else {
        m_dict.Write(article);
    }
}

// A run of articles from the store into the .dict, one after the other (on the pipe's
// thread while there is one).
void CStarDictWriter::WriteArticles(ArticleRun run) {
    if (m_context.options.dictzip) {
        for (const std::string_view article : run) {
            m_dictzip.Write(article);
        }
    } else {
        m_dict.WriteGather(run);
    }
}

// The articles of the store's ranks [rank, end) (end lowered as GetRun does) into the
// .dict: through the pipe, which must first be done with the sweep the store is about to
// load anew.
void CStarDictWriter::WriteStoredRun(std::uint64_t rank, std::uint64_t& end) {
    if (m_pipe == nullptr) {
        WriteArticles(m_store.GetRun(rank, end));
        return;
    }
    if (!m_store.IsLoaded(rank)) {
        m_pipe->Drain();
    }
    m_pipe->Push(m_store.GetRun(rank, end));
}

// Runs a writing pass with the store's runs written through a pipe (without the scratch
// file, there are none); every piece is out when it returns or throws.
template <typename Pass>
bool CStarDictWriter::WithPipe(Pass&& pass) {
    if (!m_store.IsOpen()) {
        return pass();
    }
    CDictPipe pipe([this](ArticleRun run) { WriteArticles(run); });
    m_pipe = &pipe;
    struct Reset {
        CDictPipe*& pipe;
        ~Reset() { pipe = nullptr; }
    } reset{m_pipe};
    const bool done = pass();
    pipe.Drain();
    return done;
}

// Article text of a record as the .dict holds it.
std::string_view CStarDictWriter::Expand(std::string_view record) {
    ExpandArticle(m_context, record, false, m_text, m_expanded);
    return m_expanded.empty() ? kEmptyArticle : std::string_view(m_expanded);
}

// A large record in UTF-8: as it is, or converted into m_text.
std::string_view CStarDictWriter::Utf8Record(std::string_view record) {
    if (m_context.encoding == TextEncoding::Utf8) {
        return record;
    }
    ToUtf8InPieces(record, m_context.encoding, ScriptOptionsOf(m_context.options), m_text,
                   &m_context.reader);
    return m_text;
}

// Expands a large record (in UTF-8) into the .dict as it goes; returns the article's size.
std::uint64_t CStarDictWriter::WriteExpanded(std::string_view utf8) {
    const std::uint64_t size =
        ExpandUtf8To(m_context, utf8, false, [this](std::string_view piece) { WriteArticle(piece); });
    if (size != 0) {
        return size;
    }
    WriteArticle(kEmptyArticle);
    return kEmptyArticle.size();
}

// Keep for a record too large to hold expanded beside its block: it is expanded once to
// measure it, and again into the .dict, now if it can go there straight, else when the
// writing pass meets it.
void CStarDictWriter::KeepStreamed(KeywordRecord& entry, std::uint64_t rank, std::string_view utf8,
                                   std::optional<std::string_view> target) {
    entry.kept = Kept::NotStored;
    entry.articleSize = 0;
    if (target) {
        NoteRedirect(entry, rank, *target);
    }
    std::uint64_t size = ExpandUtf8To(m_context, utf8, false, [](std::string_view) {});
    size = size != 0 ? size : kEmptyArticle.size();
    m_nStoredTotal += size;
    if (size <= CRankedArticles::kMaxArticle && m_bDirect && entry.redirect == kNoRedirect &&
        rank == m_nWritten) {
        WriteExpanded(utf8);
        entry.articleSize = static_cast<std::uint32_t>(size);
        entry.kept = Kept::Written;
        ++m_nWritten;
        return;
    }
    LeaveDirect();
}

// The list is reserved once. The count is bounded by what the file can hold, and a reserve
// that cannot be had only leaves the list to grow.
void CStarDictWriter::ReserveList() {
    const std::uint64_t bound =
        std::min({m_context.entryCount, m_context.reader.GetFileLength() / 4 + 1,
                  ListShare() / sizeof(KeywordRecord)});
    try {
        m_list.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(bound, m_list.max_size())));
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
}

// Settles where the article of `entry` (of rank `rank`) goes: `article` is its expanded
// text, null when it could not be read; `target` names the redirect it is.
void CStarDictWriter::Keep(KeywordRecord& entry, std::uint64_t rank,
                           const std::string_view* article,
                           std::optional<std::string_view> target) {
    entry.kept = Kept::NotStored;
    entry.articleSize = 0;
    if (article == nullptr) {
        LeaveDirect();
        return;
    }
    if (target) {
        NoteRedirect(entry, rank, *target);
    }
    m_nStoredTotal += article->size();
    if (article->size() > CRankedArticles::kMaxArticle) {
        LeaveDirect();
        return;  // too large for the record; expanded again when written
    }
    entry.articleSize = static_cast<std::uint32_t>(article->size());
    // A redirect may become a synonym, which has no article in the .dict.
    if (m_bDirect && entry.redirect == kNoRedirect && rank == m_nWritten) {
        WriteArticle(*article);
        entry.kept = Kept::Written;
        ++m_nWritten;
        return;
    }
    LeaveDirect();
    if (!m_store.IsOpen()) {
        // Only its size is kept, so that the offset width is known before the index starts.
        entry.kept = Kept::NotKept;
        return;
    }
    try {
        entry.kept = m_store.Add(rank, *article) ? Kept::InStore : Kept::NotKept;
    } catch (const CFileException&) {
        // The scratch file is only a speed-up: without it the articles are fetched again.
        DropScratch();
        entry.kept = Kept::NotKept;
    }
}

// Keep for an article of `size` bytes that a worker of the article pass put into the store
// already (only while nothing is written straight into the .dict).
void CStarDictWriter::KeepAdded(KeywordRecord& entry, std::uint64_t rank, std::uint64_t size,
                                std::optional<std::string_view> target) {
    if (target) {
        NoteRedirect(entry, rank, *target);
    }
    m_nStoredTotal += size;
    entry.articleSize = static_cast<std::uint32_t>(size);
    // A scratch file dropped since has lost it: fetched again when written.
    entry.kept = m_store.IsOpen() ? Kept::InStore : Kept::NotKept;
}

// Ends the straight writing into the .dict; the rest of the articles go to the scratch file.
void CStarDictWriter::LeaveDirect() {
    m_bDirect = false;
    if (m_bStoreTried || !m_context.options.limits.scratch) {
        return;
    }
    m_bStoreTried = true;
    // The decoded records estimate the expanded articles; GBK and BIG5 text grows by about
    // half in UTF-8. Only the bucket width depends on it.
    std::uint64_t expected = RecordStreamLength(m_context.reader);
    if (m_context.encoding == TextEncoding::Gbk || m_context.encoding == TextEncoding::Big5) {
        expected += expected / 2;
    }
    const RunLimits& limits = m_context.options.limits;
    m_store.Create(m_context.options.outputPath, m_nEntries, expected,
                   {limits.scratchReadBuffer, limits.scratchOpenChunks,
                    limits.scratchMemory ? *limits.scratchMemory : StoreMemory(),
                    // Beside the .dict's writing thread; the calling thread mostly waits.
                    std::max(1u, m_context.threads - (m_context.threads > 1 ? 1u : 0u))});
}

// What the memory target of the run (64 MiB and 100 bytes per entry, at most its budget)
// leaves for articles kept in memory: half of what remains beyond the keyword list (or its
// share, in runs), the ranks of the list in memory, and what the walk, the open chunks and
// the read buffers take at once (the half is the margin for what this does not count: the reader,
// the workers' buffers).
std::size_t CStarDictWriter::StoreMemory() const {
    const std::uint64_t target = std::min(m_context.options.limits.memory,
                                          (std::uint64_t{64} << 20) + 100 * m_nEntries);
    const std::uint64_t list = m_bSpilled ? ListShare()
                                          : m_list.capacity() * sizeof(KeywordRecord) +
                                                m_arena.Bytes();
    const std::uint64_t held = list + m_textArena.Bytes() + (m_bSpilled ? 0 : 4 * m_nEntries) +
                               2 * std::uint64_t{m_context.options.limits.scratchReadBuffer} +
                               (std::uint64_t{8} << 20);
    return static_cast<std::size_t>(target > held ? (target - held) / 2 : 0);
}

// Every article kept in the scratch file is fetched again when written.
void CStarDictWriter::DropScratch() {
    m_progress.AppendLog(Tr("临时文件所需的磁盘空间不足，改为分批重新读取正文（较慢）。"));
    m_store.Discard();
    for (KeywordRecord& entry : m_list) {
        if (entry.kept == Kept::InStore) {
            entry.kept = Kept::NotKept;
        }
    }
}

// The scratch file stays only while the disk also has room for the index and the articles
// beside it; a run that fits without it must not fail because of it.
void CStarDictWriter::KeepScratchIfRoom(bool wideOffsets) {
    if (!m_store.IsOpen()) {
        return;
    }
    try {
        m_store.Finish();
    } catch (const CFileException&) {
        DropScratch();
        return;
    }
    std::uint64_t idxBytes = m_nKeywordBytes + m_nEntries * (wideOffsets ? 13 : 9);
    if (!m_bSpilled) {  // in runs, m_nKeywordBytes counts them all
        for (const KeywordRecord& entry : m_list) {
            idxBytes += entry.keywordLength;
        }
    }
    // What the output takes beside the scratch file: beside all of it, or beside what it
    // cannot give back yet when it gives back each bucket once read.
    const std::uint64_t output =
        idxBytes + (m_nStoredTotal - std::min(m_nStoredTotal, m_store.StoredBytes()));
    const std::uint64_t space = m_context.options.limits.scratchSpace;
    const std::uint64_t free = space != 0 ? space : m_store.FreeSpace();
    // Each bucket goes back to the file system once read, whatever the room: the .dict then
    // grows into the pages it frees, so the page cache holds the articles once rather than
    // twice, and a scratch file that is gone before its write-back never reaches the disk.
    // The punches (a call per chunk) cost less than the fresh pages the .dict takes otherwise.
    m_store.ReleaseWhenRead(true);
    // Articles kept in memory take no room, whatever the disk has.
    if (free >= output + m_store.HeldBytes(false) || m_store.HeldBytes(false) == 0) {
        return;
    }
    if (m_store.CanRelease() && free >= output + m_store.HeldBytes(true)) {
        m_progress.AppendLog(Tr("磁盘空间较少，临时文件读过的部分将随即释放。"));
        return;
    }
    DropScratch();
}

// Fetches the articles that no store holds for the ranks from `first` on, as many as the
// window's budget takes (at least one), reading their records in file order: the reader
// then decodes each record block once for the whole window. Failures stay quiet; the
// writing pass fetches such an article again in its place, with its notices.
void CStarDictWriter::FillWindow(std::uint64_t first) {
    const std::uint64_t budget = 2 * std::uint64_t{m_context.options.limits.scratchReadBuffer};
    std::vector<std::pair<std::uint64_t, std::uint64_t>> records;  // record offset, rank
    std::uint64_t bytes = 0, end = first;
    m_window.at.clear();
    for (; end < m_list.size(); ++end) {
        const KeywordRecord& entry = m_list[end];
        const bool fetch = entry.kept == Kept::NotKept && entry.redirect == kNoRedirect;
        // The table of places is bounded as well: few entries to fetch among many others.
        if ((fetch && bytes + entry.articleSize > budget && !records.empty()) ||
            end - first >= kWindowRanks) {
            break;
        }
        m_window.at.push_back(fetch ? bytes : kNotFetched);
        if (fetch) {
            records.emplace_back(entry.recordOffset, end);
            bytes += entry.articleSize;
        }
    }
    m_window.begin = first;
    m_window.end = end;
    m_window.data.resize(static_cast<std::size_t>(bytes));
    std::sort(records.begin(), records.end());
    for (const auto& [recordOffset, rank] : records) {
        const KeywordRecord& entry = m_list[rank];
        std::uint64_t& at = m_window.at[static_cast<std::size_t>(rank - first)];
        const std::string_view record = RecordText(m_context.reader, nullptr, m_context.encoding,
                                                   recordOffset, entry.recordLimit);
        const std::string_view article =
            record.data() != nullptr ? Expand(record) : std::string_view();
        if (record.data() == nullptr || article.size() != entry.articleSize) {
            at = kNotFetched;
            continue;
        }
        std::memcpy(m_window.data.data() + at, article.data(), article.size());
    }
}

// The article of list entry `j` from the window of articles fetched again, when it is there.
std::optional<std::string_view> CStarDictWriter::Refetched(std::uint64_t j) {
    if (j >= m_window.end) {
        FillWindow(j);
    }
    const std::uint64_t at = m_window.at[static_cast<std::size_t>(j - m_window.begin)];
    if (at == kNotFetched) {
        return std::nullopt;
    }
    return std::string_view(m_window.data).substr(static_cast<std::size_t>(at),
                                                  m_list[j].articleSize);
}

// Notes that `entry` (of rank `rank`) is a redirect to `target`; with the list in runs, the
// target goes into runs, and the entry's redirect value only marks it.
void CStarDictWriter::NoteRedirect(KeywordRecord& entry, std::uint64_t rank,
                                   std::string_view target) {
    if (m_redirects.size() >= kSynonym || target.size() > 0xFFFFFFFFu) {
        return;
    }
    if (m_bSpilled) {
        if (!m_targetRuns) {
            m_targetRuns = SideRuns(KeyedTextLess);
        }
        m_sideRecord.resize(12);
        PutBig(m_sideRecord.data(), SortPrefix(target), 8);
        PutBig(m_sideRecord.data() + 8, rank, 4);
        m_sideRecord.append(target);
        m_targetRuns->Add(m_sideRecord);
        entry.redirect = 0;
        ++m_nSpilledRedirects;
        return;
    }
    entry.redirect = static_cast<std::uint32_t>(m_redirects.size());
    m_redirects.push_back({m_textArena.Add(target), static_cast<std::uint32_t>(target.size())});
}

// The list positions [first, last) of the entries a target names: those whose keyword
// equals it byte for byte, or when there are none, those equal to it under the index's case
// folding. The sorted list holds each folding class in one run, ordered by raw bytes.
std::pair<std::size_t, std::size_t> CStarDictWriter::Targets(std::string_view target) const {
    const auto folded = std::equal_range(m_list.begin(), m_list.end(), target, FoldedOrder{});
    const auto exact = std::equal_range(folded.first, folded.second, target, ByteOrder{});
    const auto range = exact.first != exact.second ? exact : folded;
    return {static_cast<std::size_t>(range.first - m_list.begin()),
            static_cast<std::size_t>(range.second - m_list.begin())};
}

// ReachFrom over the list in memory.
void CStarDictWriter::Reach(std::uint32_t first, std::uint32_t last,
                            std::vector<std::uint32_t>& articles) const {
    ReachFrom(first, last, articles, [this](std::uint32_t k) -> std::optional<ListRange> {
        if (m_list[k].redirect == kNoRedirect) {
            return std::nullopt;
        }
        const RedirectTarget& further = m_redirects[m_list[k].redirect];
        return ListRange{further.first, further.last};
    });
}

// Turns every redirect that reaches an article into synonym rows, sorted as the index is,
// that point at the articles' positions in the index; the others stay articles (see
// WriteEntry). The stored form of a keyword that the conversion changed becomes rows for
// what its entry is or reaches. A row that names the keyword of its own article is left
// out (the index has it), and so is a repeated row.
void CStarDictWriter::ResolveRedirects() {
    m_nIdxEntries = m_nEntries;
    if ((m_redirects.empty() && m_storedForms.empty()) || m_list.size() > 0xFFFFFFFFu) {
        return;
    }
    for (RedirectTarget& target : m_redirects) {
        const auto [first, last] = Targets(target.Text());
        target.first = static_cast<std::uint32_t>(first);
        target.last = static_cast<std::uint32_t>(last);
    }
    for (StoredForm& form : m_storedForms) {
        form.entry = m_rank[form.entry];
    }
    std::sort(m_storedForms.begin(), m_storedForms.end(),
              [](const StoredForm& a, const StoredForm& b) { return a.entry < b.entry; });
    auto nextForm = m_storedForms.begin();
    // Many redirects share a target; each is followed once.
    std::unordered_map<std::uint64_t, std::pair<std::size_t, std::size_t>> known;
    std::vector<std::uint32_t> reached, found;
    std::vector<std::uint32_t> synonyms;  // list positions of the redirects that get rows
    for (std::size_t j = 0; j < m_list.size(); ++j) {
        const KeywordRecord& entry = m_list[j];
        const auto j32 = static_cast<std::uint32_t>(j);
        std::size_t firstReached = 0, reachedCount = 0;
        if (entry.redirect != kNoRedirect) {
            const RedirectTarget& target = m_redirects[entry.redirect];
            const std::uint64_t key = std::uint64_t{target.first} << 32 | target.last;
            auto it = known.find(key);
            if (it == known.end()) {
                Reach(target.first, target.last, found);
                it = known.emplace(key, std::pair{reached.size(), found.size()}).first;
                reached.insert(reached.end(), found.begin(), found.end());
            }
            std::tie(firstReached, reachedCount) = it->second;
            for (std::size_t r = 0; r < reachedCount; ++r) {
                m_synonyms.push_back(
                    {entry.keyword, entry.keywordLength, reached[firstReached + r]});
            }
            if (reachedCount != 0) {
                synonyms.push_back(j32);
            }
        }
        for (; nextForm != m_storedForms.end() && nextForm->entry == j; ++nextForm) {
            if (reachedCount == 0) {
                m_synonyms.push_back({nextForm->text, nextForm->length, j32});
            }
            for (std::size_t r = 0; r < reachedCount; ++r) {
                m_synonyms.push_back({nextForm->text, nextForm->length, reached[firstReached + r]});
            }
        }
    }
    // Marked only now: a redirect that becomes a synonym is still followed by the others.
    for (const std::uint32_t j : synonyms) {
        m_list[j].redirect = kSynonym;
    }
    m_nSynonymEntries = synonyms.size();
    std::erase_if(m_synonyms, [this](const SynonymRow& row) {
        return row.Keyword() == m_list[row.article].Keyword();
    });
    // The index positions: the list positions less the synonyms before them.
    std::vector<std::uint32_t> position(m_list.size());
    std::uint32_t before = 0;
    for (std::size_t j = 0; j < m_list.size(); ++j) {
        position[j] = static_cast<std::uint32_t>(j) - before;
        if (m_list[j].redirect == kSynonym) {
            ++before;
            m_nStoredTotal -= m_list[j].articleSize;
        }
    }
    m_nIdxEntries = m_nEntries - before;
    for (SynonymRow& row : m_synonyms) {
        row.article = position[row.article];
    }
    std::sort(m_synonyms.begin(), m_synonyms.end(), [](const SynonymRow& a, const SynonymRow& b) {
        const int c = CompareKeywords(a.Keyword(), b.Keyword());
        return c != 0 ? c < 0 : a.article < b.article;
    });
    m_synonyms.erase(std::unique(m_synonyms.begin(), m_synonyms.end(),
                                 [](const SynonymRow& a, const SynonymRow& b) {
                                     return a.article == b.article && a.Keyword() == b.Keyword();
                                 }),
                     m_synonyms.end());
    // A redirect that reaches no article is written as a link to its target: its article
    // size changes.
    for (const KeywordRecord& entry : m_list) {
        if (entry.redirect != kNoRedirect && entry.redirect != kSynonym) {
            m_nStoredTotal -= entry.articleSize;
            m_nStoredTotal += DanglingRedirectArticle(m_redirects[entry.redirect].Text()).size();
        }
    }
}

std::uint64_t CStarDictWriter::FormCount() const {
    return m_bSpilled ? m_nSpilledForms : m_storedForms.size();
}

std::uint64_t CStarDictWriter::SynonymRows() const {
    return m_bSpilled ? m_nSpilledRows : m_synonyms.size();
}

bool CStarDictWriter::WriteSynonyms() {
    if (m_bSpilled ? !m_synRuns || m_synRuns->Count() == 0 : m_synonyms.empty()) {
        return true;
    }
    if (!m_syn.Create(m_context.options.outputPath + ".syn", m_context.outputs)) {
        m_progress.AppendLog(Tr("SYN输出文件创建错误，请换名后重试。"), LogSeverity::Failure);
        return false;
    }
    if (m_bSpilled) {
        // The rows in order, each once.
        m_synRuns->Rewind();
        std::string last;
        std::string_view row;
        while (m_synRuns->Next(row)) {
            if (m_nSpilledRows != 0 && row == last) {
                continue;
            }
            last.assign(row);
            m_syn.Write(row.data() + 12, row.size() - 12);
            m_syn.Write("", 1);
            m_syn.WriteBigEndian32(static_cast<std::uint32_t>(GetBig(row.data() + 8, 4)));
            ++m_nSpilledRows;
        }
        m_synRuns.reset();
        return true;
    }
    for (const SynonymRow& row : m_synonyms) {
        m_syn.Write(row.keyword, row.keywordLength);
        m_syn.Write("", 1);
        m_syn.WriteBigEndian32(row.article);
    }
    return true;
}

// Keeps the stored form of keyword `i` when the script conversion changed it (see
// StoredForm); `indexed` is the keyword as the index holds it.
void CStarDictWriter::KeepStoredForm(std::uint32_t i, std::string_view form) {
    if (m_bSpilled) {
        AddForm(i, form);
    } else {
        m_storedForms.push_back(
            {i, static_cast<std::uint32_t>(form.size()), m_textArena.Add(form)});
    }
}

// A stored keyword in its index form (in `buffers`), and with `scriptChanges` its index form
// without the script conversion when that differs (kept as a synonym).
CStarDictWriter::ConvertedKeyword CStarDictWriter::ConvertKeyword(std::string_view stored,
                                                                  bool scriptChanges,
                                                                  PrepareBuffers& buffers) const {
    ConvertedKeyword converted;
    converted.keyword =
        IndexKeyword(KeywordUtf8(m_context, stored, buffers.keyword), buffers.line, &converted.cut);
    if (scriptChanges) {
        ToUtf8Text(stored, m_context.encoding, ScriptOptions{false, false}, buffers.utf8);
        const std::string_view form = IndexKeyword(buffers.utf8, buffers.expanded);
        if (form != converted.keyword && form.size() <= 0xFFFFFFFFu) {
            converted.form = form;
        }
    }
    return converted;
}

// Adds entry `i` with its index form `keyword` to the list, or to its runs, with its record
// offset and the record limit that `limit` gives once the keyword is copied (finding it may
// move the keyword lookup on).
template <class Limit>
void CStarDictWriter::AddKeyword(std::uint64_t i, std::string_view keyword,
                                 std::uint64_t recordOffset, Limit limit) {
    // A key block decodes to at most 1 GiB and UTF-8 takes at most three bytes per input
    // byte, so the length fits the record's 32 bits. The list of a dictionary of more
    // than 2^32 entries would not fit in memory, so the stored position does too.
    if (!m_bSpilled && ListWouldExceed(keyword.size())) {
        Spill();
    }
    if (m_bSpilled) {
        m_runRecord.resize(kKeywordHead);
        m_runRecord.append(keyword);
        const auto bound =
            static_cast<std::uint32_t>(std::min<std::uint64_t>(limit(), 0xFFFFFFFFu));
        char* head = m_runRecord.data();
        PutBig(head, SortPrefix(RunKeyword(m_runRecord)), 8);
        PutBig(head + 8, recordOffset, 8);
        PutBig(head + 16, i, 4);
        PutBig(head + 20, bound, 4);
        m_keywordRuns->Add(m_runRecord);
        ++m_nEntries;
    } else {
        m_list.push_back({SortPrefix(keyword), m_arena.Add(keyword),
                          static_cast<std::uint32_t>(keyword.size()), 0, recordOffset,
                          static_cast<std::uint32_t>(i), kNoRedirect, Kept::NotStored, 0});
        m_list.back().recordLimit =
            static_cast<std::uint32_t>(std::min<std::uint64_t>(limit(), 0xFFFFFFFFu));
        m_nEntries = m_list.size();
    }
}

// What a worker of the keyword pass hands over for a keyword: a byte of flags, the index
// form's length (4 bytes), the index form, then the stored form when it is kept.
constexpr char kPreparedCut = 1;
constexpr char kPreparedForm = 2;

bool CStarDictWriter::CollectKeywords() {
    CMdxReader& reader = m_context.reader;
    // Stored positions and ranks are held in 32 bits, as the synonym file's article numbers
    // are.
    if (m_context.entryCount > 0xFFFFFFFEu) {
        m_progress.AppendLog(Format(Tr("词典共%1项，超过StarDict词典能容纳的4294967294项。"),
                                    LogNumber(m_context.entryCount)),
                             LogSeverity::Failure);
        return false;
    }
    ReserveList();
    // Where the conversion changes keywords, their stored forms find the articles too (as
    // synonyms), so that a word typed as the dictionary spells it is found.
    const ConvertOptions& options = m_context.options;
    const bool scriptChanges =
        options.synonyms && m_context.entryCount <= 0xFFFFFFFFu &&
        ((m_context.encoding == TextEncoding::Big5 && options.tradToSimp) ||
         (m_context.encoding == TextEncoding::Gbk && options.simpToTrad));
    // A list that the entry count alone shows to be larger than its share goes into runs
    // from the start (the count is bounded by the file's length, see ReserveList).
    if (m_list.capacity() < m_context.entryCount &&
        m_list.capacity() >= ListShare() / sizeof(KeywordRecord)) {
        Spill();
    }
    // The conversions on the workers; the rest in stored order here, as the sequential way.
    auto prepare = [this, scriptChanges](std::string_view stored, PrepareBuffers& buffers,
                                         std::string& out) {
        const ConvertedKeyword converted = ConvertKeyword(stored, scriptChanges, buffers);
        out.push_back(static_cast<char>((converted.cut ? kPreparedCut : 0) |
                                        (converted.form ? kPreparedForm : 0)));
        char length[4];
        PutBig(length, converted.keyword.size(), 4);
        out.append(length, 4);
        out.append(converted.keyword);
        if (converted.form) {
            out.append(*converted.form);
        }
        return true;
    };
    auto take = [&](std::uint64_t i, const PreparedKeyword* prepared) {
        if (prepared != nullptr) {
            const std::string_view bytes = prepared->bytes;
            const auto length = static_cast<std::size_t>(GetBig(bytes.data() + 1, 4));
            const std::string_view keyword = bytes.substr(5, length);
            m_nCutKeywords += (bytes[0] & kPreparedCut) != 0;
            if ((bytes[0] & kPreparedForm) != 0) {
                KeepStoredForm(static_cast<std::uint32_t>(i), bytes.substr(5 + length));
            }
            AddKeyword(i, keyword, prepared->recordOffset,
                       [prepared] { return prepared->recordLimit; });
            return true;
        }
        std::uint64_t recordOffset = 0;
        std::uint64_t recordLength = 0;
        const std::string_view stored =
            KeywordAt(reader, m_context.notice, i, recordOffset, recordLength);
        if (stored.data() == nullptr) {
            m_progress.AppendLog(KeywordFailedLine(i + 1), LogSeverity::Failure);
            return false;
        }
        const ConvertedKeyword converted = ConvertKeyword(stored, scriptChanges, m_keywordBuffers);
        m_nCutKeywords += converted.cut;
        if (converted.form) {
            KeepStoredForm(static_cast<std::uint32_t>(i), *converted.form);
        }
        AddKeyword(i, converted.keyword, recordOffset, [&] {
            return RecordLimit(reader, m_context.notice, m_context.entryCount, i, recordOffset,
                               recordLength);
        });
        return true;
    };
    return WalkKeywords(m_context, m_context.threads, prepare, take);
}

// The article pass over the sorted list, in stored order (see the top of the file).
bool CStarDictWriter::CollectArticles() {
    if (!m_bSpilled) {
        m_rank.resize(m_list.size());
        m_bDirect = true;
        for (std::size_t j = 0; j < m_list.size(); ++j) {
            m_rank[m_list[j].stored] = static_cast<std::uint32_t>(j);
            m_bDirect = m_bDirect && m_list[j].stored == j;
        }
    }
    if (!m_bDirect) {
        LeaveDirect();
    }
    const bool synonyms = m_context.options.synonyms;
    // The UTF-8 form of a record is what names a redirect; for a dictionary that is not
    // UTF-8, ExpandArticle leaves it in `utf8`.
    auto redirectOf = [&](std::string_view record,
                          const std::string& utf8) -> std::optional<std::string_view> {
        if (!synonyms) {
            return std::nullopt;
        }
        const bool utf8Record = m_context.encoding == TextEncoding::Utf8;
        return RedirectTargetOf(utf8Record ? record : std::string_view(utf8));
    };
    // What a worker hands over: the target's length (all ones for none), the size of the
    // article when the worker put it into the store itself (all ones when not), the target
    // and, unless in the store, the expanded article.
    constexpr std::uint64_t kNoTarget = ~std::uint64_t{0};
    constexpr std::uint64_t kNotAdded = ~std::uint64_t{0};
    // From an article pass that starts away from the index order, every article the store
    // can take goes there (see Keep): the workers add them, so that the copies into the
    // store's chunks are spread over them. The list in runs has no rank at hand for them.
    const bool workersAdd = !m_bSpilled && !m_bDirect && m_store.IsOpen();
    auto prepare = [&, workersAdd](const WalkEntry& walked, std::string_view record,
                                   PrepareBuffers& buffers, std::string& out) {
        ExpandArticle(m_context, record, false, buffers.utf8, buffers.expanded);
        const std::optional<std::string_view> target = redirectOf(record, buffers.utf8);
        const std::string_view article =
            buffers.expanded.empty() ? kEmptyArticle : std::string_view(buffers.expanded);
        std::uint64_t added = kNotAdded;
        if (workersAdd && article.size() <= CRankedArticles::kMaxArticle) {
            try {
                if (m_store.Add(m_rank[walked.index], article)) {
                    added = article.size();
                }
            } catch (const CFileException&) {
                // Left to the calling thread, which drops the scratch file.
            }
        }
        const std::uint64_t length = target ? target->size() : kNoTarget;
        out.append(reinterpret_cast<const char*>(&length), sizeof length);
        out.append(reinterpret_cast<const char*>(&added), sizeof added);
        if (target) {
            out.append(*target);
        }
        if (added == kNotAdded) {
            out.append(article);
        }
    };
    auto write = [&](const WalkEntry& walked, const std::string_view* prepared) {
        SettleBefore(walked.index);
        const auto [at, rank] = Walked(walked.index);
        KeywordRecord& entry = *at;
        if (prepared != nullptr) {
            std::uint64_t length = 0, added = 0;
            std::memcpy(&length, prepared->data(), sizeof length);
            std::memcpy(&added, prepared->data() + sizeof length, sizeof added);
            std::string_view rest = prepared->substr(sizeof length + sizeof added);
            std::optional<std::string_view> target;
            if (length != kNoTarget) {
                target = rest.substr(0, static_cast<std::size_t>(length));
                rest.remove_prefix(static_cast<std::size_t>(length));
            }
            if (added != kNotAdded) {
                KeepAdded(entry, rank, added, target);
            } else {
                Keep(entry, rank, &rest, target);
            }
            return;
        }
        // Failures here stay quiet; the writing pass reports them where it meets them.
        const std::string_view record = RecordText(m_context.reader, nullptr, m_context.encoding,
                                                   entry.recordOffset, entry.recordLimit);
        if (record.data() == nullptr) {
            Keep(entry, rank, nullptr, std::nullopt);
            return;
        }
        if (record.size() > m_context.options.limits.streamedRecord) {
            const std::string_view utf8 = Utf8Record(record);
            KeepStreamed(entry, rank, utf8, synonyms ? RedirectTargetOf(utf8) : std::nullopt);
            std::string().swap(m_text);  // not kept for the records after
            return;
        }
        const std::string_view article = Expand(record);
        Keep(entry, rank, &article, redirectOf(record, m_text));
    };
    return WalkRecords(
        m_context,
        WalkOptions{m_context.threads, false,
                    [&](const WalkEntry& walked) -> std::uint64_t {
                        return Walked(walked.index).first->recordLimit;
                    },
                    [&](CMdxReader& reader, const WalkEntry& walked) {
                        return RecordText(reader, nullptr, m_context.encoding, walked.recordOffset,
                                          walked.recordLimit);
                    }},
        [&](std::uint64_t i, std::string_view& keyword, std::uint64_t& offset,
            std::uint64_t& length, Notice*) {
            keyword = {};
            // The list is in index order and walked in stored order: its records are fetched
            // a little ahead, since each is met far from the one before.
            if (i + kPrefetchAhead < m_rank.size()) {
                __builtin_prefetch(&m_list[m_rank[i + kPrefetchAhead]]);
            }
            offset = Walked(i).first->recordOffset;
            length = 0;
            return true;
        },
        prepare, write);
}

// The keyword of an index record, its terminator and the article's offset.
void CStarDictWriter::WriteIndexRecord(const KeywordRecord& entry, bool wideOffsets,
                                       std::uint64_t dataOffset) {
    m_idx.Write(entry.keyword, entry.keywordLength);
    unsigned char offset[9] = {0};
    std::size_t offsetSize = 1;
    const int offsetBytes = wideOffsets ? 8 : 4;
    for (int k = offsetBytes - 1; k >= 0; --k) {
        offset[offsetSize++] = static_cast<unsigned char>(dataOffset >> (8 * k));
    }
    m_idx.Write(offset, offsetSize);
}

// The index record of list entry `j` and, unless it is in the .dict already, its article;
// `dataOffset` moves past the article. False, after its log line, when the record cannot be
// read.
bool CStarDictWriter::WriteEntry(const KeywordRecord& entry, std::uint64_t j, bool wideOffsets,
                                 std::uint64_t& dataOffset) {
    WriteIndexRecord(entry, wideOffsets, dataOffset);

    if (entry.kept == Kept::Written) {
        // In the .dict already: only its size is needed.
        m_idx.WriteBigEndian32(entry.articleSize);
        dataOffset += entry.articleSize;
        return true;
    }
    std::string_view article;
    if (entry.redirect != kNoRedirect) {
        // A redirect that reaches no article (see ResolveRedirects).
        m_dangling = DanglingRedirectArticle(m_bSpilled ? std::string_view(m_spilledTarget)
                                                        : m_redirects[entry.redirect].Text());
        article = m_dangling;
    } else if (entry.kept == Kept::InStore) {
        if (m_pipe != nullptr) {
            m_pipe->Drain();  // the pipe may still write from the sweep the store replaces
        }
        article = m_store.Get(j);
    } else if (const auto refetched =
                   entry.kept == Kept::NotKept && !m_bSpilled ? Refetched(j) : std::nullopt) {
        article = *refetched;
    } else {
        const std::string_view record =
            RecordText(m_context.reader, m_context.notice, m_context.encoding, entry.recordOffset,
                       entry.recordLimit);
        if (record.data() == nullptr) {
            m_progress.AppendLog(RecordFailedLine(j + 1), LogSeverity::Failure);
            return false;
        }
        if (record.size() > m_context.options.limits.streamedRecord) {
            const std::uint64_t size = WriteExpanded(Utf8Record(record));
            std::string().swap(m_text);  // not kept for the records after
            m_idx.WriteBigEndian32(static_cast<std::uint32_t>(size));
            dataOffset += size;
            return true;
        }
        article = Expand(record);
    }
    WriteArticle(article);
    m_idx.WriteBigEndian32(static_cast<std::uint32_t>(article.size()));
    dataOffset += article.size();
    return true;
}

// Every entry of the list but the synonyms, in index order. A run of entries whose articles
// the store holds back to back goes into the .dict as one piece, without a copy through the
// file's buffer.
bool CStarDictWriter::WriteEntries(bool wideOffsets) {
    std::uint64_t dataOffset = 0;
    auto inStore = [this](std::uint64_t j) {
        return j < m_list.size() && m_list[j].kept == Kept::InStore &&
               m_list[j].redirect == kNoRedirect;
    };
    std::uint64_t runEnd = 0;  // entries below it have their articles in the .dict
    for (std::uint64_t j = 0; j < m_list.size(); ++j) {
        if (j >= runEnd && inStore(j)) {
            // The run is looked for a window at a time: GetRun ends it at its sweep anyway, and
            // scanning to the end of all stored entries each time would be quadratic.
            std::uint64_t end = j + 1;
            while (end - j < kRunWindow && inStore(end)) {
                ++end;
            }
            WriteStoredRun(j, end);
            runEnd = end;
        }
        if (j < runEnd) {
            WriteIndexRecord(m_list[j], wideOffsets, dataOffset);
            m_idx.WriteBigEndian32(m_list[j].articleSize);
            dataOffset += m_list[j].articleSize;
        } else if (m_list[j].redirect != kSynonym &&
                   !WriteEntry(m_list[j], j, wideOffsets, dataOffset)) {
            return false;
        }
        StepProgress(m_context, j);
        if (StopRequested(m_context)) {
            return false;
        }
    }
    return true;
}

void CStarDictWriter::WriteIfo(bool wideOffsets, std::uint64_t idxFileSize) {
    const BookInfo book = ReadBookInfo(FromWide(kCodePageUtf8, m_context.reader.GetHeaderText()));
    StarDictIfo ifo;
    ifo.wordCount = m_nIdxEntries;
    ifo.synWordCount = SynonymRows();
    ifo.idxFileSize = idxFileSize;
    ifo.wideOffsets = wideOffsets;
    ifo.bookName = m_context.options.bookName;
    ifo.description = book.description;
    ifo.date = book.date;
    ifo.author = book.author;
    ifo.email = book.email;
    ifo.website = book.website;
    ifo.lang = StarDictLang(m_context.options);
    m_ifo.Write(StarDictIfoText(ifo));
}

bool CStarDictWriter::Run() {
    if (!CreateFiles()) {
        return false;
    }
    m_progress.AppendLog(Tr("正在获取所有的关键词..."));
    m_progress.SetPhase(Tr("关键词"));
    if (!CollectKeywords()) {
        return EndEarly();
    }
    m_progress.AppendLog(Tr("正在对关键词进行排序..."));
    m_progress.SetPhase(Tr("排序"));
    if (m_bSpilled) {
        if (!MergeKeywords()) {
            return EndEarly();
        }
    } else {
        std::sort(m_list.begin(), m_list.end(), IndexLess);
    }
    m_progress.AppendLog(Tr("排序完成，正在写出文件..."));
    m_progress.SetPhase(Tr("正文"));
    if (!CollectArticles()) {
        return EndEarly();
    }
    SettleBefore(m_nEntries);
    if (m_bSpilled) {
        RankForms();
    }
    m_placeRuns.reset();
    // A large block the pass left decoded is not held through the writing pass, beside what
    // that pass reads back.
    if (m_context.reader.GetCachedBytes() > m_context.options.limits.streamedRecord) {
        m_context.reader.ReleaseRecordBlocks();
    }
    if (!m_bSpilled) {
        ResolveRedirects();
    } else if (!ResolveSpilled()) {
        return EndEarly();
    }
    if (m_nSynonymEntries != 0) {
        m_progress.AppendLog(Format(Tr("其中%1项跳转词条写为同义词。"), LogNumber(m_nSynonymEntries)));
    }
    if (FormCount() != 0) {
        m_progress.AppendLog(Format(Tr("另有%1个关键词经繁简转化后改变，其原来的写法也写为同义词。"),
                                    LogNumber(FormCount())));
    }
    if (m_nCutKeywords != 0) {
        m_progress.AppendLog(Format(Tr("其中%1个关键词长于255字节，已截短（StarDict词典的关键词不能更长）。"),
                                    LogNumber(m_nCutKeywords)));
    }

    // The offset width must be known before the first index record; only an article that
    // could not be read in the collection pass is missing from the total, and the run then
    // ends at that article anyway.
    const RunLimits& limits = m_context.options.limits;
    const bool wideOffsets = m_nStoredTotal > limits.offsetLimit;
    const std::uint64_t dictzipLimit = limits.dictzipLimit != 0
                                           ? std::min(limits.dictzipLimit, CDictzipFile::kMaxLength)
                                           : CDictzipFile::kMaxLength;
    if (m_context.options.dictzip && m_nStoredTotal > dictzipLimit) {
        m_progress.AppendLog(Format(Tr("正文共%1字节，超过dictzip格式能容纳的%2字节，请不压缩正文重试。"),
                                    std::to_string(m_nStoredTotal), std::to_string(dictzipLimit)),
                             LogSeverity::Failure);
        return EndEarly();
    }
    KeepScratchIfRoom(wideOffsets);
    m_progress.SetPhase(Tr("索引"));
    if (!WriteSynonyms() ||
        !WithPipe([&] {
            return m_bSpilled ? WriteSpilledEntries(wideOffsets) : WriteEntries(wideOffsets);
        })) {
        return EndEarly();
    }
    ReleaseList();
    // The .ifo is written last, so that a failed close of the index or the articles never
    // leaves a complete-looking dictionary.
    const std::uint64_t idxFileSize = m_idx.GetLength();
    m_idx.Close();
    m_dict.Close();
    m_dictzip.Close();
    m_syn.Close();
    m_store.Discard();
    // Files of an earlier export go only when the new ones are put in place, so that a run
    // stopped later (in the resource unpack) leaves the earlier dictionary whole.
    const std::string& base = m_context.options.outputPath;
    std::vector<std::string> stale{base + (m_context.options.dictzip ? ".dict" : ".dict.dz")};
    if (SynonymRows() == 0) {
        stale.push_back(base + ".syn");
    }
    for (const std::string& path : stale) {
        if (m_context.outputs) {
            m_context.outputs->RemoveAtCommit(path);
        } else {
            RemoveStale(path, nullptr, m_context.options.inputPath);
        }
    }
    WriteIfo(wideOffsets, idxFileSize);
    m_ifo.Close();
    return true;
}

}  // namespace

// Numbers as unsigned decimals of their full value (readers parse them so); texts with CR
// and LF replaced, so that they cannot add lines.
std::string StarDictIfoText(const StarDictIfo& ifo) {
    std::string text = "StarDict's dict ifo file\n";
    text += ifo.wideOffsets ? "version=3.0.0\n" : "version=2.4.2\n";
    text += "wordcount=" + std::to_string(ifo.wordCount) + "\n";
    if (ifo.synWordCount != 0) {
        text += "synwordcount=" + std::to_string(ifo.synWordCount) + "\n";
    }
    text += "idxfilesize=" + std::to_string(ifo.idxFileSize) + "\n";
    if (ifo.wideOffsets) {
        text += "idxoffsetbits=64\n";
    }
    text += "bookname=" + IfoValue(ifo.bookName) + "\n";
    if (!ifo.description.empty()) {
        text += "description=" + IfoValue(ifo.description) + "\n";
    }
    if (!ifo.date.empty()) {
        text += "date=" + IfoValue(ifo.date) + "\n";
    }
    for (const auto& [key, value] : {std::pair<const char*, const std::string&>{"author", ifo.author},
                                     {"email", ifo.email},
                                     {"website", ifo.website},
                                     {"lang", ifo.lang}}) {
        if (!value.empty()) {
            text += key + ("=" + IfoValue(value)) + "\n";
        }
    }
    text += "sametypesequence=h\n";
    return text;
}

std::string StarDictLang(const ConvertOptions& options) {
    if (options.sourceLanguage.empty()) {
        return {};
    }
    return options.targetLanguage.empty() ? options.sourceLanguage
                                          : options.sourceLanguage + "-" + options.targetLanguage;
}

bool WriteStarDict(ConvertContext& context) {
    CStarDictWriter writer(context);
    return writer.Run();
}

}  // namespace lexivert
