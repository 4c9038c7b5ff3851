// The send page on a wallet whose key lives on the test signer program: the device button with
// and without "-signer", the balance's name, a device that refuses, one that signs nothing (the
// PSBT is handed out instead), and one that signs, after which the transaction is finalized and
// lands in the memory pool.
#include <qt/test/guitest.h>

#include <chainparams.h>
#include <common/args.h>
#include <common/settings.h>
#include <key_io.h>
#include <psbt.h>
#include <qt/sendcoinsdialog.h>
#include <qt/sendcoinsentry.h>
#include <qt/test/realsendpage.h>
#include <util/chaintype.h>

#include <QClipboard>
#include <QCoreApplication>
#include <QEvent>
#include <QFile>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <string>

namespace {

/** "-signer" names the test signer program while this lives, if asked to; it logs its calls. */
struct SignerProgram {
    QTemporaryDir dir;

    explicit SignerProgram(bool configured, const char* sign_mode = "sign")
    {
        qputenv("ZELTAR_TEST_SIGNER_LOG", dir.filePath("calls.jsonl").toLocal8Bit());
        qputenv("ZELTAR_TEST_SIGNER_SIGN", sign_mode);
        if (configured) globalArgs.ForceSetOption("-signer", "/usr/bin/python3 " + std::string{ZELTAR_TEST_DATA_DIR} + "/test_signer.py");
    }
    ~SignerProgram()
    {
        for (const char* name : {"ZELTAR_TEST_SIGNER_LOG", "ZELTAR_TEST_SIGNER_SIGN"}) qunsetenv(name);
        globalArgs.WithSettingsStore([](common::SettingsStore& store) { store.forced_values.erase("signer"); });
    }
    int signCalls() const
    {
        QFile log{dir.filePath("calls.jsonl")};
        if (!log.open(QIODevice::ReadOnly)) return 0;
        return static_cast<int>(log.readAll().count("signtx"));
    }
};

const CTxDestination OUTSIDE{WitnessV0KeyHash{uint160{std::vector<unsigned char>(20, 0x71)}}};

} // namespace

class SendCoinsSignerTests : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { SelectChainParams(ChainType::REGTEST); }

    void deviceButtonNeedsTheSignerProgram()
    {
        for (const bool configured : {false, true}) {
            SignerProgram program{configured};
            RealSendPage f{RealWallet::Keys::DEVICE};
            auto* send{f.page->findChild<QPushButton*>("sendButton")};
            QCOMPARE(send->text(), QString{"Sign on device"});
            QCOMPARE(send->isEnabled(), configured);
            QCOMPARE(send->toolTip(), configured ? QString{"Connect your hardware wallet first."} : QString{"Set external signer script path in Options -> Wallet"});
            QCOMPARE(f.page->findChild<QLabel*>("labelBalanceName")->text(), QString{"External balance:"});
            QCOMPARE(f.page->findChild<QLabel*>("labelBalance")->text(), ZeltarUnits::formatAmountWithUnit(ZeltarUnit::ZLT, RealWallet::FUNDS));
        }
    }

    void deviceSignsOrRefuses()
    {
        struct Case {
            const char* sign_mode;
            QString critical;
            bool offered;
            bool sent;
        };
        const Case cases[]{
            {"fail", "External signer failure|External signer failure", false, false},
            {"unsigned", "", true, false},
            {"sign", "", false, true},
        };
        for (const Case& c : cases) {
            SignerProgram program{/*configured=*/true, c.sign_mode};
            RealSendPage f{RealWallet::Keys::DEVICE};
            // The whole balance, the fee taken from it: the device wallet has no change key.
            SendCoinsRecipient recipient;
            recipient.address = QString::fromStdString(EncodeDestination(OUTSIDE));
            QVERIFY(f.page->acceptPaymentRequest(recipient));
            auto* row{f.page->findChild<SendCoinsEntry*>()};
            row->findChild<QPushButton*>("useAvailableBalanceButton")->click();
            QVERIFY(row->getValue().subtractFeeFromAmount);
            QCOMPARE(row->getValue().amount, RealWallet::FUNDS);

            DeviceSendAnswers answers;
            DialogRecorder boxes{answers.answer()};
            QSignalSpy sent{f.page.get(), &SendCoinsDialog::coinsSent};
            f.page->findChild<QPushButton*>("sendButton")->click();
            QCOMPARE(answers.confirmations, 1);
            QCOMPARE(program.signCalls(), 1);
            QCOMPARE(answers.critical, c.critical);
            QCOMPARE(answers.offered, c.offered);
            QCOMPARE(sent.count(), c.sent ? 1 : 0);
            // Rows taken out by the clear wait for their deletion.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            const QList<SendCoinsEntry*> rows{f.page->findChildren<SendCoinsEntry*>()};
            QCOMPARE(rows.size(), 1);
            if (!c.sent) {
                QCOMPARE(f.real.pool->size(), size_t{0});
                // A refusal keeps the row for another try; a handed-out PSBT clears it.
                QCOMPARE(rows[0]->isClear(), c.offered);
                if (c.offered) {
                    PartiallySignedTransaction psbt;
                    std::string error;
                    QVERIFY(DecodeBase64PSBT(psbt, QGuiApplication::clipboard()->text().toStdString(), error));
                    QVERIFY(psbt.inputs[0].partial_sigs.empty());
                    QCOMPARE(psbt.tx->vout[0].scriptPubKey, GetScriptForDestination(OUTSIDE));
                } else {
                    QCOMPARE(rows[0]->getValue().address, recipient.address);
                }
                continue;
            }
            // Finalized from the device's signature and broadcast: in the pool and in the wallet, spending the device's coin.
            const Txid txid{sent[0][0].value<Txid>()};
            QVERIFY(f.real.pool->exists(txid));
            const CTransactionRef tx{f.real.pool->get(txid)};
            QCOMPARE(tx->vin.size(), size_t{1});
            QCOMPARE(tx->vin[0].scriptWitness.stack.size(), size_t{2});
            QCOMPARE(tx->vout.size(), size_t{1});
            QCOMPARE(tx->vout[0].scriptPubKey, GetScriptForDestination(OUTSIDE));
            QVERIFY(f.model->wallet().getTx(txid));
            QVERIFY(rows[0]->isClear());
        }
    }
};

ZELTAR_GUI_TEST(SendCoinsSignerTests)
#include "sendcoinsdialog_signer_tests.moc"
