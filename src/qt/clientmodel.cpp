// The client model's node subscriptions, tip throttle, caches, poll thread and queries.
#include <qt/clientmodel.h>

#include <clientversion.h>
#include <common/args.h>
#include <common/system.h>
#include <interfaces/node.h>
#include <netaddress.h>
#include <netbase.h>
#include <qt/bantablemodel.h>
#include <qt/guiutil_desktop.h>
#include <qt/peertablemodel.h>
#include <qt/peertablesortproxy.h>
#include <util/threadnames.h>

#include <QDebug>
#include <QThread>
#include <QTimer>

#include <optional>

std::atomic<std::chrono::steady_clock::time_point> g_last_block_tip_signal{};
std::atomic<std::chrono::steady_clock::time_point> g_last_header_tip_signal{};

namespace {

/** During reindexing and initial download at most one throttled tip signal of a kind per this. */
constexpr std::chrono::milliseconds TIP_SIGNAL_INTERVAL{250};
constexpr std::chrono::milliseconds POLL_INTERVAL{250};

} // namespace

ClientModel::ClientModel(interfaces::Node& node, OptionsModel* optionsModel, QObject* parent)
    : QObject(parent), m_node{node}, m_options_model{optionsModel}, m_poll_thread{new QThread(this)}
{
    m_peer_table_model = new PeerTableModel(m_node, this);
    m_peer_sort_proxy = new PeerTableSortProxy(this);
    m_peer_sort_proxy->setSourceModel(m_peer_table_model);
    m_ban_table_model = new BanTableModel(m_node, this);

    // Parentless so that it can move to the poll thread; it is deleted when that thread finishes.
    auto* timer{new QTimer};
    timer->setInterval(POLL_INTERVAL);
    connect(timer, &QTimer::timeout, [this] { pollNode(); });
    connect(m_poll_thread, &QThread::finished, timer, &QObject::deleteLater);
    connect(m_poll_thread, &QThread::started, [timer] { timer->start(); });
    timer->moveToThread(m_poll_thread);
    m_poll_thread->start();
    QTimer::singleShot(0, timer, [] { util::SetCurrentThreadName("qt-clientmodl"); });

    subscribeToCoreSignals();
}

ClientModel::~ClientModel()
{
    stopNotifications();
}

void ClientModel::stopNotifications()
{
    // Handlers first, so that no new node callback starts while the thread winds down.
    disconnectCoreSignals();
    m_poll_thread->quit();
    m_poll_thread->wait();
}

void ClientModel::subscribeToCoreSignals()
{
    m_handlers.push_back(m_node.onProgress([this](const std::string& title, int progress, bool /*resume_possible*/) {
        Q_EMIT showProgress(QString::fromStdString(title), progress);
    }));
    m_handlers.push_back(m_node.onConnectionCountChanged([this](int new_num_connections) {
        Q_EMIT numConnectionsChanged(new_num_connections);
    }));
    m_handlers.push_back(m_node.onNetworkActiveChanged([this](bool network_active) {
        Q_EMIT networkActiveChanged(network_active);
    }));
    m_handlers.push_back(m_node.onAlertsChanged([this] {
        qDebug() << "ClientModel: NotifyAlertChanged";
        Q_EMIT alertsChanged(warningsText());
    }));
    m_handlers.push_back(m_node.onBanListChanged([this] {
        qDebug() << "ClienModel: Requesting update for peer banlist";
        // Runs at once on the ban table's (GUI) thread, queued to it from any other.
        QMetaObject::invokeMethod(m_ban_table_model, [table = m_ban_table_model] { table->refresh(); });
    }));
    m_handlers.push_back(m_node.handleNotifyBlockTip([this](SynchronizationState state, interfaces::BlockTip tip, double verification_progress) {
        applyTipUpdate(state, tip, verification_progress, SyncType::BlockSync);
    }));
    m_handlers.push_back(m_node.handleNotifyHeaderTip([this](SynchronizationState state, interfaces::BlockTip tip, bool presync) {
        applyTipUpdate(state, tip, /*verification_progress=*/0.0, presync ? SyncType::HeaderPresync : SyncType::HeaderSync);
    }));
}

void ClientModel::disconnectCoreSignals()
{
    for (const auto& handler : m_handlers) {
        if (handler) handler->disconnect();
    }
    m_handlers.clear();
}

void ClientModel::applyTipUpdate(SynchronizationState state, const interfaces::BlockTip& tip, double verification_progress, SyncType synctype)
{
    if (synctype == SyncType::HeaderSync) {
        m_header_tip_height = tip.block_height;
        m_header_tip_time = tip.block_time;
    } else if (synctype == SyncType::BlockSync) {
        m_block_tip_height = tip.block_height;
        const std::lock_guard lock{m_tip_hash_mutex};
        m_tip_hash = tip.block_hash;
    }

    // Block tips are throttled during reindexing and initial download, header reports only
    // during reindexing.
    const bool throttle{(state != SynchronizationState::POST_INITIAL_DOWNLOAD && synctype == SyncType::BlockSync) ||
                        state == SynchronizationState::REINDEXING};
    const SteadyClock::time_point now{throttle ? m_steady_now() : SteadyClock::time_point{}};
    auto& last_signal{synctype == SyncType::BlockSync ? g_last_block_tip_signal : g_last_header_tip_signal};
    if (throttle && now < last_signal.load() + TIP_SIGNAL_INTERVAL) return;

    Q_EMIT numBlocksChanged(tip.block_height, QDateTime::fromSecsSinceEpoch(tip.block_time), verification_progress, synctype, state);
    last_signal = now;
}

void ClientModel::pollNode()
{
    Q_EMIT mempoolSizeChanged(static_cast<long>(m_node.mempoolTxCount()), m_node.mempoolMemoryUsage(), m_node.mempoolMemoryLimit());
    Q_EMIT bytesChanged(static_cast<quint64>(m_node.bytesReceived()), static_cast<quint64>(m_node.bytesSent()));
    const BlockSource source{blockSource()};
    if (m_polled_block_source != source) {
        m_polled_block_source = source;
        Q_EMIT blockSourceChanged();
    }
}

int ClientModel::connectionCount(unsigned int flags) const
{
    ConnectionDirection direction{ConnectionDirection::None};
    if (flags == CONNECTIONS_IN) {
        direction = ConnectionDirection::In;
    } else if (flags == CONNECTIONS_OUT) {
        direction = ConnectionDirection::Out;
    } else if (flags == CONNECTIONS_ALL) {
        direction = ConnectionDirection::Both;
    }
    return static_cast<int>(m_node.peerCount(direction));
}

int ClientModel::blockTipHeight() const
{
    if (m_block_tip_height == -1) m_block_tip_height = m_node.chainTipHeight();
    return m_block_tip_height;
}

void ClientModel::fillHeaderTipCaches() const
{
    int height{0};
    int64_t block_time{0};
    if (m_node.bestHeaderTip(height, block_time)) {
        m_header_tip_height = height;
        m_header_tip_time = block_time;
    }
}

int ClientModel::headerTipHeight() const
{
    if (m_header_tip_height == -1) fillHeaderTipCaches();
    return m_header_tip_height;
}

int64_t ClientModel::headerTipTime() const
{
    if (m_header_tip_time == -1) fillHeaderTipCaches();
    return m_header_tip_time;
}

uint256 ClientModel::bestBlockHash()
{
    uint256 tip_hash;
    {
        const std::lock_guard lock{m_tip_hash_mutex};
        tip_hash = m_tip_hash;
    }
    if (!tip_hash.IsNull()) return tip_hash;

    // The node takes its chain lock, which comes before the mutex: never ask it under the mutex.
    const uint256 node_hash{m_node.tipBlockHash()};
    const std::lock_guard lock{m_tip_hash_mutex};
    // A block tip stored meanwhile is newer than the node's answer.
    if (m_tip_hash.IsNull()) m_tip_hash = node_hash;
    return m_tip_hash;
}

BlockSource ClientModel::blockSource() const
{
    if (m_node.blocksLoading()) return BlockSource::Disk;
    if (connectionCount(CONNECTIONS_ALL) > 0) return BlockSource::Network;
    return BlockSource::None;
}

QString ClientModel::warningsText() const
{
    return QString::fromStdString(m_node.getWarnings().translated);
}

bool ClientModel::proxyAddressText(QString& ip_port) const
{
    const std::optional<Proxy> ipv4{m_node.readProxySettings(NET_IPV4)};
    const std::optional<Proxy> ipv6{m_node.readProxySettings(NET_IPV6)};
    if (!ipv4 || !ipv6) return false;
    ip_port = QString::fromStdString(ipv4->proxy.ToStringAddrPort());
    return true;
}

QString ClientModel::fullVersionText() const
{
    return QString::fromStdString(FullVersionWithCommit());
}

QString ClientModel::subVersionText() const
{
    return QString::fromStdString(m_node.userAgent());
}

bool ClientModel::isReleaseBuild() const
{
    return true;
}

QString ClientModel::startupTimeText() const
{
    const auto uptime{std::chrono::duration_cast<std::chrono::seconds>(GetProcessUptime())};
    return QDateTime::currentDateTime().addSecs(-uptime.count()).toString(Qt::TextDate);
}

QString ClientModel::dataDirText() const
{
    return GUIUtil::pathToText(globalArgs.GetNetDataDir());
}

QString ClientModel::blocksDirText() const
{
    return GUIUtil::pathToText(globalArgs.GetBlocksDir());
}

LocalAddressMap ClientModel::localAddresses() const
{
    return m_node.localAddressMap();
}
