// SPDX-License-Identifier: GPL-3.0-or-later
// The window in English: run with LANG=en_US.UTF-8, whether or not that locale is installed.
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QTranslator>
#include <QtTest>

#include "io/i18n.h"
#include "ui/convert_app.h"
#include "ui/convert_dlg.h"
#include "ui/name_dlg.h"
#include "ui/registration_dlg.h"

using namespace lexivert;

// Builds the main window and the two small dialogs with English chosen, and reads their titles,
// buttons, radio buttons and labels back. The windows are never shown; the texts are read as soon
// as the constructors return. The language comes from the environment of the process, so the test
// first checks which one was chosen and stops there if it is not English.
class EnglishTest : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void windowAndDialogsSpeakEnglish() {
        QCOMPARE(QString::fromStdString(ChosenLanguage()), QStringLiteral("en"));
        CConvertDlg dlg;
        QCOMPARE(dlg.windowTitle(),
                 QStringLiteral("MDX Dictionary Converter 2.6 - the Lexivert developers"));
        QStringList buttons;
        for (const QPushButton* button : dlg.findChildren<QPushButton*>())
            buttons << button->text();
        // Only the presence of this caption is required, so other buttons may come and go; on
        // failure the whole list is printed.
        QVERIFY2(buttons.contains(QStringLiteral("Convert")), qPrintable(buttons.join(u',')));

        QStringList forms;
        for (const QRadioButton* radio : dlg.findChildren<QRadioButton*>())
            forms << radio->text();
        QVERIFY2(forms.contains(QStringLiteral("StarDict")), qPrintable(forms.join(u',')));

        CNameDlg name(QStringLiteral("Book"));
        QCOMPARE(name.windowTitle(), QStringLiteral("Display name of the dictionary"));
        QStringList labels;
        for (const QLabel* label : name.findChildren<QLabel*>())
            labels << label->text();
        QVERIFY2(labels.contains(QStringLiteral("Name:")), qPrintable(labels.join(u',')));
        QStringList nameButtons;
        for (const QPushButton* button : name.findChildren<QPushButton*>())
            nameButtons << button->text();
        // Here the full list is compared, so an added button or a changed order fails. The extra
        // parentheses keep the comma inside the braces from splitting the macro's arguments.
        QCOMPARE(nameButtons, (QStringList{QStringLiteral("&OK"), QStringLiteral("&Cancel")}));

        // The English line of the registration dialog leaves room for a short name.
        CRegistrationDlg registration({"/d/book.mdx", "EMail", "", ""});
        QCOMPARE(registration.UserIdLabel()->text(), QStringLiteral("E-mail:"));
        auto* intro = registration.findChild<QLabel*>(QStringLiteral("introLabel"));
        QCOMPARE(intro->text(), QStringLiteral("\"book.mdx\" is registered and needs its code."));
        // The text check above proves the name was not shortened; this one proves that the full
        // sentence also fits its label.
        QVERIFY(QFontMetrics(intro->font()).horizontalAdvance(intro->text()) <= intro->width());
    }
};

int main(int argc, char** argv) {
    // As the program does: the language first, then the toolkit, which sets the locale again.
    SetUpLanguage();
    QApplication app(argc, argv);
    QTranslator translator;
    InstallChineseTranslations(app, translator);
    EnglishTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "english_test.moc"
