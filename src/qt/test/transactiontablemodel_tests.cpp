// The transaction table model: its texts, colours, icons and roles, and how it follows the
// wallet's notifications (insertions, staleness, removals, queued batches, the load's race).
#include <qt/test/guitest.h>

#include <chainparams.h>
#include <key_io.h>
#include <qt/test/messagecapture.h>
#include <qt/test/transactionfixture.h>
#include <qt/transactionrecord.h>
#include <qt/transactiontablemodel.h>
#include <tinyformat.h>

#include <QAbstractItemModelTester>
#include <QColor>
#include <QCoreApplication>
#include <QIcon>
#include <QSignalSpy>
#include <QTest>

#include <algorithm>
#include <thread>
#include <vector>

namespace {

/** The row of the transaction's first record, or -1. */
int RowOf(const QAbstractItemModel& model, const Txid& txid)
{
    // Each index() call may try to refresh a stale status, so this search can raise the fake's
    // status_tries; tests that count tries look the row up before they start counting.
    for (int row{0}; row < model.rowCount(); ++row) {
        if (model.index(row, 0).data(TransactionTableModel::TxIdRole).toString() == QString::fromStdString(txid.ToString())) return row;
    }
    return -1;
}

QString StatusText(const QModelIndex& index)
{
    // The first line of the tooltip is the status; the type and the address follow after the line
    // break.
    return index.data(Qt::ToolTipRole).toString().section('\n', 0, 0);
}

/** A receipt of value to the wallet's address of the seed, unconfirmed unless a status is set. */
TxFakeWallet::Entry Receipt(uint8_t seed, CAmount value, int depth = 0)
{
    // The single input is foreign and the debit 0, so the transaction gives exactly one receiving
    // row. A depth above 0 puts it at height 100; otherwise the height is the builder's value for
    // no block.
    return {MakeSummary(seed, {false}, {{value, DestinationOf(seed), true, false, true}}, 0), MakeStatus(depth, depth > 0 ? 100 : 2147483647)};
}

std::vector<std::string> TxidsInRowOrder(const QAbstractItemModel& model)
{
    // A transaction with several records appears once per row, so its id repeats in the list.
    std::vector<std::string> ids;
    for (int row{0}; row < model.rowCount(); ++row) ids.push_back(model.index(row, 0).data(TransactionTableModel::TxIdRole).toString().toStdString());
    return ids;
}

// The hex text of an id shows its bytes in reverse, so sorting the texts would check a different
// order. The ids are turned back into hashes and compared from the first stored byte, which is the
// last pair of hex digits. Equal neighbours pass, as the records of one transaction share an id.
bool SortedByStoredBytes(const std::vector<std::string>& ids)
{
    std::vector<uint256> hashes;
    for (const std::string& id : ids) hashes.push_back(*uint256::FromHex(id));
    return std::is_sorted(hashes.begin(), hashes.end(), [](const uint256& a, const uint256& b) {
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
    });
}

} // namespace

// Each test fills the fixture's wallet, builds the table with start() and then changes the wallet
// through f.wallet, which still points to the fake after the model has taken it over. Updates
// reach the table in two ways: updateTransaction called directly acts at once, while a
// notification fired on another thread waits until processEvents runs. Several tests keep a model
// tester attached, which checks the model's consistency as its signals arrive.
class TransactionTableModelTests : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Encoding and decoding addresses depends on the selected chain, so this must run before any
    // test builds a table or an expected address.
    void initTestCase() { SelectChainParams(ChainType::REGTEST); }

    void statusTextsIconsAndAmounts()
    {
        TxModelFixture f;
        const Txid confirming{f.wallet->add(Receipt(1, 1 * ZLT, 3))};
        // The debit equals the output, so no fee is added and the amount shown is exactly -2 ZLT.
        TxFakeWallet::Entry sent{MakeSummary(2, {true}, {{2 * ZLT, DestinationOf(90)}}, 2 * ZLT), MakeStatus(7, 90)};
        const Txid confirmed{f.wallet->add(sent)};
        TxFakeWallet::Entry pending_receipt{Receipt(3, 150'000'000)};
        // Being untrusted is what keeps this amount out of the balance and so puts it in brackets.
        pending_receipt.status.is_trusted = false;
        const Txid unconfirmed{f.wallet->add(pending_receipt)};
        TxFakeWallet::Entry immature{MakeSummary(4, {}, {{50 * ZLT, DestinationOf(4), true, false, true}}, 0, true), MakeStatus(50, 150)};
        immature.status.blocks_to_maturity = 50;
        const Txid immature_id{f.wallet->add(immature)};
        TxFakeWallet::Entry fresh_coinbase{MakeSummary(5, {}, {{50 * ZLT, DestinationOf(5), true, false, true}}, 0, true, 0), MakeStatus(0, 200)};
        fresh_coinbase.status.blocks_to_maturity = 100;
        // MakeStatus(0) gives is_confirmed false. Setting it is what tells this coinbase from the
        // orphan below: both have depth 0 and 100 blocks left, but this one is Immature and the
        // other not accepted.
        fresh_coinbase.status.is_confirmed = true;
        const Txid fresh_id{f.wallet->add(fresh_coinbase)};
        TxFakeWallet::Entry orphan{MakeSummary(6, {}, {{50 * ZLT, DestinationOf(6), true, false, true}}, 0, true), MakeStatus(0)};
        orphan.status.blocks_to_maturity = 100;
        const Txid orphan_id{f.wallet->add(orphan)};

        TransactionTableModel& table{f.start()};
        QAbstractItemModelTester tester{&table, QAbstractItemModelTester::FailureReportingMode::QtTest};
        // Each of the six transactions gives a single row, so the lookups below cannot meet a
        // second record.
        QCOMPARE(table.rowCount(), 6);

        struct Case {
            Txid txid;
            QString status;
            QString icon;
            int state;
        };
        // The number after "available" is the sum of the confirmations and the blocks left, 50 +
        // 50 or 0 + 100. The immature icons follow the progress through that sum: halfway shows
        // the same icon as 3 of 6 confirmations, the start shows transaction_1.
        const std::vector<Case> cases{
            {confirming, "Confirming (3 of 6 recommended confirmations)", ":/icons/transaction_3", TransactionStatus::Confirming},
            {confirmed, "Confirmed (7 confirmations)", ":/icons/transaction_confirmed", TransactionStatus::Confirmed},
            {unconfirmed, "Unconfirmed", ":/icons/transaction_0", TransactionStatus::Unconfirmed},
            {immature_id, "Immature (50 confirmations, will be available after 100)", ":/icons/transaction_3", TransactionStatus::Immature},
            {fresh_id, "Immature (0 confirmations, will be available after 100)", ":/icons/transaction_1", TransactionStatus::Immature},
            {orphan_id, "Generated but not accepted", ":/icons/transaction_0", TransactionStatus::NotAccepted},
        };
        for (const Case& c : cases) {
            // Rows are ordered by transaction hash, not by insertion, so every position is looked
            // up.
            const int row{RowOf(table, c.txid)};
            QVERIFY(row >= 0);
            QCOMPARE(StatusText(table.index(row, TransactionTableModel::StatusColumn)), c.status);
            QCOMPARE(table.index(row, 0).data(TransactionTableModel::TxStatusRole).toInt(), c.state);
            const QIcon raw{table.index(row, TransactionTableModel::StatusColumn).data(TransactionTableModel::RawIconRole).value<QIcon>()};
            // Icons have no equality of their own, so both are drawn at 16 pixels and the images
            // compared.
            QCOMPARE(raw.pixmap(16).toImage(), QIcon(c.icon).pixmap(16).toImage());
        }

        // Brackets mark an amount that does not count toward the balance yet; the role has none.
        const int pending{RowOf(table, unconfirmed)};
        QCOMPARE(table.index(pending, TransactionTableModel::AmountColumn).data().toString(), QString("[1.50000000]"));
        QCOMPARE(table.index(pending, 0).data(TransactionTableModel::AmountTextRole).toString(), QString("1.50000000"));
        // The edit role gives the plain number in zlettins, 150'000'000 for 1.5 ZLT, without
        // brackets or formatting.
        QCOMPARE(table.index(pending, TransactionTableModel::AmountColumn).data(Qt::EditRole).toLongLong(), 150'000'000);
        QVERIFY(!table.index(pending, 0).data(TransactionTableModel::IsConfirmedRole).toBool());
        // Three of six confirmations already satisfy this role, so it does not mean the Confirmed
        // state.
        QVERIFY(table.index(RowOf(table, confirming), 0).data(TransactionTableModel::IsConfirmedRole).toBool());
        QCOMPARE(table.index(RowOf(table, confirmed), TransactionTableModel::AmountColumn).data().toString(), QString("-2.00000000"));

        // Time 0 has no date text; the date's sort value is the zero-padded time and the sort key.
        const int fresh{RowOf(table, fresh_id)};
        QVERIFY(table.index(fresh, TransactionTableModel::DateColumn).data().toString().isEmpty());
        const QModelIndex dated{table.index(pending, TransactionTableModel::DateColumn)};
        QVERIFY(!dated.data().toString().isEmpty());
        const std::string key{table.index(pending, 0).data(Qt::EditRole).toString().toStdString()};
        QCOMPARE(key, std::string{"2147483647-0-0000000900-000-3"});
        // The time is padded to 20 digits so that comparing texts gives the order in time; the
        // sort key behind it separates rows with the same time.
        QCOMPARE(dated.data(Qt::EditRole).toString(), QString::fromStdString("00000000001700000000-" + key));
        QCOMPARE(table.index(pending, TransactionTableModel::TypeColumn).data().toString(), QString("Received with"));
        QCOMPARE(table.index(fresh, TransactionTableModel::TypeColumn).data().toString(), QString("Mined"));
        const QIcon direction{table.index(fresh, TransactionTableModel::AddressColumn).data(TransactionTableModel::RawIconRole).value<QIcon>()};
        QCOMPARE(direction.pixmap(16).toImage(), QIcon(":/icons/tx_mined").pixmap(16).toImage());
        // The raw icon depends on the column: the status icon in the first, the direction in the
        // address column, and none for the date.
        QVERIFY(!table.index(fresh, TransactionTableModel::DateColumn).data(TransactionTableModel::RawIconRole).isValid());
    }

    void addressesColoursAndHeader()
    {
        TxModelFixture f;
        const Txid labelled{f.wallet->add(Receipt(1, 1 * ZLT, 7))};
        const Txid unlabelled{f.wallet->add(Receipt(2, 1 * ZLT, 7))};
        TxFakeWallet::Entry sent{MakeSummary(3, {true}, {{2 * ZLT, DestinationOf(90)}}, 2 * ZLT), MakeStatus(7, 90)};
        const Txid sent_id{f.wallet->add(sent)};
        TxFakeWallet::Entry abandoned{MakeSummary(4, {true}, {{2 * ZLT, DestinationOf(90)}}, 2 * ZLT), MakeStatus(0)};
        abandoned.status.is_abandoned = true;
        const Txid abandoned_id{f.wallet->add(abandoned)};
        TxFakeWallet::Entry untrusted{Receipt(5, 1 * ZLT)};
        untrusted.status.is_trusted = false;
        const Txid untrusted_id{f.wallet->add(untrusted)};
        // One own and one foreign input give a record without an address, which the address column
        // shows as "(n/a)".
        TxFakeWallet::Entry mixed{MakeSummary(6, {true, false}, {{1 * ZLT, DestinationOf(90)}}, 2 * ZLT), MakeStatus(7, 90)};
        const Txid mixed_id{f.wallet->add(mixed)};
        f.wallet->address_book[DestinationOf(1)] = {"Salary", wallet::AddressPurpose::Receive};

        TransactionTableModel& table{f.start()};
        QAbstractItemModelTester tester{&table, QAbstractItemModelTester::FailureReportingMode::QtTest};
        const QString address1{QString::fromStdString(EncodeDestination(DestinationOf(1)))};
        const QString address2{QString::fromStdString(EncodeDestination(DestinationOf(2)))};
        const int labelled_row{RowOf(table, labelled)};
        const int unlabelled_row{RowOf(table, unlabelled)};
        QCOMPARE(table.index(labelled_row, TransactionTableModel::AddressColumn).data().toString(), QString("Salary"));
        QCOMPARE(table.index(labelled_row, TransactionTableModel::AddressColumn).data(Qt::ToolTipRole).toString(),
                 QString("Confirmed (7 confirmations)\nReceived with Salary (" + address1 + ")"));
        // With no label the text still starts with the blank that would separate it from the
        // address.
        QCOMPARE(table.index(unlabelled_row, TransactionTableModel::AddressColumn).data().toString(), " (" + address2 + ")");
        QCOMPARE(table.index(labelled_row, 0).data(TransactionTableModel::TxLabelRole).toString(), QString("Salary"));
        QCOMPARE(table.index(labelled_row, 0).data(TransactionTableModel::TxAddressRole).toString(), address1);
        QCOMPARE(table.index(RowOf(table, mixed_id), TransactionTableModel::AddressColumn).data().toString(), QString("(n/a)"));
        // section(' ', 2) drops the first two words, so the comparison starts at the status text.
        QCOMPARE(table.index(labelled_row, 0).data(TransactionTableModel::PlainTextSummaryRole).toString().section(' ', 2),
                 "Confirmed (7 confirmations). Received with (Salary) " + address1 + " 1.00000000");
        QCOMPARE(table.index(unlabelled_row, 0).data(TransactionTableModel::PlainTextSummaryRole).toString().section(' ', 2),
                 "Confirmed (7 confirmations). Received with (no label) " + address2 + " 1.00000000");

        struct Colour {
            Txid txid;
            int column;
            QVariant colour;
        };
        // The cases overlap on purpose. The abandoned send is negative too, yet takes its own
        // colour and not the red of a confirmed send. An invalid variant means that the table sets
        // no colour and leaves the choice to the view.
        const std::vector<Colour> colours{
            {abandoned_id, TransactionTableModel::AmountColumn, QColor(200, 100, 100)},
            {untrusted_id, TransactionTableModel::AmountColumn, QColor(128, 128, 128)},
            {sent_id, TransactionTableModel::AmountColumn, QColor(255, 0, 0)},
            {sent_id, TransactionTableModel::AddressColumn, QColor(140, 140, 140)},
            {unlabelled, TransactionTableModel::AddressColumn, QColor(140, 140, 140)},
            {labelled, TransactionTableModel::AddressColumn, QVariant()},
            {labelled, TransactionTableModel::AmountColumn, QVariant()},
        };
        for (const Colour& c : colours) QCOMPARE(table.index(RowOf(table, c.txid), c.column).data(Qt::ForegroundRole), c.colour);

        for (int column{0}; column < 5; ++column) {
            // The values are Qt's alignment flags: 0x80 centres vertically, and 2 or 1 aligns to
            // the right or the left.
            const int alignment{column == TransactionTableModel::AmountColumn ? 0x82 : 0x81};
            QCOMPARE(table.index(0, column).data(Qt::TextAlignmentRole).toInt(), alignment);
            QCOMPARE(table.headerData(column, Qt::Horizontal, Qt::TextAlignmentRole).toInt(), alignment);
            QVERIFY(!table.headerData(column, Qt::Horizontal, Qt::ToolTipRole).toString().isEmpty());
        }
        const QStringList headers{"", "Date", "Type", "Label", "Amount (ZLT)"};
        for (int column{0}; column < 5; ++column) QCOMPARE(table.headerData(column, Qt::Horizontal, Qt::DisplayRole).toString(), headers[column]);
        QCOMPARE(table.headerData(0, Qt::Horizontal, Qt::ToolTipRole).toString(),
                 QString("Transaction status. Hover over this field to show number of confirmations."));
        // Column 5 is one past the last, and only the horizontal header has texts; both requests
        // must give an invalid value, not an empty text.
        QVERIFY(!table.headerData(5, Qt::Horizontal, Qt::DisplayRole).isValid());
        QVERIFY(!table.headerData(0, Qt::Vertical, Qt::DisplayRole).isValid());
        QVERIFY(!table.index(0, 5).isValid());
        QVERIFY(!table.index(table.rowCount(), 0).isValid());
    }

    void notificationsInsertMarkStaleAndRemove()
    {
        TxModelFixture f;
        f.wallet->add(Receipt(1, 1 * ZLT, 1));
        f.wallet->add(Receipt(2, 1 * ZLT, 1));
        TransactionTableModel& table{f.start()};
        QAbstractItemModelTester tester{&table, QAbstractItemModelTester::FailureReportingMode::QtTest};
        QVERIFY(SortedByStoredBytes(TxidsInRowOrder(table)));

        // An update of an uncached transaction inserts all its records at once, in order (a payment partly to itself: three).
        TxFakeWallet::Entry three_rows{MakeSummary(3, {true}, {{2 * ZLT, DestinationOf(90)}, {1 * ZLT, DestinationOf(3), true, false, true}}, 3 * ZLT),
                                     MakeStatus(1, 100)};
        const Txid added{f.wallet->add(three_rows)};
        QSignalSpy inserted{&table, &QAbstractItemModel::rowsInserted};
        FakeWallet::OnWalletThread([&] { f.wallet->fireTransactionChanged(added, CT_UPDATED); });
        // The notification is still waiting in this thread's queue, so the new rows cannot be
        // there before processEvents.
        QCOMPARE(table.rowCount(), 2);
        QCoreApplication::processEvents();
        QCOMPARE(inserted.count(), 1);
        const int first{RowOf(table, added)};
        // The signal's second and third arguments are the first and last row, both inclusive, so
        // three records end at first + 2.
        QCOMPARE(inserted[0][1].toInt(), first);
        QCOMPARE(inserted[0][2].toInt(), first + 2);
        const int types[]{TransactionRecord::SentToAddress, TransactionRecord::SentToAddress, TransactionRecord::ReceivedWithAddress};
        for (int i{0}; i < 3; ++i) QCOMPARE(table.index(first + i, 0).data(TransactionTableModel::TxTypeRole).toInt(), types[i]);
        QVERIFY(SortedByStoredBytes(TxidsInRowOrder(table)));

        // An update of a cached one only marks it stale; the next index refreshes it through the try.
        f.wallet->txs[added].status = MakeStatus(6, 100);
        QSignalSpy changed{&table, &QAbstractItemModel::dataChanged};
        FakeWallet::OnWalletThread([&] { f.wallet->fireTransactionChanged(added, CT_UPDATED); });
        QCoreApplication::processEvents();
        QCOMPARE(changed.count(), 0);
        QCOMPARE(inserted.count(), 1);
        // While the wallet is busy the try fails, and the record must keep its old state and stay
        // stale. That is why both index() calls below add one try each.
        f.wallet->status_busy = true;
        const int tries{f.wallet->status_tries};
        QCOMPARE(table.index(first, 0).data(TransactionTableModel::TxStatusRole).toInt(), int{TransactionStatus::Confirming});
        QCOMPARE(f.wallet->status_tries, tries + 1);
        // The result is not needed: index() itself makes the try, before any data is read.
        table.index(first, 0);
        QCOMPARE(f.wallet->status_tries, tries + 2);
        f.wallet->status_busy = false;
        QCOMPARE(table.index(first, 0).data(TransactionTableModel::TxStatusRole).toInt(), int{TransactionStatus::Confirmed});
        // Every record holds its own status, so the last of the three is checked apart from the
        // first.
        QCOMPARE(table.index(first + 2, 0).data(TransactionTableModel::TxStatusRole).toInt(), int{TransactionStatus::Confirmed});
        // The records are now fresh at the current tip, so another index() must leave the counter
        // alone; otherwise each repaint would ask the wallet again.
        const int fresh_tries{f.wallet->status_tries};
        table.index(first, 0);
        QCOMPARE(f.wallet->status_tries, fresh_tries);

        // Deletion removes every record of the transaction in one block.
        QSignalSpy removed{&table, &QAbstractItemModel::rowsRemoved};
        table.updateTransaction(QString::fromStdString(added.ToString()), CT_DELETED, true);
        QCOMPARE(removed.count(), 1);
        QCOMPARE(removed[0][1].toInt(), first);
        QCOMPARE(removed[0][2].toInt(), first + 2);
        QCOMPARE(table.rowCount(), 2);

        // A transaction of change only adds nothing, however often it is updated.
        const Txid change_only{f.wallet->add({MakeSummary(4, {true}, {{1 * ZLT, DestinationOf(4), true, true, true}}, 1 * ZLT + 100), MakeStatus(0)})};
        // No record of this transaction is ever cached, so the second call goes through the
        // insertion path like the first. Neither may announce an insertion, as there are no rows
        // for it.
        table.updateTransaction(QString::fromStdString(change_only.ToString()), CT_UPDATED, true);
        table.updateTransaction(QString::fromStdString(change_only.ToString()), CT_UPDATED, true);
        QCOMPARE(table.rowCount(), 2);
        QCOMPARE(inserted.count(), 1);
    }

    void refusedNotificationsWarnAndChangeNothing()
    {
        TxModelFixture f;
        const Txid cached{f.wallet->add(Receipt(1, 1 * ZLT, 1))};
        TransactionTableModel& table{f.start()};
        QSignalSpy inserted{&table, &QAbstractItemModel::rowsInserted};
        QSignalSpy removed{&table, &QAbstractItemModel::rowsRemoved};
        // Created before the calls, so that their warnings are among the captured messages.
        MessageCapture capture;
        table.updateTransaction(QString::fromStdString(cached.ToString()), CT_NEW, true);
        // This id was never added, so the fake answers with an empty summary and there is nothing
        // to insert; the next call finds no row to delete.
        table.updateTransaction(QString::fromStdString(Txid::FromUint256(HashOf(0xEE)).ToString()), CT_NEW, true);
        table.updateTransaction(QString::fromStdString(Txid::FromUint256(HashOf(0xEE)).ToString()), CT_DELETED, true);
        table.updateTransaction("not a hash", CT_NEW, true);
        // One digit short of the 64 that make an id. Together with the text above it gives the two
        // "Not a transaction id" messages counted below.
        table.updateTransaction(QString::fromStdString(cached.ToString()).left(63), CT_DELETED, true);
        const QStringList messages{capture.messages()};
        for (const QString& warning : {QString("TransactionTablePriv::updateWallet: Warning: Got CT_NEW, but transaction is already in model"),
                                       QString("TransactionTablePriv::updateWallet: Warning: Got CT_NEW, but transaction is not in wallet"),
                                       QString("TransactionTablePriv::updateWallet: Warning: Got CT_DELETED, but transaction is not in model")}) {
            QVERIFY2(messages.contains(warning), qPrintable(warning));
        }
        QCOMPARE(std::count_if(messages.begin(), messages.end(), [](const QString& m) { return m.contains("Not a transaction id"); }), 2);
        QCOMPARE(inserted.count() + removed.count(), 0);
        QCOMPARE(table.rowCount(), 1);
    }

    void queuedBatchesCarryTheProcessingFlag()
    {
        // The two sizes lie on both sides of the limit: 11 queued transactions raise the
        // processing flag, 10 do not.
        for (const int batch : {11, 10}) {
            TxModelFixture f;
            TransactionTableModel& table{f.start()};
            std::vector<Txid> txids;
            // Added after the load, so the rows can come from notifications alone. Each seed gives
            // a different transaction; equal ones would share an id.
            for (int i{0}; i < batch; ++i) txids.push_back(f.wallet->add(Receipt(static_cast<uint8_t>(i + 1), 1 * ZLT)));
            std::vector<bool> flags;
            // Reads the flag while the insertion is being announced. Each receipt adds one row, so
            // there is one entry per transaction, in the order of arrival.
            connect(&table, &QAbstractItemModel::rowsInserted, [&] { flags.push_back(table.processingQueuedTransactions()); });

            FakeWallet::OnWalletThread([&] {
                // Progress below 100 means that the operation is running, and the notifications
                // behind it are held back. Even after processEvents the table is therefore still
                // empty.
                f.wallet->fireShowProgress("Rescanning…", 40);
                for (const Txid& txid : txids) f.wallet->fireTransactionChanged(txid, CT_NEW);
            });
            QCoreApplication::processEvents();
            QCOMPARE(table.rowCount(), 0);
            // Each post is one queued call to the table: every update, a cleared flag before each of the last ten, and the opening flag only for more than ten.
            EventCounter posted{QEvent::MetaCall};
            // The filter is installed after the held notifications and before the end of the
            // operation, so it counts nothing but the calls posted by the release.
            table.installEventFilter(&posted);
            FakeWallet::OnWalletThread([&] { f.wallet->fireShowProgress("Rescanning…", 100); });
            QCoreApplication::processEvents();
            table.removeEventFilter(&posted);
            // For 11 transactions that is 11 updates + 10 cleared flags + 1 opening flag = 22
            // calls; for 10 it is 10 + 10 + 0 = 20.
            QCOMPARE(posted.count, batch + std::min(batch, 10) + (batch > 10 ? 1 : 0));
            QCOMPARE(table.rowCount(), batch);
            std::vector<bool> expected(batch, false);
            // With 11 the flag is first cleared before the second update, so the first insertion
            // alone sees it set.
            if (batch > 10) expected[0] = true;
            QCOMPARE(flags, expected);
            QVERIFY(!table.processingQueuedTransactions());

            // Once the operation ended, notifications pass at once again.
            const Txid later{f.wallet->add(Receipt(0xF0, 1 * ZLT))};
            FakeWallet::OnWalletThread([&] { f.wallet->fireTransactionChanged(later, CT_NEW); });
            QCoreApplication::processEvents();
            QCOMPARE(table.rowCount(), batch + 1);
        }
    }

    void notificationsDuringTheLoadComeAfterIt()
    {
        TxModelFixture f;
        f.wallet->add(Receipt(1, 1 * ZLT));
        std::vector<Txid> raised;
        // Must be set before start(), because the hook runs inside getWalletTxs while the table is
        // loading its cache.
        f.wallet->on_get_wallet_txs = [&] {
            // Arrive on another thread while the cache is loading; they are meant for transactions the load does not see.
            FakeWallet::OnWalletThread([&] {
                for (uint8_t seed : {2, 3, 4}) {
                    // A temporary wallet supplies the id without putting the transaction into the
                    // real one, where the load would find it. The same seed gives the same id when
                    // the transaction is added for real later.
                    const Txid txid{TxFakeWallet{}.add(Receipt(seed, 1 * ZLT))};
                    raised.push_back(txid);
                    f.wallet->fireTransactionChanged(txid, CT_NEW);
                }
            });
        };
        TransactionTableModel& table{f.start()};
        QAbstractItemModelTester tester{&table, QAbstractItemModelTester::FailureReportingMode::QtTest};
        QCOMPARE(table.rowCount(), 1);
        // Added before the events are processed: a CT_NEW for a transaction the wallet does not
        // hold is refused, and the row would be missing.
        for (uint8_t seed : {2, 3, 4}) f.wallet->add(Receipt(seed, 1 * ZLT));
        QCoreApplication::processEvents();
        QCOMPARE(table.rowCount(), 4);
        for (const Txid& txid : raised) QVERIFY(RowOf(table, txid) >= 0);
    }

    void aTransactionNotificationRefreshesConfirmations()
    {
        TxModelFixture f;
        f.wallet->add(Receipt(1, 1 * ZLT, 1));
        f.wallet->add(Receipt(2, 1 * ZLT, 1));
        TransactionTableModel& table{f.start()};
        // The first poll uses up whatever is still pending after the start, so that the second one
        // shows that a poll without news refreshes nothing.
        f.model->pollBalanceChanged();
        QSignalSpy changed{&table, &QAbstractItemModel::dataChanged};
        f.model->pollBalanceChanged();
        QCOMPARE(changed.count(), 0);

        // The wallet does not hold this transaction, so the update brings no row of its own; it
        // still has to make the next poll refresh the confirmations of the rows already there.
        FakeWallet::OnWalletThread([&] { f.wallet->fireTransactionChanged(Txid::FromUint256(HashOf(0xEE)), CT_UPDATED); });
        QCoreApplication::processEvents();
        f.model->pollBalanceChanged();
        // One signal covers the status column and one the address column, in that order, and each
        // spans both rows from 0 to 1.
        QCOMPARE(changed.count(), 2);
        for (int i{0}; i < 2; ++i) {
            const int column{i == 0 ? TransactionTableModel::StatusColumn : TransactionTableModel::AddressColumn};
            QCOMPARE(changed[i][0].value<QModelIndex>(), table.index(0, column));
            QCOMPARE(changed[i][1].value<QModelIndex>(), table.index(1, column));
        }
    }
};

ZELTAR_GUI_TEST(TransactionTableModelTests)

#include "transactiontablemodel_tests.moc"
