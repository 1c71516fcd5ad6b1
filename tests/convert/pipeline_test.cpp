// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/pipeline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

namespace lexivert {
namespace {

// Busy work of a length that varies from job to job, so that with several workers the jobs
// finish out of order.
std::uint64_t Spin(unsigned job) {
    std::uint64_t x = job;
    // Rounds range from 2000 to 51999 and jump between neighbours: job 6 gets 49514 and job 7 only
    // 7433, so job 7 tends to finish first.
    const unsigned rounds = 2000 + (job * 7919u) % 50000u;
    for (unsigned k = 0; k < rounds; ++k)
        x = x * 6364136223846793005ull + 1442695040888963407ull;
    return x;
}

TEST(OrderedPoolTest, ResultsComeInSubmissionOrderWithinTheWindow) {
    // With the caller helping, it runs jobs as worker `threads` while it waits.
    struct Case {
        unsigned threads;
        bool helps;
    };
    for (const Case c : {Case{0, false}, Case{1, false}, Case{2, false}, Case{8, false},
                         Case{1, true}, Case{3, true}}) {
        const unsigned threads = c.threads;
        SCOPED_TRACE(std::to_string(threads) + (c.helps ? " helped" : ""));
        constexpr std::size_t kWindow = 5;
        constexpr unsigned kJobs = 300;
        std::atomic<int> running{0}, mostRunning{0};
        std::atomic<bool> badWorker{false};
        std::atomic<int> byCaller{0};
        // Without help, 0 threads still means one worker. With help the count is taken as given
        // and the caller's number follows the last worker's: {3, true} has workers 0 to 2 and the
        // caller as 3.
        const unsigned workers = threads > 1 || c.helps ? threads : 1;
        COrderedPool<unsigned, std::string> pool(
            threads, kWindow,
            [&](unsigned& job, unsigned worker) {
                const int now = ++running;
                // A failed exchange reloads `seen`, so the loop ends once this count is stored or
                // a count at least as high is already there.
                for (int seen = mostRunning;
                     now > seen && !mostRunning.compare_exchange_weak(seen, now);) {
                }
                if (worker > workers || (worker == workers && !c.helps))
                    badWorker = true;
                byCaller += worker == workers;
                Spin(job);
                --running;
                return std::to_string(job);
            },
            c.helps);
        EXPECT_EQ(pool.Workers(), workers);
        std::vector<std::string> taken;
        unsigned next = 0;
        while (next < kJobs || !pool.Empty()) {
            // Filling up before each take keeps the window busy until job 299 is in; after that
            // the outer loop only drains.
            while (next < kJobs && pool.CanSubmit())
                pool.Submit(next++);
            taken.push_back(pool.Take());
        }
        ASSERT_EQ(taken.size(), kJobs);
        for (unsigned k = 0; k < kJobs; ++k)
            EXPECT_EQ(taken[k], std::to_string(k));
        // The smaller of the window and the number of threads running jobs is the limit: 5 for
        // eight workers, 4 for three workers and the caller.
        EXPECT_LE(mostRunning.load(),
                  static_cast<int>(std::min<std::size_t>(kWindow, workers + c.helps)));
        EXPECT_FALSE(badWorker);
        if (c.helps && threads == 1) {
            EXPECT_GT(byCaller.load(), 0);
        }
    }
}

TEST(OrderedPoolTest, AFailedJobThrowsAtItsTakeAndTheRestIsDropped) {
    for (unsigned threads : {1u, 4u}) {
        SCOPED_TRACE(threads);
        // Declared outside the pool's scope because the jobs write to it and it is read after the
        // pool is gone.
        std::atomic<int> started{0};
        {
            COrderedPool<int, int> pool(threads, 4, [&](int& job, unsigned) {
                ++started;
                if (job == 2)
                    throw std::runtime_error("job 2");
                Spin(static_cast<unsigned>(job));
                return job * 10;
            });
            // Four jobs just fill the window of 4, so CanSubmit need not be asked.
            for (int k = 0; k < 4; ++k)
                pool.Submit(k);
            EXPECT_EQ(pool.Take(), 0);
            EXPECT_EQ(pool.Take(), 10);
            EXPECT_THROW(pool.Take(), std::runtime_error);
            EXPECT_FALSE(pool.Empty());
            // Going out of scope with a job pending must neither hang nor crash.
        }
        // Job 3 may be dropped before it starts, so the count has only an upper bound.
        EXPECT_LE(started.load(), 4);
    }
}

}  // namespace
}  // namespace lexivert
