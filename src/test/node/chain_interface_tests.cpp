// The chain interface's block lookups, walks, pool and fee answers, settings and plumbing, over a
// test chain whose header times are out of order (so the median time past is a real median), a
// fork block off the active chain and a header whose block the node does not have.
#include <interfaces/chain.h>

#include <chain.h>
#include <chainparamsbase.h>
#include <common/args.h>
#include <init.h>
#include <node/bump_fee_simulator.h>
#include <policy/fees/block_policy_estimator.h>
#include <policy/rbf.h>
#include <test/util/connect_fixture.h>
#include <test/util/file_helpers.h>
#include <test/util/lent_node_context.h>
#include <test/util/mempool_accept.h>
#include <test/util/node_args.h>
#include <test/util/held_block_file.h>
#include <test/util/test_chain.h>
#include <test/util/txmempool.h>
#include <util/check.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using interfaces::FoundBlock;
using interfaces::SettingsAction;

class ChainLookups : public ::testing::Test
{
protected:
    ConnectFixture fx;
    LentNodeContext ctx;
    std::unique_ptr<interfaces::Chain> chain;
    /** The active chain by height, 0 to 6. */
    std::vector<CBlockIndex*> main;
    std::vector<CBlock> blocks;
    /** At height 3 on main[2], not active. */
    CBlockIndex* fork{nullptr};
    /** At height 7 on the tip; only its header is known. */
    CBlockIndex* header_only{nullptr};
    uint32_t t0{0};

    ChainLookups()
    {
        ctx.Chainman(fx.chain.chainman());
        chain = interfaces::MakeChain(ctx.node);
        main.push_back(fx.tip);
        blocks.push_back(fx.chain.params().genesis);
        t0 = fx.tip->nTime;
        // Each time is above the median time past of its parent, as header acceptance requires.
        for (const uint32_t offset : {100, 200, 150, 160, 170, 171}) {
            CBlock block{fx.chain.MakeBlock(fx.tip)};
            block.nTime = t0 + offset;
            fx.chain.Grind(block);
            const BlockValidationState state{fx.Connect(block)};
            EXPECT_TRUE(state.IsValid()) << state.ToString();
            main.push_back(fx.tip);
            blocks.push_back(block);
        }
        fork = fx.chain.Receive(fx.chain.MakeBlock(main[2]));
        header_only = fx.chain.IndexHeader(fx.chain.MakeBlock(main[6]));
    }

    static uint256 Hash(const CBlockIndex* index) { return index->GetBlockHash(); }
};

TEST(ChainActiveHeight, GenesisOnlyIsZeroAndEmptyIsNone)
{
    TestChain genesis_only;
    LentNodeContext ctx;
    ctx.Chainman(genesis_only.chainman());
    EXPECT_EQ(interfaces::MakeChain(ctx.node)->activeHeight(), 0);

    TestChain empty{CChainParams::RegTest({}), {}, {}, /*index_genesis=*/false};
    LentNodeContext empty_ctx;
    empty_ctx.Chainman(empty.chainman());
    EXPECT_EQ(interfaces::MakeChain(empty_ctx.node)->activeHeight(), std::nullopt);
}

TEST_F(ChainLookups, HeightQueriesStayInsideTheActiveChain)
{
    EXPECT_EQ(chain->activeHeight(), 6);
    const std::vector<std::pair<int, bool>> data_at_height{{-1, false}, {0, true}, {6, true}, {7, false}};
    for (const auto& [height, expected] : data_at_height) EXPECT_EQ(chain->blockDataAtHeight(height), expected) << height;
    EXPECT_EQ(chain->getBlockHash(0), Hash(main[0]));
    EXPECT_EQ(chain->getBlockHash(6), Hash(main[6]));
    EXPECT_THROW(chain->getBlockHash(7), NonFatalCheckError);
    EXPECT_THROW(chain->getBlockHash(-1), NonFatalCheckError);
}

TEST_F(ChainLookups, FindBlockFillsOnlyWhatWasAsked)
{
    uint256 hash{TaggedHash(9)};
    int height{-7};
    int64_t time{-1};
    int64_t max_time{-2};
    int64_t mtp_time{-3};
    bool in_active_chain{false};
    CBlockLocator locator{{TaggedHash(8)}};
    CBlock data;
    data.nNonce = 77;
    FoundBlock request;
    request.time(time);
    EXPECT_TRUE(chain->findBlock(Hash(main[3]), request));
    EXPECT_TRUE(request.found);
    EXPECT_EQ(time, t0 + 150);
    EXPECT_EQ(hash, TaggedHash(9));
    EXPECT_EQ(height, -7);
    EXPECT_EQ(max_time, -2);
    EXPECT_EQ(mtp_time, -3);
    EXPECT_FALSE(in_active_chain);
    EXPECT_EQ(locator.vHave, std::vector<uint256>{TaggedHash(8)});
    EXPECT_EQ(data.nNonce, 77u);

    FoundBlock unknown;
    unknown.height(height);
    EXPECT_FALSE(chain->findBlock(TaggedHash(1), unknown));
    EXPECT_FALSE(unknown.found);
    EXPECT_EQ(height, -7);
}

TEST_F(ChainLookups, IndexValuesAndMedianTimePast)
{
    struct Row {
        const CBlockIndex* block;
        int64_t max_time;
        int64_t mtp_time;
        bool in_active_chain;
    };
    // Height 5 sees the six times 0, 100, 200, 150, 160, 170: sorted, position 3 is 160.
    const std::vector<Row> rows{
        {main[0], t0, t0, true},
        {main[3], t0 + 200, t0 + 150, true},
        {main[5], t0 + 200, t0 + 160, true},
        {fork, t0 + 201, t0 + 200, false},
    };
    for (const Row& row : rows) {
        uint256 hash;
        int height{-1};
        int64_t max_time{0};
        int64_t mtp_time{0};
        bool in_active_chain{!row.in_active_chain};
        CBlockLocator locator;
        FoundBlock request;
        request.hash(hash).height(height).maxTime(max_time).mtpTime(mtp_time).inActiveChain(in_active_chain).locator(locator);
        ASSERT_TRUE(chain->findBlock(Hash(row.block), request));
        EXPECT_EQ(hash, Hash(row.block));
        EXPECT_EQ(height, row.block->nHeight);
        EXPECT_EQ(max_time, row.max_time) << height;
        EXPECT_EQ(mtp_time, row.mtp_time) << height;
        EXPECT_EQ(in_active_chain, row.in_active_chain) << height;
        EXPECT_EQ(locator.vHave, BuildLocator(row.block).vHave) << height;
    }
}

TEST_F(ChainLookups, NextBlockFollowsOnlyTheActiveChain)
{
    struct Row {
        const CBlockIndex* block;
        const CBlockIndex* next;
    };
    for (const Row& row : std::vector<Row>{{main[2], main[3]}, {main[6], nullptr}, {fork, nullptr}}) {
        uint256 next_hash;
        FoundBlock next;
        next.hash(next_hash);
        FoundBlock request;
        request.nextBlock(next);
        EXPECT_TRUE(chain->findBlock(Hash(row.block), request));
        EXPECT_TRUE(request.found);
        EXPECT_EQ(next.found, row.next != nullptr) << row.block->nHeight;
        if (row.next) {
            EXPECT_EQ(next_hash, Hash(row.next));
        }
    }
}

TEST_F(ChainLookups, DataIsReadOrComesBackNull)
{
    CBlock data;
    FoundBlock request;
    request.data(data);
    ASSERT_TRUE(chain->findBlock(Hash(main[4]), request));
    EXPECT_EQ(data.GetHash(), Hash(main[4]));
    EXPECT_EQ(data.vtx.size(), blocks[4].vtx.size());

    // A failed read does not fail the lookup.
    CBlock missing{blocks[4]};
    missing.fChecked = true;
    FoundBlock unreadable;
    unreadable.data(missing);
    EXPECT_TRUE(chain->findBlock(Hash(header_only), unreadable));
    EXPECT_TRUE(unreadable.found);
    EXPECT_TRUE(missing.vtx.empty());
    EXPECT_EQ(missing.GetHash(), CBlock{}.GetHash());
    EXPECT_FALSE(missing.fChecked);
}

TEST_F(ChainLookups, AncestorWalks)
{
    uint256 found_hash;
    const auto request{[&found_hash]() {
        found_hash = TaggedHash(7);
        FoundBlock block;
        block.hash(found_hash);
        return block;
    }};

    FoundBlock own{request()};
    EXPECT_TRUE(chain->findAncestorByHeight(Hash(main[5]), 5, own));
    EXPECT_EQ(found_hash, Hash(main[5]));
    FoundBlock lower{request()};
    EXPECT_TRUE(chain->findAncestorByHeight(Hash(main[5]), 2, lower));
    EXPECT_EQ(found_hash, Hash(main[2]));
    EXPECT_FALSE(chain->findAncestorByHeight(Hash(main[5]), 6));
    EXPECT_FALSE(chain->findAncestorByHeight(TaggedHash(1), 0));

    struct Row {
        uint256 block;
        uint256 ancestor;
        bool result;
        uint256 filled;
    };
    const std::vector<Row> by_hash{
        {TaggedHash(1), Hash(main[2]), true, Hash(main[2])},
        {Hash(main[5]), Hash(main[2]), true, Hash(main[2])},
        {Hash(main[5]), Hash(fork), false, TaggedHash(7)},
        {Hash(main[5]), TaggedHash(1), false, TaggedHash(7)},
    };
    for (const Row& row : by_hash) {
        FoundBlock out{request()};
        EXPECT_EQ(chain->ancestorByHash(row.block, row.ancestor, out), row.result);
        EXPECT_EQ(found_hash, row.filled);
    }
}

TEST_F(ChainLookups, CommonAncestorAttemptsEveryRequest)
{
    uint256 ancestor_hash;
    uint256 hash1;
    uint256 hash2;
    FoundBlock ancestor;
    ancestor.hash(ancestor_hash);
    FoundBlock block1;
    block1.hash(hash1);
    FoundBlock block2;
    block2.hash(hash2);
    EXPECT_TRUE(chain->commonAncestor(Hash(fork), Hash(main[5]), ancestor, block1, block2));
    EXPECT_EQ(ancestor_hash, Hash(main[2]));
    EXPECT_EQ(hash1, Hash(fork));
    EXPECT_EQ(hash2, Hash(main[5]));

    FoundBlock no_ancestor;
    FoundBlock unknown;
    FoundBlock known;
    known.hash(hash2);
    hash2.SetNull();
    EXPECT_FALSE(chain->commonAncestor(TaggedHash(1), Hash(main[4]), no_ancestor, unknown, known));
    EXPECT_FALSE(no_ancestor.found);
    EXPECT_FALSE(unknown.found);
    EXPECT_TRUE(known.found);
    EXPECT_EQ(hash2, Hash(main[4]));
}

TEST_F(ChainLookups, FirstBlockAtTimeAndHeight)
{
    struct Row {
        int64_t min_time;
        int min_height;
        const CBlockIndex* expected;
    };
    // Maximum times by height: 0, 100, 200, 200, 200, 200, 200 after t0.
    const std::vector<Row> rows{{t0, 0, main[0]}, {t0 + 150, 0, main[2]}, {t0 + 150, 4, main[4]}, {t0 + 201, 0, nullptr}, {t0, 7, nullptr}};
    for (const Row& row : rows) {
        int height{-1};
        FoundBlock request;
        request.height(height);
        EXPECT_EQ(chain->firstBlockAtTimeAndHeight(row.min_time, row.min_height, request), row.expected != nullptr);
        if (row.expected) {
            EXPECT_EQ(height, row.expected->nHeight) << row.min_time - t0 << " " << row.min_height;
        }
    }
}

TEST_F(ChainLookups, BlocksAvailableStopsAtTheFirstMissingBlock)
{
    {
        std::lock_guard lock{cs_main};
        main[3]->nStatus &= ~BLOCK_HAVE_DATA;
    }
    struct Row {
        uint256 block;
        int min_height;
        std::optional<int> max_height;
        bool expected;
    };
    const std::vector<Row> rows{
        {Hash(main[6]), 0, std::nullopt, false},
        {Hash(main[6]), 4, std::nullopt, true},
        {Hash(main[6]), 3, std::nullopt, false},
        {Hash(main[6]), 0, 2, true},
        {Hash(main[6]), 0, 4, false},
        {Hash(main[5]), 5, std::nullopt, true},
        {Hash(main[5]), 9, std::nullopt, true},
        {Hash(main[3]), 3, std::nullopt, false},
        {Hash(header_only), 7, std::nullopt, false},
        {TaggedHash(1), 0, std::nullopt, false},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(chain->blocksAvailable(row.block, row.min_height, row.max_height), row.expected)
            << row.block.ToString() << " min " << row.min_height << " max " << row.max_height.value_or(-1);
    }
    std::lock_guard lock{cs_main};
    main[3]->nStatus |= BLOCK_HAVE_DATA;
}

TEST_F(ChainLookups, PruneHeightIsTheHighestBlockMissingDataOrUndo)
{
    EXPECT_EQ(chain->pruneHeight(), std::nullopt);
    struct Row {
        std::vector<int> heights;
        uint32_t cleared;
        std::optional<int> expected;
    };
    const std::vector<Row> rows{
        {{6}, BLOCK_HAVE_UNDO, 6},
        {{1, 2, 3}, BLOCK_HAVE_DATA, 3},
        {{1}, BLOCK_HAVE_UNDO, 1},
        {{2, 4}, BLOCK_HAVE_DATA | BLOCK_HAVE_UNDO, 4},
        // Genesis never has undo data, and never counts.
        {{0}, BLOCK_HAVE_DATA | BLOCK_HAVE_UNDO, std::nullopt},
    };
    for (const Row& row : rows) {
        std::vector<uint32_t> saved;
        {
            std::lock_guard lock{cs_main};
            for (const int height : row.heights) {
                saved.push_back(main[height]->nStatus);
                main[height]->nStatus &= ~row.cleared;
            }
        }
        EXPECT_EQ(chain->pruneHeight(), row.expected) << "first cleared height " << row.heights.front();
        std::lock_guard lock{cs_main};
        for (size_t i = 0; i < row.heights.size(); ++i) main[row.heights[i]]->nStatus = saved[i];
    }
}

TEST(ChainPruneHeight, NoneWithoutABlockAboveGenesis)
{
    ConnectFixture fx;
    LentNodeContext ctx;
    ctx.Chainman(fx.chain.chainman());
    EXPECT_EQ(interfaces::MakeChain(ctx.node)->pruneHeight(), std::nullopt);
}

TEST_F(ChainLookups, LocatorForkAndProgress)
{
    EXPECT_EQ(chain->locatorForkHeight(BuildLocator(fork)), 2);
    EXPECT_EQ(chain->locatorForkHeight(BuildLocator(main[6])), 6);
    EXPECT_EQ(chain->locatorForkHeight(BuildLocator(header_only)), 6);
    EXPECT_EQ(chain->locatorForkHeight(CBlockLocator{{TaggedHash(1)}}), 0);

    ChainstateManager& chainman{fx.chain.chainman()};
    EXPECT_DOUBLE_EQ(chain->progressOfBlock(Hash(main[4])), chainman.GuessVerificationProgress(main[4]));
    EXPECT_DOUBLE_EQ(chain->progressOfBlock(TaggedHash(1)), chainman.GuessVerificationProgress(nullptr));
}

TEST_F(ChainLookups, BlockReadRunsWithoutTheMainLock)
{
    // The read is held inside the open of its block file, then finds the file empty.
    const fs::path file{fx.chain.chainman().m_blockman.BlockFilePath(FlatFilePos{main[0]->nFile, 0})};
    CBlock data{blocks[1]};
    FoundBlock request;
    request.data(data);
    bool found{false};
    EXPECT_TRUE(MainLockFreeWhileReading(file, [&] { found = chain->findBlock(Hash(main[0]), request); }));
    EXPECT_TRUE(found);
    EXPECT_TRUE(request.found);
    EXPECT_TRUE(data.vtx.empty());
}

TEST(ChainConcurrency, FindBlockWithDataWhileBlocksConnect)
{
    TestChain test_chain;
    test_chain.PrepareActivation();
    LentNodeContext ctx;
    ctx.Chainman(test_chain.chainman());
    const std::unique_ptr<interfaces::Chain> chain{interfaces::MakeChain(ctx.node)};
    std::atomic<bool> done{false};
    int mismatches{0};
    int reads{0};
    std::thread reader{[&] {
        while (!done) {
            const uint256 hash{chain->getBlockHash(*chain->activeHeight())};
            CBlock data;
            FoundBlock request;
            request.data(data);
            if (!chain->findBlock(hash, request) || data.GetHash() != hash) ++mismatches;
            ++reads;
        }
    }};
    for (int i = 0; i < 100; ++i) {
        test_chain.Receive(test_chain.MakeBlock(test_chain.chainman().ActiveTip()));
        BlockValidationState state;
        ASSERT_TRUE(test_chain.chainstate().ActivateBestChain(state)) << state.ToString();
    }
    done = true;
    reader.join();
    EXPECT_EQ(chain->activeHeight(), 100);
    EXPECT_EQ(mismatches, 0);
    EXPECT_GT(reads, 0);
}

TEST(ChainPoolAnswers, NeutralWithoutPoolOrEstimator)
{
    TestChain test_chain;
    LentNodeContext ctx;
    ctx.Chainman(test_chain.chainman());
    const std::unique_ptr<interfaces::Chain> chain{interfaces::MakeChain(ctx.node)};
    const COutPoint a{Txid::FromUint256(TaggedHash(1)), 0};
    const COutPoint b{Txid::FromUint256(TaggedHash(2)), 1};
    EXPECT_EQ(chain->perOutpointBumpFees({a, b, a}, CFeeRate{5000}), (std::map<COutPoint, CAmount>{{a, 0}, {b, 0}}));
    EXPECT_EQ(chain->combinedBumpFee({a, b}, CFeeRate{5000}), CAmount{0});
    const CTransactionRef tx{MakeTransactionRef(mempool_test::SpendAnyone({a}, {1000}))};
    EXPECT_TRUE(chain->checkMempoolLimits(tx));
    unsigned ancestor_limit{0};
    unsigned descendant_limit{0};
    chain->mempoolAncestryLimits(ancestor_limit, descendant_limit);
    EXPECT_EQ(ancestor_limit, 25u);
    EXPECT_EQ(descendant_limit, 25u);
    const auto fee_and_size{[](const CFeeRate& rate) { return std::pair{rate.Fee(), rate.Size()}; }};
    EXPECT_EQ(fee_and_size(chain->minRelayFeeRate()), std::pair(CAmount{100}, 1000));
    EXPECT_EQ(fee_and_size(chain->incrementalRelayFeeRate()), std::pair(CAmount{100}, 1000));
    EXPECT_EQ(fee_and_size(chain->dustRelayFeeRate()), std::pair(CAmount{3000}, 1000));
    EXPECT_EQ(fee_and_size(chain->mempoolMinimumFee()), std::pair(CAmount{0}, 0));
    EXPECT_EQ(fee_and_size(chain->smartFeeEstimate(2, true)), std::pair(CAmount{0}, 0));
    EXPECT_EQ(chain->maxEstimateTarget(), 0u);
    EXPECT_FALSE(chain->inMempool(tx->GetHash()));
    EXPECT_FALSE(chain->hasMempoolDescendants(tx->GetHash()));
    EXPECT_EQ(chain->replaceabilitySignal(*tx), IsRBFOptInWithoutMempool(*tx));
    size_t ancestors{7};
    size_t cluster_count{7};
    chain->mempoolAncestry(tx->GetHash(), ancestors, cluster_count);
    EXPECT_EQ(ancestors, 0u);
    EXPECT_EQ(cluster_count, 0u);
    std::vector<CTransactionRef> replayed;
    struct Receiver : interfaces::Chain::Notifications {
        std::vector<CTransactionRef>& seen;
        explicit Receiver(std::vector<CTransactionRef>& out) : seen{out} {}
        void transactionAddedToMempool(const CTransactionRef& added) override { seen.push_back(added); }
    } receiver{replayed};
    chain->replayMempoolTransactions(receiver);
    EXPECT_TRUE(replayed.empty());
}

TEST(ChainPoolAnswers, BumpFeesOfClustersTooManyToSimulateTogetherComeOnePerParent)
{
    mempool_test::AcceptChain accept;
    LentNodeContext ctx;
    ctx.Chainman(accept.chain.chainman()).Mempool(*accept.pool);
    const std::unique_ptr<interfaces::Chain> chain{interfaces::MakeChain(ctx.node)};
    CTxMemPool& pool{*accept.pool};
    // Eleven fee-free chains of fifty: more than the simulator takes at once, each one well within.
    mempool_test::TxMaker maker;
    std::vector<COutPoint> tips;
    for (int i{0}; i < 11; ++i) {
        const std::vector<CTransactionRef> txs{mempool_test::Chain(maker, 50)};
        mempool_test::AddAll(pool, txs, {.fee = 0});
        tips.emplace_back(txs.back()->GetHash(), 1);
    }
    const CFeeRate rate{5000};
    ASSERT_TRUE(node::BumpFeeSimulator(pool, tips).PerOutpointBumpFees(rate).empty());
    std::vector<COutPoint> requested{tips};
    const COutPoint confirmed{maker.FreshOutpoint()};
    requested.push_back(confirmed);
    const std::map<COutPoint, CAmount> bump_fees{chain->perOutpointBumpFees(requested, rate)};
    ASSERT_EQ(bump_fees.size(), requested.size());
    EXPECT_EQ(bump_fees.at(confirmed), 0);
    for (const COutPoint& tip : tips) {
        EXPECT_GT(bump_fees.at(tip), 0);
        EXPECT_EQ(bump_fees.at(tip), node::BumpFeeSimulator(pool, {tip}).PerOutpointBumpFees(rate).at(tip));
    }
    // Together they still cannot be costed: a selection of all of them fails there.
    EXPECT_EQ(chain->combinedBumpFee(tips, rate), std::nullopt);
}

TEST(ChainPoolAnswers, WithPoolAndEstimatorEachAnswerIsTheirs)
{
    kernel::MemPoolOptions opts;
    opts.min_relay_feerate = CFeeRate{200};
    opts.incremental_relay_feerate = CFeeRate{150};
    opts.dust_relay_feerate = CFeeRate{4000};
    opts.limits.ancestor_count = 7;
    opts.limits.descendant_count = 9;
    opts.limits.cluster_count = 2;
    mempool_test::AcceptChain accept{opts};
    TempDir dir;
    CBlockPolicyEstimator estimator{dir.path() / "fee_estimates.dat", false};
    LentNodeContext ctx;
    ctx.Chainman(accept.chain.chainman()).Mempool(*accept.pool).FeeEstimator(estimator);
    const std::unique_ptr<interfaces::Chain> chain{interfaces::MakeChain(ctx.node)};
    CTxMemPool& pool{*accept.pool};

    const COutPoint coin{accept.AddCoin(100'000)};
    const CTransactionRef parent{MakeTransactionRef(mempool_test::SpendAnyone({coin}, {99'900}))};
    ASSERT_EQ(accept.Accept(parent).m_result_type, MempoolAcceptResult::ResultType::ACCEPTED);
    const CTransactionRef child{MakeTransactionRef(mempool_test::SpendAnyone({{parent->GetHash(), 0}}, {99'000}))};
    ASSERT_EQ(accept.Accept(child).m_result_type, MempoolAcceptResult::ResultType::ACCEPTED);
    const CTransactionRef grandchild{MakeTransactionRef(mempool_test::SpendAnyone({{child->GetHash(), 0}}, {98'000}))};

    EXPECT_TRUE(chain->inMempool(parent->GetHash()));
    EXPECT_TRUE(chain->hasMempoolDescendants(parent->GetHash()));
    EXPECT_FALSE(chain->hasMempoolDescendants(child->GetHash()));
    {
        std::lock_guard lock{pool.m_pool_mutex};
        EXPECT_EQ(chain->replaceabilitySignal(*child), IsRBFOptIn(*child, pool));
    }
    EXPECT_NE(chain->replaceabilitySignal(*child), IsRBFOptInWithoutMempool(*child));
    size_t ancestors{0};
    size_t cluster_count{0};
    size_t ancestor_size{0};
    CAmount ancestor_fees{0};
    chain->mempoolAncestry(child->GetHash(), ancestors, cluster_count, &ancestor_size, &ancestor_fees);
    size_t pool_ancestors{0};
    size_t pool_cluster{0};
    size_t pool_size{0};
    CAmount pool_fees{0};
    pool.AncestryCounts(child->GetHash(), pool_ancestors, pool_cluster, &pool_size, &pool_fees);
    EXPECT_EQ(ancestors, pool_ancestors);
    EXPECT_EQ(cluster_count, pool_cluster);
    EXPECT_EQ(ancestor_size, pool_size);
    EXPECT_EQ(ancestor_fees, pool_fees);
    EXPECT_EQ(ancestors, 2u);

    unsigned ancestor_limit{0};
    unsigned descendant_limit{0};
    chain->mempoolAncestryLimits(ancestor_limit, descendant_limit);
    EXPECT_EQ(ancestor_limit, 7u);
    EXPECT_EQ(descendant_limit, 9u);
    EXPECT_EQ(chain->minRelayFeeRate(), CFeeRate{200});
    EXPECT_EQ(chain->incrementalRelayFeeRate(), CFeeRate{150});
    EXPECT_EQ(chain->dustRelayFeeRate(), CFeeRate{4000});
    EXPECT_EQ(chain->mempoolMinimumFee(), pool.GetMinFee(pool.m_opts.max_size_bytes));

    const std::vector<COutPoint> spends{{child->GetHash(), 0}};
    const CFeeRate high{100'000};
    const std::map<COutPoint, CAmount> bump_fees{chain->perOutpointBumpFees(spends, high)};
    EXPECT_EQ(bump_fees, node::BumpFeeSimulator(pool, spends).PerOutpointBumpFees(high));
    ASSERT_EQ(bump_fees.size(), 1u);
    EXPECT_GT(bump_fees.begin()->second, 0);
    EXPECT_EQ(chain->combinedBumpFee(spends, high), node::BumpFeeSimulator(pool, spends).CombinedBumpFee(high));

    const util::Result<void> limits{chain->checkMempoolLimits(grandchild)};
    ASSERT_FALSE(limits);
    EXPECT_EQ(util::ErrorString(limits).original, "too many unconfirmed transactions in cluster");
    EXPECT_EQ(util::ErrorString(limits).translated, "too many unconfirmed transactions in cluster");

    EXPECT_EQ(chain->smartFeeEstimate(2, true), estimator.estimateSmartFee(2, nullptr, true));
    EXPECT_EQ(chain->maxEstimateTarget(), estimator.MaxTrackedTarget(FeeEstimateHorizon::LONG_HALFLIFE));
    EXPECT_GT(chain->maxEstimateTarget(), 0u);
}

class ChainSettings : public ::testing::Test
{
protected:
    TempDir dir;
    ArgsManager args;
    LentNodeContext ctx;
    std::unique_ptr<interfaces::Chain> chain;

    // The network data directory is named by the selected chain's base parameters.
    void SetUp() override { SelectBaseChainParams(ChainType::REGTEST); }
    void TearDown() override { SelectBaseChainParams(ChainType::MAIN); }

    void Start(std::vector<std::string> command_line = {}, const std::string& config = {})
    {
        command_line.push_back("-datadir=" + fs::PathToUtf8String(dir.path()));
        command_line.push_back("-regtest");
        FillNodeArgs(args, command_line, config);
        fs::create_directories(dir.path() / "regtest");
        ctx.node.args = &args;
        chain = interfaces::MakeChain(ctx.node);
    }
    fs::path SettingsFile() const { return dir.path() / "regtest" / "settings.json"; }
    UniValue FileContents() const
    {
        std::ifstream file{SettingsFile()};
        const std::string text{std::istreambuf_iterator<char>{file}, {}};
        UniValue value;
        EXPECT_TRUE(value.Read(text)) << text;
        return value;
    }
    bool InMemory(const std::string& name)
    {
        return args.WithSettingsStore([&](const common::SettingsStore& store) { return store.rw_settings.contains(name); });
    }
};

TEST_F(ChainSettings, UpdateActionsDecideWhatIsWritten)
{
    Start();
    EXPECT_TRUE(chain->readRwSetting("wallet").IsNull());
    args.WithSettingsStore([](common::SettingsStore& store) { store.rw_settings["wallet"] = UniValue{"w1"}; });
    EXPECT_EQ(chain->readRwSetting("wallet").GetStr(), "w1");

    EXPECT_FALSE(chain->updateRwSettingWith("wallet", [](UniValue& value) -> std::optional<SettingsAction> {
        value = UniValue{"changed"};
        return std::nullopt;
    }));
    EXPECT_FALSE(fs::exists(SettingsFile()));

    EXPECT_TRUE(chain->overwriteRwSetting("fee", UniValue{5}, SettingsAction::SKIP_WRITE));
    EXPECT_EQ(chain->readRwSetting("fee").GetInt<int>(), 5);
    EXPECT_FALSE(fs::exists(SettingsFile()));

    EXPECT_TRUE(chain->overwriteRwSetting("other", UniValue{"x"}));
    ASSERT_TRUE(fs::exists(SettingsFile()));
    EXPECT_EQ(FileContents()["other"].GetStr(), "x");
    EXPECT_EQ(FileContents()["fee"].GetInt<int>(), 5);

    EXPECT_TRUE(chain->removeRwSetting("other"));
    EXPECT_TRUE(FileContents()["other"].IsNull());
    EXPECT_FALSE(InMemory("other"));
}

TEST_F(ChainSettings, NullMeansAbsent)
{
    Start();
    EXPECT_TRUE(chain->updateRwSettingWith("missing", [](UniValue&) { return SettingsAction::SKIP_WRITE; }));
    EXPECT_FALSE(InMemory("missing"));
    args.WithSettingsStore([](common::SettingsStore& store) { store.rw_settings["present"] = UniValue{1}; });
    EXPECT_TRUE(chain->updateRwSettingWith("present", [](UniValue& value) {
        value = UniValue{};
        return SettingsAction::SKIP_WRITE;
    }));
    EXPECT_FALSE(InMemory("present"));
}

TEST_F(ChainSettings, FailedWriteIsFalseAndKeepsTheChange)
{
    Start({"-settings=" + fs::PathToUtf8String(dir.path() / "no_such_dir" / "settings.json")});
    EXPECT_FALSE(chain->overwriteRwSetting("wallet", UniValue{"w2"}));
    EXPECT_EQ(chain->readRwSetting("wallet").GetStr(), "w2");
}

TEST_F(ChainSettings, ReadSettingMergesEverySource)
{
    Start({"-maxmempool=30"}, "maxmempool=10\ndbcache=11\n");
    args.WithSettingsStore([](common::SettingsStore& store) {
        store.rw_settings["maxmempool"] = UniValue{20};
        store.rw_settings["par"] = UniValue{3};
    });
    EXPECT_EQ(SettingAsText(chain->readSetting("-dbcache")), "11");
    EXPECT_EQ(SettingAsText(chain->readSetting("-par")), "3");
    EXPECT_EQ(SettingAsText(chain->readSetting("-maxmempool")), "30");
    args.ForceSetOption("-maxmempool", "40");
    EXPECT_EQ(SettingAsText(chain->readSetting("-maxmempool")), "40");
    EXPECT_TRUE(chain->readSetting("-prune").IsNull());
}

TEST(ChainPlumbing, NodeInterfaceStepSetsTheChainInterface)
{
    node::NodeContext node;
    ASSERT_TRUE(AppInitNodeInterfaces(node));
    ASSERT_NE(node.chain_interface, nullptr);
    EXPECT_EQ(node.chain_interface->context(), &node);
}

TEST(ChainPlumbingDeathTest, MissingMembersStopWithTheirNames)
{
    node::NodeContext node;
    const std::unique_ptr<interfaces::Chain> chain{interfaces::MakeChain(node)};
    EXPECT_DEATH(chain->activeHeight(), "m_node.chainman");
    EXPECT_DEATH(chain->readSetting("-par"), "m_node.args");
    EXPECT_DEATH(chain->waitForPendingNotifications(), "m_node.validation_signals");
}

} // namespace
