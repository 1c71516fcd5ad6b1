// SPDX-License-Identifier: GPL-3.0-or-later
// Dialog fonts and the mapping of dialog units to pixels.
#pragma once

#include <QFont>
#include <QRect>
#include <QStringList>

namespace lexivert {

// The dialogs' font: 9 points in the first installed family of DialogFontFamilies.
QFont DialogFont();
// The families the dialogs' font is chosen from, in order of preference.
QStringList DialogFontFamilies();

// Converts rectangles given in dialog units to pixels for one font: a horizontal unit is a
// quarter of the average width of the letters A-Z and a-z, a vertical unit an eighth of the
// font height. Rectangles are mapped edge by edge.
class DialogUnits {
  public:
    explicit DialogUnits(const QFont& font);

    int BaseX() const { return m_nBaseX; }
    int BaseY() const { return m_nBaseY; }
    int X(int units) const;
    int Y(int units) const;
    QRect Rect(int x, int y, int width, int height) const;

  private:
    int m_nBaseX;
    int m_nBaseY;
};

}  // namespace lexivert
