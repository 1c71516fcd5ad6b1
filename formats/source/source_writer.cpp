// SPDX-License-Identifier: GPL-3.0-or-later
// MDX source export: the dictionary's source text in its own encoding, and its style file.
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "engine/records.h"
#include "formats/formats.h"
#include "formats/text_entries.h"
#include "io/i18n.h"
#include "io/output_file.h"
#include "reader/mdx_reader.h"
#include "text/encoding.h"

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

}  // namespace

bool WriteMdxSource(ConvertContext& context) {
    ConvertProgress& progress = context.progress;
    const ConvertOptions& options = context.options;
    const ScriptOptions script = ScriptOptionsOf(options);
    COutputFile file;
    if (!CreateOutput(file, context)) {
        progress.AppendLog(Tr("IDX输出文件创建错误，请换名后重试。"), LogSeverity::Failure);
        return false;
    }
    // Standard output holds one file: the style file has no place there.
    if (options.standardOutput && !context.reader.GetStyleTable().empty()) {
        progress.AppendLog(Tr("MDX中含标记文件，输出到标准输出时未写出。"));
    } else if (!context.reader.GetStyleTable().empty()) {
        COutputFile styleFile;
        if (!styleFile.Create(options.outputPath + ".Style.txt", context.outputs)) {
            progress.AppendLog(Tr("标记文件创建错误，请换名后重试。"), LogSeverity::Failure);
            file.Close();
            return false;
        }
        WriteStyleFile(styleFile, context);
        styleFile.Close();
        progress.AppendLog(Tr("MDX中含标记文件，写出成功。"));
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
    // A large record that the script step changes is converted and written in pieces, so that
    // no second copy of it is held; the result is that of the whole record. True when the
    // article ends with a line break.
    auto putPieces = [&](std::string_view record, std::string& text, auto&& put) {
        // About 1 MiB, less when records are streamed from a smaller size.
        const std::size_t pieceSize = static_cast<std::size_t>(std::min<std::uint64_t>(
            std::uint64_t{1} << 20,
            std::max<std::uint64_t>(64, context.options.limits.streamedRecord / 2)));
        record = record.substr(0, std::min(record.find('\0'), record.size()));
        std::string last;  // the article's last bytes, up to a line break's length
        while (!record.empty()) {
            const std::size_t cut = PieceEnd(record, context.encoding, pieceSize);
            const std::string_view piece = sourceText(record.substr(0, cut), text);
            put(piece);
            last += piece.substr(piece.size() - std::min(piece.size(), lineBreak.size()));
            last.erase(0, last.size() - std::min(last.size(), lineBreak.size()));
            record.remove_prefix(cut);
        }
        return std::string_view(last) == lineBreak;
    };
    auto tail = [&](std::uint64_t i, const std::string_view* record, PrepareBuffers& buffers,
                    auto&& put) {
        bool endsWithBreak = false;
        if (record != nullptr && convert &&
            record->size() > context.options.limits.streamedRecord) {
            endsWithBreak = putPieces(*record, buffers.utf8, put);
        } else {
            const std::string_view article =
                record != nullptr ? sourceText(*record, buffers.utf8) : std::string_view();
            put(article);
            endsWithBreak = article.ends_with(lineBreak);
        }
        if (!endsWithBreak) {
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
