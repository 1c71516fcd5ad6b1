// SPDX-License-Identifier: GPL-3.0-or-later
// Checks a StarDict dictionary as a strict reader reads it, and, given its source, that the
// conversion kept every keyword and every resource file.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace lexivert {

struct VerifyProblem {
    std::string kind;     // a short fixed name, e.g. "idx-order"
    std::string subject;  // the keyword or file it concerns
    std::string text;     // what is wrong, for the user
};

struct VerifyReport {
    // False: a file could not be read at all; `failure` says which and why.
    bool readable = true;
    std::string failure;
    std::vector<VerifyProblem> problems;
    // What the source already has (links to missing keywords, missing resources).
    std::vector<VerifyProblem> warnings;
    // Problems and warnings of each kind, also those past the listed ones.
    std::map<std::string, std::uint64_t> counts;
    std::uint64_t articles = 0;
    std::uint64_t synonyms = 0;
    std::uint64_t resources = 0;  // files in res/
    std::uint64_t danglingLinks = 0;
    std::uint64_t missingResources = 0;

    bool Clean() const { return readable && problems.empty(); }
};

// Problems of one kind listed at most; the rest are only counted.
inline constexpr std::size_t kListedProblems = 100;

// Checks the dictionary of `ifoPath` (UTF-8; the .idx, .dict or .dict.dz, .syn and res/
// beside it). With `sourcePath` (a .mdx), also that its keywords and the files of its
// archives are there; a registered source is opened with `userId` and `regCode` (empty: the
// code in its header).
VerifyReport VerifyStarDict(const std::string& ifoPath, const std::string& sourcePath = {},
                            const std::string& userId = {}, const std::string& regCode = {});

// The figures of a StarDict dictionary just written, for the log: articles, synonyms,
// resources, dangling links and missing resources (one pass over the articles; the order
// is not checked).
VerifyReport StarDictFigures(const std::string& basePath);

// The report as lines for a console, and as JSON.
std::string VerifyReportText(const VerifyReport& report);
std::string VerifyReportJson(const VerifyReport& report);

}  // namespace lexivert
