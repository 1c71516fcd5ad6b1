// SPDX-License-Identifier: GPL-3.0-or-later
// The Yomitan writer.
//
// Yomitan has no synonyms and shows one term per row, so the rows are built from the
// keywords first: a pass over the keywords puts the entries of one keyword (trimmed and cut
// as the StarDict index does) into a group, kept as 8 bytes per entry plus a sorted table of
// keyword hashes (16 bytes per entry) that also finds the targets of redirects. The articles
// are then walked in stored order (prepared on the record walk's workers); a row is written
// when the last entry of its keyword has been met, so that its glossaries keep stored order.
// A redirect's glossaries are its target's articles, read with a reader of its own.
// Media and style sheets are taken from the archives at the end, only those the glossaries
// name.
#include "formats/yomitan/yomitan_writer.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/record_walk.h"
#include "engine/records.h"
#include "formats/formats.h"
#include "formats/keyed_hash.h"
#include "formats/stardict/book_info.h"
#include "formats/yomitan/json_text.h"
#include "formats/yomitan/style_sheet.h"
#include "formats/yomitan/structured_content.h"
#include "formats/zip_writer.h"
#include "io/i18n.h"
#include "io/large_file.h"
#include "io/safe_file.h"
#include "reader/mdx_reader.h"
#include "text/keyword_sort.h"
#include "text/log_text.h"
#include "text/resource_links.h"

namespace lexivert {

namespace {

using Json = nlohmann::json;

constexpr std::string_view kRedirectMark = "@@@LINK=";
// A term bank ends after this many rows or bytes (what Yomitan's own tools write).
constexpr std::size_t kBankRows = 10000;
constexpr std::size_t kBankBytes = std::size_t{10} << 20;
// Rows waiting for a later entry of their keyword may hold this many bytes; past it the
// oldest is written as it stands (its later entries then make a row of their own).
constexpr std::size_t kPendingBytes = std::size_t{16} << 20;
// Redirects followed from one entry, and the entries of one target keyword read for it.
constexpr int kRedirectHops = 8;
constexpr std::size_t kTargetEntries = 32;
// The glossary items a large article is cut into hold about this many bytes of its HTML.
constexpr std::size_t kLargePiece = std::size_t{1} << 20;
// Style sheet bytes taken from the archives.
constexpr std::size_t kStyleBytes = std::size_t{8} << 20;

// A 1×1 transparent PNG: stands in for an image that cannot be read, so that the
// dictionary still imports.
constexpr unsigned char kBlankPng[] = {
    0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48,
    0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00,
    0x00, 0x1F, 0x15, 0xC4, 0x89, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x44, 0x41, 0x54, 0x78,
    0xDA, 0x63, 0x60, 0x00, 0x02, 0x00, 0x00, 0x05, 0x00, 0x01, 0xE9, 0xFA, 0xDC, 0xD8,
    0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};

// The keyed hash of a keyword (formats/keyed_hash.h).
std::uint64_t KeywordHash(std::string_view keyword) {
    return KeyedHash(keyword);
}

std::string JsonText(const Json& value) {
    // Bytes that are not UTF-8 (a damaged dictionary) become U+FFFD rather than an error.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// What an article gives: its glossary item and its media, or the target of its redirect.
struct Article {
    bool redirect = false;
    std::string text;  // the glossary item's JSON, or the redirect's target keyword
    ContentMedia media;
};

// The target keyword of a redirect article (UTF-8), trimmed and cut as keywords are; empty
// when the article is no redirect.
bool RedirectTarget(std::string_view article, std::string& target) {
    if (!article.starts_with(kRedirectMark)) {
        return false;
    }
    std::string_view rest = article.substr(kRedirectMark.size());
    rest = rest.substr(0, rest.find_first_of(std::string_view("\r\n\0", 3)));
    std::string buffer;
    target = std::string(IndexKeyword(rest, buffer));
    return true;
}

// Media and a glossary in one prepared string: the glossary, then each media path after a
// NUL (JSON text holds no NUL byte); a redirect is its target after a leading NUL.
void Pack(const Article& article, std::string& out) {
    if (article.redirect) {
        out += '\0';
        out += article.text;
        return;
    }
    out += article.text;
    for (const std::string& path : article.media.images) {
        out += '\0';
        out += 'i';
        out += path;
    }
    for (const std::string& path : article.media.sounds) {
        out += '\0';
        out += 's';
        out += path;
    }
}

Article Unpack(std::string_view packed) {
    Article article;
    if (packed.starts_with('\0')) {
        article.redirect = true;
        article.text = packed.substr(1);
        return article;
    }
    std::size_t end = std::min(packed.find('\0'), packed.size());
    article.text = packed.substr(0, end);
    while (end < packed.size()) {
        const std::size_t start = end + 1;
        end = std::min(packed.find('\0', start), packed.size());
        const std::string_view item = packed.substr(start, end - start);
        if (item.size() > 1) {
            (item[0] == 'i' ? article.media.images : article.media.sounds)
                .emplace_back(item.substr(1));
        }
    }
    return article;
}

// The glossary of a redirect that reaches no article: a search link to its target.
std::string DanglingGlossary(const std::string& target) {
    const Json content = Json::array(
        {"→ ", Json{{"tag", "a"}, {"href", SearchLink(target)}, {"content", target}}});
    return JsonText(Json{{"type", "structured-content"}, {"content", content}});
}

class YomitanWriter {
  public:
    explicit YomitanWriter(ConvertContext& context) : m_context(context) {}

    bool Run() {
        if (!m_zip.Create(m_context.options.outputPath, m_context.outputs)) {
            m_context.progress.AppendLog(Tr("输出文件创建错误，请换名后重试。"), LogSeverity::Failure);
            return false;
        }
        WriteIndex();
        if (!GroupKeywords()) {
            return false;
        }
        if (!WalkArticles()) {
            return false;
        }
        for (auto& [leader, row] : m_pending) {
            WriteRow(row);
        }
        m_pending.clear();
        EndBank();
        if (!WriteResources()) {
            return false;
        }
        m_zip.Close();
        m_context.progress.AppendLog(Format(Tr("Yomitan词典已写出：%1个词条，%2个媒体文件。"),
                                            LogNumber(m_rows), LogNumber(m_mediaWritten)));
        return true;
    }

  private:
    struct Row {
        std::string expression;
        std::uint64_t sequence = 0;
        std::vector<std::string> glossaries;
        std::size_t bytes = 0;
    };
    struct KeyedEntry {
        std::uint64_t hash;
        std::uint64_t index;
        bool operator<(const KeyedEntry& other) const {
            return hash != other.hash ? hash < other.hash : index < other.index;
        }
    };

    void WriteIndex() {
        const ConvertOptions& options = m_context.options;
        const BookInfo book =
            ReadBookInfo(FromWide(kCodePageUtf8, m_context.reader.GetHeaderText()));
        std::string title = options.bookName;
        if (title.empty()) {
            title = book.title.empty() ? "MDict" : book.title;
        }
        Json index{{"title", title},
                   {"revision", book.date.empty() ? std::string("1") : book.date},
                   {"format", 3}};
        if (!book.description.empty()) {
            const std::string description = HtmlText(book.description);
            if (!description.empty()) {
                index["description"] = description;
            }
        }
        if (!options.sourceLanguage.empty()) {
            index["sourceLanguage"] = options.sourceLanguage;
        }
        if (!options.targetLanguage.empty()) {
            index["targetLanguage"] = options.targetLanguage;
        }
        m_zip.Begin("index.json");
        m_zip.Write(JsonText(index));
        m_zip.End();
    }

    // The keyword of an entry as the row holds it.
    std::string_view RowKeyword(std::string_view stored, std::string& utf8, std::string& buffer) {
        return IndexKeyword(KeywordUtf8(m_context, stored, utf8), buffer);
    }

    // The groups of entries of one keyword; false when a stop ended it. A keyword that cannot
    // be read here is reported by the walk.
    bool GroupKeywords() {
        const std::uint64_t count = m_context.entryCount;
        m_keys.reserve(static_cast<std::size_t>(count));
        std::string utf8, buffer;
        for (std::uint64_t i = 0; i < count; ++i) {
            std::uint64_t offset = 0, length = 0;
            const std::string_view stored = KeywordAt(m_context.reader, nullptr, i, offset, length);
            const std::uint64_t hash =
                stored.data() == nullptr ? 0 : KeywordHash(RowKeyword(stored, utf8, buffer));
            m_keys.push_back({hash, i});
            if (i % 4096 == 4095 && StopRequested(m_context)) {
                return false;
            }
        }
        std::sort(m_keys.begin(), m_keys.end());
        // Each entry: the first entry of its group; the first entry: the last of its group.
        m_group.assign(static_cast<std::size_t>(count), 0);
        for (std::size_t a = 0; a < m_keys.size();) {
            std::size_t b = a + 1;
            while (b < m_keys.size() && m_keys[b].hash == m_keys[a].hash) {
                ++b;
            }
            const std::uint64_t first = m_keys[a].index;
            for (std::size_t k = a + 1; k < b; ++k) {
                m_group[static_cast<std::size_t>(m_keys[k].index)] = first;
            }
            m_group[static_cast<std::size_t>(first)] = m_keys[b - 1].index;
            a = b;
        }
        return true;
    }

    // An article's glossary (or its redirect) from its record; runs on the workers too.
    Article Prepare(std::string_view record, PrepareBuffers& buffers) const {
        Article article;
        ExpandArticle(m_context, record, false, buffers.utf8, buffers.expanded);
        if (RedirectTarget(buffers.expanded, article.text)) {
            article.redirect = true;
            return article;
        }
        AppendGlossary(buffers.expanded, m_context.resourceNames, article.media, article.text);
        return article;
    }

    bool WalkArticles() {
        PrepareBuffers own;
        std::string utf8, buffer;
        return WalkEntries(
            m_context,
            [this](const WalkEntry&, std::string_view record, PrepareBuffers& buffers,
                   std::string& out) { Pack(Prepare(record, buffers), out); },
            [&](const WalkEntry& entry, const std::string_view* prepared) {
                // Copied first: finding a record or a redirect's target moves the lookups on.
                const std::string keyword(RowKeyword(entry.keyword, utf8, buffer));
                Article article;
                if (prepared != nullptr) {
                    article = Unpack(*prepared);
                } else {
                    const std::string_view record = FetchRecord(
                        m_context, {entry.index, entry.recordOffset, entry.recordLength});
                    if (record.data() == nullptr) {
                        m_context.progress.AppendLog(RecordFailedLine(entry.index + 1),
                                                     LogSeverity::Failure);
                        Add(entry.index, keyword, {});
                        return;
                    }
                    if (record.size() > m_context.options.limits.streamedRecord && !IsRedirect(record)) {
                        WriteLargeRow(keyword, entry.index, record, own);
                        // Neither its UTF-8 text nor its block is kept for the entries after.
                        std::string().swap(own.utf8);
                        m_context.reader.ReleaseRecordBlocks();
                        Add(entry.index, keyword, {});
                        return;
                    }
                    article = Prepare(record, own);
                }
                std::vector<std::string> glossaries;
                if (article.redirect) {
                    Resolve(article.text, glossaries);
                } else {
                    Note(article.media);
                    glossaries.push_back(std::move(article.text));
                }
                Add(entry.index, keyword, std::move(glossaries));
            });
    }

    void Note(const ContentMedia& media) {
        for (const std::string& path : media.images) {
            m_images.insert(path);
        }
        for (const std::string& path : media.sounds) {
            m_sounds.insert(path);
        }
    }

    // The glossaries of the articles a redirect reaches, following further redirects.
    void Resolve(const std::string& target, std::vector<std::string>& glossaries) {
        std::string next = target;
        for (int hop = 0; hop < kRedirectHops && !next.empty(); ++hop) {
            std::string further;
            for (const std::uint64_t index : EntriesOf(next)) {
                bool large = false;
                std::string_view record = LookupRecord(index, large);
                if (large) {
                    // Its article has a row of its own: a link to it, not a second copy.
                    glossaries.push_back(DanglingGlossary(next));
                    continue;
                }
                if (record.data() == nullptr) {
                    continue;
                }
                Article article = Prepare(record, m_lookupBuffers);
                if (article.redirect) {
                    if (further.empty()) {
                        further = article.text;
                    }
                } else {
                    Note(article.media);
                    glossaries.push_back(std::move(article.text));
                }
            }
            if (!glossaries.empty()) {
                return;
            }
            next = std::move(further);
        }
        glossaries.push_back(DanglingGlossary(target));
    }

    // The entries whose keyword is `keyword`, in stored order (a few at most).
    std::vector<std::uint64_t> EntriesOf(const std::string& keyword) {
        std::vector<std::uint64_t> found;
        if (keyword.empty() || !OpenLookup()) {
            return found;
        }
        const std::uint64_t hash = KeywordHash(keyword);
        auto it = std::lower_bound(m_keys.begin(), m_keys.end(), KeyedEntry{hash, 0});
        std::string utf8, buffer;
        for (; it != m_keys.end() && it->hash == hash && found.size() < kTargetEntries; ++it) {
            std::uint64_t offset = 0, length = 0;
            const std::string_view stored = KeywordAt(*m_lookup, nullptr, it->index, offset, length);
            if (stored.data() != nullptr && RowKeyword(stored, utf8, buffer) == keyword) {
                found.push_back(it->index);
            }
        }
        return found;
    }

    bool OpenLookup() {
        if (!m_lookup && !m_lookupFailed) {
            // A reader of its own on the run's open input, so that these lookups leave the
            // record walk's reader where it is.
            m_lookup = m_context.reader.Share();
            m_lookupFailed = !m_lookup || !m_lookup->IsOpen();
        }
        return !m_lookupFailed;
    }

    // The record of entry `index`, unless it may be longer than the records expanded in
    // pieces (`large`): such a record is not decoded at all.
    std::string_view LookupRecord(std::uint64_t index, bool& large) {
        std::uint64_t offset = 0, length = 0;
        if (KeywordAt(*m_lookup, nullptr, index, offset, length).data() == nullptr) {
            return {};
        }
        const std::uint64_t limit =
            RecordLimit(*m_lookup, nullptr, m_context.entryCount, index, offset, length);
        std::uint64_t position = 0;
        const std::int64_t block = m_lookup->FindRecordBlock(offset, position);
        const std::uint64_t most =
            limit != 0 || block < 0
                ? limit
                : m_lookup->GetRecordBlockDecodedSize(static_cast<std::uint64_t>(block)) - position;
        if (most > m_context.options.limits.streamedRecord) {
            large = true;
            return {};
        }
        return RecordText(*m_lookup, nullptr, m_context.encoding, offset, limit);
    }

    // Adds an entry's glossaries to the row of its keyword; the row is written with the
    // last entry of the keyword.
    void Add(std::uint64_t index, const std::string& keyword, std::vector<std::string> glossaries) {
        const auto slot = static_cast<std::size_t>(index);
        const std::uint64_t leader = m_group[slot] < index ? m_group[slot] : index;
        const std::uint64_t last = m_group[static_cast<std::size_t>(leader)];
        auto it = m_pending.find(leader);
        if (it == m_pending.end()) {
            it = m_pending.emplace(leader, Row{keyword, index, {}, 0}).first;
        }
        Row& row = it->second;
        for (std::string& glossary : glossaries) {
            // The same article twice (a keyword and its redirect to itself) is shown once.
            if (std::find(row.glossaries.begin(), row.glossaries.end(), glossary) ==
                row.glossaries.end()) {
                row.bytes += glossary.size();
                m_pendingBytes += glossary.size();
                row.glossaries.push_back(std::move(glossary));
            }
        }
        if (index >= last) {
            m_pendingBytes -= row.bytes;
            WriteRow(row);
            m_pending.erase(it);
        }
        while (m_pendingBytes > kPendingBytes && !m_pending.empty()) {
            m_pendingBytes -= m_pending.begin()->second.bytes;
            WriteRow(m_pending.begin()->second);
            m_pending.erase(m_pending.begin());
        }
    }

    // Whether a record is a redirect (in its UTF-8 form, as Prepare reads it).
    bool IsRedirect(std::string_view record) const {
        if (m_context.encoding == TextEncoding::Utf8) {
            return record.starts_with(kRedirectMark);
        }
        std::string utf8;
        ToUtf8Text(record.substr(0, std::min<std::size_t>(record.size(), 64)), m_context.encoding,
                   ScriptOptionsOf(m_context.options), utf8);
        return utf8.starts_with(kRedirectMark);
    }

    // The row of an article too large to hold expanded, let alone as one glossary: it is
    // expanded in pieces of about kLargePiece bytes, each cut before a tag and written as a
    // glossary item of its own, straight into the term bank. The row stands alone: the other
    // entries of its keyword make a row of their own.
    void WriteLargeRow(const std::string& keyword, std::uint64_t index, std::string_view record,
                       PrepareBuffers& buffers) {
        if (keyword.empty()) {
            return;
        }
        std::string head = "[" + JsonString(keyword) + R"(,"","","",0,[)";
        if (m_bankRows == 0) {
            m_zip.Begin("term_bank_" + std::to_string(++m_banks) + ".json");
            m_zip.Write("[");
        } else {
            m_zip.Write(",");
        }
        m_zip.Write(head);
        std::size_t bytes = head.size();
        std::string pending;
        bool first = true;
        auto emit = [&](std::size_t cut) {
            ContentMedia media;
            std::string glossary;
            AppendGlossary(std::string_view(pending).substr(0, cut), m_context.resourceNames,
                           media, glossary);
            Note(media);
            m_zip.Write(first ? "" : ",");
            m_zip.Write(glossary);
            bytes += glossary.size() + 1;
            first = false;
            pending.erase(0, cut);
        };
        ExpandArticleTo(m_context, record, false, buffers.utf8, [&](std::string_view piece) {
            pending += piece;
            while (pending.size() >= 2 * kLargePiece) {
                emit(LargeCut(pending));
            }
        });
        while (!pending.empty()) {
            emit(pending.size() >= 2 * kLargePiece ? LargeCut(pending) : pending.size());
        }
        const std::string tail = "]," + std::to_string(index + 1) + R"(,""])";
        m_zip.Write(tail);
        bytes += tail.size();
        ++m_bankRows;
        ++m_rows;
        m_bankBytes += bytes;
        if (m_bankRows >= kBankRows || m_bankBytes >= kBankBytes) {
            EndBank();
        }
    }

    // Where a piece of a large article ends: before the last tag that begins in its first
    // 2 x kLargePiece bytes but not in its first kLargePiece, else at a character boundary.
    static std::size_t LargeCut(std::string_view text) {
        const std::size_t at = text.rfind('<', 2 * kLargePiece - 1);
        if (at != std::string_view::npos && at >= kLargePiece) {
            return at;
        }
        std::size_t cut = 2 * kLargePiece;
        while (cut > kLargePiece && cut < text.size() &&
               (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
            --cut;
        }
        return cut;
    }

    void WriteRow(const Row& row) {
        if (row.glossaries.empty() || row.expression.empty()) {
            return;  // an entry whose record could not be read: its failure is logged
        }
        std::string text = "[" + JsonString(row.expression) + R"(,"","","",0,[)";
        for (std::size_t k = 0; k < row.glossaries.size(); ++k) {
            text += k == 0 ? "" : ",";
            text += row.glossaries[k];
        }
        text += "]," + std::to_string(row.sequence + 1) + R"(,""])";
        if (m_bankRows == 0) {
            m_zip.Begin("term_bank_" + std::to_string(++m_banks) + ".json");
            m_zip.Write("[");
        } else {
            m_zip.Write(",");
        }
        m_zip.Write(text);
        ++m_bankRows;
        ++m_rows;
        m_bankBytes += text.size();
        if (m_bankRows >= kBankRows || m_bankBytes >= kBankBytes) {
            EndBank();
        }
    }

    void EndBank() {
        if (m_bankRows != 0) {
            m_zip.Write("]");
            m_zip.End();
            m_bankRows = 0;
            m_bankBytes = 0;
        }
    }

    // The media the glossaries name and the style sheets, from the archives; a later
    // volume's file (and a later file of the same name) wins, as in the unpack.
    bool WriteResources() {
        std::vector<std::string> archives = ResourceArchives(m_context.options.inputPath);
        if (!m_context.options.resources) {
            archives.clear();
        }
        std::unordered_set<std::string> written;
        std::vector<std::pair<std::string, std::string>> sheets;  // last volume first
        std::size_t sheetBytes = 0;
        std::vector<std::string> parts;
        std::string reason, relative;
        for (auto archive = archives.rbegin(); archive != archives.rend(); ++archive) {
            CMdxReader reader;
            if (!reader.Open(*archive)) {
                continue;  // the glossaries name none of its files
            }
            const std::uint64_t count = reader.GetEntryCount();
            const std::uint64_t streamEnd = RecordStreamLength(reader);
            for (std::uint64_t i = count; i > 0; --i) {
                if (i % 256 == 0 && StopRequested(m_context)) {
                    return false;
                }
                std::uint64_t offset = 0, length = 0;
                const char* key = reader.GetKeyword(i - 1, offset, length);
                if (key == nullptr) {
                    continue;
                }
                const std::string name =
                    ToUtf8Text(key, reader.GetEncoding(), ScriptOptions{false, false});
                if (!SplitEntryName(name, parts, reason)) {
                    continue;
                }
                relative.clear();
                for (const std::string& part : parts) {
                    relative += (relative.empty() ? "" : "/") + part;
                }
                const bool sheet = relative.size() > 4 &&
                                   StyleSheetName(relative) && sheetBytes < kStyleBytes;
                const bool media = m_images.count(relative) != 0 || m_sounds.count(relative) != 0;
                if ((!sheet && !media) || written.count(relative) != 0) {
                    continue;
                }
                if (length == 0) {
                    std::uint64_t end = streamEnd;
                    if (i < count && reader.GetKeyword(i, end) == nullptr) {
                        end = offset;
                    }
                    length = end > offset ? end - offset : 0;
                }
                std::uint64_t position = 0;
                const std::int64_t block = reader.FindRecordBlock(offset, position);
                if (block >= 0) {
                    const std::uint64_t size =
                        reader.GetRecordBlockDecodedSize(static_cast<std::uint64_t>(block));
                    length = std::min(length, size > position ? size - position : 0);
                }
                const char* data = length == 0 ? "" : reader.GetRecord(offset, length);
                if (data == nullptr) {
                    continue;  // an image is replaced below
                }
                const std::string_view bytes(data, static_cast<std::size_t>(length));
                written.insert(relative);
                if (sheet) {
                    sheetBytes += bytes.size();
                    sheets.emplace_back(relative, std::string(bytes));
                }
                if (media) {
                    WriteMedia(relative, bytes);
                }
            }
            reader.Close();
        }
        for (const std::string& path : m_images) {
            if (written.count(path) == 0) {
                m_context.progress.AppendLog(Format(Tr("图片未能从资源文件读出，已以空白图片代替：%1。"),
                                                    EscapeControls(path)),
                                             LogSeverity::Failure);
                WriteEntry(path, std::string_view(reinterpret_cast<const char*>(kBlankPng),
                                                  sizeof kBlankPng));
            }
        }
        WriteStyles(sheets);
        return true;
    }

    void WriteMedia(const std::string& path, std::string_view bytes) {
        if (m_images.count(path) != 0 && !LooksLikeImage(path, bytes)) {
            m_context.progress.AppendLog(
                Format(Tr("图片的内容与其扩展名不符，Yomitan无法显示，已以空白图片代替：%1。"),
                       EscapeControls(path)),
                LogSeverity::Failure);
            bytes = std::string_view(reinterpret_cast<const char*>(kBlankPng), sizeof kBlankPng);
        }
        WriteEntry(path, bytes);
    }

    void WriteEntry(const std::string& path, std::string_view bytes) {
        m_zip.Begin(path);
        m_zip.Write(bytes);
        m_zip.End();
        ++m_mediaWritten;
    }

    void WriteStyles(std::vector<std::pair<std::string, std::string>>& sheets) {
        std::string css;
        for (auto sheet = sheets.rbegin(); sheet != sheets.rend(); ++sheet) {
            StyleSheetResult result = ScopeStyleSheet(sheet->second);
            for (const std::string& dropped : result.dropped) {
                m_context.progress.AppendLog(Format(Tr("样式表%1中的“%2”无法用于Yomitan，已略去。"),
                                                    EscapeControls(sheet->first), dropped));
            }
            css += result.css;
        }
        // Yomitan refuses an empty styles.css.
        if (css.find_first_not_of(" \t\r\n\f") != std::string::npos) {
            m_zip.Begin("styles.css");
            m_zip.Write(css);
            m_zip.End();
        }
    }

    ConvertContext& m_context;
    ZipWriter m_zip;
    std::vector<KeyedEntry> m_keys;
    std::vector<std::uint64_t> m_group;
    std::map<std::uint64_t, Row> m_pending;  // by the first entry of the keyword
    std::size_t m_pendingBytes = 0;
    std::unique_ptr<CMdxReader> m_lookup;
    bool m_lookupFailed = false;
    PrepareBuffers m_lookupBuffers;
    std::unordered_set<std::string> m_images, m_sounds;
    std::size_t m_bankRows = 0, m_bankBytes = 0;
    std::uint64_t m_banks = 0, m_rows = 0, m_mediaWritten = 0;
};

}  // namespace

bool LooksLikeImage(std::string_view path, std::string_view bytes) {
    const std::size_t dot = path.rfind('.');
    std::string type(dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1));
    for (char& c : type) {
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    const std::string_view head = bytes.substr(0, 64);
    if (type == "png" || type == "apng")
        return head.starts_with("\x89PNG\r\n\x1a\n");
    if (type == "gif")
        return head.starts_with("GIF87a") || head.starts_with("GIF89a");
    if (type == "jpg" || type == "jpeg" || type == "jfif" || type == "pjpeg" || type == "pjp")
        return head.starts_with("\xff\xd8\xff");
    if (type == "bmp")
        return head.starts_with("BM");
    if (type == "webp")
        return head.size() >= 12 && head.starts_with("RIFF") && head.substr(8, 4) == "WEBP";
    if (type == "svg")
        return bytes.substr(0, 4096).find("<svg") != std::string_view::npos;
    if (type == "tif" || type == "tiff")
        return head.starts_with(std::string_view("II*\0", 4)) ||
               head.starts_with(std::string_view("MM\0*", 4));
    if (type == "ico" || type == "cur")
        return head.starts_with(std::string_view("\0\0\1\0", 4)) ||
               head.starts_with(std::string_view("\0\0\2\0", 4));
    if (type == "avif")
        return head.size() >= 8 && head.substr(4, 4) == "ftyp";
    return false;
}

bool WriteYomitan(ConvertContext& context) {
    ResourceNames names;
    CollectResourceNames(context, names);
    context.resourceNames = &names;
    bool written = false;
    try {
        written = YomitanWriter(context).Run();
    } catch (const CFileException&) {
        context.resourceNames = nullptr;
        throw;
    } catch (const std::runtime_error& error) {
        context.progress.AppendLog(Format(Tr("Yomitan词典写出错误：%1。"), error.what()),
                                   LogSeverity::Failure);
    }
    context.resourceNames = nullptr;
    return written;
}

}  // namespace lexivert
