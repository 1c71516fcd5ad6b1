// SPDX-License-Identifier: GPL-3.0-or-later
// The dictionary is read as a strict reader reads it: the .ifo line by line, the index and
// synonym rows one by one (each keyword also looked up by the readers' binary search), every
// article taken from the .dict (or the dictzip chunks, each inflated on its own), and the
// links of the articles resolved against the index and res/.
#include "formats/stardict/verify.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "formats/formats.h"
#include "formats/stardict/keyword_runs.h"
#include "io/i18n.h"
#include "io/large_file.h"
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

char FoldedChar(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether `html` holds the lower-case `name` at `at`, in any case.
bool NameAt(std::string_view html, std::size_t at, std::string_view name) {
    if (html.size() - at < name.size()) {
        return false;
    }
    for (std::size_t k = 0; k < name.size(); ++k) {
        if (FoldedChar(html[at + k]) != name[k]) {
            return false;
        }
    }
    return true;
}

// Calls `link` with every `src` and `href` value (quoted or not, any case) of `html`, a part
// of an article whose byte before it is `before` (0 at the start). Unless `final` (the
// article ends with `html`), a link that may go on past the end of `html` is left: the
// position it starts at is returned, to be scanned again with what follows; else the end.
template <typename Link>
std::size_t ScanLinks(std::string_view html, char before, bool final, Link&& link) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n'; };
    for (std::size_t at = 0; at < html.size(); ++at) {
        // Only a byte that can start a name is compared: most bytes are text.
        const char first = FoldedChar(html[at]);
        if (first != 'h' && first != 's') {
            continue;
        }
        if (!final && html.size() - at < 5) {
            return at;  // the name and what follows it are not all here yet
        }
        std::size_t nameLength = 0;
        if (NameAt(html, at, "href")) {
            nameLength = 4;
        } else if (NameAt(html, at, "src")) {
            nameLength = 3;
        } else {
            continue;
        }
        if (NameChar(at != 0 ? html[at - 1] : before)) {
            continue;
        }
        std::size_t i = at + nameLength;
        while (i < html.size() && blank(html[i])) {
            ++i;
        }
        if (i >= html.size() && !final) {
            return at;
        }
        if (i >= html.size() || html[i] != '=') {
            continue;
        }
        ++i;
        while (i < html.size() && blank(html[i])) {
            ++i;
        }
        if (i >= html.size()) {
            return final ? html.size() : at;
        }
        std::size_t end = 0;
        if (html[i] == '"' || html[i] == '\'') {
            end = html.find(html[i], i + 1);
            if (end == std::string_view::npos) {
                return final ? html.size() : at;
            }
            ++i;
        } else {
            end = html.find_first_of(" \t\r\n>", i);
            if (end == std::string_view::npos) {
                if (!final) {
                    return at;
                }
                end = html.size();
            }
        }
        link(DecodeEntities(html.substr(i, end - i)));
        at = end;
    }
    return html.size();
}

// The links of an article that is read in pieces: the start of a link at the end of a piece
// waits for the next. A link that runs on past kLongestLinkWait is taken as far as it came.
class CLinkScanner {
  public:
    static constexpr std::size_t kLongestLinkWait = std::size_t{64} << 10;

    template <typename Link>
    void Feed(std::string_view piece, bool last, Link&& link) {
        std::string_view text = piece;
        if (!m_waiting.empty()) {
            m_waiting.append(piece);
            text = m_waiting;
        }
        std::size_t resume = ScanLinks(text, m_before, last, link);
        if (!last && text.size() - resume > kLongestLinkWait) {
            const char before = resume != 0 ? text[resume - 1] : m_before;
            ScanLinks(text.substr(resume), before, true, link);
            resume = text.size();
        }
        if (last) {
            m_waiting.clear();
            m_before = 0;
            return;
        }
        if (resume != 0) {
            m_before = text[resume - 1];
        }
        std::string rest(text.substr(resume));
        m_waiting.swap(rest);
    }

    // Forgets an article left unfinished.
    void Reset() {
        m_waiting.clear();
        m_before = 0;
    }

  private:
    std::string m_waiting;  // the part of the pieces before that is still to be scanned
    char m_before = 0;      // the byte before it
};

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

    // Whether Read can give [offset, offset + size), as the chunks inflated when the file
    // was opened tell: an article is read in pieces only when it can be read whole.
    bool CanRead(std::uint64_t offset, std::uint64_t size) const {
        while (m_bDictzip && size != 0) {
            const std::uint64_t chunk = offset / m_nChunkLength;
            if (chunk >= m_inflated.size() || m_inflated[chunk] < 0) {
                return false;
            }
            const std::uint64_t in = offset - chunk * m_nChunkLength;
            const auto length = static_cast<std::uint64_t>(m_inflated[chunk]);
            if (in >= length) {
                return false;
            }
            const std::uint64_t take = std::min<std::uint64_t>(size, length - in);
            offset += take;
            size -= take;
        }
        return true;
    }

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
        m_inflated.assign(m_offsets.size(), -1);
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
            m_inflated[k] = static_cast<std::int32_t>(m_chunk.size());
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
    std::vector<std::int32_t> m_inflated;  // bytes each chunk inflates to, -1 when it does not
    std::string m_chunk;
    std::size_t m_nCached = kNone;
    std::string m_inflateError;
    std::size_t m_nBadChunks = 0;
};

// Keyword bytes kept of a row: a longer keyword (only a damaged file has one; readers take
// 255) is compared and named by its first so many bytes.
constexpr std::size_t kLongestKeptKeyword = std::size_t{64} << 10;

// A row of an .idx (keyword, article offset and size) or a .syn (keyword, and the position
// of its article in `offset`).
struct IndexRow {
    std::string_view keyword;     // valid until the next row is read
    std::uint64_t length = 0;     // of the whole keyword
    std::uint64_t offset = 0;
    std::uint32_t size = 0;
    std::uint64_t at = 0;         // where the row begins in the file
};

// The rows of an .idx or a .syn, read in order through a buffer of `buffer` bytes (more for
// a row that is longer).
class CRowReader {
  public:
    CRowReader() = default;
    ~CRowReader() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    CRowReader(const CRowReader&) = delete;
    CRowReader& operator=(const CRowReader&) = delete;

    // `offsetBytes`: of the number after a keyword (the .syn's position has 4 and no size).
    bool Open(const std::string& path, std::size_t offsetBytes, bool sized, std::size_t buffer) {
        m_path = path;
        m_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st;
        if (m_fd < 0 || ::fstat(m_fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            return false;
        }
        m_nFileSize = static_cast<std::uint64_t>(st.st_size);
        m_nOffsetBytes = offsetBytes;
        m_nTail = offsetBytes + (sized ? 4 : 0);
        m_nBuffer = buffer;
        return true;
    }
    std::uint64_t FileSize() const { return m_nFileSize; }
    // Whether the last Next ended at a row cut short by the end of the file.
    bool Truncated() const { return m_bTruncated; }
    // The next Next reads the row at `at`.
    void Seek(std::uint64_t at) { m_nNext = at; }

    // The next row; false after the last one, or at a row cut short (Truncated).
    bool Next(IndexRow& row) {
        m_bTruncated = false;
        if (m_nNext >= m_nFileSize) {
            return false;
        }
        row.at = m_nNext;
        std::string_view window = Window(m_nNext, 1);
        std::size_t nul = window.find('\0');
        if (nul == std::string_view::npos && window.size() < kLongestKeptKeyword + 1 + m_nTail) {
            window = Window(m_nNext, kLongestKeptKeyword + 1 + m_nTail);
            nul = window.find('\0');
        }
        std::uint64_t end = 0;  // where the keyword's NUL is
        char tail[12];
        if (nul != std::string_view::npos) {
            end = m_nNext + nul;
            if (end + 1 + m_nTail > m_nFileSize) {
                m_bTruncated = true;
                return false;
            }
            if (window.size() < nul + 1 + m_nTail) {
                window = Window(m_nNext, nul + 1 + m_nTail);
            }
            row.keyword = window.substr(0, nul);
            std::memcpy(tail, window.data() + nul + 1, m_nTail);
        } else {
            // A keyword longer than is kept: its first bytes, and the rest passed over.
            if (window.size() <= kLongestKeptKeyword) {
                m_bTruncated = true;  // the file ends inside it
                return false;
            }
            m_long.assign(window.substr(0, kLongestKeptKeyword));
            std::uint64_t at = m_nNext + window.size();
            for (;;) {
                const std::string_view more = Window(at, 1);
                if (more.empty()) {
                    m_bTruncated = true;
                    return false;
                }
                const std::size_t found = more.find('\0');
                if (found != std::string_view::npos) {
                    end = at + found;
                    break;
                }
                at += more.size();
            }
            if (end + 1 + m_nTail > m_nFileSize) {
                m_bTruncated = true;
                return false;
            }
            const std::string_view after = Window(end + 1, m_nTail);
            std::memcpy(tail, after.data(), m_nTail);
            row.keyword = m_long;
        }
        row.length = end - m_nNext;
        row.offset = 0;
        for (std::size_t k = 0; k < m_nOffsetBytes; ++k) {
            row.offset = row.offset << 8 | static_cast<unsigned char>(tail[k]);
        }
        row.size = m_nTail > m_nOffsetBytes ? BigEndian32(tail + m_nOffsetBytes) : 0;
        m_nNext = end + 1 + m_nTail;
        return true;
    }

  private:
    // The bytes of the file from `at` that the buffer holds, at least `want` of them (fewer
    // only at the end of the file), valid until the next call: read into the buffer when it
    // holds fewer.
    std::string_view Window(std::uint64_t at, std::size_t want) {
        const std::uint64_t left = at < m_nFileSize ? m_nFileSize - at : 0;
        want = static_cast<std::size_t>(std::min<std::uint64_t>(want, left));
        if (at < m_nBufferStart || at + want > m_nBufferStart + m_data.size()) {
            const std::size_t capacity = std::max(m_nBuffer, want);
            const std::size_t count =
                static_cast<std::size_t>(std::min<std::uint64_t>(capacity, left));
            m_data.resize(count);
            std::size_t done = 0;
            while (done < count) {
                const ssize_t n = ::pread(m_fd, m_data.data() + done, count - done,
                                          static_cast<off_t>(at + done));
                if (n < 0 && errno == EINTR) {
                    continue;
                }
                if (n <= 0) {
                    throw CFileException(n < 0 ? errno : EIO, m_path);
                }
                done += static_cast<std::size_t>(n);
            }
            m_nBufferStart = at;
        }
        return std::string_view(m_data).substr(static_cast<std::size_t>(at - m_nBufferStart));
    }

    int m_fd = -1;
    std::string m_path;
    std::uint64_t m_nFileSize = 0;
    std::size_t m_nOffsetBytes = 4;
    std::size_t m_nTail = 8;
    std::size_t m_nBuffer = 0;
    std::uint64_t m_nNext = 0;
    bool m_bTruncated = false;
    std::string m_data;
    std::uint64_t m_nBufferStart = 0;
    std::string m_long;
};

// The keywords of an .idx or a .syn, found by row number or looked up as readers look them
// up, without holding them: every so many rows one is kept with its place in the file (a
// sample), the interval doubling whenever the samples pass kSampleBytes, and a row is read
// from the sample before it.
class CKeyList {
  public:
    using Less = bool (*)(std::string_view, std::string_view);
    static constexpr std::size_t kSampleBytes = std::size_t{8} << 20;

    bool Open(const std::string& path, std::size_t offsetBytes, bool sized) {
        m_path = path;
        m_nOffsetBytes = offsetBytes;
        m_bSized = sized;
        return m_probe.Open(path, offsetBytes, sized, std::size_t{4} << 10);
    }
    // A reader of the rows from the first, for a pass over them.
    std::unique_ptr<CRowReader> Rows() const {
        auto rows = std::make_unique<CRowReader>();
        if (!rows->Open(m_path, m_nOffsetBytes, m_bSized, std::size_t{1} << 20)) {
            throw CFileException(errno != 0 ? errno : EIO, m_path);
        }
        return rows;
    }

    // Each row in order, once, as the first pass reads it.
    void Add(const IndexRow& row) {
        if (m_nCount != 0 && CompareKeywords(m_previous, row.keyword) > 0) {
            m_bSorted = false;
        }
        m_previous.assign(row.keyword);
        if (m_nCount % m_nInterval == 0) {
            m_samples.push_back({row.at, std::string(row.keyword)});
            m_nSampleBytes += sizeof(Sample) + row.keyword.size();
            while (m_nSampleBytes > kSampleBytes && m_samples.size() > 1) {
                Thin();
            }
        }
        ++m_nCount;
    }
    std::uint64_t Count() const { return m_nCount; }
    // Whether every keyword sorts at or after the one before it (CompareKeywords).
    bool Sorted() const { return m_bSorted; }

    // The keyword of row `i` (< Count()), valid until the next call.
    std::string_view KeywordAt(std::uint64_t i) {
        if (!(m_bCurrent && m_nCurrent == i)) {
            const std::uint64_t sample = i / m_nInterval;
            if (!m_bCurrent || m_nCurrent > i || m_nCurrent / m_nInterval != sample) {
                m_probe.Seek(m_samples[static_cast<std::size_t>(sample)].at);
                m_nCurrent = sample * m_nInterval;
            } else {
                ++m_nCurrent;
            }
            for (;;) {
                if (!m_probe.Next(m_row)) {
                    throw CFileException(EIO, m_path);  // the file changed since it was read
                }
                if (m_nCurrent == i) {
                    break;
                }
                ++m_nCurrent;
            }
            m_bCurrent = true;
        }
        return m_row.keyword;
    }

    // The first row whose keyword is not `less` than `word`, as std::lower_bound finds it;
    // from the samples when the rows are sorted.
    std::uint64_t LowerBound(std::string_view word, Less less) {
        std::uint64_t first = 0, count = m_nCount;
        if (m_bSorted && !m_samples.empty()) {
            const auto after = std::partition_point(
                m_samples.begin(), m_samples.end(),
                [&](const Sample& sample) { return less(sample.keyword, word); });
            const auto index = static_cast<std::uint64_t>(after - m_samples.begin());
            first = index == 0 ? 0 : (index - 1) * m_nInterval;
            count = std::min(index * m_nInterval, m_nCount) - first;
            for (; count != 0; ++first, --count) {
                if (!less(KeywordAt(first), word)) {
                    break;
                }
            }
            return first;
        }
        while (count > 0) {
            const std::uint64_t half = count / 2;
            const std::uint64_t middle = first + half;
            if (less(KeywordAt(middle), word)) {
                first = middle + 1;
                count -= half + 1;
            } else {
                count = half;
            }
        }
        return first;
    }

  private:
    struct Sample {
        std::uint64_t at;
        std::string keyword;
    };
    // Every other sample goes: the interval doubles.
    void Thin() {
        std::size_t kept = 0;
        m_nSampleBytes = 0;
        for (std::size_t k = 0; k < m_samples.size(); k += 2) {
            m_nSampleBytes += sizeof(Sample) + m_samples[k].keyword.size();
            m_samples[kept++] = std::move(m_samples[k]);
        }
        m_samples.resize(kept);
        m_samples.shrink_to_fit();
        m_nInterval *= 2;
        m_bCurrent = false;
    }

    std::string m_path;
    std::size_t m_nOffsetBytes = 4;
    bool m_bSized = true;
    std::uint64_t m_nCount = 0;
    std::uint64_t m_nInterval = 32;
    bool m_bSorted = true;
    std::string m_previous;
    std::vector<Sample> m_samples;
    std::size_t m_nSampleBytes = 0;
    CRowReader m_probe;
    IndexRow m_row;
    std::uint64_t m_nCurrent = 0;  // the row in m_row
    bool m_bCurrent = false;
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
    void CheckOrder(CKeyList& keys, const char* kind);
    void ListResources(bool digests);
    void ListZip(const std::string& path, bool digests);
    void CheckArticles();
    void CheckLink(std::string_view keyword, const std::string& value);
    void NoteDangling(std::string_view keyword, const std::string& value, bool resource);
    void ReportDangling(const std::string& sourcePath);
    bool HasKeyword(std::string_view word);
    bool FoundExactly(std::string_view word);
    bool OpenSource(CMdxReader& reader, const std::string& sourcePath);
    void CheckSource(const std::string& sourcePath);

    VerifyReport& m_report;
    std::string m_userId, m_regCode;
    bool m_bFiguresOnly = false;
    std::string m_base;
    std::unordered_map<std::string, std::string> m_ifo;
    bool m_bWide = false;
    // The keywords of the .idx and the .syn, read from the files as needed.
    CKeyList m_keys, m_synKeys;
    std::uint64_t m_nRows = 0;
    // The articles in the order of their offsets, when the .idx has them in another order:
    // (offset, row, size, keyword) records sorted within a budget.
    bool m_bArticlesInOrder = true;
    std::unique_ptr<CSortedRuns> m_articles;
    std::string m_resDir;
    // With no res/ folder, res.zip beside the .ifo: the files are its entries, and, to
    // compare them with the source's, their lengths and CRC-32s.
    bool m_bZip = false;
    std::unordered_map<std::string, std::pair<std::uint64_t, std::uint32_t>> m_zipDigests;
    std::unordered_set<std::string> m_resFiles;
    std::unordered_map<std::string, std::string> m_resFolded;
    // With a source: what it has, so that its own faults are told apart.
    bool m_bSource = false;
    std::unordered_set<std::string> m_sourceFiles;
    // The links that lead nowhere, reported after the articles: the first kListedProblems
    // of each kind with their texts, the others counted.
    struct Dangling {
        std::string kind, keyword, text;
        bool own;
        std::string folded;  // a link's target, to be looked for among the source's keywords
    };
    std::vector<Dangling> m_dangling;
    std::map<std::string, std::uint64_t> m_danglingCounts;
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

// Orders the article records by offset, then row (big-endian, so bytewise).
bool ArticleRecordLess(std::string_view a, std::string_view b) {
    return std::memcmp(a.data(), b.data(), 16) < 0;
}

void PutBigEndian(std::string& out, std::uint64_t value, int bytes) {
    for (int k = bytes - 1; k >= 0; --k) {
        out.push_back(static_cast<char>(value >> (8 * k)));
    }
}

std::uint64_t GetBigEndian(const char* p, int bytes) {
    std::uint64_t value = 0;
    for (int k = 0; k < bytes; ++k) {
        value = value << 8 | static_cast<unsigned char>(p[k]);
    }
    return value;
}

// Where the sorted article records may spill: the temporary folder, for a dictionary may
// lie where nothing can be written.
std::string ScratchBase(const std::string& base) {
    std::error_code ec;
    const fs::path folder = fs::temp_directory_path(ec);
    return ec ? base : (folder / "lexivert-verify").string();
}

// Memory the sorting of the article records may take before it spills.
constexpr std::size_t kArticleSortBytes = std::size_t{16} << 20;

bool CVerifier::ReadIndex() {
    const std::string path = m_base + ".idx";
    const std::size_t offsetBytes = m_bWide ? 8 : 4;
    if (!m_keys.Open(path, offsetBytes, true)) {
        return CannotRead(path, Tr("无法读取IDX文件"));
    }
    std::unique_ptr<CRowReader> rows = m_keys.Rows();
    if (const auto it = m_ifo.find("idxfilesize"); it != m_ifo.end()) {
        const auto size = IfoNumber(it->second);
        if (!size || *size != rows->FileSize()) {
            Problem("ifo-idxfilesize", "idxfilesize",
                    Format(Tr("idxfilesize为%1，IDX文件为%2字节"), it->second,
                           std::to_string(rows->FileSize())));
        }
    }
    IndexRow row;
    std::uint64_t lastOffset = 0;
    while (rows->Next(row)) {
        m_keys.Add(row);
        m_bArticlesInOrder = m_bArticlesInOrder && row.offset >= lastOffset;
        lastOffset = row.offset;
    }
    m_nRows = m_keys.Count();
    if (rows->Truncated()) {
        Problem("idx-row", path, Format(Tr("第%1行不完整（文件在此截断）"), std::to_string(m_nRows + 1)));
    }
    if (!m_bArticlesInOrder) {
        // Sorted by offset, so that each dictzip chunk inflates once.
        m_articles = std::make_unique<CSortedRuns>(ScratchBase(m_base), kArticleSortBytes,
                                                   ArticleRecordLess);
        rows = m_keys.Rows();
        std::string record;
        for (std::uint64_t i = 0; i < m_nRows && rows->Next(row); ++i) {
            record.clear();
            PutBigEndian(record, row.offset, 8);
            PutBigEndian(record, i, 8);
            PutBigEndian(record, row.size, 4);
            record.append(row.keyword);
            m_articles->Add(record);
        }
        m_articles->Finish();
    }
    m_report.articles = m_nRows;
    if (const auto it = m_ifo.find("wordcount"); it != m_ifo.end()) {
        const auto count = IfoNumber(it->second);
        if (!count || *count != m_nRows) {
            Problem("ifo-wordcount", "wordcount",
                    Format(Tr("wordcount为%1，IDX文件有%2行"), it->second,
                           std::to_string(m_nRows)));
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
    if (!m_synKeys.Open(path, 4, false)) {
        Problem("syn-missing", path, Tr("无法读取SYN文件"));
        return;
    }
    std::unique_ptr<CRowReader> rows = m_synKeys.Rows();
    IndexRow row;
    while (rows->Next(row)) {
        if (row.offset >= m_nRows) {
            Problem("syn-position", std::string(row.keyword),
                    Format(Tr("同义词指向第%1项，IDX文件只有%2项"), std::to_string(row.offset),
                           std::to_string(m_nRows)));
        }
        m_synKeys.Add(row);
    }
    if (rows->Truncated()) {
        Problem("syn-row", path, Format(Tr("第%1行不完整（文件在此截断）"), std::to_string(m_synKeys.Count() + 1)));
    }
    m_report.synonyms = m_synKeys.Count();
    const auto count = declared == m_ifo.end() ? std::nullopt : IfoNumber(declared->second);
    if (!count || *count != m_synKeys.Count()) {
        Problem("ifo-synwordcount", "synwordcount",
                Format(Tr("synwordcount为%1，SYN文件有%2行"),
                       declared == m_ifo.end() ? std::string(Tr("（无）")) : declared->second,
                       std::to_string(m_synKeys.Count())));
    }
    CheckOrder(m_synKeys, "syn");
}

// Each keyword well formed, after the one before it in the readers' order, and found where
// their binary search looks (which a list in order always is: searched only when it is not).
void CVerifier::CheckOrder(CKeyList& keys, const char* file) {
    if (m_bFiguresOnly || keys.Count() == 0) {
        return;
    }
    const std::string kind = file;
    std::unique_ptr<CRowReader> rows = keys.Rows();
    IndexRow row;
    std::string previous;
    for (std::uint64_t i = 0; i < keys.Count() && rows->Next(row); ++i) {
        const std::string keyword(row.keyword);
        if (row.length == 0) {
            Problem(kind + "-keyword", Format(Tr("第%1行"), std::to_string(i + 1)), Tr("关键词为空"));
        } else if (row.length > kMaxIndexKeyword) {
            Problem(kind + "-keyword", keyword,
                    Format(Tr("关键词长%1字节，应短于256字节"), std::to_string(row.length)));
        } else if (!ValidUtf8(row.keyword)) {
            Problem(kind + "-keyword", keyword, Tr("关键词不是有效的UTF-8"));
        }
        if (i != 0 && CompareKeywords(previous, keyword) > 0) {
            Problem(kind + "-order", keyword, Format(Tr("排序错误：排在“%1”之后"), previous));
        }
        bool found = keys.Sorted();
        std::uint64_t lo = 0, hi = keys.Count();
        while (!found && lo < hi) {
            const std::uint64_t mid = lo + (hi - lo) / 2;
            const int c = CompareKeywords(keyword, keys.KeywordAt(mid));
            if (c == 0) {
                found = true;
                break;
            }
            (c < 0 ? hi : lo) = c < 0 ? mid : mid + 1;
        }
        if (!found) {
            Problem(kind + "-lookup", keyword, Tr("阅读器的二分查找找不到该关键词"));
        }
        previous = keyword;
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
bool CVerifier::HasKeyword(std::string_view word) {
    const auto less = [](std::string_view a, std::string_view b) { return KeywordLess(a, b); };
    for (CKeyList* keys : {&m_keys, &m_synKeys}) {
        const std::uint64_t at = keys->LowerBound(word, less);
        if (at < keys->Count() && !KeywordLess(word, keys->KeywordAt(at))) {
            return true;
        }
    }
    return false;
}

// Whether the binary search finds exactly these bytes in the index or the synonyms.
bool CVerifier::FoundExactly(std::string_view word) {
    const auto less = [](std::string_view a, std::string_view b) {
        return CompareKeywords(a, b) < 0;
    };
    for (CKeyList* keys : {&m_keys, &m_synKeys}) {
        const std::uint64_t at = keys->LowerBound(word, less);
        if (at < keys->Count() && keys->KeywordAt(at) == word) {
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
            NoteDangling(keyword, std::string(target), false);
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
        NoteDangling(keyword, name, true);
    }
}

// A link of the article `keyword` to `value`, a keyword or (`resource`) a file that is not
// there: counted, and kept for the report when it is among the first of its kind.
void CVerifier::NoteDangling(std::string_view keyword, const std::string& value, bool resource) {
    Dangling d;
    if (resource) {
        ++m_report.missingResources;
        const auto folded = m_resFolded.find(Folded(value));
        // The conversion gives a link the file's own name when the name meets one file in
        // any case; a link left otherwise is the source's.
        d.own = m_bSource && m_sourceFiles.count(value) == 0;
        if (folded != m_resFolded.end()) {
            d.kind = "resource-case";
            d.text = Format(Tr("资源文件名大小写不同：%1（%2中为%3）"), value,
                            m_bZip ? "res.zip" : "res/", folded->second);
        } else {
            d.kind = "resource-dangling";
            d.text = Format(Tr("资源文件不存在：%1"), value);
        }
    } else {
        ++m_report.danglingLinks;
        d.kind = "link-dangling";
        d.own = m_bSource;  // until the source's keywords are looked through
        d.folded = Folded(value);
        d.text = Format(Tr("链接的词条不存在：bword://%1"), value);
    }
    if (++m_danglingCounts[d.kind] <= kListedProblems) {
        d.keyword = keyword;
        m_dangling.push_back(std::move(d));
    }
}

// The dangling links, in the order they were met; whether a link's target is a keyword of
// the source is looked up for the listed ones only, in one more pass over its keywords.
void CVerifier::ReportDangling(const std::string& sourcePath) {
    std::unordered_map<std::string, bool> wanted;
    for (const Dangling& d : m_dangling) {
        if (!d.folded.empty() && m_bSource) {
            wanted.emplace(d.folded, false);
        }
    }
    CMdxReader reader;
    if (!wanted.empty() && OpenSource(reader, sourcePath)) {
        const TextEncoding encoding = reader.GetEncoding();
        std::string utf8, buffer;
        for (std::uint64_t i = 0; i < reader.GetEntryCount(); ++i) {
            std::uint64_t offset = 0, length = 0;
            std::string_view text = reader.GetKeywordText(i, offset, length);
            if (text.data() == nullptr) {
                break;
            }
            if (encoding != TextEncoding::Utf8) {
                ToUtf8Text(text, encoding, ScriptOptions{}, utf8);
                text = utf8;
            }
            if (const auto it = wanted.find(Folded(IndexKeyword(text, buffer))); it != wanted.end()) {
                it->second = true;
            }
        }
        reader.Close();
    }
    for (Dangling& d : m_dangling) {
        if (!d.folded.empty() && m_bSource) {
            d.own = !wanted[d.folded];
        }
        Problem(std::move(d.kind), std::move(d.keyword), std::move(d.text), d.own);
    }
    m_dangling.clear();
    for (const auto& [kind, count] : m_danglingCounts) {
        if (count > kListedProblems) {
            m_report.counts[kind] += count - kListedProblems;
        }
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
    // Articles in file order, so that each dictzip chunk inflates once: as the .idx lists
    // them, or sorted by offset.
    std::unique_ptr<CRowReader> rows;
    if (m_articles) {
        m_articles->Rewind();
    } else {
        rows = m_keys.Rows();
    }
    constexpr std::uint64_t kPiece = std::uint64_t{1} << 20;
    CLinkScanner links;
    std::string piece, keyword;
    IndexRow row;
    std::string_view record;
    for (std::uint64_t i = 0; i < m_nRows; ++i) {
        if (m_articles) {
            if (!m_articles->Next(record)) {
                break;
            }
            row.offset = GetBigEndian(record.data(), 8);
            row.size = static_cast<std::uint32_t>(GetBigEndian(record.data() + 16, 4));
            keyword.assign(record.substr(20));
        } else {
            if (!rows->Next(row)) {
                break;
            }
            keyword.assign(row.keyword);
        }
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
        if (!file.CanRead(row.offset, row.size)) {
            // An article in a damaged chunk: the chunk is reported.
            if (file.BadChunks() == 0) {
                Problem("dict-read", keyword, Tr("正文无法读取"));
            }
            continue;
        }
        // In pieces, so that no article is held whole.
        for (std::uint64_t done = 0; done < row.size;) {
            const std::uint64_t take = std::min<std::uint64_t>(kPiece, row.size - done);
            if (!file.Read(row.offset + done, take, piece)) {
                Problem("dict-read", keyword, Tr("正文无法读取"));
                links.Reset();
                break;
            }
            done += take;
            links.Feed(piece, done == row.size,
                       [&](const std::string& value) { CheckLink(keyword, value); });
        }
    }
    m_articles.reset();
}

// A link or resource the source has too is the source's; what it lacks, the conversion lost.
bool CVerifier::OpenSource(CMdxReader& reader, const std::string& sourcePath) {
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
    return opened;
}

// Whether the file at `path` holds exactly the `length` bytes at `data`.
bool SameBytes(const std::string& path, const char* data, std::uint64_t length) {
    std::ifstream in(path, std::ios::binary);
    std::error_code ec;
    if (!in || fs::file_size(path, ec) != length || ec) {
        return false;
    }
    std::vector<char> buffer(std::size_t{1} << 16);
    for (std::uint64_t done = 0; done < length;) {
        const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length - done));
        in.read(buffer.data(), static_cast<std::streamsize>(take));
        if (static_cast<std::size_t>(in.gcount()) != take ||
            std::memcmp(buffer.data(), data + done, take) != 0) {
            return false;
        }
        done += take;
    }
    return true;
}

void CVerifier::CheckSource(const std::string& sourcePath) {
    CMdxReader reader;
    if (!OpenSource(reader, sourcePath)) {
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
        if (!SameBytes(m_resDir + "/" + relative, data, length)) {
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
    ReportDangling(sourcePath);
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
