// The address table model: the sorted load, upkeep from notifications, presentation, edits,
// removals and additions through the wallet, and the wallet's refused writes.
#include <qt/test/guitest.h>

#include <chainparams.h>
#include <qt/addresstablemodel.h>
#include <qt/guiutil.h>
#include <qt/test/addressbookfixture.h>
#include <qt/test/messagecapture.h>

#include <QAbstractItemModelTester>
#include <QFont>
#include <QSignalSpy>
#include <QStringList>
#include <QTest>

#include <algorithm>
#include <vector>

namespace {

using Fixture = AddressBookFixture;

// Reads the addresses from row 0 upwards, so the list keeps the model's row order and a comparison
// with it checks order as well as content.
QStringList Addresses(const QAbstractItemModel& model)
{
    QStringList addresses;
    for (int row{0}; row < model.rowCount(); ++row) addresses.append(model.index(row, AddressTableModel::Address).data(Qt::EditRole).toString());
    return addresses;
}

// These texts repeat the model's log lines word for word. CT_NEW_TWICE is counted as a whole
// message, so rewording the log line in the model without changing it here fails the test.
const QString CT_NEW_TWICE{"AddressTablePriv::updateEntry: Warning: Got CT_NEW, but entry is already in model"};
const QString UPDATED_ABSENT{"AddressTablePriv::updateEntry: Warning: Got CT_UPDATED, but entry is not in model"};
const QString DELETED_ABSENT{"AddressTablePriv::updateEntry: Warning: Got CT_DELETED, but entry is not in model"};

} // namespace

// Qt Test runs the private slots as separate tests. They build their own fixtures, so wallet
// contents, counters and failure switches do not carry over from one test to the next.
class AddressTableModelTests : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Runs once before the other slots. The chain selection is global to the process, so it has to
    // be made before a fixture or an address text is created.
    void initTestCase() { SelectChainParams(ChainType::REGTEST); }

    void loadSortsByAddressAndTypesByPurpose()
    {
        Fixture f;
        AddressTableModel& table{f.table()};
        // The tester follows the model's signals from this point and turns a breach of Qt's model
        // rules into a test failure, so it is attached before the model is used.
        QAbstractItemModelTester tester{&table, QAbstractItemModelTester::FailureReportingMode::QtTest};

        // The expected order is computed by sorting the texts, because the order of the constants
        // says nothing about the order of their encoded addresses. QString's own comparison goes
        // by code units, which is the order the table has to follow.
        QStringList expected{AddressOf(Fixture::SEND_A), AddressOf(Fixture::SEND_B), AddressOf(Fixture::RECEIVE), AddressOf(Fixture::REFUND)};
        std::sort(expected.begin(), expected.end());
        QCOMPARE(Addresses(table), expected);

        QCOMPARE(table.columnCount(), 2);
        // A table is flat: under a valid index it must report no rows and no columns, or a view
        // would treat its cells as parents.
        QCOMPARE(table.rowCount(table.index(0, 0)), 0);
        QCOMPARE(table.columnCount(table.index(0, 0)), 0);
        // Four entries give rows 0 to 3, so 4 is the first row past the end and -1 the last one
        // before the start.
        QVERIFY(!table.index(4, 0).isValid());
        QVERIFY(!table.index(-1, 0).isValid());

        // The tag is a QVariant and not a text because the refund entry has none: its row is
        // loaded but is marked neither "S" nor "R".
        struct Case {
            CTxDestination dest;
            QVariant tag;
            QString label;
        };
        for (const Case& c : {Case{Fixture::SEND_A, "S", "Alice"}, Case{Fixture::SEND_B, "S", ""}, Case{Fixture::RECEIVE, "R", "Mine"},
                              Case{Fixture::REFUND, QVariant(), "refund"}}) {
            const int row{f.rowOf(c.dest)};
            // Checked first because row -1 gives an invalid index, whose data is an invalid
            // QVariant. That would equal the tag expected for REFUND, and a missing row would pass
            // the next comparison.
            QVERIFY(row >= 0);
            QCOMPARE(table.index(row, AddressTableModel::Label).data(AddressTableModel::RowTypeRole), c.tag);
            QCOMPARE(table.index(row, AddressTableModel::Label).data(Qt::EditRole).toString(), c.label);
        }
        QCOMPARE(table.rowOf(AddressOf(Fixture::OTHER)), -1);
        QCOMPARE(table.labelOf(AddressOf(Fixture::SEND_A)), QString("Alice"));
        // A null QString compares equal to an empty one, so labelOf alone cannot tell an unknown
        // address from an entry with an empty label. The -1 of rowOf and the nullopt of purposeOf
        // can.
        QCOMPARE(table.labelOf(AddressOf(Fixture::OTHER)), QString());
        QCOMPARE(table.purposeOf(AddressOf(Fixture::RECEIVE)), std::optional{wallet::AddressPurpose::Receive});
        QCOMPARE(table.purposeOf(AddressOf(Fixture::OTHER)), std::nullopt);
        QCOMPARE(table.defaultOutputType(), OutputType::BECH32);
        QCOMPARE(table.walletDisplayName(), QString("fake"));

        // With an empty book the columns remain although there are no rows, and a lookup still
        // answers -1.
        Fixture empty{true};
        QCOMPARE(empty.table().rowCount(), 0);
        QCOMPARE(empty.table().columnCount(), 2);
        QCOMPARE(empty.table().rowOf(AddressOf(Fixture::OTHER)), -1);
    }

    void keyHashOnlyFiltersTheLoadOnly()
    {
        Fixture f;
        // Kept as a pointer just to compare identities. After refresh(true) the fixture's table is
        // another object, so the reference has to be fetched again and the tester attached to the
        // new one.
        AddressTableModel* first{&f.table()};
        f.model->refresh(true);
        AddressTableModel& table{f.table()};
        QVERIFY(&table != first);
        QAbstractItemModelTester tester{&table, QAbstractItemModelTester::FailureReportingMode::QtTest};
        // Of the four entries that the default load shows, the filtered load keeps SEND_A alone.
        QCOMPARE(Addresses(table), QStringList{AddressOf(Fixture::SEND_A)});

        // A write after the filtered load still reaches the table through the wallet's
        // notification: the count goes from 1 to 2.
        f.wallet->setAddressBookEntry(Fixture::OTHER, "witness", wallet::AddressPurpose::Send);
        QCOMPARE(table.rowCount(), 2);
        QVERIFY(f.rowOf(Fixture::OTHER) >= 0);
    }

    void notificationsKeepTheCacheSorted()
    {
        Fixture f;
        AddressTableModel& table{f.table()};
        QAbstractItemModelTester tester{&table, QAbstractItemModelTester::FailureReportingMode::QtTest};
        MessageCapture capture;
        // The spies have to exist before the first notification, since they record just what is
        // emitted after their construction.
        QSignalSpy inserted{&table, &QAbstractItemModel::rowsInserted};
        QSignalSpy removed{&table, &QAbstractItemModel::rowsRemoved};
        QSignalSpy changed{&table, &QAbstractItemModel::dataChanged};

        // From a wallet thread the notification arrives queued.
        FakeWallet::OnWalletThread([&] { f.wallet->fireAddressBookChanged(Fixture::OTHER, "Bob", false, wallet::AddressPurpose::Send, CT_NEW); });
        // The queued call runs when this thread's event loop turns. QTRY_COMPARE keeps processing
        // events until the count is 1, where a plain QCOMPARE could look too early.
        QTRY_COMPARE(inserted.count(), 1);
        QStringList expected{Addresses(table)};
        // Sorting a copy and comparing it with the rows shows that the new entry went in at its
        // place in the order and was not simply appended.
        QStringList sorted{expected};
        std::sort(sorted.begin(), sorted.end());
        QCOMPARE(expected, sorted);
        const int row{f.rowOf(Fixture::OTHER)};
        // rowsInserted carries the parent, the first row and the last row. For a single insertion
        // arguments 1 and 2 are the same row.
        QCOMPARE(inserted.at(0).at(1).toInt(), row);
        QCOMPARE(inserted.at(0).at(2).toInt(), row);
        QCOMPARE(table.rowCount(), 5);

        // On the GUI thread it is applied before the raising call returns.
        f.wallet->fireAddressBookChanged(Fixture::OTHER, "Bob", false, wallet::AddressPurpose::Send, CT_NEW);
        // A second CT_NEW for an address already held adds nothing: the count stays at 4 + 1 = 5
        // and one warning is logged.
        QCOMPARE(table.rowCount(), 5);
        QCOMPARE(capture.messages().count(CT_NEW_TWICE), 1);

        // No entry exists for this key hash, so neither the update nor the deletion has a row to
        // act on. Both must end in a warning and not in a new or removed row.
        f.wallet->fireAddressBookChanged(KeyHashOf(0x99), "x", false, wallet::AddressPurpose::Send, CT_UPDATED);
        f.wallet->fireAddressBookChanged(KeyHashOf(0x99), "x", false, wallet::AddressPurpose::Send, CT_DELETED);
        QVERIFY(capture.indexOf(UPDATED_ABSENT) >= 0);
        QVERIFY(capture.indexOf(DELETED_ABSENT) >= 0);
        // filter matches part of a message, so this counts each logged line that names the class:
        // one repeated CT_NEW, one absent update and one absent deletion make 3.
        const auto warnings{[&] { return capture.messages().filter("AddressTablePriv").size(); }};
        QCOMPARE(warnings(), 3);
        // A change type given by the bare number 3 is ignored without a word: the warnings stay at
        // 3 and the rows at 5.
        f.wallet->fireAddressBookChanged(Fixture::OTHER, "y", false, wallet::AddressPurpose::Send, static_cast<ChangeType>(3));
        QCOMPARE(warnings(), 3);
        QCOMPARE(table.rowCount(), 5);
        // The refused notifications must not emit signals either, or views would redraw or drop
        // rows that did not change.
        QCOMPARE(changed.count(), 0);
        QCOMPARE(removed.count(), 0);

        // The update changes label and purpose together, so the tag turns from "S" to "R". The row
        // number stays valid because rows are ordered by address, which an update leaves alone.
        f.wallet->fireAddressBookChanged(Fixture::OTHER, "Bob's own", true, wallet::AddressPurpose::Receive, CT_UPDATED);
        QCOMPARE(changed.count(), 1);
        // dataChanged has to span both columns of the row, from column 0 to column 1, and nothing
        // beyond it.
        QCOMPARE(changed.at(0).at(0).toModelIndex(), table.index(row, 0));
        QCOMPARE(changed.at(0).at(1).toModelIndex(), table.index(row, 1));
        QCOMPARE(table.index(row, 0).data(AddressTableModel::RowTypeRole).toString(), QString("R"));
        QCOMPARE(table.index(row, 0).data().toString(), QString("Bob's own"));

        // The label and purpose passed here differ from what the row holds ("Bob's own", Receive).
        // The deletion still finds it, so the address alone decides which row goes.
        f.wallet->fireAddressBookChanged(Fixture::OTHER, "", false, wallet::AddressPurpose::Send, CT_DELETED);
        QCOMPARE(removed.count(), 1);
        QCOMPARE(removed.at(0).at(1).toInt(), row);
        QCOMPARE(f.rowOf(Fixture::OTHER), -1);
    }

    void orderIsByCodeUnitsCaseSensitive()
    {
        Fixture f{true};
        AddressTableModel& table{f.table()};
        QAbstractItemModelTester tester{&table, QAbstractItemModelTester::FailureReportingMode::QtTest};
        // updateEntry is called directly since these texts are no addresses. fromUtf8 turns the
        // two bytes of the accented letter into the single code unit 0xE9.
        for (const char* address : {"b", "a", "B", "\u00e9", "_"}) {
            table.updateEntry(QString::fromUtf8(address), "", false, wallet::AddressPurpose::Send, CT_NEW);
        }
        // The code units are B 0x42, _ 0x5F, a 0x61, b 0x62 and 0xE9. An order that ignores case
        // or follows a locale would bring "B" next to "b" and fail here.
        QCOMPARE(Addresses(table), (QStringList{"B", "_", "a", "b", "\u00e9"}));
        // Takes an entry out of the middle, row 2 of 0 to 4, and the others must close up in
        // unchanged order.
        table.updateEntry("a", "", false, wallet::AddressPurpose::Send, CT_DELETED);
        QCOMPARE(Addresses(table), (QStringList{"B", "_", "b", "\u00e9"}));
    }

    void presentation()
    {
        Fixture f;
        const AddressTableModel& table{f.table()};
        const int unlabelled{f.rowOf(Fixture::SEND_B)};
        // The placeholder belongs to the display role. The edit role has to give the real, empty
        // label, or opening and confirming an editor would store "(no label)" as the label.
        QCOMPARE(table.index(unlabelled, AddressTableModel::Label).data(Qt::DisplayRole).toString(), QString("(no label)"));
        QCOMPARE(table.index(unlabelled, AddressTableModel::Label).data(Qt::EditRole).toString(), QString(""));
        QCOMPARE(table.index(unlabelled, AddressTableModel::Address).data(Qt::FontRole).value<QFont>(), GUIUtil::monospaceFont(false));
        // When a cell supplies no font, value<QFont>() yields a default QFont, so this holds as
        // long as the label column sets no font of its own.
        QCOMPARE(table.index(unlabelled, AddressTableModel::Label).data(Qt::FontRole).value<QFont>(), QFont());
        QVERIFY(!table.index(unlabelled, AddressTableModel::Label).data(Qt::ToolTipRole).isValid());
        QCOMPARE(table.headerData(0, Qt::Horizontal, Qt::DisplayRole).toString(), QString("Label"));
        QCOMPARE(table.headerData(1, Qt::Horizontal, Qt::DisplayRole).toString(), QString("Address"));
        // Sections 0 and 1 are the two columns, so 2 is past the end. The vertical header has no
        // texts.
        QVERIFY(!table.headerData(2, Qt::Horizontal, Qt::DisplayRole).isValid());
        QVERIFY(!table.headerData(0, Qt::Vertical, Qt::DisplayRole).isValid());
        // An invalid index must not look selectable or enabled.
        QCOMPARE(table.flags(QModelIndex()), Qt::NoItemFlags);

        const Qt::ItemFlags base{Qt::ItemIsSelectable | Qt::ItemIsEnabled};
        struct Case {
            CTxDestination dest;
            Qt::ItemFlags label;
            Qt::ItemFlags address;
        };
        // A sending entry can be edited in both columns, a receiving one in its label alone, and
        // the refund entry in neither, though it can still be selected.
        for (const Case& c : {Case{Fixture::SEND_A, base | Qt::ItemIsEditable, base | Qt::ItemIsEditable},
                              Case{Fixture::RECEIVE, base | Qt::ItemIsEditable, base}, Case{Fixture::REFUND, base, base}}) {
            const int row{f.rowOf(c.dest)};
            QCOMPARE(table.flags(table.index(row, AddressTableModel::Label)), c.label);
            QCOMPARE(table.flags(table.index(row, AddressTableModel::Address)), c.address);
        }
    }

    void editsAreWalletCalls()
    {
        // Here row names the destination whose row is edited, and writes is the number of entries
        // the wallet must have stored afterwards. The result of setData and the outcome are listed
        // apart because they do not follow from the number of writes.
        struct Case {
            const char* name;
            CTxDestination row;
            int column;
            QString value;
            bool result;
            AddressTableModel::EditOutcome outcome;
            size_t writes;
        };
        const QString alice{AddressOf(Fixture::SEND_A)};
        // The last case is the odd one: changing a receiving row's address returns true with Ok,
        // yet the wallet gets no write and the rows stay as they were. A true result therefore
        // does not prove that something was stored.
        const std::vector<Case> cases{
            {"same label", Fixture::SEND_A, AddressTableModel::Label, "Alice", false, AddressTableModel::NoChanges, 0},
            {"new label", Fixture::SEND_A, AddressTableModel::Label, "Alicia", true, AddressTableModel::Ok, 1},
            {"no address", Fixture::SEND_A, AddressTableModel::Address, "not an address", false, AddressTableModel::InvalidAddress, 0},
            {"empty address", Fixture::SEND_A, AddressTableModel::Address, "", false, AddressTableModel::InvalidAddress, 0},
            {"same address", Fixture::SEND_A, AddressTableModel::Address, alice, false, AddressTableModel::NoChanges, 0},
            {"held as sending", Fixture::SEND_A, AddressTableModel::Address, AddressOf(Fixture::SEND_B), false, AddressTableModel::DuplicateAddress, 0},
            {"held as receiving", Fixture::SEND_A, AddressTableModel::Address, AddressOf(Fixture::RECEIVE), false, AddressTableModel::DuplicateAddress, 0},
            {"receiving row's address", Fixture::RECEIVE, AddressTableModel::Address, AddressOf(Fixture::OTHER), true, AddressTableModel::Ok, 0},
        };
        for (const Case& c : cases) {
            // A new fixture per case starts the write counter at 0 and gives SEND_A its label
            // "Alice" again, so the cases do not depend on their order.
            Fixture f;
            AddressTableModel& table{f.table()};
            const QStringList before{Addresses(table)};
            const QModelIndex index{table.index(f.rowOf(c.row), c.column)};
            QVERIFY2(table.setData(index, c.value, Qt::EditRole) == c.result, c.name);
            QVERIFY2(table.editOutcome() == c.outcome, c.name);
            QVERIFY2(f.wallet->writes == c.writes, c.name);
            QVERIFY2(f.wallet->deletes == 0, c.name);
            if (c.writes == 0) QVERIFY2(Addresses(table) == before, c.name);
        }

        Fixture f;
        AddressTableModel& table{f.table()};
        QAbstractItemModelTester tester{&table, QAbstractItemModelTester::FailureReportingMode::QtTest};
        // An invalid index and a role other than EditRole are both turned down.
        QVERIFY(!table.setData(QModelIndex(), "x", Qt::EditRole));
        QVERIFY(!table.setData(table.index(0, 0), "x", Qt::DisplayRole));

        // The notification of the label write updates the row before setData returns.
        QVERIFY(table.setData(table.index(f.rowOf(Fixture::RECEIVE), AddressTableModel::Label), "Savings", Qt::EditRole));
        QCOMPARE(table.labelOf(AddressOf(Fixture::RECEIVE)), QString("Savings"));
        QCOMPARE(table.index(f.rowOf(Fixture::RECEIVE), 0).data().toString(), QString("Savings"));
        // Changing the label must leave the purpose alone, or a receiving address would turn into
        // a sending contact.
        QCOMPARE(table.purposeOf(AddressOf(Fixture::RECEIVE)), std::optional{wallet::AddressPurpose::Receive});

        // A sending row's new address keeps the row's label; the old entry goes.
        QVERIFY(table.setData(table.index(f.rowOf(Fixture::SEND_A), AddressTableModel::Address), AddressOf(Fixture::OTHER), Qt::EditRole));
        QCOMPARE(table.editOutcome(), AddressTableModel::Ok);
        // The address change is one new entry and one deletion, so the count checked below stays 4
        // + 1 - 1 = 4. Label and Send purpose move over to the new address.
        QCOMPARE(f.rowOf(Fixture::SEND_A), -1);
        QCOMPARE(table.index(f.rowOf(Fixture::OTHER), 0).data().toString(), QString("Alice"));
        QCOMPARE(table.purposeOf(AddressOf(Fixture::OTHER)), std::optional{wallet::AddressPurpose::Send});
        QVERIFY(!table.purposeOf(AddressOf(Fixture::SEND_A)));
        QCOMPARE(table.rowCount(), 4);
    }

    void removeRowsDeletesOneSendingOrHiddenEntry()
    {
        Fixture f;
        AddressTableModel& table{f.table()};
        QAbstractItemModelTester tester{&table, QAbstractItemModelTester::FailureReportingMode::QtTest};
        // The first row alone could be removed, but a request for two rows is refused as a whole.
        QVERIFY(!table.removeRows(f.rowOf(Fixture::SEND_A), 2));
        QVERIFY(!table.removeRows(f.rowOf(Fixture::RECEIVE), 1));
        QVERIFY(!table.removeRows(4, 1));
        QVERIFY(!table.removeRows(-1, 1));
        // None of the four refused requests led to a deletion in the wallet.
        QCOMPARE(f.wallet->deletes, size_t{0});
        QCOMPARE(table.rowCount(), 4);

        QVERIFY(table.removeRows(f.rowOf(Fixture::SEND_A), 1));
        QCOMPARE(f.rowOf(Fixture::SEND_A), -1);
        // The row is looked up again for this call because the removal before it may have shifted
        // the rows below. Two of the four entries are left.
        QVERIFY(table.removeRows(f.rowOf(Fixture::REFUND), 1));
        QCOMPARE(f.rowOf(Fixture::REFUND), -1);
        QCOMPARE(table.rowCount(), 2);
    }

    void addAddress()
    {
        Fixture f;
        AddressTableModel& table{f.table()};
        QAbstractItemModelTester tester{&table, QAbstractItemModelTester::FailureReportingMode::QtTest};

        // An empty return text means that no address was added, and editOutcome then tells why. It
        // has to be read before the next edit or addition replaces it.
        QCOMPARE(table.addAddress("S", "x", "not an address", OutputType::BECH32), QString());
        QCOMPARE(table.editOutcome(), AddressTableModel::InvalidAddress);
        // An address in the book counts as a duplicate whichever purpose it has: first the
        // receiving entry is refused, then the sending one.
        QCOMPARE(table.addAddress("S", "x", AddressOf(Fixture::RECEIVE), OutputType::BECH32), QString());
        QCOMPARE(table.editOutcome(), AddressTableModel::DuplicateAddress);
        QCOMPARE(table.addAddress("S", "x", AddressOf(Fixture::SEND_A), OutputType::BECH32), QString());
        QCOMPARE(table.editOutcome(), AddressTableModel::DuplicateAddress);
        QCOMPARE(f.wallet->writes, size_t{0});
        QCOMPARE(table.addAddress("S", "Carol", AddressOf(Fixture::OTHER), OutputType::BECH32), AddressOf(Fixture::OTHER));
        QCOMPARE(table.editOutcome(), AddressTableModel::Ok);
        QCOMPARE(table.index(f.rowOf(Fixture::OTHER), 0).data(AddressTableModel::RowTypeRole).toString(), QString("S"));

        // A type that is neither "S" nor "R" gives an empty text while the outcome stays Ok, so a
        // caller has to look at the returned text as well.
        QCOMPARE(table.addAddress("X", "x", AddressOf(KeyHashOf(0x77)), OutputType::BECH32), QString());
        QCOMPARE(table.editOutcome(), AddressTableModel::Ok);

        // An unlocked wallet hands the address out at once; its notification adds the row.
        const CTxDestination fresh{KeyHashOf(0x66)};
        // For type "R" the address argument is left empty and the wallet supplies the address.
        // Setting next_destination fixes which one it will be.
        f.wallet->next_destination = fresh;
        QCOMPARE(table.addAddress("R", "Fresh", "", OutputType::LEGACY), AddressOf(fresh));
        QCOMPARE(table.editOutcome(), AddressTableModel::Ok);
        QCOMPARE(table.index(f.rowOf(fresh), 0).data(AddressTableModel::RowTypeRole).toString(), QString("R"));
        // One request in total: the sending additions above asked the wallet for no new
        // destination.
        QCOMPARE(f.wallet->new_destinations, size_t{1});
    }

    void addReceivingAddressUnlocksOnDemand()
    {
        Fixture f;
        AddressTableModel& table{f.table()};
        f.wallet->encrypted = true;
        f.wallet->locked = true;
        f.wallet->next_destination = KeyHashOf(0x66);

        // The unlock request is answered on the GUI thread, before requestUnlock returns.
        int asked{0};
        // The handler reads this by reference, so the same connection leaves the wallet locked on
        // the first request and unlocks it on the next.
        bool unlock{false};
        QObject::connect(f.model.get(), &WalletModel::requireUnlock, [&] {
            ++asked;
            if (unlock) f.wallet->locked = false;
        });
        QCOMPARE(table.addAddress("R", "x", "", OutputType::BECH32), QString());
        QCOMPARE(table.editOutcome(), AddressTableModel::UnlockFailed);
        QCOMPARE(asked, 1);
        // The wallet was asked for a destination once although the unlock was refused, so a locked
        // wallet does not keep the model from asking.
        QCOMPARE(f.wallet->new_destinations, size_t{1});

        unlock = true;
        QCOMPARE(table.addAddress("R", "x", "", OutputType::BECH32), AddressOf(KeyHashOf(0x66)));
        QCOMPARE(table.editOutcome(), AddressTableModel::Ok);
        QCOMPARE(asked, 2);
        // The handler unlocked the wallet for this one address, and by the time addAddress returns
        // it is locked again.
        QVERIFY(f.wallet->locked);

        // Now the wallet has no destination to give. The unlock still succeeds, so the outcome
        // must be KeyGenerationFailed and not UnlockFailed, and the wallet must end locked after
        // the failure too.
        f.wallet->next_destination.reset();
        QCOMPARE(table.addAddress("R", "x", "", OutputType::BECH32), QString());
        QCOMPARE(table.editOutcome(), AddressTableModel::KeyGenerationFailed);
        QVERIFY(f.wallet->locked);
    }

    void refusedWritesAreReported()
    {
        Fixture f;
        AddressTableModel& table{f.table()};
        QAbstractItemModelTester tester{&table, QAbstractItemModelTester::FailureReportingMode::QtTest};
        // Taken before the failures are switched on, as the state that the refused edits have to
        // leave behind.
        const QStringList before{Addresses(table)};
        f.wallet->fail_writes = true;

        QVERIFY(!table.setData(table.index(f.rowOf(Fixture::SEND_A), AddressTableModel::Label), "Alicia", Qt::EditRole));
        QCOMPARE(table.editOutcome(), AddressTableModel::WalletWriteFailed);
        QCOMPARE(table.addAddress("S", "Carol", AddressOf(Fixture::OTHER), OutputType::BECH32), QString());
        QCOMPARE(table.editOutcome(), AddressTableModel::WalletWriteFailed);

        // The new entry is written first: when it fails, the old one is never deleted.
        QVERIFY(!table.setData(table.index(f.rowOf(Fixture::SEND_A), AddressTableModel::Address), AddressOf(Fixture::OTHER), Qt::EditRole));
        QCOMPARE(table.editOutcome(), AddressTableModel::WalletWriteFailed);
        QCOMPARE(f.wallet->deletes, size_t{0});
        QCOMPARE(Addresses(table), before);
        QCOMPARE(table.labelOf(AddressOf(Fixture::SEND_A)), QString("Alice"));

        // Swaps the failing half: writes work again while deletions are refused, which is what it
        // takes to stop an address change between its two steps.
        f.wallet->fail_writes = false;
        f.wallet->fail_deletes = true;
        QVERIFY(!table.removeRows(f.rowOf(Fixture::SEND_A), 1));
        QCOMPARE(Addresses(table), before);

        // The new entry stored but the old one kept: both remain and the edit is reported refused.
        QVERIFY(!table.setData(table.index(f.rowOf(Fixture::SEND_A), AddressTableModel::Address), AddressOf(Fixture::OTHER), Qt::EditRole));
        QCOMPARE(table.editOutcome(), AddressTableModel::WalletWriteFailed);
        QCOMPARE(table.labelOf(AddressOf(Fixture::SEND_A)), QString("Alice"));
        // The new entry took the label over before the deletion failed, so both addresses carry
        // "Alice" and the rows number 4 + 1 = 5.
        QCOMPARE(table.labelOf(AddressOf(Fixture::OTHER)), QString("Alice"));
        QCOMPARE(table.rowCount(), 5);
    }
};

// The .moc include that follows is needed because the Q_OBJECT class is declared in a .cpp file.
// Without it the meta-object that Qt Test reads the slots from would have no definition.
ZELTAR_GUI_TEST(AddressTableModelTests)

#include "addresstablemodel_tests.moc"
