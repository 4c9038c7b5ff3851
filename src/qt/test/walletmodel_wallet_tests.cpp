// The wallet model over a real descriptor wallet's handle on a regtest chain state with a real
// memory pool: a payment to an own address is committed, announced and shown in the balances at
// once, and bumping it replaces it in the pool and in the wallet.
#include <qt/test/guitest.h>

#include <interfaces/wallet.h>
#include <kernel/mempool_options.h>
#include <key.h>
#include <key_io.h>
#include <policy/feerate.h>
#include <qt/pendingtransaction.h>
#include <qt/test/realwalletfixture.h>
#include <qt/test/walletmodelfixture.h>
#include <qt/walletmodel.h>
#include <test/util/mock_time.h>
#include <test/util/wallet_fixture.h>
#include <test/wallet/wallet_tx_records.h>
#include <txmempool.h>
#include <validation.h>
#include <wallet/coincontrol.h>
#include <wallet/context.h>
#include <wallet/transaction.h>
#include <wallet/wallet.h>

#include <QMessageBox>
#include <QSignalSpy>
#include <QTest>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr CAmount FUNDS{REAL_WALLET_FUNDS};

} // namespace

class WalletModelRealWalletTests : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void sendingToAnOwnAddressThenBumpingIt()
    {
        RealWalletModel fixture;
        RealWallet& real{fixture.real};
        WalletModel& model{*fixture.model};
        QCOMPARE(model.cachedBalances().balance, FUNDS);

        auto own{model.wallet().getNewDestination(OutputType::BECH32, "to myself")};
        QVERIFY(own);
        SendCoinsRecipient recipient;
        recipient.address = QString::fromStdString(EncodeDestination(*own));
        recipient.label = "to myself";
        recipient.amount = 250'000;
        PendingTransaction tx{{recipient}};
        QSignalSpy messages{&model, &WalletModel::message};
        QCOMPARE(model.prepareTransaction(tx, wallet::CCoinControl{}).status, WalletModel::OK);
        QVERIFY(tx.fee() > 0);

        QSignalSpy sent{&model, &WalletModel::coinsSent};
        QSignalSpy changed{&model, &WalletModel::balanceChanged};
        QVERIFY(model.sendCoins(tx));
        QCOMPARE(messages.count(), 0);
        const Txid old_txid{tx.transaction()->GetHash()};
        QVERIFY(real.pool->exists(old_txid));
        QCOMPARE(sent.count(), 1);
        // Before any poll: the model shows what the wallet now says, the fee gone.
        QCOMPARE(changed.count(), 1);
        const interfaces::WalletBalances after{model.wallet().getBalances()};
        QCOMPARE(model.cachedBalances(), after);
        QCOMPARE(after.balance + after.unconfirmed_balance, RealWallet::FUNDS - tx.fee());
        std::string label;
        QVERIFY(model.wallet().getAddressEntry(*own, &label, nullptr));
        QCOMPARE(label, std::string{"to myself"});

        DialogRecorder boxes{[](QDialog& dialog) { return dialog.windowTitle() == "Confirm fee bump" ? int(QMessageBox::Yes) : int(QMessageBox::Ok); }};
        Txid new_txid;
        QVERIFY(model.bumpFee(old_txid, new_txid));
        QCOMPARE(boxes.count(), size_t{1});
        QVERIFY(!new_txid.IsNull());
        QVERIFY(new_txid != old_txid);
        QVERIFY(real.pool->exists(new_txid));
        QVERIFY(!real.pool->exists(old_txid));
        const interfaces::WalletTxSummary replaced{model.wallet().getWalletTx(old_txid)};
        QCOMPARE(replaced.values.count("replaced_by_txid"), size_t{1});
        QCOMPARE(replaced.values.at("replaced_by_txid"), new_txid.ToString());
    }
};

ZELTAR_GUI_TEST(WalletModelRealWalletTests)

#include "walletmodel_wallet_tests.moc"
