// A real descriptor wallet for the GUI tests: P2WPKH receiving and change keys, one confirmed coin
// in a regtest chain state, a pool that accepts its transactions and a clock a minute after the
// tip. One at a time per process (it owns the chain state); GUI thread only.
#ifndef ZELTAR_QT_TEST_REALWALLET_H
#define ZELTAR_QT_TEST_REALWALLET_H

#include <consensus/amount.h>
#include <interfaces/wallet.h>
#include <kernel/mempool_options.h>
#include <key.h>
#include <key_io.h>
#include <policy/feerate.h>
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
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

/**
 * A descriptor wallet with P2WPKH receiving and change keys, one confirmed coin of FUNDS in the
 * chain state, a pool that accepts its transactions and a clock a minute after the tip.
 */
struct RealWallet {
    static constexpr int HEIGHT{120};
    static constexpr CAmount FUNDS{1'000'000};

    SigningContextGuard signing;
    wallet::WalletFixture fx;
    MockTimeScope clock{std::chrono::seconds{0}};
    bilingual_str pool_error;
    std::unique_ptr<CTxMemPool> pool;
    CBlockIndex* tip{nullptr};
    std::shared_ptr<wallet::CWallet> wallet{fx.MakeWallet("gui")};
    wallet::WalletContext context;

    /** Watch-only: the same keys as public keys only, so the wallet builds but cannot sign. */
    explicit RealWallet(bool watch_only = false)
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

        std::vector<std::byte> seed(32);
        for (size_t i{0}; i < seed.size(); ++i) seed[i] = std::byte(0x50 + i);
        CExtKey master;
        master.SetSeed(seed);
        if (watch_only) {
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

    void AddActive(const std::string& text, bool internal)
    {
        std::lock_guard lock{wallet->cs_wallet};
        FlatSigningProvider keys;
        std::string error;
        auto parsed{ParseDescriptor(text, keys, error, /*require_checksum=*/false)};
        if (parsed.size() != 1) qFatal("%s", error.c_str());
        const wallet::WalletDescriptor desc{std::shared_ptr<Descriptor>{std::move(parsed.front())}, 1'700'000'000, 0, 0, 0};
        auto spk_man{std::make_unique<wallet::DescriptorScriptPubKeyMan>(*wallet, desc, 5)};
        for (const auto& [id, key] : keys.keys) spk_man->AddDescriptorKey(key, key.GetPubKey());
        wallet::DescriptorScriptPubKeyMan& added{*spk_man};
        wallet->RegisterScriptPubKeyMan(desc.id, std::move(spk_man));
        added.TopUp();
        wallet->LoadActiveScriptPubKeyMan(added.Id(), OutputType::BECH32, internal);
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

#endif // ZELTAR_QT_TEST_REALWALLET_H
