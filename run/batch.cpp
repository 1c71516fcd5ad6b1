// SPDX-License-Identifier: GPL-3.0-or-later
#include "run/batch.h"

#include <algorithm>
#include <atomic>
#include <thread>

namespace lexivert {

std::vector<unsigned> ThreadShares(unsigned threads, unsigned jobs) {
    threads = std::max(threads, 1u);
    jobs = std::clamp(jobs, 1u, threads);
    // The remainder goes one each to the first slots: 8 threads over 3 jobs give 3, 3, 2.
    std::vector<unsigned> shares(jobs, threads / jobs);
    for (unsigned k = 0; k < threads % jobs; ++k)
        ++shares[k];
    return shares;
}

void RunBatch(std::size_t count, unsigned jobs, unsigned threads, std::stop_token stop,
              const std::function<void(std::size_t, unsigned)>& run,
              const std::function<void(std::size_t)>& skipped) {
    // The minimum is taken as size_t before narrowing, so a huge count cannot wrap. A count of 0
    // still yields one slot, whose loop ends at once.
    const std::vector<unsigned> shares = ThreadShares(
        threads, static_cast<unsigned>(std::min<std::size_t>(std::max(jobs, 1u), count)));
    // Each slot takes the next index when its run has ended: the indexes start in order.
    std::atomic<std::size_t> next{0};
    auto slot = [&](unsigned share) {
        // The atomic increment gives each index to one slot only. With several slots, both
        // callbacks may run concurrently.
        for (std::size_t index; (index = next.fetch_add(1)) < count;) {
            if (stop.stop_requested())
                skipped(index);
            else
                run(index, share);
        }
    };
    if (shares.size() <= 1) {
        slot(shares.empty() ? threads : shares.front());
        return;
    }
    // The jthreads join when this vector is destroyed, before the counter and lambda they
    // reference go away.
    std::vector<std::jthread> slots;
    slots.reserve(shares.size());
    for (const unsigned share : shares)
        slots.emplace_back(slot, share);
}

}  // namespace lexivert
