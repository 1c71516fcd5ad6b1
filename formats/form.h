// SPDX-License-Identifier: GPL-3.0-or-later
// What an output form is: its names, the files it makes from a base path, and its writer.
// Each form's folder under formats/ defines one; run/forms.h holds the table of them.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/context.h"

namespace lexivert {

struct FormDescriptor {
    OutputForm form;
    // The value of the command line's --form.
    std::string_view name;
    // The window's choice. It, the help text and the filters are message ids (TrMark): the
    // front ends show them through Tr.
    std::string_view label;
    // What the command line's help calls it.
    std::string_view helpText;
    // What an OUTPUT named after the input gets after the input's name: "" when the output
    // is a base path that the writer adds its own extensions to.
    std::string_view defaultSuffix;
    // Extensions an OUTPUT may end in that name the form's own files: taken off, so that the
    // base path is left (a StarDict "book.ifo" means "book").
    std::span<const std::string_view> ownSuffixes;
    // The window's save dialog: its file-type filters, and the suffix it adds ("" none).
    std::span<const std::string_view> chooserFilters;
    std::string_view chooserSuffix;
    // Whether the run needs a display name (the window asks for it).
    bool needsBookName;
    // Every file the writer may make from the base path, so that none of them is the input
    // and those that stand already are found.
    std::vector<std::string> (*files)(const std::string& base);
    // Writes the form; true when its output is complete.
    bool (*write)(ConvertContext& context);
};

// Each form's descriptor (defined beside its writer).
extern const FormDescriptor kStarDictForm;
extern const FormDescriptor kUtf8TextForm;
extern const FormDescriptor kMdxSourceForm;
extern const FormDescriptor kYomitanForm;

}  // namespace lexivert
