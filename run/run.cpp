// SPDX-License-Identifier: GPL-3.0-or-later
#include "run/run.h"

#include <chrono>
#include <cstdio>
#include <new>
#include <stdexcept>

#include "engine/records.h"
#include "io/output_set.h"
#include "engine/pipeline.h"
#include "engine/reader_notices.h"
#include "formats/formats.h"
#include "io/large_file.h"
#include "reader/mdx_reader.h"
#include "run/forms.h"
#include "io/system_error.h"
#include "text/resource_links.h"
#include "text/style_table.h"

namespace lexivert {

namespace {

// Milliseconds of a monotonic clock; only differences are used.
std::uint32_t TickCount() {
    auto now = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

void LogEncoding(ConvertProgress& progress, TextEncoding encoding, const ConvertOptions& options) {
    switch (encoding) {
        case TextEncoding::Gbk:
            progress.AppendLog("词典内部语言为GB2312。");
            if (options.simpToTrad) {
                progress.AppendLog("程序将自动转化为繁体中文。");
            }
            break;
        case TextEncoding::Utf8:
            progress.AppendLog("词典内部语言为UTF-8。");
            break;
        case TextEncoding::Utf16:
            progress.AppendLog("词典内部语言为UTF-16(UNICODE)。");
            break;
        case TextEncoding::Big5:
            progress.AppendLog("词典内部语言为BIG5(繁体大五码)。");
            if (options.tradToSimp) {
                progress.AppendLog("程序将自动转化为简体中文。");
            }
            break;
    }
}

// Runs the writer of the run; true when it completed.
bool RunWriter(ConvertContext& context, bool archive) {
    ConvertProgress& progress = context.progress;
    if (archive) {
        progress.SetPhase("文件");
        return ExtractMdd(context);
    }
    progress.AppendLog("该词典共有" + LogNumber(context.entryCount) + "项内容。");
    LogEncoding(progress, context.encoding, context.options);
    progress.ShowProgress(true);
    progress.ShowProgressText(true);
    // A form of several passes names each of its own.
    progress.SetPhase("词条");
    return FormOf(context.options.outputForm).write(context);
}

// Opens the input with the registration the options give (the header's code when the user
// gave none). A registered file that the code does not unlock asks the user for another, as
// long as each answer is new; false when the file cannot be read, after logging why. A
// header that fails its checksum shows its notice first.
// `tried` is left with the registration of the last open.
bool OpenInput(CMdxReader& reader, const ConvertOptions& options, ConvertProgress& progress,
               Notice* notice, Registration& tried) {
    auto openWith = [&](Registration registration) {
        tried = std::move(registration);
        reader.SetRegistration(tried.userId, tried.regCode);
        const bool done = reader.Open(options.inputPath);
        if (!done) {
            NoticeOpenFault(reader, notice);
        }
        return done;
    };
    bool opened = openWith({options.userId, options.regCode});
    if (!opened && tried.regCode.empty() && !reader.GetHeaderRegCode().empty() &&
        reader.RefusedForRegistration()) {
        opened = openWith({tried.userId, reader.GetHeaderRegCode()});
    }
    std::string reason;
    while (!opened && reader.RefusedForRegistration()) {
        RegistrationRequest request{options.inputPath, reader.GetRegisterBy(),
                                    reader.GetHeaderRegCode(), reason};
        const std::optional<Registration> answer = progress.AskRegistration(request);
        if (!answer || (answer->userId == tried.userId && answer->regCode == tried.regCode))
            break;
        opened = openWith(*answer);
        reason = reader.GetOpenErrorText();
    }
    if (!opened) {
        progress.AppendLog("MDX文件打开错误。", LogSeverity::Failure);
        progress.AppendLog(options.inputPath + "：" + reader.GetOpenErrorText() + "。",
                           LogSeverity::Failure);
        return false;
    }
    StyleTable styles;
    ParseStyleSheet(reader.GetHeaderText(), styles);
    reader.SetStyleTable(std::move(styles));
    return true;
}

}  // namespace

std::optional<std::string> ValidateStart(const ConvertOptions& options) {
    if (options.inputPath.empty()) {
        return std::string("请选择需要转化的MDict词典文件。");
    }
    if (options.outputPath.empty()) {
        return std::string("请选择转化后输出的文件名。");
    }
    return std::nullopt;
}

bool NeedsBookName(const ConvertOptions& options) {
    return FormOf(options.outputForm).needsBookName;
}

bool IsResourceArchive(const std::string& inputPath) {
    if (inputPath.size() < 4) {
        return false;
    }
    std::string ending = inputPath.substr(inputPath.size() - 4);
    for (char& c : ending) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return ending == ".mdd";
}

std::string UnpackDirectory(const ConvertOptions& options) {
    if (!options.unpackDir.empty()) {
        return options.unpackDir;
    }
    const std::string& input = options.inputPath;
    return input.size() > 4 ? input.substr(0, input.size() - 4) : std::string(".");
}

std::string OutputMark(const ConvertOptions& options) {
    if (IsResourceArchive(options.inputPath)) {
        std::string dir = UnpackDirectory(options);
        while (dir.size() > 1 && dir.back() == '/') {
            dir.pop_back();
        }
        return dir;
    }
    if (options.outputForm == OutputForm::StarDict) {
        return options.outputPath + ".ifo";
    }
    return options.outputPath;
}

RunResult ConvertWorker(const ConvertOptions& options, ConvertProgress& progress, Notice* notice,
                        std::stop_token stop, COutputSet* locked) {
    CMdxReader reader;
    bool started = false;
    auto endEarly = [&](RunResult result) {
        try {
            reader.Close();
        } catch (const CFileException&) {
            // The run has ended already; nothing more to report.
        }
        progress.EnableStart(true);
        return result;
    };
    // Reported with what to do, never as the exception's own text.
    auto outOfMemory = [&] {
        progress.AppendLog("内存不足，无法完成转化；请关闭其他程序或减少 --threads 后重试。",
                           LogSeverity::Failure);
        if (started) {
            return endEarly(RunResult::EndedEarly);
        }
        try {
            reader.Close();
        } catch (const CFileException&) {
        }
        return RunResult::OpenFailed;
    };
    Registration registration;
    try {
        if (!OpenInput(reader, options, progress, notice, registration)) {
            return RunResult::OpenFailed;
        }
        const std::uint32_t startTick = TickCount();
        started = true;
        progress.EnableStart(false);
        progress.ClearLog();

        // The outputs are written under temporary names and put in place only at the normal
        // end; the archive unpack writes each file itself and only takes the lock.
        const bool archive = IsResourceArchive(options.inputPath);
        COutputSet own;
        COutputSet& outputs = locked ? *locked : own;
        // No output file may be the dictionary itself: creating it would truncate the input.
        outputs.Protect(options.inputPath);
        outputs.UseTemporaries(!archive);
        if (!archive) {
            outputs.OnCreateFailure([&progress](const std::string& path, int error) {
                progress.AppendLog(
                    "输出文件无法创建：" + path + "（" + SystemErrorText(error) + "）。",
                    LogSeverity::Failure);
            });
        }
        if (!locked && !options.standardOutput &&
            outputs.Lock(OutputMark(options)) == COutputSet::LockResult::Held) {
            progress.AppendLog("输出文件正由另一个转化写出：" + OutputMark(options) + "。",
                               LogSeverity::Failure);
            return endEarly(RunResult::EndedEarly);
        }

        // The writer stops at the caller's request, and when the records of a hostile file
        // ask for far more decoding than the file holds.
        std::stop_source runStop;
        const std::stop_callback forwardStop(stop, [&runStop] { runStop.request_stop(); });
        reader.SetDecodeBudgetHandler([&runStop] { runStop.request_stop(); });
        ConvertContext context{
            options,
            reader,
            reader.GetEntryCount(),
            reader.GetEncoding(),
            options.replaceMarkup ? &reader.GetStyleTable() : nullptr,
            progress,
            runStop.get_token(),
            options.threads != 0 ? options.threads : DefaultThreadCount(),
            notice,
        };
        context.outputs = &outputs;
        const bool completed = RunWriter(context, archive);
        reader.SetDecodeBudgetHandler(nullptr);
        if (reader.IsDecodeBudgetSpent()) {
            progress.AppendLog(options.inputPath + "：" +
                                   CMdxReader::LookupFaultText(LookupFault::DecodeBudget) + "。",
                               LogSeverity::Failure);
            return endEarly(RunResult::EndedEarly);
        }
        if (!completed) {
            return endEarly(stop.stop_requested() ? RunResult::Stopped : RunResult::EndedEarly);
        }
        outputs.Commit();
        reader.Close();
        const std::uint32_t seconds = (TickCount() - startTick) / 1000;
        progress.AppendLog("MDX文件转化完成，耗时:" + LogNumber(seconds) + "秒。");
        progress.ShowProgress(false);
        progress.EnableStart(true);
        return RunResult::Completed;
    } catch (const CFileException& error) {
        progress.AppendLog("文件读写错误：" + error.FileName() + "（" + error.ErrorText() + "）。", LogSeverity::Failure);
        if (!started) {
            // The open itself failed on a file error: the window is still idle.
            try {
                reader.Close();
            } catch (const CFileException&) {
            }
            return RunResult::OpenFailed;
        }
        return endEarly(RunResult::EndedEarly);
    } catch (const std::bad_alloc&) {
        return outOfMemory();
    } catch (const std::length_error&) {
        return outOfMemory();  // a size past what a container can hold: memory as well
    }
}

}  // namespace lexivert
