// The ban table model: its texts, the cache's stable sort, layout signals on every refresh, the
// selection that follows its subnet, and unbanning.
#include <qt/test/guitest.h>

#include <qt/bantablemodel.h>
#include <qt/test/fakenode.h>

#include <netbase.h>

#include <QAbstractItemModelTester>
#include <QDateTime>
#include <QItemSelectionModel>
#include <QLocale>
#include <QSignalSpy>
#include <QStandardItemModel>
#include <QTest>

#include <string>
#include <vector>

namespace {

/** The node's ban map; unbanning removes the entry. */
class BanFakeNode : public FakeNode
{
public:
    // The tests change this map directly or through ban(). A model shows the change only after it
    // has read the list again with refresh().
    banmap_t bans;
    // Text of each subnet passed to unbanSubnet(), in call order. An empty list proves that a
    // refused unban never reached the node.
    std::vector<std::string> unbanned;

    // Replaces the caller's map with a copy, so later edits to bans do not reach a model that has
    // already read it.
    bool bannedList(banmap_t& ban_map) override
    {
        ban_map = bans;
        return true;
    }
    // Records the request before erasing, and returns true even when the subnet was not in the
    // map. Nothing is signalled, so the model keeps its row until refresh().
    bool unbanSubnet(const CSubNet& subnet) override
    {
        unbanned.push_back(subnet.ToString());
        bans.erase(subnet);
        return true;
    }

    void ban(const std::string& subnet, int64_t until)
    {
        // The constructor argument is the same for every ban, so entries differ only in
        // m_ban_until and equal times really tie when sorted.
        CBanEntry entry{1'600'000'000};
        entry.m_ban_until = until;
        bans[LookupSubNet(subnet)] = entry;
    }
};

// Reads the display texts through index() and data(), as a view would, from row 0 down. The result
// therefore shows the model's current sort order.
QStringList Column(const BanTableModel& model, BanTableModel::Column column)
{
    QStringList texts;
    for (int row{0}; row < model.rowCount(); ++row) texts.append(model.index(row, int(column)).data().toString());
    return texts;
}

} // namespace

// QtTest runs each private slot as a test, except that one ending in _data supplies rows to the
// slot it is named after. Each test builds its own node and model, so none depends on another's
// bans.
class BanTableModelTests : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void noBans()
    {
        BanFakeNode node;
        BanTableModel model{node, nullptr};
        // The tester checks the model at once and again on its signals, and reports a broken rule
        // as a failure of the running test. It is declared after the model so that it is destroyed
        // first.
        QAbstractItemModelTester tester{&model, QAbstractItemModelTester::FailureReportingMode::QtTest};
        QCOMPARE(model.rowCount(), 0);
        QCOMPARE(model.columnCount(), 2);
        QVERIFY(!model.shouldShow());
        QCOMPARE(model.headerData(0, Qt::Horizontal, Qt::DisplayRole).toString(), QString{"IP/Netmask"});
        QCOMPARE(model.headerData(1, Qt::Horizontal, Qt::DisplayRole).toString(), QString{"Banned Until"});
        // With two columns, section 2 is one past the end. It gives an invalid QVariant, as does a
        // role without a header text.
        QVERIFY(!model.headerData(2, Qt::Horizontal, Qt::DisplayRole).isValid());
        QVERIFY(!model.headerData(0, Qt::Horizontal, Qt::ToolTipRole).isValid());
    }

    // The three expiry times lie one second apart, so a time text taken from the wrong row would
    // not match.
    void texts()
    {
        BanFakeNode node;
        const int64_t until{1'800'000'000};
        node.ban("192.0.2.7", until);
        node.ban("2001:db8::/32", until + 1);
        // An onion address is shown without a prefix length, while the IPv4 host above gains /32
        // and the IPv6 range keeps its own.
        node.ban("pg6mmjiyjmcrsslvykfwnntlaru7p5svn6y2ymmju6nubxndf4pscryd.onion", until + 2);
        BanTableModel model{node, nullptr};
        QAbstractItemModelTester tester{&model, QAbstractItemModelTester::FailureReportingMode::QtTest};
        QVERIFY(model.shouldShow());
        QCOMPARE(Column(model, BanTableModel::Column::Address),
                 (QStringList{"192.0.2.7/32", "2001:db8::/32", "pg6mmjiyjmcrsslvykfwnntlaru7p5svn6y2ymmju6nubxndf4pscryd.onion"}));
        // The expected text is built with the system locale and local time zone, so the comparison
        // holds on any machine.
        QCOMPARE(model.index(0, 1).data().toString(), QLocale::system().toString(QDateTime::fromSecsSinceEpoch(until), QLocale::LongFormat));
        QCOMPARE(model.index(2, 1).data().toString(), QLocale::system().toString(QDateTime::fromSecsSinceEpoch(until + 2), QLocale::LongFormat));
        QVERIFY(!model.index(0, 0).data(Qt::TextAlignmentRole).isValid());
        // Three bans fill rows 0 to 2, so row 3 has no valid index.
        QVERIFY(!model.index(3, 0).isValid());
        QCOMPARE(model.flags(model.index(0, 0)), Qt::ItemIsSelectable | Qt::ItemIsEnabled);
    }

    void sorting_data()
    {
        // Column and order travel as plain int; sorting() casts the order back to Qt::SortOrder.
        QTest::addColumn<int>("column");
        QTest::addColumn<int>("order");
        QTest::addColumn<QStringList>("subnets");

        // In map order: 1.1.1.1/32 (200), 8.8.8.0/24 (300), 9.9.9.9/32 (200), 10.0.0.0/8 (100).
        QTest::newRow("unsorted") << -1 << int(Qt::AscendingOrder) << QStringList{"1.1.1.1/32", "8.8.8.0/24", "9.9.9.9/32", "10.0.0.0/8"};
        QTest::newRow("until, equal times in map order") << int(BanTableModel::Column::BannedUntil) << int(Qt::AscendingOrder)
                                                         << QStringList{"10.0.0.0/8", "1.1.1.1/32", "9.9.9.9/32", "8.8.8.0/24"};
        QTest::newRow("until descending, equal times still in map order") << int(BanTableModel::Column::BannedUntil) << int(Qt::DescendingOrder)
                                                                          << QStringList{"8.8.8.0/24", "1.1.1.1/32", "9.9.9.9/32", "10.0.0.0/8"};
        QTest::newRow("subnet text") << int(BanTableModel::Column::Address) << int(Qt::AscendingOrder)
                                     << QStringList{"1.1.1.1/32", "10.0.0.0/8", "8.8.8.0/24", "9.9.9.9/32"};
        QTest::newRow("subnet text descending") << int(BanTableModel::Column::Address) << int(Qt::DescendingOrder)
                                                << QStringList{"9.9.9.9/32", "8.8.8.0/24", "10.0.0.0/8", "1.1.1.1/32"};
    }
    // Checks the order twice: right after sort(), and again after a refresh() that brings in a
    // fifth ban.
    void sorting()
    {
        QFETCH(int, column);
        QFETCH(int, order);
        QFETCH(QStringList, subnets);
        BanFakeNode node;
        // The bans go in as 9, 10, 1, 8, an order that none of the expected lists has, so a match
        // cannot come from insertion order.
        node.ban("9.9.9.9", 200);
        node.ban("10.0.0.0/8", 100);
        node.ban("1.1.1.1", 200);
        node.ban("8.8.8.0/24", 300);
        BanTableModel model{node, nullptr};
        QAbstractItemModelTester tester{&model, QAbstractItemModelTester::FailureReportingMode::QtTest};
        model.sort(column, Qt::SortOrder(order));
        QCOMPARE(Column(model, BanTableModel::Column::Address), subnets);
        // The order holds for later refreshes.
        node.ban("1.2.3.4", 250);
        model.refresh();
        QCOMPARE(model.rowCount(), 5);
        subnets.removeAll("1.2.3.4/32");
        QStringList after{Column(model, BanTableModel::Column::Address)};
        // The new ban's place depends on the sort: by ascending time, 250 puts it fourth of five,
        // between 200 and 300. Without it, the four first bans must still stand in the expected
        // order.
        after.removeAll("1.2.3.4/32");
        QCOMPARE(after, subnets);
    }

    // Three calls must give three pairs of layout signals: growing from one row to three,
    // shrinking to none, and sorting an empty table.
    void everyRefreshIsALayoutChange()
    {
        BanFakeNode node;
        node.ban("9.9.9.9", 200);
        BanTableModel model{node, nullptr};
        QAbstractItemModelTester tester{&model, QAbstractItemModelTester::FailureReportingMode::QtTest};
        // The spies attach after the model is built, so its first load is not counted.
        QSignalSpy about{&model, &QAbstractItemModel::layoutAboutToBeChanged};
        QSignalSpy changed{&model, &QAbstractItemModel::layoutChanged};
        QSignalSpy inserted{&model, &QAbstractItemModel::rowsInserted};
        QSignalSpy removed{&model, &QAbstractItemModel::rowsRemoved};
        QSignalSpy reset{&model, &QAbstractItemModel::modelReset};

        node.ban("1.1.1.1", 100);
        node.ban("8.8.8.8", 100);
        model.refresh();
        node.bans.clear();
        model.refresh();
        model.sort(int(BanTableModel::Column::Address), Qt::AscendingOrder);
        QCOMPARE(about.count(), 3);
        QCOMPARE(changed.count(), 3);
        // Counts cannot be negative, so a zero sum means that none of the three signals was
        // raised.
        QCOMPARE(inserted.count() + removed.count() + reset.count(), 0);
        QCOMPARE(model.rowCount(), 0);
    }

    // A selection model holds persistent indexes. A refresh has to move these to the new row of
    // the same subnet, or the user's selection would slide onto another ban.
    void selectionFollowsItsSubnet()
    {
        BanFakeNode node;
        node.ban("1.1.1.1", 100);
        node.ban("8.8.8.8", 100);
        node.ban("9.9.9.9", 100);
        BanTableModel model{node, nullptr};
        QAbstractItemModelTester tester{&model, QAbstractItemModelTester::FailureReportingMode::QtTest};
        QItemSelectionModel selection{&model};
        // The Rows flag selects both columns, which selectedRows() needs: it reports only rows
        // selected in full.
        selection.select(model.index(2, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);

        // Bans above it change: the selection moves with 9.9.9.9 to row 3 rather than staying on row 2.
        node.bans.erase(LookupSubNet("1.1.1.1"));
        node.ban("0.0.0.1", 100);
        node.ban("0.0.0.2", 100);
        model.refresh();
        QModelIndexList selected{selection.selectedRows()};
        QCOMPARE(selected.size(), 1);
        // One ban above was removed and two were added, so the row is 2 - 1 + 2 = 3.
        QCOMPARE(selected.at(0).row(), 3);
        QCOMPARE(selected.at(0).data().toString(), QString{"9.9.9.9/32"});
        QVERIFY(model.unban(selected.at(0)));
        QCOMPARE(node.unbanned, std::vector<std::string>{"9.9.9.9/32"});

        // Its own ban gone, the selection goes with it.
        model.refresh();
        // The refresh must invalidate the persistent index of a vanished subnet. Otherwise the
        // selection would stay on a row that no longer exists.
        QVERIFY(selection.selectedRows().isEmpty());
    }

    // An index that names no ban of this model must be refused before the node is called; the
    // empty unbanned list shows that.
    void unbanNeedsARow()
    {
        BanFakeNode node;
        node.ban("9.9.9.9", 200);
        BanTableModel model{node, nullptr};
        QStandardItemModel other{3, 2};
        QVERIFY(!model.unban(QModelIndex{}));
        QVERIFY(!model.unban(model.index(1, 0)));
        // This index is valid in its own model, but its row 2 lies beyond the single ban here.
        QVERIFY(!model.unban(other.index(2, 0)));
        QVERIFY(node.unbanned.empty());
        // The index may be in either column; only its row picks the subnet.
        QVERIFY(model.unban(model.index(0, 1)));
        QCOMPARE(node.unbanned, std::vector<std::string>{"9.9.9.9/32"});
    }
};

ZELTAR_GUI_TEST(BanTableModelTests)

#include "bantablemodel_tests.moc"
