// SPDX-License-Identifier: GPL-3.0-or-later
#include "formats/stardict/ranked_articles.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <random>
#include <thread>

#include "tests/convert/test_util.h"

namespace lexivert::testing {
namespace {

class RankedArticlesTest : public ::testing::Test {
  protected:
    TempDir m_dir;
};

// Bytes of the heap in use, as the allocator reports them.
std::size_t HeapInUse() {
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
}

// Whether HeapInUse sees allocations (a sanitizer's allocator reports none).
bool HeapIsMeasured() {
    const std::size_t before = HeapInUse();
    std::vector<char> block(std::size_t{4} << 20, 'x');
    const volatile char* kept = block.data();  // the block stays while it is measured
    const bool seen = HeapInUse() >= before + block.size();
    return seen && kept[block.size() / 2] == 'x';
}

// Articles added in a shuffled order come back in rank order, whatever the budgets: one
// sweep per bucket, several sweeps of a bucket larger than its buffer, chunks smaller than
// one article, a poor size estimate, ranks never added and ranks skipped when read.
TEST_F(RankedArticlesTest, ArticlesComeBackInRankOrder) {
    struct Case {
        const char* name;
        std::size_t readBudget, openBudget;
        std::uint64_t expectedBytes;
        bool release;              // the pages of each bucket read go back to the file system
        std::size_t memory = 0;    // chunks kept in memory up to this
        unsigned readThreads = 1;  // threads that read a sweep's chunks at once
    };
    const Case cases[] = {
        {"default budgets", 0, 0, 700000, false},
        {"small buckets and chunks", 8000, 3000, 700000, false},
        {"small buckets and chunks, released", 8000, 3000, 700000, true},
        {"estimate far too low", 8000, 3000, 1000, true},
        {"estimate far too high", 8000, 3000, std::uint64_t{1} << 40, false},
        {"some chunks in memory", 8000, 3000, 700000, true, 200000},
        {"every chunk in memory", 8000, 3000, 700000, false, std::size_t{1} << 30},
        {"chunks read by threads", 8000, 3000, 700000, false, 0, 4},
        {"chunks read by threads, released, some in memory", 8000, 3000, 700000, true, 200000, 3},
        {"several sweeps a bucket, read by threads", 8000, 3000, 1000, true, 0, 4},
    };
    constexpr std::uint64_t kCount = 700;
    std::mt19937 rng(5);
    std::vector<std::string> articles(kCount);
    for (std::uint64_t r = 0; r < kCount; ++r) {
        const std::size_t size = r % 97 == 0 ? 9000 : rng() % 2000;  // some larger than a chunk
        articles[r] = std::string(size, static_cast<char>('a' + r % 26));
        if (size >= 8)
            std::memcpy(articles[r].data(), &r, sizeof r);
    }
    std::vector<std::uint64_t> order(kCount);
    std::iota(order.begin(), order.end(), 0);
    std::shuffle(order.begin(), order.end(), rng);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CRankedArticles::Budgets budgets;
        if (c.readBudget != 0) {
            budgets = {c.readBudget, c.openBudget, c.memory, c.readThreads};
        }
        CRankedArticles store;
        ASSERT_TRUE(store.Create(m_dir.File("out"), kCount, c.expectedBytes, budgets));
        std::uint64_t total = 0;
        for (std::uint64_t r : order) {
            if (r % 10 == 3)
                continue;  // never added
            store.Add(r, articles[r]);
            total += articles[r].size();
        }
        EXPECT_EQ(store.StoredBytes(), total);
        store.ReleaseWhenRead(c.release);
        for (std::uint64_t r = 0; r < kCount; ++r) {
            if (r % 10 == 5)
                continue;  // skipped when read
            std::uint64_t end = r + 1;
            const std::span<const std::string_view> got = store.GetRun(r, end);
            if (r % 10 == 3) {
                ASSERT_EQ(end, r) << r;  // not kept: an empty run
                ASSERT_TRUE(got.empty()) << r;
                continue;
            }
            ASSERT_EQ(end, r + 1) << r;
            ASSERT_EQ(got.size(), 1u) << r;
            ASSERT_EQ(got[0], articles[r]) << r;
        }
        // Read again in runs: consecutive kept ranks come back to back.
        ASSERT_TRUE(store.Create(m_dir.File("out"), kCount, c.expectedBytes, budgets));
        for (std::uint64_t r : order) {
            store.Add(r, articles[r]);
        }
        store.ReleaseWhenRead(c.release);
        for (std::uint64_t r = 0; r < kCount;) {
            std::uint64_t end = std::min(kCount, r + 50);
            const std::span<const std::string_view> run = store.GetRun(r, end);
            ASSERT_GT(end, r);
            ASSERT_EQ(run.size(), end - r);
            for (std::uint64_t k = r; k < end; ++k) {
                ASSERT_EQ(run[k - r], articles[k]) << k;
            }
            r = end;
        }
        store.Discard();
        EXPECT_FALSE(store.IsOpen());
    }
}

// Threads adding at once (small chunks, some kept in memory, a Discard racing the last adds)
// leave every article where a single thread would.
TEST_F(RankedArticlesTest, ThreadsAddAtOnce) {
    constexpr std::uint64_t kCount = 4000;
    std::vector<std::uint64_t> order(kCount);
    std::iota(order.begin(), order.end(), 0);
    std::shuffle(order.begin(), order.end(), std::mt19937(9));
    const auto article = [](std::uint64_t r) {
        return std::to_string(r) + std::string(r % 300, static_cast<char>('a' + r % 26));
    };
    CRankedArticles store;
    ASSERT_TRUE(store.Create(m_dir.File("out"), kCount, kCount * 160, {20000, 8000, 100000}));
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (std::size_t k = t; k < order.size(); k += 4)
                EXPECT_TRUE(store.Add(order[k], article(order[k])));
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    for (std::uint64_t r = 0; r < kCount; ++r)
        ASSERT_EQ(store.Get(r), article(r)) << r;

    // A Discard while threads add: each add either lands before it or is refused.
    ASSERT_TRUE(store.Create(m_dir.File("out"), kCount, kCount * 160, {20000, 8000, 0}));
    threads.clear();
    for (unsigned t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (std::size_t k = t; k < order.size(); k += 4)
                store.Add(order[k], article(order[k]));
        });
    }
    store.Discard();
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_FALSE(store.IsOpen());
    EXPECT_FALSE(store.Add(0, "late"));
}

// The store keeps nothing per rank in memory: ranks up to the largest count of a dictionary,
// a few of them kept, cost a few MiB (the buckets and one sweep), not bytes per rank.
TEST_F(RankedArticlesTest, MemoryDoesNotGrowWithTheRankCount) {
    constexpr std::uint64_t kCount = 0xFFFFFFFEu;
    if (!HeapIsMeasured())
        GTEST_SKIP() << "the allocator does not report its use";
    const auto heap = HeapInUse;
    const std::size_t before = heap();
    CRankedArticles store;
    ASSERT_TRUE(store.Create(m_dir.File("out"), kCount, kCount * 100, {}));
    std::vector<std::uint64_t> ranks;
    for (std::uint64_t r = 7; r < kCount; r += kCount / 37)
        ranks.push_back(r);
    ranks.push_back(8);  // beside another one in its bucket
    ranks.push_back(kCount - 1);
    std::sort(ranks.begin(), ranks.end());
    for (auto it = ranks.rbegin(); it != ranks.rend(); ++it)
        store.Add(*it, "article " + std::to_string(*it));
    std::size_t most = std::max(heap(), before) - before;
    for (const std::uint64_t r : ranks) {
        ASSERT_EQ(store.Get(r), "article " + std::to_string(r)) << r;
        most = std::max(most, std::max(heap(), before) - before);
    }
    EXPECT_LT(most, std::size_t{64} << 20);
}

// Chunks kept in memory are given back once their bucket is read, so that the writing pass
// does not hold them beside what it reads.
TEST_F(RankedArticlesTest, ChunksInMemoryGoOnceRead) {
    constexpr std::uint64_t kCount = 2000;
    if (!HeapIsMeasured())
        GTEST_SKIP() << "the allocator does not report its use";
    const auto heap = HeapInUse;
    CRankedArticles store;
    ASSERT_TRUE(store.Create(m_dir.File("out"), kCount, kCount * 4000,
                             {std::size_t{64} << 10, std::size_t{64} << 10, std::size_t{1} << 30}));
    for (std::uint64_t r = kCount; r-- > 0;)
        store.Add(r, std::string(4000, static_cast<char>('a' + r % 26)));
    store.Finish();
    const std::size_t held = heap();
    for (std::uint64_t r = 0; r < kCount; ++r)
        ASSERT_EQ(store.Get(r), std::string(4000, static_cast<char>('a' + r % 26))) << r;
    EXPECT_LT(heap() + (std::size_t{6} << 20), held);  // of the 8 MB of articles
}

}  // namespace
}  // namespace lexivert::testing
