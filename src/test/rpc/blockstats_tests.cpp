/*
 * Checks the per-block statistics, first the median, percentile and selection helpers, then
 * ComputeBlockStats on hand-made blocks, and last the getblockstats call on a stored chain. The
 * hand-made blocks come from Coinbase, Spend and SpentCoins, and BlockStatsOf runs them against a
 * standalone index entry. A block and its undo record have to match: one undo entry for each
 * transaction after the coinbase, in block order, with one coin for each input. Several tests
 * break that rule on purpose to find out which statistics look at the spent outputs.
 */
#include <rpc/blockstats.h>

#include <chain.h>
#include <kernel/chainparams.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <rpc/blockjson.h>
#include <script/script.h>
#include <serialize.h>
#include <test/util/block_rpc_chain.h>
#include <test/util/rpc_error.h>
#include <test/util/test_chain.h>
#include <tx_ser_params.h>
#include <undo.h>
#include <util/check.h>

#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// The order is part of the check: it is the key order of a full result, compared as a list. It is
// not fully alphabetical, since utxo_size_inc comes before utxo_increase_actual, whereas a
// selected subset comes back sorted.
const std::vector<std::string> ALL_STATS{
    "avgfee", "avgfeerate", "avgtxsize", "blockhash", "feerate_percentiles", "height", "ins", "maxfee", "maxfeerate", "maxtxsize",
    "medianfee", "mediantime", "mediantxsize", "minfee", "minfeerate", "mintxsize", "outs", "subsidy", "swtotal_size",
    "swtotal_weight", "swtxs", "time", "total_out", "total_size", "total_weight", "totalfee", "txs", "utxo_increase",
    "utxo_size_inc", "utxo_increase_actual", "utxo_size_inc_actual"};
// The statistics that need the spent outputs of the undo record.
const std::set<std::string> UNDO_STATS{"avgfee", "avgfeerate", "feerate_percentiles", "maxfee", "maxfeerate", "medianfee", "minfee",
                                       "minfeerate", "totalfee", "utxo_increase", "utxo_increase_actual", "utxo_size_inc",
                                       "utxo_size_inc_actual"};

TEST(TruncatedMedian, SortsAndHalvesTowardZero)
{
    // An even count averages the two middle values and drops the fraction: 10, 1, 3, 2 sorts to 1,
    // 2, 3, 10 and gives 5 / 2 = 2. With negative values, -7 / 2 gives -3 and not -4. An empty
    // list gives 0.
    const std::vector<std::pair<std::vector<CAmount>, CAmount>> rows{
        {{}, 0}, {{5}, 5}, {{3, 4}, 3}, {{4, 1, 3}, 3}, {{10, 1, 3, 2}, 2}, {{-4, -3}, -3}, {{-1, 2}, 0},
    };
    for (const auto& [values, median] : rows) {
        // The function sorts the list it is given, so it works on a copy and the row stays as it
        // was for the failure message.
        std::vector<CAmount> list{values};
        EXPECT_EQ(TruncatedMedian(list), median) << testing::PrintToString(values);
        EXPECT_TRUE(std::is_sorted(list.begin(), list.end())) << "sorted in place";
    }
}

// The slots stand for 10, 25, 50, 75 and 90 percent of the total weight. Each takes the rate of
// the pair at which the running weight first reaches its threshold.
TEST(FeeRatePercentilesByWeight, WalksTheWeightInRateOrder)
{
    using Scores = std::vector<std::pair<CAmount, int64_t>>;
    using Slots = std::array<CAmount, BLOCK_STATS_PERCENTILES>;
    struct Row {
        Scores scores;
        int64_t total_weight;
        Slots expected;
    };
    // In the first row the thresholds are 160, 400, 800, 1200 and 1440. Rate 1 brings the running
    // weight to 400 and meets two of them, rate 5 brings it to 800 and meets the third, and rate
    // 10 meets the rest. The second row holds the same pairs unsorted and must give the same
    // result.
    const std::vector<Row> rows{
        {{{1, 400}, {5, 400}, {10, 800}}, 1600, {1, 1, 5, 10, 10}},
        {{{10, 800}, {1, 400}, {5, 400}}, 1600, {1, 1, 5, 10, 10}},
        // Equal rates sort by weight: the lighter pair meets the second threshold.
        {{{7, 300}, {7, 100}, {2, 100}}, 500, {2, 7, 7, 7, 7}},
        // A total above the pairs' weights leaves the top thresholds to the highest rate.
        {{{2, 100}, {9, 100}}, 1000, {2, 9, 9, 9, 9}},
        // A lone pair of weight 0 meets every threshold of a zero total.
        {{{0, 0}}, 0, {0, 0, 0, 0, 0}},
    };
    for (const Row& row : rows) {
        Scores scores{row.scores};
        // Filled with -1, which no row expects, so a slot that is never written shows up as a
        // difference.
        Slots slots{-1, -1, -1, -1, -1};
        FeeRatePercentilesByWeight(slots, scores, row.total_weight);
        EXPECT_EQ(slots, row.expected) << testing::PrintToString(row.scores);
    }
    Scores none;
    Slots untouched{4, 4, 4, 4, 4};
    FeeRatePercentilesByWeight(untouched, none, 1600);
    EXPECT_EQ(untouched, (Slots{4, 4, 4, 4, 4})) << "the caller's values stay";
}

TEST(StatsSelectionHasAny, AnyOfThreeNames)
{
    const std::set<std::string> stats{"maxfee", "txs"};
    EXPECT_TRUE(StatsSelectionHasAny(stats, "maxfee", "minfeerate", "maxfeerate"));
    // The names are only looked up, not validated: "a" and "b" are no statistics and still cause
    // no error.
    EXPECT_TRUE(StatsSelectionHasAny(stats, "a", "b", "txs"));
    EXPECT_FALSE(StatsSelectionHasAny(stats, "mintxsize", "maxtxsize", "swtotal_size"));
    // An empty selection has none of the names. That an empty set asks ComputeBlockStats for
    // everything must be handled apart from this helper.
    EXPECT_FALSE(StatsSelectionHasAny({}, "maxfee", "minfeerate", "maxfeerate"));
}

/** A block index entry of its own for hand-made blocks: only height, time and hash matter here. */
struct StandaloneEntry {
    uint256 hash{TaggedHash(0x42)};
    CBlockIndex index;
    explicit StandaloneEntry(int height)
    {
        // The index only points at the hash, so the hash has to live as long as the index; keeping
        // both in one object ensures that.
        index.phashBlock = &hash;
        index.nHeight = height;
        index.nTime = 1'777'000'000;
    }
    // A copy's phashBlock would still point into the object it was copied from and dangle once
    // that one is gone.
    StandaloneEntry(const StandaloneEntry&) = delete;
};

// Makes a script of exactly the given length, without a push prefix. The default byte is OP_TRUE,
// so the script doesn't start with OP_RETURN and only its length can make it unspendable.
CScript Bytes(size_t size, unsigned char fill = 0x51)
{
    const std::vector<unsigned char> bytes(size, fill);
    return CScript(bytes.data(), bytes.data() + bytes.size());
}

CTransactionRef Coinbase(std::vector<CTxOut> outputs)
{
    CMutableTransaction tx;
    // The null outpoint on a single input is what makes this a coinbase.
    tx.vin.emplace_back(COutPoint{}, CScript() << 5 << OP_0);
    tx.vout = std::move(outputs);
    return MakeTransactionRef(std::move(tx));
}

/** One input per entry of `witness_sizes` (0: no witness), spending made-up outpoints. */
CTransactionRef Spend(const std::vector<size_t>& witness_sizes, std::vector<CTxOut> outputs, uint32_t tag = 0)
{
    CMutableTransaction tx;
    for (size_t i = 0; i < witness_sizes.size(); ++i) {
        // The tag keeps outpoints of different transactions apart: tag 1 starts at 17 and tag 2 at
        // 33. This holds for up to 16 inputs and tags below 16, as the value is cut to one byte.
        tx.vin.emplace_back(Txid::FromUint256(TaggedHash(static_cast<unsigned char>(tag * 16 + i + 1))), static_cast<uint32_t>(i));
        // One item of the given length; for size 0 the stack stays empty, so the input has no
        // witness at all rather than an empty item.
        if (witness_sizes[i] > 0) tx.vin.back().scriptWitness.stack.emplace_back(witness_sizes[i], 0x02);
    }
    tx.vout = std::move(outputs);
    return MakeTransactionRef(std::move(tx));
}

// Builds the undo entry of one transaction. The values have to be in the order of its inputs, and
// each coin gets a 22-byte script, height 3 and no coinbase mark.
CTxUndo SpentCoins(const std::vector<CAmount>& values)
{
    CTxUndo undo;
    for (const CAmount value : values) undo.vprevout.emplace_back(CTxOut{value, Bytes(22)}, 3, false);
    return undo;
}

class BlockStatsOf : public ::testing::Test
{
protected:
    // With the default empty selection every statistic is computed, so the undo record must then
    // cover all spends of the block.
    UniValue Stats(const CBlock& block, const CBlockUndo& undo, int height = 5, const std::set<std::string>& stats = {})
    {
        const StandaloneEntry entry{height};
        return ComputeBlockStats(entry.index, block, undo, stats, *m_params);
    }

    std::unique_ptr<const CChainParams> m_params{CChainParams::RegTest({})};
};

// Pins the size counted for an unspent output and which outputs the "actual" figures leave out:
// those starting with OP_RETURN, scripts above 10,000 bytes, and everything at height 0.
TEST_F(BlockStatsOf, EntrySizesAndSpendableOutputs)
{
    struct Row {
        CScript script;
        int64_t entry_size;
        bool spendable;
    };
    // An entry is 41 fixed bytes, 8 for the value, the length prefix and the script. An empty
    // script gives 41 + 8 + 1 = 50, 300 bytes need a three-byte prefix and give 352, and 70,000
    // bytes need five and give 70,054.
    const std::vector<Row> rows{
        {CScript{}, 50, true},
        {Bytes(300), 352, true},
        {Bytes(70'000), 70'054, false},
        {CScript() << OP_RETURN << std::vector<unsigned char>(4, 0x01), 56, false},
        {Bytes(10'000), 10'052, true},
        {Bytes(10'001), 10'053, false},
    };
    for (const Row& row : rows) {
        CBlock block;
        block.vtx.push_back(Coinbase({CTxOut{50 * COIN, row.script}}));
        // The coinbase has no undo entry, so an empty record is complete for this block.
        const UniValue stats{Stats(block, {})};
        const std::string where{"script of " + std::to_string(row.script.size()) + " bytes"};
        EXPECT_EQ(stats["utxo_size_inc"].GetInt<int64_t>(), row.entry_size) << where;
        EXPECT_EQ(stats["utxo_increase"].GetInt<int64_t>(), 1) << where;
        EXPECT_EQ(stats["utxo_increase_actual"].GetInt<int64_t>(), row.spendable ? 1 : 0) << where;
        EXPECT_EQ(stats["utxo_size_inc_actual"].GetInt<int64_t>(), row.spendable ? row.entry_size : 0) << where;
        // A block with only a coinbase averages over no transactions.
        EXPECT_EQ(stats["avgfee"].GetInt<int64_t>() + stats["avgtxsize"].GetInt<int64_t>(), 0) << where;
        // Nothing at height 0 enters the set.
        EXPECT_EQ(Stats(block, {}, /*height=*/0)["utxo_increase_actual"].GetInt<int64_t>(), 0) << where;
    }
}

TEST_F(BlockStatsOf, FeesRatesAndMedians)
{
    // Stripped size 85 (one input, one 25-byte output) and a 217-byte witness item: weight 4 * 85 + 221 = 561.
    CBlock block;
    block.vtx.push_back(Coinbase({CTxOut{50 * COIN, Bytes(1)}}));
    block.vtx.push_back(Spend({217}, {CTxOut{9000, Bytes(25)}}));
    CBlockUndo undo;
    // Spending 10,000 and paying 9000 leaves a fee of 1000. Rates are per virtual byte, a quarter
    // of the weight, which is where the 4000 in the message below comes from.
    undo.vtxundo.push_back(SpentCoins({10'000}));
    UniValue stats{Stats(block, undo)};
    EXPECT_EQ(stats["total_weight"].GetInt<int64_t>(), 561);
    EXPECT_EQ(stats["minfeerate"].GetInt<int64_t>(), 7) << "4000 / 561 truncated";
    EXPECT_EQ(stats["avgfeerate"].GetInt<int64_t>(), 7);
    EXPECT_EQ(stats["swtxs"].GetInt<int64_t>(), 1);
    EXPECT_EQ(stats["swtotal_size"].GetInt<int64_t>(), static_cast<int64_t>(block.vtx[1]->ComputeSerializedSize()));

    // Now two spends with fees 100 - 97 = 3 and 50 + 50 - 96 = 4. Their sum is odd, so both the
    // median and the average have to drop a half.
    block.vtx[1] = Spend({0}, {CTxOut{97, Bytes(25)}}, 1);
    block.vtx.push_back(Spend({0, 0}, {CTxOut{96, Bytes(25)}}, 2));
    undo.vtxundo = {SpentCoins({100}), SpentCoins({50, 50})};
    stats = Stats(block, undo);
    EXPECT_EQ(stats["medianfee"].GetInt<int64_t>(), 3) << "fees 3 and 4";
    EXPECT_EQ(stats["totalfee"].GetInt<int64_t>(), 7);
    EXPECT_EQ(stats["avgfee"].GetInt<int64_t>(), 3);
    // The coinbase counts toward outs but not toward ins or total_out: three outputs against three
    // inputs leave the set unchanged, and 97 + 96 = 193.
    EXPECT_EQ(stats["ins"].GetInt<int64_t>(), 3);
    EXPECT_EQ(stats["outs"].GetInt<int64_t>(), 3);
    EXPECT_EQ(stats["utxo_increase"].GetInt<int64_t>(), 0);
    EXPECT_EQ(stats["total_out"].GetInt<int64_t>(), 193);
    EXPECT_EQ(stats["swtxs"].GetInt<int64_t>(), 0);
    const int64_t small{static_cast<int64_t>(block.vtx[1]->ComputeSerializedSize())};
    const int64_t large{static_cast<int64_t>(block.vtx[2]->ComputeSerializedSize())};
    EXPECT_EQ(stats["mintxsize"].GetInt<int64_t>(), small);
    EXPECT_EQ(stats["maxtxsize"].GetInt<int64_t>(), large);
    // The second spend has one more input of 41 bytes, so the sizes are 85 and 126 and the median
    // is 211 / 2 = 105.
    EXPECT_EQ(stats["mediantxsize"].GetInt<int64_t>(), (small + large) / 2);
}

TEST_F(BlockStatsOf, FeeOutsideTheMoneyRangeFailsTheCheck)
{
    // The first row gives a fee of -1, the second MAX_MONEY + 1, one step outside each end of the
    // range.
    const std::vector<std::pair<std::vector<CAmount>, CAmount>> rows{
        {{999}, 1000},
        {{MAX_MONEY + 1001}, 1000},
        // Spent values whose sum leaves 64 bits.
        {{std::numeric_limits<CAmount>::max(), std::numeric_limits<CAmount>::max()}, 1000},
    };
    for (const auto& [spent, paid] : rows) {
        CBlock block;
        block.vtx.push_back(Coinbase({CTxOut{50 * COIN, Bytes(1)}}));
        // One input without witness per spent value, so that the block and the undo record agree
        // and only the amounts are at fault.
        block.vtx.push_back(Spend(std::vector<size_t>(spent.size(), 0), {CTxOut{paid, Bytes(25)}}));
        CBlockUndo undo;
        undo.vtxundo.push_back(SpentCoins(spent));
        try {
            Stats(block, undo);
            ADD_FAILURE() << "fee from " << testing::PrintToString(spent) << " accepted";
        } catch (const NonFatalCheckError& e) {
            EXPECT_NE(std::string{e.what()}.find("MoneyRange(txfee)"), std::string::npos) << e.what();
        }
    }
    // The money limit itself is a valid fee.
    CBlock block;
    block.vtx.push_back(Coinbase({CTxOut{50 * COIN, Bytes(1)}}));
    block.vtx.push_back(Spend({0}, {CTxOut{0, Bytes(25)}}));
    CBlockUndo undo;
    undo.vtxundo.push_back(SpentCoins({MAX_MONEY}));
    // The range includes its upper end: spending MAX_MONEY and paying 0 passes.
    EXPECT_EQ(Stats(block, undo)["maxfee"].GetInt<int64_t>(), MAX_MONEY);
}

/** Three spends, two with witnesses, of different fees, rates and sizes. */
class MixedBlock : public BlockStatsOf
{
protected:
    MixedBlock()
    {
        // The OP_RETURN output, like the 10,001-byte script in the last spend, is unspendable. It
        // makes the "actual" figures differ from the plain ones, so mixing them up would be
        // noticed.
        block.vtx.push_back(Coinbase({CTxOut{50 * COIN, Bytes(1)}, CTxOut{0, CScript() << OP_RETURN << std::vector<unsigned char>(36, 7)}}));
        block.vtx.push_back(Spend({107, 0}, {CTxOut{5000, Bytes(22)}, CTxOut{1, Bytes(34)}}, 1));
        block.vtx.push_back(Spend({0}, {CTxOut{70'000, Bytes(25)}}, 2));
        block.vtx.push_back(Spend({72, 72, 33}, {CTxOut{1000, Bytes(10'001)}}, 3));
        // The coins match the 2, 1 and 3 inputs above. The fees are 8000 - 5001 = 2999, 100,000 -
        // 70,000 = 30,000 and 2100 - 1000 = 1100, so minimum, median and maximum all differ.
        undo.vtxundo = {SpentCoins({4000, 4000}), SpentCoins({100'000}), SpentCoins({700, 700, 700})};
    }
    CBlock block;
    CBlockUndo undo;
};

// Work is skipped for statistics that weren't asked for. Requesting each name alone finds one
// whose input is gathered only when some other name is requested too.
TEST_F(MixedBlock, EverySingleStatisticEqualsTheFullResult)
{
    const UniValue full{Stats(block, undo)};
    EXPECT_EQ(full.GetKeys(), ALL_STATS);
    EXPECT_EQ(full["feerate_percentiles"].Size(), BLOCK_STATS_PERCENTILES);
    for (const std::string& name : ALL_STATS) {
        const UniValue alone{Stats(block, undo, 5, {name})};
        EXPECT_EQ(alone.GetKeys(), std::vector<std::string>{name});
        EXPECT_EQ(alone[name].Write(), full[name].Write()) << name;
    }
    // Pairs that share a group and pairs that do not.
    for (const std::set<std::string>& stats : std::vector<std::set<std::string>>{
             {"avgfeerate", "swtxs"}, {"mintxsize", "feerate_percentiles"}, {"total_out", "utxo_size_inc_actual"}, {"swtotal_weight", "ins"}}) {
        const UniValue some{Stats(block, undo, 5, stats)};
        for (const std::string& name : stats) EXPECT_EQ(some[name].Write(), full[name].Write()) << name;
    }
}

TEST_F(MixedBlock, OnlyFeeStatisticsWalkTheUndoRecord)
{
    // Without the undo record any walk of the spent outputs runs past its end.
    const CBlockUndo none;
    // Splits the names by UNDO_STATS: with an empty record those listed must throw on the first
    // spend, and the others must give the same value as with the full record.
    for (const std::string& name : ALL_STATS) {
        if (UNDO_STATS.contains(name)) {
            EXPECT_THROW(Stats(block, none, 5, {name}), std::out_of_range) << name;
        } else {
            EXPECT_EQ(Stats(block, none, 5, {name})[name].Write(), Stats(block, undo)[name].Write()) << name;
        }
    }
    // An empty selection includes the fee statistics, so it needs the record as well.
    EXPECT_THROW(Stats(block, none), std::out_of_range);
}

TEST_F(MixedBlock, SelectionIsSortedAndChecked)
{
    // The set drops the repeated name and sorts the rest, so height comes before txs. The 4
    // transactions include the coinbase.
    EXPECT_EQ(Stats(block, undo, 5, {"txs", "height", "txs"}).Write(), R"({"height":5,"txs":4})");
    EXPECT_EQ(RPCErrorText([&] { Stats(block, undo, 5, {"foo"}); }), "-8: Invalid selected statistic 'foo'");
    // The selection is walked in sorted order, so "aa" is reported although "zz" was written
    // first.
    EXPECT_EQ(RPCErrorText([&] { Stats(block, undo, 5, {"zz", "aa"}); }), "-8: Invalid selected statistic 'aa'");
    // Names are case-sensitive, and one valid name beside it doesn't save the request.
    EXPECT_EQ(RPCErrorText([&] { Stats(block, undo, 5, {"txs", "Height"}); }), "-8: Invalid selected statistic 'Height'");
}

class BlockStatsRPC : public BlockRPCChain
{
};

// Runs the whole call for the tip at height 111, then the ways it can refuse a request.
TEST_F(BlockStatsRPC, TipStatisticsThroughTheDispatch)
{
    const UniValue stats{Call("getblockstats", "[111]")};
    EXPECT_EQ(stats.GetKeys(), ALL_STATS);
    EXPECT_EQ(stats["blockhash"].GetStr(), tip()->GetBlockHash().ToHex());
    EXPECT_EQ(stats["txs"].GetInt<int>(), 3);
    EXPECT_EQ(stats["ins"].GetInt<int>(), 2);
    EXPECT_EQ(stats["totalfee"].GetInt<int64_t>(), FIRST_FEE + SECOND_FEE);
    // With just two fees the median is half their sum, the same figure as the average.
    EXPECT_EQ(stats["medianfee"].GetInt<int64_t>(), (FIRST_FEE + SECOND_FEE) / 2);
    EXPECT_EQ(stats["swtxs"].GetInt<int>(), 2);
    EXPECT_EQ(stats["subsidy"].GetInt<int64_t>(), 50 * COIN);
    EXPECT_EQ(stats["mediantime"].GetInt<int64_t>(), tip()->GetMedianTimePast());
    EXPECT_EQ(Call("getblockstats", Params(tip())).Write(), stats.Write()) << "by hash as by height";
    // An empty list means the same as no list: everything.
    EXPECT_EQ(Call("getblockstats", "[111, []]").Write(), stats.Write());

    EXPECT_EQ(ErrorOf("getblockstats", "[111, [5]]"), "-3: JSON value of type number is not of expected type string");
    EXPECT_EQ(ErrorOf("getblockstats", "[112]"), "-8: Target block height 112 after current tip 111");
    // The side block is stored but was never connected, so it has no undo record.
    EXPECT_EQ(ErrorOf("getblockstats", Params(side)), "-1: Undo data not available");
    // Height alone could be answered from the index entry, yet the block itself must be available
    // whatever is selected.
    EXPECT_EQ(ErrorOf("getblockstats", Params(header_only, ", [\"height\"]")), "-1: Block not available (not fully downloaded)");
}

TEST_F(BlockStatsRPC, GenesisReadsNoUndoData)
{
    // Without any undo file a read would fail; genesis needs none.
    PutAside(chain.datadir() / "blocks" / "rev00000.dat");
    const UniValue genesis{Call("getblockstats", "[0]")};
    EXPECT_EQ(genesis.Write(), Call("getblockstats", Params(main[0])).Write());
    // By the entry formula tested above, 85 is 50 plus a 35-byte script. The plain figure counts
    // the genesis output, the "actual" one below doesn't.
    EXPECT_EQ(genesis["utxo_size_inc"].GetInt<int64_t>(), 85);
    EXPECT_EQ(genesis["utxo_increase_actual"].GetInt<int64_t>(), 0);
    EXPECT_EQ(genesis["feerate_percentiles"].Write(), "[0,0,0,0,0]");
    // The same missing file fails the tip, even for a statistic that makes no use of it: above
    // genesis the record is read before the selection matters.
    EXPECT_EQ(ErrorOf("getblockstats", "[111, [\"height\"]]"), "-1: Can't read undo data from disk");
}

TEST_F(BlockStatsRPC, PrunedOrShortDataFails)
{
    // Both bits are cleared as pruning would do, and m_have_pruned below selects the "pruned data"
    // text over "not fully downloaded".
    Change(*main[5], [](CBlockIndex& e) { e.nStatus &= ~uint32_t{BLOCK_HAVE_DATA | BLOCK_HAVE_UNDO}; });
    {
        std::lock_guard lock{cs_main};
        blockman().m_have_pruned = true;
    }
    EXPECT_EQ(ErrorOf("getblockstats", "[5, [\"height\"]]"), "-1: Block not available (pruned data)");

    // A readable undo record with one spend fewer than the block.
    CBlockUndo short_undo;
    ASSERT_TRUE(blockman().ReadBlockUndo(short_undo, *tip()));
    short_undo.vtxundo.pop_back();
    // Clearing the bit lets WriteBlockUndo store the short record in place of the complete one.
    Change(*tip(), [](CBlockIndex& e) { e.nStatus &= ~uint32_t{BLOCK_HAVE_UNDO}; });
    {
        std::lock_guard lock{cs_main};
        BlockValidationState state;
        ASSERT_TRUE(blockman().WriteBlockUndo(short_undo, state, *tip()));
    }
    const std::string error{ErrorOf("getblockstats", "[111]")};
    EXPECT_EQ(error.substr(0, 4), "-1: ") << error;
    EXPECT_NE(error.find("vector::_M_range_check"), std::string::npos) << error;
    // Statistics that need no spent outputs are still served.
    int64_t spends_weight{0};
    // Starts after the coinbase, which total_weight leaves out while txs counts it.
    for (size_t i = 1; i < spend_block.vtx.size(); ++i) {
        const CTransaction& tx{*spend_block.vtx[i]};
        // Weight is three times the stripped size plus the full size, so witness bytes count once
        // and all others four times.
        spends_weight += static_cast<int64_t>(3 * GetSerializeSize(TX_SER_NO_WITNESS(tx)) + GetSerializeSize(TX_SER_WITH_WITNESS(tx)));
    }
    // The short record can be read, and neither of these two statistics walks its entries, so the
    // missing one goes unnoticed.
    EXPECT_EQ(Call("getblockstats", "[111, [\"txs\", \"total_weight\"]]").Write(),
              "{\"total_weight\":" + std::to_string(spends_weight) + ",\"txs\":3}");
}

} // namespace
