// SPDX-License-Identifier: GPL-3.0-or-later
// A progress bar that paints its own centred text in two colours, split at the bar's edge.
#pragma once

#include <QColor>
#include <QFrame>
#include <QString>

namespace lexivert {

class CCaptionProgressCtrl : public QFrame {
    Q_OBJECT

  public:
    explicit CCaptionProgressCtrl(QWidget* parent = nullptr);

    // Stores the position; repaints at once when the filled width changes. Returns the old
    // position.
    int SetPos(int pos);
    int GetPos() const { return m_nPos; }
    // Whether any text is drawn over the bar.
    void ShowCaption(bool show);
    bool IsCaptionShown() const { return m_bShowText; }
    // The text drawn over the bar; when it is empty the percentage is drawn instead.
    void SetText(const QString& text);
    QString GetText() const { return m_strText; }
    // The part of the run the bar now counts, named before the text as on the command line;
    // until its first step the caption is the name alone.
    void SetPhase(const QString& name);
    QString GetPhase() const { return m_strPhase; }
    // The text as it is painted now: the phase, then the stored text or the percentage.
    QString CaptionText() const;

    QColor BarColor() const { return m_crBar; }
    QColor BackgroundColor() const { return m_crBackground; }

  protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    double Fraction() const;

    int m_nPos = 0;
    int m_nUpper = 100;
    int m_nLower = 0;
    QString m_strText;
    QString m_strPhase;
    bool m_bPhaseStepped = true;  // a position or text came after SetPhase
    bool m_bShowText = true;
    int m_nBarWidth = -1;
    QColor m_crBar;
    QColor m_crBackground;
    QColor m_crTextOverBackground;
    QColor m_crTextOverBar;
};

}  // namespace lexivert
