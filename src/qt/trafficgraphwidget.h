// The node window's traffic graph: bytes received and sent per second as two filled curves over
// a chosen range, sampled from the node's byte totals on a timer. GUI thread only; the client
// model is not owned and must outlive the widget or be detached first.
#ifndef ZELTAR_QT_TRAFFICGRAPHWIDGET_H
#define ZELTAR_QT_TRAFFICGRAPHWIDGET_H

#include <QQueue>
#include <QWidget>

#include <chrono>
#include <cstdint>

class ClientModel;
class QPaintEvent;
class QPainterPath;
class QTimer;

class TrafficGraphWidget : public QWidget
{
    Q_OBJECT

public:
    /** Samples per curve, also the plot's horizontal resolution. */
    static constexpr int SAMPLE_COUNT{800};
    static constexpr int GRAPH_MARGIN{10};

    explicit TrafficGraphWidget(QWidget* parent = nullptr);
    /** Takes the node's current totals, so the first sample counts only later traffic. */
    void attachClientModel(ClientModel* model);
    std::chrono::minutes graphRange() const { return graph_range; }

    /** kB/s, newest first. */
    const QQueue<float>& samplesIn() const { return samples_in; }
    const QQueue<float>& samplesOut() const { return samples_out; }
    float maxRate() const { return max_rate; }

public Q_SLOTS:
    void updateRates();
    void setGraphRange(std::chrono::minutes new_range);
    void clear();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void buildSamplePath(QPainterPath& path, const QQueue<float>& samples) const;

    QTimer* sample_timer;
    float max_rate{0};
    std::chrono::minutes graph_range{0};
    QQueue<float> samples_in;
    QQueue<float> samples_out;
    uint64_t last_bytes_in{0};
    uint64_t last_bytes_out{0};
    ClientModel* client_model{nullptr};
};

#endif // ZELTAR_QT_TRAFFICGRAPHWIDGET_H
