// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/pipeline.h"

#include <sched.h>

namespace lexivert {

unsigned DefaultThreadCount() {
    // The affinity set, not the machine's count: a run confined to a few CPUs (taskset, a
    // container's cpuset) gains nothing from more threads than it may use.
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0)
            return static_cast<unsigned>(count);
    }
    const unsigned hardware = std::thread::hardware_concurrency();
    return hardware ? hardware : 1;
}

}  // namespace lexivert
