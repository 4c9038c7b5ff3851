// The block assembler: its options, the coinbase and header of a template, the chunk selection
// with its limits and records, and the helpers for the template's time, coinbase and commitment.
#include <node/miner.h>

#include <common/args.h>
#include <consensus/merkle.h>
#include <policy/virtual_size.h>
#include <pow.h>
#include <test/util/block_assembler.h>
#include <test/util/blocktree.h>
#include <test/util/log_capture.h>
#include <test/util/mempool_accept.h>
#include <test/util/mock_time.h>
#include <test/util/node_args.h>
#include <test/util/test_chain.h>
#include <test/util/txmempool.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using node::BlockAssembler;
using node::CBlockTemplate;

namespace {

using mempool_test::AddArgs;
using mempool_test::TxMaker;
using node_test::AssemblerFixture;

/** The txids of a block's transactions after the coinbase, in block order. */
std::vector<Txid> PoolTxids(const CBlock& block)
{
    // Counting starts at 1 because vtx[0] is the coinbase. For a block with no transactions at all
    // the condition fails at once and the list is empty.
    std::vector<Txid> txids;
    for (size_t i{1}; i < block.vtx.size(); ++i) txids.push_back(block.vtx[i]->GetHash());
    return txids;
}

// Compares by txid, so another transaction object with the same txid counts as a match. The
// coinbase can't match, since PoolTxids leaves it out.
bool Holds(const CBlock& block, const CTransactionRef& tx)
{
    const std::vector<Txid> txids{PoolTxids(block)};
    return std::find(txids.begin(), txids.end(), tx->GetHash()) != txids.end();
}

// Widens to 64 bits, so the tests can add reserves and margins to it when they work out an exact
// limit.
int64_t AdjustedWeight(const CTxMemPoolEntry& entry) { return entry.GetAdjustedWeight(); }

TEST(BlockAssemblerOptions, ConstructorClampsACopy)
{
    TestChain chain;
    struct Case {
        const char* name;
        std::optional<size_t> reserved;
        size_t sigops;
        size_t max_weight;
        size_t want_reserved;
        size_t want_sigops;
        size_t want_max_weight;
    };
    // The reserved weight is held between 2,000 and 4,000,000, the coinbase sigops are capped at
    // 80,000, and the maximum weight is held between the reserved weight and 4,000,000. The lower
    // bound of the maximum is the reserve after its own clamping: a maximum of 5,000 with a
    // reserve of 10,000 rises to 10,000.
    const std::vector<Case> cases{
        {"defaults", std::nullopt, 400, 4'000'000, 8000, 400, 4'000'000},
        {"reserved below the minimum", 1000, 400, 4'000'000, 2000, 400, 4'000'000},
        {"reserved above the block", 5'000'000, 400, 4'000'000, 4'000'000, 400, 4'000'000},
        {"coinbase sigops above the block's", 8000, 100'000, 4'000'000, 8000, 80'000, 4'000'000},
        {"maximum below the reserved weight", 10'000, 400, 5000, 10'000, 400, 10'000},
        {"maximum above the consensus limit", 8000, 400, 4'000'001, 8000, 400, 4'000'000},
    };
    for (const Case& c : cases) {
        BlockAssembler::Options options;
        options.block_reserved_weight = c.reserved;
        options.coinbase_max_additional_sigops = c.sigops;
        options.max_block_weight = c.max_weight;
        // No pool is needed here, because the assembler is asked for its options and builds no
        // template.
        const BlockAssembler assembler{chain.chainstate(), nullptr, options};
        EXPECT_EQ(assembler.GetOptions().block_reserved_weight, c.want_reserved) << c.name;
        EXPECT_EQ(assembler.GetOptions().coinbase_max_additional_sigops, c.want_sigops) << c.name;
        EXPECT_EQ(assembler.GetOptions().max_block_weight, c.want_max_weight) << c.name;
        // The caller's record keeps what it asked for.
        EXPECT_EQ(options.block_reserved_weight, c.reserved) << c.name;
        EXPECT_EQ(options.coinbase_max_additional_sigops, c.sigops) << c.name;
        EXPECT_EQ(options.max_block_weight, c.max_weight) << c.name;
    }
}

TEST(BlockAssemblerOptions, ApplyArgsManOptionsReadsTheBlockCreationOptions)
{
    struct Case {
        std::vector<std::string> command_line;
        // Set in the options before the arguments are applied, to show which of the two wins.
        std::optional<size_t> reserved_before;
        size_t max_weight;
        CFeeRate min_rate;
        bool print;
        std::optional<size_t> reserved;
    };
    // The rate a fresh Options is expected to hold. Cases that give no usable -blockmintxfee must
    // leave it as it was.
    const CFeeRate unchanged_rate{CFeeRate{1}};
    // The fee option is read in coins per 1,000 vbytes: 0.00002 × 100,000,000 gives 2,000 over a
    // size of 1,000. Text that doesn't parse leaves the rate alone. The reserved weight is filled
    // in from the command line if it is still empty, so 5,000 lands in the fifth case while the
    // 3,000 of the sixth stays.
    const std::vector<Case> cases{
        {{}, std::nullopt, 4'000'000, unchanged_rate, false, std::nullopt},
        {{"-blockmintxfee=0.00002"}, std::nullopt, 4'000'000, CFeeRate{2000, 1000}, false, std::nullopt},
        {{"-blockmintxfee=abc"}, std::nullopt, 4'000'000, unchanged_rate, false, std::nullopt},
        {{"-blockmaxweight=3000000", "-printpriority"}, std::nullopt, 3'000'000, unchanged_rate, true, std::nullopt},
        {{"-blockreservedweight=5000"}, std::nullopt, 4'000'000, unchanged_rate, false, 5000},
        {{"-blockreservedweight=5000"}, 3000, 4'000'000, unchanged_rate, false, 3000},
    };
    for (const Case& c : cases) {
        // A new registry per case keeps one case's options from carrying over into the next.
        ArgsManager args;
        FillNodeArgs(args, c.command_line);
        BlockAssembler::Options options;
        options.block_reserved_weight = c.reserved_before;
        node::ApplyArgsManOptions(args, options);
        const std::string name{c.command_line.empty() ? "none" : c.command_line[0]};
        EXPECT_EQ(options.max_block_weight, c.max_weight) << name;
        // Fee and size are compared one by one to pin the stored pair: 2 over 1 is the same ratio
        // as 2,000 over 1,000 but would not pass here.
        EXPECT_EQ(options.min_block_feerate.Fee(), c.min_rate.Fee()) << name;
        EXPECT_EQ(options.min_block_feerate.Size(), c.min_rate.Size()) << name;
        EXPECT_EQ(options.print_modified_fee, c.print) << name;
        EXPECT_EQ(options.block_reserved_weight, c.reserved) << name;
    }
}

TEST(BlockAssembler, TemplateWithoutPoolHoldsOnlyTheCoinbase)
{
    AssemblerFixture fixture;
    // A well-paying transaction waits in the pool, so an empty template shows that the pool was
    // left unread, not that it had nothing to offer.
    fixture.Add(fixture.maker.Root(), 10'000);
    BlockAssembler::Options options{AssemblerFixture::Unchecked()};
    options.block_reserved_weight = 5000;
    // Once with the pool switched off, once with no pool given at all.
    for (const bool pool_given : {true, false}) {
        // The two runs separate the two reasons for an empty template: a pool is given but
        // use_mempool is false, then use_mempool is true but the pool pointer is null.
        options.use_mempool = !pool_given;
        CTxMemPool* const pool{pool_given ? &fixture.pool : nullptr};
        const auto block_template{BlockAssembler{fixture.chain.chainstate(), pool, options}.CreateNewBlock()};
        EXPECT_EQ(block_template->block.vtx.size(), 1u);
        EXPECT_TRUE(block_template->tx_fees.empty());
        EXPECT_TRUE(block_template->tx_sigops_costs.empty());
        EXPECT_TRUE(block_template->chunk_feerates.empty());
        // These counters are static, so they outlive the temporary assembler and hold the figures
        // of the build just made. The coinbase isn't counted as a transaction, and the weight is
        // the bare reserve of 5,000.
        EXPECT_EQ(BlockAssembler::last_block_tx_count.Get(), 0u);
        EXPECT_EQ(BlockAssembler::last_block_weight.Get(), 5000u);
    }
}

TEST(BlockAssembler, CoinbaseAndHeaderOfTheTemplate)
{
    const std::vector<unsigned char> commitment_prefix{0x6a, 0x24, 0xaa, 0x21, 0xa9, 0xed};
    struct Case {
        const char* name;
        int segwit_height;
        bool dummy_extranonce;
    };
    // The template is for height 21, on top of 20 blocks. Witness rules from height 1 therefore
    // apply to it, and those from height 100 don't.
    for (const Case& c : {Case{"witness from height 1", 1, false}, Case{"with OP_0", 1, true}, Case{"before the witness height", 100, false}}) {
        AssemblerFixture fixture{20, CChainParams::RegTest(RegTestWithHeights({{Consensus::DEPLOYMENT_SEGWIT, c.segwit_height}}))};
        fixture.Add(fixture.maker.Root(), 12'345);
        BlockAssembler::Options options{AssemblerFixture::Unchecked()};
        options.dummy_extranonce = c.dummy_extranonce;
        options.coinbase_output_script = CScript() << OP_2;
        const auto block_template{fixture.Build(options)};
        const CBlock& block{block_template->block};
        const CTransaction& coinbase{*block.vtx[0]};
        const int height{21};

        ASSERT_EQ(coinbase.vin.size(), 1u) << c.name;
        EXPECT_TRUE(coinbase.vin[0].prevout.IsNull()) << c.name;
        // One below the final sequence number. With the final value 0xffffffff in its single input
        // the coinbase's lock time would have no effect.
        EXPECT_EQ(coinbase.vin[0].nSequence, 0xfffffffeu) << c.name;
        // The script is built up the same way as the template's: the height first, then OP_0 if
        // the dummy extranonce was asked for.
        CScript script_sig{CScript() << int64_t{height}};
        if (c.dummy_extranonce) script_sig << OP_0;
        EXPECT_EQ(coinbase.vin[0].scriptSig, script_sig) << c.name;
        EXPECT_EQ(coinbase.version, 2u) << c.name;
        // A height lock is met once the block's height is above it, so 20 is the highest value
        // that still lets the coinbase into block 21.
        EXPECT_EQ(coinbase.nLockTime, static_cast<uint32_t>(height - 1)) << c.name;

        // The whole of subsidy and fees goes to the first output, the one with the caller's
        // script.
        const CAmount reward{GetBlockSubsidy(height, fixture.chain.chain.consensus()) + 12'345};
        // The second output, the commitment, is expected in every case, even before the witness
        // height.
        ASSERT_EQ(coinbase.vout.size(), 2u) << c.name;
        EXPECT_EQ(coinbase.vout[0].nValue, reward) << c.name;
        EXPECT_EQ(coinbase.vout[0].scriptPubKey, options.coinbase_output_script) << c.name;
        const CScript& commitment{coinbase.vout[1].scriptPubKey};
        EXPECT_EQ(coinbase.vout[1].nValue, 0) << c.name;
        // The 38 bytes are the 6 of the prefix followed by a 32-byte hash.
        ASSERT_EQ(commitment.size(), 38u) << c.name;
        EXPECT_TRUE(std::equal(commitment_prefix.begin(), commitment_prefix.end(), commitment.begin())) << c.name;

        const node::CoinbaseTemplate& description{block_template->coinbase};
        EXPECT_EQ(description.version, 2u) << c.name;
        EXPECT_EQ(description.sequence, 0xfffffffeu) << c.name;
        EXPECT_EQ(description.script_sig_prefix, script_sig) << c.name;
        EXPECT_EQ(description.block_reward_remaining, reward) << c.name;
        EXPECT_EQ(description.lock_time, static_cast<uint32_t>(height - 1)) << c.name;
        ASSERT_EQ(description.required_outputs.size(), 1u) << c.name;
        // The description must repeat the commitment output exactly, value and script, so that a
        // coinbase put together from the description carries the same commitment.
        EXPECT_EQ(description.required_outputs[0], coinbase.vout[1]) << c.name;
        // From the witness height on, the coinbase input carries one stack item of 32 bytes, and
        // the description reports the same value.
        if (c.segwit_height <= height) {
            ASSERT_EQ(coinbase.vin[0].scriptWitness.stack.size(), 1u) << c.name;
            EXPECT_EQ(coinbase.vin[0].scriptWitness.stack[0], std::vector<unsigned char>(32, 0)) << c.name;
            EXPECT_EQ(description.witness, uint256{}) << c.name;
        } else {
            EXPECT_FALSE(coinbase.HasWitness()) << c.name;
            // The field is optional, and this tests that it is empty. In the branch above it is
            // present and holds zeros, which is a different state.
            EXPECT_FALSE(description.witness) << c.name;
        }

        const CBlockIndex* const tip{fixture.chain.Tip()};
        EXPECT_EQ(block.hashPrevBlock, tip->GetBlockHash()) << c.name;
        // The block itself is passed along because the required target can depend on its time on
        // chains that allow minimum-difficulty blocks.
        EXPECT_EQ(block.nBits, NextWorkRequired(tip, block, fixture.chain.chain.consensus())) << c.name;
        EXPECT_EQ(block.nNonce, 0u) << c.name;
        // Strictly greater: a block whose time equals the median time past of its parent is
        // invalid.
        EXPECT_GT(int64_t{block.nTime}, tip->GetMedianTimePast()) << c.name;
    }
}

/** Sets -blockversion in the process-wide registry for one scope. */
class ForcedBlockVersion
{
public:
    // The option goes into globalArgs, not into a registry of the test's own, so it stays in force
    // for everything built while the object lives.
    explicit ForcedBlockVersion(const std::string& version) { globalArgs.ForceSetOption("-blockversion", version); }
    // No earlier value is saved, so a -blockversion set before the object was made is not put
    // back.
    ~ForcedBlockVersion() { globalArgs.ResetAll(); }
};

TEST(BlockAssembler, BlockVersionOptionOnlyWhereTheTargetNeverMoves)
{
    const ForcedBlockVersion forced{"7"};
    AssemblerFixture regtest;
    EXPECT_EQ(regtest.Build()->block.nVersion, 7);
    // Just the noPowRetargeting flag differs from the first fixture. The forced version is still
    // set, so the changed result comes from the flag alone.
    AssemblerFixture retargeting{3, ChangedRegTest([](CChainParams& params) { params.consensus.noPowRetargeting = false; })};
    EXPECT_NE(retargeting.Build()->block.nVersion, 7);
}

TEST(BlockAssemblerSelection, ChunkAtTheMinimumRateIsTakenOneZlettinLessStops)
{
    AssemblerFixture fixture;
    const CTransactionRef tx{fixture.maker.Root()};
    const CTxMemPoolEntry& entry{fixture.Add(tx, 5000)};
    // Weight divided by 4 and rounded up: a weight of 401 gives (401 + 3) / 4 = 101, while 400
    // gives 100.
    const int32_t vsize{static_cast<int32_t>((AdjustedWeight(entry) + 3) / 4)};
    BlockAssembler::Options options{AssemblerFixture::Unchecked()};
    // Exactly the transaction's own fee over its own size, so the comparison with the minimum must
    // accept equality. One zlettin more on the same size then tips it.
    options.min_block_feerate = CFeeRate{5000, vsize};
    EXPECT_TRUE(Holds(fixture.Build(options)->block, tx));
    options.min_block_feerate = CFeeRate{5001, vsize};
    EXPECT_FALSE(Holds(fixture.Build(options)->block, tx));
}

TEST(BlockAssemblerSelection, ChunkReachingALimitIsSkippedWithItsClusterOthersGoOn)
{
    // The margin is the distance to the limit that would remain once the parent was added, in
    // weight units or in sigops depending on by_weight.
    struct Case {
        const char* name;
        bool by_weight;
        int64_t margin;
        bool parent_taken;
    };
    // Both limits are exclusive. With margin 0 the coinbase reserves 79,900 sigops, and the
    // parent's 100 bring the total to 80,000, which is refused. With margin 1 the total is 79,999
    // and the parent goes in.
    const std::vector<Case> cases{
        {"weight exactly at the maximum", true, 0, false},
        {"weight one below the maximum", true, 1, true},
        {"sigops exactly at 80,000", false, 0, false},
        {"sigops one below 80,000", false, 1, true},
    };
    for (const Case& c : cases) {
        AssemblerFixture fixture;
        // A parent paying well with a child paying less: two chunks of one cluster.
        const CTransactionRef parent{fixture.maker.Root(/*outputs=*/20)};
        const CTransactionRef child{fixture.maker.Spend({COutPoint{parent->GetHash(), 0}}, 1)};
        const CTransactionRef other{fixture.maker.Root(1)};
        BlockAssembler::Options options{AssemblerFixture::Unchecked()};
        // 2,000 is the lowest reserve the constructor keeps, so it isn't clamped and the weight
        // limit worked out below is exact.
        options.block_reserved_weight = 2000;
        // The coinbase's reserve takes up the sigop budget but for the parent's 100.
        options.coinbase_max_additional_sigops = c.by_weight ? 400 : 80'000 - 100 - c.margin;
        // The large fee makes the parent's chunk the first one tried, when nothing but the reserve
        // has been used up. Otherwise the other transactions would shift the totals.
        const CTxMemPoolEntry& parent_entry{fixture.Add(parent, 100 * COIN, c.by_weight ? 0 : 100)};
        fixture.Add(child, 1000);
        fixture.Add(other, 500);
        // With margin 0 the reserve plus the parent's adjusted weight equals the maximum exactly.
        // This has to follow the Add, which yields the entry whose weight is needed.
        if (c.by_weight) options.max_block_weight = 2000 + AdjustedWeight(parent_entry) + c.margin;

        const auto block_template{fixture.Build(options)};
        EXPECT_EQ(Holds(block_template->block, parent), c.parent_taken) << c.name;
        // The other transactions are checked just in the cases where the parent is refused, since
        // those show what a skip does to the rest of the selection.
        if (!c.parent_taken) {
            // The child alone would fit, but skipping its parent's chunk left its cluster out.
            EXPECT_FALSE(Holds(block_template->block, child)) << c.name;
            EXPECT_TRUE(Holds(block_template->block, other)) << c.name;
        }
    }
}

TEST(BlockAssemblerSelection, NonFinalTransactionSkipsItsChunk)
{
    AssemblerFixture fixture;
    const int height{fixture.chain.Tip()->nHeight + 1};
    // Time locks are measured against the median time past of the tip, not against the template's
    // own time.
    const int64_t cutoff{fixture.chain.Tip()->GetMedianTimePast()};
    struct Case {
        const char* name;
        int64_t lock_time;
        bool final_tx;
    };
    // A lock must lie strictly below the value it is compared with: for a block at height h, a
    // lock of h is not final and h - 1 is.
    const std::vector<Case> cases{
        {"height lock at the block's height", height, false},
        {"height lock one below", height - 1, true},
        {"time lock at the median time past", cutoff, false},
        {"time lock one second before", cutoff - 1, true},
    };
    for (const Case& c : cases) {
        CMutableTransaction mtx;
        // The sequence must not be the final one, or the transaction would be final whatever its
        // lock time. The fresh outpoint keeps the cases from spending the same coin.
        mtx.vin.emplace_back(fixture.maker.FreshOutpoint(), CScript{}, /*sequence=*/0);
        mtx.vout.emplace_back(1000, CScript() << OP_TRUE);
        mtx.nLockTime = static_cast<uint32_t>(c.lock_time);
        const CTransactionRef tx{MakeTransactionRef(mtx)};
        // The fixture is shared, so transactions of earlier cases are still in the pool. Each
        // check therefore looks for its own transaction rather than counting the block's.
        fixture.Add(tx, 10'000);
        EXPECT_EQ(Holds(fixture.Build()->block, tx), c.final_tx) << c.name;
    }
}

TEST(BlockAssemblerSelection, ConsecutiveMissesStopOnlyWhenNearlyFull)
{
    struct Case {
        const char* name;
        int misses;
        /** Misses after a chunk that is taken in between (none: no such chunk). */
        int misses_after_taken;
        int64_t room_left;
        bool last_taken;
    };
    // Each miss is a small transaction whose sigop-adjusted weight (260 × 20 = 5,200) exceeds the room left.
    const std::vector<Case> cases{
        {"1,001 misses within 4,000 of full", 1001, 0, 3000, false},
        {"1,000 misses within 4,000 of full", 1000, 0, 3000, true},
        {"1,001 misses exactly 4,000 from full", 1001, 0, 4000, true},
        {"1,200 misses broken by a taken chunk", 600, 600, 3000, true},
    };
    for (const Case& c : cases) {
        AssemblerFixture fixture;
        // Takes up most of the allowed weight. Its fee has to put it ahead of the misses, because
        // they are misses only once the small room is what remains.
        const CTransactionRef big{fixture.maker.Root(/*outputs=*/200)};
        const CTxMemPoolEntry& big_entry{fixture.Add(big, 10 * COIN)};
        // At 5,200 weight units, or 1,300 vbytes, a fee of 200,000 is about 153 per vbyte and one
        // of 50,000 about 38. The calls below rely on this gap to place the taken chunk between
        // the two groups.
        const auto add_misses{[&](int count, CAmount fee) {
            std::vector<CTransactionRef> misses;
            for (int i{0}; i < count; ++i) misses.push_back(fixture.maker.Root(1));
            mempool_test::AddAll(fixture.pool, misses, AddArgs{.fee = fee, .sigops = 260});
        }};
        // Fee rates fall in this order: the misses, the chunk taken between, the later misses, the last one.
        add_misses(c.misses, 200'000);
        const CTransactionRef between{fixture.maker.Root(1)};
        // In the fourth case the count of misses starts again after the taken chunk: 600 and 600
        // make 1,200 in total, but neither run goes above 1,000. In the other cases this
        // transaction is made but not added to the pool.
        if (c.misses_after_taken > 0) {
            fixture.Add(between, 5000);
            add_misses(c.misses_after_taken, 50'000);
        }
        const CTransactionRef last{fixture.maker.Root(1)};
        // Small enough to fit and last in fee order, so its presence tells whether the selection
        // went on past the misses.
        fixture.Add(last, 1000);

        BlockAssembler::Options options{AssemblerFixture::Unchecked()};
        options.block_reserved_weight = 2000;
        // After the reserve and the big transaction, exactly room_left remains. At 3,000 the block
        // counts as nearly full; at 4,000 it doesn't, so even 1,001 misses don't end the
        // selection.
        options.max_block_weight = 2000 + big_entry.GetTxWeight() + c.room_left;
        const auto block_template{fixture.Build(options)};
        // Without the big transaction the room would be far larger and the misses would fit, so
        // the checks after this one would mean nothing.
        ASSERT_TRUE(Holds(block_template->block, big)) << c.name;
        EXPECT_EQ(Holds(block_template->block, between), c.misses_after_taken > 0) << c.name;
        EXPECT_EQ(Holds(block_template->block, last), c.last_taken) << c.name;
    }
}

TEST(BlockAssembler, RecordsFollowBlockOrderWithBaseFees)
{
    AssemblerFixture fixture;
    const auto chain_txs{mempool_test::Chain(fixture.maker, 2)};
    const CTransactionRef cheap{fixture.maker.Root(1)};
    // The parent pays more than the child for a similar size, so the two are not merged and form a
    // chunk each.
    const CTxMemPoolEntry& parent{fixture.Add(chain_txs[0], 20'000, /*sigops=*/4)};
    const CTxMemPoolEntry& child{fixture.Add(chain_txs[1], 2000, /*sigops=*/8)};
    const CTxMemPoolEntry& prioritised{fixture.Add(cheap, 100)};
    // The delta puts the cheap transaction first, but only its own fee reaches the reward.
    fixture.pool.PrioritiseTransaction(cheap->GetHash(), 1 * COIN);

    // Has to exist before the build, whose log lines are counted further down.
    const LogCapture log;
    BlockAssembler::Options options{AssemblerFixture::Unchecked()};
    options.print_modified_fee = true;
    const auto block_template{fixture.Build(options)};

    EXPECT_EQ(PoolTxids(block_template->block), (std::vector<Txid>{cheap->GetHash(), chain_txs[0]->GetHash(), chain_txs[1]->GetHash()}));
    EXPECT_EQ(block_template->tx_fees, (std::vector<CAmount>{100, 20'000, 2000}));
    // In block order like the fees, so index i here belongs to vtx[i + 1]: the coinbase has no
    // record of its own.
    EXPECT_EQ(block_template->tx_sigops_costs, (std::vector<int64_t>{0, 4, 8}));
    const auto vsize{[](const CTxMemPoolEntry& entry) { return static_cast<int32_t>((entry.GetAdjustedWeight() + 3) / 4); }};
    ASSERT_EQ(block_template->chunk_feerates.size(), 3u);
    // Chunk rates use the modified fee, delta included, while tx_fees above lists 100 for the same
    // transaction.
    EXPECT_TRUE(block_template->chunk_feerates[0].SameAs({100 + 1 * COIN, vsize(prioritised)}));
    EXPECT_TRUE(block_template->chunk_feerates[1].SameAs({20'000, vsize(parent)}));
    EXPECT_TRUE(block_template->chunk_feerates[2].SameAs({2000, vsize(child)}));
    // The default fixture has three blocks, hence height 4. The fees are 100 + 20,000 + 2,000 =
    // 22,100, without the delta of one coin.
    EXPECT_EQ(block_template->coinbase.block_reward_remaining, GetBlockSubsidy(4, fixture.chain.chain.consensus()) + 22'100);

    const CBlock& block{block_template->block};
    // Block weight is three times the size without witness data plus the full size, taken over the
    // finished block with its header and coinbase.
    const int64_t weight{static_cast<int64_t>(GetSerializeSize(TX_SER_NO_WITNESS(block)) * 3 + GetSerializeSize(TX_SER_WITH_WITNESS(block)))};
    // The sigops are the 400 reserved for the coinbase plus 0 + 4 + 8 from the pool transactions,
    // 412 in all.
    EXPECT_EQ(log.Count(tinyformat::FormatToString("CreateNewBlock(): block weight: %u txs: 3 fees: 22100 sigops 412", weight)), 1u);
    EXPECT_EQ(log.Count("fee rate "), 3u);
    // The printed rate is the modified fee over the transaction's own size.
    EXPECT_EQ(log.Count(tinyformat::FormatToString("fee rate %s txid %s", CFeeRate(100 + 1 * COIN, static_cast<int32_t>(prioritised.GetTxSize())).ToString(),
                                                   cheap->GetHash().ToString())),
              1u);
}

TEST(BlockAssembler, PoolHasNoBuilderAfterABuild)
{
    AssemblerFixture fixture;
    fixture.Add(fixture.maker.Root(), 1000);
    fixture.Build();
    // The builder pointer is read with the pool's mutex held. A builder left behind here would
    // make the next build on this pool stop, as the death test below shows.
    std::lock_guard lock{fixture.pool.m_pool_mutex};
    EXPECT_FALSE(fixture.pool.m_builder);
}

TEST(BlockAssemblerDeathTest, SecondBuilderOnOnePoolStops)
{
    // In this style the child process runs the test binary afresh instead of going on from a bare
    // fork, which is unreliable when other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The fixture is made inside the statement, so it exists in the child process alone. The inner
    // scope gives the mutex back before Build is called. The text is matched against the failed
    // assertion on standard error.
    EXPECT_DEATH(
        {
            AssemblerFixture fixture;
            {
                std::lock_guard lock{fixture.pool.m_pool_mutex};
                fixture.pool.m_builder = fixture.pool.m_txgraph->GetBlockBuilder();
            }
            fixture.Build();
        },
        "!m_mempool->m_builder");
}

TEST(BlockTemplateTime, MinimumTemplateTimeAndTheRetargetBound)
{
    TestBlockTree tree;
    // Heights 0 to 10, 600 s apart: the median time past is height 5's, 1,003,000.
    CBlockIndex* prev{nullptr};
    for (int i{0}; i < 11; ++i) prev = tree.Add(prev, 1'000'000 + 600 * i, 0x207fffff);
    ASSERT_EQ(prev->GetMedianTimePast(), 1'003'000);
    // With an interval of 10, height 11 isn't a retarget height, so the result is the median time
    // past plus one.
    EXPECT_EQ(node::MinimumTemplateTime(prev, 10), 1'003'001);
    // Height 11 starts a retarget window of 11: no more than 600 s behind the parent's 1,006,000.
    EXPECT_EQ(node::MinimumTemplateTime(prev, 11), 1'005'400);
    // A parent whose time − 600 is below the median: the median rule decides.
    CBlockIndex* const behind{tree.Add(prev, 1'003'000, 0x207fffff)};
    // The last 11 blocks are now heights 1 to 11, with 1,003,000 among their times twice. Sorted,
    // the sixth is still 1,003,000.
    ASSERT_EQ(behind->GetMedianTimePast(), 1'003'000);
    // Height 12 is a retarget height with an interval of 12, but 1,003,000 - 600 = 1,002,400 is
    // below 1,003,001, and the larger of the two bounds is used.
    EXPECT_EQ(node::MinimumTemplateTime(behind, 12), 1'003'001);
}

TEST(BlockTemplateTime, UpdateTimeRaisesNeverLowersAndRetargetsOnMinDifficultyChains)
{
    TestChain chain;
    const CBlockIndex* const genesis{chain.Genesis()};
    const int64_t minimum{node::MinimumTemplateTime(genesis, 144)};
    // Fixes the clock 5,000 seconds past the minimum, so the differences returned below are exact.
    MockTimeScope mock{std::chrono::seconds{minimum + 5000}};

    CBlockHeader header;
    header.nTime = static_cast<uint32_t>(minimum);
    // Deliberately not the target expected afterwards, so that a recomputation can be seen.
    header.nBits = 0x1d00ffff;
    EXPECT_EQ(node::UpdateTime(header, chain.consensus(), genesis), 5000);
    EXPECT_EQ(int64_t{header.nTime}, minimum + 5000);
    // On regtest late blocks may take the easiest target: it is recomputed for the new time.
    EXPECT_EQ(header.nBits, 0x207fffffu);

    header.nTime = static_cast<uint32_t>(minimum + 9000);
    // The return value is the clock minus the header's old time, 5,000 - 9,000 = -4,000. It is
    // negative here although the header's time stays where it was.
    EXPECT_EQ(node::UpdateTime(header, chain.consensus(), genesis), -4000);
    EXPECT_EQ(int64_t{header.nTime}, minimum + 9000);

    // A copy, since the chain's own parameters are to stay as they are. With the flag off,
    // UpdateTime must leave nBits alone.
    Consensus::Params fixed_target{chain.consensus()};
    fixed_target.allowMinDifficultyBlocks = false;
    header.nBits = 0x1d00ffff;
    node::UpdateTime(header, fixed_target, genesis);
    EXPECT_EQ(header.nBits, 0x1d00ffffu);
}

TEST(BlockTemplateCoinbase, SetCoinbaseAndHeaderFillsAnEmptyBlock)
{
    CMutableTransaction coinbase;
    coinbase.vin.emplace_back(COutPoint{}, CScript() << int64_t{5} << OP_0);
    coinbase.vout.emplace_back(50 * COIN, CScript() << OP_TRUE);
    const CTransactionRef coinbase_ref{MakeTransactionRef(coinbase)};
    TxMaker maker;
    const CTransactionRef other{maker.Root()};

    CBlock empty;
    // The flags record checks already passed. They are set here to show that SetCoinbaseAndHeader
    // clears them, since a changed block has to be checked again.
    empty.fChecked = empty.m_checked_merkle_root = empty.m_checked_witness_commitment = true;
    node::SetCoinbaseAndHeader(empty, coinbase_ref, 0x20000000, 1234, 99);
    ASSERT_EQ(empty.vtx.size(), 1u);
    EXPECT_EQ(empty.vtx[0], coinbase_ref);
    EXPECT_EQ(empty.nVersion, 0x20000000);
    EXPECT_EQ(empty.nTime, 1234u);
    EXPECT_EQ(empty.nNonce, 99u);
    // With a single transaction the merkle root is that transaction's txid.
    EXPECT_EQ(empty.hashMerkleRoot, coinbase_ref->GetHash().ToUint256());
    EXPECT_FALSE(empty.fChecked || empty.m_checked_merkle_root || empty.m_checked_witness_commitment);

    CBlock filled;
    // The first entry stands in the coinbase's place and is to be replaced. The second must keep
    // its position.
    filled.vtx = {maker.Root(), other};
    node::SetCoinbaseAndHeader(filled, coinbase_ref, 4, 1, 2);
    EXPECT_EQ(filled.vtx, (std::vector<CTransactionRef>{coinbase_ref, other}));
    EXPECT_EQ(filled.hashMerkleRoot, ComputeBlockMerkleRoot(filled));
}

TEST(BlockTemplateCoinbase, RebuildWitnessCommitmentFollowsTheTransactions)
{
    AssemblerFixture fixture;
    fixture.Add(fixture.maker.Root(), 1000);
    auto block_template{fixture.Build()};
    CBlock& block{block_template->block};
    // Added after the template was made, so the commitment in the coinbase no longer covers the
    // block's transactions and the check below fails.
    block.vtx.push_back(fixture.maker.Root(2, /*witness=*/true));
    BlockValidationState state;
    EXPECT_FALSE(CheckWitnessMalleation(block, true, state));

    node::RebuildWitnessCommitment(block, fixture.chain.chain.chainman());
    // The state still holds the failure from the first check and must be cleared before it is used
    // again.
    state = {};
    EXPECT_TRUE(CheckWitnessMalleation(block, true, state)) << state.ToString();
    // Still two outputs: the old commitment was replaced, not joined by a second one.
    EXPECT_EQ(block.vtx[0]->vout.size(), 2u);
    // The new commitment changes the coinbase's txid, so the merkle root has to be recomputed
    // after it.
    EXPECT_EQ(block.hashMerkleRoot, ComputeBlockMerkleRoot(block));

    CBlock empty;
    // A block without transactions has no coinbase to hold a commitment, which is reported by an
    // exception.
    EXPECT_THROW(node::RebuildWitnessCommitment(empty, fixture.chain.chain.chainman()), std::out_of_range);
}

} // namespace
