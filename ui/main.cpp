// SPDX-License-Identifier: GPL-3.0-or-later
// The window program.
#include "io/i18n.h"
#include "ui/convert_app.h"

int main(int argc, char** argv) {
    // Before the toolkit starts its threads (the language is set in the environment); its
    // own setlocale keeps the messages' language.
    lexivert::SetUpLanguage();
    // --help, --version and a bad command line need no display; without one the program
    // says so instead of letting the toolkit abort.
    if (const std::optional<int> code = lexivert::AnswerInfoOptions(argc, argv))
        return *code;
    lexivert::ExitQuietlyWithoutDisplay();
    lexivert::CConvertApp app(argc, argv);
    return app.InitInstance();
}
