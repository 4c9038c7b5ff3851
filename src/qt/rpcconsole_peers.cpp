// The node window's peers page: the peer and ban lists with their context menus, the detail
// panel of the one selected peer, and disconnecting, banning and unbanning.
#include <qt/rpcconsole.h>

#include <interfaces/node.h>
#include <net_permissions.h>
#include <node/connection_types.h>
#include <qt/bantablemodel.h>
#include <qt/guiutil.h>
#include <qt/peeridviewdelegate.h>
#include <qt/peertablemodel.h>
#include <qt/peertablesortproxy.h>
#include <qt/platformstyle.h>
#include <util/time.h>

#include "ui_debugwindow.h"

#include <QCursor>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QMenu>
#include <QTableView>

#include <string>
#include <utility>
#include <vector>

namespace {

// Fills two tables from the client model's peer and ban models and acts on the rows selected in
// them. setUpPeerViews needs clientModel set; it builds the menus and connects the signals that
// drive the later work. A change of the peer selection or of the peer data leads to
// updateDetailWidget, which shows the panel for exactly one selected peer and hides it for none or
// several. Disconnect, ban and unban read the current selection, pass it on, and then clear the
// selection or refresh the ban list.
constexpr int PEER_ADDRESS_WIDTH{200};
constexpr int PEER_USER_AGENT_WIDTH{150};
constexpr int PEER_PING_WIDTH{80};
constexpr int BAN_ADDRESS_WIDTH{200};
constexpr int BAN_UNTIL_WIDTH{250};

/** Whole rows, no row numbers, menus by signal; the saved header state or, failing that, the widths. */
void PrepareTable(QTableView* view, QAbstractItemModel* model, QAbstractItemView::SelectionMode mode, const QByteArray& header_state,
                  const std::vector<std::pair<int, int>>& default_widths)
{
    // The model comes first: the restore and the widths below apply to the columns it brings, and
    // setModel also replaces the view's selection model.
    view->setModel(model);
    view->verticalHeader()->hide();
    view->setSelectionBehavior(QAbstractItemView::SelectRows);
    view->setSelectionMode(mode);
    view->setContextMenuPolicy(Qt::CustomContextMenu);
    // restoreState fails on an empty or unusable state, and the default widths apply then.
    if (!view->horizontalHeader()->restoreState(header_state)) {
        for (const auto& [column, width] : default_widths) view->setColumnWidth(column, width);
    }
}

} // namespace

// Each call creates new menus and adds connections, so a second call with the same model would
// make its signals reach their handlers twice.
void RPCConsole::setUpPeerViews()
{
    PrepareTable(ui->peerWidget, clientModel->peerSortProxy(), QAbstractItemView::ExtendedSelection, peerHeaderState,
                 {{int(PeerTableModel::Column::Address), PEER_ADDRESS_WIDTH},
                  {int(PeerTableModel::Column::UserAgent), PEER_USER_AGENT_WIDTH},
                  {int(PeerTableModel::Column::Ping), PEER_PING_WIDTH}});
    // Set after PrepareTable because the saved header state carries resize modes of its own and
    // would overwrite these.
    ui->peerWidget->horizontalHeader()->setSectionResizeMode(int(PeerTableModel::Column::Age), QHeaderView::ResizeToContents);
    ui->peerWidget->horizontalHeader()->setStretchLastSection(true);
    // The view does not own its delegate, so the console is made its parent.
    ui->peerWidget->setItemDelegateForColumn(int(PeerTableModel::Column::PeerId), new PeerIdViewDelegate(this));

    peersTableContextMenu = new QMenu(this);
    peersTableContextMenu->addAction(tr("&Copy address"), [this] {
        GUIUtil::copySelectedEntry(ui->peerWidget, int(PeerTableModel::Column::Address), Qt::DisplayRole);
    });
    peersTableContextMenu->addSeparator();
    peersTableContextMenu->addAction(tr("&Disconnect"), this, &RPCConsole::disconnectSelectedNode);
    // Ban lengths in seconds; the longest, 31,536,000, fits the int that banSelectedNode takes.
    const std::pair<QString, int> durations[]{
        {tr("1 &hour"), 60 * 60},
        {tr("1 d&ay"), 60 * 60 * 24},
        {tr("1 &week"), 60 * 60 * 24 * 7},
        {tr("1 &year"), 60 * 60 * 24 * 365},
    };
    for (const auto& [text, seconds] : durations) {
        // The init-capture copies the number: the loop's binding is gone by the time the action
        // fires.
        peersTableContextMenu->addAction(texts.banFor + QLatin1Char(' ') + text, [this, seconds = seconds] { banSelectedNode(seconds); });
    }

    connect(ui->peerWidget, &QTableView::customContextMenuRequested, this, &RPCConsole::showPeersTableContextMenu);
    // Must follow PrepareTable, since setModel created the selection model connected here.
    connect(ui->peerWidget->selectionModel(), &QItemSelectionModel::selectionChanged, this, &RPCConsole::updateDetailWidget);
    // Keeps an open panel current: a change of the peer data fills it again from the selected row.
    connect(clientModel->peerTableModel(), &PeerTableModel::dataChanged, this, &RPCConsole::updateDetailWidget);

    PrepareTable(ui->banlistWidget, clientModel->banTableModel(), QAbstractItemView::SingleSelection, banlistHeaderState,
                 {{int(BanTableModel::Column::Address), BAN_ADDRESS_WIDTH}, {int(BanTableModel::Column::BannedUntil), BAN_UNTIL_WIDTH}});
    ui->banlistWidget->horizontalHeader()->setSectionResizeMode(int(BanTableModel::Column::Address), QHeaderView::ResizeToContents);
    ui->banlistWidget->horizontalHeader()->setStretchLastSection(true);

    banTableContextMenu = new QMenu(this);
    banTableContextMenu->addAction(tr("&Copy IP/Netmask"), [this] {
        GUIUtil::copySelectedEntry(ui->banlistWidget, int(BanTableModel::Column::Address), Qt::DisplayRole);
    });
    banTableContextMenu->addAction(tr("&Unban"), this, &RPCConsole::unbanSelectedNode);

    connect(ui->banlistWidget, &QTableView::customContextMenuRequested, this, &RPCConsole::showBanTableContextMenu);
    // A click in the ban list drops the peer selection, which also hides the detail panel.
    connect(ui->banlistWidget, &QTableView::clicked, this, &RPCConsole::clearSelectedNode);
    connect(clientModel->banTableModel(), &BanTableModel::layoutChanged, this, &RPCConsole::showOrHideBanTableIfRequired);
    showOrHideBanTableIfRequired();
}

void RPCConsole::updateDetailWidget()
{
    const QList<QModelIndex> selected{GUIUtil::selectedRowIndexes(ui->peerWidget, int(PeerTableModel::Column::PeerId))};
    // Anything but exactly one selected row, including several, shows the prompt instead of
    // details.
    if (!clientModel || !clientModel->peerTableModel() || selected.size() != 1) {
        ui->peersTabRightPanel->hide();
        ui->peerHeading->setText(tr("Select a peer to view detailed information."));
        return;
    }
    const auto* stats{selected.at(0).data(PeerTableModel::StatsRole).value<CNodeCombinedStats*>()};
    // A row without statistics leaves the panel as it was.
    if (!stats) return;
    const CNodeStats& peer{stats->nodeStats};
    // One clock reading for all rows, so their durations agree. With now at 1000 and a connection
    // made at 910, durationText gets 90 seconds.
    const int64_t now{GetTimeSeconds()};
    const auto duration{[now](std::chrono::seconds time) { return GUIUtil::durationText(now - time.count()); }};
    // Zero marks an event that has not happened; taken as a time it would show the span since
    // 1970.
    const auto never_or_duration{[&](std::chrono::seconds time) { return time.count() == 0 ? tr("Never") : duration(time); }};

    QString heading{QString::fromStdString(peer.m_addr_name) + QLatin1Char(' ') + tr("(peer: %1)").arg(QString::number(peer.nodeid))};
    if (!peer.m_addr_local.empty()) heading += QStringLiteral("<br />") + tr("via %1").arg(QString::fromStdString(peer.m_addr_local));
    ui->peerHeading->setText(heading);

    QStringList permissions;
    for (const std::string& permission : NetPermissionsToStrings(peer.m_permission_flags)) permissions.append(QString::fromStdString(permission));
    ui->peerPermissions->setText(permissions.isEmpty() ? texts.notAvailable : permissions.join(QStringLiteral(" & ")));
    ui->peerConnectionType->setText(GUIUtil::connectionTypeText(peer.m_conn_type, true));
    ui->peerTransportType->setText(QString::fromStdString(TransportTypeName(peer.m_transport_type)));
    const bool v2{peer.m_transport_type == TransportProtocolType::V2};
    // Only a v2 transport shows a session id. Otherwise label and value are hidden, so text left
    // from another peer stays out of sight.
    ui->peerSessionIdLabel->setVisible(v2);
    ui->peerSessionId->setVisible(v2);
    if (v2) ui->peerSessionId->setText(QString::fromStdString(peer.m_session_id));
    ui->peerNetwork->setText(GUIUtil::networkDisplayName(peer.m_network));
    ui->peerVersion->setText(peer.m_version ? QString::number(peer.m_version) : texts.notAvailable);
    ui->peerSubversion->setText(peer.m_clean_user_agent.empty() ? texts.notAvailable : QString::fromStdString(peer.m_clean_user_agent));
    QStringList high_bandwidth;
    if (peer.m_compact_hb_to) high_bandwidth.append(texts.to);
    if (peer.m_compact_hb_from) high_bandwidth.append(texts.from);
    ui->peerHighBandwidth->setText(high_bandwidth.isEmpty() ? texts.no : high_bandwidth.join(QLatin1Char('/')));
    ui->peerConnTime->setText(duration(peer.m_connected_time));
    ui->peerLastBlock->setText(never_or_duration(peer.m_last_block_time));
    ui->peerLastTx->setText(never_or_duration(peer.m_last_tx_time));
    ui->peerLastSend->setText(never_or_duration(peer.m_last_send));
    ui->peerLastRecv->setText(never_or_duration(peer.m_last_recv));
    ui->peerBytesSent->setText(GUIUtil::byteCountText(peer.m_send_bytes_total));
    ui->peerBytesRecv->setText(GUIUtil::byteCountText(peer.m_recv_bytes_total));
    ui->peerPingTime->setText(GUIUtil::pingTimeText(peer.m_last_ping_time.count()));
    ui->peerMinPing->setText(GUIUtil::pingTimeText(peer.m_min_ping_time.count()));
    ui->peerMappedAS->setText(peer.m_mapped_as != 0 ? QString::number(peer.m_mapped_as) : texts.notAvailable);

    // Without the processing statistics these rows keep what they showed.
    if (stats->nodeStateStatsAvailable) {
        const CNodeStateStats& state{stats->nodeStateStats};
        ui->timeoffset->setText(GUIUtil::timeOffsetText(state.m_time_offset.count()));
        ui->peerServices->setText(GUIUtil::servicesText(state.m_services));
        // Height 0 is valid; only negative values stand for unknown.
        ui->peerSyncHeight->setText(state.m_sync_height > -1 ? QString::number(state.m_sync_height) : texts.unknownText);
        ui->peerCommonHeight->setText(state.m_common_height > -1 ? QString::number(state.m_common_height) : texts.unknownText);
        ui->peerPingWait->setText(GUIUtil::pingTimeText(state.m_ping_wait.count()));
        ui->peerAddrRelayEnabled->setText(state.m_addr_relay_enabled ? texts.yes : texts.no);
        ui->peerAddrProcessed->setText(QString::number(state.m_addr_processed));
        ui->peerAddrRateLimited->setText(QString::number(state.m_addr_rate_limited));
        ui->peerRelayTxes->setText(state.m_relays_txs ? texts.yes : texts.no);
    }

    ui->hidePeersDetailButton->setIcon(platformStyle->singleColorIconFromFile(QStringLiteral(":/icons/remove")));
    // Shown after the rows are filled, so the panel does not open with the previous peer's
    // heading.
    ui->peersTabRightPanel->show();
}

// clearSelection already reaches updateDetailWidget through selectionChanged when rows were
// selected; the direct call covers an empty selection, which sends no signal.
void RPCConsole::clearSelectedNode()
{
    ui->peerWidget->selectionModel()->clearSelection();
    updateDetailWidget();
}

void RPCConsole::showPeersTableContextMenu(const QPoint& point)
{
    // No menu on the empty area. point is in the view's coordinates, so the popup uses the global
    // cursor position.
    if (!ui->peerWidget->indexAt(point).isValid()) return;
    GUIUtil::showPopupMenu(peersTableContextMenu, QCursor::pos());
}

void RPCConsole::showBanTableContextMenu(const QPoint& point)
{
    if (!ui->banlistWidget->indexAt(point).isValid()) return;
    GUIUtil::showPopupMenu(banTableContextMenu, QCursor::pos());
}

void RPCConsole::disconnectSelectedNode()
{
    // Taken once: clearing the selection inside the loop must not skip a peer.
    const QList<QModelIndex> selected{GUIUtil::selectedRowIndexes(ui->peerWidget, int(PeerTableModel::Column::PeerId))};
    for (const QModelIndex& index : selected) {
        // Reads the display role of the PeerId column, which must stay the plain number for this
        // to work.
        const NodeId id{index.data().toLongLong()};
        if (node.disconnectPeerById(id)) clearSelectedNode();
    }
}

void RPCConsole::banSelectedNode(int bantime)
{
    if (!clientModel) return;
    const QList<QModelIndex> selected{GUIUtil::selectedRowIndexes(ui->peerWidget, int(PeerTableModel::Column::PeerId))};
    for (const QModelIndex& index : selected) {
        const auto* stats{index.data(PeerTableModel::StatsRole).value<CNodeCombinedStats*>()};
        // A row without statistics has no address to ban, and the other rows still go on.
        if (!stats) continue;
        // Ban first, then disconnect: a peer that reconnects in between already meets the ban.
        // Disconnecting goes by address, as the ban does, not by peer id.
        node.banSubnet(stats->nodeStats.m_addr, bantime);
        node.disconnectPeerByAddress(stats->nodeStats.m_addr);
    }
    clearSelectedNode();
    clientModel->banTableModel()->refresh();
}

void RPCConsole::unbanSelectedNode()
{
    if (!clientModel) return;
    bool unbanned{false};
    for (const QModelIndex& index : GUIUtil::selectedRowIndexes(ui->banlistWidget, int(BanTableModel::Column::Address))) {
        // The |= makes unban run for every index even after one has succeeded, which a
        // short-circuiting || would not.
        unbanned |= clientModel->banTableModel()->unban(index);
    }
    // Refreshing waits until the loop is over, because a rebuilt table could invalidate the
    // remaining indexes; nothing lifted means no refresh.
    if (unbanned) clientModel->banTableModel()->refresh();
}

void RPCConsole::showOrHideBanTableIfRequired()
{
    if (!clientModel) return;
    // List and heading follow the same answer, so the heading does not stand over a hidden list.
    const bool visible{clientModel->banTableModel()->shouldShow()};
    ui->banlistWidget->setVisible(visible);
    ui->banHeading->setVisible(visible);
}
