// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/context.h"

#include <cstdio>

namespace lexivert {

void StepProgress(ConvertContext& context, std::uint64_t index) {
    const std::uint64_t count = context.entryCount;
    if (count > 100 && index % (count / 100) != 0) {
        return;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%u/%u", static_cast<unsigned>(index & 0xFFFFFFFFu),
                  static_cast<unsigned>(count & 0xFFFFFFFFu));
    context.progress.SetProgressText(text);
    context.progress.SetProgressPos(static_cast<int>((index * 100) / count));
}

}  // namespace lexivert
