// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/about_dlg.h"

#include <QApplication>
#include <QIcon>
#include <QLabel>
#include <QPushButton>

#include "ui/dialog_units.h"
#include "ui/utf8_text.h"

namespace lexivert {

// Lays out the whole About box in its constructor: an icon, two plain-text lines and a default
// button, placed through the dialog units that SetUpDialog() hands back. The dialog is the parent
// of each widget and so frees it; a click on the button ends the dialog through accept().
CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent, kDialogFlags) {
    const DialogUnits du = SetUpDialog(*this, QTr("关于 Lexivert"), 235, 55);

    auto* icon = new QLabel(this);
    const QRect iconRect = du.Rect(11, 17, 20, 20);
    // Only the corner comes from the units; the size stays 32 pixels to match the pixmap below.
    icon->setGeometry(iconRect.x(), iconRect.y(), 32, 32);
    icon->setPixmap(QIcon(QStringLiteral(":/lexivert/lexivert.png")).pixmap(32, 32));

    auto* version = new QLabel(QTr("Lexivert 2.6版"), this);
    version->setTextFormat(Qt::PlainText);
    version->setGeometry(du.Rect(40, 10, 119, 8));
    auto* legal = new QLabel(QTr("版权所有 (C) 2026 Lexivert"), this);
    legal->setTextFormat(Qt::PlainText);
    legal->setGeometry(du.Rect(40, 25, 119, 8));

    auto* ok = new QPushButton(QTr("确定"), this);
    ok->setGeometry(du.Rect(178, 7, 50, 14));
    ok->setDefault(true);
    ok->setFocus();
    connect(ok, &QPushButton::clicked, this, &CAboutDlg::accept);
}

}  // namespace lexivert
