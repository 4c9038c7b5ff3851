// The transaction-building tests' wallet: a descriptor wallet (P2WPKH receiving and change) whose
// coins are outputs of confirmed transactions put into the coins tip of a regtest chain, the
// chain's memory pool for acceptance and cluster limits, and a clock a minute after the tip, so
// the tip is current. Single-threaded; the builds take cs_wallet themselves, the helpers here too.
#ifndef ZELTAR_TEST_WALLET_CREATE_TX_WALLET_TEST_H
#define ZELTAR_TEST_WALLET_CREATE_TX_WALLET_TEST_H

#include <coins.h>
#include <consensus/amount.h>
#include <kernel/mempool_options.h>
#include <outputtype.h>
#include <policy/feerate.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <test/util/descriptor_wallet_test.h>
#include <test/util/mock_time.h>
#include <test/wallet/wallet_tx_records.h>
#include <txmempool.h>
#include <util/result.h>
#include <util/time.h>
#include <validation.h>
#include <validation_mempool_accept.h>
#include <wallet/coincontrol.h>
#include <wallet/spend.h>
#include <wallet/transaction.h>
#include <wallet/wallet.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace wallet {

class CreateTxWalletTest : public DescriptorWalletTest
{
protected:
    static constexpr int HEIGHT{120};
    /** Pays an outside P2WPKH key. */
    inline static const CTxDestination OUTSIDE{WitnessV0KeyHash{uint160{std::vector<unsigned char>(20, 0x77)}}};

    MockTimeScope clock{std::chrono::seconds{0}};
    bilingual_str pool_error;
    std::unique_ptr<CTxMemPool> pool;
    CBlockIndex* tip{nullptr};
    uint32_t funding_count{0};

    CreateTxWalletTest()
    {
        const std::vector<CBlock> blocks{fx.test_chain.Extend(fx.test_chain.Genesis(), HEIGHT)};
        tip = fx.test_chain.Lookup(blocks.back().GetHash());
        clock.Set(std::chrono::seconds{int64_t{tip->nTime} + 60});
        UsePool({});
        std::lock_guard lock{wallet->cs_wallet};
        wallet->m_last_block_processed_height = HEIGHT;
        wallet->m_last_block_processed = tip->GetBlockHash();
        // No estimator is lent: every build takes this rate, 2 zlet/vB.
        wallet->m_fallback_feerate = CFeeRate{2000};
        // Below the build's rate, so fewer inputs waste less.
        wallet->m_consolidation_feerate = CFeeRate{1000};
    }
    ~CreateTxWalletTest() override
    {
        (void)fx.context.node.mempool.release();
        std::lock_guard lock{cs_main};
        fx.test_chain.chainman().ResetChainstates();
    }

    void SetUp() override
    {
        Activate(Add(Receive()), OutputType::BECH32, /*internal=*/false);
        Activate(Add(Change()), OutputType::BECH32, /*internal=*/true);
    }

    /** A fresh chain state over a fresh pool at the same tip: coins funded before are gone. */
    void UsePool(kernel::MemPoolOptions opts)
    {
        (void)fx.context.node.mempool.release();
        std::lock_guard lock{cs_main};
        ChainstateManager& chainman{fx.test_chain.chainman()};
        chainman.ResetChainstates();
        pool = std::make_unique<CTxMemPool>(opts, pool_error);
        Chainstate& chainstate{chainman.InitializeChainstate(pool.get())};
        chainstate.InitCoinsDB(1 << 20, /*in_memory=*/true, /*should_wipe=*/false);
        chainstate.InitCoinsCache(1 << 20);
        chainstate.m_chain.SetTipIndex(tip);
        chainstate.CoinsTip().SetBestBlockHash(tip->GetBlockHash());
        // Out of initial download, as anti-fee-sniping needs.
        chainman.UpdateIBDStatus();
        fx.context.Mempool(*pool);
    }

    CScript Receiving()
    {
        auto dest{wallet->GetNewDestination(OutputType::BECH32, "paid")};
        EXPECT_TRUE(dest);
        return GetScriptForDestination(*dest);
    }

    /** Puts the transaction's outputs into the coins tip as confirmed at height. */
    void AddToCoinsTip(const CTransaction& tx, int height)
    {
        std::lock_guard lock{cs_main};
        CCoinsViewCache& coins{fx.test_chain.chainstate().CoinsTip()};
        for (uint32_t i = 0; i < tx.vout.size(); ++i) coins.InsertCoin(COutPoint{tx.GetHash(), i}, Coin{tx.vout[i], height, false}, false);
    }

    /** One confirmed transaction paying script (a fresh receiving address when absent) each value. */
    std::vector<COutPoint> Fund(const std::vector<CAmount>& values, std::optional<CScript> script = std::nullopt, int depth = 10)
    {
        if (!script) script = Receiving();
        CMutableTransaction mtx;
        mtx.vin.emplace_back(Foreign(0xf0, funding_count++));
        for (const CAmount value : values) mtx.vout.emplace_back(value, *script);
        const CTransactionRef tx{MakeTransactionRef(std::move(mtx))};
        const int height{HEIGHT - depth + 1};
        {
            std::lock_guard lock{wallet->cs_wallet};
            EXPECT_NE(wallet->AddToWallet(tx, TxStateConfirmed{tip->GetAncestor(height)->GetBlockHash(), height, 1}), nullptr);
        }
        AddToCoinsTip(*tx, height);
        std::vector<COutPoint> outpoints;
        for (uint32_t i = 0; i < values.size(); ++i) outpoints.emplace_back(tx->GetHash(), i);
        return outpoints;
    }
    COutPoint FundOne(CAmount value) { return Fund({value}).front(); }

    util::Result<CreatedTransactionResult> Create(const std::vector<CRecipient>& recipients, const CCoinControl& coin_control = {},
                                                  std::optional<unsigned int> change_position = std::nullopt, bool sign = true)
    {
        return CreateTransaction(*wallet, recipients, change_position, coin_control, sign);
    }
    static std::string ErrorOf(const util::Result<CreatedTransactionResult>& result)
    {
        return result ? std::string{"(built)"} : util::ErrorString(result).original;
    }

    MempoolAcceptResult TestAccept(const CTransactionRef& tx, bool test_accept = true)
    {
        std::lock_guard lock{cs_main};
        return AcceptToMemoryPool(fx.test_chain.chainstate(), tx, GetTimeSeconds(), /*bypass_limits=*/false, test_accept);
    }
    void ExpectAccepted(const CTransactionRef& tx)
    {
        const MempoolAcceptResult accepted{TestAccept(tx)};
        EXPECT_EQ(accepted.m_result_type, MempoolAcceptResult::ResultType::ACCEPTED) << accepted.m_validation_state.ToString();
    }

    /** The change address the next reservation would hand out; handed back at once. */
    CTxDestination NextChange()
    {
        std::lock_guard lock{wallet->cs_wallet};
        DestinationReservation reservation{wallet.get(), OutputType::BECH32};
        auto dest{reservation.Reserve(/*internal=*/true)};
        EXPECT_TRUE(dest);
        return dest ? *dest : CTxDestination{};
    }

    SignedTxSize Estimate(const CTransaction& tx, const CCoinControl& coin_control = {})
    {
        std::lock_guard lock{wallet->cs_wallet};
        return EstimateSignedTxSize(tx, *wallet, &coin_control);
    }

    /** A spend of the wallet's coin at a higher rate than any build here, put into the pool without
     *  the wallet hearing of it, as another copy of the wallet would. */
    void SpendInPool(const COutPoint& coin)
    {
        CCoinControl coin_control;
        coin_control.SelectInput(coin);
        coin_control.m_add_inputs = false;
        coin_control.m_fee_rate = CFeeRate{50'000};
        const util::Result<CreatedTransactionResult> rival{Create({{OUTSIDE, COIN / 2, false}}, coin_control)};
        ASSERT_TRUE(rival) << ErrorOf(rival);
        const MempoolAcceptResult accepted{TestAccept(rival->transaction, /*test_accept=*/false)};
        ASSERT_EQ(accepted.m_result_type, MempoolAcceptResult::ResultType::ACCEPTED) << accepted.m_validation_state.ToString();
    }
    /** The coin leaves the chain's unspent set, as when a block the wallet has yet to see spent it. */
    void SpendInChain(const COutPoint& coin)
    {
        std::lock_guard lock{cs_main};
        ASSERT_TRUE(fx.test_chain.chainstate().CoinsTip().SpendOutput(coin));
    }
};

} // namespace wallet

#endif // ZELTAR_TEST_WALLET_CREATE_TX_WALLET_TEST_H
