// SPDX-License-Identifier: GPL-3.0-or-later
// The application: reads the command line and runs the main window until it is closed.
#pragma once

#include <optional>

#include <QApplication>
#include <QString>
#include <QStringList>
#include <QTranslator>

namespace lexivert {

class CConvertApp : public QApplication {
    Q_OBJECT

  public:
    CConvertApp(int& argc, char** argv);

    // Shows the main window, with the input given on the command line, and returns when it
    // has been closed: the program's exit code. A command line it cannot take is reported
    // on stderr instead, with exit code 2.
    int InitInstance();

  private:
    QTranslator m_qtTranslator;
};

// Loads Qt's own Simplified Chinese texts and makes Chinese the default locale, when the
// messages are Chinese (io/i18n.h); English otherwise.
void InstallChineseTranslations(QApplication& app, QTranslator& translator);

// The command line, read before any window exists.
struct CommandLine {
    bool help = false;
    bool version = false;
    QString file;   // the dictionary to fill in, made absolute; empty when none
    QString error;  // why the command line cannot be taken; empty when it can
};
// `arguments` starts with the program name. Unknown options are errors unless `lenient`
// (before the toolkit has taken its own options out).
CommandLine ParseCommandLine(const QStringList& arguments, bool lenient = false);
QString HelpText();
QString VersionText();
// Settles the command line before the toolkit starts: answers --help and --version on
// stdout, reports a bad option (the toolkit's own options, such as -platform, are taken), and
// refuses to go on without a display, each on stderr; the exit code, or nothing when the
// window is to run.
std::optional<int> AnswerInfoOptions(int argc, char** argv);
class CConvertDlg;
// Fills in the dictionary given on the command line, and logs when there is no such file.
void FillInput(CConvertDlg& dlg, const QString& file);
// Whether a window can be shown for these arguments (the program name first) and this
// environment: a platform given that needs no display, or a display named.
bool HasDisplay(const QStringList& arguments);
// Makes a toolkit that cannot reach its display end with a usage message and exit code 2
// instead of aborting; to be called before the application object is made.
void ExitQuietlyWithoutDisplay();

}  // namespace lexivert
