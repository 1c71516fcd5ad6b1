// SPDX-License-Identifier: GPL-3.0-or-later
// The MDX source form: the source text, and its style file beside it.
#include "formats/form.h"
#include "formats/formats.h"
#include "io/i18n.h"

namespace lexivert {

namespace {

constexpr std::string_view kChooserFilters[] = {TrMark("词典文件(*.txt) (*.txt)"), TrMark("所有文件(*.*) (*)")};

std::vector<std::string> Files(const std::string& base) {
    return {base, base + ".Style.txt"};
}

}  // namespace

const FormDescriptor kMdxSourceForm{
    OutputForm::MdxSource, "source", TrMark("MDX源文件"), TrMark("MDX 源文件"), ".txt", {}, kChooserFilters,
    "txt",                 false,    Files,       WriteMdxSource,
};

}  // namespace lexivert
