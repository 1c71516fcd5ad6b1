// SPDX-License-Identifier: GPL-3.0-or-later
// Every fixture of tests/data/gen and tests/data/real through the whole conversion: each
// dictionary in each output form (StarDict, UTF-8 text, MDX source) and each archive unpacked,
// registered ones with their code. Every run completes and leaves its output files, except the
// few that the table of known exceptions lists with their reason.
//
// Checks of what an output holds go into their own test through ForEachFixtureOutput, which
// hands over the output path of every completed run of one form (the base path of the StarDict
// files, the text file, the unpack folder of an archive).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cctype>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "formats/stardict/verify.h"
#include "reader/mdx_reader.h"
#include "tests/convert/test_util.h"
#include "tests/support/fixture_data.h"
#include "text/style_table.h"

namespace lexivert::testing {
namespace {

namespace fs = std::filesystem;

// How a fixture is converted: an archive (.mdd) is unpacked, a dictionary written in `form`.
struct FixtureRun {
    std::string fixture;  // relative to tests/data, e.g. "gen/v20-utf8-zlib.mdx"
    bool archive = false;
    OutputForm form = OutputForm::StarDict;  // dictionaries only
};

const char* FormName(const FixtureRun& run);

void PrintTo(const FixtureRun& run, std::ostream* os) {
    *os << run.fixture << " " << FormName(run);
}

const char* FormName(const FixtureRun& run) {
    if (run.archive)
        return "Unpack";
    switch (run.form) {
        case OutputForm::StarDict:
            return "StarDict";
        case OutputForm::Utf8Text:
            return "Utf8Text";
        case OutputForm::MdxSource:
            return "MdxSource";
        case OutputForm::Yomitan:
            return "Yomitan";
    }
    return "?";
}

// A run that is expected not to complete, and why. `form` empty: every form of the fixture.
struct KnownException {
    const char* fixture;
    std::optional<OutputForm> form;
    RunResult result;
    const char* reason;
};

const KnownException kKnownExceptions[] = {
    {"real/pzyyll-demov2_reg.mdx", std::nullopt, RunResult::OpenFailed,
     "registered with a code that is not known; refused as needing its registration"},
    {"gen/v12-utf8-empty.mdx", OutputForm::StarDict, RunResult::EndedEarly,
     "no entries: StarDict readers refuse an empty index, so none is written"},
    {"gen/v20-utf8-empty.mdx", OutputForm::StarDict, RunResult::EndedEarly,
     "no entries: StarDict readers refuse an empty index, so none is written"},
};

const KnownException* ExceptionOf(const FixtureRun& run) {
    for (const KnownException& e : kKnownExceptions) {
        if (run.fixture == e.fixture && (!e.form || run.archive || *e.form == run.form))
            return &e;
    }
    return nullptr;
}

// Every .mdx and .mdd of gen/ and real/, in name order; dictionaries once per output form.
std::vector<FixtureRun> AllFixtureRuns() {
    std::vector<std::string> fixtures;
    for (const char* sub : {"gen", "real"}) {
        for (const auto& item : fs::directory_iterator(FixturePath(sub))) {
            const auto ext = item.path().extension();
            if (item.is_regular_file() && (ext == ".mdx" || ext == ".mdd"))
                fixtures.push_back(std::string(sub) + "/" + item.path().filename().string());
        }
    }
    std::sort(fixtures.begin(), fixtures.end());
    std::vector<FixtureRun> runs;
    for (const std::string& fixture : fixtures) {
        if (fixture.ends_with(".mdd")) {
            runs.push_back({fixture, true});
            continue;
        }
        for (OutputForm form : {OutputForm::StarDict, OutputForm::Utf8Text, OutputForm::MdxSource,
                                OutputForm::Yomitan})
            runs.push_back({fixture, false, form});
    }
    return runs;
}

// One conversion of one fixture into a fresh folder, kept while the object lives.
struct ConvertedFixture {
    TempDir dir;
    ConvertOptions options;
    RunOutcome outcome{RunResult::Completed, {}};
    // The path a check of the output receives: the StarDict base path, the text file, or the
    // unpack folder of an archive.
    std::string OutputPath() const {
        return options.unpackDir.empty() ? options.outputPath : options.unpackDir;
    }
};

std::string FileName(const std::string& fixture) {
    return fs::path(fixture).filename().string();
}

// The registration a run is given: the user id and the code, or only the user id when the
// file's header carries its code (the worker then offers the header's code itself).
void SetRegistration(ConvertOptions& options, const std::string& fixture) {
    if (const auto registration = RegistrationOfFixture(FileName(fixture))) {
        options.userId = registration->userId;
        if (!registration->codeInHeader)
            options.regCode = registration->code;
    }
}

void Convert(const FixtureRun& run, ConvertedFixture& out) {
    const std::string stem = fs::path(run.fixture).stem().string();
    ConvertOptions& options = out.options;
    options.inputPath = FixturePath(run.fixture);
    options.threads = 2;
    options.bookName = stem;
    if (run.archive) {
        // The unpack folder goes into the scratch folder, never beside the fixture.
        options.outputPath = out.dir.File("unused");
        options.unpackDir = out.dir.File(stem);
    } else {
        options.outputForm = run.form;
        options.outputPath = out.dir.File(run.form == OutputForm::StarDict ? stem
                                          : run.form == OutputForm::Yomitan ? stem + ".zip"
                                                                            : stem + ".txt");
    }
    SetRegistration(options, run.fixture);
    out.outcome = RunConversion(options);
}

std::string LogOf(const RunOutcome& outcome) {
    std::string text;
    for (const std::string& line : outcome.progress.log)
        text += "  " + line + "\n";
    return text;
}

// What the reader says of a fixture: its entry count and whether its header has styles.
struct FixtureFacts {
    std::uint64_t entries = 0;
    bool styles = false;
};

FixtureFacts FactsOf(const FixtureRun& run) {
    CMdxReader reader;
    if (const auto registration = RegistrationOfFixture(FileName(run.fixture)))
        reader.SetRegistration(registration->userId, registration->code);
    FixtureFacts facts;
    if (!reader.Open(FixturePath(run.fixture)))
        return facts;
    facts.entries = reader.GetEntryCount();
    StyleTable styles;
    ParseStyleSheet(reader.GetHeaderText(), styles);
    facts.styles = !styles.empty();
    return facts;
}

// The files a completed run leaves.
void ExpectOutputFiles(const FixtureRun& run, const ConvertedFixture& converted) {
    const ConvertOptions& options = converted.options;
    const FixtureFacts facts = FactsOf(run);
    if (run.archive) {
        // One file per stored name; names may repeat, so at most one per entry.
        ASSERT_TRUE(fs::is_directory(options.unpackDir) || facts.entries == 0);
        std::size_t files = 0;
        if (fs::is_directory(options.unpackDir)) {
            for (const auto& entry : fs::recursive_directory_iterator(options.unpackDir))
                files += entry.is_regular_file();
        }
        EXPECT_LE(files, facts.entries);
        EXPECT_EQ(files > 0, facts.entries > 0) << files << " files of " << facts.entries;
        return;
    }
    switch (run.form) {
        case OutputForm::StarDict:
            for (const char* suffix : {".ifo", ".idx", ".dict"})
                EXPECT_TRUE(FileExists(options.outputPath + suffix)) << suffix;
            break;
        case OutputForm::Utf8Text:
        case OutputForm::Yomitan:
            EXPECT_TRUE(FileExists(options.outputPath));
            break;
        case OutputForm::MdxSource:
            EXPECT_TRUE(FileExists(options.outputPath));
            EXPECT_EQ(FileExists(options.outputPath + ".Style.txt"), facts.styles);
            break;
    }
}

// Converts every fixture in `form` (archives: `archives`) that is expected to complete, checks
// that the run completed, and calls `check` with the run and its output path (StarDict: the
// base path of .ifo/.idx/.dict; text forms: the file; archives: the unpack folder) while the
// output still exists.
void ForEachFixtureOutput(
    OutputForm form, bool archives,
    const std::function<void(const FixtureRun& run, const std::string& output)>& check) {
    for (const FixtureRun& run : AllFixtureRuns()) {
        if (run.archive != archives || (!archives && run.form != form) || ExceptionOf(run))
            continue;
        SCOPED_TRACE(run.fixture + " " + FormName(run));
        ConvertedFixture converted;
        Convert(run, converted);
        ASSERT_EQ(converted.outcome.result, RunResult::Completed) << LogOf(converted.outcome);
        check(run, converted.OutputPath());
    }
}

std::string RunName(const ::testing::TestParamInfo<FixtureRun>& info) {
    std::string name = info.param.fixture + "_" + FormName(info.param);
    for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    }
    return name;
}

class EveryFixture : public ::testing::TestWithParam<FixtureRun> {};

TEST_P(EveryFixture, Converts) {
    const FixtureRun& run = GetParam();
    ConvertedFixture converted;
    Convert(run, converted);
    const RunOutcome& outcome = converted.outcome;
    if (const KnownException* exception = ExceptionOf(run)) {
        // Refused for its reason, with the reason in the log.
        EXPECT_EQ(outcome.result, exception->result) << exception->reason << "\n" << LogOf(outcome);
        EXPECT_FALSE(outcome.progress.failures.empty()) << LogOf(outcome);
        return;
    }
    ASSERT_EQ(outcome.result, RunResult::Completed) << LogOf(outcome);
    EXPECT_TRUE(outcome.progress.failures.empty()) << LogOf(outcome);
    ExpectOutputFiles(run, converted);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, EveryFixture, ::testing::ValuesIn(AllFixtureRuns()), RunName);

// The exception table names fixtures that exist, so that a renamed file is not silently
// converted under no rule.
TEST(EveryFixtureExceptions, NameExistingFixtures) {
    for (const KnownException& e : kKnownExceptions)
        EXPECT_TRUE(FileExists(FixturePath(e.fixture))) << e.fixture;
}

// Every StarDict output starts its .ifo with the StarDict magic line; a place for checks of
// each StarDict output.
TEST(EveryFixtureOutput, StarDictIfoMagic) {
    int outputs = 0;
    ForEachFixtureOutput(OutputForm::StarDict, false,
                         [&](const FixtureRun&, const std::string& base) {
                             ++outputs;
                             EXPECT_TRUE(ReadFileBytes(base + ".ifo")
                                             .starts_with("StarDict's dict ifo file\n"));
                         });
    EXPECT_GT(outputs, 50);
}

// Every StarDict output passes the strict check, with its source: nothing lost, and what
// dangles is the source's own.
TEST(EveryFixtureOutput, StarDictOutputsVerify) {
    ForEachFixtureOutput(OutputForm::StarDict, false,
                         [&](const FixtureRun& run, const std::string& base) {
                             ConvertOptions options;
                             SetRegistration(options, run.fixture);
                             const VerifyReport report =
                                 VerifyStarDict(base + ".ifo", FixturePath(run.fixture),
                                                options.userId, options.regCode);
                             EXPECT_TRUE(report.readable) << report.failure;
                             EXPECT_TRUE(report.problems.empty()) << VerifyReportText(report);
                         });
}

// Every Yomitan zip passes Yomitan's own schemas and the importer's other rules (every image
// in the zip, no empty styles.css, encoded search links, bounded depth): one dictionary that
// fails them is refused whole by Yomitan.
TEST(EveryFixtureOutput, YomitanZipsValidate) {
    TempDir kept;
    std::string command = "python3 " + FixturePath("../convert/yomitan_check.py") + " " +
                          FixturePath("yomitan-schemas");
    int outputs = 0;
    ForEachFixtureOutput(OutputForm::Yomitan, false,
                         [&](const FixtureRun& run, const std::string& zip) {
                             const std::string copy = kept.File(std::to_string(++outputs) + "-" +
                                                                FileName(run.fixture) + ".zip");
                             fs::copy_file(zip, copy);
                             command += " '" + copy + "'";
                         });
    EXPECT_GT(outputs, 50);
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
}

}  // namespace
}  // namespace lexivert::testing
