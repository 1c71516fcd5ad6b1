// SPDX-License-Identifier: GPL-3.0-or-later
// The Yomitan form: one zip to import into Yomitan.
#include "formats/form.h"
#include "formats/yomitan/yomitan_writer.h"
#include "io/i18n.h"

namespace lexivert {

namespace {

constexpr std::string_view kChooserFilters[] = {TrMark("Yomitan词典(*.zip) (*.zip)"), TrMark("所有文件(*.*) (*)")};

std::vector<std::string> Files(const std::string& base) {
    return {base};
}

}  // namespace

const FormDescriptor kYomitanForm{
    OutputForm::Yomitan, "yomitan", TrMark("Yomitan词典"), TrMark("Yomitan 词典（zip）"), ".zip", {}, kChooserFilters,
    "zip",               true,      Files,         WriteYomitan,
};

}  // namespace lexivert
