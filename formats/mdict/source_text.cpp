// SPDX-License-Identifier: GPL-3.0-or-later
#include "formats/mdict/source_text.h"

#include <unicode/ucnv.h>

#include <algorithm>
#include <bitset>
#include <cstring>

#include "io/i18n.h"
#include "io/system_error.h"

namespace lexivert {

namespace {

// Cuts MDX source text into chunks at "</>" lines, parses the chunks into entries, and checks or
// converts text encodings. After CSourceReader::Open, NextChunk picks byte ranges in file order,
// ReadChunk loads one and a CChunkParser walks its lines; CSourceReader::Next runs those steps
// itself for one entry at a time. The parser counts lines from the start of its chunk, so its
// SourceFault becomes a PackError with the file's line number only through At. Big-endian UTF-16
// is swapped on loading, so all parsing and conversion sees little-endian units. CRecoder and
// ReadTextFileUtf8 work apart from the chunks, on strings and small whole files.
constexpr std::size_t kMaxTextFile = std::size_t{4} << 20;
// A line longer than any article may be.
constexpr std::size_t kMaxLine = CSourceReader::kMaxArticle + 16;

// UTF-16 maps to the little-endian converter, which neither detects nor swaps byte order; the
// readers below swap big-endian bytes first.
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

// The caller owns the converter and must close it with ucnv_close.
UConverter* OpenStrict(TextEncoding encoding) {
    UErrorCode status = U_ZERO_ERROR;
    UConverter* conv = ucnv_open(IcuName(encoding), &status);
    if (U_FAILURE(status))
        throw std::runtime_error(std::string("ICU converter ") + IcuName(encoding));
    // By default ICU puts a substitute character in place of what it cannot convert and reports
    // success. The STOP callbacks turn that into a failure status, which the checks below rely on.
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
    // An offset past the end counts as no continuation byte, so a sequence cut off by the end of
    // the text is refused without reading beyond it.
    auto tail = [&](std::size_t at) { return at < n && (s[at] & 0xC0) == 0x80; };
    while (i < n) {
        if (s[i] < 0x80) {
            // A run of ASCII: sixteen bytes at a time, then byte by byte.
            for (;;) {
                std::uint64_t words[2];
                if (i + 16 > n)
                    break;
                std::memcpy(words, s + i, 16);
                // The mask holds the top bit of each byte, so one test tells whether all sixteen
                // are ASCII. When it fails, the byte loop below finds the exact place where the
                // run ends.
                if (((words[0] | words[1]) & 0x8080808080808080ULL) != 0)
                    break;
                i += 16;
            }
            while (i < n && s[i] < 0x80)
                ++i;
            continue;
        }
        // A run of multi-byte sequences (the common three-byte ones first).
        do {
            const unsigned c = s[i];
            // For these leads any two continuation bytes are well formed, as in E4 B8 AD. E0 and
            // ED restrict their second byte and are handled further down.
            if (c >= 0xE1 && c <= 0xEF && c != 0xED) {
                if (!tail(i + 1) || !tail(i + 2))
                    return false;
                // 80 to BF are continuation bytes with no lead, C0 and C1 could only begin
                // overlong forms, and leads above F4 would pass U+10FFFF.
                i += 3;
            } else if (c < 0xC2 || c > 0xF4) {
                return false;
            } else if (c < 0xE0) {
                if (!tail(i + 1))
                    return false;
                i += 2;
            } else if (c < 0xF0) {
                if (i + 1 >= n)
                    return false;
                const unsigned d = s[i + 1];
                // Only E0 and ED reach this branch. E0 80 80 would be an overlong form and ED A0
                // 80 would be the surrogate U+D800, so E0 needs at least A0 next and ED at most
                // 9F.
                const unsigned low = c == 0xE0 ? 0xA0 : 0x80;
                const unsigned high = c == 0xED ? 0x9F : 0xBF;
                if (d < low || d > high || !tail(i + 2))
                    return false;
                i += 3;
            } else {
                if (i + 1 >= n)
                    return false;
                const unsigned d = s[i + 1];
                // F0 80 80 80 would be overlong and F4 90 80 80 would be U+110000, just past the
                // last code point.
                const unsigned low = c == 0xF0 ? 0x90 : 0x80;
                const unsigned high = c == 0xF4 ? 0x8F : 0xBF;
                if (d < low || d > high || !tail(i + 2) || !tail(i + 3))
                    return false;
                i += 4;
            }
        } while (i < n && s[i] >= 0x80);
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

// Tries each byte alone and, only for bytes refused alone, all 256 pairs that start with it. A
// lead byte by itself fails because ucnv_toUChars treats the end of its input as the end of the
// text.
DoubleByteTable MakeTable(TextEncoding encoding) {
    DoubleByteTable table;
    UConverter* conv = OpenStrict(encoding);
    UChar units[4];
    auto takes = [&](const char* bytes, std::int32_t size) {
        // ICU functions do nothing when handed a status that already holds a failure, so every
        // trial needs a fresh one.
        UErrorCode status = U_ZERO_ERROR;
        ucnv_resetToUnicode(conv);
        const std::int32_t n = ucnv_toUChars(conv, units, 4, bytes, size, &status);
        // Exactly one UTF-16 unit must come out, so a byte or pair that gives more than one unit
        // is not entered in the table.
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

// Both tables are built on the first call, whichever is asked for, and C++ makes that
// initialization safe between threads. Anything but Gbk gets the BIG5 table, so callers must pass
// one of the two.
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
        // This shortcut holds only because `i` is at the start of a character here. A trail byte
        // may be below 0x80, as in 81 40, so a skip begun between the two bytes would misread the
        // text.
        if (table.ascii && i + 16 <= n) {
            std::uint64_t words[2];
            std::memcpy(words, s + i, 16);
            if (((words[0] | words[1]) & 0x8080808080808080ULL) == 0) {
                i += 16;
                continue;
            }
        }
        if (table.single.test(s[i])) {
            // A lead byte that is the last byte of the text fails the bounds test and makes the
            // text invalid.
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

// Both converters belong to this object until its destructor. They carry conversion state and
// m_units is a shared scratch buffer, so two threads must not use one CRecoder at the same time.
CRecoder::CRecoder(TextEncoding from, TextEncoding to) : m_from(from), m_to(to) {
    m_pFrom = OpenStrict(from);
    m_pTo = OpenStrict(to);
}

CRecoder::~CRecoder() {
    ucnv_close(static_cast<UConverter*>(m_pFrom));
    ucnv_close(static_cast<UConverter*>(m_pTo));
}

// `in` must not point into `out`, which is emptied before `in` is read.
CRecoder::Result CRecoder::Convert(std::string_view in, std::string& out) {
    out.clear();
    return Append(in, out);
}

// Adds the converted text after what `out` already holds; on Invalid or Unmappable `out` keeps its
// earlier content. Invalid means that `in` is malformed in the source encoding or too long,
// Unmappable that the target encoding lacks a character.
CRecoder::Result CRecoder::Append(std::string_view in, std::string& out) {
    if (in.empty())
        return Result::Ok;
    if (m_from == TextEncoding::Utf8 && m_to == TextEncoding::Utf8) {
        if (!ValidUtf8(in))
            return Result::Invalid;
        out.append(in);
        return Result::Ok;
    }
    // ICU takes lengths as int32_t, and the output below is sized at four bytes per unit, hence a
    // quarter of the range. Longer input is reported as Invalid even if it is well formed.
    if (in.size() > std::size_t{INT32_MAX} / 4)
        return Result::Invalid;
    auto* from = static_cast<UConverter*>(m_pFrom);
    auto* to = static_cast<UConverter*>(m_pTo);
    UErrorCode status = U_ZERO_ERROR;
    // No encoding here yields more UTF-16 units than it has bytes: a three-byte UTF-8 sequence
    // gives one unit and a four-byte one gives two. The extra unit leaves room for ICU's
    // terminator.
    m_units.resize(in.size() + 1);
    ucnv_resetToUnicode(from);
    const std::int32_t units =
        ucnv_toUChars(from, m_units.data(), static_cast<std::int32_t>(m_units.size()), in.data(),
                      static_cast<std::int32_t>(in.size()), &status);
    if (U_FAILURE(status))
        return Result::Invalid;
    // With equal encodings the decoding served only as a check. The original bytes are copied, so
    // a round trip through Unicode cannot change them.
    if (m_from == m_to) {
        out.append(in);
        return Result::Ok;
    }
    const std::size_t old = out.size();
    // Room for the worst case; the resize after the conversion cuts it to the bytes written.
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

// Validates against the source encoding only and produces no text, so Ok does not promise that the
// target encoding can hold it. UTF-8 and the double-byte pages skip ICU's conversion; UTF-16 is
// decoded into m_units and the result is ignored.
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
    // The reason holds %1 for the path (line 0) or for the line's number.
    if (line == 0)
        return PackError(Format(reason, path));
    return PackError(Format(reason, std::to_string(firstLine + line - 1)));
}

// The parser reads the chunk's own buffer, so the chunk must be loaded first and must not be
// refilled while it is being parsed.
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
        // In UTF-16 a byte 0A may be half of another character: U+0A05 is stored as 05 0A and
        // U+010A as 0A 01. Only a 0A at an even distance from the line's start and followed by a
        // zero byte is a line break.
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
    // Counted before the checks, so a fault raised below carries the number of the line being
    // read, starting at 1.
    ++m_nLine;
    if (lf == std::string_view::npos) {
        const std::size_t rest = m_text.size() - m_nPos;
        // A chunk cut after a "</>" line ends in a break, so only the file's last chunk may end
        // without one. In another chunk it means that NextChunk reached its size limit in the
        // middle of a line.
        if (!m_bLast || rest > kMaxLine)
            throw SourceFault{m_nLine, Format(Tr("源文件第%1行过长（超过%2 MiB）"), "%1", std::to_string(CSourceReader::kMaxArticle >> 20))};
        if (rest % m_unit != 0)
            throw SourceFault{0, Tr("UTF-16的源文件以半个字符结束：%1")};
        line = m_text.substr(m_nPos);
        end = m_text.size();
        m_nPos = m_text.size();
        return true;
    }
    end = lf;
    // The bound keeps the test inside this line, so an empty line does not look back into the
    // previous one. In UTF-16 both bytes of the CR are compared.
    if (end >= m_nPos + m_unit && base[end - m_unit] == '\r' &&
        (m_unit == 1 || base[end - 1] == '\0'))
        end -= m_unit;
    if (end - m_nPos > kMaxLine)
        throw SourceFault{m_nLine, Format(Tr("源文件第%1行过长（超过%2 MiB）"), "%1", std::to_string(CSourceReader::kMaxArticle >> 20))};
    line = m_text.substr(m_nPos, end - m_nPos);
    m_nPos = lf + m_unit;
    return true;
}

// In UTF-16 every ASCII character has a zero byte, so only a whole unit of zero counts.
bool CChunkParser::HasNul(std::string_view line) const {
    if (m_unit == 1)
        return std::memchr(line.data(), '\0', line.size()) != nullptr;
    for (std::size_t i = 0; i + 1 < line.size(); i += 2) {
        if (line[i] == '\0' && line[i + 1] == '\0')
            return true;
    }
    return false;
}

// Reads one keyword line, then article lines up to the end mark. Returns false only when the chunk
// ends before another entry starts; an entry that has begun either completes or throws, and after
// a throw `entry` may be half filled.
bool CChunkParser::Next(SourceEntry& entry) {
    // The length 6 is given because the literal contains zero bytes, and a string_view made
    // without it would stop at the first.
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
        // Text follows the blank lines, so they were not the end of the file. The first of them is
        // reported.
        if (blankLine != 0)
            throw SourceFault{blankLine, Tr("源文件第%1行的关键词为空")};
        break;
    }
    if (HasNul(line))
        throw SourceFault{m_nLine, Tr("源文件第%1行含有空字符（NUL）")};
    if (line == endMark)
        throw SourceFault{m_nLine, Tr("源文件第%1行的结束标记“</>”之前没有词条")};
    entry.keyword = line;
    entry.keywordLine = m_nLine;
    entry.articleLine = m_nLine + 1;
    const std::size_t articleStart = m_nPos;
    // Starting equal to articleStart gives an empty article when the end mark directly follows the
    // keyword.
    std::size_t articleEnd = m_nPos;
    while (NextLine(line, end)) {
        if (line == endMark) {
            // Breaks inside the article stay as they are in the file, and the one before the mark
            // is left out: "word", "ab", "cd", "</>" on LF lines gives "ab\ncd".
            entry.article = m_text.substr(articleStart, articleEnd - articleStart);
            return true;
        }
        if (HasNul(line))
            throw SourceFault{m_nLine, Tr("源文件第%1行含有空字符（NUL）")};
        articleEnd = end;
        // Tested at each line, so an entry with a missing mark stops soon after the limit instead
        // of taking in the entries that follow.
        if (articleEnd - articleStart > CSourceReader::kMaxArticle) {
            throw SourceFault{entry.keywordLine,
                              Format(Tr("源文件第%1行起的正文超过%2 MiB"), "%1",
                                     std::to_string(CSourceReader::kMaxArticle >> 20))};
        }
    }
    throw SourceFault{entry.keywordLine, Tr("源文件第%1行起的词条缺少结束标记“</>”")};
}

namespace {

// The byte-order mark a text begins with: its encoding, its size and whether the UTF-16 is
// big-endian; no encoding when there is none.
struct ByteOrderMark {
    std::optional<TextEncoding> encoding;
    std::size_t size = 0;
    bool bigEndian = false;
};
// Fewer bytes than a mark needs simply do not match, so an empty or tiny file has no mark.
ByteOrderMark ByteOrderMarkOf(std::string_view head) {
    if (head.starts_with("\xEF\xBB\xBF"))
        return {TextEncoding::Utf8, 3, false};
    if (head.starts_with("\xFF\xFE"))
        return {TextEncoding::Utf16, 2, false};
    if (head.starts_with("\xFE\xFF"))
        return {TextEncoding::Utf16, 2, true};
    return {};
}

}  // namespace

// Sets the size, encoding, unit width, swap flag and first offset that the other methods depend
// on, so it must come before them.
void CSourceReader::Open(const std::string& path, std::optional<TextEncoding> given,
                         std::size_t chunkSize) {
    m_path = path;
    // Even, so that the places where cuts are looked for fall on UTF-16 units.
    m_nChunk = std::max<std::size_t>(chunkSize + chunkSize % 2, 16);
    int error = 0;
    if (!m_file.Open(path, CLargeFile::modeRead, &error))
        throw PackError(Format(Tr("源文件无法打开：%1（%2）"), path, SystemErrorText(error)));
    m_nSize = m_file.GetLength64();
    char mark[3] = {};
    const std::string_view head(mark, m_file.ReadAt(0, mark, sizeof mark));
    const ByteOrderMark bom = ByteOrderMarkOf(head);
    // A byte-order mark wins over the encoding given by the caller, and UTF-8 is used when there
    // is neither.
    m_encoding = bom.encoding.value_or(given.value_or(TextEncoding::Utf8));
    m_bSwap = bom.bigEndian;
    // Without a mark the byte order of the units is unknown.
    if (!bom.encoding && m_encoding == TextEncoding::Utf16) {
        throw PackError(Format(Tr("UTF-16的源文件应以字节顺序标记（BOM）开头：%1"), path));
    }
    m_unit = m_encoding == TextEncoding::Utf16 ? 2 : 1;
    // Parsing starts after the mark; otherwise it would become part of the first keyword.
    m_nNext = bom.size;
}

// The end of the last line "</>" (with its break) that ends in [from, to), in a chunk that
// starts at `start`; 0 when there is none. UTF-16 offsets here are all even.
std::uint64_t CSourceReader::FindCut(std::uint64_t start, std::uint64_t from, std::uint64_t to) {
    const std::size_t u = m_unit;
    const std::string_view mark = u == 1 ? std::string_view("</>") : std::string_view("<\0/\0>\0", 6);
    // Room before `from` for the mark, a CR and the break before them.
    const std::uint64_t base = std::max(start, from > 16 ? from - 16 : 0);
    m_probe.resize(static_cast<std::size_t>(to - base));
    if (m_file.ReadAt(base, m_probe.data(), m_probe.size()) != m_probe.size())
        return 0;  // shorter now: the chunk's read says so
    if (m_bSwap) {
        // `base` is even in UTF-16, so these pairs are whole units and the comparisons below can
        // assume little-endian.
        for (std::size_t i = 0; i + 1 < m_probe.size(); i += 2)
            std::swap(m_probe[i], m_probe[i + 1]);
    }
    const char* p = m_probe.data();
    const std::size_t size = m_probe.size();
    auto isBreakAt = [&](std::size_t at) {  // an LF unit at `at`
        return p[at] == '\n' && (u == 1 || p[at + 1] == '\0');
    };
    // Bytes before `low` serve only as context for a mark that straddles `from`. A break found
    // there belongs to the neighbouring window.
    const auto low = static_cast<std::size_t>(from - base);
    std::size_t lf = size;
    while (lf > low) {
        // Searches backwards so that the last mark is found first. Each round ends just before the
        // previous hit, so every `continue` below still makes progress.
        const void* found = memrchr(p + low, '\n', lf - low);
        if (found == nullptr)
            return 0;
        lf = static_cast<std::size_t>(static_cast<const char*>(found) - p);
        if (lf % u != 0 || lf + u > size || !isBreakAt(lf))
            continue;
        std::size_t end = lf;
        if (end >= u && p[end - u] == '\r' && (u == 1 || p[end - 1] == '\0'))
            end -= u;
        if (end < mark.size() || std::string_view(p + end - mark.size(), mark.size()) != mark)
            continue;
        const std::size_t lineStart = end - mark.size();
        // The mark must be the whole line, so "abc</>" is no cut. With "</>" at offsets 10 to 12
        // of the file and its LF at 13, the result is 14, the first byte of the next entry.
        if ((base + lineStart == start) || (lineStart >= u && isBreakAt(lineStart - u)))
            return base + lf + u;
    }
    return 0;
}

// Only chooses the range and moves m_nNext on; ReadChunk loads the bytes. Ranges follow one
// another without gaps, and a normal cut falls between two entries, so each chunk can be parsed on
// its own.
bool CSourceReader::NextChunk(SourceChunk& chunk) {
    if (m_bOverlong || m_nNext >= m_nSize)
        return false;
    // Cuts are looked for in windows of this many bytes.
    constexpr std::uint64_t kWindow = 64 << 10;
    const std::uint64_t start = m_nNext;
    std::uint64_t cut = 0;
    bool last = m_nSize - start <= m_nChunk;
    if (!last) {
        const std::uint64_t target = start + m_nChunk;
        // Looks back from the wanted size first, window by window, to keep the chunk within it.
        // With a 1 MiB chunk at offset 0 the windows are 960 to 1024 KiB, then 896 to 960 KiB, and
        // so on down to the start.
        for (std::uint64_t to = target; cut == 0 && to > start;) {
            const std::uint64_t from = to - std::min(kWindow, to - start);
            cut = FindCut(start, from, to);
            to = from;
        }
        // No entry ends within the wanted size, so the search goes on past it. The limit leaves
        // room for the longest article allowed plus two chunk sizes.
        const std::uint64_t limit = std::min(m_nSize, start + kMaxArticle + 2 * m_nChunk);
        for (std::uint64_t from = target; cut == 0 && from < limit;) {
            const std::uint64_t to = std::min(limit, from + kWindow);
            cut = FindCut(start, from, to);
            from = to;
        }
        // Without a cut, reaching the end of the file just makes this the last chunk. Otherwise
        // the chunk stops at the limit inside an entry, and m_bOverlong keeps later calls from
        // starting in the middle of it.
        if (cut == 0) {
            last = limit == m_nSize;
            m_bOverlong = !last;
            cut = limit;
        }
    }
    const std::uint64_t end = last ? m_nSize : cut;
    chunk.offset = start;
    chunk.size = static_cast<std::size_t>(end - start);
    chunk.last = last;
    m_nNext = end;
    return true;
}

// A chunk's buffer is reused when it is large enough, which overwrites the text loaded before. The
// reader's own fields do not change.
void CSourceReader::ReadChunk(SourceChunk& chunk) const {
    if (chunk.size > chunk.capacity || !chunk.data) {
        chunk.capacity = std::max<std::size_t>(chunk.size, 1);
        chunk.data = std::make_unique_for_overwrite<char[]>(chunk.capacity);
    }
    ReadAt(chunk.offset, chunk.size, chunk.data.get());
    if (m_bSwap) {
        // An odd last byte stays where it is; the parser reports it as half a character.
        for (std::size_t i = 0; i + 1 < chunk.size; i += 2)
            std::swap(chunk.data[i], chunk.data[i + 1]);
    }
}

// The ranges come from the size taken in Open, so a short read means that the file no longer has
// those bytes.
void CSourceReader::ReadAt(std::uint64_t position, std::size_t count, char* out) const {
    if (m_file.ReadAt(position, out, count) != count)
        throw PackError(Format(Tr("源文件在打包时被改动：%1"), m_path));
}

// Takes its chunks through NextChunk and so shares m_nNext with direct callers of it. Mixing the
// two would skip entries here and upset the line numbers.
bool CSourceReader::Next(SourceEntry& entry) {
    for (;;) {
        if (m_parser) {
            try {
                if (m_parser->Next(entry))
                    return true;
            } catch (const SourceFault& fault) {
                throw fault.At(m_nLineBase + 1, m_path);
            }
            // The count must be taken before the parser is dropped, and the parser dropped before
            // m_current, whose buffer it reads, is filled again.
            m_nLineBase += m_parser->Lines();
            m_parser.reset();
        }
        if (!NextChunk(m_current))
            return false;
        ReadChunk(m_current);
        m_parser.emplace(m_current, m_unit);
    }
}

// Returns the whole file as UTF-8 without its byte-order mark, or throws PackError. `fallback`
// applies only when there is no mark, and UTF-16 without one is then read as little-endian, unlike
// in Open. `what` names the kind of file in the messages.
std::string ReadTextFileUtf8(const std::string& path, TextEncoding fallback, const char* what) {
    CLargeFile file;
    int error = 0;
    if (!file.Open(path, CLargeFile::modeRead, &error))
        throw PackError(Format(Tr("%1无法打开：%2（%3）"), what, path, SystemErrorText(error)));
    // Checked before the buffer is allocated, so a huge file costs no memory.
    if (file.GetLength64() > kMaxTextFile)
        throw PackError(Format(Tr("%1过大（超过4 MiB）：%2"), what, path));
    std::string bytes(static_cast<std::size_t>(file.GetLength64()), '\0');
    bytes.resize(file.Read(bytes.data(), bytes.size()));
    const ByteOrderMark bom = ByteOrderMarkOf(bytes);
    const TextEncoding encoding = bom.encoding.value_or(fallback);
    if (bom.bigEndian) {
        // Starts at 2 to pass over the mark, which is dropped below.
        for (std::size_t i = 2; i + 1 < bytes.size(); i += 2)
            std::swap(bytes[i], bytes[i + 1]);
    }
    std::string utf8;
    CRecoder recoder(encoding, TextEncoding::Utf8);
    const std::string_view text = std::string_view(bytes).substr(bom.size);
    // A zero character is valid in these encodings but is refused here, as it is in source lines.
    if (recoder.Convert(text, utf8) != CRecoder::Result::Ok ||
        utf8.find('\0') != std::string::npos) {
        throw PackError(Format(Tr("%1不是有效的%2文本：%3"), what, EncodingLabel(encoding), path));
    }
    return utf8;
}

}  // namespace lexivert
