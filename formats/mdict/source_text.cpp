// SPDX-License-Identifier: GPL-3.0-or-later
#include "formats/mdict/source_text.h"

#include <unicode/ucnv.h>

#include <algorithm>
#include <bitset>
#include <cstring>

#include "io/system_error.h"

namespace lexivert {

namespace {

constexpr std::size_t kMaxTextFile = std::size_t{4} << 20;
// A line longer than any article may be.
constexpr std::size_t kMaxLine = CSourceReader::kMaxArticle + 16;

const char* IcuName(TextEncoding encoding) {
    switch (encoding) {
        case TextEncoding::Gbk:
            return "windows-936-2000";
        case TextEncoding::Big5:
            return "windows-950-2000";
        case TextEncoding::Utf8:
            return "UTF-8";
        case TextEncoding::Utf16:
            break;
    }
    return "UTF-16LE";
}

UConverter* OpenStrict(TextEncoding encoding) {
    UErrorCode status = U_ZERO_ERROR;
    UConverter* conv = ucnv_open(IcuName(encoding), &status);
    if (U_FAILURE(status))
        throw std::runtime_error(std::string("ICU converter ") + IcuName(encoding));
    ucnv_setToUCallBack(conv, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    ucnv_setFromUCallBack(conv, UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    return conv;
}

// Well-formed UTF-8 as Unicode defines it (no overlong forms, surrogates or code points
// above U+10FFFF): what ICU's converter accepts, checked without converting.
bool ValidUtf8(std::string_view text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    auto tail = [&](std::size_t at) { return at < n && (s[at] & 0xC0) == 0x80; };
    while (i < n) {
        // Sixteen ASCII bytes at a time.
        if (i + 16 <= n) {
            std::uint64_t words[2];
            std::memcpy(words, s + i, 16);
            if (((words[0] | words[1]) & 0x8080808080808080ULL) == 0) {
                i += 16;
                continue;
            }
        }
        const unsigned c = s[i];
        if (c < 0x80) {
            ++i;
        } else if (c < 0xC2) {
            return false;
        } else if (c < 0xE0) {
            if (!tail(i + 1))
                return false;
            i += 2;
        } else if (c < 0xF0) {
            if (i + 1 >= n)
                return false;
            const unsigned d = s[i + 1];
            const unsigned low = c == 0xE0 ? 0xA0 : 0x80;
            const unsigned high = c == 0xED ? 0x9F : 0xBF;
            if (d < low || d > high || !tail(i + 2))
                return false;
            i += 3;
        } else if (c < 0xF5) {
            if (i + 1 >= n)
                return false;
            const unsigned d = s[i + 1];
            const unsigned low = c == 0xF0 ? 0x90 : 0x80;
            const unsigned high = c == 0xF4 ? 0x8F : 0xBF;
            if (d < low || d > high || !tail(i + 2) || !tail(i + 3))
                return false;
            i += 4;
        } else {
            return false;
        }
    }
    return true;
}

// The bytes and byte pairs that ICU's converter of a double-byte code page (GBK, BIG5)
// takes, asked of it once; a text is then checked by looking them up.
struct DoubleByteTable {
    std::bitset<256> single;
    std::bitset<65536> pair;  // lead byte << 8 | trail byte, for leads not taken alone
    bool ascii = true;        // every byte below 0x80 is taken alone
};

DoubleByteTable MakeTable(TextEncoding encoding) {
    DoubleByteTable table;
    UConverter* conv = OpenStrict(encoding);
    UChar units[4];
    auto takes = [&](const char* bytes, std::int32_t size) {
        UErrorCode status = U_ZERO_ERROR;
        ucnv_resetToUnicode(conv);
        const std::int32_t n = ucnv_toUChars(conv, units, 4, bytes, size, &status);
        return U_SUCCESS(status) && n == 1;
    };
    for (unsigned lead = 0; lead < 256; ++lead) {
        const char one = static_cast<char>(lead);
        if (takes(&one, 1)) {
            table.single.set(lead);
            continue;
        }
        for (unsigned trail = 0; trail < 256; ++trail) {
            const char two[2] = {one, static_cast<char>(trail)};
            if (takes(two, 2))
                table.pair.set(lead << 8 | trail);
        }
    }
    for (unsigned c = 0; c < 0x80; ++c)
        table.ascii = table.ascii && table.single.test(c);
    ucnv_close(conv);
    return table;
}

const DoubleByteTable& TableOf(TextEncoding encoding) {
    static const DoubleByteTable gbk = MakeTable(TextEncoding::Gbk);
    static const DoubleByteTable big5 = MakeTable(TextEncoding::Big5);
    return encoding == TextEncoding::Gbk ? gbk : big5;
}

bool ValidDoubleByte(std::string_view text, const DoubleByteTable& table) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        if (table.ascii && i + 16 <= n) {
            std::uint64_t words[2];
            std::memcpy(words, s + i, 16);
            if (((words[0] | words[1]) & 0x8080808080808080ULL) == 0) {
                i += 16;
                continue;
            }
        }
        if (table.single.test(s[i])) {
            ++i;
        } else if (i + 1 < n && table.pair.test(static_cast<std::size_t>(s[i]) << 8 | s[i + 1])) {
            i += 2;
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

const char* EncodingLabel(TextEncoding encoding) {
    switch (encoding) {
        case TextEncoding::Gbk:
            return "GBK";
        case TextEncoding::Big5:
            return "BIG5";
        case TextEncoding::Utf8:
            return "UTF-8";
        case TextEncoding::Utf16:
            break;
    }
    return "UTF-16";
}

CRecoder::CRecoder(TextEncoding from, TextEncoding to) : m_from(from), m_to(to) {
    m_pFrom = OpenStrict(from);
    m_pTo = OpenStrict(to);
}

CRecoder::~CRecoder() {
    ucnv_close(static_cast<UConverter*>(m_pFrom));
    ucnv_close(static_cast<UConverter*>(m_pTo));
}

CRecoder::Result CRecoder::Convert(std::string_view in, std::string& out) {
    out.clear();
    return Append(in, out);
}

CRecoder::Result CRecoder::Append(std::string_view in, std::string& out) {
    if (in.empty())
        return Result::Ok;
    if (m_from == TextEncoding::Utf8 && m_to == TextEncoding::Utf8) {
        if (!ValidUtf8(in))
            return Result::Invalid;
        out.append(in);
        return Result::Ok;
    }
    if (in.size() > std::size_t{INT32_MAX} / 4)
        return Result::Invalid;
    auto* from = static_cast<UConverter*>(m_pFrom);
    auto* to = static_cast<UConverter*>(m_pTo);
    UErrorCode status = U_ZERO_ERROR;
    m_units.resize(in.size() + 1);
    ucnv_resetToUnicode(from);
    const std::int32_t units =
        ucnv_toUChars(from, m_units.data(), static_cast<std::int32_t>(m_units.size()), in.data(),
                      static_cast<std::int32_t>(in.size()), &status);
    if (U_FAILURE(status))
        return Result::Invalid;
    if (m_from == m_to) {
        out.append(in);
        return Result::Ok;
    }
    const std::size_t old = out.size();
    out.resize(old + static_cast<std::size_t>(units) * 4 + 4);
    ucnv_resetFromUnicode(to);
    const std::int32_t bytes =
        ucnv_fromUChars(to, out.data() + old, static_cast<std::int32_t>(out.size() - old),
                        m_units.data(), units, &status);
    if (U_FAILURE(status)) {
        out.resize(old);
        return Result::Unmappable;
    }
    out.resize(old + static_cast<std::size_t>(bytes));
    return Result::Ok;
}

CRecoder::Result CRecoder::Check(std::string_view in) {
    if (m_from == TextEncoding::Utf8)
        return ValidUtf8(in) ? Result::Ok : Result::Invalid;
    if (m_from == TextEncoding::Gbk || m_from == TextEncoding::Big5)
        return ValidDoubleByte(in, TableOf(m_from)) ? Result::Ok : Result::Invalid;
    if (in.empty())
        return Result::Ok;
    if (in.size() > std::size_t{INT32_MAX} / 4)
        return Result::Invalid;
    auto* from = static_cast<UConverter*>(m_pFrom);
    UErrorCode status = U_ZERO_ERROR;
    m_units.resize(in.size() + 1);
    ucnv_resetToUnicode(from);
    ucnv_toUChars(from, m_units.data(), static_cast<std::int32_t>(m_units.size()), in.data(),
                  static_cast<std::int32_t>(in.size()), &status);
    return U_FAILURE(status) ? Result::Invalid : Result::Ok;
}

PackError SourceFault::At(std::uint64_t firstLine, const std::string& path) const {
    if (line == 0)
        return PackError(reason + "：" + path);
    return PackError("源文件第" + std::to_string(firstLine + line - 1) + "行" + reason);
}

CChunkParser::CChunkParser(const SourceChunk& chunk, std::size_t unit)
    : m_text(chunk.View()), m_bLast(chunk.last), m_unit(unit) {}

// The next line without its break (LF or CR LF) in `line`, and in `end` the offset where
// its content ends; false at the end of the chunk.
bool CChunkParser::NextLine(std::string_view& line, std::size_t& end) {
    if (m_nPos >= m_text.size())
        return false;
    const char* base = m_text.data();
    std::size_t lf = std::string_view::npos;
    if (m_unit == 1) {
        const void* p = std::memchr(base + m_nPos, '\n', m_text.size() - m_nPos);
        if (p != nullptr)
            lf = static_cast<std::size_t>(static_cast<const char*>(p) - base);
    } else {
        for (std::size_t from = m_nPos; from < m_text.size();) {
            const void* p = std::memchr(base + from, '\n', m_text.size() - from);
            if (p == nullptr)
                break;
            const auto at = static_cast<std::size_t>(static_cast<const char*>(p) - base);
            if ((at - m_nPos) % 2 == 0 && at + 1 < m_text.size() && base[at + 1] == '\0') {
                lf = at;
                break;
            }
            from = at + 1;
        }
    }
    ++m_nLine;
    if (lf == std::string_view::npos) {
        const std::size_t rest = m_text.size() - m_nPos;
        if (!m_bLast || rest > kMaxLine)
            throw SourceFault{m_nLine, "过长（超过" + std::to_string(CSourceReader::kMaxArticle >> 20) + " MiB）"};
        if (rest % m_unit != 0)
            throw SourceFault{0, "UTF-16的源文件以半个字符结束"};
        line = m_text.substr(m_nPos);
        end = m_text.size();
        m_nPos = m_text.size();
        return true;
    }
    end = lf;
    if (end >= m_nPos + m_unit && base[end - m_unit] == '\r' &&
        (m_unit == 1 || base[end - 1] == '\0'))
        end -= m_unit;
    if (end - m_nPos > kMaxLine)
        throw SourceFault{m_nLine, "过长（超过" + std::to_string(CSourceReader::kMaxArticle >> 20) + " MiB）"};
    line = m_text.substr(m_nPos, end - m_nPos);
    m_nPos = lf + m_unit;
    return true;
}

bool CChunkParser::HasNul(std::string_view line) const {
    if (m_unit == 1)
        return std::memchr(line.data(), '\0', line.size()) != nullptr;
    for (std::size_t i = 0; i + 1 < line.size(); i += 2) {
        if (line[i] == '\0' && line[i + 1] == '\0')
            return true;
    }
    return false;
}

bool CChunkParser::Next(SourceEntry& entry) {
    const std::string_view endMark =
        m_unit == 1 ? std::string_view("</>") : std::string_view("<\0/\0>\0", 6);
    std::string_view line;
    std::size_t end = 0;
    // Blank lines at the end of the file end it; anywhere else a blank keyword line is an
    // empty keyword.
    std::uint64_t blankLine = 0;
    for (;;) {
        if (!NextLine(line, end))
            return false;
        if (line.empty()) {
            if (blankLine == 0)
                blankLine = m_nLine;
            continue;
        }
        if (blankLine != 0)
            throw SourceFault{blankLine, "的关键词为空"};
        break;
    }
    if (HasNul(line))
        throw SourceFault{m_nLine, "含有空字符（NUL）"};
    if (line == endMark)
        throw SourceFault{m_nLine, "的结束标记“</>”之前没有词条"};
    entry.keyword = line;
    entry.keywordLine = m_nLine;
    entry.articleLine = m_nLine + 1;
    const std::size_t articleStart = m_nPos;
    std::size_t articleEnd = m_nPos;
    while (NextLine(line, end)) {
        if (line == endMark) {
            entry.article = m_text.substr(articleStart, articleEnd - articleStart);
            return true;
        }
        if (HasNul(line))
            throw SourceFault{m_nLine, "含有空字符（NUL）"};
        articleEnd = end;
        if (articleEnd - articleStart > CSourceReader::kMaxArticle) {
            throw SourceFault{entry.keywordLine,
                              "起的正文超过" + std::to_string(CSourceReader::kMaxArticle >> 20) + " MiB"};
        }
    }
    throw SourceFault{entry.keywordLine, "起的词条缺少结束标记“</>”"};
}

void CSourceReader::Open(const std::string& path, std::optional<TextEncoding> given,
                         std::size_t chunkSize) {
    m_path = path;
    m_nChunk = std::max<std::size_t>(chunkSize, 16);
    int error = 0;
    if (!m_file.Open(path, CLargeFile::modeRead, &error))
        throw PackError("源文件无法打开：" + path + "（" + SystemErrorText(error) + "）");
    m_nSize = m_file.GetLength64();
    Fill(4);
    const std::string_view head = m_buffer.View();
    std::size_t skip = 0;
    m_encoding = given.value_or(TextEncoding::Utf8);
    if (head.starts_with("\xEF\xBB\xBF")) {
        m_encoding = TextEncoding::Utf8;
        skip = 3;
    } else if (head.starts_with("\xFF\xFE")) {
        m_encoding = TextEncoding::Utf16;
        skip = 2;
    } else if (head.starts_with("\xFE\xFF")) {
        m_encoding = TextEncoding::Utf16;
        m_bSwap = true;
        skip = 2;
        for (std::size_t i = 2; i + 1 < m_buffer.size; i += 2)
            std::swap(m_buffer.data[i], m_buffer.data[i + 1]);
    } else if (m_encoding == TextEncoding::Utf16) {
        throw PackError("UTF-16的源文件应以字节顺序标记（BOM）开头：" + path);
    }
    m_unit = m_encoding == TextEncoding::Utf16 ? 2 : 1;
    std::memmove(m_buffer.data.get(), m_buffer.data.get() + skip, m_buffer.size - skip);
    m_buffer.size -= skip;
    m_nConsumed = skip;
}

// Reads until the buffer holds `want` bytes or the file ends.
void CSourceReader::Fill(std::size_t want) {
    if (want > m_buffer.capacity) {
        const std::size_t capacity = std::max(want, 2 * m_buffer.capacity);
        auto grown = std::make_unique_for_overwrite<char[]>(capacity);
        if (m_buffer.size != 0)
            std::memcpy(grown.get(), m_buffer.data.get(), m_buffer.size);
        m_buffer.data = std::move(grown);
        m_buffer.capacity = capacity;
    }
    while (!m_bEof && m_buffer.size < want) {
        const std::size_t old = m_buffer.size;
        const std::size_t n = m_file.Read(m_buffer.data.get() + old, want - old);
        m_buffer.size += n;
        if (n < want - old)
            m_bEof = true;
        if (m_bSwap) {
            // The buffer starts at an even offset of the text; a byte left alone at an odd
            // end is paired with the first one read after it.
            const std::size_t from = old - old % 2;
            for (std::size_t i = from; i + 1 < m_buffer.size; i += 2)
                std::swap(m_buffer.data[i], m_buffer.data[i + 1]);
        }
    }
}

// The end of the last line "</>" (with its break) of the buffer, looking no further back
// than `from`; 0 when there is none.
std::size_t CSourceReader::FindCut(std::size_t from) const {
    const char* base = m_buffer.data.get();
    const std::size_t u = m_unit;
    const std::string_view mark = u == 1 ? std::string_view("</>") : std::string_view("<\0/\0>\0", 6);
    auto isBreakAt = [&](std::size_t at) {  // LF unit at `at`
        return base[at] == '\n' && (u == 1 || base[at + 1] == '\0');
    };
    std::size_t lf = m_buffer.size;
    while (lf > from) {
        const void* p = memrchr(base + from, '\n', lf - from);
        if (p == nullptr)
            return 0;
        lf = static_cast<std::size_t>(static_cast<const char*>(p) - base);
        if (lf % u != 0 || lf + u > m_buffer.size || !isBreakAt(lf))
            continue;
        std::size_t start = lf;
        if (start >= u && base[start - u] == '\r' && (u == 1 || base[start - 1] == '\0'))
            start -= u;
        if (start < mark.size() || std::string_view(base + start - mark.size(), mark.size()) != mark)
            continue;
        const std::size_t lineStart = start - mark.size();
        if (lineStart == 0 || isBreakAt(lineStart - u))
            return lf + u;
    }
    return 0;
}

bool CSourceReader::NextChunk(SourceChunk& chunk) {
    if (m_bOverlong)
        return false;
    std::size_t want = m_nChunk;
    std::size_t scanned = 0;
    for (;;) {
        Fill(want);
        if (m_buffer.size == 0)
            return false;
        std::size_t cut = 0;
        if (!m_bEof) {
            cut = FindCut(scanned);
            // Longer than an entry may be: handed out whole, its parser tells why.
            if (cut == 0 && m_buffer.size <= kMaxArticle + 2 * m_nChunk) {
                scanned = m_buffer.size > 16 ? m_buffer.size - 16 : 0;
                scanned -= scanned % m_unit;
                want = m_buffer.size + m_nChunk;
                continue;
            }
        }
        chunk.last = m_bEof;
        chunk.offset = m_nConsumed;
        m_bOverlong = !m_bEof && cut == 0;
        const std::size_t size = cut != 0 ? cut : m_buffer.size;
        // The chunk takes the buffer; what follows the cut goes to a new one.
        const std::size_t rest = m_buffer.size - size;
        std::swap(chunk.data, m_buffer.data);
        std::swap(chunk.capacity, m_buffer.capacity);
        chunk.size = size;
        m_buffer.size = 0;
        if (m_buffer.capacity < std::max(rest, m_nChunk)) {
            m_buffer.capacity = std::max(rest, m_nChunk);
            m_buffer.data = std::make_unique_for_overwrite<char[]>(m_buffer.capacity);
        }
        std::memcpy(m_buffer.data.get(), chunk.data.get() + size, rest);
        m_buffer.size = rest;
        m_nConsumed += size;
        return true;
    }
}

void CSourceReader::ReadAt(std::uint64_t position, std::size_t count, char* out) const {
    if (m_file.ReadAt(position, out, count) != count)
        throw PackError("源文件在打包时被改动：" + m_path);
}

bool CSourceReader::Next(SourceEntry& entry) {
    for (;;) {
        if (m_parser) {
            try {
                if (m_parser->Next(entry))
                    return true;
            } catch (const SourceFault& fault) {
                throw fault.At(m_nLineBase + 1, m_path);
            }
            m_nLineBase += m_parser->Lines();
            m_parser.reset();
        }
        if (!NextChunk(m_current))
            return false;
        m_parser.emplace(m_current, m_unit);
    }
}

std::string ReadTextFileUtf8(const std::string& path, TextEncoding fallback, const char* what) {
    CLargeFile file;
    int error = 0;
    if (!file.Open(path, CLargeFile::modeRead, &error))
        throw PackError(std::string(what) + "无法打开：" + path + "（" + SystemErrorText(error) + "）");
    if (file.GetLength64() > kMaxTextFile)
        throw PackError(std::string(what) + "过大（超过4 MiB）：" + path);
    std::string bytes(static_cast<std::size_t>(file.GetLength64()), '\0');
    bytes.resize(file.Read(bytes.data(), bytes.size()));
    TextEncoding encoding = fallback;
    std::size_t skip = 0;
    if (bytes.starts_with("\xEF\xBB\xBF")) {
        encoding = TextEncoding::Utf8;
        skip = 3;
    } else if (bytes.starts_with("\xFF\xFE")) {
        encoding = TextEncoding::Utf16;
        skip = 2;
    } else if (bytes.starts_with("\xFE\xFF")) {
        encoding = TextEncoding::Utf16;
        skip = 2;
        for (std::size_t i = 2; i + 1 < bytes.size(); i += 2)
            std::swap(bytes[i], bytes[i + 1]);
    }
    std::string utf8;
    CRecoder recoder(encoding, TextEncoding::Utf8);
    const std::string_view text = std::string_view(bytes).substr(skip);
    if (recoder.Convert(text, utf8) != CRecoder::Result::Ok ||
        utf8.find('\0') != std::string::npos) {
        throw PackError(std::string(what) + "不是有效的" + EncodingLabel(encoding) +
                        "文本：" + path);
    }
    return utf8;
}

}  // namespace lexivert
