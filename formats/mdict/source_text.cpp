// SPDX-License-Identifier: GPL-3.0-or-later
#include "formats/mdict/source_text.h"

#include <unicode/ucnv.h>
#include <unicode/utf8.h>

#include <cstring>

#include "io/i18n.h"
#include "io/system_error.h"

namespace lexivert {

namespace {

constexpr std::size_t kReadChunk = std::size_t{1} << 20;
constexpr std::size_t kMaxTextFile = std::size_t{4} << 20;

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

bool ValidUtf8(std::string_view text) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t i = 0;
    while (i < length) {
        if (s[i] < 0x80) {
            ++i;
            continue;
        }
        UChar32 c = 0;
        U8_NEXT(s, i, length, c);
        if (c < 0)
            return false;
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
    if (in.empty())
        return Result::Ok;
    if (m_from == TextEncoding::Utf8 && m_to == TextEncoding::Utf8) {
        if (!ValidUtf8(in))
            return Result::Invalid;
        out.assign(in);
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
        out.assign(in);
        return Result::Ok;
    }
    out.resize(static_cast<std::size_t>(units) * 4 + 4);
    ucnv_resetFromUnicode(to);
    const std::int32_t bytes =
        ucnv_fromUChars(to, out.data(), static_cast<std::int32_t>(out.size()), m_units.data(),
                        units, &status);
    if (U_FAILURE(status))
        return Result::Unmappable;
    out.resize(static_cast<std::size_t>(bytes));
    return Result::Ok;
}

void CSourceReader::Open(const std::string& path, std::optional<TextEncoding> given) {
    m_path = path;
    int error = 0;
    if (!m_file.Open(path, CLargeFile::modeRead, &error))
        throw PackError(Format(Tr("源文件无法打开：%1（%2）"), path, SystemErrorText(error)));
    m_nSize = m_file.GetLength64();
    Fill();
    const auto starts = [&](std::string_view mark) { return m_buffer.starts_with(mark); };
    m_encoding = given.value_or(TextEncoding::Utf8);
    if (starts("\xEF\xBB\xBF")) {
        m_encoding = TextEncoding::Utf8;
        m_nPos = 3;
    } else if (starts("\xFF\xFE")) {
        m_encoding = TextEncoding::Utf16;
        m_nPos = 2;
    } else if (starts("\xFE\xFF")) {
        m_encoding = TextEncoding::Utf16;
        m_bSwap = true;
        m_nPos = 2;
        for (std::size_t i = 2; i + 1 < m_buffer.size(); i += 2)
            std::swap(m_buffer[i], m_buffer[i + 1]);
    } else if (m_encoding == TextEncoding::Utf16) {
        throw PackError(Format(Tr("UTF-16的源文件应以字节顺序标记（BOM）开头：%1"), path));
    }
    m_unit = m_encoding == TextEncoding::Utf16 ? 2 : 1;
    m_nConsumed = m_nPos;
}

bool CSourceReader::Fill() {
    if (m_bEof)
        return false;
    m_buffer.erase(0, m_nPos);
    m_nPos = 0;
    const std::size_t old = m_buffer.size();
    m_buffer.resize(old + kReadChunk);
    const std::size_t n = m_file.Read(m_buffer.data() + old, kReadChunk);
    m_buffer.resize(old + n);
    if (n < kReadChunk)
        m_bEof = true;
    if (m_bSwap) {
        // Chunks are even, so pairs never straddle two reads but at an odd end.
        for (std::size_t i = old; i + 1 < m_buffer.size(); i += 2)
            std::swap(m_buffer[i], m_buffer[i + 1]);
    }
    return n > 0;
}

// One line without its break (LF or CR LF); false at the end of the file.
bool CSourceReader::ReadLine(std::string& line, std::string& lineBreak) {
    line.clear();
    lineBreak.clear();
    std::size_t scanned = m_nPos;
    for (;;) {
        std::size_t lf = std::string::npos;
        if (m_unit == 1) {
            // A search for the byte, not a string: the buffer holds no terminator.
            const void* p = std::memchr(m_buffer.data() + scanned, '\n',
                                        m_buffer.size() - scanned);  // NOLINT(bugprone-not-null-terminated-result)
            if (p != nullptr)
                lf = static_cast<std::size_t>(static_cast<const char*>(p) - m_buffer.data());
        } else {
            for (std::size_t i = scanned; i + 1 < m_buffer.size(); i += 2) {
                if (m_buffer[i] == '\n' && m_buffer[i + 1] == '\0') {
                    lf = i;
                    break;
                }
            }
        }
        if (lf != std::string::npos) {
            std::size_t end = lf;
            if (end >= m_nPos + m_unit && m_buffer[end - m_unit] == '\r' &&
                (m_unit == 1 || m_buffer[end - 1] == '\0'))
                end -= m_unit;
            line.assign(m_buffer, m_nPos, end - m_nPos);
            lineBreak.assign(m_buffer, end, lf + m_unit - end);
            m_nConsumed += lf + m_unit - m_nPos;
            m_nPos = lf + m_unit;
            ++m_nLine;
            return true;
        }
        const std::size_t pending = m_buffer.size() - m_nPos;
        if (pending > kMaxArticle + 16) {
            throw PackError(Format(Tr("源文件第%1行过长（超过%2 MiB）"), std::to_string(m_nLine + 1),
                                   std::to_string(kMaxArticle >> 20)));
        }
        scanned = m_buffer.size() - m_nPos;
        scanned -= scanned % m_unit;
        if (!Fill()) {
            if (m_buffer.size() == m_nPos)
                return false;
            if ((m_buffer.size() - m_nPos) % m_unit != 0)
                throw PackError(Format(Tr("UTF-16的源文件以半个字符结束：%1"), m_path));
            line.assign(m_buffer, m_nPos);
            m_nConsumed += line.size();
            m_nPos = m_buffer.size();
            ++m_nLine;
            return true;
        }
        scanned += m_nPos;
    }
}

bool CSourceReader::Next(SourceEntry& entry) {
    const std::string_view end =
        m_unit == 1 ? std::string_view("</>") : std::string_view("<\0/\0>\0", 6);
    auto hasNul = [&](const std::string& line) {
        if (m_unit == 1)
            return line.find('\0') != std::string::npos;
        for (std::size_t i = 0; i + 1 < line.size(); i += 2) {
            if (line[i] == '\0' && line[i + 1] == '\0')
                return true;
        }
        return false;
    };
    // `what` names the line as %1.
    auto lineError = [&](std::uint64_t line, const std::string& what) {
        return PackError(Format(what, std::to_string(line)));
    };
    std::string line, lineBreak;
    // Blank lines at the end of the file end it; anywhere else a blank keyword line is an
    // empty keyword.
    std::uint64_t blankLine = 0;
    for (;;) {
        if (!ReadLine(line, lineBreak)) {
            return false;
        }
        if (line.empty()) {
            if (blankLine == 0)
                blankLine = m_nLine;
            continue;
        }
        if (blankLine != 0)
            throw lineError(blankLine, Tr("源文件第%1行的关键词为空"));
        break;
    }
    if (hasNul(line))
        throw lineError(m_nLine, Tr("源文件第%1行含有空字符（NUL）"));
    if (line == end)
        throw lineError(m_nLine, Tr("源文件第%1行的结束标记“</>”之前没有词条"));
    entry.keyword = line;
    entry.keywordLine = m_nLine;
    entry.articleLine = m_nLine + 1;
    entry.article.clear();
    std::string pendingBreak;
    bool first = true;
    while (ReadLine(line, lineBreak)) {
        if (line == end)
            return true;
        if (hasNul(line))
            throw lineError(m_nLine, Tr("源文件第%1行含有空字符（NUL）"));
        if (!first)
            entry.article += pendingBreak;
        first = false;
        entry.article += line;
        pendingBreak = lineBreak;
        if (entry.article.size() > kMaxArticle) {
            throw PackError(Format(Tr("源文件第%1行起的正文超过%2 MiB"),
                                   std::to_string(entry.keywordLine),
                                   std::to_string(kMaxArticle >> 20)));
        }
    }
    throw lineError(entry.keywordLine, Tr("源文件第%1行起的词条缺少结束标记“</>”"));
}

std::string ReadTextFileUtf8(const std::string& path, TextEncoding fallback, const char* what) {
    CLargeFile file;
    int error = 0;
    if (!file.Open(path, CLargeFile::modeRead, &error))
        throw PackError(Format(Tr("%1无法打开：%2（%3）"), what, path, SystemErrorText(error)));
    if (file.GetLength64() > kMaxTextFile)
        throw PackError(Format(Tr("%1过大（超过4 MiB）：%2"), what, path));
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
        throw PackError(Format(Tr("%1不是有效的%2文本：%3"), what, EncodingLabel(encoding), path));
    }
    return utf8;
}

}  // namespace lexivert
