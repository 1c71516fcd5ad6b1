// SPDX-License-Identifier: GPL-3.0-or-later
// The command line of lexivert-cli.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/context.h"
#include "formats/mdict/pack.h"

namespace lexivert::cli {

enum class Command { Help, Version, Convert, Info, Pack, Verify };

struct Arguments {
    Command command = Command::Help;
    // convert: the run settings shared by every input (paths and name are filled per input).
    ConvertOptions options;
    std::optional<std::string> bookName;   // --name, when given
    std::optional<std::string> outputDir;  // --output-dir, when given
    unsigned jobs = 0;  // --jobs: inputs converted at once (0: not given, one at a time)
    bool quiet = false;
    bool force = false;  // --force: existing outputs are replaced
    bool formGiven = false;  // --form was given (an archive ignores it)
    bool json = false;       // verify: the report as JSON
    // convert: options given that the chosen form does not use, each a line for stderr.
    std::vector<std::string> warnings;
    // pack: what to write (input and output are taken from `paths`).
    PackOptions pack;
    // convert without --output-dir: INPUT [OUTPUT]; with it: INPUT...; info: INPUT; pack:
    // INPUT [OUTPUT]; verify: OUTPUT.ifo [SOURCE.mdx].
    std::vector<std::string> paths;
};

// Parses argv[1..]. Throws UsageError with a short Chinese reason for a command line that
// cannot be run.
Arguments ParseArguments(const std::vector<std::string>& args);

struct UsageError {
    std::string reason;
};

// Short usage text (for stderr after a usage error) and the full help text.
const char* UsageText();
const char* HelpText();

}  // namespace lexivert::cli
