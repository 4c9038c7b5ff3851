// The transaction filter proxy: each of its five tests, their bounds, and when it re-filters.
#include <qt/test/guitest.h>

#include <chainparams.h>
#include <key_io.h>
#include <qt/test/transactionfixture.h>
#include <qt/transactionfilterproxy.h>
#include <qt/transactionrecord.h>
#include <qt/transactiontablemodel.h>

#include <QAbstractItemModelTester>
#include <QDateTime>
#include <QSet>
#include <QSignalSpy>
#include <QTest>

#include <optional>

namespace {

// Checks which rows the proxy lets through by reading back the set of transaction ids it still
// shows after each change of a filter. The first test loads five transactions that the filters
// tell apart, and resets each filter before it tries the next, because the settings add up. The
// second test reads no ids: it counts the status tries of the fake wallet to learn whether a
// setter made the proxy examine its rows again. Times are offsets from this base, so a bound can
// be placed one second beside a row.
constexpr int64_t T0{1'700'000'000};

// Reads through the proxy's own rows, so the result follows the filters at the moment of the call.
// A set makes the row order irrelevant and folds several rows of one transaction into one id.
QSet<QString> Shown(const QAbstractItemModel& proxy)
{
    QSet<QString> ids;
    for (int row{0}; row < proxy.rowCount(); ++row) ids.insert(proxy.index(row, 0).data(TransactionTableModel::TxIdRole).toString());
    return ids;
}

QString Id(const Txid& txid)
{
    return QString::fromStdString(txid.ToString());
}

} // namespace

class TransactionFilterProxyTests : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { SelectChainParams(ChainType::REGTEST); }

    void everyTestAndItsBounds()
    {
        TxModelFixture f;
        // A receipt of 1 ZLT at T0, a send of 3 ZLT an hour later, a conflicted and an abandoned send, a mined output.
        const Txid receipt{f.wallet->add({MakeSummary(1, {false}, {{1 * ZLT, DestinationOf(1), true, false, true}}, 0, false, T0), MakeStatus(7, 90)})};
        const Txid sent{f.wallet->add({MakeSummary(2, {true}, {{3 * ZLT, DestinationOf(2)}}, 3 * ZLT, false, T0 + 3600), MakeStatus(7, 90)})};
        const Txid conflicted{f.wallet->add({MakeSummary(3, {true}, {{1 * ZLT, DestinationOf(3)}}, 1 * ZLT, false, T0 + 7200), MakeStatus(-1, 95)})};
        TxFakeWallet::Entry abandoned{MakeSummary(4, {true}, {{1 * ZLT, DestinationOf(4)}}, 1 * ZLT, false, T0 + 7200), MakeStatus(0)};
        abandoned.status.is_abandoned = true;
        const Txid abandoned_id{f.wallet->add(abandoned)};
        TxFakeWallet::Entry mined{MakeSummary(5, {}, {{50 * ZLT, DestinationOf(5), true, false, true}}, 0, true, T0 + 7200), MakeStatus(0)};
        mined.status.blocks_to_maturity = 100;
        const Txid mined_id{f.wallet->add(mined)};
        // Stored before start(), so that the label is in the address book when the models are
        // built; the label search further down relies on it.
        f.wallet->address_book[DestinationOf(2)] = {"Rent", wallet::AddressPurpose::Send};

        f.start();
        TransactionFilterProxy proxy;
        proxy.setSourceModel(&f.table());
        QAbstractItemModelTester tester{&proxy, QAbstractItemModelTester::FailureReportingMode::QtTest};
        const QSet<QString> all{Id(receipt), Id(sent), Id(conflicted), Id(abandoned_id), Id(mined_id)};
        QCOMPARE(Shown(proxy), all);

        proxy.setShowConflicted(false);
        QCOMPARE(Shown(proxy), all - QSet<QString>{Id(conflicted)});
        proxy.setShowConflicted(true);

        proxy.setTypeMask(0);
        QVERIFY(Shown(proxy).isEmpty());
        // Only the receipt passes, so the two bits of this mask cover neither the type of the
        // three sends nor Mined.
        proxy.setTypeMask(0x30);
        QCOMPARE(Shown(proxy), QSet<QString>{Id(receipt)});
        proxy.setTypeMask(TransactionFilterProxy::typeBit(TransactionRecord::Mined));
        QCOMPARE(Shown(proxy), QSet<QString>{Id(mined_id)});
        proxy.setTypeMask(TransactionFilterProxy::AllTypes);

        // Both bounds inclusive.
        proxy.setDateBounds(QDateTime::fromSecsSinceEpoch(T0), QDateTime::fromSecsSinceEpoch(T0 + 3600));
        QCOMPARE(Shown(proxy), (QSet<QString>{Id(receipt), Id(sent)}));
        // One second past the receipt is enough to drop it, and the missing upper bound leaves the
        // range open. The next call does the same at the other end: T0 + 3599 cuts off the send at
        // T0 + 3600.
        proxy.setDateBounds(QDateTime::fromSecsSinceEpoch(T0 + 1), std::nullopt);
        QCOMPARE(Shown(proxy), all - QSet<QString>{Id(receipt)});
        proxy.setDateBounds(std::nullopt, QDateTime::fromSecsSinceEpoch(T0 + 3599));
        QCOMPARE(Shown(proxy), QSet<QString>{Id(receipt)});
        proxy.setDateBounds(std::nullopt, std::nullopt);

        // Case-insensitive, in the address, the label or the txid.
        const QString address{QString::fromStdString(EncodeDestination(DestinationOf(1)))};
        // A piece from the middle of the address, so a match at the start of the text alone would
        // not be enough.
        proxy.setSearchText(address.mid(4, 12).toUpper());
        QCOMPARE(Shown(proxy), QSet<QString>{Id(receipt)});
        proxy.setSearchText("rENT");
        QCOMPARE(Shown(proxy), QSet<QString>{Id(sent)});
        proxy.setSearchText(Id(mined_id).mid(10, 20).toUpper());
        QCOMPARE(Shown(proxy), QSet<QString>{Id(mined_id)});
        proxy.setSearchText("");

        // The bound is compared with the size of the amount, not its sign: the send's row is -3
        // ZLT and stays, as does the mined 50 ZLT, while the three rows of 1 ZLT go.
        proxy.setMinimumAmount(2 * ZLT);
        QCOMPARE(Shown(proxy), (QSet<QString>{Id(sent), Id(mined_id)}));
        proxy.setMinimumAmount(0);
        QCOMPARE(Shown(proxy), all);
    }

    void theSameSearchTextDoesNotRefilter()
    {
        TxModelFixture f;
        f.wallet->add({MakeSummary(1, {false}, {{1 * ZLT, DestinationOf(1), true, false, true}}, 0), MakeStatus(7, 90)});
        f.start();
        TransactionFilterProxy proxy;
        proxy.setSourceModel(&f.table());
        QSignalSpy layout{&proxy, &QAbstractItemModel::layoutChanged};
        QSignalSpy reset{&proxy, &QAbstractItemModel::modelReset};
        QSignalSpy removed{&proxy, &QAbstractItemModel::rowsRemoved};
        proxy.setSearchText("zzz");
        QCOMPARE(proxy.rowCount(), 0);
        // The first "zzz" hides the row and may raise any of the three signals, so their sum is
        // the baseline that the repeated text must not change.
        const int events{static_cast<int>(layout.count() + reset.count() + removed.count())};
        // Re-filtering would examine the row again, and a stale status would be tried again.
        f.wallet->status_busy = true;
        // Marks the cached record stale. As the busy wallet refuses each try, the record stays
        // stale, and every later look at the row raises status_tries by one more failed try.
        f.table().updateTransaction(f.table().index(0, 0).data(TransactionTableModel::TxIdRole).toString(), CT_UPDATED, true);
        const int after_update{f.wallet->status_tries};
        proxy.setSearchText("zzz");
        QCOMPARE(f.wallet->status_tries, after_update);
        QCOMPARE(static_cast<int>(layout.count() + reset.count() + removed.count()), events);
        // The counter-check: this setter does examine the row again, which proves that the stale
        // row would have raised the counter if the repeated search text had filtered anew.
        proxy.setTypeMask(TransactionFilterProxy::AllTypes);
        QVERIFY(f.wallet->status_tries > after_update);
    }
};

ZELTAR_GUI_TEST(TransactionFilterProxyTests)

#include "transactionfilterproxy_tests.moc"
