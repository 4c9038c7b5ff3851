// The receive page on a real descriptor wallet with keys of all four address types: the offered
// types, a request kept in the wallet's file and read back after a reload, its removal, and a
// request the wallet's file refuses to take; and "&Verify" on a wallet of the test signing device.
#include <qt/test/guitest.h>

#include <common/args.h>
#include <common/settings.h>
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
#include <script/descriptor.h>
#include <test/util/wallet_fixture.h>
#include <crypto/hex_base.h>
#include <util/strencodings.h>
#include <wallet/context.h>
#include <wallet/external_signer_scriptpubkeyman.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>

#include <QComboBox>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

/** A descriptor wallet whose receiving keys come in every type; bech32 is its default. */
struct ReceivingWallet {
    // Members are built in declaration order and destroyed in reverse, so this guard exists before
    // the first key is made and outlives the wallet declared below it.
    SigningContextGuard signing;
    wallet::WalletFixture fx;
    std::shared_ptr<wallet::CWallet> wallet{fx.MakeWallet("receiving")};
    wallet::WalletContext context;

    ReceivingWallet()
    {
        wallet->InitWalletFlags(wallet::WALLET_FLAG_DESCRIPTORS);
        std::vector<std::byte> seed(32);
        // The seed is fixed, bytes 0x51 up to 0x70 (0x51 + 31), so each run derives the same keys
        // and addresses.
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

/** A wallet whose one key lives on the test signer program, which "-signer" names while it lives. */
struct SignerWallet {
    SigningContextGuard signing;
    wallet::WalletFixture fx;
    std::shared_ptr<wallet::CWallet> wallet{fx.MakeWallet("signer")};
    wallet::WalletContext context;
    QTemporaryDir dir;
    CTxDestination device_dest;

    SignerWallet()
    {
        wallet->InitWalletFlags(wallet::WALLET_FLAG_DESCRIPTORS | wallet::WALLET_FLAG_EXTERNAL_SIGNER | wallet::WALLET_FLAG_DISABLE_PRIVATE_KEYS |
                                wallet::WALLET_FLAG_BLANK);
        device_dest = AddTestSignerDescriptor(*wallet);
        // The signer runs as a child process and inherits this environment, which is how it learns
        // where to write its log. The path lies in the temporary directory, which goes away with
        // this struct.
        qputenv("ZELTAR_TEST_SIGNER_LOG", logPath().toLocal8Bit());
        globalArgs.ForceSetOption("-signer", "/usr/bin/python3 " QT_TESTCASE_SOURCEDIR "/../../test/data/test_signer.py");
    }
    // The environment and the global arguments belong to the process, so they are undone here or a
    // later test would still see a signer. The address variable is set by the test, not by the
    // constructor, yet is cleared here too. The settings key has no leading dash.
    ~SignerWallet()
    {
        for (const char* name : {"ZELTAR_TEST_SIGNER_LOG", "ZELTAR_TEST_SIGNER_ADDRESS"}) qunsetenv(name);
        globalArgs.WithSettingsStore([](common::SettingsStore& store) { store.forced_values.erase("signer"); });
    }
    QString logPath() const { return dir.filePath("calls.jsonl"); }
    /** The signer program's "displayaddress" runs so far. */
    int displayCalls() const
    {
        // A log that cannot be opened counts as no runs, which covers the time before the signer
        // first writes it. Otherwise the count covers the whole file, so it grows from click to
        // click and does not start again.
        QFile log{logPath()};
        if (!log.open(QIODevice::ReadOnly)) return 0;
        return static_cast<int>(log.readAll().count("displayaddress"));
    }
};

// The receive page on top of a real wallet, with fake nodes below the options and client models.
// The member order matters: each model is built after what it points to, and the page comes last
// so that it is destroyed before the model it shows.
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
    // A destructor body runs before the members are destroyed, so notifications stop while the
    // node, the models and the page still exist.
    ~RealPage() { client.stopNotifications(); }
    RecentRequestsTableModel& requests() { return *model.recentRequestsTableModel(); }
    template <typename T>
    T* get(const char* name)
    {
        // The lookup goes by object name and type and gives null when nothing matches. Callers use
        // the result unchecked, so renaming a widget in the form breaks them.
        return page.findChild<T*>(name);
    }
};

} // namespace

class ReceiveCoinsRealWalletTests : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void verifyAsksTheSigningDevice();

    // Three pages are opened in turn on one wallet: the first creates the request, the second
    // reads it back and removes it, the third finds it gone. The first two sit in their own blocks
    // so that their models are destroyed before the wallet is reloaded.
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
            // Index 3 is the last of the four types. The Taproot check on the resulting address
            // below proves that the choice reached the wallet.
            types->setCurrentIndex(3);
            p.get<QLineEdit>("reqLabel")->setText("Rent");
            p.get<ZeltarAmountField>("reqAmount")->setValue(150);
            p.get<QLineEdit>("reqMessage")->setText("for May");
            DialogRecorder boxes;
            QTest::mouseClick(p.get<QPushButton>("receiveButton"), Qt::LeftButton);
            // The window showing the new request is not counted as a box; it is looked for as a
            // child of the page instead.
            QCOMPARE(boxes.count(), size_t{0});
            QCOMPARE(p.page.findChildren<ReceiveRequestDialog*>().size(), 1);
            QCOMPARE(p.requests().rowCount(), 1);
            address = p.requests().entryAt(0).recipient.address;
            QVERIFY(std::holds_alternative<WitnessV1Taproot>(DecodeDestination(address.toStdString())));
            QCOMPARE(p.model.addressTableModel()->labelOf(address), QString("Rent"));

            // The file refuses writes once the new address is in the book: the request is reported unsaved.
            auto refuse_after_label{real.wallet->AddressBookChanged.connect(
                [&](const CTxDestination&, const std::string&, bool, wallet::AddressPurpose, ChangeType) {
                    // Writes are made to fail from inside the signal, not before the click, so the
                    // new address and its label are stored first and the failure hits the request
                    // that follows.
                    wallet::WalletFixture::SetWritesFail(*real.wallet, true);
                })};
            DialogRecorder refusal;
            QTest::mouseClick(p.get<QPushButton>("receiveButton"), Qt::LeftButton);
            // The handler goes first; while connected, a further address book change would switch
            // the failure on again after the next line has cleared it.
            refuse_after_label.disconnect();
            wallet::WalletFixture::SetWritesFail(*real.wallet, false);
            QStringList texts;
            for (const DialogRecorder::Record& record : refusal.records()) texts.append(record.text);
            QCOMPARE(texts, QStringList{"The payment request could not be saved in the wallet."});
            // The refused request left no trace: the table and the wallet both still hold just the
            // first one.
            QCOMPARE(p.requests().rowCount(), 1);
            QCOMPARE(p.model.wallet().listReceiveRequests().size(), size_t{1});
        }

        real.fx.Reload(real.wallet);
        {
            RealPage p{real};
            QCOMPARE(p.requests().rowCount(), 1);
            const ReceiveRequestEntry& entry{p.requests().entryAt(0)};
            // The first request has id 1, and it comes back from the file with the id it was
            // given.
            QCOMPARE(entry.id, int64_t{1});
            QCOMPARE(entry.recipient.address, address);
            QCOMPARE(entry.recipient.label, QString("Rent"));
            QCOMPARE(entry.recipient.amount, CAmount{150});
            QCOMPARE(entry.recipient.message, QString("for May"));
            // The entry may refer to the table's own storage, so the removal comes after its last
            // use. Whether the removal reached the file shows after the next reload.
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

// The request window is opened directly, without the receive page. The signer reads its address
// variable on each run, so changing it between two clicks gives first a matching and then a
// differing answer.
void ReceiveCoinsRealWalletTests::verifyAsksTheSigningDevice()
{
    SignerWallet real;
    WalletFakeNode options_node;
    OptionsModel options{options_node};
    WalletFakeNode node;
    ClientModel client{node, &options};
    {
        WalletModel model{wallet::MakeWalletInterface(real.context, real.wallet), client, nullptr};
        SendCoinsRecipient info;
        info.address = QString::fromStdString(EncodeDestination(real.device_dest));
        ReceiveRequestDialog dialog;
        dialog.setModel(&model);
        dialog.setRequest(info);
        auto* verify{dialog.findChild<QPushButton*>("btnVerify")};
        // isHidden() tells whether the button itself was hidden, so the check does not depend on
        // the window being on screen, as isVisible() would.
        QVERIFY(!verify->isHidden());

        // The device echoes the address it was given: nothing to report.
        qputenv("ZELTAR_TEST_SIGNER_ADDRESS", info.address.toLocal8Bit());
        DialogRecorder boxes;
        QTest::mouseClick(verify, Qt::LeftButton);
        // Without this count the test would also pass if the click ran nothing, since no box
        // appears in that case either.
        QCOMPARE(real.displayCalls(), 1);
        QCOMPARE(boxes.count(), size_t{0});

        // It shows another one: the wallet model reports it, the dialog stays.
        qputenv("ZELTAR_TEST_SIGNER_ADDRESS", "bcrt1qnotthesameaddress");
        QTest::mouseClick(verify, Qt::LeftButton);
        QCOMPARE(real.displayCalls(), 2);
        // The same recorder saw no box after the first click, so this one belongs to the second.
        QCOMPARE(boxes.count(), size_t{1});
        QCOMPARE(boxes.records()[0].title, QString("Signer error"));
    }
    client.stopNotifications();
}

ZELTAR_GUI_TEST(ReceiveCoinsRealWalletTests)
#include "receivecoinsdialog_wallet_tests.moc"
