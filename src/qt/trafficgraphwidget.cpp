// The traffic graph: rate sampling from the node's totals and the painting of grid and curves.
#include <qt/trafficgraphwidget.h>

#include <interfaces/node.h>
#include <qt/clientmodel.h>

#include <QColor>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>

#include <algorithm>
#include <cmath>

// The timer is a child of the widget, so Qt deletes it with the widget. It stays stopped until
// clear() runs with a range set.
TrafficGraphWidget::TrafficGraphWidget(QWidget* parent) : QWidget{parent}, sample_timer{new QTimer{this}}
{
    connect(sample_timer, &QTimer::timeout, this, &TrafficGraphWidget::updateRates);
}

// Null detaches: updateRates() then returns early, while the curves already drawn and a running
// timer are left as they are.
void TrafficGraphWidget::attachClientModel(ClientModel* model)
{
    client_model = model;
    if (client_model) {
        last_bytes_in = static_cast<uint64_t>(client_model->node().bytesReceived());
        last_bytes_out = static_cast<uint64_t>(client_model->node().bytesSent());
    }
}

// The range is stored first because clear() reads it to decide whether the timer starts again. Old
// samples are dropped because they were taken at another interval and the curve assumes equal
// spacing. Five minutes give 375 ms, and 800 such samples span 300 s.
void TrafficGraphWidget::setGraphRange(std::chrono::minutes new_range)
{
    graph_range = new_range;
    sample_timer->stop();
    // A full range over SAMPLE_COUNT samples: 60,000 ms / 800 = 75 ms per minute of range.
    sample_timer->setInterval(std::chrono::milliseconds{graph_range.count() * 75});
    clear();
}

void TrafficGraphWidget::clear()
{
    sample_timer->stop();
    samples_in.clear();
    samples_out.clear();
    // With a zero peak, paintEvent() stops after the black background.
    max_rate = 0;
    // Reading the totals again keeps traffic from before the reset out of the first new sample.
    if (client_model) {
        last_bytes_in = static_cast<uint64_t>(client_model->node().bytesReceived());
        last_bytes_out = static_cast<uint64_t>(client_model->node().bytesSent());
    }
    // Without a range there is no interval to divide by: stay idle until one is set.
    if (graph_range.count() > 0) sample_timer->start();
    update();
}

void TrafficGraphWidget::updateRates()
{
    if (!client_model) return;
    // The interval is the divisor below. It is zero until a range is set, and zero must not get
    // that far.
    const int interval_ms{sample_timer->interval()};
    if (interval_ms <= 0) return;

    const uint64_t bytes_in{static_cast<uint64_t>(client_model->node().bytesReceived())};
    const uint64_t bytes_out{static_cast<uint64_t>(client_model->node().bytesSent())};
    // One byte per millisecond is one kB/s.
    samples_in.push_front(static_cast<float>(bytes_in - last_bytes_in) / interval_ms);
    // At an interval of 75 ms, 15,000 new bytes give 200 kB/s.
    samples_out.push_front(static_cast<float>(bytes_out - last_bytes_out) / interval_ms);
    last_bytes_in = bytes_in;
    last_bytes_out = bytes_out;

    while (samples_in.size() > SAMPLE_COUNT) samples_in.pop_back();
    while (samples_out.size() > SAMPLE_COUNT) samples_out.pop_back();

    // The peak is searched afresh because the sample that held it may just have left the queue; a
    // running maximum would never come down.
    max_rate = 0;
    for (const float rate : samples_in) max_rate = std::max(max_rate, rate);
    for (const float rate : samples_out) max_rate = std::max(max_rate, rate);
    update();
}

// Traces a closed-looking outline: from the baseline at the right edge through the samples, newest
// first, then down to the baseline below the oldest. It divides by max_rate, which paintEvent()
// has checked to be positive before it gets here.
void TrafficGraphWidget::buildSamplePath(QPainterPath& path, const QQueue<float>& samples) const
{
    const int h{height() - GRAPH_MARGIN * 2};
    const int w{width() - GRAPH_MARGIN * 2};
    const int baseline{GRAPH_MARGIN + h};
    int x{GRAPH_MARGIN + w};
    path.moveTo(x, baseline);
    for (int i{0}; i < samples.size(); ++i) {
        // Multiplying before the integer division keeps the position: with w = 400, sample 2 lies
        // 400 * 2 / 800 = 1 pixel left of the right edge.
        x = GRAPH_MARGIN + w - w * i / SAMPLE_COUNT;
        // Pixel rows grow downwards, so the height is subtracted. With h = 200, a rate of half the
        // peak lies 100 pixels above the baseline and the peak itself touches the top margin.
        const int y{baseline - static_cast<int>(h * samples.at(i) / max_rate)};
        path.lineTo(x, y);
    }
    path.lineTo(x, baseline);
}

void TrafficGraphWidget::paintEvent(QPaintEvent*)
{
    QPainter painter{this};
    painter.fillRect(rect(), Qt::black);
    // The logarithm and the divisions below need a positive peak.
    if (max_rate <= 0.0f) return;

    const int h{height() - GRAPH_MARGIN * 2};
    const int baseline{GRAPH_MARGIN + h};
    const int right{width() - GRAPH_MARGIN};
    QColor axis_color{Qt::gray};
    painter.setPen(axis_color);
    painter.drawLine(GRAPH_MARGIN, baseline, right, baseline);

    // The grid is at powers of ten, with a finer one when the coarse grid has at most two lines.
    const int base{static_cast<int>(std::floor(std::log10(max_rate)))};
    // A peak of 250 kB/s gives base 2 and coarse lines at 100 and 200. As 250 / 100 = 2.5, the
    // finer grid is added at 10, 20 and so on up to 240.
    float val{static_cast<float>(std::pow(10.0, base))};
    const QString units{tr("kB/s")};
    const auto draw_label{[&](float value) {
        painter.drawText(GRAPH_MARGIN, static_cast<int>(baseline - h * value / max_rate - 2), QStringLiteral("%1 %2").arg(static_cast<double>(value), 0, 'g', 6).arg(units));
    }};
    draw_label(val);
    for (float y{val}; y < max_rate; y += val) {
        const int yy{static_cast<int>(baseline - h * y / max_rate)};
        painter.drawLine(GRAPH_MARGIN, yy, right, yy);
    }
    if (max_rate / val <= 3.0f) {
        axis_color = axis_color.darker();
        painter.setPen(axis_color);
        val = static_cast<float>(std::pow(10.0, base - 1));
        draw_label(val);
        int count{1};
        // The count advances in the loop header, so skipping a line still moves on to the next
        // one.
        for (float y{val}; y < max_rate; y += val, ++count) {
            // Every tenth line lies on one of the coarse grid.
            if (count % 10 == 0) continue;
            const int yy{static_cast<int>(baseline - h * y / max_rate)};
            painter.drawLine(GRAPH_MARGIN, yy, right, yy);
        }
    }

    painter.setRenderHint(QPainter::Antialiasing);
    // Sent is drawn over received.
    const auto draw_curve{[&](const QQueue<float>& samples, Qt::GlobalColor colour) {
        if (samples.isEmpty()) return;
        QPainterPath path;
        buildSamplePath(path, samples);
        QColor fill{colour};
        // Half transparent, so the received curve stays visible where the sent one covers it.
        fill.setAlpha(128);
        painter.fillPath(path, fill);
        painter.setPen(colour);
        painter.drawPath(path);
    }};
    draw_curve(samples_in, Qt::green);
    draw_curve(samples_out, Qt::red);
}
