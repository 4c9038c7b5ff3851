// The address book flows on a real descriptor wallet's handle: the load, label and address edits,
// removal and additions arrive as the wallet's own notifications during the calls, and a wallet
// whose file refuses writes is reported and keeps every entry.
#include <qt/test/guitest.h>

#include <interfaces/wallet.h>
#include <key.h>
#include <key_io.h>
#include <qt/addresstablemodel.h>
#include <qt/clientmodel.h>
#include <qt/test/addressbookfixture.h>
#include <qt/test/descriptorwallethelper.h>
#include <qt/test/walletmodelfixture.h>
#include <qt/walletmodel.h>
#include <test/util/wallet_fixture.h>
#include <wallet/context.h>
#include <wallet/wallet.h>

#include <QAbstractItemModelTester>
#include <QTest>

#include <memory>
#include <string>
#include <vector>

namespace {

/** A descriptor wallet with P2WPKH receiving keys and a sending contact and a refund entry in its book. */
struct RealBook {
    SigningContextGuard signing;
    wallet::WalletFixture fx;
    std::shared_ptr<wallet::CWallet> wallet{fx.MakeWallet("book")};
    wallet::WalletContext context;

    RealBook()
    {
        wallet->InitWalletFlags(wallet::WALLET_FLAG_DESCRIPTORS);
        std::vector<std::byte> seed(32);
        for (size_t i{0}; i < seed.size(); ++i) seed[i] = std::byte(0x30 + i);
        CExtKey master;
        master.SetSeed(seed);
        AddActiveDescriptor(*wallet, "wpkh(" + EncodeExtKey(master) + "/84h/1h/0h/0/*)", OutputType::BECH32, /*internal=*/false);
        std::lock_guard lock{wallet->cs_wallet};
        if (!wallet->StoreAddressBookEntry(AddressBookFixture::SEND_A, "Alice", wallet::AddressPurpose::Send) ||
            !wallet->StoreAddressBookEntry(AddressBookFixture::REFUND, "refund", wallet::AddressPurpose::Refund)) {
            qFatal("address book not written");
        }
    }
};

} // namespace

class AddressTableRealWalletTests : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void flowsOnARealWallet()
    {
        RealBook real;
        WalletFakeNode node;
        ClientModel client{node, nullptr};
        {
            WalletModel model{wallet::MakeWalletInterface(real.context, real.wallet), client, nullptr};
            AddressTableModel& table{*model.addressTableModel()};
            QAbstractItemModelTester tester{&table, QAbstractItemModelTester::FailureReportingMode::QtTest};
            const QString alice{AddressOf(AddressBookFixture::SEND_A)};
            const QString other{AddressOf(AddressBookFixture::OTHER)};
            QCOMPARE(table.rowCount(), 2);
            QCOMPARE(table.index(table.rowOf(alice), 0).data(AddressTableModel::RowTypeRole).toString(), QString("S"));
            QVERIFY(!table.index(table.rowOf(AddressOf(AddressBookFixture::REFUND)), 0).data(AddressTableModel::RowTypeRole).isValid());

            // Each change is back in the rows when the call returns.
            QVERIFY(table.setData(table.index(table.rowOf(alice), AddressTableModel::Label), "Alicia", Qt::EditRole));
            QCOMPARE(table.index(table.rowOf(alice), 0).data().toString(), QString("Alicia"));
            QVERIFY(table.setData(table.index(table.rowOf(alice), AddressTableModel::Address), other, Qt::EditRole));
            QCOMPARE(table.rowOf(alice), -1);
            QCOMPARE(table.index(table.rowOf(other), 0).data().toString(), QString("Alicia"));
            QCOMPARE(table.addAddress("S", "Alice", alice, OutputType::BECH32), alice);
            QCOMPARE(table.rowCount(), 3);

            const QString mine{table.addAddress("R", "Mine", "", OutputType::BECH32)};
            QVERIFY(!mine.isEmpty());
            QCOMPARE(table.editOutcome(), AddressTableModel::Ok);
            QCOMPARE(table.index(table.rowOf(mine), 0).data(AddressTableModel::RowTypeRole).toString(), QString("R"));
            QVERIFY(!table.removeRows(table.rowOf(mine), 1));
            QVERIFY(table.removeRows(table.rowOf(AddressOf(AddressBookFixture::REFUND)), 1));
            QCOMPARE(table.rowCount(), 3);

            // The file refuses writes: every edit is refused and the rows stay. (The wallet keeps a
            // refused change in memory without a notification; the file is what counts, below.)
            wallet::WalletFixture::SetWritesFail(*real.wallet, true);
            const auto rows{[&] {
                QStringList texts;
                for (int row{0}; row < table.rowCount(); ++row) texts.append(table.index(row, 0).data().toString() + " " + table.index(row, 1).data().toString());
                return texts;
            }};
            const QStringList rows_before{rows()};
            QVERIFY(!table.setData(table.index(table.rowOf(alice), AddressTableModel::Label), "Al", Qt::EditRole));
            QCOMPARE(table.editOutcome(), AddressTableModel::WalletWriteFailed);
            QCOMPARE(table.addAddress("S", "Carol", AddressOf(AddressBookFixture::SEND_B), OutputType::BECH32), QString());
            QCOMPARE(table.editOutcome(), AddressTableModel::WalletWriteFailed);
            QVERIFY(!table.setData(table.index(table.rowOf(alice), AddressTableModel::Address), AddressOf(KeyHashOf(0x77)), Qt::EditRole));
            QCOMPARE(table.editOutcome(), AddressTableModel::WalletWriteFailed);
            QVERIFY(!table.removeRows(table.rowOf(alice), 1));
            QCOMPARE(rows(), rows_before);
            wallet::WalletFixture::SetWritesFail(*real.wallet, false);
        }
        client.stopNotifications();

        // What the file holds matches what the rows showed.
        real.fx.Reload(real.wallet);
        std::lock_guard lock{real.wallet->cs_wallet};
        const auto& book{real.wallet->m_address_book};
        QCOMPARE(book.at(AddressBookFixture::SEND_A).m_label, std::optional<std::string>{"Alice"});
        QCOMPARE(book.at(AddressBookFixture::OTHER).m_label, std::optional<std::string>{"Alicia"});
        for (const CTxDestination& gone : {AddressBookFixture::REFUND, AddressBookFixture::SEND_B, KeyHashOf(0x77)}) QVERIFY(!book.contains(gone));
    }
};

ZELTAR_GUI_TEST(AddressTableRealWalletTests)

#include "addresstablemodel_wallet_tests.moc"
