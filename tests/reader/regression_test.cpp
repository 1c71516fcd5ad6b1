// SPDX-License-Identifier: GPL-3.0-or-later
// Inputs that once made the reader misbehave, replayed on every test run: each must open
// or fail cleanly and, when it opens, be walked without a fault.
#include <gtest/gtest.h>

#include <filesystem>

#include "reader/mdx_reader.h"
#include "reader_test_util.h"

namespace lexivert::testing {
namespace {

TEST(FuzzRegressions, ReplayCleanly) {
    const std::filesystem::path dir = LEXIVERT_FUZZ_REGRESSIONS_DIR;
    if (!std::filesystem::exists(dir))
        GTEST_SKIP() << "no regression inputs";
    for (const auto& item : std::filesystem::directory_iterator(dir)) {
        if (!item.is_regular_file() || item.path().filename().string()[0] == '.')
            continue;
        SCOPED_TRACE(item.path().filename().string());
        CMdxReader reader;
        if (reader.Open(item.path().string()))
            WalkAll(reader);
    }
}

}  // namespace
}  // namespace lexivert::testing
