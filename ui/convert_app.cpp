// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/convert_app.h"

#include "lexivert/version.h"

#include <cstdio>
#include <cstdlib>

#include <QCommandLineParser>
#include <QDir>
#include <QFileInfo>
#include <QIcon>
#include <QLibraryInfo>
#include <QLocale>
#include <QUrl>

#include "ui/convert_dlg.h"
#include "ui/utf8_text.h"

namespace lexivert {

namespace {

// Settles what the command line asks before a window exists, then runs the window.
// AnswerInfoOptions() works on the raw arguments, so it first strips the toolkit's options with
// WithoutToolkitOptions(); InitInstance() parses again, through the same ParseCommandLine(), what
// the toolkit has left. HasDisplay() only looks at names in the options and the environment, so a
// display that is named but does not answer is caught later by OnToolkitMessage(), once
// ExitQuietlyWithoutDisplay() has installed it. Refusals go to stderr with exit code 2.
void Print(std::FILE* stream, const QString& text) {
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stream);
    // Flushed at once because OnToolkitMessage() leaves through std::_Exit(), which need not write
    // out buffered text.
    std::fflush(stream);
}

QString NoDisplayText() {
    return QTr(
        "lexivert：找不到可用的图形显示，无法打开窗口。\n"
        "不需要显示也能转化词典：请用 lexivert-cli（见 lexivert-cli --help）。\n");
}

// The toolkit's own options, which it takes out of the command line itself; those of the
// first list take a value (as the next argument or after '=').
constexpr const char* kToolkitValueOptions[] = {
    "platform", "platformpluginpath", "platformtheme", "plugin", "qwindowgeometry",
    "qwindowicon", "qwindowtitle", "session", "display", "geometry", "style", "stylesheet",
    "title", "name", "qmljsdebugger"};
// These stand alone. In the list above, such a name would swallow the argument after it, which may
// be the dictionary path.
constexpr const char* kToolkitFlagOptions[] = {"reverse", "widgetcount", "nograb", "dograb",
                                               "sync"};

// The option's name without its dashes and value, when `argument` is one of the toolkit's.
bool IsToolkitOption(const QString& argument, bool& takesValue, bool& hasValue) {
    // Only one leading dash is matched here; an argument with two stays in the list for
    // ParseCommandLine() to judge.
    if (!argument.startsWith(QLatin1Char('-')) || argument.startsWith(QStringLiteral("--")))
        return false;
    // "-style=fusion" gives the name "style" and sets hasValue.
    const QString name = argument.mid(1).section(QLatin1Char('='), 0, 0);
    hasValue = argument.contains(QLatin1Char('='));
    for (const char* option : kToolkitValueOptions) {
        if (name == QLatin1String(option)) {
            takesValue = true;
            return true;
        }
    }
    for (const char* option : kToolkitFlagOptions) {
        if (name == QLatin1String(option)) {
            takesValue = false;
            return true;
        }
    }
    return false;
}

// The arguments without the toolkit's options, and the platform and display they name.
QStringList WithoutToolkitOptions(const QStringList& arguments, QString& platform,
                                  bool& display) {
    QStringList rest;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        bool takesValue = false, hasValue = false;
        // The program name is kept unseen, because the parser expects it as the first element.
        if (i == 0 || !IsToolkitOption(argument, takesValue, hasValue)) {
            rest << argument;
            continue;
        }
        QString value;
        if (takesValue && hasValue) {
            value = argument.section(QLatin1Char('='), 1);
        } else if (takesValue && i + 1 < arguments.size()) {
            // Steps over the value too: "-platform xcb a.mdx" leaves only "a.mdx" after the
            // program name. As the last argument, the option has an empty value.
            value = arguments[++i];
        }
        // `argument` still refers to the option, even when the index has moved on to its value.
        const QString name = argument.mid(1).section(QLatin1Char('='), 0, 0);
        // Whatever follows a colon is parameters for the platform plugin and is cut off; the last
        // -platform given wins.
        if (name == QStringLiteral("platform"))
            platform = value.section(QLatin1Char(':'), 0, 0);
        if (name == QStringLiteral("display"))
            display = true;
    }
    return rest;
}

void OnToolkitMessage(QtMsgType type, const QMessageLogContext& context, const QString& text);
// Receives the messages that OnToolkitMessage() does not answer itself.
QtMessageHandler g_previousHandler = nullptr;

void OnToolkitMessage(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    // The toolkit aborts when its platform cannot start (a display that does not answer).
    if (type == QtFatalMsg &&
        (text.contains(QStringLiteral("could not connect to display"), Qt::CaseInsensitive) ||
         text.contains(QStringLiteral("no Qt platform plugin could be initialized"),
                       Qt::CaseInsensitive))) {
        Print(stderr, NoDisplayText());
        // Returning from a fatal message would let the toolkit abort, and a normal exit would run
        // destructors while the application object is still half built.
        std::_Exit(2);
    }
    if (g_previousHandler != nullptr)
        g_previousHandler(type, context, text);
}

}  // namespace

void InstallChineseTranslations(QApplication& app, QTranslator& translator) {
    if (ChosenLanguage() != "zh_CN") {
        // The toolkit's own texts are English; other languages have no catalog yet.
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        return;
    }
    const QLocale chinese(QLocale::Chinese, QLocale::China);
    QLocale::setDefault(chinese);
    if (translator.load(chinese, QStringLiteral("qtbase"), QStringLiteral("_"),
                        QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        // The application does not own the translator, so the caller must keep it alive; here it
        // is a member of CConvertApp.
        app.installTranslator(&translator);
    }
}

QString HelpText() {
    return QTr(
        "用法：lexivert [选项] [词典文件]\n"
        "MDict词典转化工具：把 .mdx 词典转成 StarDict 词典、UTF-8 文本或 MDX 源文件，\n"
        "把 .mdd 资源文件解包。给出词典文件时，窗口打开时已填好它。\n"
        "\n"
        "选项：\n"
        "  -h, --help       显示本帮助并退出\n"
        "  -v, --version    显示版本并退出\n"
        "\n"
        "在命令行上转化请用 lexivert-cli。\n");
}

QString VersionText() {
    return QStringLiteral("lexivert " LEXIVERT_VERSION "\n");
}

CommandLine ParseCommandLine(const QStringList& arguments, bool lenient) {
    CommandLine result;
    QCommandLineParser parser;
    // Reads "-help" as the long option "help" instead of as the letters h, e, l and p.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")}, QString());
    const QCommandLineOption version({QStringLiteral("v"), QStringLiteral("version")}, QString());
    parser.addOption(help);
    parser.addOption(version);
    const bool parsed = parser.parse(arguments);
    result.help = parser.isSet(help);
    result.version = parser.isSet(version);
    // Help and version outrank errors: "--help --bogus" is answered with the help, and `error`
    // stays empty.
    if (lenient || result.help || result.version)
        return result;
    if (!parsed) {
        const QStringList unknown = parser.unknownOptionNames();
        // A failure that names no unknown option is reported in the parser's own words.
        if (unknown.isEmpty()) {
            result.error = parser.errorText();
            return result;
        }
        // Named as it was typed, with its dashes.
        QString typed = unknown.first();
        // The parser gives the name without dashes: for "--bogus=1" it is "bogus", and this search
        // finds "--bogus" again.
        for (const QString& argument : arguments.mid(1)) {
            if (argument.startsWith(QLatin1Char('-')) &&
                argument.section(QLatin1Char('='), 0, 0).endsWith(unknown.first())) {
                typed = argument.section(QLatin1Char('='), 0, 0);
                break;
            }
        }
        result.error = QTr("无法识别的选项：%1").arg(typed);
        return result;
    }
    const QStringList files = parser.positionalArguments();
    if (files.size() > 1) {
        result.error = QTr("只能给出一个词典文件。");
        return result;
    }
    // An empty argument counts as no file.
    if (!files.isEmpty() && !files.first().isEmpty()) {
        // A file manager may hand over a file: URL instead of a path.
        QString file = files.first();
        if (file.startsWith(QStringLiteral("file:"), Qt::CaseInsensitive))
            file = QUrl(file).toLocalFile();
        // A relative path is resolved against the current folder.
        if (!file.isEmpty())
            result.file = QDir::cleanPath(QFileInfo(file).absoluteFilePath());
    }
    return result;
}

void FillInput(CConvertDlg& dlg, const QString& file) {
    dlg.SetInput(file);
    // The path stays filled in, so that a typing slip can be mended in place.
    if (!QFileInfo::exists(file))
        dlg.AppendLog(QTr("命令行给出的文件不存在：%1").arg(file), LogSeverity::Failure);
}

bool HasDisplay(const QStringList& arguments) {
    QString platform;
    bool display = false;
    WithoutToolkitOptions(arguments, platform, display);
    // The option outranks the environment variable, which is read only when no platform was given.
    if (platform.isEmpty())
        platform = qEnvironmentVariable("QT_QPA_PLATFORM").section(QLatin1Char(':'), 0, 0);
    const bool x11 = display || !qEnvironmentVariable("DISPLAY").isEmpty();
    const bool wayland = !qEnvironmentVariable("WAYLAND_DISPLAY").isEmpty();
    if (platform.isEmpty())
        return x11 || wayland;
    // A named platform needs its own kind of display: with xcb, WAYLAND_DISPLAY alone is not
    // enough.
    if (platform == QStringLiteral("xcb"))
        return x11;
    if (platform.startsWith(QStringLiteral("wayland")))
        return wayland;
    return true;  // offscreen, minimal, vnc, eglfs, linuxfb: no display server needed
}

void ExitQuietlyWithoutDisplay() {
    // To be called once: a second call would store OnToolkitMessage() as its own predecessor, and
    // passing a message on would never end.
    g_previousHandler = qInstallMessageHandler(OnToolkitMessage);
}

std::optional<int> AnswerInfoOptions(int argc, char** argv) {
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    QString platform;
    bool display = false;
    const CommandLine line =
        ParseCommandLine(WithoutToolkitOptions(arguments, platform, display));
    // Help, version and errors come before the display check, so they work on a machine without
    // one.
    if (line.help) {
        Print(stdout, HelpText());
        return 0;
    }
    if (line.version) {
        Print(stdout, VersionText());
        return 0;
    }
    if (!line.error.isEmpty()) {
        Print(stderr,
              QTr("lexivert：%1\n用 lexivert --help 查看用法。\n").arg(line.error));
        return 2;
    }
    // Takes the full list, since the toolkit options stripped above are what it looks for.
    if (!HasDisplay(arguments)) {
        Print(stderr, NoDisplayText());
        return 2;
    }
    return std::nullopt;
}

CConvertApp::CConvertApp(int& argc, char** argv) : QApplication(argc, argv) {
    setApplicationName(QStringLiteral("Lexivert"));
    setApplicationVersion(QStringLiteral(LEXIVERT_VERSION));
    setDesktopFileName(QStringLiteral("lexivert"));
    setWindowIcon(QIcon(QStringLiteral(":/lexivert/lexivert.png")));
    // Done before any window is built, so that the toolkit's standard texts appear in the chosen
    // language from the start.
    InstallChineseTranslations(*this, m_qtTranslator);
}

int CConvertApp::InitInstance() {
    // The toolkit has taken its own options (-platform, -style, ...) out by now.
    const CommandLine line = ParseCommandLine(arguments());
    if (!line.error.isEmpty()) {
        Print(stderr,
              QTr("lexivert：%1\n用 lexivert --help 查看用法。\n").arg(line.error));
        return 2;
    }
    CConvertDlg dlg;
    if (!line.file.isEmpty())
        FillInput(dlg, line.file);
    dlg.exec();
    // The window is closed but `dlg` still exists; its destructor makes this call again.
    dlg.AbandonRun();
    // The exit code does not tell how the conversions went.
    return 0;
}

}  // namespace lexivert
