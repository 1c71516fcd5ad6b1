// SPDX-License-Identifier: GPL-3.0-or-later
// A run over records that jump between two large blocks ends early with the reason, instead
// of decoding a large block again for every entry.
#include <gtest/gtest.h>

#include <filesystem>

#include "reader/mdx_reader.h"
#include "tests/convert/test_util.h"

namespace lexivert::testing {
namespace {

TEST(ConvertDecodeBound, HostileRecordOrderEndsTheRunWithTheReason) {
    const std::size_t big = 20u << 20;  // two blocks too large to be cached together
    std::vector<MdictEntry> entries = {{"a", std::string(big, 'a')}, {"b", std::string(big, 'b')}};
    for (int i = 0; i < 200; ++i)
        entries.push_back({"k" + std::to_string(1000 + i), "x"});
    MdictWriterOptions writer;
    writer.keyCompression = 0;
    writer.keyBlockEntries = 1000;
    writer.recordBlockSize = 1 << 20;
    MdictImage image = BuildMdict(entries, writer);
    // The small entries point alternately at the two large records.
    PointRecordsAlternately(image, entries, 2);

    TempDir dir;
    ConvertOptions options;
    options.inputPath = dir.File("hostile.mdx");
    WriteFileBytes(options.inputPath, image.bytes);
    options.outputPath = dir.File("out.txt");
    options.outputForm = OutputForm::Utf8Text;
    const RunOutcome run = RunConversion(options);
    EXPECT_EQ(run.result, RunResult::EndedEarly);
    ASSERT_FALSE(run.progress.log.empty());
    EXPECT_EQ(
        run.progress.log.back(),
        options.inputPath + "：" + CMdxReader::LookupFaultText(LookupFault::DecodeBudget) + "。");
    // Far fewer large articles were written than the entries ask for (if the output is kept).
    if (std::filesystem::exists(options.outputPath)) {
        EXPECT_LT(std::filesystem::file_size(options.outputPath), 20 * big);
    }
}

}  // namespace
}  // namespace lexivert::testing
