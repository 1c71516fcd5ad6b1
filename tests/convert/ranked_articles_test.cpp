// SPDX-License-Identifier: GPL-3.0-or-later
#include "formats/stardict/ranked_articles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <cstring>
#include <random>

#include "tests/convert/test_util.h"

namespace lexivert::testing {
namespace {

class RankedArticlesTest : public ::testing::Test {
  protected:
    TempDir m_dir;
};

// Articles added in a shuffled order come back in rank order, whatever the budgets: one
// sweep per bucket, several sweeps of a bucket larger than its buffer, chunks smaller than
// one article, a poor size estimate, ranks never added and ranks skipped when read.
TEST_F(RankedArticlesTest, ArticlesComeBackInRankOrder) {
    struct Case {
        const char* name;
        std::size_t readBudget, openBudget;
        std::uint64_t expectedBytes;
        bool release;  // the pages of each bucket read go back to the file system
        std::size_t memory = 0;  // chunks kept in memory up to this
    };
    const Case cases[] = {
        {"default budgets", 0, 0, 700000, false},
        {"small buckets and chunks", 8000, 3000, 700000, false},
        {"small buckets and chunks, released", 8000, 3000, 700000, true},
        {"estimate far too low", 8000, 3000, 1000, true},
        {"estimate far too high", 8000, 3000, std::uint64_t{1} << 40, false},
        {"some chunks in memory", 8000, 3000, 700000, true, 200000},
        {"every chunk in memory", 8000, 3000, 700000, false, std::size_t{1} << 30},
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
            budgets = {c.readBudget, c.openBudget, c.memory};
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
            ASSERT_EQ(store.Has(r), r % 10 != 3) << r;
            if (r % 10 == 3 || r % 10 == 5)
                continue;  // skipped when read
            ASSERT_EQ(store.Get(r), articles[r]) << r;
        }
        // Read again in runs: consecutive kept ranks come back to back.
        ASSERT_TRUE(store.Create(m_dir.File("out"), kCount, c.expectedBytes, budgets));
        for (std::uint64_t r : order) {
            store.Add(r, articles[r]);
        }
        store.ReleaseWhenRead(c.release);
        for (std::uint64_t r = 0; r < kCount;) {
            std::uint64_t end = std::min(kCount, r + 50);
            const std::string_view run = store.GetRun(r, end);
            ASSERT_GT(end, r);
            std::string expected;
            for (std::uint64_t k = r; k < end; ++k) {
                expected += articles[k];
            }
            ASSERT_EQ(run, expected) << r;
            r = end;
        }
        store.Discard();
        EXPECT_FALSE(store.Has(0));
        EXPECT_FALSE(store.IsOpen());
    }
}

}  // namespace
}  // namespace lexivert::testing
