// SPDX-License-Identifier: GPL-3.0-or-later
#include "formats/stardict/beside_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>

#include "io/i18n.h"
#include "io/large_file.h"
#include "io/output_file.h"
#include "io/output_set.h"
#include "io/system_error.h"

namespace lexivert {

namespace {

constexpr std::size_t kCopyChunk = std::size_t{1} << 16;

// The input's path without its extension.
std::string InputBase(const std::string& inputPath) {
    const std::filesystem::path input(inputPath);
    return (input.parent_path() / input.stem()).string();
}

// Copies the regular file `from` to the output `to`; false with the reason in `reason`.
bool CopyFile(const std::string& from, const std::string& to, COutputSet* outputs,
              std::string& reason) {
    const int fd = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        reason = SystemErrorText(errno);
        return false;
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        reason = Tr("不是普通文件");
        return false;
    }
    COutputFile out;
    if (!out.Create(to, outputs)) {
        reason = Tr("无法创建");
        return false;
    }
    try {
        const auto buffer = std::make_unique_for_overwrite<char[]>(kCopyChunk);
        for (;;) {
            const ssize_t got = ::read(fd, buffer.get(), kCopyChunk);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got < 0) {
                reason = SystemErrorText(errno);
                return false;
            }
            if (got == 0) {
                break;
            }
            out.Write(buffer.get(), static_cast<std::size_t>(got));
        }
        out.Close();
    } catch (const CFileException& e) {
        reason = e.ErrorText();
        return false;
    }
    return true;
}

// Copies the first of NAME + `suffixes` beside the input that is a regular file; `what`
// names it in the log. Nothing found: true.
template <typename Suffixes>
bool CopyBeside(ConvertContext& context, const Suffixes& suffixes, const std::string& what) {
    const std::string source = InputBase(context.options.inputPath);
    for (const char* suffix : suffixes) {
        const std::string from = source + suffix;
        struct stat st;
        if (::stat(from.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            continue;
        }
        const std::string to = context.options.outputPath + suffix;
        if (IsSameFile(from, to)) {
            return true;  // the output is beside the input under its name: it stands already
        }
        std::string reason;
        if (!CopyFile(from, to, context.outputs, reason)) {
            context.progress.AppendLog(Format(Tr("%1复制错误（%2）：%3"), what, reason, to),
                                       LogSeverity::Failure);
            return false;
        }
        context.progress.AppendLog(Format(Tr("已复制%1：%2"), what, to));
        return true;
    }
    return true;
}

}  // namespace

bool CopyIcon(ConvertContext& context) {
    return CopyBeside(context, kIconSuffixes, Tr("图标文件"));
}

bool CopyStyleSheet(ConvertContext& context) {
    constexpr const char* kSuffixes[] = {".css"};
    return CopyBeside(context, kSuffixes, Tr("样式文件"));
}

}  // namespace lexivert
