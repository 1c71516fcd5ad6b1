// SPDX-License-Identifier: GPL-3.0-or-later
#include "run/plan.h"

#include <unistd.h>

#include "formats/formats.h"
#include "io/output_set.h"
#include "io/safe_file.h"
#include "reader/mdx_reader.h"
#include "text/encoding.h"
#include "io/i18n.h"
#include "io/system_error.h"
#include "run/forms.h"
#include "run/run.h"

namespace lexivert {

namespace fs = std::filesystem;

std::optional<std::string> NameAfterInput(const std::string& input) {
    const fs::path file = fs::path(input).filename();
    std::string stem = file.stem().string();
    // A name with nothing before its extension (".mdx") has no name to give.
    if (stem.empty() || stem == "." || stem == ".." || (stem == file.string() && stem[0] == '.'))
        return std::nullopt;
    return stem;
}

std::optional<std::string> OutputIn(const std::string& folder, const std::string& input,
                                    OutputForm form) {
    const std::optional<std::string> name = NameAfterInput(input);
    if (!name)
        return std::nullopt;
    const std::string path = (fs::path(folder) / *name).string();
    if (IsResourceArchive(input))
        return path;
    return path + std::string(FormOf(form).defaultSuffix);
}

// The files a writer may create for `options`: to make sure none of them is the input, and
// to keep the ones that stand already.
namespace {

// Adds the files of the archive `path` that stand already beneath `folder`.
void AddStandingFiles(const std::string& path, const fs::path& folder, std::size_t shown,
                      std::vector<std::string>& found, std::uint64_t& count) {
    CMdxReader reader;
    if (!reader.Open(path)) {
        return;  // the run itself reports it
    }
    std::vector<std::string> parts;
    std::string reason;
    for (std::uint64_t i = 0; i < reader.GetEntryCount(); ++i) {
        std::uint64_t offset = 0, length = 0;
        const char* key = reader.GetKeyword(i, offset, length);
        if (key == nullptr) {
            break;
        }
        if (!SplitEntryName(ToUtf8Text(key, reader.GetEncoding(), ScriptOptions{false, false}),
                            parts, reason)) {
            continue;
        }
        fs::path file = folder;
        for (const std::string& part : parts) {
            file /= part;
        }
        std::error_code ec;
        if (fs::is_regular_file(fs::symlink_status(file, ec))) {
            if (found.size() < shown) {
                found.push_back(file.string());
            }
            ++count;
        }
    }
}

}  // namespace

ExistingFiles FilesARunWouldReplace(const ConvertOptions& options, std::size_t shown) {
    ExistingFiles existing;
    if (IsResourceArchive(options.inputPath)) {
        AddStandingFiles(options.inputPath, UnpackDirectory(options), shown, existing.unpacked,
                         existing.unpackedCount);
        return existing;
    }
    for (const std::string& file : OutputFiles(options)) {
        std::error_code ec;
        const fs::file_status st = fs::symlink_status(file, ec);
        if (!ec && (fs::is_regular_file(st) || fs::is_symlink(st))) {
            if (existing.outputs.size() < shown) {
                existing.outputs.push_back(file);
            }
            ++existing.outputCount;
        }
    }
    if (options.outputForm == OutputForm::StarDict && options.resources && options.resZip) {
        // res.zip is made anew, so one that stands is replaced whole.
        const fs::path zip = fs::path(options.outputPath).parent_path() / "res.zip";
        std::error_code ec;
        if (fs::exists(fs::symlink_status(zip, ec))) {
            if (shown != 0) {
                existing.unpacked.push_back(zip.string());
            }
            ++existing.unpackedCount;
        }
    } else if (options.outputForm == OutputForm::StarDict && options.resources) {
        const fs::path res = fs::path(options.outputPath).parent_path() / "res";
        for (const std::string& archive : ResourceArchives(options.inputPath)) {
            AddStandingFiles(archive, res, shown, existing.unpacked, existing.unpackedCount);
        }
    }
    return existing;
}

std::vector<std::string> OutputFiles(const ConvertOptions& options) {
    return FormOf(options.outputForm).files(options.outputPath);
}

bool OverwritesInput(const ConvertOptions& options) {
    if (IsResourceArchive(options.inputPath))
        return false;
    for (const std::string& file : OutputFiles(options)) {
        if (IsSameFile(options.inputPath, file))
            return true;
    }
    return false;
}

// The first output that stands already as a file (or a link); devices and pipes are written
// to as they are.
std::optional<std::string> ExistingOutput(const ConvertOptions& options) {
    if (IsResourceArchive(options.inputPath))
        return std::nullopt;
    for (const std::string& file : OutputFiles(options)) {
        std::error_code ec;
        const fs::file_status st = fs::symlink_status(file, ec);
        if (!ec && (fs::is_regular_file(st) || fs::is_symlink(st)))
            return file;
    }
    return std::nullopt;
}

// Fills the output paths of `options` from OUTPUT (empty: none given), or from the folder of
// --output-dir. An OUTPUT that is a folder or ends in '/' names the files after the input,
// and so does none, in the input's folder; a StarDict OUTPUT that ends in one of the
// dictionary's own extensions loses it. An archive unpacks into OUTPUT itself. Returns a
// reason when no name can be had.
std::optional<std::string> PlanOutput(ConvertOptions& options,
                                      const std::optional<std::string>& given,
                                      bool outputDir) {
    const std::string& input = options.inputPath;
    std::string output = given.value_or(std::string());
    if (IsResourceArchive(input)) {
        while (output.size() > 1 && output.back() == '/')
            output.pop_back();
        // OUTPUT is the folder to unpack into; with --output-dir, a folder named like the
        // archive inside it.
        if (output.empty() || !outputDir) {
            options.unpackDir = output;
            return std::nullopt;
        }
        // The archive's name without ".mdd" (".mdd" alone has none).
        const std::string file = fs::path(input).filename().string();
        const std::string folderName = file.size() > 4 ? file.substr(0, file.size() - 4) : "";
        if (folderName.empty() || folderName == "." || folderName == "..")
            return Format(Tr("无法由输入文件名得到输出目录名：%1"), input);
        options.unpackDir = (fs::path(output) / folderName).string();
        return std::nullopt;
    }
    std::error_code ec;
    const bool folder = output.ends_with('/') || (!output.empty() && fs::is_directory(output, ec));
    if (folder || !given) {
        // Without OUTPUT the files go beside the input, as if its folder were named.
        if (!given)
            output = fs::path(input).parent_path().string();
        const std::optional<std::string> named = OutputIn(output, input, options.outputForm);
        if (!named)
            return Format(Tr("无法由输入文件名得到输出文件名：%1"), input);
        options.outputPath = *named;
        return std::nullopt;
    }
    options.outputPath = output;
    for (const std::string_view ext : FormOf(options.outputForm).ownSuffixes) {
        if (output.ends_with(ext) && output.size() > ext.size() &&
            output[output.size() - ext.size() - 1] != '/') {
            options.outputPath = output.substr(0, output.size() - ext.size());
            break;
        }
    }
    return std::nullopt;
}

// Makes the folder `dir` with its missing parents, adding those it made to `made`, the
// deepest first.
std::error_code MakeFolders(const fs::path& dir, std::vector<fs::path>& made) {
    std::vector<fs::path> missing;
    std::error_code ec;
    for (fs::path p = dir; !p.empty() && !fs::exists(fs::symlink_status(p, ec));
         p = p.parent_path()) {
        missing.push_back(p);
        if (p == p.parent_path())
            break;
    }
    fs::create_directories(dir, ec);
    for (const fs::path& p : missing) {
        std::error_code exists;
        if (fs::is_directory(fs::symlink_status(p, exists)))
            made.push_back(p);
    }
    return ec;
}

// Removes the folders a run made that are still empty, the deepest first: a run that wrote
// nothing leaves no trace.
void RemoveEmptyFolders(const std::vector<fs::path>& made) {
    for (const fs::path& dir : made) {
        if (::rmdir(dir.c_str()) != 0)
            break;
    }
}

// Makes the missing folders above the run's outputs, adding them to `made`.
std::optional<std::string> MakeParents(const ConvertOptions& options, std::vector<fs::path>& made) {
    const fs::path target = IsResourceArchive(options.inputPath) ? fs::path(options.unpackDir)
                                                                 : fs::path(options.outputPath);
    const fs::path parent = target.parent_path();
    if (parent.empty())
        return std::nullopt;
    if (const std::error_code ec = MakeFolders(parent, made))
        return Format(Tr("无法建立输出目录：%1（%2）"), parent.string(), SystemErrorText(ec.value()));
    return std::nullopt;
}

}  // namespace lexivert
