// The peer list's rows, their display texts and the reconcile of each refresh.
#include <qt/peertablemodel.h>

#include <interfaces/node.h>
#include <qt/guiutil.h>

#include <QString>
#include <QTimer>

#include <tuple>
#include <utility>

PeerTableModel::PeerTableModel(interfaces::Node& node, QObject* parent)
    : QAbstractTableModel(parent),
      node{node},
      columns{tr("Peer"), tr("Age"), tr("Address"), tr("Direction"), tr("Type"), tr("Network"), tr("Ping"), tr("Sent"), tr("Received"), tr("User Agent")},
      refreshTimer{new QTimer(this)}
{
    refreshTimer->setInterval(250);
    connect(refreshTimer, &QTimer::timeout, this, &PeerTableModel::refresh);
    refresh();
}

PeerTableModel::~PeerTableModel() = default;

void PeerTableModel::startAutoRefresh()
{
    refreshTimer->start();
}

void PeerTableModel::stopAutoRefresh()
{
    refreshTimer->stop();
}

QModelIndex PeerTableModel::index(int row, int column, const QModelIndex&) const
{
    if (row < 0 || row >= rowCount() || column < 0 || column >= columnCount()) return {};
    return createIndex(row, column, const_cast<CNodeCombinedStats*>(&peersData.at(row)));
}

int PeerTableModel::rowCount(const QModelIndex& parent) const
{
    if (parent.isValid()) return 0;
    return peersData.size();
}

int PeerTableModel::columnCount(const QModelIndex& parent) const
{
    if (parent.isValid()) return 0;
    return columns.size();
}

QVariant PeerTableModel::data(const QModelIndex& index, int role) const
{
    // The row, not the index's pointer: an index kept across a refresh must not reach freed rows.
    if (!index.isValid() || index.model() != this || index.row() >= peersData.size()) return {};
    const CNodeCombinedStats& stats{peersData.at(index.row())};
    const CNodeStats& peer{stats.nodeStats};
    const auto column{static_cast<Column>(index.column())};

    if (role == Qt::DisplayRole) {
        switch (column) {
        case Column::PeerId: return QVariant::fromValue<qint64>(peer.nodeid);
        case Column::Age: return GUIUtil::connectionAgeText(peer.m_connected_time.count());
        case Column::Address: return QString::fromStdString(peer.m_addr_name);
        case Column::Direction: return peer.m_inbound ? tr("Inbound") : tr("Outbound");
        case Column::Type: return GUIUtil::connectionTypeText(peer.m_conn_type, /*with_direction=*/false);
        case Column::Network: return GUIUtil::networkDisplayName(peer.m_network);
        case Column::Ping: return GUIUtil::pingTimeText(peer.m_min_ping_time.count());
        case Column::Sent: return GUIUtil::byteCountText(peer.m_send_bytes_total);
        case Column::Received: return GUIUtil::byteCountText(peer.m_recv_bytes_total);
        case Column::UserAgent: return QString::fromStdString(peer.m_clean_user_agent);
        }
        return {};
    }
    if (role == Qt::TextAlignmentRole) {
        switch (column) {
        case Column::PeerId:
        case Column::Age:
        case Column::Ping:
        case Column::Sent:
        case Column::Received:
            return QVariant{int(Qt::AlignRight | Qt::AlignVCenter)};
        case Column::Direction:
        case Column::Type:
        case Column::Network:
            return QVariant{int(Qt::AlignCenter)};
        case Column::Address:
        case Column::UserAgent:
            return {};
        }
        return {};
    }
    if (role == StatsRole) return QVariant::fromValue(const_cast<CNodeCombinedStats*>(&stats));
    return {};
}

QVariant PeerTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || section >= columns.size()) return {};
    return columns.at(section);
}

Qt::ItemFlags PeerTableModel::flags(const QModelIndex& index) const
{
    if (!index.isValid()) return Qt::NoItemFlags;
    return Qt::ItemIsSelectable | Qt::ItemIsEnabled;
}

void PeerTableModel::refresh()
{
    interfaces::Node::NodesStats nodes_stats;
    node.collectPeerStats(nodes_stats);
    QList<CNodeCombinedStats> new_peers_data;
    new_peers_data.reserve(nodes_stats.size());
    for (auto& [node_stats, state_available, state_stats] : nodes_stats) {
        new_peers_data.append(CNodeCombinedStats{std::move(node_stats), std::move(state_stats), state_available});
    }

    // Node ids only grow, so a peer still connected keeps its row: what differs from the new
    // list at a position is a peer that is gone, and new peers come at the end.
    for (int i{0}; i < peersData.size();) {
        if (i < new_peers_data.size() && peersData.at(i).nodeStats.nodeid == new_peers_data.at(i).nodeStats.nodeid) {
            ++i;
            continue;
        }
        beginRemoveRows({}, i, i);
        peersData.removeAt(i);
        endRemoveRows();
    }
    if (peersData.size() < new_peers_data.size()) {
        beginInsertRows({}, peersData.size(), new_peers_data.size() - 1);
        peersData.swap(new_peers_data);
        endInsertRows();
    } else {
        peersData.swap(new_peers_data);
    }

    // An empty table has no cell to name.
    if (peersData.isEmpty()) return;
    Q_EMIT dataChanged(index(0, 0), index(rowCount() - 1, columnCount() - 1));
}
