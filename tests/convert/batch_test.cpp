// SPDX-License-Identifier: GPL-3.0-or-later
// The batch of several runs at once: the thread shares and the order the runs start in.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <numeric>
#include <stop_token>
#include <thread>
#include <vector>

#include "run/batch.h"

namespace lexivert {
namespace {

TEST(Batch, SharesNeverAddUpToMoreThanTheThreads) {
    struct Case {
        unsigned threads, jobs;
        std::vector<unsigned> shares;
    };
    // Spare threads go one each to the first shares: 8 over 3 jobs gives 3, 3, 2. With more jobs
    // than threads the list shortens to one share per thread, and 0 threads with 0 jobs still
    // gives a single share of 1.
    for (const Case& c : {Case{8, 1, {8}}, Case{8, 2, {4, 4}}, Case{8, 3, {3, 3, 2}},
                          Case{3, 8, {1, 1, 1}}, Case{1, 4, {1}}, Case{0, 0, {1}}}) {
        EXPECT_EQ(ThreadShares(c.threads, c.jobs), c.shares) << c.threads << " " << c.jobs;
    }
}

TEST(Batch, RunsEveryIndexOnceWithAtMostTheJobsAndThreadsAtOnce) {
    for (const unsigned jobs : {1u, 3u}) {
        std::mutex mutex;
        std::vector<std::size_t> started;
        std::atomic<int> running{0};
        std::atomic<int> most{0};
        std::atomic<unsigned> threadsAtOnce{0};
        std::atomic<unsigned> mostThreads{0};
        // 7 does not divide by 3 jobs, so rounding every share up to 3 would reach 9 and break the
        // limit. The empty stop token can never signal a stop, hence the skip callback fails the
        // test.
        RunBatch(
            10, jobs, 7, {},
            [&](std::size_t index, unsigned threads) {
                {
                    const std::lock_guard lock(mutex);
                    started.push_back(index);
                }
                const int now = ++running;
                most = std::max(most.load(), now);
                const unsigned used = threadsAtOnce += threads;
                mostThreads = std::max(mostThreads.load(), used);
                // The pause makes runs overlap; without it each could end before the next begins,
                // and the limits would go untested.
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                threadsAtOnce -= threads;
                --running;
            },
            [](std::size_t) { FAIL(); });
        // With 3 jobs the order of the pushes can vary; sorted, a missed or repeated index still
        // shows against 0 to 9.
        std::sort(started.begin(), started.end());
        std::vector<std::size_t> all(10);
        std::iota(all.begin(), all.end(), 0);
        EXPECT_EQ(started, all);
        EXPECT_LE(most.load(), static_cast<int>(jobs));
        EXPECT_LE(mostThreads.load(), 7u);
    }
}

TEST(Batch, AStopSkipsTheRunsNotStarted) {
    std::stop_source stop;
    std::vector<std::size_t> ran, skipped;
    RunBatch(
        5, 1, 4, stop.get_token(),
        [&](std::size_t index, unsigned) {
            ran.push_back(index);
            // Index 1 is recorded before it asks for the stop, so it counts as run, and only 2, 3
            // and 4 are skipped.
            if (index == 1)
                stop.request_stop();
        },
        [&](std::size_t index) { skipped.push_back(index); });
    EXPECT_EQ(ran, (std::vector<std::size_t>{0, 1}));
    EXPECT_EQ(skipped, (std::vector<std::size_t>{2, 3, 4}));
}

}  // namespace
}  // namespace lexivert
