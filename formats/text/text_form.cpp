// SPDX-License-Identifier: GPL-3.0-or-later
// The UTF-8 text form: one file, a line per entry.
#include "formats/form.h"
#include "formats/formats.h"
#include "io/i18n.h"

namespace lexivert {

namespace {

constexpr std::string_view kChooserFilters[] = {TrMark("词典文件(*.txt) (*.txt)"), TrMark("所有文件(*.*) (*)")};

std::vector<std::string> Files(const std::string& base) {
    return {base};
}

}  // namespace

const FormDescriptor kUtf8TextForm{
    OutputForm::Utf8Text, "text", TrMark("UTF-8格式TXT"), TrMark("UTF-8 文本"), ".txt", {}, kChooserFilters,
    "txt",                false,  Files,          WriteUtf8Text,
};

}  // namespace lexivert
