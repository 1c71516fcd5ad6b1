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

std::string Line(std::uint64_t line) {
    return Format(Tr("源文件第%1行"), std::to_string(line));
}

// Order keys of the sort, in chunks that never move (no copy of the whole as it grows).
class CKeyArena {
  public:
    std::uint64_t Add(std::string_view key) {
        if (m_chunks.empty() || m_nUsed + key.size() > kChunk) {
            m_chunks.push_back(std::make_unique<char[]>(kChunk));
            m_nUsed = 0;
        }
        std::memcpy(m_chunks.back().get() + m_nUsed, key.data(), key.size());
        const std::uint64_t at = (m_chunks.size() - 1) * kChunk + m_nUsed;
        m_nUsed += key.size();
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

// One entry of the source, in the scratch file: its keyword then its record, as stored.
struct PackedEntry {
    std::uint64_t position = 0;
    std::uint64_t keyAt = 0;
    std::uint32_t recordSize = 0;
    std::uint32_t sequence = 0;
    std::uint16_t keywordSize = 0;
    std::uint8_t keySize = 0;
    bool keyCut = false;
};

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

bool PackSource(const PackOptions& options, ConvertProgress& progress, std::stop_token stop) {
    try {
        CSourceReader source;
        source.Open(options.input, options.encoding);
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

        CScratchFile scratch;
        if (!scratch.Create(options.output))
            throw CFileException(errno != 0 ? errno : EIO, options.output);
        CRecoder recoder(from, to);
        CRecoder checker(from, TextEncoding::Utf16);
        std::deque<PackedEntry> entries;
        CKeyArena arena;
        SourceEntry entry;
        std::string keyword, article, orderKey;
        const std::string recordEnd = EncodeAscii(std::string_view("\r\n\0", 3), to);
        auto recodeError = [&](CRecoder::Result result, std::uint64_t line) {
            if (result == CRecoder::Result::Invalid) {
                return PackError(Format(Tr("%1不是有效的%2文本（可用 --encoding 指明源文件的编码）"),
                                        Line(line), EncodingLabel(from)));
            }
            return PackError(Format(Tr("%1含有无法以%2编码的字符"), Line(line), EncodingLabel(to)));
        };
        while (source.Next(entry)) {
            if (stop.stop_requested())
                return false;
            if (const auto r = recoder.Convert(entry.keyword, keyword); r != CRecoder::Result::Ok)
                throw recodeError(r, entry.keywordLine);
            if (const std::size_t limit = options.longKeywords ? kMaxLongKeyword : kMaxKeyword;
                keyword.size() >= limit) {
                throw PackError(Format(Tr("%1的关键词长%2字节，关键词应少于%3字节"),
                                       Line(entry.keywordLine), std::to_string(keyword.size()),
                                       std::to_string(limit)) +
                                (options.longKeywords ? "" : Tr("（--long-keywords 可保留更长的）")));
            }
            if (const auto r = recoder.Convert(entry.article, article); r != CRecoder::Result::Ok) {
                // The line that fails, for the message.
                const std::string lf = EncodeAscii("\n", from);
                std::uint64_t line = entry.articleLine;
                std::string piece;
                for (std::size_t p = 0; p <= entry.article.size(); ++line) {
                    std::size_t next = entry.article.find(lf, p);
                    while (next != std::string::npos && next % lf.size() != 0)
                        next = entry.article.find(lf, next + 1);
                    if (next == std::string::npos)
                        next = entry.article.size();
                    if (checker.Convert(std::string_view(entry.article).substr(p, next - p),
                                        piece) != CRecoder::Result::Ok ||
                        recoder.Convert(std::string_view(entry.article).substr(p, next - p),
                                        piece) != CRecoder::Result::Ok)
                        break;
                    p = next + lf.size();
                }
                throw recodeError(r, line);
            }
            if (entries.size() >= UINT32_MAX)
                throw PackError(Tr("源文件的词条过多"));
            orderKey.clear();
            AppendOrderKey(keyword, rule, orderKey);
            PackedEntry packed;
            packed.position = scratch.Append(keyword);
            scratch.Append(article);
            scratch.Append(recordEnd);
            packed.recordSize = static_cast<std::uint32_t>(article.size() + recordEnd.size());
            packed.keywordSize = static_cast<std::uint16_t>(keyword.size());
            packed.keyCut = orderKey.size() > kOrderPrefix;
            const std::string_view kept = std::string_view(orderKey).substr(0, kOrderPrefix);
            packed.keySize = static_cast<std::uint8_t>(kept.size());
            packed.keyAt = arena.Add(kept);
            packed.sequence = static_cast<std::uint32_t>(entries.size());
            entries.push_back(packed);
            if (entries.size() % kCheckEvery == 0 && source.Size() > 0)
                progress.SetProgressPos(static_cast<int>(40 * source.Position() / source.Size()));
        }
        progress.AppendLog(Format(Tr("共%1个词条，排序……"), std::to_string(entries.size())));

        // Keys that tie on their kept bytes are compared in full, from the scratch file.
        std::string a, b, keyA, keyB;
        auto fullKey = [&](const PackedEntry& e, std::string& bytes, std::string& key) {
            scratch.ReadAt(e.position, e.keywordSize, bytes);
            key.clear();
            AppendOrderKey(bytes, rule, key);
        };
        std::sort(entries.begin(), entries.end(), [&](const PackedEntry& x, const PackedEntry& y) {
            const std::string_view kx = arena.At(x.keyAt, x.keySize);
            const std::string_view ky = arena.At(y.keyAt, y.keySize);
            int c = kx.compare(ky);
            if (c == 0 && x.keyCut && y.keyCut) {
                fullKey(x, a, keyA);
                fullKey(y, b, keyB);
                c = keyA.compare(keyB);
            } else if (c == 0 && x.keyCut != y.keyCut) {
                return y.keyCut;
            }
            return c != 0 ? c < 0 : x.sequence < y.sequence;
        });

        MdictWriter writer(writeOptions);
        writer.Begin(options.output);
        std::string bytes;
        std::uint64_t done = 0;
        for (const PackedEntry& e : entries) {
            if (++done % kCheckEvery == 0) {
                if (stop.stop_requested())
                    return false;
                progress.SetProgressPos(static_cast<int>(40 + 55 * done / entries.size()));
            }
            scratch.ReadAt(e.position, e.keywordSize + std::size_t{e.recordSize}, bytes);
            const std::string_view kw = std::string_view(bytes).substr(0, e.keywordSize);
            orderKey.clear();
            AppendOrderKey(kw, rule, orderKey);
            writer.Add(kw, IndexKeyOf(orderKey, rule),
                       std::string_view(bytes).substr(e.keywordSize));
        }
        scratch.Discard();
        writer.Finish(options.output, options.outputs);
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
