#include "ui/convert_app.h"

#include <QIcon>
#include <QLibraryInfo>
#include <QLocale>

#include "ui/convert_dlg.h"

namespace lexivert {

void InstallChineseTranslations(QApplication& app, QTranslator& translator) {
    const QLocale chinese(QLocale::Chinese, QLocale::China);
    QLocale::setDefault(chinese);
    if (translator.load(chinese, QStringLiteral("qtbase"), QStringLiteral("_"),
                        QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        app.installTranslator(&translator);
    }
}

CConvertApp::CConvertApp(int& argc, char** argv) : QApplication(argc, argv) {
    setApplicationName(QStringLiteral("Lexivert"));
    setApplicationVersion(QStringLiteral(LEXIVERT_VERSION_TEXT));
    setDesktopFileName(QStringLiteral("lexivert"));
    setWindowIcon(QIcon(QStringLiteral(":/lexivert/lexivert.png")));
    InstallChineseTranslations(*this, m_qtTranslator);
}

int CConvertApp::InitInstance() {
    CConvertDlg dlg;
    dlg.exec();
    dlg.AbandonRun();
    return 0;
}

}  // namespace lexivert
