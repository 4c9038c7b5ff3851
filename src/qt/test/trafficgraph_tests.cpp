// The traffic graph over a fake node's byte totals: the timer interval per range, the rates and
// the sample queues driven through updateRates, the widget without a range, and the painting of
// grid, labels and curves on a grabbed widget of fixed size.
#include <qt/test/guitest.h>

#include <qt/clientmodel.h>
#include <qt/test/clientfakenode.h>
#include <qt/trafficgraphwidget.h>

#include <QColor>
#include <QImage>
#include <QPainter>
#include <QTest>
#include <QTimer>

#include <cmath>
#include <cstdlib>
#include <utility>

using namespace std::chrono_literals;

namespace {

QTimer* SampleTimer(TrafficGraphWidget& widget)
{
    return widget.findChild<QTimer*>();
}

/** A graph on the node whose timer is stopped again, so only the test's updateRates calls sample. */
void StartIdle(TrafficGraphWidget& widget, ClientModel& model, std::chrono::minutes range)
{
    widget.attachClientModel(&model);
    widget.setGraphRange(range);
    SampleTimer(widget)->stop();
}

/** One sample with these many more bytes received and sent. */
void Sample(TrafficGraphWidget& widget, ClientFakeNode& node, int64_t received, int64_t sent)
{
    node.bytes_received += received;
    node.bytes_sent += sent;
    widget.updateRates();
}

/** A graph of 820 x 220 pixels, a plot of 800 x 200, on its own node, sampled by the test only. */
struct PaintedGraph {
    explicit PaintedGraph(std::chrono::minutes range)
    {
        widget.setFixedSize(820, 220);
        StartIdle(widget, model, range);
    }
    void sample(int64_t received, int64_t sent) { Sample(widget, node, received, sent); }

    ClientFakeNode node;
    ClientModel model{node, nullptr};
    TrafficGraphWidget widget;
};

QImage Grab(TrafficGraphWidget& widget)
{
    return widget.grab().toImage().convertToFormat(QImage::Format_RGB32);
}

bool AllBlack(const QImage& image)
{
    for (int y{0}; y < image.height(); ++y) {
        for (int x{0}; x < image.width(); ++x) {
            if ((image.pixel(x, y) & 0xffffff) != 0) return false;
        }
    }
    return true;
}

/** A picture like the grabbed one, black, for the test to draw its expectation on. */
QImage BlackLike(const QImage& like)
{
    QImage image{like.size(), like.format()};
    image.setDotsPerMeterX(like.dotsPerMeterX());
    image.setDotsPerMeterY(like.dotsPerMeterY());
    image.fill(Qt::black);
    return image;
}

bool Near(QRgb pixel, int red, int green, int blue)
{
    return std::abs(qRed(pixel) - red) <= 3 && std::abs(qGreen(pixel) - green) <= 3 && std::abs(qBlue(pixel) - blue) <= 3;
}

} // namespace

class TrafficGraphTests : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void rangeSetsIntervalAndClears()
    {
        ClientFakeNode node;
        ClientModel model{node, nullptr};
        TrafficGraphWidget widget;
        widget.attachClientModel(&model);
        QCOMPARE(widget.graphRange(), 0min);
        QVERIFY(!SampleTimer(widget)->isActive());

        // Each range spreads 800 samples over itself and starts again from an empty graph.
        const std::pair<std::chrono::minutes, int> ranges[]{{5min, 375}, {30min, 2250}, {5min, 375}};
        for (const auto& [range, interval_ms] : ranges) {
            Sample(widget, node, 7500, 7500);
            widget.setGraphRange(range);
            QCOMPARE(widget.graphRange(), range);
            QCOMPARE(SampleTimer(widget)->interval(), interval_ms);
            QVERIFY(SampleTimer(widget)->isActive());
            QVERIFY(widget.samplesIn().isEmpty());
            QVERIFY(widget.samplesOut().isEmpty());
            QCOMPARE(widget.maxRate(), 0.0f);
            Sample(widget, node, 7500, 0);
            QCOMPARE(widget.samplesIn().size(), 1);
            QCOMPARE(widget.maxRate(), 7500.0f / interval_ms);
        }
    }

    void ratesAndQueues()
    {
        ClientFakeNode node;
        node.bytes_received = 1'000'000;
        node.bytes_sent = 500'000;
        ClientModel model{node, nullptr};
        TrafficGraphWidget widget;
        // The totals before the model was attached do not count.
        StartIdle(widget, model, 5min);
        Sample(widget, node, 7500, 0);
        QCOMPARE(widget.samplesIn().front(), 20.0f);
        QCOMPARE(widget.samplesOut().front(), 0.0f);
        Sample(widget, node, 0, 2812);
        QCOMPARE(widget.samplesIn().front(), 0.0f);
        QCOMPARE(widget.samplesOut().front(), 2812.0f / 375);
        QCOMPARE(widget.samplesIn().back(), 20.0f);
        QCOMPARE(widget.maxRate(), 20.0f);

        for (int i{2}; i < TrafficGraphWidget::SAMPLE_COUNT; ++i) Sample(widget, node, 0, 0);
        QCOMPARE(widget.samplesIn().size(), TrafficGraphWidget::SAMPLE_COUNT);
        QCOMPARE(widget.samplesIn().back(), 20.0f);
        // The 801st sample drops the oldest; the largest left is the sent one.
        Sample(widget, node, 0, 0);
        QCOMPARE(widget.samplesIn().size(), TrafficGraphWidget::SAMPLE_COUNT);
        QCOMPARE(widget.samplesOut().size(), TrafficGraphWidget::SAMPLE_COUNT);
        QCOMPARE(widget.samplesIn().back(), 0.0f);
        QCOMPARE(widget.maxRate(), 2812.0f / 375);
    }

    void noSampleWithoutClientModel()
    {
        TrafficGraphWidget widget;
        widget.setGraphRange(5min);
        widget.updateRates();
        QVERIFY(widget.samplesIn().isEmpty());
        QVERIFY(widget.samplesOut().isEmpty());
    }

    void noIntervalNoSample()
    {
        ClientFakeNode node;
        ClientModel model{node, nullptr};
        TrafficGraphWidget widget;
        widget.setFixedSize(820, 220);
        widget.attachClientModel(&model);
        widget.clear();
        QVERIFY(!SampleTimer(widget)->isActive());
        Sample(widget, node, 7500, 7500);
        QVERIFY(widget.samplesIn().isEmpty());
        QVERIFY(std::isfinite(widget.maxRate()));
        QCOMPARE(widget.maxRate(), 0.0f);
        QVERIFY(AllBlack(Grab(widget)));

        widget.setGraphRange(0min);
        QVERIFY(!SampleTimer(widget)->isActive());
        Sample(widget, node, 7500, 7500);
        QVERIFY(widget.samplesIn().isEmpty());
    }

    void noTrafficIsBlack()
    {
        PaintedGraph g{5min};
        g.sample(0, 0);
        QCOMPARE(g.widget.samplesIn().size(), 1);
        QVERIFY(AllBlack(Grab(g.widget)));
    }

    void gridAndLabelsWithFinerGrid()
    {
        PaintedGraph g{5min};
        g.sample(250 * 375, 0);
        QCOMPARE(g.widget.maxRate(), 250.0f);
        const QImage image{Grab(g.widget)};

        // Plot 800 x 200 with its baseline at row 210; 250 kB/s is the top.
        const QColor gray{Qt::gray};
        const QColor dark_gray{gray.darker(200)};
        QImage expected{BlackLike(image)};
        {
            QPainter painter{&expected};
            painter.setFont(g.widget.font());
            painter.setPen(gray);
            painter.drawLine(10, 210, 810, 210);
            painter.drawText(10, 128, QStringLiteral("100 kB/s"));
            for (int row : {130, 50}) painter.drawLine(10, row, 810, row);
            painter.setPen(dark_gray);
            painter.drawText(10, 200, QStringLiteral("10 kB/s"));
            for (int k{1}; k < 25; ++k) {
                if (k % 10 != 0) painter.drawLine(10, 210 - 8 * k, 810, 210 - 8 * k);
            }
        }
        QCOMPARE(image.pixel(400, 130), gray.rgb());
        QCOMPARE(image.pixel(400, 202), dark_gray.rgb());
        QCOMPARE(image.pixel(400, 18), dark_gray.rgb());
        QCOMPARE(image.pixel(400, 10) & 0xffffff, 0u);
        // Left of the curve, which is one sample at the right edge.
        QCOMPARE(image.copy(0, 0, 800, 220), expected.copy(0, 0, 800, 220));
    }

    void labelBelowOne()
    {
        PaintedGraph g{2min};
        QCOMPARE(SampleTimer(g.widget)->interval(), 150);
        g.sample(75, 0);
        QCOMPARE(g.widget.maxRate(), 0.5f);
        const QImage image{Grab(g.widget)};

        // The label's baseline is 2 pixels over the 0.1 kB/s line at row 170.
        const QString label{QStringLiteral("0.1 kB/s")};
        QImage expected{BlackLike(image)};
        {
            QPainter painter{&expected};
            painter.setFont(g.widget.font());
            painter.setPen(QColor{Qt::gray});
            painter.drawText(10, 168, label);
        }
        const QFontMetrics metrics{g.widget.font()};
        const QRect box{10, 168 - metrics.ascent(), metrics.horizontalAdvance(label), metrics.ascent() + 1};
        QCOMPARE(image.copy(box), expected.copy(box));
        QCOMPARE(image.pixel(400, 170), QColor{Qt::gray}.rgb());
    }

    void newestRightReceivedUnderSent()
    {
        PaintedGraph g{5min};
        for (int i{0}; i < 400; ++i) g.sample(0, 0);
        for (int i{0}; i < 400; ++i) g.sample(200 * 375, 100 * 375);
        QCOMPARE(g.widget.maxRate(), 200.0f);
        const QImage image{Grab(g.widget)};

        // The newest 400 samples fill the right half: received up to row 10, sent up to row 110.
        QVERIFY(Near(image.pixel(600, 65), 0, 128, 0));
        QVERIFY(Near(image.pixel(600, 165), 128, 64, 0));
        QVERIFY(Near(image.pixel(805, 165), 128, 64, 0));
        QCOMPARE(image.pixel(815, 165) & 0xffffff, 0u);
        QCOMPARE(image.pixel(200, 65) & 0xffffff, 0u);
        QCOMPARE(image.pixel(200, 165) & 0xffffff, 0u);
        QCOMPARE(image.pixel(600, 5) & 0xffffff, 0u);
    }
};

ZELTAR_GUI_TEST(TrafficGraphTests)

#include "trafficgraph_tests.moc"
