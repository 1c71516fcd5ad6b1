// SPDX-License-Identifier: GPL-3.0-or-later
// lexivert-cli: converts MDict dictionaries from the command line, with the same engine
// and the same defaults as the window program.
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <csignal>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cli/arguments.h"
#include "cli/console_progress.h"
#include "cli/escape_line.h"
#include "lexivert/version.h"
#include "reader/header_attributes.h"
#include "formats/formats.h"
#include "formats/stardict/book_info.h"
#include "formats/stardict/verify.h"
#include "run/batch.h"
#include "run/run.h"
#include "engine/pipeline.h"
#include "engine/reader_notices.h"
#include "io/large_file.h"
#include "io/output_set.h"
#include "formats/mdict/pack.h"
#include "reader/mdx_reader.h"
#include "run/forms.h"
#include "run/plan.h"
#include "io/system_error.h"
#include "io/i18n.h"
#include "text/encoding.h"
#include "text/style_table.h"

namespace fs = std::filesystem;
using namespace lexivert;
using namespace lexivert::cli;

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitOpenFailed = 2;
constexpr int kExitUsage = 64;

constexpr const char* kOpenFailedLine = TrMark("MDX文件打开错误。");

// SIGINT and SIGTERM are blocked in every thread and taken by one watcher thread, which
// asks the running conversion to stop; the conversion then closes its files as usual. A
// second signal ends the program at once.
class StopOnSignal {
  public:
    StopOnSignal() {
        sigemptyset(&m_set);
        sigaddset(&m_set, SIGINT);
        sigaddset(&m_set, SIGTERM);
        sigaddset(&m_set, SIGUSR1);  // wakes the watcher when the program ends
        pthread_sigmask(SIG_BLOCK, &m_set, nullptr);
        m_thread = std::thread([this] { Watch(); });
    }
    ~StopOnSignal() {
        m_bDone = true;
        pthread_kill(m_thread.native_handle(), SIGUSR1);
        m_thread.join();
    }
    std::stop_token Token() const { return m_source.get_token(); }
    bool Interrupted() const { return m_source.stop_requested(); }
    // The signal that asked for the stop (0: none).
    int Signal() const { return m_nSignal.load(); }

  private:
    void Watch() {
        for (;;) {
            int sig = 0;
            if (sigwait(&m_set, &sig) != 0)
                continue;
            if (sig == SIGUSR1) {
                if (m_bDone)
                    return;
                continue;
            }
            if (!m_source.stop_requested()) {
                m_nSignal = sig;
                m_source.request_stop();
                continue;
            }
            std::signal(sig, SIG_DFL);
            sigset_t one;
            sigemptyset(&one);
            sigaddset(&one, sig);
            pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
            raise(sig);
        }
    }

    sigset_t m_set{};
    std::stop_source m_source;
    std::atomic<int> m_nSignal{0};
    std::atomic<bool> m_bDone{false};
    std::thread m_thread;
};

std::string EngineName(int version) {
    if (version == 30)
        return "3.0";
    if (version == 20)
        return "2.0";
    if (version == 12)
        return "1.2";
    return "none";
}

std::string EncodingName(TextEncoding encoding) {
    switch (encoding) {
        case TextEncoding::Gbk:
            return "GBK";
        case TextEncoding::Utf8:
            return "UTF-8";
        case TextEncoding::Utf16:
            return "UTF-16";
        case TextEncoding::Big5:
            return "BIG5";
    }
    return "UTF-16";
}

int RunInfo(const std::string& path, const ConvertOptions& options, Console& console) {
    ConsoleNotice notice(console);
    CMdxReader reader;
    auto open = [&] {
        const bool done = reader.Open(path);
        if (!done)
            NoticeOpenFault(reader, &notice);
        return done;
    };
    auto refuse = [&] {
        console.ErrorLine(Tr(kOpenFailedLine));
        console.ErrorLine(Format(Tr("%1：%2。"), path, reader.GetOpenErrorText()));
        return kExitOpenFailed;
    };
    try {
        // A registered dictionary opens with the code given, else with the header's own.
        reader.SetRegistration(options.userId, options.regCode);
        bool opened = open();
        if (!opened && options.regCode.empty() && !reader.GetHeaderRegCode().empty() &&
            reader.RefusedForRegistration()) {
            reader.SetRegistration(options.userId, reader.GetHeaderRegCode());
            opened = open();
        }
        // A file refused only for its registration still shows what its header says, so
        // that the user can see what the code is bound to; the reason follows on stderr.
        if (!opened && !reader.RefusedForRegistration())
            return refuse();
        std::string out;
        out += "engine: " + EngineName(reader.GetEngineVersion()) + '\n';
        out += "encoding: " + EncodingName(reader.GetEncoding()) + '\n';
        out += "encrypted: " + std::to_string(reader.GetEncrypted()) + '\n';
        if (opened) {
            StyleTable styles;
            ParseStyleSheet(reader.GetHeaderText(), styles);
            out += "entries: " + std::to_string(reader.GetEntryCount()) + '\n';
            out += "key_blocks: " + std::to_string(reader.GetKeyBlockCount()) + '\n';
            out += "record_blocks: " + std::to_string(reader.GetRecordBlockCount()) + '\n';
            out += "styles: " + std::to_string(styles.size()) + '\n';
        }
        const std::string header = FromWide(kCodePageUtf8, reader.GetHeaderText());
        for (const auto& [name, value] : ParseHeaderAttributes(header)) {
            out += "header." + EscapeLine(name, true) + ": " + EscapeLine(value, true) + '\n';
        }
        std::fwrite(out.data(), 1, out.size(), stdout);
        if (!opened) {
            std::fflush(stdout);
            return refuse();
        }
        if (const std::uint64_t outside = reader.GetBlocksOutsideFile(); outside != 0) {
            std::fflush(stdout);
            console.ErrorLine(Format(Tr("文件不完整或已损坏：%1：%2个数据块超出文件末尾。"), path,
                                     std::to_string(outside)));
            return kExitFailed;
        }
    } catch (const CFileException& e) {
        console.ErrorLine(e.FileName() + ": " + e.ErrorText());
        return kExitOpenFailed;
    } catch (const std::exception& e) {
        console.ErrorLine(e.what());
        return kExitOpenFailed;
    }
    return kExitOk;
}

// Whether OUTPUT "-" can take `form`: one file written front to back.
bool WritesToStandardOutput(OutputForm form) {
    return form == OutputForm::Utf8Text || form == OutputForm::MdxSource;
}

// Whether the data of the run goes to standard output, so that the log goes to stderr.
bool DataOnStandardOutput(const Arguments& args) {
    return !args.outputDir && args.paths.size() == 2 && args.paths[1] == "-" &&
           WritesToStandardOutput(args.options.outputForm) && !IsResourceArchive(args.paths[0]);
}

// How one input ended.
enum class Outcome { Ok, Failed, OpenFailed, Usage, Stopped };

// Runs one conversion; `note` (when not empty) is logged first.
Outcome RunOne(const ConvertOptions& options, Console& console, bool quiet, std::string heading,
               const std::string& note, std::stop_token stop, COutputSet* locked,
               RunFigures* figures = nullptr) {
    ConsoleProgress progress(console, quiet, std::move(heading));
    ConsoleNotice notice(console);
    if (!note.empty())
        progress.AppendLog(note);
    RunResult result = RunResult::EndedEarly;
    bool threw = true;
    try {
        result = ConvertWorker(options, progress, &notice, stop, locked, figures);
        threw = false;
    } catch (const CFileException& e) {
        console.ErrorLine(e.FileName() + ": " + e.ErrorText());
    } catch (const std::exception& e) {
        console.ErrorLine(e.what());
    }
    progress.Finish();
    const bool archive = IsResourceArchive(options.inputPath);
    if (progress.Kept() != 0) {
        console.ErrorLine(Format(Tr("%1个已有的文件未替换（加 --force 可替换）"),
                                 std::to_string(progress.Kept())));
    }
    // A run that did not complete says so on stderr, whatever its log said before.
    if (result == RunResult::Stopped) {
        // Standard output cannot take back what it was given.
        console.ErrorLine(Format(archive ? Tr("解包已停止，已写出的文件保留：%1")
                                 : options.standardOutput
                                     ? Tr("转化已停止，标准输出上的文本不完整：%1")
                                     : Tr("转化已停止，未写出输出文件：%1"),
                                 options.inputPath));
    } else if (result == RunResult::EndedEarly && !threw && progress.Failures() == 0) {
        console.ErrorLine(Format(Tr("转化提前结束：%1"), options.inputPath));
    }
    switch (result) {
        case RunResult::Completed:
            // A run that went through with entries it could not read has failed all the same.
            return progress.Failures() == 0 ? Outcome::Ok : Outcome::Failed;
        case RunResult::OpenFailed:
            return Outcome::OpenFailed;
        case RunResult::Stopped:
            return Outcome::Stopped;
        case RunResult::EndedEarly:
            break;
    }
    return Outcome::Failed;
}

// Whether an input may have the output of the given key (its OutputMark): false when one
// before it has it.
using ClaimOutput = std::function<bool(const std::string& key)>;

// The key of an output for ClaimOutput.
std::string OutputKey(const ConvertOptions& options) {
    return fs::path(OutputMark(options)).lexically_normal().string();
}

// Converts `input` into OUTPUT `output` (nothing: none given). With a heading, the input is one
// of several. `threads` (when not 0) is the run's share of a batch's threads.
Outcome ConvertInput(const Arguments& args, const std::string& input,
                     const std::optional<std::string>& output, const std::string& heading,
                     const ClaimOutput& claim, Console& console, StopOnSignal& signals,
                     unsigned threads = 0, RunFigures* figures = nullptr) {
    ConvertOptions options = args.options;
    if (threads != 0)
        options.threads = threads;
    options.inputPath = input;
    options.replaceExisting = args.force;
    auto refuse = [&](const std::string& problem, Outcome outcome) {
        console.ErrorLine(problem);
        return outcome;
    };
    const bool archive = IsResourceArchive(input);
    // OUTPUT "-": the one file of the text forms goes to standard output, unstaged.
    if (output && *output == "-" && heading.empty()) {
        if (archive)
            return refuse(Format(Tr("资源文件解包为一个目录的文件，不能输出到标准输出（-）：%1"), input),
                          Outcome::Usage);
        if (!WritesToStandardOutput(options.outputForm))
            return refuse(std::string(options.outputForm == OutputForm::StarDict
                                          ? Tr("StarDict 词典由几个文件组成，不能输出到标准输出（-）；可改用 text 或 source 格式")
                                          : Tr("Yomitan 词典是一个 zip 文件，不能输出到标准输出（-）；可改用 text 或 source 格式")),
                          Outcome::Usage);
        options.standardOutput = true;
        options.outputPath = "-";
        if (const auto message = ValidateStart(options)) {
            console.ErrorLine(*message);
            return Outcome::Usage;
        }
        return RunOne(options, console, args.quiet, heading, {}, signals.Token(), nullptr);
    }
    if (const auto problem = PlanOutput(options, output, !heading.empty()))
        return refuse(*problem, Outcome::Failed);
    if (!archive) {
        if (const auto message = ValidateStart(options)) {
            console.ErrorLine(*message);
            if (heading.empty())
                std::fputs(UsageText(), stderr);
            return Outcome::Usage;
        }
        if (OverwritesInput(options))
            return refuse(Format(Tr("输出文件不能是输入文件本身：%1"), input), Outcome::Usage);
    }
    if (!claim(OutputKey(options)))
        return refuse(Format(Tr("输出文件与前面的输入重名，未转化：%1"), input), Outcome::Failed);
    // The lock first: it clears what a killed run for this output left, and no other run can
    // put an output in place between the check below and this run's commit. Where it cannot
    // be had yet (a folder still to be made) the run takes it itself.
    COutputSet outputs;
    const bool locked = outputs.Lock(OutputMark(options)) == COutputSet::LockResult::Locked;
    if (!args.force) {
        if (const auto existing = ExistingOutput(options)) {
            return refuse(Format(Tr("输出文件已存在，未转化：%1（加 --force 可替换）"), *existing),
                          Outcome::Failed);
        }
    }
    std::vector<fs::path> made;
    if (const auto problem = MakeParents(options, made)) {
        RemoveEmptyFolders(made);
        return refuse(*problem, Outcome::Failed);
    }
    if (NeedsBookName(options))
        options.bookName = args.bookName ? *args.bookName : DefaultBookName(input);
    // An archive is unpacked whatever the form.
    const std::string note =
        archive && args.formGiven
            ? Format(Tr("资源文件总是解包为文件夹（%1），--form 对它不适用。"), UnpackDirectory(options))
            : std::string();
    const Outcome outcome = RunOne(options, console, args.quiet, heading, note, signals.Token(),
                                   locked ? &outputs : nullptr, figures);
    if (outcome != Outcome::Ok)
        RemoveEmptyFolders(made);
    return outcome;
}

// One input of a batch, for the table at its end.
struct BatchRow {
    std::string form;
    std::optional<std::uint64_t> entries;  // none: not opened
    std::optional<double> seconds;  // none: not started
    int status = kExitOk;
    std::string reason;  // the last failure line
};

int ExitStatusOf(Outcome outcome, int signal) {
    switch (outcome) {
        case Outcome::Ok:
            return kExitOk;
        case Outcome::OpenFailed:
            return kExitOpenFailed;
        case Outcome::Usage:
            return kExitUsage;
        case Outcome::Stopped:
            return signal != 0 ? 128 + signal : kExitFailed;
        case Outcome::Failed:
            break;
    }
    return kExitFailed;
}

// The table of a batch: each input with its form, entries, time, the exit status a run of it
// alone would have had, and the reason of a failure.
void PrintBatchTable(const std::vector<std::string>& inputs, const std::vector<BatchRow>& rows,
                     Console& console) {
    std::vector<std::vector<std::string>> cells = {{Tr("输入"), Tr("格式"), Tr("词条"), Tr("耗时"), Tr("状态"), Tr("原因")}};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const BatchRow& row = rows[i];
        char seconds[32] = "-";
        if (row.seconds)
            {
            char number[24];
            std::snprintf(number, sizeof number, "%.1f", *row.seconds);
            std::snprintf(seconds, sizeof seconds, "%s", Format(Tr("%1秒"), number).c_str());
        }
        cells.push_back({EscapeLine(inputs[i], false), row.form,
                         row.entries ? std::to_string(*row.entries) : "-", seconds,
                         std::to_string(row.status), EscapeLine(row.reason, false)});
    }
    std::vector<std::size_t> widths(cells.front().size(), 0);
    for (const auto& line : cells) {
        for (std::size_t k = 0; k < line.size(); ++k)
            widths[k] = std::max(widths[k], DisplayWidth(line[k]));
    }
    for (const auto& line : cells) {
        std::string text;
        for (std::size_t k = 0; k < line.size(); ++k) {
            text += line[k];
            if (k + 1 < line.size())
                text += std::string(widths[k] - DisplayWidth(line[k]) + 2, ' ');
        }
        while (!text.empty() && text.back() == ' ')
            text.pop_back();
        console.OutLine(text);
    }
}

// Whether a StarDict run of `options` puts files into the res/ beside its .ifo, as far as the
// files beside its input tell: its archives, its NAME.css or NAME.js.
bool PutsFilesInRes(const ConvertOptions& options) {
    if (options.outputForm != OutputForm::StarDict || !options.resources ||
        IsResourceArchive(options.inputPath))
        return false;
    if (!ResourceArchives(options.inputPath).empty())
        return true;
    const fs::path input(options.inputPath);
    std::error_code ec;
    for (const char* suffix : {".css", ".js"}) {
        if (fs::is_regular_file(input.parent_path() / (input.stem().string() + suffix), ec))
            return true;
    }
    return false;
}

// --jobs: the inputs of --output-dir a few at a time, sharing the run's threads; each run's
// lines are printed together when it ends, and a table of all of them at the end. Adds the
// failures to `failed` and the inputs that could not be opened to `openFailed`.
void RunJobs(const Arguments& args, const fs::path& dir, Console& console, StopOnSignal& signals,
             std::size_t& failed, std::size_t& openFailed) {
    const std::vector<std::string>& inputs = args.paths;
    const std::string folder = dir.string() + "/";
    // The output of each key goes to the first input that has it, whatever the order in which
    // the runs get there.
    std::map<std::string, std::size_t> owners;
    // The runs that put files into the one res/ of the folder go one after the other, in
    // input order, so that the first keeps a name two of them share, as one at a time, and
    // none finds res/ held by another: each waits for its turn (those before it have started
    // already, so each turn comes).
    std::vector<std::size_t> resTurn(inputs.size(), SIZE_MAX);
    std::size_t resRuns = 0, resEnded = 0;
    std::mutex resMutex;
    std::condition_variable resChanged;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        ConvertOptions options = args.options;
        options.inputPath = inputs[i];
        if (!PlanOutput(options, folder, true))
            owners.emplace(OutputKey(options), i);
        if (PutsFilesInRes(options))
            resTurn[i] = resRuns++;
    }
    auto waitForTurn = [&](std::size_t i) {
        std::unique_lock lock(resMutex);
        resChanged.wait(lock, [&] { return resEnded == resTurn[i]; });
    };
    auto endTurn = [&](std::size_t i) {
        if (resTurn[i] == SIZE_MAX)
            return;
        {
            const std::lock_guard lock(resMutex);
            ++resEnded;
        }
        resChanged.notify_all();
    };
    const unsigned threads = args.options.threads != 0 ? args.options.threads : DefaultThreadCount();
    const unsigned jobs = std::min<unsigned>(
        args.jobs, static_cast<unsigned>(std::min<std::size_t>(inputs.size(), 256)));
    const bool board = jobs > 1;
    // The memory budget is the batch's: the runs at once share it as they share the threads
    // (each keeps the smallest budget a run may be given).
    Arguments shared = args;
    shared.options.limits.memory =
        std::max(std::uint64_t{16} << 20, args.options.limits.memory / std::max(jobs, 1u));
    ProgressBoard progress(stdout, stderr, !args.quiet && isatty(STDERR_FILENO) == 1);
    std::vector<BatchRow> rows(inputs.size());
    std::vector<Outcome> outcomes(inputs.size(), Outcome::Failed);
    auto consoleFor = [&](std::optional<Console>& own, const std::string& input) -> Console& {
        if (board)
            return own.emplace(progress, fs::path(input).filename().string());
        return own.emplace(stdout, stderr, !args.quiet && isatty(STDERR_FILENO) == 1);
    };
    auto formOf = [&](const std::string& input) {
        return IsResourceArchive(input) ? std::string(Tr("解包"))
                                        : std::string(FormOf(args.options.outputForm).name);
    };
    auto run = [&](std::size_t i, unsigned share) {
        const std::string& input = inputs[i];
        std::optional<Console> own;
        Console& out = consoleFor(own, input);
        if (resTurn[i] != SIZE_MAX)
            waitForTurn(i);
        const auto start = std::chrono::steady_clock::now();
        RunFigures figures;
        Outcome outcome = Outcome::Failed;
        auto claim = [&owners, i](const std::string& key) {
            const auto found = owners.find(key);
            return found == owners.end() || found->second == i;
        };
        try {
            outcome = ConvertInput(shared, input, folder, "==> " + input + " <==", claim, out,
                                   signals, share, &figures);
        } catch (const std::exception& e) {
            out.ErrorLine(e.what());
        }
        endTurn(i);
        out.End();
        BatchRow& row = rows[i];
        row.form = formOf(input);
        if (figures.entries != 0 || outcome == Outcome::Ok)
            row.entries = figures.entries;
        row.seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        row.status = ExitStatusOf(outcome, signals.Signal());
        if (outcome != Outcome::Ok)
            row.reason = out.LastError();
        outcomes[i] = outcome;
    };
    auto skipped = [&](std::size_t i) {
        std::optional<Console> own;
        Console& out = consoleFor(own, inputs[i]);
        out.ErrorLine(Format(Tr("已停止，未转化：%1"), inputs[i]));
        endTurn(i);
        out.End();
        rows[i].form = formOf(inputs[i]);
        rows[i].status = ExitStatusOf(Outcome::Stopped, signals.Signal());
        rows[i].reason = out.LastError();
        outcomes[i] = Outcome::Stopped;
    };
    RunBatch(inputs.size(), jobs, threads, signals.Token(), run, skipped);
    for (const Outcome outcome : outcomes) {
        failed += outcome != Outcome::Ok;
        openFailed += outcome == Outcome::OpenFailed;
    }
    if (!args.quiet)
        PrintBatchTable(inputs, rows, console);
}

int RunConvert(const Arguments& args, Console& console, StopOnSignal& signals) {
    std::set<std::string> used;
    const ClaimOutput claim = [&used](const std::string& key) { return used.insert(key).second; };
    if (!args.outputDir) {
        const std::optional<std::string> output =
            args.paths.size() > 1 ? std::optional<std::string>(args.paths[1]) : std::nullopt;
        // A stop ends as a failure here; the caller ends the program by the signal.
        return ExitStatusOf(ConvertInput(args, args.paths[0], output, {}, claim, console, signals),
                            0);
    }

    const fs::path dir = *args.outputDir;
    std::vector<fs::path> made;
    std::error_code ec;
    MakeFolders(dir, made);
    if (!fs::is_directory(dir, ec)) {
        console.ErrorLine(Format(Tr("无法创建输出目录：%1"), dir.string()));
        RemoveEmptyFolders(made);
        return kExitFailed;
    }
    std::size_t failed = 0;
    std::size_t openFailed = 0;
    if (args.jobs != 0)
        RunJobs(args, dir, console, signals, failed, openFailed);
    for (const std::string& input : args.jobs != 0 ? std::vector<std::string>() : args.paths) {
        if (signals.Interrupted()) {
            console.ErrorLine(Format(Tr("已停止，未转化：%1"), input));
            ++failed;
            continue;
        }
        const Outcome outcome = ConvertInput(args, input, dir.string() + "/",
                                             "==> " + input + " <==", claim, console, signals);
        if (outcome != Outcome::Ok)
            ++failed;
        if (outcome == Outcome::OpenFailed)
            ++openFailed;
    }
    // Of several inputs, any failure (an input that cannot be opened included) gives 1.
    if (failed == 0)
        return kExitOk;
    RemoveEmptyFolders(made);
    if (args.paths.size() == 1 && openFailed == 1)
        return kExitOpenFailed;
    return kExitFailed;
}

// pack: source text into an .mdx, a folder into an .mdd (and its volumes). The outputs are
// written under temporary names and renamed into place when the whole pack has succeeded.
int RunPack(const Arguments& args, Console& console, StopOnSignal& signals) {
    PackOptions pack = args.pack;
    std::string input = args.paths[0];
    std::error_code ec;
    const bool folder = fs::is_directory(input, ec);
    while (folder && input.size() > 1 && input.back() == '/')
        input.pop_back();
    pack.input = input;
    if (args.paths.size() > 1) {
        pack.output = args.paths[1];
    } else if (folder) {
        pack.output = input + ".mdd";
    } else {
        const fs::path path(input);
        pack.output = (path.extension() == ".txt" ? (path.parent_path() / path.stem()).string()
                                                  : input) + ".mdx";
    }
    if (fs::is_directory(pack.output, ec)) {
        console.ErrorLine(Format(Tr("输出是一个目录：%1"), pack.output));
        return kExitUsage;
    }
    const fs::path outputDir = fs::absolute(pack.output, ec).parent_path().lexically_normal();
    if (folder) {
        // An archive written inside the folder it packs would be packed by the next run.
        const fs::path from = fs::weakly_canonical(input, ec);
        const fs::path to = fs::weakly_canonical(outputDir, ec);
        const auto [end, rest] = std::mismatch(from.begin(), from.end(), to.begin(), to.end());
        if (end == from.end()) {
            console.ErrorLine(Format(Tr("输出不能在被打包的目录之中：%1"), pack.output));
            return kExitUsage;
        }
    } else if (fs::equivalent(input, pack.output, ec)) {
        console.ErrorLine(Format(Tr("输出文件不能是输入文件本身：%1"), input));
        return kExitUsage;
    }
    // The first volume and those after it that stand already: kept unless --force, and
    // removed at the commit when this pack writes fewer of them.
    std::vector<std::string> existing;
    for (std::size_t n = 0;; ++n) {
        const std::string path = folder ? VolumePath(pack.output, n) : pack.output;
        if (!fs::exists(fs::symlink_status(path, ec))) {
            if (n == 0)
                continue;
            break;
        }
        existing.push_back(path);
        if (!folder)
            break;
    }
    if (!existing.empty() && !args.force) {
        console.ErrorLine(Format(Tr("输出文件已存在，未打包：%1（加 --force 可替换）"), existing.front()));
        return kExitFailed;
    }
    std::vector<fs::path> made;
    if (const fs::path parent = fs::path(pack.output).parent_path(); !parent.empty()) {
        if (const std::error_code made_ec = MakeFolders(parent, made)) {
            console.ErrorLine(Format(Tr("无法建立输出目录：%1（%2）"), parent.string(),
                                     SystemErrorText(made_ec.value())));
            return kExitFailed;
        }
    }
    ConsoleProgress progress(console, args.quiet, std::string());
    bool done = false;
    try {
        COutputSet outputs;
        int error = 0;
        if (outputs.Lock(pack.output, &error) == COutputSet::LockResult::Held) {
            progress.Finish();
            console.ErrorLine(Format(Tr("另一个转化正在写出此输出：%1"), pack.output));
            RemoveEmptyFolders(made);
            return kExitFailed;
        }
        std::vector<std::string> written;
        pack.outputs = &outputs;
        done = folder ? PackFolder(pack, progress, signals.Token(), &written)
                      : PackSource(pack, progress, signals.Token());
        if (done) {
            for (const std::string& path : existing) {
                if (std::find(written.begin(), written.end(), path) == written.end() &&
                    path != pack.output)
                    outputs.RemoveAtCommit(path);
            }
            outputs.Commit();
        }
    } catch (const CFileException& e) {
        console.ErrorLine(e.FileName() + ": " + e.ErrorText());
        done = false;
    } catch (const std::exception& e) {
        console.ErrorLine(e.what());
        done = false;
    }
    progress.Finish();
    if (signals.Interrupted()) {
        console.ErrorLine(Format(Tr("打包已停止，未写出输出文件：%1"), input));
        done = false;
    }
    if (!done)
        RemoveEmptyFolders(made);
    return done ? kExitOk : kExitFailed;
}

// Checks a StarDict dictionary, with its source when given; the report goes to stdout.
int RunVerify(const Arguments& args) {
    const VerifyReport report =
        VerifyStarDict(args.paths[0], args.paths.size() > 1 ? args.paths[1] : std::string(),
                       args.options.userId, args.options.regCode);
    if (args.json) {
        std::fputs(VerifyReportJson(report).c_str(), stdout);
    } else if (!report.readable) {
        std::fputs((Format(Tr("错误：%1"), EscapeLine(report.failure, false)) + "\n").c_str(), stderr);
    } else {
        std::string text = VerifyReportText(report);
        std::string line;
        for (const char c : text) {
            if (c != '\n') {
                line += c;
                continue;
            }
            std::fprintf(stdout, "%s\n", EscapeLine(line, false).c_str());
            line.clear();
        }
    }
    if (!report.readable)
        return kExitOpenFailed;
    return report.problems.empty() ? kExitOk : kExitFailed;
}

}  // namespace

int main(int argc, char** argv) {
    SetUpLanguage();
    const std::vector<std::string> list(argv + (argc > 0 ? 1 : 0), argv + argc);
    Arguments args;
    try {
        args = ParseArguments(list);
    } catch (const UsageError& e) {
        std::fputs((Format(Tr("错误：%1"), EscapeLine(e.reason, false)) + "\n" + UsageText()).c_str(),
                   stderr);
        return kExitUsage;
    }

    int status = kExitOk;
    int stopSignal = 0;
    switch (args.command) {
        case Command::Help:
            std::fputs(HelpText(), stdout);
            break;
        case Command::Version:
            std::fputs("lexivert-cli " LEXIVERT_VERSION "\n", stdout);
            break;
        case Command::Info: {
            Console console(stdout, stderr, false);
            status = RunInfo(args.paths[0], args.options, console);
            break;
        }
        case Command::Verify:
            status = RunVerify(args);
            break;
        case Command::Pack: {
            StopOnSignal signals;
            Console console(stdout, stderr, !args.quiet && isatty(STDERR_FILENO) == 1);
            status = RunPack(args, console, signals);
            break;
        }
        case Command::Convert: {
            StopOnSignal signals;
            Console console(DataOnStandardOutput(args) ? stderr : stdout, stderr,
                            !args.quiet && isatty(STDERR_FILENO) == 1);
            // Not failures: --quiet leaves them out.
            for (const std::string& warning : args.warnings) {
                if (!args.quiet)
                    std::fputs((Format(Tr("警告：%1"), EscapeLine(warning, false)) + "\n").c_str(), stderr);
            }
            status = RunConvert(args, console, signals);
            if (signals.Interrupted() && status == kExitOk) {
                // The stop came after the last run had completed.
                console.ErrorLine(Tr("转化已完成，但收到了停止信号。"));
                status = kExitFailed;
            }
            stopSignal = signals.Signal();
            break;
        }
    }
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fputs((Format(Tr("错误：%1"), Tr("写出标准输出失败。")) + "\n").c_str(), stderr);
        if (status == kExitOk)
            status = kExitFailed;
    }
    if (stopSignal != 0) {
        // Cleaned up; now end by the signal itself, so that a shell loop sees it (130, 143)
        // and stops instead of going on with the next dictionary.
        std::fflush(stderr);
        std::signal(stopSignal, SIG_DFL);
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, stopSignal);
        pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
        raise(stopSignal);
    }
    return status;
}
