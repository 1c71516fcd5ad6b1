// SPDX-License-Identifier: GPL-3.0-or-later
// The progress bar's picture: filled part, centred two-colour text, and when it repaints.
#include <cstdlib>

#include <QApplication>
#include <QEvent>
#include <QImage>
#include <QtTest>

#include "ui/caption_progress_ctrl.h"

using lexivert::CCaptionProgressCtrl;

namespace {

// Counts the paint events a widget receives.
class PaintCounter : public QObject {
  public:
    int count = 0;
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint)
            ++count;
        return false;
    }
};

}  // namespace

class CaptionProgressTest : public QObject {
    Q_OBJECT

  private:
    CCaptionProgressCtrl* m_bar = nullptr;

    // The client area as painted now.
    QImage Client() const {
        return m_bar->grab()
            .toImage()
            .convertToFormat(QImage::Format_RGB32)
            .copy(m_bar->contentsRect());
    }
    void SetClientWidth(int width) {
        const int frame = m_bar->frameWidth();
        m_bar->resize(width + 2 * frame, 24 + 2 * frame);
        QCoreApplication::processEvents();
    }

  private Q_SLOTS:
    void init() {
        m_bar = new CCaptionProgressCtrl;
        SetClientWidth(200);
        m_bar->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_bar));
    }
    void cleanup() { delete m_bar; }

    void emptyAndFullBars() {
        const QRgb bar = m_bar->BarColor().rgb();
        const QRgb background = m_bar->BackgroundColor().rgb();
        QVERIFY(bar != background);
        QCOMPARE(m_bar->SetPos(0), 0);
        QCOMPARE(m_bar->CaptionText(), QStringLiteral("0%"));
        QImage empty = Client();
        QCOMPARE(m_bar->SetPos(100), 0);
        QCOMPARE(m_bar->CaptionText(), QStringLiteral("100%"));
        QImage full = Client();
        QCOMPARE(m_bar->SetPos(37), 100);
        QCOMPARE(m_bar->CaptionText(), QStringLiteral("37%"));

        // The top row lies above the text: one colour over the whole width.
        for (int x = 0; x < 200; ++x) {
            QCOMPARE(empty.pixel(x, 0), background);
            QCOMPARE(full.pixel(x, 0), bar);
        }
        // The text is there, and at 0 % it is drawn in the bar colour, at 100 % in the
        // background colour: its darkest pixels come close to that colour.
        auto distance = [](QRgb a, QRgb b) {
            return std::abs(qRed(a) - qRed(b)) + std::abs(qGreen(a) - qGreen(b)) +
                   std::abs(qBlue(a) - qBlue(b));
        };
        const int contrast = distance(bar, background);
        int emptyText = 0, fullText = 0;
        for (int y = 0; y < empty.height(); ++y) {
            for (int x = 0; x < 200; ++x) {
                if (distance(empty.pixel(x, y), bar) < contrast / 4)
                    ++emptyText;
                if (distance(full.pixel(x, y), background) < contrast / 4)
                    ++fullText;
            }
        }
        QVERIFY(emptyText > 0);
        QVERIFY(fullText > 0);
    }

    // At 50 % of 200 pixels the first 100 columns are painted as a full bar, the rest as an
    // empty one, text included: the text changes colour exactly at the bar's edge.
    void halfBarSplitsTextAtEdge() {
        m_bar->SetText(QStringLiteral("12/345 WWW"));
        m_bar->SetPos(0);
        const QImage empty = Client();
        m_bar->SetPos(100);
        const QImage full = Client();
        m_bar->SetPos(50);
        const QImage half = Client();
        int textLeft = 0, textRight = 0;
        for (int y = 0; y < half.height(); ++y) {
            for (int x = 0; x < 200; ++x) {
                if (x < 100) {
                    QCOMPARE(half.pixel(x, y), full.pixel(x, y));
                    if (full.pixel(x, y) != m_bar->BarColor().rgb())
                        ++textLeft;
                } else {
                    QCOMPARE(half.pixel(x, y), empty.pixel(x, y));
                    if (empty.pixel(x, y) != m_bar->BackgroundColor().rgb())
                        ++textRight;
                }
            }
        }
        QVERIFY(textLeft > 0);
        QVERIFY(textRight > 0);
    }

    void storedTextReplacesPercentage() {
        m_bar->SetPos(37);
        const QImage percent = Client();
        m_bar->SetText(QStringLiteral("37%"));
        QCOMPARE(Client(), percent);  // the percentage is drawn like any text
        m_bar->SetText(QStringLiteral("12/345"));
        QCOMPARE(m_bar->CaptionText(), QStringLiteral("12/345"));
        QVERIFY(Client() != percent);
        m_bar->SetText(QString());
        QCOMPARE(m_bar->GetText(), QString());
        QCOMPARE(Client(), percent);
    }

    // The phase goes before the count, as on the command line's progress line, and stands
    // alone until the phase's first step.
    void phaseNamesTheCount() {
        m_bar->SetPos(100);
        m_bar->SetText(QStringLiteral("39/39"));
        m_bar->SetPhase(QStringLiteral("排序"));
        QCOMPARE(m_bar->CaptionText(), QStringLiteral("排序……"));
        m_bar->SetPhase(QStringLiteral("正文"));
        m_bar->SetText(QStringLiteral("1/39"));
        QCOMPARE(m_bar->CaptionText(), QStringLiteral("正文  1/39"));
        m_bar->SetPhase(QStringLiteral("资源"));
        m_bar->SetPos(50);
        QCOMPARE(m_bar->CaptionText(), QStringLiteral("资源  50%"));
    }

    void captionOff() {
        m_bar->ShowCaption(false);
        m_bar->SetPos(50);
        const QImage image = Client();
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < 200; ++x) {
                QCOMPARE(image.pixel(x, y),
                         x < 100 ? m_bar->BarColor().rgb() : m_bar->BackgroundColor().rgb());
            }
        }
    }

    // Repaints only when the filled width changes, the text changes, or after a resize.
    void repaintsOnlyWhenNeeded() {
        SetClientWidth(50);
        PaintCounter counter;
        m_bar->installEventFilter(&counter);
        m_bar->SetPos(50);  // 25 pixels
        QCoreApplication::processEvents();
        const int afterFirst = counter.count;
        QVERIFY(afterFirst > 0);
        QCOMPARE(m_bar->SetPos(51), 50);  // still 25 pixels
        QCoreApplication::processEvents();
        QCOMPARE(counter.count, afterFirst);
        m_bar->SetPos(52);  // 26 pixels: at once, before SetPos returns
        QCOMPARE(counter.count, afterFirst + 1);

        m_bar->SetText(QStringLiteral("1/2"));
        QCoreApplication::processEvents();
        const int afterText = counter.count;
        QVERIFY(afterText > afterFirst + 1);
        m_bar->SetText(QStringLiteral("1/2"));
        QCoreApplication::processEvents();
        QCOMPARE(counter.count, afterText);

        SetClientWidth(60);
        m_bar->SetPos(53);
        const int afterResize = counter.count;
        m_bar->SetPos(53);  // same position, unchanged width
        QCOMPARE(counter.count, afterResize);
        SetClientWidth(50);
        const int beforeSamePos = counter.count;
        m_bar->SetPos(53);  // same position, but the width is no longer known
        QCOMPARE(counter.count, beforeSamePos + 1);
        m_bar->removeEventFilter(&counter);
    }
};

QTEST_MAIN(CaptionProgressTest)
#include "caption_progress_test.moc"
