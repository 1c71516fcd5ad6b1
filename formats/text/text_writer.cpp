// SPDX-License-Identifier: GPL-3.0-or-later
// UTF-8 text export: one line per entry.
#include <string>
#include <string_view>

#include "engine/records.h"
#include "io/i18n.h"
#include "formats/formats.h"
#include "formats/text_entries.h"
#include "io/output_file.h"
#include "text/encoding.h"
#include "text/markup.h"

namespace lexivert {

namespace {

constexpr std::string_view kCrLf = "\r\n";
constexpr std::string_view kLf = "\n";

// A keyword on its line of the UTF-8 text file: LF, CR and TAB, which would split or shift
// the line, written as \n, \r and \t, and the backslash as \\ as in the articles, so that
// every escape reads back one way (into `escaped` when there are any).
std::string_view KeywordOnLine(std::string_view keyword, std::string& escaped) {
    if (keyword.find_first_of("\n\r\t\\") == std::string_view::npos) {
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
            case '\\':
                escaped += "\\\\";
                break;
            default:
                escaped += c;
        }
    }
    return escaped;
}

}  // namespace

bool WriteUtf8Text(ConvertContext& context) {
    ConvertProgress& progress = context.progress;
    const ConvertOptions& options = context.options;
    COutputFile file;
    if (!CreateOutput(file, context)) {
        progress.AppendLog(Tr("输出文件创建错误，请换名后重试。"), LogSeverity::Failure);
        return false;
    }
    // The default suits Windows readers; --unix-text is plain UTF-8 with LF line ends.
    if (!options.unixText) {
        file.Write("\xEF\xBB\xBF", 3);
    }
    const std::string_view lineEnd = options.unixText ? kLf : kCrLf;

    // UTF-8 text needs no conversion: keywords and articles go from the reader's blocks.
    // A line is the keyword and a tab, then the expanded article (none when the record could
    // not be read) and CR LF.
    auto head = [&context](std::string_view key, PrepareBuffers& buffers, auto&& put) {
        put(KeywordOnLine(KeywordUtf8(context, key, buffers.keyword), buffers.line));
        put(std::string_view("\t", 1));
    };
    auto tail = [&context, lineEnd](std::uint64_t, const std::string_view* record, PrepareBuffers& buffers,
                           auto&& put) {
        if (record != nullptr && record->size() > context.options.limits.streamedRecord) {
            ExpandArticleTo(context, *record, true, buffers.utf8,
                            [&put](std::string_view piece) { put(piece); });
            std::string().swap(buffers.utf8);  // not kept for the records after
        } else if (record != nullptr) {
            ExpandArticle(context, *record, true, buffers.utf8, buffers.expanded);
            put(std::string_view(buffers.expanded));
        }
        put(lineEnd);
    };
    const bool completed = WalkTextEntries(context, file, head, tail);
    file.Close();
    return completed;
}

}  // namespace lexivert
