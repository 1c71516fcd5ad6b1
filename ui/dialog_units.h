// SPDX-License-Identifier: GPL-3.0-or-later
// Dialog fonts, the mapping of dialog units to pixels, and the frame of the small dialogs.
#pragma once

#include <QFont>
#include <QRect>
#include <QString>
#include <QStringList>
#include <Qt>

class QDialog;
class QPushButton;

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

// The window flags of the small dialogs: a title bar with a close button and nothing else.
inline constexpr Qt::WindowFlags kDialogFlags =
    Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;

// Gives a small dialog its title, the dialogs' font and a fixed size of `width` by `height`
// dialog units of that font; returns the units, for placing its controls.
DialogUnits SetUpDialog(QDialog& dialog, const QString& title, int width, int height);

// Adds the 确定(&Y) and 取消(&N) buttons of a small dialog at `okRect` and `cancelRect`: OK is
// the default button, and either takes Enter itself when it has the focus. They accept and
// reject the dialog.
struct OkCancelButtons {
    QPushButton* ok;
    QPushButton* cancel;
};
OkCancelButtons AddOkCancel(QDialog& dialog, QRect okRect, QRect cancelRect);

}  // namespace lexivert
