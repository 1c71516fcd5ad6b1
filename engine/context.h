// SPDX-License-Identifier: GPL-3.0-or-later
// What one run of the engine is given: its options, the progress interface it reports
// through, and the context every writer receives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "engine/notice.h"
#include "text/style_table.h"
#include "text/text_encoding.h"

namespace lexivert {

class ResourceNames;
class COutputSet;

class CMdxReader;

enum class OutputForm : int { StarDict = 0, Utf8Text = 1, MdxSource = 2, Yomitan = 3 };

// The sizes and switches a run works within. The defaults are the program's; tests pass
// their own to reach the edges with small dictionaries.
struct RunLimits {
    // Decoded record bytes of the jobs the record walk has in flight at once.
    std::uint64_t inFlightBytes = std::uint64_t{64} << 20;
    // Records longer than this are expanded into their output in pieces as they are made,
    // not held expanded beside their record block; blocks that may hold them stay off the
    // record walk's workers.
    std::uint64_t streamedRecord = std::uint64_t{16} << 20;
    // StarDict: article bytes above which the index takes 64-bit offsets.
    std::uint64_t offsetLimit = 0xFFFFFFFFull;
    // StarDict: articles that cannot go straight into the .dict are kept by rank in a
    // scratch file; off, they are fetched again when written.
    bool scratch = true;
    // StarDict: the free space the scratch file may count on; 0: ask the file system.
    std::uint64_t scratchSpace = 0;
    // StarDict with dictzip: the most article bytes the .dict.dz may hold; 0: as many as
    // the format can.
    std::uint64_t dictzipLimit = 0;
    // The scratch file: each of its two read buffers, and the memory its open chunks share.
    std::size_t scratchReadBuffer = std::size_t{16} << 20;
    std::size_t scratchOpenChunks = std::size_t{16} << 20;
    // The memory the run may count on beside a fixed cost (the reader, the walk's buffers in
    // flight, the scratch file's buffers). StarDict: the keyword list stays in memory up to
    // half of it and beyond that goes through sorted runs of a scratch file; the articles
    // kept in memory take at most what the list leaves.
    std::uint64_t memory = std::uint64_t{256} << 20;
    // The scratch file: bytes of full chunks kept in memory instead; none: what the run's
    // memory target (64 MiB and 100 bytes per entry, at most the budget above) leaves beside
    // the rest of the export.
    std::optional<std::size_t> scratchMemory;
};

struct ConvertOptions {
    std::string inputPath;   // UTF-8 path
    std::string outputPath;  // UTF-8 path (StarDict: base path of the three files)
    OutputForm outputForm = OutputForm::StarDict;
    bool replaceMarkup = true;
    bool tradToSimp = true;
    bool simpToTrad = false;
    bool phonetic = true;
    std::string bookName;  // UTF-8 display name of a StarDict dictionary
    // Text form: LF line ends and no byte-order mark (default: CR LF after a BOM).
    bool unixText = false;
    // Text and source forms: the text goes to standard output (OUTPUT "-"); the outputs
    // are then neither locked nor staged.
    bool standardOutput = false;
    // StarDict: redirect entries that reach an article become synonyms (.syn) instead of
    // articles of their own.
    bool synonyms = true;
    // StarDict: the articles go into a dictzip file (.dict.dz) instead of a plain .dict.
    bool dictzip = false;
    // Registered dictionaries: the user id the code is bound to and the code (32 hex
    // digits); empty when not given.
    std::string userId;
    std::string regCode;
    // Archive unpack: the folder the files go into, as the user named it (it may be a link
    // to a folder); empty: a folder beside the archive, named like it without ".mdd".
    std::string unpackDir;
    // StarDict form: unpack the archives of the same name beside the input into res/
    // beside the .ifo.
    bool resources = true;
    // StarDict form: the resources go into res.zip beside the .ifo instead of res/.
    bool resZip = false;
    // Archive unpack (standalone and res/): a file that stands already in the target folder
    // is replaced. Off, it is kept and reported as a failure, unless this run wrote it (a
    // later volume, a repeated name).
    bool replaceExisting = true;
    // Yomitan: the languages of the keywords and of the articles (ISO 639 codes of two or
    // three lower-case letters); empty when not given.
    std::string sourceLanguage;
    std::string targetLanguage;
    // Worker threads that read and prepare the records; 0: one per CPU the run may use.
    unsigned threads = 0;
    RunLimits limits = {};
};

// How much a log line matters to whoever shows it.
enum class LogSeverity { Info, Failure };

// What the worker asks when a registered dictionary needs a user id and a code.
struct RegistrationRequest {
    std::string inputPath;   // UTF-8
    std::string registerBy;  // the header's RegisterBy ("EMail", "DeviceID", ...)
    std::string headerCode;  // the header's RegCode when it is 32 hex digits, else empty
    std::string reason;      // why the previous answer failed; empty at the first ask
};
struct Registration {
    std::string userId;
    std::string regCode;
};

// How the worker reports to whoever started the run. Calls come from the worker's thread, in
// order; a front end may show them later, in that order. Only ShowMessage and
// AskRegistration wait for the user.
class ConvertProgress {
public:
    virtual ~ConvertProgress() = default;
    virtual void ClearLog() = 0;
    // One log line; a failure is something that went wrong (a file, an entry, the run).
    virtual void AppendLog(const std::string& text, LogSeverity severity = LogSeverity::Info) = 0;
    virtual void ShowProgress(bool visible) = 0;
    virtual void ShowProgressText(bool on) = 0;
    virtual void SetProgressText(const std::string& text) = 0;
    virtual void SetProgressPos(int percent) = 0;
    // The part of the run that the progress now counts ("关键词", "排序", ..., in the chosen
    // language); the next steps count it from the start. A front end may show it or not.
    virtual void SetPhase(std::string_view /*name*/) {}
    virtual void EnableStart(bool enabled) = 0;
    // Modal box with an OK button and no icon; returns when it is closed.
    virtual void ShowMessage(const std::string& text) = 0;
    // Asks for the user id and code of a registered dictionary; nothing when the user
    // declines or there is no one to ask. Blocks until answered.
    virtual std::optional<Registration> AskRegistration(const RegistrationRequest&) {
        return std::nullopt;
    }
};

// What the worker hands to a writer.
struct ConvertContext {
    const ConvertOptions& options;
    CMdxReader& reader;
    std::uint64_t entryCount;
    TextEncoding encoding;
    const StyleTable* styleTable;  // null unless replaceMarkup
    ConvertProgress& progress;
    std::stop_token stop;          // checked after every entry
    unsigned threads = 1;  // workers of the entry walks (1: none)
    // Shows the checksum notices of the reader's lookups (see convert/reader_notices.h);
    // null: none.
    Notice* notice = nullptr;
    // The files of the dictionary's archives that the StarDict form unpacks into res/, by
    // the names articles use (null: none).
    const ResourceNames* resourceNames = nullptr;
    // The run's outputs: every file a writer makes is created through it (null: written as
    // named, outside a run).
    COutputSet* outputs = nullptr;
};

// Advances the progress bar after entry `index` (zero-based) has been handled: about a
// hundred updates, the last at 100 %.
void StepProgress(ConvertContext& context, std::uint64_t index);

}  // namespace lexivert
