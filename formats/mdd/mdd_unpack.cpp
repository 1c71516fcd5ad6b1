// SPDX-License-Identifier: GPL-3.0-or-later
// Unpacking of resource archives into a folder of files, standalone or as the res/ folder
// beside a StarDict dictionary.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/records.h"
#include "formats/zip_writer.h"
#include "formats/stardict/beside_files.h"
#include "io/large_file.h"
#include "io/output_set.h"
#include "io/i18n.h"
#include "io/safe_file.h"
#include "io/system_error.h"
#include "formats/formats.h"
#include "formats/keyed_hash.h"
#include "reader/mdx_reader.h"
#include "text/archive_name.h"
#include "text/encoding.h"
#include "text/log_text.h"
#include "text/resource_links.h"

namespace lexivert {

namespace {

namespace fs = std::filesystem;

// The keyed hash of a file name (formats/keyed_hash.h).
std::size_t NameKey(const std::string& name) {
    return static_cast<std::size_t>(KeyedHash(name));
}

// Bytes written between two looks at the stop request.
constexpr std::size_t kWriteChunk = std::size_t{4} << 20;

// Style sheets kept with their text for NAME.css and to follow their references: at most
// this many, of at most this size each.
constexpr std::size_t kMaxSheets = 256;
constexpr std::uint64_t kMaxSheetBytes = std::uint64_t{4} << 20;
// And of at most this size together: a dictionary's sheets are a few kilobytes as a rule.
constexpr std::uint64_t kMaxSheetsBytes = std::uint64_t{32} << 20;

// Whether `sheets` may take one more sheet of `size` bytes.
bool RoomForSheet(const StyleSheets& sheets, std::uint64_t size) {
    if (sheets.size() >= kMaxSheets || size > kMaxSheetBytes) {
        return false;
    }
    std::uint64_t total = size;
    for (const auto& [name, text] : sheets) {
        total += text.size();
    }
    return total <= kMaxSheetsBytes;
}

// Lines of one kind that are shown one by one before only their count is.
constexpr std::uint64_t kShownLines = 20;

std::string CreateFailedLine(std::uint64_t number, const std::string& path,
                             const std::string& reason) {
    return Format(Tr("第%1项文件创建失败：%2（%3）。"), LogNumber(number), EscapeControls(path),
                  reason);
}

// The path beneath the target folder of an archive entry's stored name: false with `reason`
// when the name may not be unpacked (see SplitEntryName); `escaped` tells whether the name
// had to be escaped (see ArchiveFileName).
bool RelativePathOf(const char* key, TextEncoding encoding, std::vector<std::string>& parts,
                    std::string& name, std::string& relative, bool& escaped, std::string& reason) {
    escaped = ArchiveFileName(key, encoding, name);
    relative.clear();
    if (!SplitEntryName(name, parts, reason)) {
        return false;
    }
    for (const std::string& part : parts) {
        relative += (relative.empty() ? "" : "/") + part;
    }
    return true;
}

// Where an unpack puts its files: a folder (each file staged beside its name) or a zip.
class CResourceSink {
  public:
    virtual ~CResourceSink() = default;
    // The folder or the zip, for the log.
    virtual const std::string& Path() const = 0;
    // Whether a file the run has written keeps its place against a later one of its name
    // (a zip cannot replace an entry; the unpack then takes the volumes last first).
    virtual bool FirstWins() const = 0;
    // Starts the file `parts`; false with `reason` (and StoodAlready() when a file stands
    // there and `replace` is off).
    virtual bool Begin(const std::vector<std::string>& parts, bool replace, std::string& reason) = 0;
    // Its length, once known, before its data.
    virtual void Start(std::uint64_t size) = 0;
    virtual bool Write(const void* data, std::size_t count, std::string& reason) = 0;
    virtual bool Commit(std::string& reason) = 0;
    // Drops the file begun.
    virtual void Discard() = 0;
    virtual bool StoodAlready() const = 0;
};

class CFolderSink final : public CResourceSink {
  public:
    explicit CFolderSink(CTargetFolder& folder) : m_folder(folder) {}
    const std::string& Path() const override { return m_folder.Path(); }
    bool FirstWins() const override { return false; }
    bool Begin(const std::vector<std::string>& parts, bool replace, std::string& reason) override {
        m_file = std::make_unique<CStagedFile>();
        return m_file->Create(m_folder, parts, reason,
                              replace ? CStagedFile::Existing::Replace : CStagedFile::Existing::Keep);
    }
    void Start(std::uint64_t /*size*/) override {}
    bool Write(const void* data, std::size_t count, std::string& reason) override {
        return m_file->Write(data, count, reason);
    }
    bool Commit(std::string& reason) override { return m_file->Commit(reason); }
    void Discard() override { m_file.reset(); }
    bool StoodAlready() const override { return m_file && m_file->StoodAlready(); }

  private:
    CTargetFolder& m_folder;
    std::unique_ptr<CStagedFile> m_file;
};

// Entries of res.zip. A failure of the zip throws (CFileException) and ends the run, so that
// a damaged zip is never put in place; an entry is begun only once its data is at hand, so
// that a file that cannot be read leaves nothing in the zip.
class CZipSink final : public CResourceSink {
  public:
    explicit CZipSink(ZipWriter& zip) : m_zip(zip) {}
    const std::string& Path() const override { return m_zip.Path(); }
    bool FirstWins() const override { return true; }
    bool Begin(const std::vector<std::string>& parts, bool /*replace*/,
               std::string& /*reason*/) override {
        m_name.clear();
        for (const std::string& part : parts) {
            m_name += (m_name.empty() ? "" : "/") + part;
        }
        m_bStarted = false;
        return true;
    }
    void Start(std::uint64_t size) override {
        m_zip.Begin(m_name, size);
        m_bStarted = true;
        m_nSize = size;
        m_nDone = 0;
    }
    bool Write(const void* data, std::size_t count, std::string& /*reason*/) override {
        if (count > m_nSize - m_nDone) {
            throw CFileException(EIO, m_zip.Path());  // a file grew while it was copied
        }
        m_zip.Write(std::string_view(static_cast<const char*>(data), count));
        m_nDone += count;
        return true;
    }
    bool Commit(std::string& /*reason*/) override {
        if (!m_bStarted) {
            Start(0);
        }
        if (m_nDone != m_nSize) {
            throw CFileException(EIO, m_zip.Path());  // a file shrank while it was copied
        }
        m_zip.End();
        m_bStarted = false;
        return true;
    }
    // Only a stop or a failed write, both of which end the run, leave an entry begun.
    void Discard() override { m_bStarted = false; }
    bool StoodAlready() const override { return false; }

  private:
    ZipWriter& m_zip;
    std::string m_name;
    bool m_bStarted = false;
    std::uint64_t m_nSize = 0;
    std::uint64_t m_nDone = 0;
};

class CArchiveUnpacker {
  public:
    // `written` holds the files written into `sink` earlier in the run (by the hash of
    // their names): these may be replaced even when existing files are to be kept, or, when
    // the first written wins, are passed over.
    CArchiveUnpacker(ConvertContext& context, CResourceSink& sink,
                     std::unordered_set<std::size_t>& written)
        : m_context(context),
          m_reader(context.reader),
          m_folder(sink),
          m_nStreamEnd(RecordStreamLength(context.reader)),
          m_written(written) {
        m_names.reserve(
            static_cast<std::size_t>(std::min<std::uint64_t>(context.entryCount, 1u << 20)));
    }

    // The style sheets written are kept in `sheets` with their text (see kMaxSheets).
    void KeepStyleSheets(StyleSheets* sheets) { m_sheets = sheets; }
    std::uint64_t Written() const { return m_nWritten; }
    std::uint64_t ReadFailed() const { return m_nReadFailed; }
    std::uint64_t WriteFailed() const { return m_nWriteFailed; }
    std::uint64_t Kept() const { return m_nKept; }
    bool AllWritten() const { return m_nReadFailed == 0 && m_nWriteFailed == 0 && m_nKept == 0; }

    // Every entry in archive order; false when a stop ended the walk. Of the entries of one
    // name only the last is written (it would replace the others), or, when its data cannot
    // be read, the one before it.
    bool Run() {
        if (!Survey()) {
            return false;
        }
        for (std::uint64_t i = 0; i < m_context.entryCount; ++i) {
            const Outcome outcome = ExtractEntry(i, false);
            if (!Count(outcome)) {
                return false;
            }
            if (outcome == Outcome::ReadFailed && m_nFallback != kNone &&
                !Count(ExtractEntry(m_nFallback, true))) {
                return false;
            }
            if (outcome == Outcome::Written) {
                StepProgress(m_context, i);
            }
            if (StopRequested(m_context)) {
                return false;
            }
        }
        return true;
    }

  private:
    enum class Outcome { Written, Superseded, ReadFailed, WriteFailed, Kept, Stopped };
    static constexpr std::uint64_t kNone = ~std::uint64_t{0};

    // False for a stop.
    bool Count(Outcome outcome) {
        switch (outcome) {
            case Outcome::Written:
                ++m_nWritten;
                break;
            case Outcome::Superseded:
                break;
            case Outcome::ReadFailed:
                ++m_nReadFailed;
                break;
            case Outcome::WriteFailed:
                ++m_nWriteFailed;
                break;
            case Outcome::Kept:
                ++m_nKept;
                break;
            case Outcome::Stopped:
                return false;
        }
        return true;
    }

    // The last two entries of one name.
    struct Occurrence {
        std::uint64_t last = kNone;
        std::uint64_t prior = kNone;
    };

    // One walk of the names before any file is written: where each name comes last, and
    // the log of names that repeat or had to be escaped (the first few one by one, then
    // their count). An entry whose name cannot be read or used is passed over quietly: the
    // unpack reports it. False when a stop ended the walk.
    bool Survey() {
        ConvertProgress& progress = m_context.progress;
        std::uint64_t repeats = 0, escapes = 0;
        std::string name, relative, reason;
        for (std::uint64_t i = 0; i < m_context.entryCount; ++i) {
            if (i % 4096 == 4095 && StopRequested(m_context)) {
                return false;
            }
            std::uint64_t offset = 0;
            const char* key = m_reader.GetKeyword(i, offset);
            bool escaped = false;
            if (key == nullptr ||
                !RelativePathOf(key, m_context.encoding, m_parts, name, relative, escaped, reason)) {
                continue;
            }
            const std::string path = m_folder.Path() + "/" + relative;
            if (escaped && ++escapes <= kShownLines) {
                progress.AppendLog(Format(Tr("第%1项的文件名无法原样写出，已转义为：%2"),
                                          LogNumber(i + 1), EscapeControls(path)));
            }
            auto [at, added] = m_names.try_emplace(NameKey(relative));
            if (!added && ++repeats <= kShownLines) {
                progress.AppendLog(Format(Tr("第%1项与前面的文件同名，以后者为准：%2"),
                                          LogNumber(i + 1), EscapeControls(path)));
            }
            at->second.prior = at->second.last;
            at->second.last = i;
        }
        if (escapes > kShownLines) {
            progress.AppendLog(Format(Tr("文件名经转义的共有%1项。"), LogNumber(escapes)));
        }
        if (repeats > kShownLines) {
            progress.AppendLog(Format(Tr("与前面的文件同名的共有%1项。"), LogNumber(repeats)));
        }
        return true;
    }

    // Length of the data of entry `index` at `offset`, whose key block reported a length of
    // 0: up to where the next entry's data begins, or the end of the record stream for the
    // last entry. Returns false when that end is unknown (the reader then takes the rest of
    // the record block).
    bool DataLength(std::uint64_t index, std::uint64_t offset, std::uint64_t& length) {
        std::uint64_t end = m_nStreamEnd;
        if (index + 1 < m_context.entryCount) {
            // Quiet: the next entry reports its own failure.
            const char* next = m_reader.GetKeyword(index + 1, end);
            if (next == nullptr) {
                return false;
            }
        }
        if (end < offset) {
            return false;
        }
        length = end - offset;
        return true;
    }

    // Never beyond the record block that holds `offset`.
    void ClampToBlock(std::uint64_t offset, std::uint64_t& length) const {
        std::uint64_t position = 0;
        std::int64_t block = m_reader.FindRecordBlock(offset, position);
        if (block >= 0) {
            std::uint64_t size =
                m_reader.GetRecordBlockDecodedSize(static_cast<std::uint64_t>(block));
            length = std::min(length, size > position ? size - position : 0);
        }
    }

    Outcome Fail(const std::string& line, Outcome outcome = Outcome::WriteFailed) {
        m_context.progress.AppendLog(line, LogSeverity::Failure);
        return outcome;
    }

    // A file that could not be put in place: kept because it stood already, or a failure.
    Outcome NotCreated(const CResourceSink& file, std::uint64_t i, const std::string& path,
                       const std::string& reason) {
        if (file.StoodAlready()) {
            return Fail(Format(Tr("%1：%2"), Tr(kStoodAlreadyReason.data()), EscapeControls(path)), Outcome::Kept);
        }
        return Fail(CreateFailedLine(i + 1, path, reason));
    }

    // Entry `i`, unless a later one of its name replaces it; `fallback`: written all the same,
    // since the last one of its name could not be read.
    Outcome ExtractEntry(std::uint64_t i, bool fallback) {
        m_nFallback = kNone;
        std::uint64_t offset = 0, length = 0;
        const char* key = m_reader.GetKeyword(i, offset, length);
        if (key == nullptr) {
            NoticeLookupFault(m_reader, m_context.notice);
            return Fail(KeywordFailedLine(i + 1), Outcome::ReadFailed);
        }
        // Names are UTF-16 in every archive; a header that names another encoding is followed.
        std::string name, relative, reason;
        bool escaped = false;
        if (!RelativePathOf(key, m_context.encoding, m_parts, name, relative, escaped, reason)) {
            return Fail(CreateFailedLine(i + 1, m_folder.Path() + "/" + name, reason));
        }
        const std::size_t hash = NameKey(relative);
        if (m_folder.FirstWins() && m_written.count(hash) != 0) {
            return Outcome::Superseded;  // a later volume's file of this name is in the zip
        }
        const auto occurrence = m_names.find(hash);
        if (!fallback && occurrence != m_names.end()) {
            if (occurrence->second.last != i) {
                return Outcome::Superseded;
            }
            m_nFallback = occurrence->second.prior;
        }
        const std::string path = m_folder.Path() + "/" + relative;

        bool known = true;
        if (length == 0) {
            known = DataLength(i, offset, length);
        }
        if (known) {
            ClampToBlock(offset, length);
        }
        // A file that stands already is kept unless the run may replace it or wrote it itself.
        const bool replace = m_context.options.replaceExisting || m_written.count(hash) != 0;
        CResourceSink& file = m_folder;
        std::optional<std::string> sheet;
        if (!file.Begin(m_parts, replace, reason)) {
            return NotCreated(file, i, path, reason);
        }
        if (!(known && length == 0 && offset <= m_nStreamEnd)) {
            if (!known) {
                length = 0;
            }
            const char* data = m_reader.GetRecord(offset, length);
            if (data == nullptr) {
                NoticeLookupFault(m_reader, m_context.notice);
                file.Discard();
                return Fail(RecordFailedLine(i + 1), Outcome::ReadFailed);
            }
            file.Start(length);
            if (m_sheets != nullptr && IsStyleSheetName(relative) &&
                RoomForSheet(*m_sheets, length)) {
                sheet.emplace(data, static_cast<std::size_t>(length));
            }
            for (std::uint64_t done = 0; done < length;) {
                const std::size_t count =
                    static_cast<std::size_t>(std::min<std::uint64_t>(length - done, kWriteChunk));
                if (!file.Write(data + done, count, reason)) {
                    file.Discard();
                    return Fail(CreateFailedLine(i + 1, path, reason));
                }
                done += count;
                if (done < length && StopRequested(m_context)) {
                    file.Discard();
                    return Outcome::Stopped;
                }
            }
        }
        if (!file.Commit(reason)) {
            return NotCreated(file, i, path, reason);
        }
        m_written.insert(hash);
        if (sheet) {
            (*m_sheets)[relative] = std::move(*sheet);
        }
        return Outcome::Written;
    }

    ConvertContext& m_context;
    CMdxReader& m_reader;
    CResourceSink& m_folder;
    std::uint64_t m_nStreamEnd = 0;
    std::unordered_set<std::size_t>& m_written;
    StyleSheets* m_sheets = nullptr;
    std::uint64_t m_nWritten = 0;
    std::uint64_t m_nReadFailed = 0;
    std::uint64_t m_nWriteFailed = 0;
    std::uint64_t m_nKept = 0;
    std::vector<std::string> m_parts;
    // Of each name (by its hash, so that a large archive costs a few bytes per name).
    std::unordered_map<std::size_t, Occurrence> m_names;
    // The entry to write when the last one of its name cannot be read.
    std::uint64_t m_nFallback = kNone;
};

// Unpacks the archive of `context` into `folder`; when some file could not be read or
// written, or was kept, ends with a summary line and a box. False when a stop ended it or
// some file was not written. `written`: see CArchiveUnpacker.
bool UnpackInto(ConvertContext& context, CResourceSink& folder,
                std::unordered_set<std::size_t>& written, StyleSheets* sheets = nullptr) {
    ConvertProgress& progress = context.progress;
    CArchiveUnpacker unpacker(context, folder, written);
    unpacker.KeepStyleSheets(sheets);
    if (!unpacker.Run()) {
        return false;
    }
    if (unpacker.AllWritten()) {
        return true;
    }
    std::string line =
        Format(Tr("解包到%1：%2个文件已写出"), EscapeControls(folder.Path()), LogNumber(unpacker.Written()));
    if (unpacker.Kept() != 0) {
        line += Format(Tr("，%1个已有的文件未替换"), LogNumber(unpacker.Kept()));
    }
    if (unpacker.ReadFailed() != 0) {
        line += Format(Tr("，%1个文件读取失败"), LogNumber(unpacker.ReadFailed()));
    }
    if (unpacker.WriteFailed() != 0) {
        line += Format(Tr("，%1个文件写出失败"), LogNumber(unpacker.WriteFailed()));
    }
    line += Tr("。");
    progress.AppendLog(line, LogSeverity::Failure);
    progress.ShowMessage(line);
    return false;
}

// The style sheet and script of the input's name beside it (NAME.css, NAME.js): articles
// link them by their bare names, which StarDict readers look up in res/.
std::vector<std::string> BesideResources(const std::string& inputPath) {
    const fs::path input(inputPath);
    std::vector<std::string> files;
    std::error_code ec;
    for (const char* suffix : {".css", ".js"}) {
        const fs::path path = input.parent_path() / (input.stem().string() + suffix);
        if (fs::is_regular_file(path, ec)) {
            files.push_back(path.string());
        }
    }
    return files;
}

// The files beside the input that articles name by a relative path no archive file answers
// (`misses`), with that path: only regular files inside the input's folder (no link on the
// way out of it), never the input or its archives.
std::vector<std::pair<std::string, std::string>> ReferencedBesideFiles(
    const std::string& inputPath, const std::vector<std::string>& misses) {
    std::vector<std::pair<std::string, std::string>> files;
    std::error_code ec;
    fs::path parent = fs::path(inputPath).parent_path();
    if (parent.empty()) {
        parent = ".";
    }
    const fs::path folder = fs::weakly_canonical(fs::absolute(parent, ec), ec);
    if (ec) {
        return files;
    }
    std::string prefix = folder.string();
    if (!prefix.ends_with('/')) {
        prefix += '/';
    }
    std::vector<std::string> parts;
    std::string reason;
    for (const std::string& miss : misses) {
        if (!SplitEntryName(miss, parts, reason)) {
            continue;
        }
        const fs::path path = folder / miss;
        const fs::path real = fs::weakly_canonical(path, ec);
        if (ec || !fs::is_regular_file(fs::symlink_status(path, ec)) ||
            real.string().rfind(prefix, 0) != 0) {
            continue;
        }
        const std::string extension = real.extension().string();
        if (IsSameFile(real.string(), inputPath) || extension == ".mdd" ||
            extension == ".mdx") {
            continue;
        }
        files.emplace_back(path.string(), miss);
    }
    return files;
}

// The text of the regular file `path` when `sheets` has room for it.
std::optional<std::string> ReadStyleSheet(const std::string& path, const StyleSheets& sheets) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        return std::nullopt;
    }
    struct stat st {};
    std::optional<std::string> text;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        RoomForSheet(sheets, static_cast<std::uint64_t>(st.st_size))) {
        text.emplace(static_cast<std::size_t>(st.st_size), '\0');
        std::size_t done = 0;
        while (done < text->size()) {
            const ssize_t got = ::read(fd, text->data() + done, text->size() - done);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                break;
            }
            done += static_cast<std::size_t>(got);
        }
        text->resize(done);
    }
    ::close(fd);
    return text;
}

// Follows the @import and url() references of the style sheets: those of the archives
// (in `sheets` already) and those among the files beside the input to be copied
// (`beside`, whose text is added to `sheets`). A file they name that no archive holds
// (`written`) is added to `beside` under the rules of the files that articles name, and a
// style sheet among them is followed in turn, at most kMaxImportDepth deep.
void FollowStyleSheets(const std::string& inputPath,
                       std::vector<std::pair<std::string, std::string>>& beside,
                       const std::unordered_set<std::size_t>& written, StyleSheets& sheets) {
    constexpr int kMaxImportDepth = 8;
    std::vector<std::pair<std::string, int>> queue;  // a path inside res/, its depth
    std::unordered_set<std::string> queued;
    auto enqueue = [&](const std::string& path, int depth) {
        if (queued.size() < kMaxSheets && queued.insert(path).second) {
            queue.emplace_back(path, depth);
        }
    };
    for (const auto& [path, name] : beside) {
        if (IsStyleSheetName(name)) {
            if (std::optional<std::string> text = ReadStyleSheet(path, sheets)) {
                sheets[name] = std::move(*text);
            }
        }
    }
    for (const auto& [name, text] : sheets) {
        enqueue(name, 0);
    }
    std::unordered_set<std::string> besideNames;
    for (const auto& file : beside) {
        besideNames.insert(file.second);
    }
    for (std::size_t next = 0; next < queue.size(); ++next) {
        const auto [sheet, depth] = queue[next];
        const auto text = sheets.find(sheet);
        if (text == sheets.end()) {
            continue;
        }
        std::vector<std::string> named;
        for (const CssReference& ref : CssReferences(text->second)) {
            if (std::optional<std::string> path = CssReferencePath(sheet, ref.value)) {
                named.push_back(std::move(*path));
            }
        }
        for (const std::string& path : named) {
            const bool archived = written.count(NameKey(path)) != 0;
            if (!archived && besideNames.count(path) == 0) {
                // Inside the input's folder, a regular file, no dictionary or archive.
                for (auto& file : ReferencedBesideFiles(inputPath, {path})) {
                    besideNames.insert(file.second);
                    if (IsStyleSheetName(path)) {
                        if (std::optional<std::string> css = ReadStyleSheet(file.first, sheets)) {
                            sheets[path] = std::move(*css);
                        }
                    }
                    beside.push_back(std::move(file));
                }
            }
            if (IsStyleSheetName(path) && depth < kMaxImportDepth) {
                enqueue(path, depth + 1);
            }
        }
    }
}

// Copies `files` (each a path and its name in the folder, '/'-separated) into `sink`,
// unless an archive has put a file of that name there. Only a regular file is read (a link
// put in its place since it was chosen is refused). False, after a failure line, when one
// is not written.
bool CopyBesideResources(ConvertContext& context, CResourceSink& sink,
                         const std::vector<std::pair<std::string, std::string>>& files,
                         std::unordered_set<std::size_t>& written) {
    bool all = true;
    std::vector<char> buffer(std::size_t{1} << 16);
    for (const auto& [path, name] : files) {
        if (written.count(NameKey(name)) != 0) {
            continue;  // the archive's file of that name stands
        }
        const std::string target = sink.Path() + "/" + name;
        std::string reason;
        std::vector<std::string> parts;
        if (!SplitEntryName(name, parts, reason)) {
            continue;
        }
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        struct stat st {};
        bool done = fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
        if (fd < 0) {
            reason = SystemErrorText(errno);
        } else if (!done) {
            reason = Tr("不是普通文件");
        }
        done = done && sink.Begin(parts, context.options.replaceExisting, reason);
        // The length it had when opened: what is added while it is copied is left out.
        std::uint64_t left = done ? static_cast<std::uint64_t>(st.st_size) : 0;
        if (done) {
            sink.Start(left);
        }
        while (done) {
            const ssize_t got =
                left == 0 ? 0
                          : ::read(fd, buffer.data(),
                                   static_cast<std::size_t>(
                                       std::min<std::uint64_t>(buffer.size(), left)));
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                if (got < 0) {
                    reason = SystemErrorText(errno);
                    sink.Discard();
                }
                done = got == 0 && sink.Commit(reason);
                break;
            }
            left -= static_cast<std::uint64_t>(got);
            done = sink.Write(buffer.data(), static_cast<std::size_t>(got), reason);
            if (!done) {
                sink.Discard();
            }
        }
        if (fd >= 0) {
            ::close(fd);
        }
        if (!done) {
            context.progress.AppendLog(
                sink.StoodAlready() ? Format(Tr("%1：%2"), Tr(kStoodAlreadyReason.data()), target)
                : reason.empty()    ? Format(Tr("资源文件复制错误：%1。"), target)
                                    : Format(Tr("资源文件复制错误：%1（%2）。"), target, reason),
                LogSeverity::Failure);
            all = false;
            continue;
        }
        written.insert(NameKey(name));
        context.progress.AppendLog(Format(Tr("已复制%1到%2。"), path, target));
    }
    return all;
}

}  // namespace

std::vector<std::string> ResourceArchives(const std::string& inputPath) {
    const fs::path input(inputPath);
    const fs::path base = input.parent_path() / input.stem();
    std::vector<std::string> archives;
    std::error_code ec;
    for (int volume = 0;; ++volume) {
        const std::string path =
            base.string() + (volume == 0 ? std::string() : "." + std::to_string(volume)) + ".mdd";
        if (!fs::is_regular_file(path, ec)) {
            if (volume == 0) {
                continue;  // a dictionary may have numbered volumes only
            }
            break;
        }
        archives.push_back(path);
    }
    return archives;
}

void CollectResourceNames(const ConvertContext& context, ResourceNames& names) {
    if (!context.options.resources) {
        return;
    }
    // Links that no archive file answers may name files beside the dictionary: looked for
    // only when something other than dictionaries and archives stands beside it.
    fs::path folder = fs::path(context.options.inputPath).parent_path();
    if (folder.empty()) {
        folder = ".";
    }
    std::error_code ec;
    std::size_t looked = 0;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end && looked < 10000;
         it.increment(ec), ++looked) {
        const std::string extension = it->path().extension().string();
        if (extension != ".mdx" && extension != ".mdd" && extension != ".MDX" &&
            extension != ".MDD") {
            names.CollectMisses(true);
            break;
        }
    }
    std::vector<std::string> parts;
    std::string reason, file, relative;
    for (const std::string& path : ResourceArchives(context.options.inputPath)) {
        CMdxReader reader;
        if (!reader.Open(path)) {
            continue;
        }
        for (std::uint64_t i = 0; i < reader.GetEntryCount(); ++i) {
            std::uint64_t offset = 0, length = 0;
            const char* key = reader.GetKeyword(i, offset, length);
            if (key == nullptr || (i % 4096 == 4095 && StopRequested(context))) {
                break;  // the unpack reports a failure, the run a stop
            }
            // Articles name the file as their text decodes; it is unpacked as its own path.
            bool escaped = false;
            if (!RelativePathOf(key, reader.GetEncoding(), parts, file, relative, escaped, reason)) {
                continue;
            }
            names.Add(escaped ? ToUtf8Text(key, reader.GetEncoding(), ScriptOptions{false, false})
                              : file,
                      relative);
        }
        reader.Close();
    }
}

bool ExtractMdd(ConvertContext& context) {
    ConvertProgress& progress = context.progress;
    progress.AppendLog(Format(Tr("该词典为mdd资源文件，共有%1个文件。"), LogNumber(context.entryCount)));
    progress.ShowProgress(true);
    progress.ShowProgressText(true);

    const ConvertOptions& options = context.options;
    COutputSet named;  // outside a run: files are staged all the same
    COutputSet& outputs = context.outputs ? *context.outputs : named;
    outputs.Protect(options.inputPath);
    CTargetFolder folder(outputs);
    std::string reason;
    bool opened = false;
    if (!options.unpackDir.empty()) {
        opened = folder.OpenNamed(options.unpackDir, reason);
    } else {
        // Beside the archive, named like it without ".mdd"; this folder may not be a link.
        const fs::path input = fs::path(options.inputPath);
        const std::string file = input.filename().string();
        const std::string stem = file.size() > 4 ? file.substr(0, file.size() - 4) : std::string();
        if (stem.empty()) {
            progress.AppendLog(Format(Tr("资源文件“%1”没有主文件名，无法得出解包文件夹的名称；请指定输出文件夹。"),
                                      options.inputPath),
                               LogSeverity::Failure);
            return false;
        }
        opened = folder.OpenDerived(input.parent_path().string(), stem, reason);
    }
    if (!opened) {
        progress.AppendLog(folder.Busy()
                               ? Format(Tr("解包文件夹正由另一个转化写入：%1。"), EscapeControls(folder.Path()))
                               : Format(Tr("解包文件夹创建失败：%1（%2）。"), EscapeControls(folder.Path()),
                                        reason),
                           LogSeverity::Failure);
        return false;
    }
    std::unordered_set<std::size_t> written;
    CFolderSink sink(folder);
    return UnpackInto(context, sink, written);
}

bool UnpackResources(ConvertContext& context, StyleSheets* sheets) {
    const ConvertOptions& options = context.options;
    ConvertProgress& progress = context.progress;
    if (!options.resources) {
        return true;
    }
    const std::vector<std::string> archives = ResourceArchives(options.inputPath);
    std::vector<std::pair<std::string, std::string>> beside;
    for (const std::string& path : BesideResources(options.inputPath)) {
        beside.emplace_back(path, fs::path(path).filename().string());
    }
    if (context.resourceNames != nullptr) {
        for (auto& file : ReferencedBesideFiles(options.inputPath, context.resourceNames->Misses())) {
            if (std::none_of(beside.begin(), beside.end(),
                             [&](const auto& known) { return known.second == file.second; })) {
                beside.push_back(std::move(file));
            }
        }
    }
    if (archives.empty() && beside.empty()) {
        return true;  // a dictionary without resources: nothing to say
    }

    COutputSet named;  // outside a run: each file is put in place when written
    COutputSet& outputs = context.outputs ? *context.outputs : named;
    outputs.Protect(options.inputPath);
    const fs::path output(options.outputPath);
    std::unique_ptr<CResourceSink> sink;
    ZipWriter zip;
    std::vector<std::string> order = archives;
    if (options.resZip) {
        const fs::path zipPath = output.parent_path() / "res.zip";
        std::error_code ec;
        const fs::path res = output.parent_path() / "res";
        if (fs::is_directory(fs::symlink_status(res, ec))) {
            progress.AppendLog(
                Format(Tr("资源写入res.zip，已有的res/文件夹未改动：%1。"), res.string()));
        }
        const fs::file_status standing = fs::symlink_status(zipPath, ec);
        if (!options.replaceExisting && !ec && fs::exists(standing)) {
            progress.AppendLog(Format(Tr("%1：%2"), Tr(kStoodAlreadyReason.data()), zipPath.string()),
                               LogSeverity::Failure);
            return false;
        }
        // As one output of the run: under a temporary name, listed in the lock, put in place
        // with the dictionary. Every entry is stored: GoldenDict (1.5) finds nothing in a
        // streamed deflated entry, and the pictures and sounds that make up most of a
        // dictionary's files are compressed already.
        if (!zip.Create(zipPath.string(), context.outputs,
                        ZipWriter::Options{.stored = true, .failuresAsFile = true})) {
            progress.AppendLog(Format(Tr("资源文件创建失败：%1。"), zipPath.string()),
                               LogSeverity::Failure);
            return false;
        }
        sink = std::make_unique<CZipSink>(zip);
        // A zip keeps the first entry of a name: the last volume, which wins, goes first.
        std::reverse(order.begin(), order.end());
    } else {
        // Within a run the files wait under their temporary names, and the folder stays
        // locked, until the dictionary is committed with them: a stop leaves res/ as it was.
        CTargetFolder& folder = outputs.AddFolder();
        if (context.outputs) {
            folder.StageUntilCommit();
        }
        std::string reason;
        if (!folder.OpenDerived(output.parent_path().string(), "res", reason)) {
            progress.AppendLog(folder.Busy()
                                   ? Format(Tr("资源文件夹正由另一个转化写入：%1。"), folder.Path())
                                   : Format(Tr("资源文件夹创建失败：%1（%2）。"), folder.Path(), reason),
                               LogSeverity::Failure);
            return false;
        }
        sink = std::make_unique<CFolderSink>(folder);
        std::error_code ec;
        const fs::path zipPath = output.parent_path() / "res.zip";
        if (fs::exists(fs::symlink_status(zipPath, ec))) {
            progress.AppendLog(
                Format(Tr("资源写入res/，已有的res.zip未改动：%1。"), zipPath.string()));
        }
    }
    std::unordered_set<std::size_t> written;  // a later volume replaces an earlier one's files
    StyleSheets local;
    StyleSheets& found = sheets != nullptr ? *sheets : local;
    bool allWritten = true;
    for (const std::string& path : order) {
        CMdxReader reader;
        if (!reader.Open(path)) {
            NoticeOpenFault(reader, context.notice);
            progress.AppendLog(Format(Tr("资源文件打开错误：%1（%2）。"), path, reader.GetOpenErrorText()),
                               LogSeverity::Failure);
            allWritten = false;
            continue;
        }
        outputs.Protect(path);
        ConvertContext archive{
            options,  reader,      reader.GetEntryCount(), reader.GetEncoding(), nullptr,
            progress, context.stop};
        archive.notice = context.notice;
        archive.outputs = &outputs;
        progress.AppendLog(Format(Tr("解包资源文件%1（共有%2个文件）到%3。"), path,
                                  LogNumber(archive.entryCount), sink->Path()));
        if (!UnpackInto(archive, *sink, written, &found)) {
            if (StopRequested(context)) {
                return false;
            }
            allWritten = false;
        }
        reader.Close();
    }
    FollowStyleSheets(options.inputPath, beside, written, found);
    const bool copied = CopyBesideResources(context, *sink, beside, written);
    if (options.resZip) {
        zip.Close();
        // GoldenDict reads a res.zip of up to 4 GB.
        if (zip.Length() > (std::uint64_t{4} << 30)) {
            progress.AppendLog(Tr("res.zip大于4 GB，GoldenDict无法读取；可不加 --res-zip 写出res/文件夹。"));
        }
    }
    return copied && allWritten;
}

}  // namespace lexivert
