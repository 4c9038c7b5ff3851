// The node window's peers page on a fake node: the detail panel per selection and its fields,
// values kept when a peer's processing statistics are missing, the selection across refreshes,
// the two context menus and their actions, and the ban list that shows only with bans.
#include <qt/test/guitest.h>

#include <chainparams.h>
#include <net_permissions.h>
#include <qt/bantablemodel.h>
#include <qt/guiutil.h>
#include <qt/peertablemodel.h>
#include <qt/peertablesortproxy.h>
#include <qt/rpcconsole.h>
#include <qt/test/rpcconsolefixture.h>
#include <util/time.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QItemSelectionModel>
#include <QLabel>
#include <QMenu>
#include <QSettings>
#include <QSignalSpy>
#include <QTableView>
#include <QTest>

#include <string>
#include <vector>

namespace {

QTableView* PeerView(const ConsoleFixture& f)
{
    return f.find<QTableView>("peerWidget");
}

/** Adds the peer's row, by its node id, to the peer list's selection. */
void SelectPeer(const ConsoleFixture& f, NodeId id)
{
    // Uses the model the view itself shows, since a selection model accepts only indexes of its
    // own model. Searching by id keeps the tests independent of the sort order.
    QAbstractItemModel* model{PeerView(f)->model()};
    for (int row{0}; row < model->rowCount(); ++row) {
        const QModelIndex index{model->index(row, int(PeerTableModel::Column::PeerId))};
        if (index.data().toLongLong() == id) {
            // Select without Clear adds to what is already selected, so callers wanting a single
            // peer clear the selection first. The Rows flag selects the full row, which
            // selectedRows() needs in order to count it.
            PeerView(f)->selectionModel()->select(index, QItemSelectionModel::Select | QItemSelectionModel::Rows);
            return;
        }
    }
    QFAIL("peer not listed");
}

QString Text(const ConsoleFixture& f, const char* label)
{
    return f.find<QLabel>(label)->text();
}

bool PanelShown(const ConsoleFixture& f)
{
    // isHidden() reports whether the widget itself was hidden, so it works in tests that never
    // open the window; isVisible() would be false there in any case.
    return !f.find<QWidget>("peersTabRightPanel")->isHidden();
}

/** The menu whose first entry has the text. */
QMenu* Menu(const ConsoleFixture& f, const QString& first)
{
    // The text must match exactly, with its & mnemonic. The result is null if no menu fits, so
    // callers check it before use.
    for (QMenu* menu : f.console->findChildren<QMenu*>()) {
        if (!menu->actions().isEmpty() && menu->actions().front()->text() == first) return menu;
    }
    return nullptr;
}

QStringList ActionTexts(const QMenu* menu)
{
    QStringList texts;
    // Separators have no text to compare, so they are written as dashes and the expected lists can
    // check their position too.
    for (const QAction* action : menu->actions()) texts.append(action->isSeparator() ? QStringLiteral("---") : action->text());
    return texts;
}

// Finds an entry by its exact text, mnemonic included, and returns null if there is none.
QAction* Action(const QMenu* menu, const QString& text)
{
    for (QAction* action : menu->actions()) {
        if (action->text() == text) return action;
    }
    return nullptr;
}

void SetPeers(ConsoleFixture& f, std::vector<CNodeStats> peers)
{
    // The node's list has to change first, because the refresh that follows reads the peers from
    // the node.
    f.node.peers = std::move(peers);
    f.client.peerTableModel()->refresh();
}

} // namespace

class RPCConsolePeersTests : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { SelectChainParams(ChainType::MAIN); }
    // Runs before each test and empties the stored settings, so that nothing saved by one console
    // affects the next.
    void init() { QSettings().clear(); }

    void detailPanel()
    {
        ConsoleFixture f;
        // Peer 7 reports a value for nearly every field, and peer 8 below for hardly any, so the
        // panel is tried with both extremes.
        CNodeStats full{ConsolePeer(7)};
        full.m_addr_local = "192.168.0.1:8333";
        full.m_version = 70016;
        full.m_clean_user_agent = "/Zeltar:1.0/";
        full.m_permission_flags = NetPermissionFlags::NoBan | NetPermissionFlags::Relay;
        full.m_transport_type = TransportProtocolType::V2;
        full.m_session_id = "00ff10ab";
        full.m_mapped_as = 64512;
        full.m_compact_hb_to = true;
        full.m_compact_hb_from = true;
        // Zero means that no block has come from this peer and is shown as Never, not as a time
        // since 1970.
        full.m_last_block_time = std::chrono::seconds{0};
        // Set 90 seconds back from the present, which the panel shows as 1 m 30 s.
        full.m_last_tx_time = std::chrono::seconds{GetTimeSeconds() - 90};
        CNodeStateStats& state{f.node.states[7]};
        // States are held per node id, apart from the peer's statistics. The height of -1 set next
        // stands for a height not known and is shown as Unknown.
        state.m_sync_height = -1;
        state.m_common_height = 5;
        state.m_relays_txs = true;
        state.m_addr_processed = 12;
        state.m_addr_rate_limited = 3;

        CNodeStats bare{ConsolePeer(8)};
        bare.m_conn_type = ConnectionType::INBOUND;
        bare.m_inbound = true;
        bare.m_transport_type = TransportProtocolType::V1;
        // The node reports no state for peer 8, yet the two lines below give it one with telling
        // values: 99 or No in the panel would show that it had been used all the same.
        f.node.no_state = {8};
        f.node.states[8].m_common_height = 99;
        f.node.states[8].m_relays_txs = false;
        SetPeers(f, {full, bare, ConsolePeer(9)});
        f.attach();

        QVERIFY(!PanelShown(f));
        SelectPeer(f, 8);
        // A second selected peer: the panel describes exactly one, so with two it stays hidden and
        // the heading asks for a selection.
        SelectPeer(f, 9);
        QVERIFY(!PanelShown(f));
        QCOMPARE(Text(f, "peerHeading"), QStringLiteral("Select a peer to view detailed information."));

        PeerView(f)->clearSelection();
        SelectPeer(f, 7);
        QVERIFY(PanelShown(f));
        QStringList permissions;
        // The expected names come from the same flags, so this doesn't depend on how the
        // permissions are spelled or on what NoBan and Relay bring with them.
        for (const std::string& name : NetPermissionsToStrings(full.m_permission_flags)) permissions.append(QString::fromStdString(name));
        // With a single name the " & " between names would go untested.
        QVERIFY(permissions.size() >= 2);
        // Pairs of a label's object name and the text it must show for peer 7.
        const std::vector<std::pair<const char*, QString>> shown{
            {"peerHeading", "10.0.0.7:8333 (peer: 7)<br />via 192.168.0.1:8333"},
            {"peerPermissions", permissions.join(" & ")},
            {"peerConnectionType", GUIUtil::connectionTypeText(ConnectionType::OUTBOUND_FULL_RELAY, true)},
            {"peerTransportType", "v2"},
            {"peerSessionId", "00ff10ab"},
            {"peerVersion", "70016"},
            {"peerSubversion", "/Zeltar:1.0/"},
            {"peerHighBandwidth", "To/From"},
            {"peerLastBlock", "Never"},
            {"peerLastTx", "1 m 30 s"},
            {"peerMappedAS", "64512"},
            {"peerSyncHeight", "Unknown"},
            {"peerCommonHeight", "5"},
            {"peerRelayTxes", "Yes"},
            {"peerAddrRelayEnabled", "No"},
            {"peerAddrProcessed", "12"},
            {"peerAddrRateLimited", "3"},
        };
        for (const auto& [label, text] : shown) QCOMPARE(Text(f, label), text);
        QVERIFY(!f.find<QLabel>("peerSessionIdLabel")->isHidden());

        // An inbound v1 peer with nothing reported; its missing state keeps the rows of peer 7.
        PeerView(f)->clearSelection();
        SelectPeer(f, 8);
        // Fields from the statistics change to N/A or to peer 8's own values. The common height 5
        // and the Yes for relaying come from the state and remain from peer 7, so this part
        // depends on peer 7 having been shown before.
        const std::vector<std::pair<const char*, QString>> bare_shown{
            {"peerHeading", "10.0.0.8:8333 (peer: 8)"},
            {"peerConnectionType", "Inbound"},
            {"peerTransportType", "v1"},
            {"peerPermissions", "N/A"},
            {"peerVersion", "N/A"},
            {"peerSubversion", "N/A"},
            {"peerMappedAS", "N/A"},
            {"peerHighBandwidth", "No"},
            {"peerCommonHeight", "5"},
            {"peerRelayTxes", "Yes"},
        };
        for (const auto& [label, text] : bare_shown) QCOMPARE(Text(f, label), text);
        // A v1 connection has no session id, so both the caption and the value are hidden.
        QVERIFY(f.find<QLabel>("peerSessionIdLabel")->isHidden());
        QVERIFY(f.find<QLabel>("peerSessionId")->isHidden());

        // The selected peer stays selected across refreshes, with its new values, until it leaves.
        PeerView(f)->clearSelection();
        SelectPeer(f, 7);
        // Changes the local copy only; the panel sees it once SetPeers hands the peers to the node
        // again. Peer 9 is replaced by 10 in the same step, so the rows change around the selected
        // peer.
        full.m_version = 70017;
        SetPeers(f, {full, bare, ConsolePeer(10)});
        QVERIFY(PanelShown(f));
        QCOMPARE(Text(f, "peerVersion"), QStringLiteral("70017"));
        QCOMPARE(Text(f, "peerHeading"), QStringLiteral("10.0.0.7:8333 (peer: 7)<br />via 192.168.0.1:8333"));
        // Peer 7 is gone from the list, and the panel must close instead of showing a peer that
        // has left.
        SetPeers(f, {bare, ConsolePeer(10)});
        QVERIFY(!PanelShown(f));

        // The hide button clears the selection.
        SelectPeer(f, 10);
        QVERIFY(PanelShown(f));
        f.find<QAbstractButton>("hidePeersDetailButton")->click();
        QVERIFY(!PanelShown(f));
        QVERIFY(PeerView(f)->selectionModel()->selectedRows().isEmpty());
    }

    void peerActions()
    {
        ConsoleFixture f;
        SetPeers(f, {ConsolePeer(1), ConsolePeer(2), ConsolePeer(3), ConsolePeer(4)});
        f.attach();
        auto* ban_view{f.find<QTableView>("banlistWidget")};
        auto* ban_heading{f.find<QLabel>("banHeading")};
        // With no bans there is no empty table and no heading without content.
        QVERIFY(ban_view->isHidden() && ban_heading->isHidden());

        QMenu* peer_menu{Menu(f, QStringLiteral("&Copy address"))};
        QVERIFY(peer_menu);
        QCOMPARE(ActionTexts(peer_menu), QStringList({"&Copy address", "---", "&Disconnect", "Ban for 1 &hour", "Ban for 1 d&ay", "Ban for 1 &week",
                                                      "Ban for 1 &year"}));
        QMenu* ban_menu{Menu(f, QStringLiteral("&Copy IP/Netmask"))};
        QVERIFY(ban_menu);
        QCOMPARE(ActionTexts(ban_menu), QStringList({"&Copy IP/Netmask", "&Unban"}));

        SelectPeer(f, 2);
        SelectPeer(f, 3);
        // Two peers are selected but a single address is copied, that of peer 2, with its port.
        Action(peer_menu, "&Copy address")->trigger();
        QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("10.0.0.2:8333"));

        PeerView(f)->clearSelection();
        SelectPeer(f, 1);
        SelectPeer(f, 4);
        Action(peer_menu, "&Disconnect")->trigger();
        // Disconnecting acts on all the selected peers, by node id, and then clears the selection.
        QCOMPARE(f.node.disconnected_ids, std::vector<NodeId>({1, 4}));
        QVERIFY(PeerView(f)->selectionModel()->selectedRows().isEmpty());

        // Three peers banned for a year: each banned and disconnected, the list refreshed and shown.
        for (NodeId id : {1, 2, 3}) SelectPeer(f, id);
        Action(peer_menu, "Ban for 1 &year")->trigger();
        // A year is 365 days of 86,400 seconds, 31,536,000 in all. Bans name the address without
        // its port.
        const std::vector<std::pair<std::string, int64_t>> bans{{"10.0.0.1", 31'536'000}, {"10.0.0.2", 31'536'000}, {"10.0.0.3", 31'536'000}};
        QCOMPARE(f.node.ban_calls, bans);
        // Banning disconnects by address, unlike the Disconnect entry, which goes by node id; the
        // fake node records the two separately.
        QCOMPARE(f.node.disconnected_addresses, std::vector<std::string>({"10.0.0.1", "10.0.0.2", "10.0.0.3"}));
        QVERIFY(PeerView(f)->selectionModel()->selectedRows().isEmpty());
        QCOMPARE(f.client.banTableModel()->rowCount(), 3);
        QVERIFY(!ban_view->isHidden() && !ban_heading->isHidden());

        // In seconds: an hour is 3,600, a day 24 of those or 86,400, a week 7 days or 604,800.
        const std::vector<std::pair<const char*, int64_t>> durations{{"Ban for 1 &hour", 3'600}, {"Ban for 1 d&ay", 86'400}, {"Ban for 1 &week", 604'800}};
        for (const auto& [text, seconds] : durations) {
            // Selected anew each time, because banning clears the selection. The check then looks
            // at the newest ban call only, as the earlier ones are still recorded.
            SelectPeer(f, 4);
            Action(peer_menu, QString::fromLatin1(text))->trigger();
            QCOMPARE(f.node.ban_calls.back(), std::make_pair(std::string{"10.0.0.4"}, seconds));
        }

        // Unbanning down to the last ban hides the list and its heading.
        while (f.client.banTableModel()->rowCount() > 0) {
            QVERIFY(!ban_view->isHidden());
            // Row 0 each time, since the rows move up after a removal. The loop ends only when
            // Unban really takes rows out of the model.
            ban_view->selectRow(0);
            Action(ban_menu, "&Unban")->trigger();
        }
        QVERIFY(ban_view->isHidden() && ban_heading->isHidden());
    }

    void contextMenusOpenOnRowsOnly()
    {
        ConsoleFixture f;
        SetPeers(f, {ConsolePeer(1)});
        // Bans directly on the node, without the console's menu, so the ban model has to be
        // refreshed by hand to have its row. The false keeps LookupHost from asking a name server.
        f.node.banSubnet(LookupHost("10.9.9.9", false).value(), 600);
        f.client.banTableModel()->refresh();
        f.attach();
        f.console->setTabFocus(RPCConsole::TabTypes::Peers);
        // Tall enough for both tables to have free space below their single row, which the test
        // needs for its click beside the rows.
        f.console->resize(900, 1000);
        f.console->show();
        // Row positions are reliable only after the window has been laid out and shown.
        QVERIFY(QTest::qWaitForWindowExposed(f.console.get()));

        for (const char* view_name : {"peerWidget", "banlistWidget"}) {
            auto* view{f.find<QTableView>(view_name)};
            QMenu* menu{Menu(f, view == PeerView(f) ? QStringLiteral("&Copy address") : QStringLiteral("&Copy IP/Netmask"))};
            // aboutToShow is emitted just before a menu opens, so its count tells whether the
            // request opened one.
            QSignalSpy shown{menu, &QMenu::aboutToShow};
            const QRect row{view->visualRect(view->model()->index(0, 0))};
            // Makes sure that the point used next lies inside the viewport but below the row;
            // otherwise the first request would prove nothing.
            QVERIFY(row.bottom() + 5 < view->viewport()->height());
            // Five pixels below the only row there is no entry to act on, so the menu must stay
            // closed. The signal is emitted directly, without a real right click.
            Q_EMIT view->customContextMenuRequested(QPoint(row.center().x(), row.bottom() + 5));
            QCOMPARE(shown.count(), 0);
            Q_EMIT view->customContextMenuRequested(row.center());
            QCOMPARE(shown.count(), 1);
            // An open popup takes the mouse input, so it is closed before the next view is tried
            // and before the click at the end.
            menu->close();
        }

        // A click on a ban clears the peer selection.
        SelectPeer(f, 1);
        // Checked first, so that the hidden panel below can only be the effect of the click.
        QVERIFY(PanelShown(f));
        auto* bans{f.find<QTableView>("banlistWidget")};
        // Item views receive mouse events on their viewport, and visualRect() gives viewport
        // coordinates, so the click goes there and not to the view.
        QTest::mouseClick(bans->viewport(), Qt::LeftButton, {}, bans->visualRect(bans->model()->index(0, 0)).center());
        QVERIFY(!PanelShown(f));
    }
};

ZELTAR_GUI_TEST(RPCConsolePeersTests)

#include "rpcconsole_peers_tests.moc"
