// A descriptor wallet on a regtest chain state with a real memory pool, for the GUI tests that
// run the wallet model over a real wallet's handle: P2WPKH receiving and change keys, one
// confirmed coin of REAL_WALLET_FUNDS and a clock a minute after the tip; or the same on a watch-only
// copy of the keys, or on the test signer program's device key. GUI thread.
#ifndef ZELTAR_QT_TEST_REALWALLETFIXTURE_H
#define ZELTAR_QT_TEST_REALWALLETFIXTURE_H

#include <kernel/mempool_options.h>
#include <policy/feerate.h>
#include <qt/clientmodel.h>
#include <qt/test/descriptorwallethelper.h>
#include <qt/test/walletmodelfixture.h>
#include <qt/walletmodel.h>
#include <key.h>
#include <key_io.h>
#include <script/descriptor.h>
#include <test/util/mock_time.h>
#include <test/util/wallet_fixture.h>
#include <test/wallet/wallet_tx_records.h>
#include <txmempool.h>
#include <validation.h>
#include <wallet/context.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/transaction.h>
#include <wallet/wallet.h>

#include <QtGlobal>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

inline constexpr int REAL_WALLET_HEIGHT{120};
inline constexpr CAmount REAL_WALLET_FUNDS{1'000'000};

/**
 * A descriptor wallet with P2WPKH receiving and change keys, one confirmed coin of REAL_WALLET_FUNDS in the
 * chain state, a pool that accepts its transactions and a clock a minute after the tip.
 */
struct RealWallet {
    static constexpr int HEIGHT{REAL_WALLET_HEIGHT};
    static constexpr CAmount FUNDS{REAL_WALLET_FUNDS};

    SigningContextGuard signing;
    wallet::WalletFixture fx;
    MockTimeScope clock{std::chrono::seconds{0}};
    bilingual_str pool_error;
    std::unique_ptr<CTxMemPool> pool;
    /** The chain's blocks above the genesis block; only their headers are indexed until StoreBlocks. */
    std::vector<CBlock> blocks;
    CBlockIndex* tip{nullptr};
    std::shared_ptr<wallet::CWallet> wallet{fx.MakeWallet("gui")};
    wallet::WalletContext context;

    /** WATCH_ONLY: the same keys as public keys only, so the wallet builds but cannot sign. DEVICE: the test signer's one key, without change keys. */
    enum class Keys { OWN, WATCH_ONLY, DEVICE };

    explicit RealWallet(bool watch_only = false) : RealWallet{watch_only ? Keys::WATCH_ONLY : Keys::OWN} {}
    explicit RealWallet(Keys keys)
    {
        blocks = fx.test_chain.Extend(fx.test_chain.Genesis(), REAL_WALLET_HEIGHT);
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

        std::vector<std::byte> seed(32);
        for (size_t i{0}; i < seed.size(); ++i) seed[i] = std::byte(0x50 + i);
        CExtKey master;
        master.SetSeed(seed);
        CTxDestination funded;
        if (keys == Keys::DEVICE) {
            wallet->InitWalletFlags(wallet::WALLET_FLAG_DESCRIPTORS | wallet::WALLET_FLAG_EXTERNAL_SIGNER | wallet::WALLET_FLAG_DISABLE_PRIVATE_KEYS |
                                    wallet::WALLET_FLAG_BLANK);
            funded = AddTestSignerDescriptor(*wallet);
        } else if (keys == Keys::WATCH_ONLY) {
            wallet->InitWalletFlags(wallet::WALLET_FLAG_DESCRIPTORS | wallet::WALLET_FLAG_DISABLE_PRIVATE_KEYS);
            CExtKey purpose, coin, account;
            if (!master.Derive(purpose, 84 | 0x80000000) || !purpose.Derive(coin, 1 | 0x80000000) || !coin.Derive(account, 0x80000000)) qFatal("no account key");
            const std::string xpub{EncodeExtPubKey(account.Neuter())};
            AddActive("wpkh(" + xpub + "/0/*)", /*internal=*/false);
            AddActive("wpkh(" + xpub + "/1/*)", /*internal=*/true);
        } else {
            wallet->InitWalletFlags(wallet::WALLET_FLAG_DESCRIPTORS);
            AddActive("wpkh(" + EncodeExtKey(master) + "/84h/1h/0h/0/*)", /*internal=*/false);
            AddActive("wpkh(" + EncodeExtKey(master) + "/84h/1h/0h/1/*)", /*internal=*/true);
        }
        std::lock_guard lock{wallet->cs_wallet};
        wallet->m_last_block_processed_height = REAL_WALLET_HEIGHT;
        wallet->m_last_block_processed = tip->GetBlockHash();
        wallet->m_fallback_feerate = CFeeRate{2000};
        wallet->fBroadcastTransactions = true;
        if (keys != Keys::DEVICE) {
            auto dest{wallet->GetNewDestination(OutputType::BECH32, "")};
            if (!dest) qFatal("no receiving address");
            funded = *dest;
        }
        Fund(funded, REAL_WALLET_FUNDS, 0xf0);
    }
    ~RealWallet()
    {
        wallet.reset();
        (void)fx.context.node.mempool.release();
        std::lock_guard lock{cs_main};
        fx.test_chain.chainman().ResetChainstates();
    }

    /** Writes the chain's blocks to the block files, so that a scan can read them. */
    void StoreBlocks()
    {
        for (const CBlock& block : blocks) fx.test_chain.StoreBlock(block, *fx.test_chain.Lookup(block.GetHash()));
    }

    void AddActive(const std::string& text, bool internal) { AddActiveDescriptor(*wallet, text, OutputType::BECH32, internal); }

    /** One confirmed coin, nine blocks deep, in the wallet and in the chain state; tag tells funding transactions apart. Caller holds cs_wallet. */
    COutPoint Fund(const CTxDestination& dest, CAmount amount, unsigned char tag)
    {
        CMutableTransaction mtx;
        mtx.vin.emplace_back(wallet::Foreign(tag, 0));
        mtx.vout.emplace_back(amount, GetScriptForDestination(dest));
        const CTransactionRef tx{MakeTransactionRef(std::move(mtx))};
        const int height{REAL_WALLET_HEIGHT - 9};
        if (!wallet->AddToWallet(tx, wallet::TxStateConfirmed{tip->GetAncestor(height)->GetBlockHash(), height, 1})) qFatal("funding not added");
        std::lock_guard lock{cs_main};
        fx.test_chain.chainstate().CoinsTip().InsertCoin(COutPoint{tx->GetHash(), 0}, Coin{tx->vout[0], height, false}, false);
        return COutPoint{tx->GetHash(), 0};
    }
};

/** The wallet model over the real wallet's handle, polled once, with a client model over a fake node at the wallet's tip. */
struct RealWalletModel {
    RealWallet real;
    WalletFakeNode node;
    std::unique_ptr<ClientModel> client;
    std::unique_ptr<WalletModel> model;

    RealWalletModel()
    {
        node.tip_hash = real.tip->GetBlockHash();
        client = std::make_unique<ClientModel>(node, nullptr);
        model = std::make_unique<WalletModel>(wallet::MakeWalletInterface(real.context, real.wallet), *client, nullptr);
        model->pollBalanceChanged();
    }
    ~RealWalletModel() { model.reset(); }
};

#endif // ZELTAR_QT_TEST_REALWALLETFIXTURE_H
