// SPDX-License-Identifier: GPL-3.0-or-later
#include "run/forms.h"

namespace lexivert {

namespace {

constexpr const FormDescriptor* kForms[] = {&kStarDictForm, &kUtf8TextForm, &kMdxSourceForm,
                                             &kYomitanForm};

}  // namespace

std::span<const FormDescriptor* const> Forms() {
    return kForms;
}

// A value that no row carries falls back to the first row, so the reference is always valid.
const FormDescriptor& FormOf(OutputForm form) {
    for (const FormDescriptor* descriptor : kForms) {
        if (descriptor->form == form) {
            return *descriptor;
        }
    }
    return *kForms[0];
}

// The match is exact, with no prefixes or case folding; callers must check for null before using
// the result.
const FormDescriptor* FormNamed(std::string_view name) {
    for (const FormDescriptor* descriptor : kForms) {
        if (descriptor->name == name) {
            return descriptor;
        }
    }
    return nullptr;
}

}  // namespace lexivert
