// SPDX-License-Identifier: GPL-3.0-or-later
// The dictionary is read as a strict reader reads it: the .ifo line by line, the index and
// synonym rows one by one (each keyword also looked up by the readers' binary search), every
// article taken from the .dict (or the dictzip chunks, each inflated on its own), and the
// links of the articles resolved against the index and res/.
#include "formats/stardict/verify.h"

#include <archive.h>
#include <archive_entry.h>
#include <locale.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "formats/formats.h"
#include "io/i18n.h"
#include "io/safe_file.h"
#include "reader/mdx_reader.h"
#include "text/encoding.h"
#include "text/keyword_sort.h"

namespace lexivert {

namespace {

namespace fs = std::filesystem;

// A .ifo is a few lines; a larger one is no .ifo.
constexpr std::uintmax_t kMaxIfoSize = std::uintmax_t{1} << 20;
constexpr std::string_view kIfoMagic = "StarDict's dict ifo file";
constexpr std::string_view kBwordScheme = "bword://";
constexpr std::string_view kSoundSearch = "gdau://search/";

std::string Folded(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

bool ValidUtf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > text.size() || (n == 2 && c < 0xC2)) {
            return false;
        }
        for (std::size_t k = 1; k < n; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
                return false;
            }
        }
        i += n;
    }
    return true;
}

std::uint32_t BigEndian32(const char* p) {
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
        v = v << 8 | static_cast<unsigned char>(p[k]);
    }
    return v;
}

std::uint16_t LittleEndian16(std::string_view bytes, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                      static_cast<unsigned char>(bytes[at + 1]) << 8);
}

// The whole of a file; nothing when it cannot be read.
std::optional<std::string> ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        return std::nullopt;
    }
    return bytes;
}

// Decodes the entities that a link value may carry in HTML.
std::string DecodeEntities(std::string_view value) {
    static constexpr std::pair<std::string_view, char> kEntities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''},
        {"&#39;", '\''}};
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        bool replaced = false;
        if (value[i] == '&') {
            for (const auto& [name, c] : kEntities) {
                if (value.substr(i, name.size()) == name) {
                    out += c;
                    i += name.size() - 1;
                    replaced = true;
                    break;
                }
            }
        }
        if (!replaced) {
            out += value[i];
        }
    }
    return out;
}

bool NameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '_';
}

// Calls `link` with every `src` and `href` value (quoted or not, any case) of `html`.
template <typename Link>
void ForEachLink(std::string_view html, Link&& link) {
    const std::string lower = Folded(html);
    for (std::size_t at = 0; at < lower.size(); ++at) {
        // Only a byte that can start a name is compared: most bytes are text.
        if (lower[at] != 'h' && lower[at] != 's') {
            continue;
        }
        std::size_t nameLength = 0;
        if (lower.compare(at, 4, "href") == 0) {
            nameLength = 4;
        } else if (lower.compare(at, 3, "src") == 0) {
            nameLength = 3;
        } else {
            continue;
        }
        if (at != 0 && NameChar(lower[at - 1])) {
            continue;
        }
        std::size_t i = at + nameLength;
        while (i < lower.size() && (lower[i] == ' ' || lower[i] == '\t' || lower[i] == '\n')) {
            ++i;
        }
        if (i >= lower.size() || lower[i] != '=') {
            continue;
        }
        ++i;
        while (i < lower.size() && (lower[i] == ' ' || lower[i] == '\t' || lower[i] == '\n')) {
            ++i;
        }
        if (i >= lower.size()) {
            break;
        }
        std::size_t end = 0;
        if (html[i] == '"' || html[i] == '\'') {
            end = html.find(html[i], i + 1);
            if (end == std::string_view::npos) {
                break;
            }
            ++i;
        } else {
            end = html.find_first_of(" \t\r\n>", i);
            end = end == std::string_view::npos ? html.size() : end;
        }
        link(DecodeEntities(html.substr(i, end - i)));
        at = end;
    }
}

// The dictionary's article file, plain or dictzip, read by ranges.
class CArticleFile {
  public:
    // Opens the file and, for dictzip, checks the header and inflates every chunk. False
    // when it cannot be read at all.
    bool Open(const std::string& path, bool dictzip, VerifyReport& report,
              const std::function<void(std::string, std::string, std::string)>& problem) {
        m_path = path;
        m_bDictzip = dictzip;
        m_in.open(path, std::ios::binary);
        if (!m_in) {
            return false;
        }
        std::error_code ec;
        const std::uintmax_t size = fs::file_size(path, ec);
        if (ec) {
            return false;
        }
        m_nFileSize = size;
        if (!dictzip) {
            m_nLength = size;
            return true;
        }
        (void)report;
        return ReadDictzipHeader(problem);
    }

    std::uint64_t Length() const { return m_nLength; }
    // Chunks found damaged when the file was opened (each reported then).
    std::size_t BadChunks() const { return m_nBadChunks; }

    // The bytes [offset, offset + size); false when a chunk they need does not inflate.
    bool Read(std::uint64_t offset, std::uint64_t size, std::string& out) {
        out.clear();
        if (!m_bDictzip) {
            out.resize(static_cast<std::size_t>(size));
            m_in.clear();
            m_in.seekg(static_cast<std::streamoff>(offset));
            m_in.read(out.data(), static_cast<std::streamsize>(size));
            return static_cast<std::uint64_t>(m_in.gcount()) == size;
        }
        while (size != 0) {
            const std::uint64_t chunk = offset / m_nChunkLength;
            if (chunk >= m_offsets.size() || !Inflate(static_cast<std::size_t>(chunk))) {
                return false;
            }
            const std::uint64_t in = offset - chunk * m_nChunkLength;
            if (in >= m_chunk.size()) {
                return false;
            }
            const std::uint64_t take = std::min<std::uint64_t>(size, m_chunk.size() - in);
            out.append(m_chunk, static_cast<std::size_t>(in), static_cast<std::size_t>(take));
            offset += take;
            size -= take;
        }
        return true;
    }

  private:
    bool ReadDictzipHeader(
        const std::function<void(std::string, std::string, std::string)>& problem) {
        std::string head(12, '\0');
        m_in.read(head.data(), 12);
        const auto bad = [&](const std::string& why) {
            problem("dictzip-header", m_path, Format(Tr("dictzip头无效：%1"), why));
            m_nLength = 0;
            return true;
        };
        if (m_in.gcount() != 12 || head.compare(0, 3, "\x1F\x8B\x08") != 0) {
            return bad(Tr("不是gzip文件"));
        }
        const auto flags = static_cast<unsigned char>(head[3]);
        if ((flags & 4) == 0) {
            return bad(Tr("没有块表"));
        }
        const std::uint16_t extraLength = LittleEndian16(head, 10);
        std::string extra(extraLength, '\0');
        m_in.read(extra.data(), extraLength);
        if (m_in.gcount() != extraLength) {
            return bad(Tr("文件在头部截断"));
        }
        // Subfields: SI1 SI2 LEN data; the chunk table is "RA".
        std::string_view table;
        for (std::size_t at = 0; at + 4 <= extra.size();) {
            const std::uint16_t length = LittleEndian16(extra, at + 2);
            if (at + 4 + length > extra.size()) {
                return bad(Tr("附加字段越界"));
            }
            if (extra[at] == 'R' && extra[at + 1] == 'A') {
                table = std::string_view(extra).substr(at + 4, length);
            }
            at += 4 + length;
        }
        if (table.size() < 6 || LittleEndian16(table, 0) != 1) {
            return bad(Tr("没有版本1的块表"));
        }
        m_nChunkLength = LittleEndian16(table, 2);
        const std::uint16_t count = LittleEndian16(table, 4);
        if (m_nChunkLength == 0 || table.size() != 6 + std::size_t{2} * count) {
            return bad(Tr("块表的长度与块数不符"));
        }
        std::uint64_t at = 12 + std::uint64_t{extraLength};
        // Name, comment and header CRC, when flagged.
        for (const unsigned flag : {8u, 16u}) {
            if ((flags & flag) != 0) {
                m_in.seekg(static_cast<std::streamoff>(at));
                char c = 1;
                while (m_in.get(c) && c != 0) {
                    ++at;
                }
                if (!m_in) {
                    return bad(Tr("文件在头部截断"));
                }
                ++at;
            }
        }
        if ((flags & 2) != 0) {
            at += 2;
        }
        for (std::uint16_t k = 0; k < count; ++k) {
            m_offsets.push_back(at);
            m_sizes.push_back(LittleEndian16(table, 6 + std::size_t{2} * k));
            at += m_sizes.back();
        }
        if (at + 8 > m_nFileSize) {
            return bad(Format(Tr("块表所列的块超出文件（%1字节，文件为%2字节）"), std::to_string(at + 8),
                              std::to_string(m_nFileSize)));
        }
        m_nLength = 0;
        for (std::size_t k = 0; k < m_offsets.size(); ++k) {
            if (!Inflate(k)) {
                problem("dictzip-chunk", m_path,
                        Format(Tr("第%1块无法解压：%2"), std::to_string(k + 1), m_inflateError));
                m_nLength += m_nChunkLength;
                ++m_nBadChunks;
                continue;
            }
            if (m_chunk.size() != m_nChunkLength && k + 1 != m_offsets.size()) {
                problem("dictzip-chunk", m_path,
                        Format(Tr("第%1块解压后为%2字节，应为%3字节"), std::to_string(k + 1),
                               std::to_string(m_chunk.size()), std::to_string(m_nChunkLength)));
            }
            m_nLength += m_chunk.size();
        }
        return true;
    }

    // Inflates chunk `k` into m_chunk (kept while the next read needs the same chunk).
    bool Inflate(std::size_t k) {
        if (m_nCached == k) {
            return true;
        }
        m_nCached = kNone;
        std::string input(m_sizes[k], '\0');
        m_in.clear();
        m_in.seekg(static_cast<std::streamoff>(m_offsets[k]));
        m_in.read(input.data(), static_cast<std::streamsize>(input.size()));
        if (static_cast<std::size_t>(m_in.gcount()) != input.size()) {
            m_inflateError = Tr("文件截断");
            return false;
        }
        z_stream z{};
        if (inflateInit2(&z, -15) != Z_OK) {
            m_inflateError = Tr("zlib初始化失败");
            return false;
        }
        m_chunk.assign(std::size_t{m_nChunkLength} + 1, '\0');
        z.next_in = reinterpret_cast<Bytef*>(input.data());
        z.avail_in = static_cast<uInt>(input.size());
        z.next_out = reinterpret_cast<Bytef*>(m_chunk.data());
        z.avail_out = static_cast<uInt>(m_chunk.size());
        const int result = inflate(&z, Z_SYNC_FLUSH);
        const std::size_t produced = m_chunk.size() - z.avail_out;
        const bool ok = (result == Z_OK || result == Z_STREAM_END || result == Z_BUF_ERROR) &&
                        z.avail_in == 0 && produced <= m_nChunkLength;
        m_inflateError = z.msg != nullptr ? z.msg : Tr("数据无效");
        inflateEnd(&z);
        if (!ok) {
            return false;
        }
        m_chunk.resize(produced);
        m_nCached = k;
        return true;
    }

    static constexpr std::size_t kNone = ~std::size_t{0};
    std::string m_path;
    bool m_bDictzip = false;
    std::ifstream m_in;
    std::uint64_t m_nFileSize = 0;
    std::uint64_t m_nLength = 0;  // bytes of articles
    std::uint32_t m_nChunkLength = 0;
    std::vector<std::uint64_t> m_offsets;
    std::vector<std::uint16_t> m_sizes;
    std::string m_chunk;
    std::size_t m_nCached = kNone;
    std::string m_inflateError;
    std::size_t m_nBadChunks = 0;
};

struct IndexRow {
    std::string_view keyword;
    std::uint64_t offset = 0;
    std::uint32_t size = 0;
};

class CVerifier {
  public:
    CVerifier(VerifyReport& report, std::string userId, std::string regCode)
        : m_report(report), m_userId(std::move(userId)), m_regCode(std::move(regCode)) {}

    void Run(const std::string& ifoPath, const std::string& sourcePath);
    // Only the figures: no lookups of each keyword.
    void FiguresOnly() { m_bFiguresOnly = true; }

  private:
    void Problem(std::string kind, std::string subject, std::string text, bool source = false) {
        const std::uint64_t n = ++m_report.counts[kind];
        auto& list = source ? m_report.warnings : m_report.problems;
        if (n <= kListedProblems) {
            list.push_back({std::move(kind), std::move(subject), std::move(text)});
        }
    }
    bool CannotRead(const std::string& path, const std::string& why) {
        m_report.readable = false;
        m_report.failure = Format(Tr("%1：%2"), why, path);
        return false;
    }
    bool ReadIfo(const std::string& path);
    bool ReadIndex();
    void ReadSynonyms();
    void CheckOrder(const std::vector<std::string_view>& keys, const char* kind);
    void ListResources(bool digests);
    void ListZip(const std::string& path, bool digests);
    void CheckArticles();
    void CheckLink(std::string_view keyword, const std::string& value);
    bool HasKeyword(std::string_view word) const;
    bool FoundExactly(std::string_view word) const;
    void CheckSource(const std::string& sourcePath);

    VerifyReport& m_report;
    std::string m_userId, m_regCode;
    bool m_bFiguresOnly = false;
    std::string m_base, m_idx, m_syn;
    std::unordered_map<std::string, std::string> m_ifo;
    bool m_bWide = false;
    std::vector<IndexRow> m_rows;
    std::vector<std::string_view> m_keys, m_synKeys;
    std::string m_resDir;
    // With no res/ folder, res.zip beside the .ifo: the files are its entries, and, to
    // compare them with the source's, their lengths and CRC-32s.
    bool m_bZip = false;
    std::unordered_map<std::string, std::pair<std::uint64_t, std::uint32_t>> m_zipDigests;
    std::unordered_set<std::string> m_resFiles;
    std::unordered_map<std::string, std::string> m_resFolded;
    // With a source: what it has, so that its own faults are told apart.
    bool m_bSource = false;
    std::unordered_set<std::string> m_sourceKeywords;
    std::unordered_set<std::string> m_sourceFiles;
    struct Dangling {
        std::string keyword, value;
        bool resource;
    };
    std::vector<Dangling> m_dangling;
};

bool CVerifier::ReadIfo(const std::string& path) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(path, ec);
    if (ec) {
        return CannotRead(path, Tr("无法读取IFO文件"));
    }
    if (size > kMaxIfoSize) {
        return CannotRead(path, Tr("IFO文件过大，不是StarDict词典"));
    }
    const std::optional<std::string> text = ReadWhole(path);
    if (!text) {
        return CannotRead(path, Tr("无法读取IFO文件"));
    }
    std::string_view rest(*text);
    const std::size_t first = rest.find('\n');
    const std::string_view magic = rest.substr(0, first);
    if (magic != kIfoMagic) {
        Problem("ifo-magic", path, Format(Tr("第一行不是“%1”"), kIfoMagic));
    }
    rest = first == std::string_view::npos ? std::string_view() : rest.substr(first + 1);
    static const std::set<std::string, std::less<>> kKnown = {
        "version", "bookname", "wordcount", "synwordcount", "idxfilesize", "idxoffsetbits",
        "author",  "email",    "website",   "description",  "date",        "sametypesequence",
        "dicttype", "lang"};
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (line.empty()) {
            continue;
        }
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) {
            Problem("ifo-line", std::string(line), Tr("不是“键=值”的行"));
            continue;
        }
        const std::string key(line.substr(0, eq));
        if (kKnown.find(key) == kKnown.end()) {
            Problem("ifo-key", key, Tr("未知的键"));
            continue;
        }
        if (!m_ifo.emplace(key, std::string(line.substr(eq + 1))).second) {
            Problem("ifo-key", key, Tr("键重复"));
        }
    }
    const auto version = m_ifo.find("version");
    if (version == m_ifo.end() || (version->second != "2.4.2" && version->second != "3.0.0")) {
        Problem("ifo-version", "version", Tr("version应为2.4.2或3.0.0"));
    }
    for (const char* key : {"bookname", "wordcount", "idxfilesize"}) {
        const auto it = m_ifo.find(key);
        if (it == m_ifo.end() || it->second.empty()) {
            Problem("ifo-required", key, Tr("缺少必需的键"));
        }
    }
    if (const auto bits = m_ifo.find("idxoffsetbits"); bits != m_ifo.end()) {
        if (bits->second != "32" && bits->second != "64") {
            Problem("ifo-value", "idxoffsetbits", Tr("应为32或64"));
        } else if (bits->second == "64" && version != m_ifo.end() && version->second != "3.0.0") {
            Problem("ifo-value", "idxoffsetbits", Tr("64位偏移需要version=3.0.0"));
        }
        m_bWide = bits->second == "64";
    }
    if (const auto types = m_ifo.find("sametypesequence"); types != m_ifo.end()) {
        constexpr std::string_view kTypes = "mlgtxykwhnrWPX";
        if (types->second.empty() ||
            types->second.find_first_not_of(kTypes) != std::string::npos) {
            Problem("ifo-value", "sametypesequence", Format(Tr("含有未知的类型：%1"), types->second));
        }
    }
    return true;
}

// A number of the .ifo, or nothing (reported) when it is not one.
std::optional<std::uint64_t> IfoNumber(const std::string& value) {
    if (value.empty() || value.size() > 19 || value.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    return std::stoull(value);
}

bool CVerifier::ReadIndex() {
    const std::string path = m_base + ".idx";
    std::optional<std::string> bytes = ReadWhole(path);
    if (!bytes) {
        return CannotRead(path, Tr("无法读取IDX文件"));
    }
    m_idx = std::move(*bytes);
    if (const auto it = m_ifo.find("idxfilesize"); it != m_ifo.end()) {
        const auto size = IfoNumber(it->second);
        if (!size || *size != m_idx.size()) {
            Problem("ifo-idxfilesize", "idxfilesize",
                    Format(Tr("idxfilesize为%1，IDX文件为%2字节"), it->second,
                           std::to_string(m_idx.size())));
        }
    }
    const std::size_t offsetBytes = m_bWide ? 8 : 4;
    for (std::size_t at = 0; at < m_idx.size();) {
        const std::size_t end = m_idx.find('\0', at);
        if (end == std::string::npos || end + offsetBytes + 4 >= m_idx.size() + 1) {
            Problem("idx-row", path, Format(Tr("第%1行不完整（文件在此截断）"), std::to_string(m_rows.size() + 1)));
            break;
        }
        IndexRow row;
        row.keyword = std::string_view(m_idx).substr(at, end - at);
        for (std::size_t k = 0; k < offsetBytes; ++k) {
            row.offset = row.offset << 8 | static_cast<unsigned char>(m_idx[end + 1 + k]);
        }
        row.size = BigEndian32(m_idx.data() + end + 1 + offsetBytes);
        m_rows.push_back(row);
        m_keys.push_back(row.keyword);
        at = end + 1 + offsetBytes + 4;
    }
    m_report.articles = m_rows.size();
    if (const auto it = m_ifo.find("wordcount"); it != m_ifo.end()) {
        const auto count = IfoNumber(it->second);
        if (!count || *count != m_rows.size()) {
            Problem("ifo-wordcount", "wordcount",
                    Format(Tr("wordcount为%1，IDX文件有%2行"), it->second,
                           std::to_string(m_rows.size())));
        }
    }
    CheckOrder(m_keys, "idx");
    return true;
}

void CVerifier::ReadSynonyms() {
    const std::string path = m_base + ".syn";
    const auto declared = m_ifo.find("synwordcount");
    std::error_code ec;
    if (!fs::exists(path, ec)) {
        if (declared != m_ifo.end()) {
            Problem("syn-missing", path, Tr("ifo写有synwordcount，但没有SYN文件"));
        }
        return;
    }
    std::optional<std::string> bytes = ReadWhole(path);
    if (!bytes) {
        Problem("syn-missing", path, Tr("无法读取SYN文件"));
        return;
    }
    m_syn = std::move(*bytes);
    for (std::size_t at = 0; at < m_syn.size();) {
        const std::size_t end = m_syn.find('\0', at);
        if (end == std::string::npos || end + 4 >= m_syn.size() + 1) {
            Problem("syn-row", path, Format(Tr("第%1行不完整（文件在此截断）"), std::to_string(m_synKeys.size() + 1)));
            break;
        }
        const std::string_view keyword = std::string_view(m_syn).substr(at, end - at);
        const std::uint32_t position = BigEndian32(m_syn.data() + end + 1);
        if (position >= m_rows.size()) {
            Problem("syn-position", std::string(keyword),
                    Format(Tr("同义词指向第%1项，IDX文件只有%2项"), std::to_string(position),
                           std::to_string(m_rows.size())));
        }
        m_synKeys.push_back(keyword);
        at = end + 5;
    }
    m_report.synonyms = m_synKeys.size();
    const auto count = declared == m_ifo.end() ? std::nullopt : IfoNumber(declared->second);
    if (!count || *count != m_synKeys.size()) {
        Problem("ifo-synwordcount", "synwordcount",
                Format(Tr("synwordcount为%1，SYN文件有%2行"),
                       declared == m_ifo.end() ? std::string(Tr("（无）")) : declared->second,
                       std::to_string(m_synKeys.size())));
    }
    CheckOrder(m_synKeys, "syn");
}

// Each keyword well formed, after the one before it in the readers' order, and found where
// their binary search looks.
void CVerifier::CheckOrder(const std::vector<std::string_view>& keys, const char* file) {
    if (m_bFiguresOnly) {
        return;
    }
    const std::string kind = file;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const std::string keyword(keys[i]);
        if (keys[i].empty()) {
            Problem(kind + "-keyword", Format(Tr("第%1行"), std::to_string(i + 1)), Tr("关键词为空"));
        } else if (keys[i].size() > kMaxIndexKeyword) {
            Problem(kind + "-keyword", keyword,
                    Format(Tr("关键词长%1字节，应短于256字节"), std::to_string(keys[i].size())));
        } else if (!ValidUtf8(keys[i])) {
            Problem(kind + "-keyword", keyword, Tr("关键词不是有效的UTF-8"));
        }
        if (i != 0 && CompareKeywords(keys[i - 1], keys[i]) > 0) {
            Problem(kind + "-order", keyword,
                    Format(Tr("排序错误：排在“%1”之后"), keys[i - 1]));
        }
        std::size_t lo = 0, hi = keys.size();
        bool found = false;
        while (lo < hi) {
            const std::size_t mid = lo + (hi - lo) / 2;
            const int c = CompareKeywords(keys[i], keys[mid]);
            if (c == 0) {
                found = true;
                break;
            }
            (c < 0 ? hi : lo) = c < 0 ? mid : mid + 1;
        }
        if (!found) {
            Problem(kind + "-lookup", keyword, Tr("阅读器的二分查找找不到该关键词"));
        }
    }
}

void CVerifier::ListResources(bool digests) {
    m_resDir = (fs::path(m_base).parent_path() / "res").string();
    std::error_code ec;
    const std::string zip = (fs::path(m_base).parent_path() / "res.zip").string();
    if (!fs::is_directory(m_resDir, ec)) {
        if (fs::is_regular_file(zip, ec)) {
            ListZip(zip, digests);
        }
        return;
    }
    if (fs::is_regular_file(zip, ec)) {
        Problem("res-both", zip, Tr("与res/并存，阅读器未必读其中哪一个；此处检查res/"));
    }
    for (auto it = fs::recursive_directory_iterator(m_resDir, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_regular_file(ec)) {
            const std::string relative = fs::relative(it->path(), m_resDir, ec).generic_string();
            m_resFiles.insert(relative);
            m_resFolded.emplace(Folded(relative), relative);
        }
    }
    m_report.resources = m_resFiles.size();
}

// The entries of res.zip, read as readers read them; a zip that cannot be read is a problem
// of its own, and its files count as missing.
void CVerifier::ListZip(const std::string& path, bool digests) {
    m_bZip = true;
    m_resDir = path;
    // libarchive gives the UTF-8 names only where the locale's characters can hold them:
    // this thread reads the zip in a UTF-8 locale.
    struct UseUtf8 {
        locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
        locale_t before = utf8 != nullptr ? uselocale(utf8) : nullptr;
        ~UseUtf8() {
            if (utf8 != nullptr) {
                uselocale(before);
                freelocale(utf8);
            }
        }
    } locale;
    struct archive* zip = archive_read_new();
    if (zip == nullptr) {
        throw std::bad_alloc();
    }
    struct Free {
        struct archive* zip;
        ~Free() { archive_read_free(zip); }
    } release{zip};
    archive_read_support_format_zip(zip);
    if (archive_read_open_filename(zip, path.c_str(), std::size_t{1} << 16) != ARCHIVE_OK) {
        const char* why = archive_error_string(zip);
        Problem("res-zip", path, Format(Tr("res.zip无法读取：%1"), why ? why : ""));
        return;
    }
    std::vector<char> buffer(std::size_t{1} << 16);
    struct archive_entry* entry = nullptr;
    int status = ARCHIVE_OK;
    // A warning: a name that the locale cannot show; its UTF-8 is at hand all the same.
    while ((status = archive_read_next_header(zip, &entry)) == ARCHIVE_OK ||
           status == ARCHIVE_WARN) {
        if (archive_entry_filetype(entry) != AE_IFREG) {
            continue;
        }
        const char* utf8 = archive_entry_pathname_utf8(entry);
        const std::string name = utf8 != nullptr ? utf8 : "";
        if (!m_resFiles.insert(name).second) {
            Problem("res-zip", name, Tr("res.zip中有同名的文件"));
        }
        m_resFolded.emplace(Folded(name), name);
        if (!digests) {
            continue;
        }
        std::uint64_t length = 0;
        uLong crc = crc32(0, nullptr, 0);
        la_ssize_t got = 0;
        while ((got = archive_read_data(zip, buffer.data(), buffer.size())) > 0) {
            crc = crc32(crc, reinterpret_cast<const Bytef*>(buffer.data()),
                        static_cast<uInt>(got));
            length += static_cast<std::uint64_t>(got);
        }
        if (got < 0) {
            const char* why = archive_error_string(zip);
            Problem("res-zip", name, Format(Tr("res.zip中的文件无法读取：%1"), why ? why : ""));
            continue;
        }
        m_zipDigests[name] = {length, static_cast<std::uint32_t>(crc)};
    }
    if (status != ARCHIVE_EOF) {
        const char* why = archive_error_string(zip);
        Problem("res-zip", path, Format(Tr("res.zip无法读完：%1"), why ? why : ""));
    }
    m_report.resources = m_resFiles.size();
}

// Whether the readers' lookup (ASCII case folded) finds `word` among the keywords.
bool CVerifier::HasKeyword(std::string_view word) const {
    for (const auto* keys : {&m_keys, &m_synKeys}) {
        const auto it = std::lower_bound(keys->begin(), keys->end(), word,
                                         [](std::string_view a, std::string_view b) {
                                             return KeywordLess(a, b);
                                         });
        if (it != keys->end() && !KeywordLess(word, *it)) {
            return true;
        }
    }
    return false;
}

// Whether the binary search finds exactly these bytes in the index or the synonyms.
bool CVerifier::FoundExactly(std::string_view word) const {
    for (const auto* keys : {&m_keys, &m_synKeys}) {
        const auto it = std::lower_bound(
            keys->begin(), keys->end(), word,
            [](std::string_view a, std::string_view b) { return CompareKeywords(a, b) < 0; });
        if (it != keys->end() && *it == word) {
            return true;
        }
    }
    return false;
}

void CVerifier::CheckLink(std::string_view keyword, const std::string& value) {
    std::string_view link(value);
    while (!link.empty() && (link.front() == ' ' || link.front() == '\t')) {
        link.remove_prefix(1);
    }
    if (link.empty() || link.front() == '#') {
        return;
    }
    if (link.substr(0, kBwordScheme.size()) == kBwordScheme) {
        std::string_view target = link.substr(kBwordScheme.size());
        // "word#part": the part is a place in the article of the word.
        if (const std::size_t hash = target.find('#');
            hash != std::string_view::npos && hash != 0 && !HasKeyword(target)) {
            target = target.substr(0, hash);
        }
        if (!target.empty() && !HasKeyword(target)) {
            m_dangling.push_back({std::string(keyword), std::string(target), false});
        }
        return;
    }
    if (link.substr(0, kSoundSearch.size()) == kSoundSearch) {
        link.remove_prefix(kSoundSearch.size());
    } else {
        // Any other scheme, and a link to another host, is not the dictionary's.
        const std::size_t colon = link.find(':');
        if ((colon != std::string_view::npos &&
             link.substr(0, colon).find_first_of("/?#") == std::string_view::npos) ||
            link.substr(0, 2) == "//") {
            return;
        }
        link = link.substr(0, link.find_first_of("?#"));
    }
    // The path inside res/: "." and empty parts dropped, ".." would leave it.
    std::string name;
    for (std::size_t at = 0; at <= link.size();) {
        std::size_t end = link.find_first_of("/\\", at);
        end = end == std::string_view::npos ? link.size() : end;
        const std::string_view part = link.substr(at, end - at);
        if (part == "..") {
            Problem("link-outside", std::string(keyword), Format(Tr("链接指向res/之外：%1"), value));
            return;
        }
        if (!part.empty() && part != ".") {
            name += (name.empty() ? "" : "/") + std::string(part);
        }
        at = end + 1;
    }
    if (name.empty()) {
        return;
    }
    if (m_resFiles.count(name) == 0) {
        m_dangling.push_back({std::string(keyword), name, true});
    }
}

void CVerifier::CheckArticles() {
    std::string path = m_base + ".dict.dz";
    std::error_code ec;
    const bool dictzip = fs::exists(path, ec);
    if (!dictzip) {
        path = m_base + ".dict";
    } else if (fs::exists(m_base + ".dict", ec)) {
        Problem("dict-both", m_base + ".dict", Tr("与.dict.dz并存，阅读器只读其中一个"));
    }
    CArticleFile file;
    if (!file.Open(path, dictzip, m_report, [this](std::string kind, std::string subject,
                                                   std::string text) {
            Problem(std::move(kind), std::move(subject), std::move(text));
        })) {
        CannotRead(path, Tr("无法读取DICT文件"));
        return;
    }
    // Articles in file order, so that each dictzip chunk inflates once.
    std::vector<std::size_t> order(m_rows.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    std::sort(order.begin(), order.end(), [this](std::size_t a, std::size_t b) {
        return m_rows[a].offset < m_rows[b].offset;
    });
    std::string article;
    for (const std::size_t i : order) {
        const IndexRow& row = m_rows[i];
        const std::string keyword(row.keyword);
        if (row.size == 0) {
            Problem("dict-empty", keyword, Tr("正文为空"));
            continue;
        }
        if (row.offset > file.Length() || row.size > file.Length() - row.offset) {
            Problem("dict-range", keyword,
                    Format(Tr("正文（%1起%2字节）超出DICT文件的%3字节"), std::to_string(row.offset),
                           std::to_string(row.size), std::to_string(file.Length())));
            continue;
        }
        if (!file.Read(row.offset, row.size, article)) {
            // An article in a damaged chunk: the chunk is reported.
            if (file.BadChunks() == 0) {
                Problem("dict-read", keyword, Tr("正文无法读取"));
            }
            continue;
        }
        ForEachLink(article, [&](const std::string& value) { CheckLink(keyword, value); });
    }
}

// A link or resource the source has too is the source's; what it lacks, the conversion lost.
void CVerifier::CheckSource(const std::string& sourcePath) {
    CMdxReader reader;
    if (!m_userId.empty() || !m_regCode.empty()) {
        reader.SetRegistration(m_userId, m_regCode);
    }
    bool opened = reader.Open(sourcePath);
    // Without a code, the one in the header is tried, as a conversion does.
    if (!opened && reader.RefusedForRegistration() && m_regCode.empty() &&
        !reader.GetHeaderRegCode().empty()) {
        reader.SetRegistration(m_userId, reader.GetHeaderRegCode());
        opened = reader.Open(sourcePath);
    }
    if (!opened) {
        CannotRead(sourcePath, Format(Tr("源词典无法打开（%1）"), reader.GetOpenErrorText()));
        return;
    }
    m_bSource = true;
    const TextEncoding encoding = reader.GetEncoding();
    std::string utf8, buffer;
    for (std::uint64_t i = 0; i < reader.GetEntryCount(); ++i) {
        std::uint64_t offset = 0, length = 0;
        const std::string_view keyword = reader.GetKeywordText(i, offset, length);
        if (keyword.data() == nullptr) {
            CannotRead(sourcePath, Format(Tr("源词典第%1项关键词无法读取"), std::to_string(i + 1)));
            return;
        }
        std::string_view text = keyword;
        if (encoding != TextEncoding::Utf8) {
            ToUtf8Text(keyword, encoding, ScriptOptions{}, utf8);
            text = utf8;
        }
        const std::string indexed(IndexKeyword(text, buffer));
        if (!FoundExactly(indexed)) {
            Problem("source-keyword", indexed, Tr("源词典的关键词在StarDict词典中找不到"));
        }
        m_sourceKeywords.insert(Folded(indexed));
    }
    reader.Close();
    // Every file of the archives, the last of a name winning as in the unpack.
    struct File {
        std::size_t archive;
        std::uint64_t entry;
    };
    std::unordered_map<std::string, File> files;
    const std::vector<std::string> archives = ResourceArchives(sourcePath);
    std::vector<std::unique_ptr<CMdxReader>> readers;
    std::vector<std::string> parts;
    std::string reason;
    for (std::size_t a = 0; a < archives.size(); ++a) {
        readers.push_back(std::make_unique<CMdxReader>());
        CMdxReader& archive = *readers.back();
        if (!archive.Open(archives[a])) {
            CannotRead(archives[a], Format(Tr("资源文件无法打开（%1）"), archive.GetOpenErrorText()));
            return;
        }
        for (std::uint64_t i = 0; i < archive.GetEntryCount(); ++i) {
            std::uint64_t offset = 0;
            const char* key = archive.GetKeyword(i, offset);
            if (key == nullptr) {
                Problem("source-archive", archives[a],
                        Format(Tr("第%1项文件名无法读取"), std::to_string(i + 1)));
                break;
            }
            const std::string name = ToUtf8Text(key, archive.GetEncoding(), ScriptOptions{false, false});
            if (!SplitEntryName(name, parts, reason)) {
                continue;
            }
            std::string relative;
            for (const std::string& part : parts) {
                relative += (relative.empty() ? "" : "/") + part;
            }
            m_sourceFiles.insert(relative);
            files[relative] = File{a, i};
        }
    }
    std::string bytes;
    for (const auto& [relative, where] : files) {
        if (m_resFiles.count(relative) == 0) {
            Problem("resource-missing", relative,
                    m_bZip ? Tr("源词典的资源文件不在res.zip中") : Tr("源词典的资源文件不在res/中"));
            continue;
        }
        CMdxReader& archive = *readers[where.archive];
        std::uint64_t offset = 0, length = 0;
        if (archive.GetKeyword(where.entry, offset, length) == nullptr) {
            continue;
        }
        if (length == 0) {
            // Up to the next entry's data, or the end of the stream.
            std::uint64_t end = 0;
            for (std::uint64_t n = 0; n < archive.GetRecordBlockCount(); ++n) {
                end += archive.GetRecordBlockDecodedSize(n);
            }
            std::uint64_t next = 0;
            if (where.entry + 1 < archive.GetEntryCount() &&
                archive.GetKeyword(where.entry + 1, next) != nullptr) {
                end = next;
            }
            length = end > offset ? end - offset : 0;
        }
        std::uint64_t position = 0;
        if (const std::int64_t block = archive.FindRecordBlock(offset, position); block >= 0) {
            const std::uint64_t size =
                archive.GetRecordBlockDecodedSize(static_cast<std::uint64_t>(block));
            length = std::min(length, size > position ? size - position : 0);
        }
        const char* data = length == 0 ? "" : archive.GetRecord(offset, length);
        if (data == nullptr) {
            Problem("source-archive", relative, Tr("源词典的资源文件无法读取"));
            continue;
        }
        if (m_bZip) {
            const auto digest = m_zipDigests.find(relative);
            const uLong crc = crc32_z(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(data),
                                      static_cast<z_size_t>(length));
            if (digest == m_zipDigests.end() || digest->second.first != length ||
                digest->second.second != static_cast<std::uint32_t>(crc)) {
                Problem("resource-differs", relative, Tr("res.zip中的文件与源词典的不同"));
            }
            continue;
        }
        const std::optional<std::string> written = ReadWhole(m_resDir + "/" + relative);
        if (!written || *written != std::string_view(data, static_cast<std::size_t>(length))) {
            Problem("resource-differs", relative, Tr("res/中的文件与源词典的不同"));
        }
    }
}

void CVerifier::Run(const std::string& ifoPath, const std::string& sourcePath) {
    m_base = ifoPath;
    if (m_base.size() >= 4 && m_base.compare(m_base.size() - 4, 4, ".ifo") == 0) {
        m_base.resize(m_base.size() - 4);
    }
    if (!ReadIfo(ifoPath) || !ReadIndex()) {
        return;
    }
    ReadSynonyms();
    ListResources(!sourcePath.empty());
    if (!sourcePath.empty()) {
        CheckSource(sourcePath);
        if (!m_report.readable) {
            return;
        }
    }
    CheckArticles();
    for (const Dangling& d : m_dangling) {
        if (d.resource) {
            ++m_report.missingResources;
            const auto folded = m_resFolded.find(Folded(d.value));
            // The conversion gives a link the file's own name when the name meets one file
            // in any case; a link left otherwise is the source's.
            const bool own = m_bSource && m_sourceFiles.count(d.value) == 0;
            if (folded != m_resFolded.end()) {
                Problem("resource-case", d.keyword,
                        Format(Tr("资源文件名大小写不同：%1（%2中为%3）"), d.value,
                               m_bZip ? "res.zip" : "res/", folded->second),
                        own);
            } else {
                Problem("resource-dangling", d.keyword, Format(Tr("资源文件不存在：%1"), d.value), own);
            }
        } else {
            ++m_report.danglingLinks;
            const bool own = m_bSource && m_sourceKeywords.count(Folded(d.value)) == 0;
            Problem("link-dangling", d.keyword, Format(Tr("链接的词条不存在：bword://%1"), d.value), own);
        }
    }
}

}  // namespace

VerifyReport VerifyStarDict(const std::string& ifoPath, const std::string& sourcePath,
                            const std::string& userId, const std::string& regCode) {
    VerifyReport report;
    CVerifier verifier(report, userId, regCode);
    try {
        verifier.Run(ifoPath, sourcePath);
    } catch (const std::exception& e) {
        report.readable = false;
        report.failure = Format(Tr("读取失败：%1"), e.what());
    }
    return report;
}

VerifyReport StarDictFigures(const std::string& basePath) {
    VerifyReport report;
    CVerifier verifier(report, {}, {});
    verifier.FiguresOnly();
    try {
        verifier.Run(basePath + ".ifo", {});
    } catch (const std::exception& e) {
        report.readable = false;
        report.failure = Format(Tr("读取失败：%1"), e.what());
    }
    return report;
}

std::string VerifyReportText(const VerifyReport& report) {
    std::string text;
    if (!report.readable) {
        return Format(Tr("错误：%1"), report.failure) + "\n";
    }
    // `line` holds the subject as %1 and the problem as %2.
    auto list = [&](const std::vector<VerifyProblem>& problems, const char* line) {
        for (const VerifyProblem& p : problems) {
            text += Format(line, p.subject, p.text) + "\n";
        }
    };
    list(report.problems, Tr("问题：%1：%2"));
    list(report.warnings, Tr("源词典已有：%1：%2"));
    for (const auto& [kind, count] : report.counts) {
        if (count > kListedProblems) {
            text += Format(Tr("（%1共%2处，只列出前%3处）"), kind, std::to_string(count),
                           std::to_string(kListedProblems)) + "\n";
        }
    }
    text += Format(Tr("词条：%1"), std::to_string(report.articles)) + "\n";
    text += Format(Tr("同义词：%1"), std::to_string(report.synonyms)) + "\n";
    text += Format(Tr("资源文件：%1"), std::to_string(report.resources)) + "\n";
    text += Format(Tr("无效链接：%1"), std::to_string(report.danglingLinks)) + "\n";
    text += Format(Tr("缺失的资源：%1"), std::to_string(report.missingResources)) + "\n";
    text += report.problems.empty() ? Tr("检查通过。\n") : Tr("检查发现问题。\n");
    return text;
}

std::string VerifyReportJson(const VerifyReport& report) {
    nlohmann::json json;
    json["readable"] = report.readable;
    if (!report.readable) {
        json["failure"] = report.failure;
    }
    auto list = [](const std::vector<VerifyProblem>& problems) {
        nlohmann::json array = nlohmann::json::array();
        for (const VerifyProblem& p : problems) {
            array.push_back({{"kind", p.kind}, {"subject", p.subject}, {"message", p.text}});
        }
        return array;
    };
    json["problems"] = list(report.problems);
    json["warnings"] = list(report.warnings);
    json["counts"] = report.counts;
    json["articles"] = report.articles;
    json["synonyms"] = report.synonyms;
    json["resources"] = report.resources;
    json["danglingLinks"] = report.danglingLinks;
    json["missingResources"] = report.missingResources;
    // Keywords of a damaged file need not be UTF-8: replaced rather than refused.
    return json.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace lexivert
