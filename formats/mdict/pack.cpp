// SPDX-License-Identifier: GPL-3.0-or-later
// Packing of source text and folders into MDict files.
#include "formats/mdict/pack.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "engine/pipeline.h"
#include "engine/records.h"
#include "formats/mdict/key_order.h"
#include "formats/mdict/source_text.h"
#include "io/i18n.h"
#include "io/output_file.h"
#include "io/system_error.h"

namespace lexivert {

namespace {

namespace fs = std::filesystem;

// A keyword of this many bytes or more is refused: the official builder's limit, and what
// the readers' fixed keyword buffers allow.
constexpr std::size_t kMaxKeyword = 256;
// The limit with PackOptions::longKeywords.
constexpr std::size_t kMaxLongKeyword = 4096;
// Bytes of an order key kept in memory for the sort; longer keys are compared in full from
// the scratch file when their first bytes tie.
constexpr std::size_t kOrderPrefix = 40;
// A resource file must fit in one record block that readers decode.
constexpr std::uint64_t kMaxResource = std::uint64_t{1} << 30;
constexpr std::uint64_t kCheckEvery = 4096;

// Order keys of the sort, in chunks that never move (no copy of the whole as it grows).
class CKeyArena {
  public:
    // `key`, then `more` right after it; the place of the first byte.
    std::uint64_t Add(std::string_view key, std::string_view more = {}) {
        const std::size_t size = key.size() + more.size();
        if (m_chunks.empty() || m_nUsed + size > kChunk) {
            m_chunks.push_back(std::make_unique_for_overwrite<char[]>(kChunk));
            m_nUsed = 0;
        }
        char* to = m_chunks.back().get() + m_nUsed;
        if (!key.empty())
            std::memcpy(to, key.data(), key.size());
        if (!more.empty())
            std::memcpy(to + key.size(), more.data(), more.size());
        const std::uint64_t at = (m_chunks.size() - 1) * kChunk + m_nUsed;
        m_nUsed += size;
        return at;
    }
    std::string_view At(std::uint64_t at, std::size_t size) const {
        return {m_chunks[static_cast<std::size_t>(at / kChunk)].get() + at % kChunk, size};
    }

  private:
    static constexpr std::size_t kChunk = std::size_t{1} << 20;
    std::vector<std::unique_ptr<char[]>> m_chunks;
    std::size_t m_nUsed = 0;
};

// Where the key blocks take an entry's keyword from: the file, or memory: the kept bytes of
// its order key (when they are the keyword), or the bytes after them.
constexpr std::uint8_t kKeywordInFile = 0;
constexpr std::uint8_t kKeywordIsKey = 1;
constexpr std::uint8_t kKeywordAfterKey = 2;

// One entry of the source: its keyword then, `gap` bytes after it, its record, as stored;
// in the scratch file, or in the source itself when it is stored as it is (there without
// the record's terminator, which follows the article).
struct PackedEntry {
    std::uint64_t position = 0;
    std::uint64_t keyAt = 0;
    std::uint64_t head = 0;  // the order key's first 8 bytes, big-endian, zero-padded
    std::uint32_t recordSize = 0;
    std::uint32_t sequence = 0;
    std::uint16_t keywordSize = 0;
    std::uint8_t keySize = 0;
    std::uint8_t gap = 0;
    bool keyCut = false;
    std::uint8_t keyword = kKeywordInFile;
};

void PutBe64(std::string& out, std::uint64_t value) {
    for (int i = 7; i >= 0; --i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

std::uint64_t HeadOf(std::string_view key) {
    std::uint64_t head = 0;
    for (std::size_t i = 0; i < 8; ++i)
        head = (head << 8) | (i < key.size() ? static_cast<unsigned char>(key[i]) : 0U);
    return head;
}

// An entry of a parsed chunk.
struct ChunkEntry {
    std::size_t at = 0;  // of its keyword in ChunkResult::bytes, or in the chunk
    std::uint32_t recordSize = 0;
    std::uint16_t keywordSize = 0;
    std::uint8_t keySize = 0;
    std::uint8_t gap = 0;
    bool keyCut = false;
    // The kept order key is the keyword itself; else the keyword follows it in `prefixes`.
    bool keywordIsKey = false;
};

// A chunk of the source parsed and encoded on a worker.
struct ChunkResult {
    std::uint64_t offset = 0;  // of the chunk in the source
    std::string bytes;     // keyword and record of each entry, as stored (not in place)
    std::string prefixes;  // the kept bytes of each entry's order key, then its keyword
    std::vector<ChunkEntry> entries;
    std::uint64_t lines = 0;
    std::optional<SourceFault> fault;
};

// Record blocks gathered from the scratch file and compressed on a worker: entries
// [first, last) of the sorted ones, in `blocks` pieces (the index after each block's last).
// Key blocks are made the same way, from the keywords (`keys`), the first entry's record
// starting at `recordOffset` of the records.
struct GatherJob {
    bool keys = false;
    std::size_t first = 0;
    std::size_t last = 0;
    std::vector<std::size_t> blockEnds;
    std::uint64_t recordOffset = 0;
};
struct GatherResult {
    bool keys = false;
    std::vector<std::string> stored;  // a key block with its prefix, a record block without
    std::vector<std::uint32_t> adlers;  // of record blocks
    std::vector<std::uint64_t> decoded;
    // Of key blocks: the entry count and the first and last index keys.
    std::vector<std::uint64_t> counts;
    std::vector<std::string> firstKeys, lastKeys;
};

// Workers beyond this gain nothing and cost memory.
constexpr unsigned kMaxWorkers = 32;
// Jobs in flight per worker, in both stages, and at most this many bytes of source chunks
// (each with its result of about the same size).
constexpr std::size_t kJobsPerWorker = 3;
constexpr std::size_t kParseWindowBytes = std::size_t{12} << 20;
// Entries from which the sort runs on the workers, in parts merged afterwards.
constexpr std::size_t kParallelSortFrom = 1024;
// Keyword bytes kept in memory per entry beyond PackOptions::keywordMemory.
constexpr std::uint64_t kKeywordBytesPerEntry = 16;
// Record blocks gathered by one job, and key blocks made by one.
constexpr std::size_t kBlocksPerJob = 8;
constexpr std::size_t kKeyBlocksPerJob = 16;
// Entries at most this far apart in the file are read with one read.
constexpr std::uint64_t kReadGap = 256;

std::string EncodeAscii(std::string_view ascii, TextEncoding encoding) {
    if (encoding != TextEncoding::Utf16)
        return std::string(ascii);
    std::string out;
    for (const char c : ascii) {
        out.push_back(c);
        out.push_back('\0');
    }
    return out;
}

std::string StyleSheetOf(const std::string& styleUtf8, const std::string& path) {
    std::vector<std::string> lines;
    std::size_t p = 0;
    while (p <= styleUtf8.size()) {
        std::size_t lf = styleUtf8.find('\n', p);
        if (lf == std::string::npos)
            lf = styleUtf8.size();
        std::string line = styleUtf8.substr(p, lf - p);
        if (line.ends_with('\r'))
            line.pop_back();
        lines.push_back(std::move(line));
        p = lf + 1;
    }
    // A final line break leaves one empty line behind it, not a style line.
    if (lines.size() % 3 == 1 && lines.back().empty())
        lines.pop_back();
    if (lines.size() == 1 && lines[0].empty())
        return {};
    if (lines.size() % 3 != 0) {
        throw PackError(Format(Tr("标记文件应由每三行一组（编号、开始标记、结束标记）组成，共%1行：%2"),
                               std::to_string(lines.size()), path));
    }
    std::string sheet;
    for (const std::string& line : lines)
        sheet += line + "\n";
    return sheet;
}

MdictWriteOptions WriteOptionsOf(const PackOptions& options, bool mdd, TextEncoding encoding) {
    MdictWriteOptions o;
    o.mdd = mdd;
    o.encoding = mdd ? TextEncoding::Utf16 : encoding;
    o.compression = options.compression;
    o.scramble = options.scramble;
    o.keyCaseSensitive = options.keyCaseSensitive;
    o.stripKey = !mdd && options.stripKey;
    o.creationDate = CreationDate();
    o.threads = options.threads != 0 ? options.threads : DefaultThreadCount();
    o.level = options.level;
    o.title = options.title.value_or(fs::path(options.output).stem().string());
    if (options.descriptionFile)
        o.description = ReadTextFileUtf8(*options.descriptionFile, TextEncoding::Utf8, Tr("简介文件"));
    else
        o.description = options.description.value_or(std::string());
    return o;
}

}  // namespace

std::string StyleFileBeside(const std::string& source) {
    std::error_code ec;
    std::string own = source + ".Style.txt";
    if (fs::is_regular_file(own, ec))
        return own;
    const fs::path path(source);
    if (path.extension() == ".txt") {
        std::string named = (path.parent_path() / path.stem()).string() + ".Style.txt";
        if (fs::is_regular_file(named, ec))
            return named;
    }
    return {};
}

std::string VolumePath(const std::string& first, std::size_t n) {
    if (n == 0)
        return first;
    std::string base = first;
    if (base.ends_with(".mdd"))
        base.resize(base.size() - 4);
    return base + "." + std::to_string(n) + ".mdd";
}

std::string CreationDate() {
    std::time_t now = std::time(nullptr);
    std::tm parts{};
    if (const char* epoch = std::getenv("SOURCE_DATE_EPOCH"); epoch != nullptr && *epoch != 0) {
        now = static_cast<std::time_t>(std::strtoll(epoch, nullptr, 10));
        gmtime_r(&now, &parts);
    } else {
        localtime_r(&now, &parts);
    }
    return std::to_string(parts.tm_year + 1900) + "-" + std::to_string(parts.tm_mon + 1) + "-" +
           std::to_string(parts.tm_mday);
}

namespace {

// The parse of one chunk on a worker: entries recoded into `to`, checked, with their
// order keys. Line numbers of faults are the chunk's own (from 1).
class CChunkEncoder {
  public:
    // `inPlace`: the records are read back from the source, the chunk only checked.
    CChunkEncoder(TextEncoding from, TextEncoding to, const KeyRule& rule, std::size_t unit,
                  std::size_t maxKeyword, bool longKeywords, bool inPlace)
        : m_from(from), m_to(to), m_rule(rule), m_unit(unit), m_nMaxKeyword(maxKeyword),
          m_bInPlace(inPlace),
          m_bLongKeywords(longKeywords), m_recoder(from, to), m_checker(from, TextEncoding::Utf16),
          m_recordEnd(EncodeAscii(std::string_view("\r\n\0", 3), to)) {}

    ChunkResult Encode(const SourceChunk& chunk) {
        ChunkResult result;
        result.offset = chunk.offset;
        if (!m_bInPlace)
            result.bytes.reserve(chunk.size + chunk.size / 8);
        CChunkParser parser(chunk, m_unit);
        SourceEntry entry;
        try {
            while (parser.Next(entry)) {
                if (m_bInPlace)
                    Check(entry, chunk.data.get(), result);
                else
                    Add(entry, result);
            }
        } catch (const SourceFault& fault) {
            result.fault = fault;
        }
        result.lines = parser.Lines();
        return result;
    }

  private:
    SourceFault RecodeFault(CRecoder::Result result, std::uint64_t line) const {
        if (result == CRecoder::Result::Invalid) {
            return SourceFault{line, Format(Tr("%1不是有效的%2文本（可用 --encoding 指明源文件的编码）"),
                                            Tr("源文件第%1行"), EncodingLabel(m_from))};
        }
        return SourceFault{line, Format(Tr("%1含有无法以%2编码的字符"), Tr("源文件第%1行"),
                                        EncodingLabel(m_to))};
    }

    // An entry stored as the source holds it: checked, its place noted.
    void Check(const SourceEntry& entry, const char* chunk, ChunkResult& result) {
        if (const auto r = m_recoder.Check(entry.keyword); r != CRecoder::Result::Ok)
            throw RecodeFault(r, entry.keywordLine);
        CheckKeywordSize(entry.keyword.size(), entry.keywordLine);
        if (const auto r = m_recoder.Check(entry.article); r != CRecoder::Result::Ok)
            throw RecodeFault(r, FailingLine(entry));
        ChunkEntry e;
        e.at = static_cast<std::size_t>(entry.keyword.data() - chunk);
        e.keywordSize = static_cast<std::uint16_t>(entry.keyword.size());
        e.gap = static_cast<std::uint8_t>(entry.article.data() - entry.keyword.data() -
                                          static_cast<std::ptrdiff_t>(entry.keyword.size()));
        e.recordSize = static_cast<std::uint32_t>(entry.article.size() + m_recordEnd.size());
        AddKey(entry.keyword, e, result);
    }

    void CheckKeywordSize(std::size_t keywordSize, std::uint64_t line) const {
        if (keywordSize >= m_nMaxKeyword) {
            throw SourceFault{line,
                              Format(Tr("%1的关键词长%2字节，关键词应少于%3字节"),
                                     Tr("源文件第%1行"), std::to_string(keywordSize),
                                     std::to_string(m_nMaxKeyword)) +
                                  (m_bLongKeywords ? "" : Tr("（--long-keywords 可保留更长的）"))};
        }
    }

    void AddKey(std::string_view keyword, ChunkEntry& e, ChunkResult& result) {
        m_orderKey.clear();
        AppendOrderKey(keyword, m_rule, m_orderKey);
        e.keyCut = m_orderKey.size() > kOrderPrefix;
        const std::string_view kept = std::string_view(m_orderKey).substr(0, kOrderPrefix);
        e.keySize = static_cast<std::uint8_t>(kept.size());
        result.prefixes += kept;
        e.keywordIsKey = !e.keyCut && kept == keyword;
        if (!e.keywordIsKey)
            result.prefixes += keyword;
        result.entries.push_back(e);
    }

    void Add(const SourceEntry& entry, ChunkResult& result) {
        std::string& out = result.bytes;
        const std::size_t at = out.size();
        if (const auto r = m_recoder.Append(entry.keyword, out); r != CRecoder::Result::Ok)
            throw RecodeFault(r, entry.keywordLine);
        const std::size_t keywordSize = out.size() - at;
        CheckKeywordSize(keywordSize, entry.keywordLine);
        if (const auto r = m_recoder.Append(entry.article, out); r != CRecoder::Result::Ok)
            throw RecodeFault(r, FailingLine(entry));
        out += m_recordEnd;
        ChunkEntry e;
        e.at = at;
        e.keywordSize = static_cast<std::uint16_t>(keywordSize);
        e.recordSize = static_cast<std::uint32_t>(out.size() - at - keywordSize);
        AddKey(std::string_view(out).substr(at, keywordSize), e, result);
    }

    // The line of an article that cannot be recoded, for the message.
    std::uint64_t FailingLine(const SourceEntry& entry) {
        const std::string lf = EncodeAscii("\n", m_from);
        const std::string_view article = entry.article;
        std::uint64_t line = entry.articleLine;
        std::string piece;
        for (std::size_t p = 0; p <= article.size(); ++line) {
            std::size_t next = article.find(lf, p);
            while (next != std::string::npos && next % lf.size() != 0)
                next = article.find(lf, next + 1);
            if (next == std::string::npos)
                next = article.size();
            if (m_checker.Convert(article.substr(p, next - p), piece) != CRecoder::Result::Ok ||
                m_recoder.Convert(article.substr(p, next - p), piece) != CRecoder::Result::Ok)
                break;
            p = next + lf.size();
        }
        return line;
    }

    TextEncoding m_from, m_to;
    KeyRule m_rule;
    std::size_t m_unit;
    std::size_t m_nMaxKeyword;
    bool m_bInPlace;
    bool m_bLongKeywords;
    CRecoder m_recoder;
    CRecoder m_checker;
    std::string m_recordEnd;
    std::string m_orderKey;
};

}  // namespace

bool PackSource(const PackOptions& options, ConvertProgress& progress, std::stop_token stop) {
    try {
        CSourceReader source;
        source.Open(options.input, options.encoding, options.chunkSize);
        const TextEncoding from = source.Encoding();
        const TextEncoding to = options.encoding.value_or(from);
        MdictWriteOptions writeOptions = WriteOptionsOf(options, false, to);
        const std::string styleFile = options.styleFile.value_or(StyleFileBeside(options.input));
        if (!styleFile.empty()) {
            writeOptions.styleSheet =
                StyleSheetOf(ReadTextFileUtf8(styleFile, from, Tr("标记文件")), styleFile);
            progress.AppendLog(Format(Tr("标记文件：%1"), styleFile));
        }
        const KeyRule rule{to, writeOptions.keyCaseSensitive, writeOptions.stripKey};
        progress.AppendLog(Format(Tr("读取源文件（%1）……"), EncodingLabel(from)));
        progress.ShowProgress(true);
        const unsigned workers = std::clamp(writeOptions.threads, 1u, kMaxWorkers);

        // The source is parsed and encoded in chunks on the workers; this thread reads the
        // chunks and writes the results in order to the scratch file. A source that needs
        // no recoding is only checked: the records are read back from it.
        const bool inPlace = from == to && source.InPlace();
        std::error_code timeError;
        const auto sourceTime = fs::last_write_time(options.input, timeError);
        CScratchFile scratch;
        if (!inPlace && !scratch.Create(options.output))
            throw CFileException(errno != 0 ? errno : EIO, options.output);
        const std::string recordEnd = EncodeAscii(std::string_view("\r\n\0", 3), to);
        const std::size_t endSize = inPlace ? recordEnd.size() : 0;
        auto readStored = [&](std::uint64_t position, std::size_t count, char* out) {
            if (inPlace)
                source.ReadAt(position, count, out);
            else
                scratch.ReadInto(position, count, out);
        };
        std::deque<PackedEntry> entries;
        CKeyArena arena;
        // Keywords kept beside their order keys for the key blocks (those that are their own
        // order key cost nothing more).
        std::uint64_t keywordsHeld = 0;
        auto keywordBound = [&](std::uint64_t count) {
            return options.keywordMemory == 0 ? 0 : options.keywordMemory + kKeywordBytesPerEntry * count;
        };
        {
            std::vector<std::unique_ptr<CChunkEncoder>> encoders;
            const std::size_t maxKeyword = options.longKeywords ? kMaxLongKeyword : kMaxKeyword;
            for (unsigned k = 0; k < workers; ++k) {
                encoders.push_back(std::make_unique<CChunkEncoder>(
                    from, to, rule, source.Unit(), maxKeyword, options.longKeywords, inPlace));
            }
            // Each worker reads its chunks into a buffer of its own.
            std::vector<SourceChunk> buffers(workers);
            COrderedPool<SourceChunk, ChunkResult> parse(
                workers,
                std::clamp<std::size_t>(kParseWindowBytes / options.chunkSize, 2,
                                        kJobsPerWorker * workers),
                [&](SourceChunk& chunk, unsigned worker) {
                    SourceChunk& read = buffers[worker];
                    read.offset = chunk.offset;
                    read.size = chunk.size;
                    read.last = chunk.last;
                    source.ReadChunk(read);
                    return encoders[worker]->Encode(read);
                });
            std::uint64_t line = 1;
            auto takeOne = [&] {
                const ChunkResult r = parse.Take();
                if (r.fault)
                    throw r.fault->At(line, options.input);
                line += r.lines;
                if (entries.size() + r.entries.size() >= UINT32_MAX)
                    throw PackError(Tr("源文件的词条过多"));
                const std::uint64_t base = inPlace ? r.offset : scratch.Append(r.bytes);
                std::size_t keyAt = 0;
                for (const ChunkEntry& e : r.entries) {
                    PackedEntry packed;
                    packed.position = base + e.at;
                    packed.recordSize = e.recordSize;
                    packed.keywordSize = e.keywordSize;
                    packed.keyCut = e.keyCut;
                    packed.gap = e.gap;
                    packed.keySize = e.keySize;
                    const std::string_view kept = std::string_view(r.prefixes).substr(keyAt, e.keySize);
                    keyAt += e.keySize;
                    packed.head = HeadOf(kept);
                    if (e.keywordIsKey) {
                        packed.keyword = kKeywordIsKey;
                        packed.keyAt = arena.Add(kept);
                    } else {
                        const std::string_view keyword =
                            std::string_view(r.prefixes).substr(keyAt, e.keywordSize);
                        keyAt += e.keywordSize;
                        // Kept while within the bound; the others are read again.
                        if (keywordsHeld + keyword.size() <= keywordBound(entries.size())) {
                            keywordsHeld += keyword.size();
                            packed.keyword = kKeywordAfterKey;
                            packed.keyAt = arena.Add(kept, keyword);
                        } else {
                            packed.keyAt = arena.Add(kept);
                        }
                    }
                    packed.sequence = static_cast<std::uint32_t>(entries.size());
                    entries.push_back(packed);
                }
                if (source.Size() > 0)
                    progress.SetProgressPos(static_cast<int>(40 * source.Position() / source.Size()));
            };
            SourceChunk chunk;
            while (source.NextChunk(chunk)) {
                if (stop.stop_requested())
                    return false;
                while (!parse.CanSubmit())
                    takeOne();
                parse.Submit(std::move(chunk));
                chunk = SourceChunk();
            }
            while (!parse.Empty())
                takeOne();
        }
        progress.AppendLog(Format(Tr("共%1个词条，排序……"), std::to_string(entries.size())));

        // Keys that tie on their kept bytes are compared in full, from the keyword kept in
        // memory or read again. Each sorting thread has its own scratch strings.
        struct CompareScratch {
            std::string a, b, keyA, keyB;
        };
        auto fullKey = [&](const PackedEntry& e, std::string& bytes, std::string& key) {
            if (e.keyword == kKeywordAfterKey) {
                bytes.assign(arena.At(e.keyAt + e.keySize, e.keywordSize));
            } else {
                bytes.resize(e.keywordSize);
                readStored(e.position, e.keywordSize, bytes.data());
            }
            key.clear();
            AppendOrderKey(bytes, rule, key);
        };
        auto lessWith = [&](CompareScratch& sc) {
            return [&](const PackedEntry& x, const PackedEntry& y) {
                if (x.head != y.head)
                    return x.head < y.head;
                const std::string_view kx = arena.At(x.keyAt, x.keySize);
                const std::string_view ky = arena.At(y.keyAt, y.keySize);
                int c = kx.compare(ky);
                if (c == 0 && x.keyCut && y.keyCut) {
                    fullKey(x, sc.a, sc.keyA);
                    fullKey(y, sc.b, sc.keyB);
                    c = sc.keyA.compare(sc.keyB);
                } else if (c == 0 && x.keyCut != y.keyCut) {
                    return y.keyCut;
                }
                return c != 0 ? c < 0 : x.sequence < y.sequence;
            };
        };
        {
            // The order is total (the source's order breaks ties), so the parts sorted on the
            // workers and merged in pairs give the same order as one sort.
            const std::size_t parts = entries.size() >= kParallelSortFrom ? workers : 1;
            std::vector<CompareScratch> scratches(workers);
            struct SortJob {
                std::size_t first = 0, middle = 0, last = 0;  // middle == first: a sort
            };
            const auto at = [&](std::size_t k) {
                return entries.begin() + static_cast<std::ptrdiff_t>(k);
            };
            COrderedPool<SortJob, bool> sorter(static_cast<unsigned>(parts), parts, [&](SortJob& job, unsigned worker) {
                const auto less = lessWith(scratches[worker]);
                if (job.middle == job.first)
                    std::sort(at(job.first), at(job.last), less);
                else
                    std::inplace_merge(at(job.first), at(job.middle), at(job.last), less);
                return true;
            });
            std::vector<std::size_t> bounds;
            for (std::size_t k = 0; k <= parts; ++k)
                bounds.push_back(entries.size() * k / parts);
            for (std::size_t k = 0; k < parts; ++k)
                sorter.Submit({bounds[k], bounds[k], bounds[k + 1]});
            while (!sorter.Empty())
                sorter.Take();
            while (bounds.size() > 2) {
                std::vector<std::size_t> merged;
                for (std::size_t k = 0; k + 1 < bounds.size(); k += 2) {
                    merged.push_back(bounds[k]);
                    if (k + 2 < bounds.size())
                        sorter.Submit({bounds[k], bounds[k + 1], bounds[k + 2]});
                }
                merged.push_back(bounds.back());
                while (!sorter.Empty())
                    sorter.Take();
                bounds = std::move(merged);
            }
        }

        // The blocks are planned from the sizes alone: key blocks as MdictWriter::AddKey
        // closes them, record blocks as MdictWriter::Add does (closed before a record that
        // would pass the target and after one that reaches it). The workers then make the
        // key blocks, so that the file is written up to its record blocks, and then gather
        // the records from the source or scratch file and compress them; this thread writes
        // each block straight into the output in order.
        // The scratch file's last appends go out first: the workers only read it.
        if (!inPlace)
            scratch.ReadInto(0, 0, nullptr);
        // Written as named (no output set), the file begun is removed again when the pack
        // does not end (after the writer has closed it).
        struct PartialOutput {
            std::string path;
            ~PartialOutput() {
                if (!path.empty()) {
                    std::error_code ec;
                    fs::remove(path, ec);
                }
            }
        } partial;
        MdictWriter writer(writeOptions);
        {
            const std::size_t unit = to == TextEncoding::Utf16 ? 2 : 1;
            std::vector<GatherJob> keyJobs;
            {
                GatherJob job;
                job.keys = true;
                std::size_t used = 0;
                std::uint64_t offset = 0;
                for (std::size_t k = 0; k < entries.size(); ++k) {
                    const std::size_t size = 8 + entries[k].keywordSize + unit;
                    if (used != 0 && used + size > writeOptions.keyBlockSize) {
                        job.blockEnds.push_back(k);
                        used = 0;
                        if (job.blockEnds.size() == kKeyBlocksPerJob) {
                            job.last = k;
                            keyJobs.push_back(std::move(job));
                            job = GatherJob();
                            job.keys = true;
                            job.first = k;
                            job.recordOffset = offset;
                        }
                    }
                    used += size;
                    offset += entries[k].recordSize;
                }
                if (job.first < entries.size()) {
                    job.blockEnds.push_back(entries.size());
                    job.last = entries.size();
                    keyJobs.push_back(std::move(job));
                }
            }
            std::vector<std::size_t> recordEnds;
            {
                const std::size_t target = writeOptions.recordBlockSize;
                std::uint64_t open = 0;
                for (std::size_t k = 0; k < entries.size(); ++k) {
                    if (open != 0 && open + entries[k].recordSize > target) {
                        recordEnds.push_back(k);
                        open = 0;
                    }
                    open += entries[k].recordSize;
                    if (open >= target) {
                        recordEnds.push_back(k + 1);
                        open = 0;
                    }
                }
                if (open != 0)
                    recordEnds.push_back(entries.size());
            }

            std::vector<std::unique_ptr<CBlockCompressor>> compressors;
            for (unsigned k = 0; k < workers; ++k) {
                compressors.push_back(std::make_unique<CBlockCompressor>(writeOptions.compression,
                                                                         writeOptions.level));
            }
            // Each worker's read buffer, grown as needed and never filled with zeros.
            struct ReadBuffer {
                std::unique_ptr<char[]> data;
                std::size_t size = 0;
                std::string decoded;  // the block being gathered
                std::string keyword;  // one read back from the file
                std::string orderKey;
                char* Reserve(std::size_t want) {
                    if (want > size) {
                        size = std::max(want, 2 * size);
                        data = std::make_unique_for_overwrite<char[]>(size);
                    }
                    return data.get();
                }
            };
            std::vector<ReadBuffer> buffers(workers);
            // A keyword as stored: from memory where it was kept, else from the file.
            auto keywordOf = [&](const PackedEntry& e, ReadBuffer& buffer) -> std::string_view {
                switch (e.keyword) {
                    case kKeywordIsKey:
                        return arena.At(e.keyAt, e.keySize);
                    case kKeywordAfterKey:
                        return arena.At(e.keyAt + e.keySize, e.keywordSize);
                    default:
                        break;
                }
                buffer.keyword.resize(e.keywordSize);
                readStored(e.position, e.keywordSize, buffer.keyword.data());
                return buffer.keyword;
            };
            auto indexKeyOf = [&](std::string_view keyword, ReadBuffer& buffer) {
                buffer.orderKey.clear();
                AppendOrderKey(keyword, rule, buffer.orderKey);
                return IndexKeyOf(buffer.orderKey, rule);
            };
            auto makeKeyBlocks = [&](const GatherJob& job, ReadBuffer& buffer,
                                     CBlockCompressor& compressor, GatherResult& result) {
                std::string& decoded = buffer.decoded;
                std::uint64_t offset = job.recordOffset;
                std::size_t k = job.first;
                for (const std::size_t blockEnd : job.blockEnds) {
                    decoded.clear();
                    result.counts.push_back(blockEnd - k);
                    for (const std::size_t first = k; k < blockEnd; ++k) {
                        const std::string_view keyword = keywordOf(entries[k], buffer);
                        PutBe64(decoded, offset);
                        decoded += keyword;
                        decoded.append(unit, '\0');
                        offset += entries[k].recordSize;
                        if (k == first)
                            result.firstKeys.push_back(indexKeyOf(keyword, buffer));
                        if (k + 1 == blockEnd)
                            result.lastKeys.push_back(indexKeyOf(keyword, buffer));
                    }
                    result.decoded.push_back(decoded.size());
                    result.stored.push_back(StoredBlock(decoded, compressor));
                }
            };
            auto gatherRecords = [&](const GatherJob& job, ReadBuffer& buffer,
                                     CBlockCompressor& compressor, GatherResult& result) {
                std::string& decoded = buffer.decoded;
                std::size_t k = job.first;
                for (const std::size_t blockEnd : job.blockEnds) {
                    decoded.clear();
                    while (k < blockEnd) {
                        // Entries close to each other in the file are read at once.
                        auto endOf = [&](const PackedEntry& e) {
                            return e.position + e.keywordSize + e.gap + e.recordSize - endSize;
                        };
                        const std::uint64_t start = entries[k].position;
                        std::uint64_t end = endOf(entries[k]);
                        std::size_t run = k + 1;
                        while (run < blockEnd && entries[run].position >= end &&
                               entries[run].position - end <= kReadGap) {
                            end = endOf(entries[run]);
                            ++run;
                        }
                        const auto size = static_cast<std::size_t>(end - start);
                        char* raw = buffer.Reserve(size);
                        readStored(start, size, raw);
                        for (; k < run; ++k) {
                            const PackedEntry& e = entries[k];
                            const auto p = static_cast<std::size_t>(e.position - start);
                            decoded.append(raw + p + e.keywordSize + e.gap, e.recordSize - endSize);
                            if (inPlace)
                                decoded += recordEnd;
                        }
                    }
                    result.decoded.push_back(decoded.size());
                    result.stored.emplace_back();
                    result.adlers.push_back(compressor.Compress(decoded, result.stored.back()));
                }
            };
            COrderedPool<GatherJob, GatherResult> gather(
                workers, kJobsPerWorker * workers, [&](GatherJob& job, unsigned worker) {
                    GatherResult result;
                    result.keys = job.keys;
                    if (job.keys)
                        makeKeyBlocks(job, buffers[worker], *compressors[worker], result);
                    else
                        gatherRecords(job, buffers[worker], *compressors[worker], result);
                    return result;
                });
            std::size_t taken = 0;
            std::size_t recordBlock = 0;
            bool begun = false;
            auto begin = [&] {
                if (options.outputs == nullptr)
                    partial.path = options.output;
                writer.BeginRecordBlocks(options.output, options.outputs, recordEnds.size());
                begun = true;
            };
            auto takeOne = [&] {
                const GatherResult r = gather.Take();
                if (r.keys) {
                    for (std::size_t n = 0; n < r.stored.size(); ++n) {
                        writer.AddKeyBlock(r.stored[n], r.counts[n], r.decoded[n], r.firstKeys[n],
                                           r.lastKeys[n]);
                    }
                    return;
                }
                // Every key block is in: the file is written up to its record blocks.
                if (!begun)
                    begin();
                for (std::size_t n = 0; n < r.stored.size(); ++n)
                    writer.AddRecordBlock(r.stored[n], r.adlers[n], r.decoded[n]);
                recordBlock += r.stored.size();
                taken = recordEnds[recordBlock - 1];
                progress.SetProgressPos(static_cast<int>(40 + 55 * taken / entries.size()));
            };
            auto submit = [&](GatherJob job) {
                while (!gather.CanSubmit())
                    takeOne();
                gather.Submit(std::move(job));
            };
            for (GatherJob& job : keyJobs) {
                if (stop.stop_requested())
                    return false;
                submit(std::move(job));
            }
            for (std::size_t block = 0; block < recordEnds.size(); block += kBlocksPerJob) {
                if (stop.stop_requested())
                    return false;
                GatherJob job;
                job.first = block == 0 ? 0 : recordEnds[block - 1];
                const std::size_t last = std::min(recordEnds.size(), block + kBlocksPerJob);
                job.blockEnds.assign(recordEnds.begin() + static_cast<std::ptrdiff_t>(block),
                                     recordEnds.begin() + static_cast<std::ptrdiff_t>(last));
                job.last = job.blockEnds.back();
                submit(std::move(job));
            }
            while (!gather.Empty())
                takeOne();
            if (!begun)
                begin();
        }
        scratch.Discard();
        // Records read back from the source must be those that were checked.
        if (inPlace && !timeError) {
            std::error_code ec;
            if (fs::last_write_time(options.input, ec) != sourceTime || ec)
                throw PackError(Format(Tr("源文件在打包时被改动：%1"), options.input));
        }
        writer.Finish(options.output, options.outputs);
        partial.path.clear();
        progress.SetProgressPos(100);
        progress.AppendLog(Format(Tr("写出%1：%2个词条，%3个正文块。"), options.output,
                                  std::to_string(entries.size()),
                                  std::to_string(writer.RecordBlocks().size())));
        return true;
    } catch (const PackError& e) {
        progress.AppendLog(Format(Tr("%1。"), e.what()), LogSeverity::Failure);
    } catch (const CFileException& e) {
        progress.AppendLog(Format(Tr("文件读写错误：%1（%2）。"), e.FileName(), e.ErrorText()),
                           LogSeverity::Failure);
    }
    return false;
}

namespace {

struct FolderFile {
    std::string path;     // on disk
    std::string name;     // as stored: UTF-16LE, leading backslash
    std::string orderKey;
    std::uint64_t size = 0;
};

// The regular files beneath `folder`, sorted for the archive. Links, pipes, devices and
// sockets are left out and logged; a name that cannot be stored is an error.
std::vector<FolderFile> CollectFiles(const std::string& folder, const KeyRule& rule,
                                     ConvertProgress& progress) {
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(folder, ec)))
        throw PackError(Format(Tr("不是目录：%1"), folder));
    std::vector<FolderFile> files;
    CRecoder toUtf16(TextEncoding::Utf8, TextEncoding::Utf16);
    fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec);
    if (ec)
        throw PackError(Format(Tr("目录无法读取：%1（%2）"), folder, SystemErrorText(ec.value())));
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec)
            throw PackError(Format(Tr("目录无法读取：%1（%2）"), folder, SystemErrorText(ec.value())));
        const fs::file_status status = it->symlink_status(ec);
        const std::string relative = it->path().lexically_relative(folder).generic_string();
        if (fs::is_directory(status))
            continue;
        if (fs::is_symlink(status)) {
            progress.AppendLog(Format(Tr("跳过链接（不跟随）：%1"), relative));
            continue;
        }
        if (!fs::is_regular_file(status)) {
            progress.AppendLog(Format(Tr("跳过非普通文件：%1"), relative));
            continue;
        }
        if (relative.find('\\') != std::string::npos)
            throw PackError(Format(Tr("文件名含有“\\”，无法存入资源文件：%1"), relative));
        std::string name;
        if (toUtf16.Convert("/" + relative, name) != CRecoder::Result::Ok)
            throw PackError(Format(Tr("文件名不是有效的UTF-8文本，无法存入资源文件：%1"), relative));
        for (std::size_t i = 0; i + 1 < name.size(); i += 2) {
            if (name[i] == '/' && name[i + 1] == '\0')
                name[i] = '\\';
        }
        if (name.size() >= 2 * 32768)
            throw PackError(Format(Tr("文件名过长，无法存入资源文件：%1"), relative));
        FolderFile file;
        file.path = it->path().string();
        file.name = std::move(name);
        AppendOrderKey(file.name, rule, file.orderKey);
        file.size = it->file_size(ec);
        if (ec)
            throw PackError(Format(Tr("文件无法读取：%1（%2）"), relative, SystemErrorText(ec.value())));
        if (file.size >= kMaxResource)
            throw PackError(Format(Tr("文件大于1 GiB，无法存入资源文件：%1"), relative));
        files.push_back(std::move(file));
    }
    std::stable_sort(files.begin(), files.end(), [](const FolderFile& x, const FolderFile& y) {
        return x.orderKey != y.orderKey ? x.orderKey < y.orderKey : x.name < y.name;
    });
    return files;
}

// A compressible resource that goes first in a volume, when its media would otherwise make
// blocks stored larger than they decode before a later block (see StoredWithinDecoded).
constexpr std::string_view kFillerName = "\\!lexivert-filler.bin";

// Writes files [first, last) as one archive; returns the blocks written. `filler` bytes of
// zeros go first when not 0.
std::vector<BlockSize> WriteVolume(const std::vector<FolderFile>& files, std::size_t first,
                                   std::size_t last, std::uint64_t filler,
                                   const MdictWriteOptions& writeOptions, const KeyRule& rule,
                                   const std::string& path, COutputSet* outputs,
                                   std::stop_token stop) {
    MdictWriter writer(writeOptions);
    writer.Begin(path);
    std::string buffer;
    if (filler != 0) {
        std::string name, key;
        for (const char c : kFillerName) {
            name.push_back(c);
            name.push_back('\0');
        }
        AppendOrderKey(name, rule, key);
        std::uint64_t left = filler;
        writer.AddStreamed(name, IndexKeyOf(key, rule), filler, [&](char* out, std::size_t n) {
            const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(left, n));
            std::memset(out, 0, count);
            left -= count;
            return count;
        });
    }
    for (std::size_t k = first; k < last; ++k) {
        if (stop.stop_requested())
            throw PackError(Tr("已停止"));
        const FolderFile& file = files[k];
        CLargeFile in;
        int error = 0;
        if (!in.Open(file.path, CLargeFile::modeRead, &error))
            throw PackError(Format(Tr("文件无法打开：%1（%2）"), file.path, SystemErrorText(error)));
        std::uint64_t left = file.size;
        const std::uint64_t read = writer.AddStreamed(
            file.name, IndexKeyOf(file.orderKey, rule), file.size, [&](char* out, std::size_t n) {
                const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(left, n));
                const std::size_t got = in.Read(out, count);
                left -= got;
                return got;
            });
        char probe = 0;
        if (read != file.size || in.Read(&probe, 1) != 0)
            throw PackError(Format(Tr("文件在写入时被改动：%1"), file.path));
    }
    writer.Finish(path, outputs);
    return writer.RecordBlocks();
}

// The bytes by which the blocks before the last are stored larger than they decode, at most.
std::uint64_t Shortfall(const std::vector<BlockSize>& blocks) {
    std::int64_t balance = 0;
    std::int64_t worst = 0;
    for (std::size_t k = 0; k + 1 < blocks.size(); ++k) {
        balance += static_cast<std::int64_t>(blocks[k].stored) -
                   static_cast<std::int64_t>(blocks[k].decoded);
        worst = std::max(worst, balance);
    }
    return static_cast<std::uint64_t>(worst);
}

}  // namespace

bool PackFolder(const PackOptions& options, ConvertProgress& progress, std::stop_token stop,
                std::vector<std::string>* written) {
    try {
        const MdictWriteOptions writeOptions = WriteOptionsOf(options, true, TextEncoding::Utf16);
        const KeyRule rule{TextEncoding::Utf16, writeOptions.keyCaseSensitive, false};
        const std::vector<FolderFile> files = CollectFiles(options.input, rule, progress);
        progress.AppendLog(Format(Tr("共%1个文件。"), std::to_string(files.size())));
        progress.ShowProgress(true);

        // The volumes: as many files as fit in the size bound, measured with a writer that
        // only counts (nothing is compressed for the plan).
        std::vector<std::pair<std::size_t, std::size_t>> volumes;
        std::size_t first = 0;
        if (options.splitSize != 0) {
            std::uint64_t used = 0;
            std::uint64_t names = 0;
            for (std::size_t k = 0; k < files.size(); ++k) {
                // Header, indexes and per-file costs, bounded from above.
                const std::uint64_t cost = files[k].size + files[k].size / 16 + 64 +
                                           2 * files[k].name.size() + 64;
                if (k > first && 4096 + names + used + cost > options.splitSize) {
                    volumes.emplace_back(first, k);
                    first = k;
                    used = 0;
                    names = 0;
                }
                if (4096 + cost > options.splitSize) {
                    throw PackError(Format(Tr("文件大于分卷大小，无法存入：%1"), files[k].path));
                }
                used += cost;
                names += 2 * files[k].name.size() + 32;
            }
        }
        volumes.emplace_back(first, files.size());

        for (std::size_t v = 0; v < volumes.size(); ++v) {
            const std::string path = VolumePath(options.output, v);
            std::vector<BlockSize> blocks = WriteVolume(files, volumes[v].first, volumes[v].second,
                                                        0, writeOptions, rule, path,
                                                        options.outputs, stop);
            if (!StoredWithinDecoded(blocks)) {
                // Media that does not compress: one zero-filled resource first gives the
                // blocks after it the room that GoldenDict needs.
                const std::uint64_t filler = 2 * Shortfall(blocks) + (std::uint64_t{64} << 10);
                progress.AppendLog(Format(Tr("资源不可压缩，加入填充资源%1（%2字节）以便GoldenDict读取：%3"),
                                          "“!lexivert-filler.bin”", std::to_string(filler), path),
                                   LogSeverity::Info);
                blocks = WriteVolume(files, volumes[v].first, volumes[v].second, filler,
                                     writeOptions, rule, path, options.outputs, stop);
                if (!StoredWithinDecoded(blocks))
                    throw PackError(Format(Tr("资源文件的正文块无法满足GoldenDict的要求：%1"), path));
            }
            if (written != nullptr)
                written->push_back(path);
            progress.SetProgressPos(static_cast<int>(100 * (v + 1) / volumes.size()));
            progress.AppendLog(Format(Tr("写出%1：%2个文件，%3个正文块。"), path,
                                      std::to_string(volumes[v].second - volumes[v].first),
                                      std::to_string(blocks.size())));
        }
        return true;
    } catch (const PackError& e) {
        progress.AppendLog(Format(Tr("%1。"), e.what()), LogSeverity::Failure);
    } catch (const CFileException& e) {
        progress.AppendLog(Format(Tr("文件读写错误：%1（%2）。"), e.FileName(), e.ErrorText()),
                           LogSeverity::Failure);
    }
    return false;
}

}  // namespace lexivert
