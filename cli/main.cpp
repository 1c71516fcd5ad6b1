// lexivert-cli: converts MDict dictionaries from the command line, with the same engine
// and the same defaults as the window program.
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "cli/arguments.h"
#include "cli/console_progress.h"
#include "cli/header_attributes.h"
#include "convert/convert.h"
#include "reader/large_file.h"
#include "reader/mdx_reader.h"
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

constexpr const char* kOpenFailedLine = "MDX文件打开错误。";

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

int RunInfo(const std::string& path, Console& console) {
    ConsoleNotice notice(console);
    CMdxReader reader(&notice);
    std::string out;
    try {
        if (!reader.Open(path)) {
            console.ErrorLine(kOpenFailedLine);
            console.ErrorLine(path + "：" + reader.GetOpenErrorText() + "。");
            return kExitOpenFailed;
        }
        StyleTable styles;
        ParseStyleSheet(reader.GetHeaderText(), styles);
        out += "engine: " + EngineName(reader.GetEngineVersion()) + '\n';
        out += "encoding: " + EncodingName(reader.GetEncoding()) + '\n';
        out += "encrypted: " + std::to_string(reader.GetEncrypted()) + '\n';
        out += "entries: " + std::to_string(reader.GetEntryCount()) + '\n';
        out += "key_blocks: " + std::to_string(reader.GetKeyBlockCount()) + '\n';
        out += "record_blocks: " + std::to_string(reader.GetRecordBlockCount()) + '\n';
        out += "styles: " + std::to_string(styles.empty() ? 0 : styles.size() - 1) + '\n';
        const std::string header = FromWide(kCodePageUtf8, reader.GetHeaderText());
        for (const auto& [name, value] : ParseHeaderAttributes(header)) {
            out += "header." + EscapeLine(name, true) + ": " + EscapeLine(value, true) + '\n';
        }
    } catch (const CFileException& e) {
        console.ErrorLine(e.FileName() + ": " + e.ErrorText());
        return kExitOpenFailed;
    } catch (const std::exception& e) {
        console.ErrorLine(e.what());
        return kExitOpenFailed;
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    return kExitOk;
}

// The files a writer will create for `options`, to make sure none of them is the input.
std::vector<std::string> OutputFiles(const ConvertOptions& options) {
    const std::string& out = options.outputPath;
    switch (options.outputForm) {
        case OutputForm::StarDict:
            return {out + ".idx", out + ".dict", out + ".ifo"};
        case OutputForm::Utf8Text:
            return {out};
        case OutputForm::MdxSource:
            return {out, out + ".Style.txt"};
    }
    return {};
}

bool OverwritesInput(const ConvertOptions& options) {
    if (IsResourceArchive(options.inputPath))
        return false;
    std::error_code ec;
    for (const std::string& file : OutputFiles(options)) {
        if (fs::equivalent(options.inputPath, file, ec))
            return true;
    }
    return false;
}

RunResult RunOne(const ConvertOptions& options, Console& console, bool quiet, std::string heading,
                 std::stop_token stop) {
    ConsoleProgress progress(console, quiet, std::move(heading));
    ConsoleNotice notice(console);
    RunResult result = RunResult::EndedEarly;
    try {
        result = ConvertWorker(options, progress, &notice, stop);
    } catch (const CFileException& e) {
        console.ErrorLine(e.FileName() + ": " + e.ErrorText());
    } catch (const std::exception& e) {
        console.ErrorLine(e.what());
    }
    progress.Finish(result == RunResult::Completed);
    return result;
}

std::string FileNameOf(const std::string& path) {
    return fs::path(path).filename().string();
}

int RunConvert(const Arguments& args, Console& console, StopOnSignal& signals) {
    if (!args.outputDir) {
        ConvertOptions options = args.options;
        options.inputPath = args.paths[0];
        if (args.paths.size() > 1)
            options.outputPath = args.paths[1];
        if (!IsResourceArchive(options.inputPath)) {
            if (const auto message = ValidateStart(options)) {
                console.ErrorLine(*message);
                std::fputs(UsageText(), stderr);
                return kExitUsage;
            }
            if (OverwritesInput(options)) {
                console.ErrorLine("输出文件不能是输入文件本身：" + options.inputPath);
                return kExitUsage;
            }
        }
        if (NeedsBookName(options)) {
            options.bookName = args.bookName ? *args.bookName : FileNameOf(options.outputPath);
        }
        switch (RunOne(options, console, args.quiet, {}, signals.Token())) {
            case RunResult::Completed:
                return kExitOk;
            case RunResult::OpenFailed:
                return kExitOpenFailed;
            case RunResult::EndedEarly:
            case RunResult::Stopped:
                return kExitFailed;
        }
        return kExitFailed;
    }

    const fs::path dir = *args.outputDir;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (!fs::is_directory(dir, ec)) {
        console.ErrorLine("无法创建输出目录：" + dir.string());
        return kExitFailed;
    }
    std::size_t failed = 0;
    std::size_t openFailed = 0;
    std::set<std::string> outputsUsed;
    for (const std::string& input : args.paths) {
        if (signals.Interrupted()) {
            ++failed;
            continue;
        }
        ConvertOptions options = args.options;
        options.inputPath = input;
        const std::string heading = "==> " + input + " <==";
        if (!IsResourceArchive(input)) {
            const std::string name = fs::path(input).stem().string();
            options.outputPath = (dir / name).string();
            if (options.outputForm != OutputForm::StarDict)
                options.outputPath += ".txt";
            if (NeedsBookName(options))
                options.bookName = args.bookName ? *args.bookName : name;
            const std::string key = fs::path(options.outputPath).lexically_normal().string();
            std::string problem;
            if (name.empty()) {
                problem = "无法由输入文件名得到输出文件名：" + input;
            } else if (!outputsUsed.insert(key).second) {
                problem = "输出文件与前面的输入重名，未转化：" + input;
            } else if (OverwritesInput(options)) {
                problem = "输出文件不能是输入文件本身：" + input;
            }
            if (!problem.empty()) {
                console.ErrorLine(problem);
                ++failed;
                continue;
            }
        }
        const RunResult result = RunOne(options, console, args.quiet, heading, signals.Token());
        if (result != RunResult::Completed)
            ++failed;
        if (result == RunResult::OpenFailed)
            ++openFailed;
    }
    // Of several inputs, any failure (an input that cannot be opened included) gives 1.
    if (failed == 0)
        return kExitOk;
    if (args.paths.size() == 1 && openFailed == 1)
        return kExitOpenFailed;
    return kExitFailed;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> list(argv + (argc > 0 ? 1 : 0), argv + argc);
    Arguments args;
    try {
        args = ParseArguments(list);
    } catch (const UsageError& e) {
        std::fprintf(stderr, "lexivert-cli：%s\n%s", EscapeLine(e.reason, false).c_str(),
                     UsageText());
        return kExitUsage;
    }

    int status = kExitOk;
    switch (args.command) {
        case Command::Help:
            std::fputs(HelpText(), stdout);
            break;
        case Command::Version:
            std::fputs("lexivert-cli 2.6.0\n", stdout);
            break;
        case Command::Info: {
            Console console(stdout, stderr, false);
            status = RunInfo(args.paths[0], console);
            break;
        }
        case Command::Convert: {
            StopOnSignal signals;
            Console console(stdout, stderr, !args.quiet && isatty(STDERR_FILENO) == 1);
            status = RunConvert(args, console, signals);
            if (signals.Interrupted() && status == kExitOk)
                status = kExitFailed;
            break;
        }
    }
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fputs("错误：写出标准输出失败。\n", stderr);
        if (status == kExitOk)
            status = kExitFailed;
    }
    return status;
}
