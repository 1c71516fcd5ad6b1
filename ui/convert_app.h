// The application: runs the main window until it is closed.
#pragma once

#include <QApplication>
#include <QTranslator>

namespace lexivert {

class CConvertApp : public QApplication {
    Q_OBJECT

  public:
    CConvertApp(int& argc, char** argv);

    // Shows the main window, returns when it has been closed (the program's exit code).
    int InitInstance();

  private:
    QTranslator m_qtTranslator;
};

// Loads Qt's own Simplified Chinese texts and makes Chinese the default locale.
void InstallChineseTranslations(QApplication& app, QTranslator& translator);

}  // namespace lexivert
