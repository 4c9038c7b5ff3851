// The layer the main window lays over its central area while the node catches up: blocks or
// headers left, last block time, progress, its rate and the time left, sliding in and out. It
// belongs to the main window's central widget (its parent) and runs on the GUI thread only.
#ifndef ZELTAR_QT_MODALOVERLAY_H
#define ZELTAR_QT_MODALOVERLAY_H

#include <QDateTime>
#include <QList>
#include <QPair>
#include <QPropertyAnimation>
#include <QWidget>

#include <functional>

class QEvent;

namespace Ui {
class ModalOverlay;
} // namespace Ui

class ModalOverlay : public QWidget
{
    Q_OBJECT

public:
    explicit ModalOverlay(bool enable_wallet, QWidget* parent);
    ~ModalOverlay() override;

    void updateBlockSync(int count, const QDateTime& blockDate, double nVerificationProgress);
    void updateHeaderSync(int count, const QDateTime& blockDate, bool presync);
    /** An automatic show (user_requested false) does nothing once the user has hidden the layer. */
    void slideLayer(bool hide, bool user_requested);
    bool isLayerShown() const { return m_layer_shown; }

    /** Replaces the clock the rate, time-left and header estimates read. */
    void setClockForTesting(std::function<QDateTime()> now) { m_now = std::move(now); }

public Q_SLOTS:
    void toggleVisibility();
    void closeClicked();

Q_SIGNALS:
    /** Whenever the layer starts to slide: true when it hides. */
    void triggered(bool hidden);

protected:
    bool eventFilter(QObject* obj, QEvent* ev) override;
    bool event(QEvent* ev) override;

private:
    void showHeaderSyncText();
    void showPresyncText(int count, const QDateTime& blockDate);
    /** Header counts are estimated from the header's age in target spacings. */
    QString headerSyncText(const QString& text, int height, const QDateTime& header_time) const;

    Ui::ModalOverlay* ui;
    int m_best_header_height{0};
    QDateTime m_best_header_time;
    /** (milliseconds since the epoch, verification progress), newest first. */
    QList<QPair<qint64, double>> m_sync_samples;
    bool m_layer_shown{false};
    /** Never cleared: after a user close only a user request shows the layer again. */
    bool m_user_closed{false};
    QPropertyAnimation m_animation;
    std::function<QDateTime()> m_now{[] { return QDateTime::currentDateTime(); }};
};

#endif // ZELTAR_QT_MODALOVERLAY_H
