// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/context.h"

#include <cstdio>

namespace lexivert {

void StepProgress(ConvertContext& context, std::uint64_t index) {
    const std::uint64_t count = context.entryCount;
    const std::uint64_t done = index + 1;
    // An entry count of zero returns here, before the division below; counts up to 100 skip the
    // modulo, whose step could be zero. With 1234 entries, every 12th reports, then the last.
    if (done > count || (count > 100 && done % (count / 100) != 0 && done != count)) {
        return;
    }
    char text[48];
    std::snprintf(text, sizeof text, "%llu/%llu", static_cast<unsigned long long>(done),
                  static_cast<unsigned long long>(count));
    context.progress.SetProgressText(text);
    // Rounds down, so 100 is reached only when the last entry is done.
    context.progress.SetProgressPos(static_cast<int>((done * 100) / count));
}

}  // namespace lexivert
