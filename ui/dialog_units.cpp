// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/dialog_units.h"
#include "ui/utf8_text.h"

#include <QDialog>
#include <QFontMetrics>
#include <QPushButton>
#include <QStringList>

namespace lexivert {

namespace {

// a * b / c rounded to the nearest integer, halves away from zero.
int MulDiv(int a, int b, int c) {
    const long long product = static_cast<long long>(a) * b;
    const long long half = c / 2;
    return static_cast<int>(product >= 0 ? (product + half) / c : (product - half) / c);
}

}  // namespace

QStringList DialogFontFamilies() {
    // Each family draws Latin and Chinese alike in proportional letters of one style, so
    // "MDX" or "UTF-8" never falls back to a face of another design. Song faces come first;
    // the Hei faces serve where none is installed. The Song faces with typewriter-like Latin
    // letters (SimSun, AR PL UMing) come last, only for a system with nothing else.
    return {QStringLiteral("Noto Serif CJK SC"),
            QStringLiteral("Source Han Serif SC"),
            QStringLiteral("WenQuanYi Micro Hei"),
            QStringLiteral("Noto Sans CJK SC"),
            QStringLiteral("Source Han Sans SC"),
            QStringLiteral("Droid Sans Fallback"),
            QStringLiteral("SimSun"),
            QStringLiteral("AR PL UMing CN")};
}

QFont DialogFont() {
    QFont font;
    font.setFamilies(DialogFontFamilies());
    font.setPointSize(9);
    return font;
}

DialogUnits::DialogUnits(const QFont& font) {
    const QFontMetrics metrics(font);
    const int letters = metrics.horizontalAdvance(
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    m_nBaseX = (letters / 26 + 1) / 2;
    m_nBaseY = metrics.height();
    if (m_nBaseX < 1)
        m_nBaseX = 1;
    if (m_nBaseY < 1)
        m_nBaseY = 1;
}

int DialogUnits::X(int units) const {
    return MulDiv(units, m_nBaseX, 4);
}

int DialogUnits::Y(int units) const {
    return MulDiv(units, m_nBaseY, 8);
}

QRect DialogUnits::Rect(int x, int y, int width, int height) const {
    // The four edges are mapped each on its own, so that controls whose edges line up in
    // dialog units line up in pixels too; mapping the size instead would let rounding move
    // a right or bottom edge by a pixel.
    const int left = X(x);
    const int top = Y(y);
    return QRect(left, top, X(x + width) - left, Y(y + height) - top);
}

DialogUnits SetUpDialog(QDialog& dialog, const QString& title, int width, int height) {
    dialog.setWindowTitle(title);
    dialog.setFont(DialogFont());
    const DialogUnits du(dialog.font());
    dialog.setFixedSize(du.X(width), du.Y(height));
    return du;
}

OkCancelButtons AddOkCancel(QDialog& dialog, QRect okRect, QRect cancelRect) {
    auto* ok = new QPushButton(QTr("确定(&Y)"), &dialog);
    ok->setGeometry(okRect);
    ok->setDefault(true);
    auto* cancel = new QPushButton(QTr("取消(&N)"), &dialog);
    cancel->setGeometry(cancelRect);
    cancel->setObjectName(QStringLiteral("cancelButton"));
    QObject::connect(ok, &QPushButton::clicked, &dialog, &QDialog::accept);
    QObject::connect(cancel, &QPushButton::clicked, &dialog, &QDialog::reject);
    return {ok, cancel};
}

}  // namespace lexivert
