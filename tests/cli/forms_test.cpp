// SPDX-License-Identifier: GPL-3.0-or-later
// The texts that name the output forms outside the program (the completion, the manual page)
// name every form of the table, and only those.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>

#include "run/forms.h"

namespace lexivert {
namespace {

std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::set<std::string> TableNames() {
    std::set<std::string> names;
    for (const FormDescriptor* form : Forms())
        names.insert(std::string(form->name));
    return names;
}

TEST(FormTable, CompletionAndManualPageNameEveryForm) {
    const std::string completion = ReadText(LEXIVERT_SOURCE_DIR "/packaging/lexivert-cli.bash");
    std::smatch match;
    ASSERT_TRUE(std::regex_search(completion, match,
                                  std::regex(R"(--form\)\s*COMPREPLY=\(\$\(compgen -W '([^']*)')")));
    std::set<std::string> completed;
    std::istringstream words(match[1].str());
    for (std::string word; words >> word;)
        completed.insert(word);
    EXPECT_EQ(completed, TableNames());

    // The manual pages' --form paragraph (English and Chinese): its bold names, up to the
    // next option.
    const std::pair<const char*, const char*> pages[] = {
        {LEXIVERT_SOURCE_DIR "/packaging/lexivert-cli.1.in", ".BI \\-\\-form= form"},
        {LEXIVERT_SOURCE_DIR "/packaging/lexivert-cli.zh_CN.1.in", ".BI \\-\\-form= 格式"}};
    for (const auto& [path, head] : pages) {
        const std::string page = ReadText(path);
        const std::size_t start = page.find(head);
        ASSERT_NE(start, std::string::npos) << path;
        const std::string paragraph = page.substr(start, page.find(".TP", start) - start);
        std::set<std::string> named;
        const std::regex bold(R"(\n\.B ([a-z]+)\n)");
        for (auto it = std::sregex_iterator(paragraph.begin(), paragraph.end(), bold);
             it != std::sregex_iterator(); ++it)
            named.insert((*it)[1].str());
        EXPECT_EQ(named, TableNames()) << path;
    }
}

// The names and the default the command line relies on.
TEST(FormTable, NamesAreUniqueAndFindTheirForms) {
    EXPECT_EQ(Forms().front()->form, OutputForm::StarDict);
    EXPECT_EQ(TableNames().size(), Forms().size());
    for (const FormDescriptor* form : Forms()) {
        ASSERT_NE(FormNamed(form->name), nullptr);
        EXPECT_EQ(FormNamed(form->name)->form, form->form);
        EXPECT_EQ(&FormOf(form->form), form);
    }
    EXPECT_EQ(FormNamed("StarDict"), nullptr);
    EXPECT_EQ(FormNamed(""), nullptr);
}

}  // namespace
}  // namespace lexivert
