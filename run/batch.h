// SPDX-License-Identifier: GPL-3.0-or-later
// Several runs at once: the inputs of a batch run a few at a time, each with its share of the
// threads, so that the batch uses no more threads than the run of one input would.
#pragma once

#include <cstddef>
#include <functional>
#include <stop_token>
#include <vector>

namespace lexivert {

// The thread counts of `jobs` runs at once that share `threads` (each run's own thread
// included): as even as they go, the larger ones first, at least 1 each. `jobs` is taken down
// to `threads` first, so that the shares never add up to more.
std::vector<unsigned> ThreadShares(unsigned threads, unsigned jobs);

// Runs `run(index, threads)` for every index below `count`, at most `jobs` at once: the
// indexes start in ascending order, each on a thread of its own with the share of its slot
// (ThreadShares). Once `stop` is requested no more start: `skipped(index)` is called for each
// of those instead. Returns when every one has ended. `jobs` of 1 runs them all on the
// calling thread.
void RunBatch(std::size_t count, unsigned jobs, unsigned threads, std::stop_token stop,
              const std::function<void(std::size_t index, unsigned threads)>& run,
              const std::function<void(std::size_t index)>& skipped);

}  // namespace lexivert
