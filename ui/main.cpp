// SPDX-License-Identifier: GPL-3.0-or-later
// The window program.
#include "ui/convert_app.h"

int main(int argc, char** argv) {
    // --help and --version need no display.
    if (const std::optional<int> code = lexivert::AnswerInfoOptions(argc, argv))
        return *code;
    lexivert::CConvertApp app(argc, argv);
    return app.InitInstance();
}
