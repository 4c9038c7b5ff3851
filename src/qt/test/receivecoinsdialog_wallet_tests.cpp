// The receive page on a real descriptor wallet with keys of all four address types: the offered
// types, a request kept in the wallet's file and read back after a reload, its removal, and a
// request the wallet's file refuses to take.
#include <qt/test/guitest.h>

#include <interfaces/wallet.h>
#include <key.h>
#include <key_io.h>
#include <qt/addresstablemodel.h>
#include <qt/clientmodel.h>
#include <qt/optionsmodel.h>
#include <qt/receivecoinsdialog.h>
#include <qt/receiverequestdialog.h>
#include <qt/recentrequeststablemodel.h>
#include <qt/test/descriptorwallethelper.h>
#include <qt/test/walletmodelfixture.h>
#include <qt/walletmodel.h>
#include <qt/zeltaramountfield.h>
#include <test/util/wallet_fixture.h>
#include <wallet/context.h>
#include <wallet/wallet.h>

#include <QComboBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QTest>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

/** A descriptor wallet whose receiving keys come in every type; bech32 is its default. */
struct ReceivingWallet {
    SigningContextGuard signing;
    wallet::WalletFixture fx;
    std::shared_ptr<wallet::CWallet> wallet{fx.MakeWallet("receiving")};
    wallet::WalletContext context;

    ReceivingWallet()
    {
        wallet->InitWalletFlags(wallet::WALLET_FLAG_DESCRIPTORS);
        std::vector<std::byte> seed(32);
        for (size_t i{0}; i < seed.size(); ++i) seed[i] = std::byte(0x51 + i);
        CExtKey master;
        master.SetSeed(seed);
        const std::string xprv{EncodeExtKey(master)};
        for (const auto& [text, type] : std::vector<std::pair<std::string, OutputType>>{{"pkh(" + xprv + "/44h/1h/0h/0/*)", OutputType::LEGACY},
                                                                                         {"sh(wpkh(" + xprv + "/49h/1h/0h/0/*))", OutputType::P2SH_SEGWIT},
                                                                                         {"wpkh(" + xprv + "/84h/1h/0h/0/*)", OutputType::BECH32},
                                                                                         {"tr(" + xprv + "/86h/1h/0h/0/*)", OutputType::BECH32M}}) {
            AddActiveDescriptor(*wallet, text, type, /*internal=*/false);
        }
    }
};

struct RealPage {
    WalletFakeNode options_node;
    OptionsModel options{options_node};
    WalletFakeNode node;
    ClientModel client{node, &options};
    WalletModel model;
    ReceiveCoinsDialog page{nullptr};

    explicit RealPage(ReceivingWallet& real) : model{wallet::MakeWalletInterface(real.context, real.wallet), client, nullptr}
    {
        page.setModel(&model);
    }
    ~RealPage() { client.stopNotifications(); }
    RecentRequestsTableModel& requests() { return *model.recentRequestsTableModel(); }
    template <typename T>
    T* get(const char* name)
    {
        return page.findChild<T*>(name);
    }
};

} // namespace

class ReceiveCoinsRealWalletTests : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void requestsAreKeptInTheWalletFile()
    {
        ReceivingWallet real;
        QString address;
        {
            RealPage p{real};
            auto* types{p.get<QComboBox>("addressType")};
            QCOMPARE(types->count(), 4);
            QCOMPARE(types->currentText(), QString("Bech32 (SegWit)"));
            QVERIFY(p.get<QPushButton>("receiveButton")->isEnabled());
            types->setCurrentIndex(3);
            p.get<QLineEdit>("reqLabel")->setText("Rent");
            p.get<ZeltarAmountField>("reqAmount")->setValue(150);
            p.get<QLineEdit>("reqMessage")->setText("for May");
            DialogRecorder boxes;
            QTest::mouseClick(p.get<QPushButton>("receiveButton"), Qt::LeftButton);
            QCOMPARE(boxes.count(), size_t{0});
            QCOMPARE(p.page.findChildren<ReceiveRequestDialog*>().size(), 1);
            QCOMPARE(p.requests().rowCount(), 1);
            address = p.requests().entryAt(0).recipient.address;
            QVERIFY(std::holds_alternative<WitnessV1Taproot>(DecodeDestination(address.toStdString())));
            QCOMPARE(p.model.addressTableModel()->labelOf(address), QString("Rent"));

            // The file refuses writes once the new address is in the book: the request is reported unsaved.
            auto refuse_after_label{real.wallet->AddressBookChanged.connect(
                [&](const CTxDestination&, const std::string&, bool, wallet::AddressPurpose, ChangeType) {
                    wallet::WalletFixture::SetWritesFail(*real.wallet, true);
                })};
            DialogRecorder refusal;
            QTest::mouseClick(p.get<QPushButton>("receiveButton"), Qt::LeftButton);
            refuse_after_label.disconnect();
            wallet::WalletFixture::SetWritesFail(*real.wallet, false);
            QStringList texts;
            for (const DialogRecorder::Record& record : refusal.records()) texts.append(record.text);
            QCOMPARE(texts, QStringList{"The payment request could not be saved in the wallet."});
            QCOMPARE(p.requests().rowCount(), 1);
            QCOMPARE(p.model.wallet().listReceiveRequests().size(), size_t{1});
        }

        real.fx.Reload(real.wallet);
        {
            RealPage p{real};
            QCOMPARE(p.requests().rowCount(), 1);
            const ReceiveRequestEntry& entry{p.requests().entryAt(0)};
            QCOMPARE(entry.id, int64_t{1});
            QCOMPARE(entry.recipient.address, address);
            QCOMPARE(entry.recipient.label, QString("Rent"));
            QCOMPARE(entry.recipient.amount, CAmount{150});
            QCOMPARE(entry.recipient.message, QString("for May"));
            QVERIFY(p.requests().removeRows(0, 1));
        }

        real.fx.Reload(real.wallet);
        // The reloaded wallet holds the records without the keys: it has no address to give.
        RealPage p{real};
        QCOMPARE(p.requests().rowCount(), 0);
        QVERIFY(p.model.wallet().listReceiveRequests().empty());
        QVERIFY(!p.get<QPushButton>("receiveButton")->isEnabled());
    }
};

ZELTAR_GUI_TEST(ReceiveCoinsRealWalletTests)
#include "receivecoinsdialog_wallet_tests.moc"
