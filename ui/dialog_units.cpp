#include "ui/dialog_units.h"

#include <QFontMetrics>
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

QFont DialogFont() {
    QFont font;
    font.setFamilies({QStringLiteral("SimSun"), QStringLiteral("宋体"),
                      QStringLiteral("AR PL UMing CN"), QStringLiteral("WenQuanYi Micro Hei")});
    font.setPointSize(9);
    font.setStyleHint(QFont::Serif);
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
    // Position and size are mapped each on its own, as the dialog manager does.
    return QRect(X(x), Y(y), X(width), Y(height));
}

}  // namespace lexivert
