// The GUI's live view of the in-process node: node notifications become Qt signals, the chain
// tip is cached for the windows, and a poll thread reads the pool and traffic figures four times
// a second. Owned by the application object and made after the node's initialisation; it also
// owns the peer table, its sort proxy and the ban table. Queries and stop run on the GUI thread;
// the signals are raised on node threads and the poll thread, so receivers get them queued.
#ifndef ZELTAR_QT_CLIENTMODEL_H
#define ZELTAR_QT_CLIENTMODEL_H

#include <interfaces/handler.h>
#include <kernel/notifications_interface.h>
#include <net_local.h>
#include <uint256.h>

#include <QDateTime>
#include <QMetaType>
#include <QObject>
#include <QString>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

class BanTableModel;
class OptionsModel;
class PeerTableModel;
class PeerTableSortProxy;
class QThread;

namespace interfaces {
class Node;
struct BlockTip;
} // namespace interfaces

enum class SyncType {
    HeaderPresync = 0,
    HeaderSync = 1,
    BlockSync = 2,
};
Q_DECLARE_METATYPE(SyncType)

enum class BlockSource {
    None = 0,
    Disk = 1,
    Network = 2,
};

/** Direction flags of connectionCount. */
enum NumConnections {
    CONNECTIONS_NONE = 0,
    CONNECTIONS_IN = 1 << 0,
    CONNECTIONS_OUT = 1 << 1,
    CONNECTIONS_ALL = CONNECTIONS_IN | CONNECTIONS_OUT,
};

/** When the last throttled tip signal of each kind was raised; the clock's zero value after an unthrottled one. */
extern std::atomic<std::chrono::steady_clock::time_point> g_last_block_tip_signal;
extern std::atomic<std::chrono::steady_clock::time_point> g_last_header_tip_signal;

class ClientModel : public QObject
{
    Q_OBJECT
public:
    using SteadyClock = std::chrono::steady_clock;

    /** The node must outlive the model; the options model may be null. */
    explicit ClientModel(interfaces::Node& node, OptionsModel* optionsModel, QObject* parent = nullptr);
    ~ClientModel() override;

    interfaces::Node& node() const { return m_node; }
    OptionsModel* optionsModel() const { return m_options_model; }
    PeerTableModel* peerTableModel() const { return m_peer_table_model; }
    PeerTableSortProxy* peerSortProxy() const { return m_peer_sort_proxy; }
    BanTableModel* banTableModel() const { return m_ban_table_model; }

    /** Drops the node subscriptions, then stops and joins the poll thread; later calls do nothing more. */
    void stopNotifications();

    /** Direction flags as NumConnections; any other value counts no direction. */
    int connectionCount(unsigned int flags = CONNECTIONS_ALL) const;
    int blockTipHeight() const;
    /** -1 while the node knows no header. */
    int headerTipHeight() const;
    int64_t headerTipTime() const;
    /** The tip's hash; the node is asked once, while no block tip has arrived. */
    uint256 bestBlockHash();
    BlockSource blockSource() const;
    QString warningsText() const;
    /** True only with both an IPv4 and an IPv6 proxy; the text is then the IPv4 proxy's. */
    bool proxyAddressText(QString& ip_port) const;
    QString fullVersionText() const;
    /** The user agent the node announces; empty before the network starts. */
    QString subVersionText() const;
    bool isReleaseBuild() const;
    QString startupTimeText() const;
    QString dataDirText() const;
    QString blocksDirText() const;
    LocalAddressMap localAddresses() const;

    /** The throttle's clock; set before the first tip arrives. */
    void setSteadyClockForTesting(std::function<SteadyClock::time_point()> now) { m_steady_now = std::move(now); }

Q_SIGNALS:
    void numConnectionsChanged(int count);
    void numBlocksChanged(int count, const QDateTime& blockDate, double nVerificationProgress, SyncType header, SynchronizationState sync_state);
    void mempoolSizeChanged(long count, size_t mempoolSizeInBytes, size_t mempoolMaxSizeInBytes);
    void networkActiveChanged(bool networkActive);
    void alertsChanged(const QString& warnings);
    void bytesChanged(quint64 totalBytesIn, quint64 totalBytesOut);
    /** Never raised here; receivers may connect to it. */
    void message(const QString& title, const QString& message, unsigned int style);
    void showProgress(const QString& title, int nProgress);
    /** The poll saw blockSource() change: no tip signal may follow, e.g. when loading ends at the same tip. */
    void blockSourceChanged();

private:
    void subscribeToCoreSignals();
    void disconnectCoreSignals();
    void applyTipUpdate(SynchronizationState state, const interfaces::BlockTip& tip, double verification_progress, SyncType synctype);
    void pollNode();
    /** Both header caches from the node's best header, when it knows one. */
    void fillHeaderTipCaches() const;

    // -1 (or all zero) until first filled; then only tip notifications overwrite them.
    mutable std::atomic<int> m_header_tip_height{-1};
    mutable std::atomic<int64_t> m_header_tip_time{-1};
    mutable std::atomic<int> m_block_tip_height{-1};
    // Taken after the node's chain lock, never around a node call.
    std::mutex m_tip_hash_mutex;
    uint256 m_tip_hash;

    interfaces::Node& m_node;
    std::vector<std::unique_ptr<interfaces::Handler>> m_handlers;
    OptionsModel* m_options_model;
    PeerTableModel* m_peer_table_model{nullptr};
    PeerTableSortProxy* m_peer_sort_proxy{nullptr};
    BanTableModel* m_ban_table_model{nullptr};
    QThread* m_poll_thread;
    /** The poll thread's own: what its last look saw. */
    std::optional<BlockSource> m_polled_block_source;
    std::function<SteadyClock::time_point()> m_steady_now{[] { return SteadyClock::now(); }};
};

#endif // ZELTAR_QT_CLIENTMODEL_H
