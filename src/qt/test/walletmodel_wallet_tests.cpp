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
#include <qt/test/descriptorwallethelper.h>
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

constexpr int HEIGHT{120};
constexpr CAmount FUNDS{1'000'000};

/**
 * A descriptor wallet with P2WPKH receiving and change keys, one confirmed coin of FUNDS in the
 * chain state, a pool that accepts its transactions and a clock a minute after the tip.
 */
struct RealWallet {
    SigningContextGuard signing;
    wallet::WalletFixture fx;
    MockTimeScope clock{std::chrono::seconds{0}};
    bilingual_str pool_error;
    std::unique_ptr<CTxMemPool> pool;
    CBlockIndex* tip{nullptr};
    std::shared_ptr<wallet::CWallet> wallet{fx.MakeWallet("gui")};
    wallet::WalletContext context;

    RealWallet()
    {
        const std::vector<CBlock> blocks{fx.test_chain.Extend(fx.test_chain.Genesis(), HEIGHT)};
        tip = fx.test_chain.Lookup(blocks.back().GetHash());
        clock.Set(std::chrono::seconds{int64_t{tip->nTime} + 60});
        {
            std::lock_guard lock{cs_main};
            ChainstateManager& chainman{fx.test_chain.chainman()};
            chainman.ResetChainstates();
            kernel::MemPoolOptions options;
            pool = std::make_unique<CTxMemPool>(options, pool_error);
            Chainstate& chainstate{chainman.InitializeChainstate(pool.get())};
            chainstate.InitCoinsDB(1 << 20, /*in_memory=*/true, /*should_wipe=*/false);
            chainstate.InitCoinsCache(1 << 20);
            chainstate.m_chain.SetTipIndex(tip);
            chainstate.CoinsTip().SetBestBlockHash(tip->GetBlockHash());
            chainman.UpdateIBDStatus();
        }
        fx.context.Mempool(*pool);

        wallet->InitWalletFlags(wallet::WALLET_FLAG_DESCRIPTORS);
        std::vector<std::byte> seed(32);
        for (size_t i{0}; i < seed.size(); ++i) seed[i] = std::byte(0x50 + i);
        CExtKey master;
        master.SetSeed(seed);
        AddActiveDescriptor(*wallet, "wpkh(" + EncodeExtKey(master) + "/84h/1h/0h/0/*)", OutputType::BECH32, /*internal=*/false);
        AddActiveDescriptor(*wallet, "wpkh(" + EncodeExtKey(master) + "/84h/1h/0h/1/*)", OutputType::BECH32, /*internal=*/true);
        std::lock_guard lock{wallet->cs_wallet};
        wallet->m_last_block_processed_height = HEIGHT;
        wallet->m_last_block_processed = tip->GetBlockHash();
        wallet->m_fallback_feerate = CFeeRate{2000};
        wallet->fBroadcastTransactions = true;
        Fund();
    }
    ~RealWallet()
    {
        wallet.reset();
        (void)fx.context.node.mempool.release();
        std::lock_guard lock{cs_main};
        fx.test_chain.chainman().ResetChainstates();
    }

    /** One confirmed coin to a receiving address, in the wallet and in the chain state. Caller holds cs_wallet. */
    void Fund()
    {
        auto dest{wallet->GetNewDestination(OutputType::BECH32, "")};
        if (!dest) qFatal("no receiving address");
        CMutableTransaction mtx;
        mtx.vin.emplace_back(wallet::Foreign(0xf0, 0));
        mtx.vout.emplace_back(FUNDS, GetScriptForDestination(*dest));
        const CTransactionRef tx{MakeTransactionRef(std::move(mtx))};
        const int height{HEIGHT - 9};
        if (!wallet->AddToWallet(tx, wallet::TxStateConfirmed{tip->GetAncestor(height)->GetBlockHash(), height, 1})) qFatal("funding not added");
        std::lock_guard lock{cs_main};
        fx.test_chain.chainstate().CoinsTip().InsertCoin(COutPoint{tx->GetHash(), 0}, Coin{tx->vout[0], height, false}, false);
    }
};

} // namespace

class WalletModelRealWalletTests : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void sendingToAnOwnAddressThenBumpingIt()
    {
        RealWallet real;
        WalletFakeNode node;
        node.tip_hash = real.tip->GetBlockHash();
        ClientModel client{node, nullptr};
        WalletModel model{wallet::MakeWalletInterface(real.context, real.wallet), client, nullptr};
        model.pollBalanceChanged();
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
        QCOMPARE(after.balance + after.unconfirmed_balance, FUNDS - tx.fee());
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
