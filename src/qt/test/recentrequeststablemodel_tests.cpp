// The recent requests table over a fake wallet: the stored byte form both ways, the ids and the
// wallet keys, the column texts and the unit, sorting, removal, and a damaged stored record.
#include <qt/test/guitest.h>

#include <chainparams.h>
#include <key_io.h>
#include <qt/guiutil.h>
#include <qt/recentrequeststablemodel.h>
#include <qt/test/messagecapture.h>
#include <qt/test/receiverequestfixture.h>
#include <qt/zeltarunits.h>
#include <streams.h>
#include <util/strencodings.h>

#include <QAbstractItemModelTester>
#include <QByteArray>
#include <QSignalSpy>
#include <QTest>

#include <string>
#include <vector>

namespace {

/** id 12, date 900, address "abc", label "hi", amount 150, everything else empty. */
const std::string EXAMPLE_HEX{"01000000" "0c00000000000000" "84030000" "01000000" "03616263" "026869" "9600000000000000" "00" "00" "00"};

// The range is copied through iterators, so the zero bytes that a stored record is full of stay in
// the string. Copied as a C string, EXAMPLE_HEX would end after its first byte.
std::string Bytes(const std::string& hex)
{
    const std::vector<unsigned char> bytes{ParseHex(hex)};
    return std::string{bytes.begin(), bytes.end()};
}

// Writes with the same stream operator as StoredRequest, so a record built by a test and one
// stored by the model can be compared byte for byte.
std::string Encode(const ReceiveRequestEntry& entry)
{
    DataStream stream;
    stream << entry;
    return std::string{reinterpret_cast<const char*>(stream.data()), stream.size()};
}

// Comparing hex text lets a failed QCOMPARE print something that can be counted off against
// EXAMPLE_HEX.
QByteArray Hex(const std::string& bytes)
{
    return QByteArray::fromStdString(bytes).toHex();
}

// Reads from the top row down, so the list checks the order along with the content. A cell without
// data for the role comes out as an empty string.
QStringList Column(const RecentRequestsTableModel& model, int column, int role = Qt::DisplayRole)
{
    QStringList texts;
    for (int row{0}; row < model.rowCount(); ++row) texts.append(model.index(row, column).data(role).toString());
    return texts;
}

// The same byte gives the same destination, so a request made with Address(0x20) can be looked for
// in the wallet under DestinationOf(0x20).
QString Address(uint8_t byte)
{
    return AddressOf(DestinationOf(byte));
}

} // namespace

// The test slots share no state: each builds its own RequestFixture and fills the wallet in the
// fixture's callback, because the requests must be there before the model loads them.
class RecentRequestsTableModelTests : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Address text depends on the selected chain, so the chain is chosen here, before any slot
    // calls Address or keep.
    void initTestCase() { SelectChainParams(ChainType::REGTEST); }

    void storedFormReadsAndWritesTheFixedBytes()
    {
        // The version takes 8 hex digits and the id 16, so the date starts at digit 24 and is 8
        // digits long.
        const std::string largest_date_hex{std::string{EXAMPLE_HEX}.replace(24, 8, "ffffffff")};
        struct Case {
            std::string stored;
            qint64 seconds;
            /** Written again, only the fields themselves come out. */
            std::string rewritten;
        };
        // Bytes after the last field are tolerated on reading and gone on writing. The third date
        // is the largest unsigned 32-bit value; taken as signed it would be -1, a second before
        // 1970.
        const std::vector<Case> cases{
            {Bytes(EXAMPLE_HEX), 900, EXAMPLE_HEX},
            {Bytes(EXAMPLE_HEX + "deadbeef"), 900, EXAMPLE_HEX},
            {Bytes(largest_date_hex), 4294967295, largest_date_hex},
        };
        for (const Case& c : cases) {
            RequestFixture f{[&](RequestWallet& wallet) { wallet.keep(c.stored); }};
            // Checks the model's signals and indexes as they happen and turns a broken model rule
            // into a test failure. Declared after the fixture, it is destroyed before the model it
            // watches.
            QAbstractItemModelTester tester{&f.requests(), QAbstractItemModelTester::FailureReportingMode::QtTest};
            QCOMPARE(f.requests().rowCount(), 1);
            const ReceiveRequestEntry& entry{f.requests().entryAt(0)};
            QCOMPARE(entry.version, 1);
            QCOMPARE(entry.id, int64_t{12});
            QCOMPARE(entry.date.toSecsSinceEpoch(), c.seconds);
            QCOMPARE(entry.recipient.address, QString("abc"));
            QCOMPARE(entry.recipient.label, QString("hi"));
            QCOMPARE(entry.recipient.amount, CAmount{150});
            QVERIFY(entry.recipient.message.isEmpty());
            QVERIFY(entry.recipient.paymentRequest.empty());
            QVERIFY(entry.recipient.merchant.isEmpty());
            QCOMPARE(entry.recipient.subtractFeeFromAmount, false);
            QCOMPARE(Hex(Encode(entry)), QByteArray::fromStdString(c.rewritten));
            // 4294967295 seconds after the epoch fall in February 2106, so a date that wrapped or
            // went negative would show another year.
            if (c.seconds > 900) QCOMPARE(entry.date.toUTC().date().year(), 2106);
        }
        // Version 4, id 8, date 4, the next number 4, address 1 + 3, label 1 + 2, amount 8 and
        // three empty fields of one byte each: 38.
        QCOMPARE(Bytes(EXAMPLE_HEX).size(), size_t{38});

        // A fee flag set on the request is not kept.
        ReceiveRequestEntry entry;
        entry.id = 12;
        entry.date = QDateTime::fromSecsSinceEpoch(900);
        entry.recipient.address = "abc";
        entry.recipient.label = "hi";
        entry.recipient.amount = 150;
        entry.recipient.subtractFeeFromAmount = true;
        QCOMPARE(Hex(Encode(entry)), QByteArray::fromStdString(EXAMPLE_HEX));
    }

    void idsFollowTheLargestAndKeysAreTheDestinationAndDecimalId()
    {
        RequestFixture f{[](RequestWallet& wallet) {
            // The largest id is not the last one loaded, so taking the last id plus one would
            // fail. The address is the same throughout, which leaves the id alone to tell the
            // wallet keys apart.
            for (const int64_t id : {3, 7, 0, 5}) wallet.keep(StoredRequest(id, 1'000 + id, Address(0x10).toStdString(), "r" + std::to_string(id), 0));
        }};
        QAbstractItemModelTester tester{&f.requests(), QAbstractItemModelTester::FailureReportingMode::QtTest};
        // Each load goes on top, so the rows reverse the wallet's order; id 0 is not shown.
        QCOMPARE(Column(f.requests(), RecentRequestsTableModel::Label), (QStringList{"r5", "r7", "r3"}));

        SendCoinsRecipient recipient;
        recipient.address = Address(0x20);
        recipient.label = "next";
        recipient.amount = 5;
        // The recipient carries neither id nor date; the model adds both, the id being 7 + 1 = 8.
        QVERIFY(f.requests().storeNewRequest(recipient));
        QCOMPARE(f.wallet->store_calls.size(), size_t{1});
        QCOMPARE(f.wallet->store_calls.back().id, std::string{"8"});
        QVERIFY(f.wallet->store_calls.back().dest == DestinationOf(0x20));
        QCOMPARE(f.requests().rowCount(), 4);
        QCOMPARE(f.requests().entryAt(0).id, int64_t{8});
        QCOMPARE(f.requests().entryAt(0).recipient.label, QString("next"));
        // The date comes from the clock, so it is compared with a margin of ten minutes in either
        // direction.
        QVERIFY(std::abs(f.requests().entryAt(0).date.secsTo(QDateTime::currentDateTime())) < 600);
        // What the wallet received must be the very entry that the table shows, or the row would
        // change after a reload.
        QCOMPARE(f.wallet->store_calls.back().value, Encode(f.requests().entryAt(0)));

        // A refused store adds nothing, yet its id is not handed out again.
        f.wallet->refuse_store = true;
        QVERIFY(!f.requests().storeNewRequest(recipient));
        // The fake records a call before it refuses it, which is why the lost id 9 can be seen
        // here.
        QCOMPARE(f.wallet->store_calls.back().id, std::string{"9"});
        QCOMPARE(f.requests().rowCount(), 4);
        f.wallet->refuse_store = false;
        QVERIFY(f.requests().storeNewRequest(recipient));
        QCOMPARE(f.wallet->store_calls.back().id, std::string{"10"});

        // A new model counts from what the wallet kept.
        f.wallet->store_calls.clear();
        // The wallet now holds 3, 7, 0, 5, 8 and 10. Without id 0 that makes five rows, and the
        // next id is 10 + 1 = 11.
        RecentRequestsTableModel reloaded{f.model.get()};
        QCOMPARE(reloaded.rowCount(), 5);
        QVERIFY(reloaded.storeNewRequest(recipient));
        QCOMPARE(f.wallet->store_calls.back().id, std::string{"11"});
    }

    void columnsShowPlaceholdersAndFollowTheUnit()
    {
        {
            RequestFixture empty;
            QAbstractItemModelTester tester{&empty.requests(), QAbstractItemModelTester::FailureReportingMode::QtTest};
            QStringList titles;
            for (int column{0}; column < empty.requests().columnCount(); ++column) {
                titles.append(empty.requests().headerData(column, Qt::Horizontal, Qt::DisplayRole).toString());
            }
            QCOMPARE(titles, (QStringList{"Date", "Label", "Message", "Requested (ZLT)"}));
            QVERIFY(!empty.requests().headerData(0, Qt::Vertical, Qt::DisplayRole).isValid());
            // With no rows there is no first or last cell to report as changed; the tester watches
            // this call too.
            empty.requests().sort(0);
        }

        RequestFixture f{[](RequestWallet& wallet) {
            wallet.keep(StoredRequest(1, 900, Address(0x10).toStdString(), "", 0));
            wallet.keep(StoredRequest(2, 900, Address(0x11).toStdString(), "lbl", 1'234'567'890'123, "msg"));
        }};
        QAbstractItemModelTester tester{&f.requests(), QAbstractItemModelTester::FailureReportingMode::QtTest};
        RecentRequestsTableModel& model{f.requests()};
        // Row 1 is the empty request, row 0 the full one.
        const auto texts{[&](int row, int role) {
            // Starts at column 1 because the date in column 0 depends on locale and time zone and
            // is checked on its own below.
            QStringList out;
            for (int column{1}; column < 4; ++column) out.append(model.index(row, column).data(role).toString());
            return out;
        }};
        QCOMPARE(texts(1, Qt::DisplayRole), (QStringList{"(no label)", "(no message)", "(no amount requested)"}));
        // The edit role gives the bare values: empty texts instead of placeholders, and a zero
        // amount written out in the current unit.
        QCOMPARE(texts(1, Qt::EditRole), (QStringList{"", "", "0.00000000"}));
        // 1234567890123 / 10^8 = 12345.67890123. For display a thin space groups the thousands;
        // the edit role leaves it out.
        QCOMPARE(texts(0, Qt::DisplayRole), (QStringList{"lbl", "msg", QString::fromUtf8("12\u2009345.67890123")}));
        QCOMPARE(texts(0, Qt::EditRole), (QStringList{"lbl", "msg", "12345.67890123"}));
        QCOMPARE(model.index(1, 0).data().toString(), GUIUtil::dateTimeText(QDateTime::fromSecsSinceEpoch(900)));
        // 130 is Qt::AlignRight (2) plus Qt::AlignVCenter (128).
        QCOMPARE(model.index(0, RecentRequestsTableModel::Amount).data(Qt::TextAlignmentRole).toInt(), 130);
        QVERIFY(!model.index(0, RecentRequestsTableModel::Label).data(Qt::TextAlignmentRole).isValid());
        QVERIFY(!model.index(0, 0).data(Qt::ToolTipRole).isValid());
        // setData answers true although the label stays as it was, so its result does not tell a
        // caller that something changed.
        QVERIFY(model.setData(model.index(0, 1), "changed", Qt::EditRole));
        QCOMPARE(model.index(0, 1).data().toString(), QString("lbl"));

        QSignalSpy headers{&model, &QAbstractItemModel::headerDataChanged};
        f.options.changeDisplayUnit(QVariant::fromValue(ZeltarUnit::mZLT));
        QCOMPARE(headers.count(), 1);
        QCOMPARE(headers.at(0).at(0).value<Qt::Orientation>(), Qt::Horizontal);
        QCOMPARE(headers.at(0).at(1).toInt(), 3);
        QCOMPARE(headers.at(0).at(2).toInt(), 3);
        QCOMPARE(model.headerData(3, Qt::Horizontal, Qt::DisplayRole).toString(), QString("Requested (mZLT)"));
        // The stored amount is the same and only its text follows the unit: 1234567890123 / 10^5 =
        // 12345678.90123.
        QCOMPARE(model.index(0, 3).data(Qt::EditRole).toString(), QString("12345678.90123"));
    }

    void sortsByColumnKeysAndRemovesOnlyWhatTheWalletErased()
    {
        RequestFixture f{[](RequestWallet& wallet) {
            wallet.keep(StoredRequest(1, 3'000, Address(0x10).toStdString(), "apple", 500, "m2"));
            wallet.keep(StoredRequest(2, 1'000, Address(0x11).toStdString(), "Banana", 9'000, "m3"));
            wallet.keep(StoredRequest(3, 2'000, Address(0x12).toStdString(), "cherry", 10, "m1"));
        }};
        QAbstractItemModelTester tester{&f.requests(), QAbstractItemModelTester::FailureReportingMode::QtTest};
        RecentRequestsTableModel& model{f.requests()};
        const auto ids{[&] {
            std::vector<int64_t> out;
            for (int row{0}; row < model.rowCount(); ++row) out.push_back(model.entryAt(row).id);
            return out;
        }};
        struct Case {
            int column;
            Qt::SortOrder order;
            std::vector<int64_t> ids;
        };
        // Amounts sort as numbers, 10 < 500 < 9000. "Banana" comes before "apple" because capitals
        // sort first. Column 7 does not exist, yet it turns the previous order 1, 3, 2 into the
        // order of the ids.
        for (const Case& c : std::vector<Case>{{RecentRequestsTableModel::Amount, Qt::AscendingOrder, {3, 1, 2}},
                                               {RecentRequestsTableModel::Amount, Qt::DescendingOrder, {2, 1, 3}},
                                               {RecentRequestsTableModel::Label, Qt::AscendingOrder, {2, 1, 3}},
                                               {RecentRequestsTableModel::Message, Qt::AscendingOrder, {3, 1, 2}},
                                               {RecentRequestsTableModel::Date, Qt::DescendingOrder, {1, 3, 2}},
                                               {7, Qt::AscendingOrder, {1, 2, 3}}}) {
            // A new spy for each case starts its count at zero, so one signal per sort is what
            // gets checked.
            QSignalSpy changed{&model, &QAbstractItemModel::dataChanged};
            model.sort(c.column, c.order);
            QCOMPARE(ids(), c.ids);
            QCOMPARE(changed.count(), 1);
            QCOMPARE(changed.at(0).at(0).value<QModelIndex>(), model.index(0, 0));
            QCOMPARE(changed.at(0).at(1).value<QModelIndex>(), model.index(2, 3));
        }

        // In turn: no rows, a row before the first, 2 + 2 = 4 past the three rows, a start past
        // the end, and a negative count. All are refused before the wallet is asked.
        for (const auto& [row, count] : std::vector<std::pair<int, int>>{{0, 0}, {-1, 1}, {2, 2}, {3, 1}, {0, -1}}) {
            QVERIFY(!model.removeRows(row, count));
        }
        QVERIFY(f.wallet->store_calls.empty());
        QCOMPARE(model.rowCount(), 3);

        // Order now 1, 2, 3: the wallet refuses the erase and every row stays.
        f.wallet->refuse_erase = true;
        QVERIFY(!model.removeRows(1, 2));
        // Two rows were asked for but one call was made: removal stops at the first refusal.
        QCOMPARE(f.wallet->store_calls.size(), size_t{1});
        QCOMPARE(ids(), (std::vector<int64_t>{1, 2, 3}));

        f.wallet->refuse_erase = false;
        f.wallet->store_calls.clear();
        QVERIFY(model.removeRows(1, 2));
        QCOMPARE(ids(), (std::vector<int64_t>{1}));
        QCOMPARE(f.wallet->store_calls.size(), size_t{2});
        QCOMPARE(f.wallet->store_calls[0].id, std::string{"2"});
        QVERIFY(f.wallet->store_calls[0].dest == DestinationOf(0x11));
        // An erase is a store with an empty value under the same destination and id.
        QVERIFY(f.wallet->store_calls[0].value.empty());
        QCOMPARE(f.wallet->store_calls[1].id, std::string{"3"});
        QCOMPARE(f.wallet->requests.size(), size_t{1});
    }

    void anUnreadableRecordIsSkippedAndTheWalletModelOpens()
    {
        // The first record ends three bytes into the amount, the second one byte into the id. In
        // the third, 0xfe at the address length makes the next four bytes the length, over 40
        // million in a record of 38 bytes.
        for (const std::string& damaged : {Bytes(EXAMPLE_HEX).substr(0, 30), Bytes("0100000002"), Bytes(EXAMPLE_HEX).replace(20, 1, "\xfe")}) {
            // Made before the fixture because the message is logged while the fixture's model
            // loads.
            MessageCapture capture;
            RequestFixture f{[&](RequestWallet& wallet) {
                wallet.keep(StoredRequest(1, 900, Address(0x10).toStdString(), "first", 1));
                wallet.keep(damaged);
                wallet.keep(StoredRequest(4, 900, Address(0x11).toStdString(), "second", 2));
            }};
            QVERIFY(f.model->recentRequestsTableModel());
            QCOMPARE(Column(f.requests(), RecentRequestsTableModel::Label), (QStringList{"second", "first"}));
            QCOMPARE(capture.messages().count("RecentRequestsTableModel: skipping an unreadable stored request"), 1);
            QVERIFY(f.requests().storeNewRequest(SendCoinsRecipient{}));
            // Largest readable id 4, plus one. Two of the damaged records still hold a whole id
            // 12, but a skipped record does not count, or this would be 13.
            QCOMPARE(f.wallet->store_calls.back().id, std::string{"5"});
        }
    }
};

ZELTAR_GUI_TEST(RecentRequestsTableModelTests)
#include "recentrequeststablemodel_tests.moc"
