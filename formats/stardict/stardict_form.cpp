// SPDX-License-Identifier: GPL-3.0-or-later
// The StarDict form: .idx, .dict or .dict.dz, .syn and .ifo, with res/ beside them.
#include "engine/records.h"
#include "formats/form.h"
#include "formats/stardict/beside_files.h"
#include "formats/formats.h"
#include "io/i18n.h"
#include "text/resource_links.h"

namespace lexivert {

namespace {

constexpr std::string_view kOwnSuffixes[] = {".dict.dz", ".ifo", ".idx", ".dict", ".syn"};
constexpr std::string_view kChooserFilters[] = {TrMark("词典文件 (*)"), TrMark("所有文件(*.*) (*)")};

std::vector<std::string> Files(const std::string& base) {
    return {base + ".idx", base + ".dict", base + ".dict.dz", base + ".syn", base + ".ifo"};
}

bool Write(ConvertContext& context) {
    // StarDict readers refuse an index without entries.
    if (context.entryCount == 0) {
        context.progress.AppendLog(Tr("词典中没有词条，未写出StarDict词典。"), LogSeverity::Failure);
        return false;
    }
    ResourceNames names;
    CollectResourceNames(context, names);
    context.resourceNames = &names;
    // A resource that could not be written is logged; the dictionary stays.
    const bool written = WriteStarDict(context);
    if (!written) {
        context.resourceNames = nullptr;
        return false;
    }
    // Each is tried even when another failed.
    const bool icon = CopyIcon(context);
    context.progress.SetPhase(Tr("资源"));
    // The unpack also takes the files beside the input that articles name (names' misses),
    // and those that its style sheets name.
    StyleSheets sheets;
    const bool unpacked = UnpackResources(context, &sheets) || !StopRequested(context);
    // NAME.css beside the .ifo, for the readers that embed it in every article: the sheets
    // that articles link, in their order.
    const bool styleSheet =
        StopRequested(context) ||
        WriteStyleSheet(context, LinkedStyleSheets(context, context.resourceNames), sheets);
    context.resourceNames = nullptr;
    return unpacked && icon && styleSheet;
}

}  // namespace

const FormDescriptor kStarDictForm{
    OutputForm::StarDict, "stardict", TrMark("直接转出词典"), TrMark("StarDict 词典"), "", kOwnSuffixes,
    kChooserFilters,      "",         true,          Files,           Write,
};

}  // namespace lexivert
