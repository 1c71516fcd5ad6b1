// Log lines and small helpers shared by the writers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "convert/convert.h"
#include "reader/mdx_reader.h"
#include "reader/notice.h"
#include "text/encoding.h"
#include "text/markup.h"
#include "text/resource_links.h"

namespace lexivert {

// A 64-bit count or index as the log shows it: its low 32 bits, signed.
inline std::string LogNumber(std::uint64_t value) {
    return std::to_string(static_cast<std::int32_t>(static_cast<std::uint32_t>(value)));
}

inline std::string KeywordFailedLine(std::uint64_t number) {
    return "关键词第" + LogNumber(number) + "项获取失败。";
}

inline std::string RecordFailedLine(std::uint64_t number) {
    return "正文内容第" + LogNumber(number) + "项获取失败。";
}

inline ScriptOptions ScriptOptionsOf(const ConvertOptions& options) {
    return ScriptOptions{options.tradToSimp, options.simpToTrad};
}

// A keyword in UTF-8: as the reader holds it for a UTF-8 dictionary, else converted into
// `utf8`.
inline std::string_view KeywordUtf8(const ConvertContext& context, std::string_view keyword,
                                    std::string& utf8) {
    if (context.encoding == TextEncoding::Utf8) {
        return keyword;
    }
    ToUtf8Text(keyword.data(), context.encoding, ScriptOptionsOf(context.options), utf8);
    return utf8;
}

// An article as the StarDict and UTF-8 text files hold it: its UTF-8 form (converted into
// `utf8` unless the dictionary is UTF-8 already) with its markup expanded into `out`; the
// StarDict form also gets the resource links that its clients need.
inline void ExpandArticle(const ConvertContext& context, std::string_view record, bool escape,
                          std::string& utf8, std::string& out) {
    if (context.encoding != TextEncoding::Utf8) {
        ToUtf8Text(record.data(), context.encoding, ScriptOptionsOf(context.options), utf8);
        record = utf8;
    }
    ExpandMarkup(record, escape, context.options.phonetic, context.styleTable, out);
    if (context.options.outputForm == OutputForm::StarDict) {
        RewriteResourceLinks(out);
    }
}

// Makes the reader's notices silent for the lifetime of the object.
class CQuietNotices {
  public:
    explicit CQuietNotices(CMdxReader& reader) : m_reader(reader), m_pSaved(reader.GetNotice()) {
        reader.SetNotice(&m_silent);
    }
    ~CQuietNotices() { m_reader.SetNotice(m_pSaved); }
    CQuietNotices(const CQuietNotices&) = delete;
    CQuietNotices& operator=(const CQuietNotices&) = delete;

  private:
    CMdxReader& m_reader;
    Notice* m_pSaved;
    SilentNotice m_silent;
};

// True when the writer must end now because a stop was requested.
inline bool StopRequested(const ConvertContext& context) {
    return context.stop.stop_requested();
}

// The entry walk of the streaming writers, in stored order: `write(i, keyword, recordOffset)`
// for every entry whose keyword can be read (the others get their log line), a progress step
// after each entry. False when a stop request ended the walk.
template <typename Write>
bool ForEachEntry(ConvertContext& context, Write&& write) {
    for (std::uint64_t i = 0; i < context.entryCount; ++i) {
        std::uint64_t recordOffset = 0;
        const std::string_view keyword = context.reader.GetKeywordText(i, recordOffset);
        if (keyword.data() == nullptr) {
            context.progress.AppendLog(KeywordFailedLine(i + 1), LogSeverity::Failure);
        } else {
            write(i, keyword, recordOffset);
        }
        StepProgress(context, i);
        if (StopRequested(context)) {
            return false;
        }
    }
    return true;
}

}  // namespace lexivert
