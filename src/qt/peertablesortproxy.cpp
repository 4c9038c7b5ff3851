// The peer list's sort keys, one per column.
#include <qt/peertablesortproxy.h>

#include <qt/peertablemodel.h>
#include <util/check.h>

#include <QVariant>

#include <cassert>

bool PeerTableSortProxy::lessThan(const QModelIndex& left_index, const QModelIndex& right_index) const
{
    const CNodeStats& left{Assert(sourceModel()->data(left_index, PeerTableModel::StatsRole).value<CNodeCombinedStats*>())->nodeStats};
    const CNodeStats& right{Assert(sourceModel()->data(right_index, PeerTableModel::StatsRole).value<CNodeCombinedStats*>())->nodeStats};

    // std::string compares bytes as unsigned values, a proper prefix first.
    switch (static_cast<PeerTableModel::Column>(left_index.column())) {
    case PeerTableModel::Column::PeerId: return left.nodeid < right.nodeid;
    case PeerTableModel::Column::Age: return left.m_connected_time > right.m_connected_time;
    case PeerTableModel::Column::Address: return left.m_addr_name < right.m_addr_name;
    case PeerTableModel::Column::Direction: return left.m_inbound > right.m_inbound;
    case PeerTableModel::Column::Type: return left.m_conn_type < right.m_conn_type;
    case PeerTableModel::Column::Network: return left.m_network < right.m_network;
    case PeerTableModel::Column::Ping: return left.m_min_ping_time < right.m_min_ping_time;
    case PeerTableModel::Column::Sent: return left.m_send_bytes_total < right.m_send_bytes_total;
    case PeerTableModel::Column::Received: return left.m_recv_bytes_total < right.m_recv_bytes_total;
    case PeerTableModel::Column::UserAgent: return left.m_clean_user_agent < right.m_clean_user_agent;
    }
    assert(false);
    return false;
}
