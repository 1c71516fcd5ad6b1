// SPDX-License-Identifier: GPL-3.0-or-later
// Opening registered dictionaries in a run: the options' user id and code, the header's code,
// the question to whoever started the run, and the refusal with its reason.
#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <optional>

#include "reader/mdx_reader.h"
#include "tests/convert/test_util.h"

namespace lexivert::testing {
namespace {

constexpr const char* kEngine3Code = "366BC489F522542A8976ED39060E7D87";
constexpr const char* kEngine3User = "pzyyll@gmail.com";
constexpr const char* kHeaderCodeUser = "example@example.com";

// Answers each question with the next prepared answer (nothing when none is left) and keeps
// the questions.
class AnsweringProgress : public RecordingProgress {
  public:
    std::optional<Registration> AskRegistration(const RegistrationRequest& request) override {
        requests.push_back(request);
        if (answers.empty())
            return std::nullopt;
        Registration answer = answers.front();
        answers.pop_front();
        return answer;
    }
    std::deque<Registration> answers;
    std::vector<RegistrationRequest> requests;
};

struct Outcome {
    RunResult result;
    AnsweringProgress progress;
};

class RegistrationTest : public ::testing::Test {
  protected:
    Outcome Run(const std::string& input, const std::string& userId, const std::string& code,
                std::deque<Registration> answers = {}) {
        std::remove(m_dir.File("out.txt").c_str());
        ConvertOptions options;
        options.inputPath = FixturePath(input);
        options.outputPath = m_dir.File("out.txt");
        options.outputForm = OutputForm::Utf8Text;
        options.userId = userId;
        options.regCode = code;
        Outcome outcome{RunResult::Completed, {}};
        outcome.progress.answers = std::move(answers);
        outcome.result = ConvertWorker(options, outcome.progress);
        return outcome;
    }
    bool LogHas(const Outcome& outcome, const std::string& text) {
        for (const std::string& line : outcome.progress.log) {
            if (line.find(text) != std::string::npos)
                return true;
        }
        return false;
    }
    TempDir m_dir;
};

TEST_F(RegistrationTest, CodeFromTheOptionsOrTheHeader) {
    struct Case {
        const char* input;
        const char* userId;
        const char* code;
    };
    const Case cases[] = {
        {"real/pzyyll-test-engine3-reg.mdx", kEngine3User, kEngine3Code},
        {"real/pzyyll-test-engine3-reg.mdx", kEngine3User, "366bc489f522542a8976ed39060e7d87"},
        {"gen/v20-utf8-enc1-email.mdx", kHeaderCodeUser, ""},  // the header's code
        {"gen/v20-utf8-enc3.mdx", kHeaderCodeUser, ""},
        // An unregistered file ignores a registration.
        {"gen/v20-utf8-zlib.mdx", kHeaderCodeUser, kEngine3Code},
        {"real/pzyyll-test-engine3.mdx", kEngine3User, kEngine3Code},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        const Outcome run = Run(c.input, c.userId, c.code);
        EXPECT_EQ(run.result, RunResult::Completed);
        EXPECT_TRUE(run.progress.requests.empty());
        EXPECT_TRUE(FileExists(m_dir.File("out.txt")));
    }
}

// Without a working code the run asks, goes on with a good answer, and otherwise refuses with
// the reason: the code and the kind of user id are named.
TEST_F(RegistrationTest, AsksAndRefusesWithTheReason) {
    const std::string input = "real/pzyyll-test-engine3-reg.mdx";
    {
        const Outcome run = Run(
            input, "", "", {{"someone@example.com", kEngine3Code}, {kEngine3User, kEngine3Code}});
        EXPECT_EQ(run.result, RunResult::Completed);
        ASSERT_EQ(run.progress.requests.size(), 2u);
        EXPECT_EQ(run.progress.requests[0].registerBy, "EMail");
        EXPECT_EQ(run.progress.requests[0].inputPath, FixturePath(input));
        EXPECT_EQ(run.progress.requests[0].reason, "");
        EXPECT_NE(run.progress.requests[1].reason.find("注册码不正确"), std::string::npos);
    }
    {
        // Declined: refused with the open-failure line and the reason.
        const Outcome run = Run(input, kEngine3User, "00000000000000000000000000000000");
        EXPECT_EQ(run.result, RunResult::OpenFailed);
        EXPECT_EQ(run.progress.requests.size(), 1u);
        ASSERT_EQ(run.progress.log.size(), 2u);
        EXPECT_EQ(run.progress.log[0], "MDX文件打开错误。");
        EXPECT_TRUE(run.progress.log[1].starts_with(FixturePath(input) + "："));
        EXPECT_TRUE(LogHas(run, "注册码"));
        EXPECT_TRUE(LogHas(run, "电子邮件地址"));
        EXPECT_FALSE(FileExists(m_dir.File("out.txt")));
    }
    {
        // The same answer again is not tried twice.
        const Outcome run = Run(input, "", "", {{"a@b.c", kEngine3Code}, {"a@b.c", kEngine3Code}});
        EXPECT_EQ(run.result, RunResult::OpenFailed);
        EXPECT_EQ(run.progress.requests.size(), 2u);
        EXPECT_TRUE(LogHas(run, "注册码不正确"));
    }
    {
        // The header's code is offered with the question; the user id is the user's.
        const Outcome run = Run("gen/v20-utf8-enc3.mdx", "", "");
        ASSERT_EQ(run.progress.requests.size(), 1u);
        EXPECT_EQ(run.progress.requests[0].headerCode, "7EBEEE4D255C819859D9362BA80FF096");
        EXPECT_EQ(run.result, RunResult::OpenFailed);
        EXPECT_TRUE(LogHas(run, "需要注册码和注册时使用的电子邮件地址"));
    }
    {
        // No code is known for this one: refused, never searched for.
        const Outcome run = Run("real/pzyyll-demov2_reg.mdx", kHeaderCodeUser, "");
        EXPECT_EQ(run.result, RunResult::OpenFailed);
        EXPECT_EQ(run.progress.requests.size(), 1u);
        EXPECT_TRUE(LogHas(run, "注册码"));
    }
}

}  // namespace
}  // namespace lexivert::testing
