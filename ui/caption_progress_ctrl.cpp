// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/caption_progress_ctrl.h"

#include <algorithm>

#include <QApplication>
#include <QPainter>
#include <QPalette>

namespace lexivert {

// Paints a framed bar and, over it, a caption that changes colour where the filled part ends. The
// setters store position, text and phase and ask for a repaint when needed; paintEvent() works out
// the filled width and the caption afresh from that state. SetPhase() starts a stretch in which
// the caption is the phase name alone, and the next SetPos() or SetText() ends it.
CCaptionProgressCtrl::CCaptionProgressCtrl(QWidget* parent) : QFrame(parent) {
    setFrameStyle(QFrame::Box | QFrame::Plain);
    setLineWidth(1);
    // The paint handler covers the whole client area, so no background is erased first.
    setAttribute(Qt::WA_OpaquePaintEvent);
    // Colours are read once, like the system colours of a classic control.
    const QPalette palette = QApplication::palette();
    m_crBar = palette.color(QPalette::Active, QPalette::Highlight);
    m_crBackground = palette.color(QPalette::Active, QPalette::Base);
    m_crTextOverBackground = m_crBar;
    m_crTextOverBar = m_crBackground;
}

// Not clamped: in the range 0 to 100, position 25 gives 0.25 and 120 gives 1.2, so paintEvent()
// limits the width itself.
double CCaptionProgressCtrl::Fraction() const {
    return static_cast<double>(m_nPos - m_nLower) / static_cast<double>(m_nUpper - m_nLower);
}

int CCaptionProgressCtrl::SetPos(int pos) {
    const int old = m_nPos;
    m_nPos = pos;
    // The first step after SetPhase() changes the caption even when the bar keeps its width.
    if (!m_bPhaseStepped) {
        m_bPhaseStepped = true;
        update();
    }
    // In 96 pixels, positions 50 and 51 both come to 48, so going from one to the other causes no
    // repaint().
    const int width = static_cast<int>(Fraction() * contentsRect().width());
    if (width != m_nBarWidth) {
        m_nBarWidth = width;
        repaint();
    }
    return old;
}

void CCaptionProgressCtrl::ShowCaption(bool show) {
    if (show != m_bShowText)
        update();
    m_bShowText = show;
}

void CCaptionProgressCtrl::SetText(const QString& text) {
    // After SetPhase() even an empty text must pass, since it ends the name-only caption.
    if (text == m_strText && m_bPhaseStepped)
        return;
    m_strText = text;
    m_bPhaseStepped = true;
    update();
}

void CCaptionProgressCtrl::SetPhase(const QString& name) {
    m_strPhase = name;
    m_strText.clear();
    m_bPhaseStepped = false;
    update();
}

QString CCaptionProgressCtrl::CaptionText() const {
    if (!m_strPhase.isEmpty() && !m_bPhaseStepped)
        return m_strPhase + QStringLiteral("……");
    const QString body = !m_strText.isEmpty()
                             ? m_strText
                             : QString::asprintf("%d%%", static_cast<int>(Fraction() * 100));
    return m_strPhase.isEmpty() ? body : m_strPhase + QStringLiteral("  ") + body;
}

void CCaptionProgressCtrl::paintEvent(QPaintEvent* event) {
    QFrame::paintEvent(event);  // the border
    // An empty range leaves only the border and keeps Fraction() from dividing by zero.
    if (m_nLower >= m_nUpper)
        return;
    const double fraction = Fraction();
    const QRect client = contentsRect();
    const int filled = std::clamp(static_cast<int>(client.width() * fraction), 0, client.width());
    const QRect done(client.left(), client.top(), filled, client.height());
    const QRect rest(done.left() + done.width(), client.top(), client.width() - done.width(),
                     client.height());

    QPainter painter(this);
    painter.fillRect(done, m_crBar);
    painter.fillRect(rest, m_crBackground);
    if (!m_bShowText)
        return;

    // The toolkit's default font, not the dialog's.
    painter.setFont(QApplication::font());
    const QString text = CaptionText();
    const int flags = Qt::AlignCenter | Qt::TextSingleLine;
    // The same text is drawn twice in the same place, each time clipped to one part, so a letter
    // across the edge shows both colours.
    painter.setClipRect(done);
    painter.setPen(m_crTextOverBar);
    painter.drawText(client, flags, text);
    painter.setClipRect(rest);
    painter.setPen(m_crTextOverBackground);
    painter.drawText(client, flags, text);
}

void CCaptionProgressCtrl::resizeEvent(QResizeEvent* event) {
    QFrame::resizeEvent(event);
    // Forgets the width measured for the old size, so that the next SetPos() repaints.
    m_nBarWidth = -1;
}

}  // namespace lexivert
