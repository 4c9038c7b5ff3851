// The overlay's arithmetic (sample rate, time left, header estimates) and its slide.
#include <qt/modaloverlay.h>
#include <qt/forms/ui_modaloverlay.h>

#include <chainparams.h>
#include <clientversion.h>
#include <qt/guiutil.h>

#include <QEasingCurve>
#include <QPoint>
#include <QResizeEvent>

namespace {

// A block count is only trusted while the best header is younger than this many spacings.
constexpr int HEADER_HEIGHT_DELTA_SYNC{24};
// The rate is measured against the newest sample older than this.
constexpr qint64 RATE_REFERENCE_AGE_MS{500 * 1000};
// Bounds the sample list: when it reaches 5001 entries, the oldest one is dropped.
constexpr qsizetype MAX_SYNC_SAMPLES{5000};

int estimatedHeadersLeft(const QDateTime& header_time, const QDateTime& now)
{
    // The division drops the fraction: with a spacing of 600 seconds, a header 7500 seconds old
    // gives 12. A header time ahead of the clock gives zero or a negative count.
    return static_cast<int>(header_time.secsTo(now) / GetChainParams().consensus.powTargetSpacing);
}

} // namespace

ModalOverlay::ModalOverlay(bool enable_wallet, QWidget* parent)
    : QWidget(parent), ui{new Ui::ModalOverlay}, m_animation{this}
{
    ui->setupUi(this);
    connect(ui->closeButton, &QPushButton::clicked, this, &ModalOverlay::closeClicked);
    if (parent) {
        // The layer is in no layout, so it learns about the parent's new size and new children by
        // watching the parent's events.
        parent->installEventFilter(this);
        raise();
    }
    ui->closeButton->installEventFilter(this);

    m_sync_samples.clear();
    setVisible(false);
    if (!enable_wallet) {
        ui->infoText->setVisible(false);
        ui->infoTextStrong->setText(tr("%1 is currently syncing.  It will download headers and blocks from peers and validate them until reaching the tip of the block chain.")
                                        .arg(QString::fromUtf8(PACKAGE_FULL_NAME)));
    }

    m_animation.setTargetObject(this);
    // Only the position is animated; the size follows the parent in eventFilter. slideLayer sets
    // both end points before each start.
    m_animation.setPropertyName("pos");
    m_animation.setDuration(300);
    m_animation.setEasingCurve(QEasingCurve::OutQuad);
}

ModalOverlay::~ModalOverlay()
{
    delete ui;
}

bool ModalOverlay::eventFilter(QObject* obj, QEvent* ev)
{
    // The events are only observed: the base class result is returned at the end, so the parent
    // and the button still receive them.
    if (obj == parent()) {
        if (ev->type() == QEvent::Resize) {
            const QResizeEvent* resize_event{static_cast<QResizeEvent*>(ev)};
            resize(resize_event->size());
            // A hidden layer is parked one full height below the top, not made invisible. If the
            // parent grew from 400 to 600 pixels and the layer stayed at y = 400, its top would
            // show in the lower 200.
            if (!m_layer_shown) setGeometry(0, height(), width(), height());
            // A hide in progress ends below the new bottom edge.
            if (m_animation.endValue().toPoint().y() > 0) m_animation.setEndValue(QPoint(0, height()));
        } else if (ev->type() == QEvent::ChildAdded) {
            // A new child is stacked above its siblings and would otherwise cover the layer.
            raise();
        }
    }
    // While the layer is shown, focus goes back to its button, so that keys do not reach the
    // widgets it covers.
    if (obj == ui->closeButton && ev->type() == QEvent::FocusOut && m_layer_shown) {
        ui->closeButton->setFocus(Qt::OtherFocusReason);
    }
    return QWidget::eventFilter(obj, ev);
}

bool ModalOverlay::event(QEvent* ev)
{
    // At this point parent() is still the old parent, so the filter can be taken off it; by
    // ParentChange it is already the new one.
    if (ev->type() == QEvent::ParentAboutToChange) {
        if (parent()) parent()->removeEventFilter(this);
    } else if (ev->type() == QEvent::ParentChange) {
        if (parent()) {
            parent()->installEventFilter(this);
            raise();
        }
    }
    return QWidget::event(ev);
}

void ModalOverlay::updateBlockSync(int count, const QDateTime& blockDate, double nVerificationProgress)
{
    const QDateTime now{m_now()};
    const qint64 now_ms{now.toMSecsSinceEpoch()};
    // New samples go in front, and both the search for a reference and the trimming at the back
    // depend on that order.
    m_sync_samples.push_front(qMakePair(now_ms, nVerificationProgress));

    if (m_sync_samples.size() > 1) {
        // Samples are never dropped by age, so a slow sync still has a reference.
        QPair<qint64, double> reference{m_sync_samples.back()};
        // Walks from newer to older and stops at the first sample past the age limit. With ages of
        // 0, 200, 600 and 900 seconds it picks 600; if none is old enough, the oldest sample stays
        // the reference.
        for (qsizetype i{1}; i < m_sync_samples.size(); ++i) {
            if (m_sync_samples.at(i).first < now_ms - RATE_REFERENCE_AGE_MS) {
                reference = m_sync_samples.at(i);
                break;
            }
        }
        const double progress_delta{m_sync_samples.front().second - reference.second};
        const qint64 time_delta{m_sync_samples.front().first - reference.first};
        double progress_per_hour{0};
        qint64 remaining_ms{-1};
        // Without a gain there is nothing to divide by, so the rate shows as 0.00% and the -1
        // above turns into "unknown".
        if (progress_delta > 0) {
            // A gain of 0.01 in 600000 ms is 0.06 an hour, shown as 6.00%. At a progress of 0.40
            // the remaining 0.60 then takes about 36000000 ms, or ten hours.
            progress_per_hour = progress_delta / static_cast<double>(time_delta) * 1000 * 3600;
            remaining_ms = static_cast<qint64>((1 - nVerificationProgress) / progress_delta * time_delta);
        }
        ui->progressIncreasePerH->setText(QString::number(progress_per_hour * 100, 'f', 2) + QLatin1Char('%'));
        ui->expectedTimeLeft->setText(remaining_ms >= 0 ? GUIUtil::niceTimeOffsetText(static_cast<qint64>(remaining_ms / 1000.0))
                                                        : QObject::tr("unknown"));
        if (m_sync_samples.size() > MAX_SYNC_SAMPLES) m_sync_samples.resize(MAX_SYNC_SAMPLES);
    }

    ui->newestBlockDate->setText(blockDate.toString());
    ui->percentageProgress->setText(QString::number(nVerificationProgress * 100, 'f', 2) + QLatin1Char('%'));

    // Without a header report there is no height to count against.
    if (!m_best_header_time.isValid()) return;
    // The second condition keeps the count from going negative when blocks are ahead of the last
    // reported header. In the other branch the time left computed above is overwritten, as the
    // target height is not known well enough.
    if (estimatedHeadersLeft(m_best_header_time, now) < HEADER_HEIGHT_DELTA_SYNC && m_best_header_height >= count) {
        ui->numberOfBlocksLeft->setText(QString::number(m_best_header_height - count));
    } else {
        showHeaderSyncText();
        ui->expectedTimeLeft->setText(tr("Unknown…"));
    }
}

void ModalOverlay::updateHeaderSync(int count, const QDateTime& blockDate, bool presync)
{
    // Pre-sync figures are displayed but not stored, so they never become the height that
    // updateBlockSync counts against.
    if (presync) {
        showPresyncText(count, blockDate);
        return;
    }
    // Height and time change together and the height only rises; a repeated or lower report is
    // ignored. As the height starts at 0, a report of 0 also leaves the header time invalid.
    if (count <= m_best_header_height) return;
    m_best_header_height = count;
    m_best_header_time = blockDate;
    showHeaderSyncText();
}

QString ModalOverlay::headerSyncText(const QString& text, int height, const QDateTime& header_time) const
{
    // At height 900 with a header 100 spacings old, the estimated total is 1000 and the text shows
    // 90.0%.
    const int total{height + estimatedHeadersLeft(header_time, m_now())};
    // A header time far ahead of the clock can leave nothing to divide by.
    const QString percent{total > 0 ? QString::number(100.0 / total * height, 'f', 1) : QStringLiteral("0.0")};
    return text.arg(QString::number(height), percent);
}

void ModalOverlay::showHeaderSyncText()
{
    ui->numberOfBlocksLeft->setText(headerSyncText(tr("Unknown. Syncing Headers (%1, %2%)…"), m_best_header_height, m_best_header_time));
}

void ModalOverlay::showPresyncText(int count, const QDateTime& blockDate)
{
    ui->numberOfBlocksLeft->setText(headerSyncText(tr("Unknown. Pre-syncing Headers (%1, %2%)…"), count, blockDate));
}

void ModalOverlay::slideLayer(bool hide, bool user_requested)
{
    // Leaves when the layer is already in the wanted state, or when an automatic show meets an
    // earlier user close. A hide is never held back by that close.
    if ((m_layer_shown && !hide) || (!m_layer_shown && hide) || (!hide && m_user_closed && !user_requested)) return;

    // Sent before m_layer_shown changes, so a directly connected slot that asks isLayerShown still
    // gets the old state and should use the argument.
    Q_EMIT triggered(hide);
    if (!isVisible() && !hide) setVisible(true);

    m_animation.setStartValue(QPoint(0, hide ? 0 : height()));
    m_animation.setEndValue(QPoint(0, hide ? height() : 0));
    // The animation is a member: the toolkit must not delete it when it stops.
    m_animation.start(QAbstractAnimation::KeepWhenStopped);
    // The state changes when the slide starts, not when it ends, so a resize during the slide is
    // already handled for the new state.
    m_layer_shown = !hide;
    if (!hide) ui->closeButton->setFocus(Qt::OtherFocusReason);
}

void ModalOverlay::toggleVisibility()
{
    // The current state serves as the hide argument, which makes this a toggle. Afterwards a false
    // state means the user has just hidden the layer.
    slideLayer(m_layer_shown, true);
    if (!m_layer_shown) m_user_closed = true;
}

void ModalOverlay::closeClicked()
{
    // Passing false has no effect on a hide, because user_requested is only looked at when
    // showing.
    slideLayer(true, false);
    m_user_closed = true;
}
