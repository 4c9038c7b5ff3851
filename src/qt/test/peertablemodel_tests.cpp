// The peer table model: reconciling refreshes by node id, its texts, alignments and record role,
// the sort proxy's keys, the id delegate and the refresh timer.
#include <qt/test/guitest.h>

#include <qt/guiutil.h>
#include <qt/peeridviewdelegate.h>
#include <qt/peertablemodel.h>
#include <qt/peertablesortproxy.h>
#include <qt/test/fakenode.h>
#include <util/time.h>

#include <QAbstractItemModelTester>
#include <QItemSelectionModel>
#include <QLocale>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <chrono>
#include <limits>
#include <string>
#include <vector>

namespace {

/** Peers as the connection manager lists them; the processing statistics of odd ids are available. */
class PeerFakeNode : public FakeNode
{
public:
    // Tests fill this before building the model, and may replace it between refreshes; the change
    // reaches the model only at the next collect.
    std::vector<CNodeStats> peers;
    // Shows when the model asks the node for data. Building a model already costs one call, so
    // tests count from 1, not from 0.
    int collect_calls{0};

    // Rebuilds the caller's list from scratch in the order of peers, so a peer taken out of the
    // list is gone from the next result and the list order becomes the order the model sees.
    bool collectPeerStats(NodesStats& stats) override
    {
        ++collect_calls;
        stats.clear();
        for (const CNodeStats& peer : peers) {
            CNodeStateStats state;
            // Derived from the id so that a record can be matched to its peer: id 17 carries
            // height 170.
            state.m_sync_height = int(peer.nodeid) * 10;
            // The state is filled in for even ids too; only the flag tells that it is not to be
            // used. Id 17 gives true, id 18 gives false.
            stats.emplace_back(peer, peer.nodeid % 2 == 1, state);
        }
        return true;
    }
};

CNodeStats Peer(NodeId id)
{
    CNodeStats peer;
    peer.nodeid = id;
    peer.m_addr_name = "10.0.0." + std::to_string(id) + ":8333";
    peer.m_connected_time = std::chrono::seconds{1'000 + id};
    peer.m_conn_type = ConnectionType::OUTBOUND_FULL_RELAY;
    peer.m_network = NET_IPV4;
    return peer;
}

// Keeps the order of the ids, which the tests rely on when they name row numbers.
std::vector<CNodeStats> Peers(std::initializer_list<NodeId> ids)
{
    std::vector<CNodeStats> peers;
    for (NodeId id : ids) peers.push_back(Peer(id));
    return peers;
}

// Goes through the record behind StatsRole rather than the displayed text, so it works on the
// model and on the sort proxy alike. The row must exist: an invalid index yields a null record,
// which is dereferenced here.
NodeId IdAt(const QAbstractItemModel& model, int row)
{
    return model.index(row, 0).data(PeerTableModel::StatsRole).value<CNodeCombinedStats*>()->nodeStats.nodeid;
}

// Lists ids in row order, so called on a proxy it gives the sorted order and on the model the
// order of its own rows.
QList<NodeId> Ids(const QAbstractItemModel& model)
{
    QList<NodeId> ids;
    for (int row{0}; row < model.rowCount(); ++row) ids.append(IdAt(model, row));
    return ids;
}

QString Text(const PeerTableModel& model, int row, PeerTableModel::Column column)
{
    return model.index(row, int(column)).data().toString();
}

} // namespace

// Each test builds its own fake node and model. The node is declared first because the model calls
// it at every refresh, and locals are destroyed in reverse order, so the node outlives the model.
class PeerTableModelTests : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void noPeers()
    {
        PeerFakeNode node;
        PeerTableModel model{node, nullptr};
        // Checks the model's indexes and signals on every change and reports a breach as a failure
        // of the running test, beyond what the explicit comparisons cover.
        QAbstractItemModelTester tester{&model, QAbstractItemModelTester::FailureReportingMode::QtTest};
        // Attached after construction, so it counts only what refresh() announces.
        QSignalSpy data_changed{&model, &QAbstractItemModel::dataChanged};
        model.refresh();
        // One collect from the constructor and one from refresh().
        QCOMPARE(node.collect_calls, 2);
        QCOMPARE(model.rowCount(), 0);
        // No cell to announce.
        QCOMPARE(data_changed.count(), 0);
        QStringList titles;
        for (int section{0}; section < model.columnCount(); ++section) titles.append(model.headerData(section, Qt::Horizontal, Qt::DisplayRole).toString());
        QCOMPARE(titles, (QStringList{"Peer", "Age", "Address", "Direction", "Type", "Network", "Ping", "Sent", "Received", "User Agent"}));
        // Ten titles occupy sections 0 to 9, so 10 and -1 are the nearest values outside on either
        // side.
        QVERIFY(!model.headerData(10, Qt::Horizontal, Qt::DisplayRole).isValid());
        QVERIFY(!model.headerData(-1, Qt::Horizontal, Qt::DisplayRole).isValid());
        QVERIFY(!model.headerData(0, Qt::Vertical, Qt::DisplayRole).isValid());
    }

    void refreshKeepsTheRowsOfConnectedPeers()
    {
        PeerFakeNode node;
        node.peers = Peers({1, 2, 3});
        PeerTableModel model{node, nullptr};
        QAbstractItemModelTester tester{&model, QAbstractItemModelTester::FailureReportingMode::QtTest};
        QItemSelectionModel selection{&model};
        // Row 2 holds peer 3. A selection follows its row through removals and insertions but is
        // lost on a model reset, so it shows whether refresh really kept the row.
        selection.select(model.index(2, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);

        QSignalSpy removed{&model, &QAbstractItemModel::rowsRemoved};
        QSignalSpy inserted{&model, &QAbstractItemModel::rowsInserted};
        QSignalSpy reset{&model, &QAbstractItemModel::modelReset};
        QSignalSpy data_changed{&model, &QAbstractItemModel::dataChanged};
        // Peer 2 leaves, peer 4 arrives, 1 and 3 stay: one refresh that has to remove, keep and
        // insert.
        node.peers = Peers({1, 3, 4});
        model.refresh();

        QCOMPARE(removed.count(), 1);
        // Arguments 1 and 2 of the row signals are the first and last row. Peer 2 stood at row 1.
        QCOMPARE(removed.at(0).at(1).toInt(), 1);
        QCOMPARE(removed.at(0).at(2).toInt(), 1);
        QCOMPARE(inserted.count(), 1);
        // With peer 2 gone, rows 0 and 1 are taken, so the newcomer lands at row 2.
        QCOMPARE(inserted.at(0).at(1).toInt(), 2);
        QCOMPARE(inserted.at(0).at(2).toInt(), 2);
        QCOMPARE(reset.count(), 0);
        QCOMPARE(Ids(model), (QList<NodeId>{1, 3, 4}));

        const QModelIndexList selected{selection.selectedRows()};
        QCOMPARE(selected.size(), 1);
        // Peer 3 moved up from row 2 to row 1, and the selection moved with it.
        QCOMPARE(selected.at(0).row(), 1);
        QCOMPARE(IdAt(model, selected.at(0).row()), NodeId{3});

        // One signal covers the whole table after the rows are in place: from row 0, column 0 to
        // the last row, 2, and the last column, 9.
        QCOMPARE(data_changed.count(), 1);
        QCOMPARE(data_changed.at(0).at(0).value<QModelIndex>(), model.index(0, 0));
        QCOMPARE(data_changed.at(0).at(1).value<QModelIndex>(), model.index(2, 9));
    }

    void refreshReplacingEveryPeer()
    {
        PeerFakeNode node;
        node.peers = Peers({1, 2});
        PeerTableModel model{node, nullptr};
        QAbstractItemModelTester tester{&model, QAbstractItemModelTester::FailureReportingMode::QtTest};
        // Both signals write to one list, since two separate spies could not show which came
        // first.
        QList<QString> order;
        connect(&model, &QAbstractItemModel::rowsRemoved, this, [&](const QModelIndex&, int first, int last) { order.append(QStringLiteral("removed %1-%2").arg(first).arg(last)); });
        connect(&model, &QAbstractItemModel::rowsInserted, this, [&](const QModelIndex&, int first, int last) { order.append(QStringLiteral("inserted %1-%2").arg(first).arg(last)); });
        node.peers = Peers({5, 6, 7});
        model.refresh();
        // Departed peers go one row at a time, and row 0 is named twice because the second peer
        // moves up once the first is gone. The newcomers follow as one range.
        QCOMPARE(order, (QList<QString>{"removed 0-0", "removed 0-0", "inserted 0-2"}));
        QCOMPARE(Ids(model), (QList<NodeId>{5, 6, 7}));

        order.clear();
        node.peers.clear();
        model.refresh();
        // With an empty list each of the three rows is removed singly and no insertion is
        // announced.
        QCOMPARE(order, (QList<QString>{"removed 0-0", "removed 0-0", "removed 0-0"}));
        QCOMPARE(model.rowCount(), 0);
    }

    void textsAndRecord()
    {
        // Ages are measured against the clock, so it is pinned to make the expected texts exact.
        SetMockTime(std::chrono::seconds{1'700'000'000});
        PeerFakeNode node;
        CNodeStats inbound{Peer(17)};
        inbound.m_inbound = true;
        inbound.m_conn_type = ConnectionType::INBOUND;
        inbound.m_network = NET_ONION;
        // Three days and five seconds before the pinned time; the age shows only the largest unit,
        // "3 d".
        inbound.m_connected_time = std::chrono::seconds{1'700'000'000 - 3 * 86'400 - 5};
        inbound.m_min_ping_time = std::chrono::microseconds{12'345};
        // The units are powers of 1000 and the rest is cut off, not rounded: 1,500 bytes read "1
        // kB" and 2,500,000 read "2 MB".
        inbound.m_send_bytes_total = 1'500;
        inbound.m_recv_bytes_total = 2'500'000;
        inbound.m_clean_user_agent = "/Zeltar:1.0/";
        CNodeStats outbound{Peer(18)};
        outbound.m_connected_time = std::chrono::seconds{1'700'000'000 - 30};
        node.peers = {inbound, outbound};
        PeerTableModel model{node, nullptr};
        using Column = PeerTableModel::Column;

        // The id cell holds a 64-bit number rather than text; the other cells checked below are
        // read as strings.
        QCOMPARE(model.index(0, int(Column::PeerId)).data(), QVariant::fromValue<qint64>(17));
        QCOMPARE(Text(model, 0, Column::Age), QString{"3 d"});
        QCOMPARE(Text(model, 1, Column::Age), QString{"30 s"});
        QCOMPARE(Text(model, 0, Column::Address), QString{"10.0.0.17:8333"});
        QCOMPARE(Text(model, 0, Column::Direction), QString{"Inbound"});
        // An inbound peer leaves the Type cell empty; only Direction describes it.
        QCOMPARE(Text(model, 0, Column::Type), QString{});
        QCOMPARE(Text(model, 1, Column::Direction), QString{"Outbound"});
        QCOMPARE(Text(model, 1, Column::Type), QString{"Full Relay"});
        QCOMPARE(Text(model, 0, Column::Network), GUIUtil::networkDisplayName(NET_ONION));
        QCOMPARE(Text(model, 0, Column::Ping), QString{"12 ms"});
        // Peer() sets no ping, and the default value reads as not available.
        QCOMPARE(Text(model, 1, Column::Ping), QString{"N/A"});
        QCOMPARE(Text(model, 0, Column::Sent), QString{"1 kB"});
        QCOMPARE(Text(model, 0, Column::Received), QString{"2 MB"});
        QCOMPARE(Text(model, 0, Column::UserAgent), QString{"/Zeltar:1.0/"});

        // Asked of the Ping column on purpose: the record belongs to the row and is not tied to
        // column 0.
        const auto* record{model.index(0, int(Column::Ping)).data(PeerTableModel::StatsRole).value<CNodeCombinedStats*>()};
        QVERIFY(record);
        QCOMPARE(record->nodeStats.nodeid, NodeId{17});
        QCOMPARE(record->nodeStats.m_clean_user_agent, std::string{"/Zeltar:1.0/"});
        QVERIFY(record->nodeStateStatsAvailable);
        QCOMPARE(record->nodeStateStats.m_sync_height, 170);
        QVERIFY(!model.index(1, 0).data(PeerTableModel::StatsRole).value<CNodeCombinedStats*>()->nodeStateStatsAvailable);

        // Two peers and ten columns make row 2 and column 10 the first ones outside the table.
        QVERIFY(!model.index(2, 0).isValid());
        QVERIFY(!model.index(0, 10).isValid());
        QVERIFY(!model.index(0, 0).data(Qt::ToolTipRole).isValid());
        QCOMPARE(model.flags(model.index(0, 0)), Qt::ItemIsSelectable | Qt::ItemIsEnabled);
        QCOMPARE(model.flags(QModelIndex{}), Qt::NoItemFlags);
        // A mock time of zero switches back to the real clock for the tests that follow.
        SetMockTime(std::chrono::seconds{0});
    }

    void alignments()
    {
        PeerFakeNode node;
        node.peers = Peers({1});
        PeerTableModel model{node, nullptr};
        const int right{int(Qt::AlignRight | Qt::AlignVCenter)};
        const int centre{int(Qt::AlignCenter)};
        // In column order. The two invalid variants, for Address and User Agent, mean that the
        // model gives no alignment and leaves it to the view.
        const QList<QVariant> expected{right, right, QVariant{}, centre, centre, centre, right, right, right, QVariant{}};
        for (int column{0}; column < model.columnCount(); ++column) {
            QCOMPARE(model.index(0, column).data(Qt::TextAlignmentRole), expected.at(column));
        }
    }

    void idDelegateLeavesAGap()
    {
        const PeerIdViewDelegate delegate;
        QCOMPARE(delegate.displayText(QVariant::fromValue<qint64>(17), QLocale{}), QString{"17   "});
        // No grouping of thousands, whatever the locale.
        QCOMPARE(delegate.displayText(QVariant::fromValue<qint64>(12345), QLocale{QLocale::German}), QString{"12345   "});
    }

    void sortKeys_data()
    {
        QTest::addColumn<int>("column");
        QTest::addColumn<int>("order");
        QTest::addColumn<QList<NodeId>>("ids");

        using Column = PeerTableModel::Column;
        // The expected orders follow from the four set() calls in sortKeys(). Peers with equal
        // keys stay in source row order, which here is id order.
        QTest::newRow("id") << int(Column::PeerId) << int(Qt::AscendingOrder) << QList<NodeId>{1, 2, 3, 4};
        // The key is the age, so the latest connection time comes first: 400, 300, 200, 100.
        QTest::newRow("age: youngest first") << int(Column::Age) << int(Qt::AscendingOrder) << QList<NodeId>{3, 1, 4, 2};
        QTest::newRow("age descending") << int(Column::Age) << int(Qt::DescendingOrder) << QList<NodeId>{2, 4, 1, 3};
        QTest::newRow("address bytes") << int(Column::Address) << int(Qt::AscendingOrder) << QList<NodeId>{2, 1, 4, 3};
        // Peers 2 and 4 are both inbound and tie, as do the outbound 1 and 3.
        QTest::newRow("inbound first") << int(Column::Direction) << int(Qt::AscendingOrder) << QList<NodeId>{2, 4, 1, 3};
        // Inbound, then manual, then block relay, which is not alphabetical.
        QTest::newRow("type") << int(Column::Type) << int(Qt::AscendingOrder) << QList<NodeId>{2, 4, 3, 1};
        // IPv4, then IPv6 for both 1 and 4, then onion.
        QTest::newRow("network") << int(Column::Network) << int(Qt::AscendingOrder) << QList<NodeId>{3, 1, 4, 2};
        QTest::newRow("raw ping") << int(Column::Ping) << int(Qt::AscendingOrder) << QList<NodeId>{3, 1, 4, 2};
        QTest::newRow("sent") << int(Column::Sent) << int(Qt::AscendingOrder) << QList<NodeId>{4, 3, 2, 1};
        QTest::newRow("received") << int(Column::Received) << int(Qt::AscendingOrder) << QList<NodeId>{2, 3, 4, 1};
        // "/a/" comes before "/ab/" because the slash has a smaller byte value than "b"; "é"
        // starts with a byte above all ASCII letters.
        QTest::newRow("user agent bytes") << int(Column::UserAgent) << int(Qt::AscendingOrder) << QList<NodeId>{1, 4, 3, 2};
    }
    void sortKeys()
    {
        QFETCH(int, column);
        QFETCH(int, order);
        QFETCH(QList<NodeId>, ids);

        PeerFakeNode node;
        node.peers = Peers({1, 2, 3, 4});
        // Overwrites every field a sort column reads. Ids start at 1 and list positions at 0,
        // hence the subtraction; at() throws for an id outside 1 to 4.
        const auto set{[&](NodeId id, int64_t connected, std::string address, bool inbound, ConnectionType type, Network network,
                           int64_t ping, uint64_t sent, uint64_t received, std::string agent) {
            CNodeStats& peer{node.peers.at(size_t(id - 1))};
            peer.m_connected_time = std::chrono::seconds{connected};
            peer.m_addr_name = std::move(address);
            peer.m_inbound = inbound;
            peer.m_conn_type = type;
            peer.m_network = network;
            peer.m_min_ping_time = std::chrono::microseconds{ping};
            peer.m_send_bytes_total = sent;
            peer.m_recv_bytes_total = received;
            peer.m_clean_user_agent = std::move(agent);
        }};
        // Ping: 0 and the largest value both read "N/A", yet sort by value; "5 ms" would sort
        // before "N/A" as text. Addresses: "B" < "a" < "ab" < "é" as bytes, not as letters.
        set(1, 300, "a", false, ConnectionType::BLOCK_RELAY, NET_IPV6, 5'000, 400, 900, "/a/");
        set(2, 100, "B", true, ConnectionType::INBOUND, NET_ONION, std::numeric_limits<int64_t>::max(), 300, 100, "/é/");
        set(3, 400, "é", false, ConnectionType::MANUAL, NET_IPV4, 0, 200, 200, "/b/");
        set(4, 200, "ab", true, ConnectionType::INBOUND, NET_IPV6, 70'000, 100, 300, "/ab/");

        // Built only after the peers are set, as the constructor takes the list the proxy then
        // sorts.
        PeerTableModel model{node, nullptr};
        PeerTableSortProxy proxy;
        proxy.setSourceModel(&model);
        proxy.sort(column, Qt::SortOrder(order));
        QCOMPARE(Ids(proxy), ids);
    }

    void autoRefreshRunsUntilStopped()
    {
        PeerFakeNode node;
        PeerTableModel model{node, nullptr};
        auto* const timer{model.findChild<QTimer*>()};
        QVERIFY(timer);
        QCOMPARE(timer->interval(), 250);
        QVERIFY(!timer->isActive());
        // The single call comes from the constructor; an idle timer adds none.
        QCOMPARE(node.collect_calls, 1);

        model.startAutoRefresh();
        QVERIFY(timer->isActive());
        // Two more collects need about 500 ms at this interval, and the limit leaves room for a
        // slow machine. The wait runs the event loop, without which the timer could not fire.
        QVERIFY(QTest::qWaitFor([&] { return node.collect_calls >= 3; }, 2'000));
        model.stopAutoRefresh();
        QVERIFY(!timer->isActive());
    }
};

ZELTAR_GUI_TEST(PeerTableModelTests)

#include "peertablemodel_tests.moc"
