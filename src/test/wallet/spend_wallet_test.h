// The spending tests' wallet: a real descriptor wallet (P2WPKH receiving and change) at a fixed
// tip, records entered through AddToWallet, an optional real memory pool lent to the node context,
// a seeded generator with selection parameters, and coins made as collection hands them over.
// The test holds cs_wallet for its whole run; single-threaded.
#ifndef ZELTAR_TEST_WALLET_SPEND_WALLET_TEST_H
#define ZELTAR_TEST_WALLET_SPEND_WALLET_TEST_H

#include <consensus/amount.h>
#include <kernel/mempool_options.h>
#include <outputtype.h>
#include <policy/feerate.h>
#include <primitives/transaction.h>
#include <random.h>
#include <script/script.h>
#include <test/util/descriptor_wallet_test.h>
#include <test/util/txmempool.h>
#include <test/wallet/wallet_tx_records.h>
#include <txmempool.h>
#include <wallet/coinselection.h>
#include <wallet/spend.h>
#include <wallet/transaction.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace wallet {

class SpendWalletTest : public DescriptorWalletTest
{
protected:
    static constexpr int TIP{200};
    /** The signed size of a P2WPKH input. */
    static constexpr int WPKH_INPUT_BYTES{68};
    inline static const uint256 BLOCK{std::vector<unsigned char>(32, 0xb0)};
    inline static const CScript FOREIGN{CScript() << OP_TRUE};

    std::unique_lock<RecursiveMutex> lock{wallet->cs_wallet};
    bilingual_str pool_error;
    std::unique_ptr<CTxMemPool> pool;
    mempool_test::TxMaker maker;
    FastRandomContext rng{/*deterministic=*/true};
    SelectionParams params{rng};

    void SetUp() override
    {
        Activate(Add(Receive()), OutputType::BECH32, /*internal=*/false);
        Activate(Add(Change()), OutputType::BECH32, /*internal=*/true);
        wallet->m_last_block_processed_height = TIP;
    }
    ~SpendWalletTest() override { (void)fx.context.node.mempool.release(); }

    CTxMemPool& UsePool(const kernel::MemPoolLimits& limits = {})
    {
        kernel::MemPoolOptions opts;
        opts.limits = limits;
        pool = std::make_unique<CTxMemPool>(opts, pool_error);
        fx.context.Mempool(*pool);
        return *pool;
    }

    /** A transaction in the pool n - 1 unconfirmed ancestors deep; its output 0 is the coin's outpoint. */
    COutPoint PoolChainTip(size_t n, const mempool_test::AddArgs& args = {})
    {
        const std::vector<CTransactionRef> txs{mempool_test::Chain(maker, n)};
        mempool_test::AddAll(*pool, txs, args);
        return COutPoint{txs.back()->GetHash(), 0};
    }

    CScript Receiving(OutputType type = OutputType::BECH32, const std::string& label = "paid")
    {
        auto dest{wallet->GetNewDestination(type, label)};
        EXPECT_TRUE(dest);
        return GetScriptForDestination(*dest);
    }

    CScript ChangeScript()
    {
        auto dest{wallet->NewChangeDestination(OutputType::BECH32)};
        EXPECT_TRUE(dest);
        return GetScriptForDestination(*dest);
    }

    static CTransactionRef Tx(const std::vector<COutPoint>& from, const std::vector<std::pair<CScript, CAmount>>& to, uint32_t version = 2)
    {
        CMutableTransaction mtx;
        mtx.version = version;
        for (const COutPoint& prevout : from) mtx.vin.emplace_back(prevout);
        for (const auto& [script, value] : to) mtx.vout.emplace_back(value, script);
        return MakeTransactionRef(std::move(mtx));
    }

    CWalletTx& Record(const CTransactionRef& tx, const TxState& state = TxStateInMempool{})
    {
        CWalletTx* wtx{wallet->AddToWallet(tx, state)};
        EXPECT_NE(wtx, nullptr);
        return *wtx;
    }

    static TxStateConfirmed Depth(int depth) { return TxStateConfirmed{BLOCK, TIP - depth + 1, 0}; }

    /** The fees of a change output, as transaction creation sets them. */
    void SetChangeFigures(CAmount change_fee, CAmount cost_of_change, CAmount min_change_target, CAmount min_viable_change)
    {
        params.change_fee = change_fee;
        params.cost_of_change = cost_of_change;
        params.min_change_target = min_change_target;
        params.min_viable_change = min_viable_change;
    }

    /** A coin as collection makes it, with its fees at the parameters' effective rate. */
    COutput Coin(const COutPoint& outpoint, CAmount value, int depth, bool from_me, int input_bytes = WPKH_INPUT_BYTES,
                 const CScript& script = FOREIGN) const
    {
        return COutput{outpoint, CTxOut{value, script}, depth, input_bytes, true, true, 0, from_me, params.effective_feerate};
    }

    /** Confirmed long enough for every rung, and received from others. */
    COutput Settled(unsigned char tag, uint32_t n, CAmount value, const CScript& script = FOREIGN) const
    {
        return Coin(Foreign(tag, n), value, 10, /*from_me=*/false, WPKH_INPUT_BYTES, script);
    }

    static CoinsByType Coins(const std::vector<COutput>& coins, OutputType type = OutputType::BECH32)
    {
        CoinsByType result;
        for (const COutput& coin : coins) result.AddCoin(type, coin);
        return result;
    }

    static std::set<COutPoint> Outpoints(const SelectionResult& result)
    {
        std::set<COutPoint> outpoints;
        for (const auto& coin : result.GetInputSet()) outpoints.insert(coin->outpoint);
        return outpoints;
    }
};

} // namespace wallet

#endif // ZELTAR_TEST_WALLET_SPEND_WALLET_TEST_H
