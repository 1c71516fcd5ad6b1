// SPDX-License-Identifier: GPL-3.0-or-later
// The shared dictionaries made by other programs: every generated file reads as its
// .expected.json says (registered ones with the code of their header), the engine-3.0 files
// read as their expected content says, registered files without their code are refused with
// the reason, and every real file is walked end to end.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "reader/mdx_reader.h"
#include "reader_test_util.h"
#include "tests/support/fixture_data.h"
#include "tests/support/mdict_writer.h"

namespace lexivert::testing {
namespace {

namespace fs = std::filesystem;

const fs::path kFixtures = LEXIVERT_FIXTURES_DIR;

nlohmann::json ReadJson(const fs::path& path) {
    std::ifstream in(path);
    if (!in)
        throw std::runtime_error("missing " + path.string());
    return nlohmann::json::parse(in);
}

// Generated files; `registered`: those whose header says Encrypted 1 or 3.
std::vector<std::string> GeneratedFiles(bool registered) {
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(kFixtures / "gen")) {
        const std::string name = item.path().filename().string();
        const auto ext = item.path().extension();
        if (ext != ".mdx" && ext != ".mdd")
            continue;
        const bool isRegistered =
            name.find("-enc1") != std::string::npos || name.find("-enc3") != std::string::npos;
        if (!registered || isRegistered)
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
    const nlohmann::json expected = ReadJson(path.string() + ".expected.json");
    const bool mdd = expected["kind"] == "mdd";

    CMdxReader reader;
    // A registered file: the code its header carries, for the user id its writer was given.
    const auto& attributes = expected["header_attributes"];
    const std::string encrypted = attributes.value("Encrypted", "");
    if (encrypted == "1" || encrypted == "3") {
        reader.SetRegistration(expected["writer_call"]["user_email"].get<std::string>(),
                               attributes["RegCode"].get<std::string>());
    }
    ASSERT_TRUE(reader.Open(path.string())) << reader.GetOpenErrorText();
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
            wantRecord = Base64Decode(entry[1]["base64"].get<std::string>());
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
    EXPECT_EQ(DamagedLookups(reader), 0u);
}

INSTANTIATE_TEST_SUITE_P(Gen, GeneratedFixture, ::testing::ValuesIn(GeneratedFiles(false)),
                         TestName);

class RegisteredFixture : public ::testing::TestWithParam<std::string> {};

// Without a code, or with a wrong one, a registered file is refused with a reason that names
// what is needed; nothing can be looked up.
TEST_P(RegisteredFixture, RefusedWithoutItsCode) {
    struct Case {
        const char* userId;
        const char* code;
        OpenError error;
    };
    const Case cases[] = {
        {"", "", OpenError::RegistrationNeeded},
        {"example@example.com", "", OpenError::RegistrationNeeded},
        {"", "7EBEEE4D255C819859D9362BA80FF096", OpenError::RegistrationNeeded},
        {"example@example.com", "00000000000000000000000000000000", OpenError::WrongCode},
        {"someone@example.com", "7EBEEE4D255C819859D9362BA80FF096", OpenError::WrongCode},
        {"someone@example.com", "366BC489F522542A8976ED39060E7D87", OpenError::WrongCode},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.userId) + " " + c.code);
        CMdxReader reader;
        reader.SetRegistration(c.userId, c.code);
        EXPECT_FALSE(reader.Open(GetParam()));
        EXPECT_FALSE(reader.IsOpen());
        EXPECT_EQ(reader.GetOpenError(), c.error);
        const std::string reason = reader.GetOpenErrorText();
        EXPECT_NE(reason.find("注册码"), std::string::npos) << reason;
        EXPECT_NE(reason.find("电子邮件地址"), std::string::npos) << reason;
        // "EMail", or "Email" as writemdict spells it.
        std::string registerBy = reader.GetRegisterBy();
        for (char& ch : registerBy)
            ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        EXPECT_EQ(registerBy, "email");
        EXPECT_EQ(reader.GetEntryCount(), 0u);
        std::uint64_t offset = 0;
        EXPECT_EQ(reader.GetKeyword(0, offset), nullptr);
        EXPECT_EQ(DamagedLookups(reader), 0u);
    }
}

std::vector<std::string> RegisteredFiles() {
    std::vector<std::string> paths;
    for (const auto& name : GeneratedFiles(true))
        paths.push_back(kFixtures / "gen" / name);
    for (const char* name : {"pzyyll-test-engine3-reg.mdx", "pzyyll-demov2_reg.mdx",
                             "writemdict-test_enc_abc.mdx", "writemdict-test_enc_included.mdx"})
        paths.push_back(kFixtures / "real" / name);
    return paths;
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, RegisteredFixture, ::testing::ValuesIn(RegisteredFiles()),
    [](const ::testing::TestParamInfo<std::string>& info) {
        return TestName({fs::path(info.param).filename().string(), info.index});
    });

// The header's code of a generated registered file is offered as such.
TEST(RegisteredHeader, CodeIsOffered) {
    CMdxReader reader;
    EXPECT_FALSE(reader.Open(kFixtures / "gen" / "v20-utf8-enc1-email.mdx"));
    EXPECT_EQ(reader.GetHeaderRegCode(), "7EBEEE4D255C819859D9362BA80FF096");
    EXPECT_FALSE(reader.Open(kFixtures / "real" / "pzyyll-demov2_reg.mdx"));
    EXPECT_EQ(reader.GetHeaderRegCode(), "");
    EXPECT_FALSE(reader.Open(kFixtures / "real" / "writemdict-test_enc_included.mdx"));
    EXPECT_EQ(reader.GetHeaderRegCode(), "7EBEEE4D255C819859D9362BA80FF096");
    EXPECT_FALSE(reader.Open(kFixtures / "real" / "writemdict-test_enc_abc.mdx"));
    EXPECT_EQ(reader.GetHeaderRegCode(), "");
}

// The registered writemdict files open with the user id and their code (the .key file's, or
// the header's), and read as the unregistered basic one.
TEST(RegisteredHeader, WritemdictFilesOpenWithTheirCode) {
    for (const char* name : {"writemdict-test_enc_abc.mdx", "writemdict-test_enc_included.mdx"}) {
        SCOPED_TRACE(name);
        const auto registration = RegistrationOfFixture(name);
        ASSERT_TRUE(registration);
        EXPECT_EQ(registration->userId, "example@example.com");
        CMdxReader reader;
        reader.SetRegistration(registration->userId, registration->code);
        ASSERT_TRUE(reader.Open(kFixtures / "real" / name)) << reader.GetOpenErrorText();
        EXPECT_EQ(reader.GetEncrypted() & 1, 1);
        ASSERT_EQ(reader.GetEntryCount(), 3u);
        std::uint64_t offset = 0;
        ASSERT_NE(reader.GetKeyword(1, offset), nullptr);
        EXPECT_EQ(std::string(reader.GetKeyword(1, offset)), "beta");
        EXPECT_EQ(reader.GetRecordText(offset), "Letter <b>beta</b>");
        EXPECT_EQ(DamagedLookups(reader), 0u);
    }
}

// The engine-3.0 samples: every keyword, offset and record as the expected content lists
// them, in stored order (which is a locale's collation, not byte order).
TEST(Engine3Fixture, ReadsAsExpected) {
    struct Case {
        const char* name;
        bool mdd;
    };
    for (const Case& c : {Case{"pzyyll-test-engine3.mdx", false},
                          Case{"pzyyll-test-engine3-reg.mdx", false},
                          Case{"pzyyll-test-engine3.mdd", true}}) {
        SCOPED_TRACE(c.name);
        const nlohmann::json expected =
            ReadJson(kFixtures / "real" / "expected" / (std::string(c.name) + ".json"));
        CMdxReader reader;
        if (expected.contains("registration")) {
            const auto& registration = expected["registration"];
            reader.SetRegistration(registration["user_id"].get<std::string>(),
                                   registration["code_hex"].get<std::string>());
        }
        ASSERT_TRUE(reader.Open(kFixtures / "real" / c.name)) << reader.GetOpenErrorText();
        EXPECT_EQ(reader.GetEngineVersion(), 30);
        EXPECT_EQ(reader.GetEncoding(), TextEncoding::Utf8);
        const auto& entries = expected[c.mdd ? "resources" : "entries"];
        ASSERT_EQ(reader.GetEntryCount(), expected["count"].get<std::uint64_t>());
        ASSERT_EQ(entries.size(), reader.GetEntryCount());
        for (std::size_t i = 0; i < entries.size(); ++i) {
            SCOPED_TRACE("entry " + std::to_string(i));
            const auto& entry = entries[i];
            std::uint64_t offset = 0, length = 0;
            const char* keyword = reader.GetKeyword(i, offset, length);
            ASSERT_NE(keyword, nullptr);
            EXPECT_EQ(keyword, entry[c.mdd ? "name" : "keyword"].get<std::string>());
            EXPECT_EQ(offset, entry["offset"].get<std::uint64_t>());
            if (c.mdd) {
                const char* data = reader.GetRecord(offset, length);
                ASSERT_NE(data, nullptr);
                ASSERT_EQ(length, entry["size"].get<std::uint64_t>());
                EXPECT_EQ(Sha256Hex(std::string_view(data, length)), entry["sha256"].get<std::string>());
            } else {
                const std::string want = entry["record"].get<std::string>();
                EXPECT_EQ(reader.GetRecordText(offset), want);
                // The record's extent holds the text and exactly one terminator.
                if (length != 0) {
                    EXPECT_EQ(length, want.size() + 1);
                }
            }
        }
        EXPECT_EQ(DamagedLookups(reader), 0u);
    }
}

// The engine-3.0 samples cut at every length (the archive at every 1009th) and with every byte
// flipped (the archive: every 7th byte of its indexes): whatever happens is clean, and a file that
// opens walks without a fault.
TEST(Engine3Fixture, CutAndDamagedCleanly) {
    struct Case {
        const char* name;
        std::size_t stride;
        bool registered;
    };
    for (const Case& c : {Case{"pzyyll-test-engine3.mdx", 1, false},
                          Case{"pzyyll-test-engine3-reg.mdx", 1, true},
                          Case{"pzyyll-test-engine3.mdd", 1009, false}}) {
        SCOPED_TRACE(c.name);
        const std::string bytes = ReadFileBytes((kFixtures / "real" / c.name).string());
        ScratchDir dir;
        // The samples hold 14 and 10 entries; a damaged count may announce thousands, each
        // of whose lookups decodes its failing block again.
        auto walk = [](CMdxReader& r) {
            for (std::uint64_t i = 0; i < std::min<std::uint64_t>(r.GetEntryCount(), 32); ++i) {
                std::uint64_t offset = 0, length = 0;
                if (r.GetKeyword(i, offset, length))
                    r.GetRecord(offset, length);
            }
        };
        const std::string path = dir.File("cut.mdx");
        CMdxReader reader;
        if (c.registered)
            reader.SetRegistration("pzyyll@gmail.com", "366BC489F522542A8976ED39060E7D87");
        for (std::size_t length = 0; length < bytes.size(); length += c.stride) {
            WriteFileBytes(path, std::string_view(bytes).substr(0, length));
            if (reader.Open(path))
                walk(reader);
            else
                EXPECT_NE(reader.GetOpenError(), OpenError::None);
        }
        // The .mdd's record blocks sit before its indexes: damage the rest.
        const std::size_t from = c.stride == 1 ? 0 : 326000;
        int opened = 0;
        for (std::size_t i = from; i < bytes.size(); i += c.stride == 1 ? 1 : 7) {
            std::string damaged = bytes;
            damaged[i] ^= 0x21;
            WriteFileBytes(path, damaged);
            if (reader.Open(path)) {
                ++opened;
                walk(reader);
            }
        }
        EXPECT_GT(opened, 0);
    }
}

TEST(RealFixture, EveryFileOpensAndWalks) {
    int files = 0;
    for (const auto& item : fs::directory_iterator(kFixtures / "real")) {
        const std::string name = item.path().filename().string();
        const auto ext = item.path().extension();
        // The registered file whose code is not known cannot be read.
        if ((ext != ".mdx" && ext != ".mdd") || name == "pzyyll-demov2_reg.mdx")
            continue;
        SCOPED_TRACE(name);
        ++files;
        CMdxReader reader;
        if (const auto registration = RegistrationOfFixture(name))
            reader.SetRegistration(registration->userId, registration->code);
        ASSERT_TRUE(reader.Open(item.path().string())) << reader.GetOpenErrorText();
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
        EXPECT_EQ(DamagedLookups(reader), 0u);
    }
    EXPECT_GE(files, 29);
}

// Facts the real files carry in their headers.
TEST(RealFixture, HeaderAttributes) {
    struct Case {
        const char* name;
        TextEncoding encoding;
        int encrypted;
        std::size_t styles;  // style codes the header defines
        int version = 20;
    };
    const Case cases[] = {
        {"pzyyll-demov2.mdx", TextEncoding::Utf8, 2, 0},
        {"pzyyll-demov2.mdd", TextEncoding::Utf16, 2, 0},
        {"whistooy-gbk-2.0.mdx", TextEncoding::Gbk, 0, 3},
        {"whistooy-utf16-2.0.mdx", TextEncoding::Utf16, 0, 3},
        {"mdictutils-out1.mdx", TextEncoding::Utf8, 0, 0},
        {"knifer-MdbR.mdd", TextEncoding::Utf16, 0, 0},
        // Encoding="utf8".
        {"knifer-webx.mdx", TextEncoding::Utf8, 0, 0},
        // A byte-order mark before the header text.
        {"knifer-libai.mdx", TextEncoding::Utf8, 0, 7},
        {"writemdict-test12.mdx", TextEncoding::Utf8, 0, 0, 12},
        {"writemdict-test12utf16.mdx", TextEncoding::Utf16, 0, 0, 12},
        {"writemdict-testbasic.mdx", TextEncoding::Utf8, 0, 0},
        {"writemdict-testbig5.mdx", TextEncoding::Big5, 0, 0},
        {"writemdict-testgbk.mdx", TextEncoding::Gbk, 0, 0},
        {"writemdict-testutf16.mdx", TextEncoding::Utf16, 0, 0},
        {"writemdict-testutf16nonbmp.mdx", TextEncoding::Utf16, 0, 0},
        {"writemdict-testlzocomp.mdx", TextEncoding::Utf8, 0, 0},
        {"writemdict-testnocomp.mdx", TextEncoding::Utf8, 0, 0},
        {"writemdict-testencrypt.mdx", TextEncoding::Utf8, 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CMdxReader reader;
        ASSERT_TRUE(reader.Open(kFixtures / "real" / c.name)) << reader.GetOpenErrorText();
        EXPECT_EQ(reader.GetEncoding(), c.encoding);
        EXPECT_EQ(reader.GetEngineVersion(), c.version);
        EXPECT_EQ(reader.GetEncrypted(), c.encrypted);
        // The header text as its users see it starts with its element, mark or no mark.
        const std::u16string header = reader.GetHeaderText();
        EXPECT_TRUE(header.starts_with(u"<Dictionary ") || header.starts_with(u"<Library_Data "));
        StyleTable styles;
        ParseStyleSheet(header, styles);
        EXPECT_EQ(styles.size(), c.styles);
    }
}

// The writemdict examples hold alpha, beta and gamma in their own encoding and layout (1.2 and
// 2.0; zlib, LZO and stored blocks; a scrambled index); the non-BMP one holds U+29DF6
// (D867 DDF6; SOURCES.md says U+29DB6, the file's bytes say otherwise).
TEST(RealFixture, WritemdictEntries) {
    const std::vector<std::pair<std::string, std::string>> letters = {
        {"alpha", "<i>alpha</i>"},
        {"beta", "Letter <b>beta</b>"},
        {"gamma", "Capital version is \u0393 &lt;"},
    };
    struct Case {
        const char* name;
        TextEncoding encoding;
    };
    const Case cases[] = {
        {"writemdict-test12.mdx", TextEncoding::Utf8},
        {"writemdict-test12utf16.mdx", TextEncoding::Utf16},
        {"writemdict-testbasic.mdx", TextEncoding::Utf8},
        {"writemdict-testbig5.mdx", TextEncoding::Big5},
        {"writemdict-testgbk.mdx", TextEncoding::Gbk},
        {"writemdict-testutf16.mdx", TextEncoding::Utf16},
        {"writemdict-testlzocomp.mdx", TextEncoding::Utf8},
        {"writemdict-testnocomp.mdx", TextEncoding::Utf8},
        {"writemdict-testencrypt.mdx", TextEncoding::Utf8},
        {"writemdict-test_enc_abc.mdx", TextEncoding::Utf8},
        {"writemdict-test_enc_included.mdx", TextEncoding::Utf8},
        {"writemdict-testutf16nonbmp.mdx", TextEncoding::Utf16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool nonBmp = std::string_view(c.name).find("nonbmp") != std::string_view::npos;
        const std::vector<std::pair<std::string, std::string>> want =
            nonBmp ? std::vector<std::pair<std::string, std::string>>{{"\U00029DF6", "A fish"}}
                   : letters;
        CMdxReader reader;
        if (const auto registration = RegistrationOfFixture(c.name))
            reader.SetRegistration(registration->userId, registration->code);
        ASSERT_TRUE(reader.Open(kFixtures / "real" / c.name)) << reader.GetOpenErrorText();
        ASSERT_EQ(reader.GetEncoding(), c.encoding);
        ASSERT_EQ(reader.GetEntryCount(), want.size());
        const std::string terminator(c.encoding == TextEncoding::Utf16 ? 2 : 1, '\0');
        for (std::size_t i = 0; i < want.size(); ++i) {
            SCOPED_TRACE(want[i].first);
            std::uint64_t offset = 0, length = 0;
            const char* keyword = reader.GetKeyword(i, offset, length);
            ASSERT_NE(keyword, nullptr);
            const std::string wantKey = EncodeText(want[i].first, c.encoding) + terminator;
            EXPECT_EQ(std::string(keyword, wantKey.size()), wantKey);
            const std::string wantRecord = EncodeText(want[i].second, c.encoding) + terminator;
            std::uint64_t got = length;
            const char* record = reader.GetRecord(offset, got);
            ASSERT_NE(record, nullptr);
            ASSERT_GE(got, wantRecord.size());
            EXPECT_EQ(std::string(record, wantRecord.size()), wantRecord);
        }
        EXPECT_EQ(DamagedLookups(reader), 0u);
    }
}

// The two KnIfER files read whole: the one whose header spells its encoding "utf8" and the one
// whose header text starts with a byte-order mark.
TEST(RealFixture, KniferHeaders) {
    struct Case {
        const char* name;
        std::uint64_t entries;
    };
    for (const Case& c : {Case{"knifer-webx.mdx", 12}, Case{"knifer-libai.mdx", 1061}}) {
        SCOPED_TRACE(c.name);
        CMdxReader reader;
        ASSERT_TRUE(reader.Open(kFixtures / "real" / c.name)) << reader.GetOpenErrorText();
        EXPECT_EQ(reader.GetEntryCount(), c.entries);
        EXPECT_EQ(WalkAll(reader), c.entries);
        EXPECT_EQ(DamagedLookups(reader), 0u);
    }
    CMdxReader reader;
    ASSERT_TRUE(reader.Open(kFixtures / "real" / "knifer-libai.mdx"));
    const std::u16string header = reader.GetHeaderText();
    EXPECT_EQ(header.find(u'\uFEFF'), std::u16string::npos);
    EXPECT_NE(header.find(u"Description=\"&lt;center&gt;"), std::u16string::npos);
}

}  // namespace
}  // namespace lexivert::testing
