// The shared dictionaries made by other programs: every generated file reads as its
// .expected.json says, the protected and newer-engine files are rejected cleanly, and every
// real file is walked end to end.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "reader/mdx_reader.h"
#include "reader_test_util.h"
#include "tests/support/mdict_writer.h"

namespace lexivert::testing {
namespace {

namespace fs = std::filesystem;

const fs::path kFixtures = LEXIVERT_FIXTURES_DIR;

std::string DecodeBase64(const std::string& text) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z')
            return c - 'A';
        if (c >= 'a' && c <= 'z')
            return c - 'a' + 26;
        if (c >= '0' && c <= '9')
            return c - '0' + 52;
        if (c == '+')
            return 62;
        if (c == '/')
            return 63;
        return -1;
    };
    std::string out;
    unsigned bits = 0;
    int count = 0;
    for (char c : text) {
        const int v = value(c);
        if (v < 0)
            continue;
        bits = (bits << 6) | static_cast<unsigned>(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<char>((bits >> count) & 0xFF));
        }
    }
    return out;
}

std::vector<std::string> GeneratedFiles(bool rejected) {
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(kFixtures / "gen")) {
        const std::string name = item.path().filename().string();
        const auto ext = item.path().extension();
        if (ext != ".mdx" && ext != ".mdd")
            continue;
        const bool isRejected =
            name.find("-enc1") != std::string::npos || name.find("-enc3") != std::string::npos;
        if (isRejected == rejected)
            names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string TestName(const ::testing::TestParamInfo<std::string>& info) {
    std::string name = info.param;
    for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    }
    return name;
}

class GeneratedFixture : public ::testing::TestWithParam<std::string> {};

TEST_P(GeneratedFixture, ReadsAsExpected) {
    const fs::path path = kFixtures / "gen" / GetParam();
    std::ifstream in(path.string() + ".expected.json");
    ASSERT_TRUE(in) << path;
    const nlohmann::json expected = nlohmann::json::parse(in);
    const bool mdd = expected["kind"] == "mdd";

    CountingNotice notice;
    CMdxReader reader(&notice);
    ASSERT_TRUE(reader.Open(path.string()));
    ASSERT_EQ(reader.GetEntryCount(), expected["entry_count"].get<std::uint64_t>());
    if (expected.contains("layout")) {
        const auto& layout = expected["layout"];
        EXPECT_EQ(reader.GetKeyBlockCount(), layout["key_blocks"].get<std::uint64_t>());
        EXPECT_EQ(reader.GetRecordBlockCount(), layout["record_blocks"].get<std::uint64_t>());
        const auto& sizes = layout["record_block_decoded_sizes"];
        for (std::size_t n = 0; n < sizes.size(); ++n) {
            EXPECT_EQ(reader.GetRecordBlockDecodedSize(n), sizes[n].get<std::uint64_t>());
        }
    }

    const auto& header = expected["header_attributes"];
    const std::string encodingName = header.value("Encoding", "");
    TextEncoding encoding = TextEncoding::Utf16;
    if (encodingName == "UTF-8")
        encoding = TextEncoding::Utf8;
    if (encodingName == "GBK")
        encoding = TextEncoding::Gbk;
    if (encodingName == "BIG5")
        encoding = TextEncoding::Big5;
    EXPECT_EQ(reader.GetEncoding(), encoding);
    const std::string version = header.value("RequiredEngineVersion", "");
    EXPECT_EQ(reader.GetEngineVersion(), version == "2.0" ? 20 : version == "1.2" ? 12 : 0);
    const std::size_t unit = encoding == TextEncoding::Utf16 ? 2 : 1;
    const std::string terminator(unit, '\0');

    const auto& entries = expected["entries"];
    const auto& order = expected["file_order"];
    ASSERT_EQ(order.size(), reader.GetEntryCount());
    for (std::size_t i = 0; i < order.size(); ++i) {
        SCOPED_TRACE("entry " + std::to_string(i));
        const auto& entry = entries[order[i].get<std::size_t>()];
        std::uint64_t offset = 0, length = 0;
        const char* keyword = reader.GetKeyword(i, offset, length);
        ASSERT_NE(keyword, nullptr);
        const std::string wantKey = EncodeText(entry[0].get<std::string>(), encoding) + terminator;
        EXPECT_EQ(std::string(keyword, wantKey.size()), wantKey);

        std::string wantRecord;
        if (mdd) {
            wantRecord = DecodeBase64(entry[1]["base64"].get<std::string>());
            if (entry[1].contains("size")) {
                ASSERT_EQ(wantRecord.size(), entry[1]["size"].get<std::size_t>());
            }
        } else {
            wantRecord = EncodeText(entry[1].get<std::string>(), encoding) + terminator;
        }
        // The last entry of a key block reports length 0: its record runs to the end of
        // the record block.
        std::uint64_t within = 0;
        const std::int64_t block = reader.FindRecordBlock(offset, within);
        ASSERT_GE(block, 0);
        const std::uint64_t rest = reader.GetRecordBlockDecodedSize(block) - within;
        std::uint64_t got = length;
        const char* record = reader.GetRecord(offset, got);
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(got, length == 0 ? rest : length);
        ASSERT_GE(got, wantRecord.size());
        EXPECT_EQ(std::string(record, wantRecord.size()), wantRecord);
        if (!mdd) {
            EXPECT_EQ(reader.GetRecord(offset), record);
        }
    }
    EXPECT_TRUE(notice.texts.empty());
}

INSTANTIATE_TEST_SUITE_P(Gen, GeneratedFixture, ::testing::ValuesIn(GeneratedFiles(false)),
                         TestName);

class RejectedFixture : public ::testing::TestWithParam<std::string> {};

TEST_P(RejectedFixture, FailsOpenCleanly) {
    CountingNotice notice;
    CMdxReader reader(&notice);
    EXPECT_FALSE(reader.Open(GetParam()));
    EXPECT_FALSE(reader.IsOpen());
    EXPECT_EQ(reader.GetEntryCount(), 0u);
    std::uint64_t offset = 0;
    EXPECT_EQ(reader.GetKeyword(0, offset), nullptr);
    EXPECT_TRUE(notice.texts.empty());
}

std::vector<std::string> RejectedFiles() {
    std::vector<std::string> paths;
    for (const auto& name : GeneratedFiles(true))
        paths.push_back(kFixtures / "gen" / name);
    paths.push_back(kFixtures / "real" / "pzyyll-test-engine3.mdx");
    paths.push_back(kFixtures / "real" / "pzyyll-demov2_reg.mdx");
    return paths;
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, RejectedFixture, ::testing::ValuesIn(RejectedFiles()),
    [](const ::testing::TestParamInfo<std::string>& info) {
        return TestName({fs::path(info.param).filename().string(), info.index});
    });

TEST(RealFixture, EveryFileOpensAndWalks) {
    int files = 0;
    for (const auto& item : fs::directory_iterator(kFixtures / "real")) {
        const std::string name = item.path().filename().string();
        const auto ext = item.path().extension();
        // Engine 3.0 and registered files are not read yet.
        if ((ext != ".mdx" && ext != ".mdd") || name.starts_with("pzyyll-test-engine3") ||
            name == "pzyyll-demov2_reg.mdx") {
            continue;
        }
        SCOPED_TRACE(name);
        ++files;
        CountingNotice notice;
        CMdxReader reader(&notice);
        ASSERT_TRUE(reader.Open(item.path().string()));
        EXPECT_GT(reader.GetEntryCount(), 0u);
        EXPECT_EQ(WalkAll(reader), reader.GetEntryCount());
        // Every .mdx record also reads in the text form (it ends with its terminator); the
        // records of wikit-demo.mdx are stored without one, so there the text form is null.
        if (ext == ".mdx") {
            const bool terminated = name != "wikit-demo.mdx";
            for (std::uint64_t i = 0; i < reader.GetEntryCount(); ++i) {
                std::uint64_t offset = 0;
                ASSERT_NE(reader.GetKeyword(i, offset), nullptr);
                EXPECT_EQ(reader.GetRecord(offset) != nullptr, terminated) << "entry " << i;
            }
        }
        EXPECT_TRUE(notice.texts.empty());
    }
    EXPECT_GE(files, 10);
}

// Facts the real files carry in their headers.
TEST(RealFixture, HeaderAttributes) {
    struct Case {
        const char* name;
        TextEncoding encoding;
        int encrypted;
        bool styles;
    };
    const Case cases[] = {
        {"pzyyll-demov2.mdx", TextEncoding::Utf8, 2, false},
        {"pzyyll-demov2.mdd", TextEncoding::Utf16, 2, false},
        {"whistooy-gbk-2.0.mdx", TextEncoding::Gbk, 0, true},
        {"whistooy-utf16-2.0.mdx", TextEncoding::Utf16, 0, true},
        {"mdictutils-out1.mdx", TextEncoding::Utf8, 0, false},
        {"knifer-MdbR.mdd", TextEncoding::Utf16, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CMdxReader reader;
        ASSERT_TRUE(reader.Open(kFixtures / "real" / c.name));
        EXPECT_EQ(reader.GetEncoding(), c.encoding);
        EXPECT_EQ(reader.GetEngineVersion(), 20);
        EXPECT_EQ(reader.GetEncrypted(), c.encrypted);
        EXPECT_EQ(!reader.GetStyleTable().empty(), c.styles);
    }
}

}  // namespace
}  // namespace lexivert::testing
