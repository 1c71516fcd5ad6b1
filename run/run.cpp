// SPDX-License-Identifier: GPL-3.0-or-later
#include "run/run.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <new>
#include <optional>
#include <stdexcept>
#include <vector>

#include "engine/records.h"
#include "io/output_set.h"
#include "engine/pipeline.h"
#include "engine/reader_notices.h"
#include "formats/formats.h"
#include "formats/stardict/verify.h"
#include "io/large_file.h"
#include "reader/mdx_reader.h"
#include "run/forms.h"
#include "io/i18n.h"
#include "io/system_error.h"
#include "text/resource_links.h"
#include "text/style_table.h"

namespace lexivert {

namespace {

// The decoded size of a dictzip file as its header's chunk table gives it (chunk length
// times chunk count, an upper bound); nothing when the header cannot be read.
std::optional<std::uint64_t> DictzipDecodedBound(const std::string& path) {
    CLargeFile file;
    if (!file.Open(path, CLargeFile::modeRead)) {
        return std::nullopt;
    }
    std::vector<unsigned char> head(12 + 0xFFFF);
    const std::size_t got = file.ReadAt(0, head.data(), head.size());
    if (got < 12 || head[0] != 0x1F || head[1] != 0x8B || (head[3] & 4) == 0) {
        return std::nullopt;
    }
    const std::size_t extraEnd = std::min<std::size_t>(got, 12 + (head[10] | head[11] << 8));
    for (std::size_t at = 12; at + 4 <= extraEnd;) {
        const std::size_t length = head[at + 2] | head[at + 3] << 8;
        if (head[at] == 'R' && head[at + 1] == 'A' && length >= 6 && at + 10 <= extraEnd) {
            const std::uint64_t chunk = head[at + 6] | head[at + 7] << 8;
            const std::uint64_t count = head[at + 8] | head[at + 9] << 8;
            return chunk * count;
        }
        at += 4 + length;
    }
    return std::nullopt;
}

// What the StarDict dictionary just put in place holds, one figure a line.
void LogStarDictFigures(ConvertProgress& progress, const std::string& base, bool resources) {
    // The figures take one more pass over the files: for a large dictionary that pass would
    // cost more than the conversion itself, so it is left to verify. (It reads them within a
    // bounded memory whatever their size.)
    constexpr std::uintmax_t kFiguresUpTo = std::uintmax_t{64} << 20;
    auto size = [](const std::string& path) -> std::uintmax_t {
        std::error_code ec;
        const std::uintmax_t bytes = std::filesystem::file_size(path, ec);
        return ec ? 0 : bytes;
    };
    std::uintmax_t articles = size(base + ".dict");
    if (!std::filesystem::exists(base + ".dict")) {
        // A dictzip file counts by what it decodes to: one huge article compresses very well.
        articles = DictzipDecodedBound(base + ".dict.dz").value_or(kFiguresUpTo + 1);
    }
    if (articles + size(base + ".idx") + size(base + ".syn") > kFiguresUpTo) {
        progress.AppendLog(Format(Tr("词典较大，未统计链接与资源；可用 lexivert-cli verify %1.ifo 检查。"),
                                  base));
        return;
    }
    const VerifyReport figures = StarDictFigures(base);
    if (!figures.readable) {
        return;
    }
    progress.AppendLog(Format(Tr("词条：%1项。"), LogNumber(figures.articles)));
    progress.AppendLog(Format(Tr("同义词：%1项。"), LogNumber(figures.synonyms)));
    if (resources) {
        progress.AppendLog(Format(Tr("资源文件：%1个。"), LogNumber(figures.resources)));
    }
    // Most dangling links come from the source itself: figures, not failures of the run.
    progress.AppendLog(Format(Tr("无效链接：%1处。"), LogNumber(figures.danglingLinks)));
    if (resources) {
        progress.AppendLog(Format(Tr("缺失的资源：%1处。"), LogNumber(figures.missingResources)));
    }
}

}  // namespace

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
            progress.AppendLog(Tr("词典内部语言为GB2312。"));
            if (options.simpToTrad) {
                progress.AppendLog(Tr("程序将自动转化为繁体中文。"));
            }
            break;
        case TextEncoding::Utf8:
            progress.AppendLog(Tr("词典内部语言为UTF-8。"));
            break;
        case TextEncoding::Utf16:
            progress.AppendLog(Tr("词典内部语言为UTF-16(UNICODE)。"));
            break;
        case TextEncoding::Big5:
            progress.AppendLog(Tr("词典内部语言为BIG5(繁体大五码)。"));
            if (options.tradToSimp) {
                progress.AppendLog(Tr("程序将自动转化为简体中文。"));
            }
            break;
    }
}

// The run's progress as the writers see it: every call goes on to the front end, and the
// failures are counted, so that the end of the run can say how many there were.
class CountingProgress : public ConvertProgress {
  public:
    explicit CountingProgress(ConvertProgress& inner) : inner_(inner) {}
    std::uint64_t Failures() const { return failures_; }

    void ClearLog() override { inner_.ClearLog(); }
    void AppendLog(const std::string& text, LogSeverity severity) override {
        failures_ += severity == LogSeverity::Failure;
        inner_.AppendLog(text, severity);
    }
    void ShowProgress(bool visible) override { inner_.ShowProgress(visible); }
    void ShowProgressText(bool on) override { inner_.ShowProgressText(on); }
    void SetProgressText(const std::string& text) override { inner_.SetProgressText(text); }
    void SetProgressPos(int percent) override { inner_.SetProgressPos(percent); }
    void SetPhase(std::string_view name) override { inner_.SetPhase(name); }
    void EnableStart(bool enabled) override { inner_.EnableStart(enabled); }
    void ShowMessage(const std::string& text) override { inner_.ShowMessage(text); }
    std::optional<Registration> AskRegistration(const RegistrationRequest& request) override {
        return inner_.AskRegistration(request);
    }

  private:
    ConvertProgress& inner_;
    std::uint64_t failures_ = 0;
};

// Lookups of the run that met a block cut short or damaged.
std::uint64_t DamagedLookups(const CMdxReader& reader) {
    return DamagedBlockFaults(reader) + reader.GetFaultCount(LookupFault::Unreadable);
}

// Runs the writer of the run; true when it completed.
bool RunWriter(ConvertContext& context, bool archive) {
    ConvertProgress& progress = context.progress;
    if (archive) {
        progress.SetPhase(Tr("文件"));
        return ExtractMdd(context);
    }
    progress.AppendLog(Format(Tr("该词典共有%1项内容。"), LogNumber(context.entryCount)));
    LogEncoding(progress, context.encoding, context.options);
    progress.ShowProgress(true);
    progress.ShowProgressText(true);
    // A form of several passes names each of its own.
    progress.SetPhase(Tr("词条"));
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
        progress.AppendLog(Tr("MDX文件打开错误。"), LogSeverity::Failure);
        progress.AppendLog(Format(Tr("%1：%2。"), options.inputPath, reader.GetOpenErrorText()),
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
        return std::string(Tr("请选择需要转化的MDict词典文件。"));
    }
    if (options.outputPath.empty()) {
        return std::string(Tr("请选择转化后输出的文件名。"));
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
                        std::stop_token stop, COutputSet* locked, RunFigures* figures) {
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
        progress.AppendLog(Tr("内存不足，无法完成转化；请关闭其他程序或减少 --threads 后重试。"),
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
        if (figures != nullptr)
            figures->entries = reader.GetEntryCount();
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
                    Format(Tr("输出文件无法创建：%1（%2）。"), path, SystemErrorText(error)),
                    LogSeverity::Failure);
            });
        }
        if (!locked && !options.standardOutput &&
            outputs.Lock(OutputMark(options)) == COutputSet::LockResult::Held) {
            progress.AppendLog(Format(Tr("输出文件正由另一个转化写出：%1。"), OutputMark(options)),
                               LogSeverity::Failure);
            return endEarly(RunResult::EndedEarly);
        }

        // The writer stops at the caller's request, and when the records of a hostile file
        // ask for far more decoding than the file holds.
        std::stop_source runStop;
        const std::stop_callback forwardStop(stop, [&runStop] { runStop.request_stop(); });
        reader.SetDecodeBudgetHandler([&runStop] { runStop.request_stop(); });
        CountingProgress counted(progress);
        ConvertContext context{
            options,
            reader,
            reader.GetEntryCount(),
            reader.GetEncoding(),
            options.replaceMarkup ? &reader.GetStyleTable() : nullptr,
            counted,
            runStop.get_token(),
            options.threads != 0 ? options.threads : DefaultThreadCount(),
            notice,
        };
        context.outputs = &outputs;
        const bool completed = RunWriter(context, archive);
        reader.SetDecodeBudgetHandler(nullptr);
        if (reader.IsDecodeBudgetSpent()) {
            progress.AppendLog(Format(Tr("%1：%2。"), options.inputPath,
                                      CMdxReader::LookupFaultText(LookupFault::DecodeBudget)),
                               LogSeverity::Failure);
            return endEarly(RunResult::EndedEarly);
        }
        // A file cut short or damaged is named as such once, with what the run wrote.
        const bool damaged = DamagedLookups(reader) != 0;
        if (!completed) {
            if (damaged && !stop.stop_requested()) {
                progress.AppendLog(Format(archive ? Tr("输入文件不完整或已损坏：%1；读取失败的文件未写出，其余文件已写出。")
                                                  : Tr("输入文件不完整或已损坏：%1；转化提前结束，未写出输出文件。"),
                                          options.inputPath),
                                   LogSeverity::Failure);
            }
            return endEarly(stop.stop_requested() ? RunResult::Stopped : RunResult::EndedEarly);
        }
        outputs.Commit();
        reader.Close();
        if (options.outputForm == OutputForm::StarDict && !archive) {
            LogStarDictFigures(progress, options.outputPath, options.resources);
        }
        if (damaged) {
            progress.AppendLog(Format(Tr("输入文件不完整或已损坏：%1；输出已写出，但缺少读取失败的内容。"),
                                      options.inputPath),
                               LogSeverity::Failure);
        }
        const std::uint32_t seconds = (TickCount() - startTick) / 1000;
        if (counted.Failures() == 0) {
            progress.AppendLog(Format(archive ? Tr("MDD资源文件解包完成，耗时:%1秒。")
                                              : Tr("MDX文件转化完成，耗时:%1秒。"),
                                      LogNumber(seconds)));
        } else {
            progress.AppendLog(Format(archive ? Tr("MDD资源文件解包完成，耗时:%1秒；其中%2处失败，见上。")
                                              : Tr("MDX文件转化完成，耗时:%1秒；其中%2处失败，见上。"),
                                      LogNumber(seconds), LogNumber(counted.Failures())));
        }
        progress.ShowProgress(false);
        progress.EnableStart(true);
        return RunResult::Completed;
    } catch (const CFileException& error) {
        progress.AppendLog(Format(Tr("文件读写错误：%1（%2）。"), error.FileName(), error.ErrorText()), LogSeverity::Failure);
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
