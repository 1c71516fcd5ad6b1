// SPDX-License-Identifier: GPL-3.0-or-later
// Log lines and small helpers shared by the writers.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "engine/context.h"
#include "engine/reader_notices.h"
#include "io/i18n.h"
#include "reader/mdx_reader.h"
#include "engine/notice.h"
#include "text/encoding.h"
#include "text/markup.h"
#include "text/resource_links.h"

namespace lexivert {

// A 64-bit count or index as the log shows it: its low 32 bits, signed.
inline std::string LogNumber(std::uint64_t value) {
    return std::to_string(static_cast<std::int32_t>(static_cast<std::uint32_t>(value)));
}

inline std::string KeywordFailedLine(std::uint64_t number) {
    return Format(Tr("关键词第%1项获取失败。"), LogNumber(number));
}

inline std::string RecordFailedLine(std::uint64_t number) {
    return Format(Tr("正文内容第%1项获取失败。"), LogNumber(number));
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
    ToUtf8Text(keyword, context.encoding, ScriptOptionsOf(context.options), utf8);
    return utf8;
}

// Records lie back to back, so one stored without a terminator ends where the next
// entry's record begins. This gives that bound for entry `index` from `recordLength`, the
// length its keyword lookup reported. A length of 0 (the last entry of a key block, or
// entries that share a record) is settled by the offset of the next entry whose offset
// differs, looked up among the next few entries; this may move the keyword lookup to the
// next key block. 0 means: up to the end of the record block. A keyword lookup that fails on a
// damaged block shows its notice through `notice` (null: none).
inline std::uint64_t RecordLimit(CMdxReader& reader, Notice* notice, std::uint64_t entryCount,
                                 std::uint64_t index, std::uint64_t recordOffset,
                                 std::uint64_t recordLength) {
    if (recordLength != 0) {
        return recordLength;
    }
    constexpr std::uint64_t kLookAhead = 64;
    for (std::uint64_t next = index + 1; next < entryCount && next <= index + kLookAhead; ++next) {
        std::uint64_t nextOffset = 0;
        if (reader.GetKeyword(next, nextOffset) == nullptr) {
            NoticeLookupFault(reader, notice);
            return 0;
        }
        if (nextOffset < recordOffset) {
            return 0;
        }
        if (nextOffset != recordOffset) {
            return nextOffset - recordOffset;
        }
    }
    return 0;
}

// The text of the record at `recordOffset` without its terminator: it ends at its terminator
// (a zero unit for UTF-16) or after `limit` bytes (0: at the end of its record block),
// whichever comes first. A record that begins just past the last record block is empty (the
// last record of a file without terminators). A view with a null data() when the record
// cannot be read. The view lives as long as the reader's record block. A record block that is
// damaged shows its notice through `notice` (null: none).
inline std::string_view RecordText(CMdxReader& reader, Notice* notice, TextEncoding encoding,
                                   std::uint64_t recordOffset, std::uint64_t limit) {
    std::uint64_t length = limit;
    const char* data = reader.GetRecord(recordOffset, length);
    if (data == nullptr) {
        NoticeLookupFault(reader, notice);
        std::uint64_t position = 0;
        const std::uint64_t blocks = reader.GetRecordBlockCount();
        const bool atEnd = recordOffset == 0
                               ? blocks == 0
                               : blocks != 0 &&
                                     reader.FindRecordBlock(recordOffset - 1, position) ==
                                         static_cast<std::int64_t>(blocks - 1) &&
                                     position + 1 == reader.GetRecordBlockDecodedSize(blocks - 1);
        if (atEnd) {
            return std::string_view("", 0);  // NOLINT(bugprone-string-constructor): not null
        }
        return {};
    }
    // The reader never hands out more than its block holds, which fits in memory.
    const auto size = static_cast<std::size_t>(length);
    if (encoding != TextEncoding::Utf16) {
        const void* nul = std::memchr(data, '\0', size);
        return std::string_view(
            data,
            nul != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nul) - data) : size);
    }
    std::size_t end = 0;
    while (end + 1 < size && (data[end] != '\0' || data[end + 1] != '\0')) {
        end += 2;
    }
    return std::string_view(data, end + 1 < size ? end : size & ~std::size_t{1});
}

// An article as the StarDict and UTF-8 text files hold it: its UTF-8 form (converted into
// `utf8` unless the dictionary is UTF-8 already) with its markup expanded into `out`; the
// StarDict form also gets the resource links that its clients need.
inline void ExpandArticle(const ConvertContext& context, std::string_view record, bool escape,
                          std::string& utf8, std::string& out) {
    if (context.encoding != TextEncoding::Utf8) {
        ToUtf8Text(record, context.encoding, ScriptOptionsOf(context.options), utf8);
        record = utf8;
    }
    ExpandMarkup(record, escape, context.options.phonetic, context.styleTable, out);
    if (context.options.outputForm == OutputForm::StarDict) {
        RewriteResourceLinks(out, context.resourceNames);
    }
}

// ExpandArticle of a record that is UTF-8 already, handing the article to `sink` in pieces
// instead of holding it; returns its size.
inline std::uint64_t ExpandUtf8To(const ConvertContext& context, std::string_view utf8,
                                  bool escape, const MarkupSink& sink) {
    std::uint64_t size = 0;
    auto counted = [&size, &sink](std::string_view piece) {
        size += piece.size();
        sink(piece);
    };
    if (context.options.outputForm != OutputForm::StarDict) {
        ExpandMarkup(utf8, escape, context.options.phonetic, context.styleTable, counted);
        return size;
    }
    CResourceLinkStream links(context.resourceNames, counted);
    ExpandMarkup(utf8, escape, context.options.phonetic, context.styleTable,
                 [&links](std::string_view piece) { links.Write(piece); });
    links.Finish();
    return size;
}

// Where the first piece of at most about `piece` bytes of `text` may end so that converting
// the pieces one by one gives what converting the whole text gives: after a byte below 0x40,
// which is neither the lead nor the trail byte of a pair in GBK or BIG5, or, in UTF-16, at a
// unit that is no high surrogate. The whole text when it is no longer than `piece` or has no
// such byte.
inline std::size_t PieceEnd(std::string_view text, TextEncoding encoding, std::size_t piece) {
    if (text.size() <= piece) {
        return text.size();
    }
    std::size_t cut = piece;
    if (encoding == TextEncoding::Utf16) {
        const auto high = static_cast<unsigned char>(text[cut - 1]);
        return cut - (high >= 0xD8 && high <= 0xDB ? 2 : 0);
    }
    while (cut > 0 && static_cast<unsigned char>(text[cut - 1]) >= 0x40) {
        --cut;
    }
    return cut != 0 ? cut : text.size();
}

// ToUtf8Text of a large record, converted in pieces of about 1 MiB so that no buffer of the
// worst case for the whole text is needed: the pieces end after a byte below 0x40, which is
// neither the lead nor the trail byte of a pair in GBK or BIG5, or, in UTF-16, at a unit
// that is no high surrogate; so the result is that of the whole text.
// With `reader`, which handed out `record`, each piece's bytes go back to the system once
// converted, so that the block and the UTF-8 text are not held whole at once; the reader's
// record blocks are dropped at the end.
inline void ToUtf8InPieces(std::string_view record, TextEncoding encoding,
                           const ScriptOptions& script, std::string& utf8,
                           CMdxReader* reader = nullptr) {
    constexpr std::size_t kPiece = std::size_t{1} << 20;
    // Where the text ends, as ToUtf8Text reads it.
    if (encoding == TextEncoding::Utf16) {
        std::size_t end = 0;
        while (end + 1 < record.size() && (record[end] != '\0' || record[end + 1] != '\0')) {
            end += 2;
        }
        record = record.substr(0, std::min(end, record.size() & ~std::size_t{1}));
    } else if (const std::size_t nul = record.find('\0'); nul != std::string_view::npos) {
        record = record.substr(0, nul);
    }
    utf8.clear();
    // Room for the worst case (three bytes of UTF-8 for each byte, or for each UTF-16 unit)
    // is only address space until it is written; growing instead would copy the text.
    utf8.reserve(encoding == TextEncoding::Utf16 ? record.size() / 2 * 3 : record.size() * 3);
    std::string piece;
    while (!record.empty()) {
        const std::size_t cut = PieceEnd(record, encoding, kPiece);
        ToUtf8Text(record.substr(0, cut), encoding, script, piece);
        utf8 += piece;
        if (reader != nullptr) {
            reader->DiscardRecordBytes(record.data(), cut);
        }
        record.remove_prefix(cut);
    }
    if (reader != nullptr) {
        reader->ReleaseRecordBlocks();  // the block is spent
    }
}

// ExpandArticle handing the article to `sink` in pieces; returns its size. A record that is
// not UTF-8 is converted into `utf8` first (in pieces, giving back the pages of its block
// as it goes when the run's reader handed it out; the UTF-8 text is held whole).
inline std::uint64_t ExpandArticleTo(const ConvertContext& context, std::string_view record,
                                     bool escape, std::string& utf8, const MarkupSink& sink) {
    if (context.encoding != TextEncoding::Utf8) {
        ToUtf8InPieces(record, context.encoding, ScriptOptionsOf(context.options), utf8,
                       &context.reader);
        record = utf8;
    }
    return ExpandUtf8To(context, record, escape, sink);
}

// Decoded bytes of all record blocks of `reader`: the length of its record stream.
inline std::uint64_t RecordStreamLength(const CMdxReader& reader) {
    std::uint64_t total = 0;
    for (std::uint64_t n = 0; n < reader.GetRecordBlockCount(); ++n) {
        total += reader.GetRecordBlockDecodedSize(n);
    }
    return total;
}

// True when the writer must end now because a stop was requested.
inline bool StopRequested(const ConvertContext& context) {
    return context.stop.stop_requested();
}

// Keyword of entry `index` as a view (see CMdxReader::GetKeywordText), with the record
// offset and the record length that the lookup reports. A key block that is damaged shows
// its notice through `notice` (null: none).
inline std::string_view KeywordAt(CMdxReader& reader, Notice* notice, std::uint64_t index,
                                  std::uint64_t& recordOffset, std::uint64_t& recordLength) {
    recordLength = 0;
    const std::string_view keyword = reader.GetKeywordText(index, recordOffset, recordLength);
    if (keyword.data() == nullptr) {
        NoticeLookupFault(reader, notice);
    }
    return keyword;
}

// The record of one entry of the walk.
struct EntryRecord {
    std::uint64_t index;
    std::uint64_t offset;
    std::uint64_t length;  // as the keyword lookup reports it
};

// The record's text (see RecordText). Fetch it after the keyword has been used: finding
// where the record ends may move the keyword lookup on. Shows its notices through the run's.
inline std::string_view FetchRecord(ConvertContext& context, const EntryRecord& record) {
    return RecordText(context.reader, context.notice, context.encoding, record.offset,
                      RecordLimit(context.reader, context.notice, context.entryCount, record.index,
                                  record.offset, record.length));
}

}  // namespace lexivert
