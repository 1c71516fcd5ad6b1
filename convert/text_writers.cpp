// SPDX-License-Identifier: GPL-3.0-or-later
// UTF-8 text export and MDX source export.
#include <cstring>
#include <string>
#include <string_view>

#include "convert/messages.h"
#include "convert/output_file.h"
#include "convert/record_walk.h"
#include "convert/writers.h"
#include "reader/mdx_reader.h"
#include "text/encoding.h"
#include "text/markup.h"

namespace lexivert {

namespace {

constexpr std::string_view kCrLf = "\r\n";
constexpr std::string_view kCrLf16("\r\0\n\0", 4);
constexpr std::string_view kTerminator = "</>";
constexpr std::string_view kTerminator16("<\0/\0>\0", 6);

std::string Utf16LeBytes(std::u16string_view text) {
    std::string bytes;
    bytes.reserve(text.size() * 2);
    for (char16_t unit : text) {
        bytes.push_back(static_cast<char>(unit & 0xFF));
        bytes.push_back(static_cast<char>(unit >> 8));
    }
    return bytes;
}

// A keyword on its line of the UTF-8 text file: LF, CR and TAB, which would split or shift
// the line, written as \n, \r and \t (into `escaped` when there are any).
std::string_view KeywordOnLine(std::string_view keyword, std::string& escaped) {
    if (keyword.find_first_of("\n\r\t") == std::string_view::npos) {
        return keyword;
    }
    escaped.clear();
    for (const char c : keyword) {
        switch (c) {
            case '\n':
                escaped += "\\n";
                break;
            case '\r':
                escaped += "\\r";
                break;
            case '\t':
                escaped += "\\t";
                break;
            default:
                escaped += c;
        }
    }
    return escaped;
}

// One string of the style file in the encoding of the dictionary's source text.
std::string StyleString(const std::string& utf8, const ConvertContext& context) {
    const ConvertOptions& options = context.options;
    switch (context.encoding) {
        case TextEncoding::Utf16:
            return Utf16LeBytes(ToWide(kCodePageUtf8, utf8));
        case TextEncoding::Utf8:
            return utf8;
        default: {
            std::string gbk = FromWide(kCodePageGbk, ToWide(kCodePageUtf8, utf8));
            if (context.encoding == TextEncoding::Gbk && options.simpToTrad) {
                ToTraditional(gbk);
                GbkToBig5(gbk);
            } else if (context.encoding == TextEncoding::Big5 && options.tradToSimp) {
                ToSimplified(gbk);
            }
            return gbk;
        }
    }
}

void WriteStyleFile(COutputFile& file, const ConvertContext& context) {
    const StyleTable& table = context.reader.GetStyleTable();
    const bool utf16 = context.encoding == TextEncoding::Utf16;
    const std::string_view lineBreak = utf16 ? kCrLf16 : kCrLf;
    if (utf16) {
        file.Write("\xFF\xFE", 2);
    }
    const std::size_t n = table.size();
    for (std::size_t k = 0; k < n; ++k) {
        const StyleEntry& style = table[k];
        std::string code;
        for (char c : style.code) {
            if (c != '`') {
                code.push_back(c);
            }
        }
        file.Write(StyleString(code, context));
        file.Write(lineBreak);
        file.Write(StyleString(style.beginMarkup, context));
        file.Write(lineBreak);
        file.Write(StyleString(style.endMarkup, context));
        if (k + 1 < n) {
            file.Write(lineBreak);
        }
    }
}

// The entry walk of both text forms. An entry is its head (from its keyword) and its tail
// (from its record, null when the record could not be read), each handing its bytes to
// `put`. Workers make whole entries; the sequential way writes the head, looks the record up
// and then writes the tail, with an empty article when the record could not be read, so that
// the file keeps its form and the next entry keeps its own.
template <typename Head, typename Tail>
bool WalkTextEntries(ConvertContext& context, COutputFile& file, Head&& head, Tail&& tail) {
    PrepareBuffers own;
    auto toFile = [&file](std::string_view bytes) { file.Write(bytes); };
    return WalkEntries(
        context,
        [&](const WalkEntry& entry, std::string_view record, PrepareBuffers& buffers,
            std::string& out) {
            auto toOut = [&out](std::string_view bytes) { out += bytes; };
            head(entry.keyword, buffers, toOut);
            tail(entry.index, &record, buffers, toOut);
        },
        [&](const WalkEntry& entry, const std::string_view* prepared) {
            if (prepared != nullptr) {
                file.Write(*prepared);
                return;
            }
            head(entry.keyword, own, toFile);
            const std::string_view record =
                FetchRecord(context, {entry.index, entry.recordOffset, entry.recordLength});
            if (record.data() == nullptr) {
                context.progress.AppendLog(RecordFailedLine(entry.index + 1), LogSeverity::Failure);
                tail(entry.index, nullptr, own, toFile);
            } else {
                tail(entry.index, &record, own, toFile);
            }
        });
}

}  // namespace

bool WriteUtf8Text(ConvertContext& context) {
    ConvertProgress& progress = context.progress;
    const ConvertOptions& options = context.options;
    COutputFile file;
    if (!file.Create(options.outputPath)) {
        progress.AppendLog("输出文件创建错误，请换名后重试。", LogSeverity::Failure);
        return false;
    }
    file.Write("\xEF\xBB\xBF", 3);

    // UTF-8 text needs no conversion: keywords and articles go from the reader's blocks.
    // A line is the keyword and a tab, then the expanded article (none when the record could
    // not be read) and CR LF.
    auto head = [&context](std::string_view key, PrepareBuffers& buffers, auto&& put) {
        put(KeywordOnLine(KeywordUtf8(context, key, buffers.keyword), buffers.line));
        put(std::string_view("\t", 1));
    };
    auto tail = [&context](std::uint64_t, const std::string_view* record, PrepareBuffers& buffers,
                           auto&& put) {
        if (record != nullptr) {
            ExpandArticle(context, *record, true, buffers.utf8, buffers.expanded);
            put(std::string_view(buffers.expanded));
        }
        put(kCrLf);
    };
    const bool completed = WalkTextEntries(context, file, head, tail);
    file.Close();
    return completed;
}

bool WriteMdxSource(ConvertContext& context) {
    ConvertProgress& progress = context.progress;
    const ConvertOptions& options = context.options;
    const ScriptOptions script = ScriptOptionsOf(options);
    COutputFile file;
    if (!file.Create(options.outputPath)) {
        progress.AppendLog("IDX输出文件创建错误，请换名后重试。", LogSeverity::Failure);
        return false;
    }
    if (!context.reader.GetStyleTable().empty()) {
        COutputFile styleFile;
        if (!styleFile.Create(options.outputPath + ".Style.txt")) {
            progress.AppendLog("标记文件创建错误，请换名后重试。", LogSeverity::Failure);
            file.Close();
            return false;
        }
        WriteStyleFile(styleFile, context);
        styleFile.Close();
        progress.AppendLog("MDX中含标记文件，写出成功。");
    }

    const bool utf16 = context.encoding == TextEncoding::Utf16;
    const std::string_view lineBreak = utf16 ? kCrLf16 : kCrLf;
    if (utf16) {
        file.Write("\xFF\xFE", 2);
    }
    // Text that the script options leave alone is written as the reader holds it.
    const bool convert = (context.encoding == TextEncoding::Big5 && script.tradToSimp) ||
                         (context.encoding == TextEncoding::Gbk && script.simpToTrad);
    auto sourceText = [&](std::string_view bytes, std::string& text) -> std::string_view {
        if (!convert) {
            return bytes;
        }
        text.assign(bytes);
        ConvertScript(text, context.encoding, script);
        return std::string_view(text.c_str(), std::strlen(text.c_str()));
    };
    // An entry is its keyword line, then its article (empty when the record could not be
    // read), a line break unless the article ends with one, the terminator and, but for the
    // last entry, a line break.
    auto head = [&](std::string_view key, PrepareBuffers& buffers, auto&& put) {
        put(sourceText(key, buffers.keyword));
        put(lineBreak);
    };
    auto tail = [&](std::uint64_t i, const std::string_view* record, PrepareBuffers& buffers,
                    auto&& put) {
        const std::string_view article =
            record != nullptr ? sourceText(*record, buffers.utf8) : std::string_view();
        put(article);
        if (!article.ends_with(lineBreak)) {
            put(lineBreak);
        }
        put(utf16 ? kTerminator16 : kTerminator);
        if (i + 1 < context.entryCount) {
            put(lineBreak);
        }
    };
    const bool completed = WalkTextEntries(context, file, head, tail);
    file.Close();
    return completed;
}

}  // namespace lexivert
