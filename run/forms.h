// SPDX-License-Identifier: GPL-3.0-or-later
// The table of output forms: what the command line, its help, the window and the run take
// the forms from. Adding a form is a folder under formats/ and a row here.
#pragma once

#include <span>
#include <string_view>

#include "formats/form.h"

namespace lexivert {

// Every form, in the order the window and the help show them; the first is the default.
std::span<const FormDescriptor* const> Forms();
// The descriptor of `form`.
const FormDescriptor& FormOf(OutputForm form);
// The form of a --form value, or null.
const FormDescriptor* FormNamed(std::string_view name);

}  // namespace lexivert
