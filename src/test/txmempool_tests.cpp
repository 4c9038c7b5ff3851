/*
 * Checks what a pool sets up from its options, and two small free functions that work without one.
 * The constructor tests read back the error text, the clamped options and the cluster limits; for
 * the limits they feed entries straight into the pool's graph, bypassing the pool's own methods.
 * The remaining tests compare entries by txid and hold lock points against a chain built by hand.
 */
#include <txmempool.h>

#include <chain.h>
#include <test/util/blocktree.h>

#include <kernel/mempool_entry.h>
#include <kernel/mempool_options.h>
#include <primitives/transaction.h>
#include <script/script.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// An entry whose transaction spends output 0 of parent, or a made-up outpoint told apart by salt.
std::unique_ptr<CTxMemPoolEntry> Entry(const CTxMemPoolEntry* parent, uint32_t salt)
{
    // Without a parent, salt goes into the output index, which alone gives each such transaction a
    // different txid.
    CMutableTransaction mtx;
    mtx.vin.resize(1);
    if (parent) mtx.vin[0].prevout = COutPoint{parent->GetTx().GetHash(), 0};
    else mtx.vin[0].prevout.n = salt;
    mtx.vout.resize(1);
    mtx.vout[0].scriptPubKey = CScript{} << OP_TRUE;
    return std::make_unique<CTxMemPoolEntry>(MakeTransactionRef(mtx), 1000, 0, 0, 0, false, 0, LockPoints{});
}

} // namespace

TEST(TxMemPoolConstructor, SizeCheckAndCheckRatioClamp)
{
    struct Case {
        int64_t max_size_bytes;
        bool fails;
    };
    // The bound lies between 4,039,999 and 4,040,000 bytes, and the message states it rounded up
    // to whole megabytes. Zero is accepted although it is below the bound, while -1 is not.
    for (const Case& c : {Case{4'039'999, true}, Case{-1, true}, Case{4'040'000, false}, Case{0, false}, Case{300'000'000, false}}) {
        kernel::MemPoolOptions opts;
        opts.max_size_bytes = c.max_size_bytes;
        bilingual_str error;
        const CTxMemPool pool{opts, error};
        if (c.fails) {
            EXPECT_EQ(error.original, "-maxmempool must be at least 5 MB") << c.max_size_bytes;
        } else {
            EXPECT_TRUE(error.original.empty()) << c.max_size_bytes;
        }
        // Built either way.
        ASSERT_NE(pool.m_txgraph, nullptr);
        EXPECT_EQ(pool.m_opts.max_size_bytes, c.max_size_bytes);
    }

    for (const auto& [given, clamped] : std::vector<std::pair<int32_t, int32_t>>{{-5, 0}, {2'000'000, 1'000'000}, {7, 7}}) {
        kernel::MemPoolOptions opts;
        opts.check_ratio = given;
        bilingual_str error;
        const CTxMemPool pool{opts, error};
        // The clamp to 0 to 1,000,000 is written back into the caller's options as well, so each
        // case starts from a fresh object.
        EXPECT_EQ(opts.check_ratio, clamped);
        EXPECT_EQ(pool.m_opts.check_ratio, clamped);
    }
}

TEST(TxMemPoolConstructor, GraphGetsClusterLimitsFromOptions)
{
    kernel::MemPoolOptions opts;
    bilingual_str error;
    CTxMemPool pool{opts, error};
    TxGraph& graph{*pool.m_txgraph};

    // 64 transactions in one chain fit; the 65th makes the cluster oversized.
    std::vector<std::unique_ptr<CTxMemPoolEntry>> chain;
    for (uint32_t i = 0; i < 65; ++i) {
        // Held by pointer, so the entries keep their addresses when the vector grows; the graph
        // works on the entry objects themselves.
        chain.push_back(Entry(chain.empty() ? nullptr : chain.back().get(), i));
        // 65 × 400 = 26,000 weight units stay far below the size limit, so the number of
        // transactions alone decides.
        graph.AddTransaction(*chain.back(), FeePerUnit<WeightTag>{1000, 400});
        if (i > 0) graph.AddDependency(*chain[i - 1], *chain.back());
        EXPECT_EQ(graph.IsOversized(TxGraph::Level::MAIN), i == 64) << i;
    }
    // Destroying the entries takes them out of the graph. Otherwise the oversized chain would
    // spoil the size checks below.
    chain.clear();

    // Size limit: 4 × 101,000 = 404,000 weight units.
    auto a{Entry(nullptr, 1000)};
    auto b{Entry(a.get(), 0)};
    // Two of these make exactly 404,000, which still fits; the single unit added with c goes over.
    graph.AddTransaction(*a, FeePerUnit<WeightTag>{1000, 202'000});
    graph.AddTransaction(*b, FeePerUnit<WeightTag>{1000, 202'000});
    graph.AddDependency(*a, *b);
    EXPECT_FALSE(graph.IsOversized(TxGraph::Level::MAIN));
    auto c{Entry(b.get(), 0)};
    graph.AddTransaction(*c, FeePerUnit<WeightTag>{1000, 1});
    graph.AddDependency(*b, *c);
    EXPECT_TRUE(graph.IsOversized(TxGraph::Level::MAIN));
}

TEST(TxMemPoolConstructor, FallbackOrderIsTxidByteOrder)
{
    auto a{Entry(nullptr, 1)};
    auto b{Entry(nullptr, 2)};
    // Compare gives a signed number, and setting it against zero turns it into an ordering. The
    // swapped pair below expects the reverse.
    const auto expected{a->GetTx().GetHash().Compare(b->GetTx().GetHash()) <=> 0};
    EXPECT_EQ(CompareEntriesByTxid(*a, *b), expected);
    EXPECT_EQ(CompareEntriesByTxid(*b, *a), 0 <=> a->GetTx().GetHash().Compare(b->GetTx().GetHash()));
    EXPECT_EQ(CompareEntriesByTxid(*a, *a), std::strong_ordering::equal);
}

TEST(TxMemPoolLockPoints, ValidOnlyWhileTheInputBlockIsOnTheChain)
{
    TestBlockTree tree;
    CBlockIndex* genesis{tree.Add(nullptr, 0, 0x207fffff)};
    CBlockIndex* main_tip{tree.Extend(genesis, 3)};
    CBlockIndex* side_tip{tree.Extend(genesis, 2)};
    CChain chain;
    chain.SetTipIndex(main_tip);

    // Lock points that name no block depend on none, so they hold on whatever chain is given.
    EXPECT_TRUE(TestLockPointValidity(chain, LockPoints{}));
    EXPECT_TRUE(TestLockPointValidity(chain, LockPoints{.height = 3, .time = 0, .maxInputBlock = main_tip}));
    // Two steps back from height 3 is the block at height 1: a block below the tip counts as well
    // as the tip itself.
    EXPECT_TRUE(TestLockPointValidity(chain, LockPoints{.height = 1, .time = 0, .maxInputBlock = main_tip->pprev->pprev}));
    // Same height as a chain block, but another branch.
    EXPECT_FALSE(TestLockPointValidity(chain, LockPoints{.height = 2, .time = 0, .maxInputBlock = side_tip}));

    // Above the tip after the chain was cut back.
    chain.SetTipIndex(main_tip->pprev);
    EXPECT_FALSE(TestLockPointValidity(chain, LockPoints{.height = 3, .time = 0, .maxInputBlock = main_tip}));
}
