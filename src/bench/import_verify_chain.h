// The chain of the verification and import benchmarks: 100 blocks of 1,000 one-input, two-output
// spends of anyone-can-spend outputs (each block spends the first outputs of the one before), over
// 1,000 starting coins put straight into the coins tip.
#ifndef ZELTAR_BENCH_IMPORT_VERIFY_CHAIN_H
#define ZELTAR_BENCH_IMPORT_VERIFY_CHAIN_H

#include <coins.h>
#include <test/util/test_chain.h>
#include <validation.h>

#include <vector>

namespace bench_chain {
constexpr int BLOCKS{100};
constexpr int TXS_PER_BLOCK{1'000};
constexpr CAmount START_VALUE{1'000'000};

/** Puts the starting coins into a chain's coins tip; their outpoints. */
inline std::vector<COutPoint> AddStartingCoins(TestChain& chain)
{
    std::vector<COutPoint> coins;
    std::lock_guard lock{cs_main};
    CCoinsViewCache& tip{chain.chainstate().CoinsTip()};
    for (uint32_t i = 0; i < TXS_PER_BLOCK; ++i) {
        uint256 prev;
        prev.begin()[0] = static_cast<unsigned char>(i);
        prev.begin()[1] = static_cast<unsigned char>(i >> 8);
        prev.begin()[2] = 0x5a;
        coins.emplace_back(Txid::FromUint256(prev), 0);
        tip.InsertCoin(coins.back(), Coin{CTxOut{START_VALUE, TestChain::AnyoneCanSpendScript()}, /*nHeightIn=*/1, false}, false);
    }
    return coins;
}

/** Mines the blocks on the chain's genesis (nothing is stored); they spend `coins`. */
inline std::vector<CBlock> MineBlocks(TestChain& chain, std::vector<COutPoint> coins)
{
    std::vector<CBlock> blocks;
    const CBlockIndex* parent{chain.Genesis()};
    CAmount value{START_VALUE};
    for (int b = 0; b < BLOCKS; ++b) {
        std::vector<CMutableTransaction> txs;
        // A fee of 1,000 and a second output of 1,000; the first output is spent by the next block.
        value -= 2'000;
        for (COutPoint& coin : coins) {
            CMutableTransaction tx{TestChain::SpendAnyoneCanSpend(coin, value)};
            tx.vout.emplace_back(1'000, TestChain::AnyoneCanSpendScript());
            coin = COutPoint{tx.GetHash(), 0};
            txs.push_back(std::move(tx));
        }
        blocks.push_back(chain.MakeBlock(parent, txs));
        parent = chain.IndexHeader(blocks.back());
    }
    return blocks;
}
} // namespace bench_chain

#endif // ZELTAR_BENCH_IMPORT_VERIFY_CHAIN_H
