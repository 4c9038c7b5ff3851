// The coin statistics index over a regtest chain with real LevelDB in a temporary data directory:
// the framework syncs it, or the test calls its hooks with block data read back from disk (or made
// by hand) to reach the unclean-stop and refusal paths; ComputeUTXOStats over the coins database
// is the independent answer the records are checked against.
#include <index/coinstatsindex.h>

#include <chain.h>
#include <chainparams.h>
#include <common/args.h>
#include <crypto/hex_base.h>
#include <index/db_key.h>
#include <kernel/chain.h>
#include <kernel/coinstats.h>
#include <node/context.h>
#include <node/warnings.h>
#include <primitives/block.h>
#include <streams.h>
#include <test/util/activation_fixture.h>
#include <test/util/file_helpers.h>
#include <test/util/lent_node_context.h>
#include <test/util/log_capture.h>
#include <test/util/node_args.h>
#include <test/util/raw_leveldb.h>
#include <undo.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using index_util::DBHashKey;
using index_util::DBHeightKey;

/** An output the test can spend, with how to unlock it. */
struct Owned {
    COutPoint outpoint;
    CAmount value;
    CScript script;
};

CScript BareTrue() { return CScript() << OP_TRUE; }
CScript OpReturn() { return CScript() << OP_RETURN << std::vector<unsigned char>{1, 2, 3}; }
/** A script of `size` bytes of OP_NOP: spendable by the set's rule unless it is too long. */
CScript NopScript(size_t size)
{
    // OP_NOP serialises to a single byte, so the loop count is also the script's length:
    // NopScript(10'000) lies on the 10,000 byte limit and NopScript(10'001) one byte past it.
    CScript script;
    for (size_t i = 0; i < size; ++i) script << OP_NOP;
    return script;
}

// Sixty-four hex digits make the 32 bytes that FromHex needs; value() would throw on any other
// length. The tests use it as the hash of a block that is not in the chain.
const uint256 OTHER_HASH{uint256::FromHex(std::string(64, '1')).value()};

// Gives the bytes in memory order, as the database holds them. uint256::ToString prints them
// reversed, so its text would not match the literal this is compared with.
std::string StoredHex(const uint256& hash) { return HexEncode(std::span{hash.data(), hash.size()}); }

class CoinStatsIndexTest : public ActivationTest
{
protected:
    // The test miner pays the first subsidy in every block: no halving within the test chains.
    CoinStatsIndexTest() : ActivationTest{ChangedRegTest([](CChainParams& params) { params.consensus.subsidyHalvingInterval = 1'000'000; })}
    {
        // The chain type selected here and the "-regtest" argument have to agree: the index puts
        // its files under the "regtest" subdirectory that DbDir() spells out.
        SelectChainParams(ChainType::REGTEST);
        FillNodeArgs(args, {"-regtest", "-datadir=" + fs::PathToUtf8String(datadir.path())});
        lent.Chainman(chain.chainman()).Signals(signals);
        lent.node.args = &args;
        lent.node.warnings = std::make_unique<node::Warnings>();
        // Counts requests instead of stopping anything, so that a test can assert that the index
        // met no fatal error.
        lent.node.shutdown_request = [this] {
            ++shutdown_requests;
            return true;
        };
        ServeQueue();
    }
    ~CoinStatsIndexTest() override
    {
        // The index goes first, while the scheduler and the node context it was built on still
        // exist; only then is the service thread stopped.
        index.reset();
        if (scheduler.serviceThread.joinable()) scheduler.stopAndJoin();
    }

    // RawEntries opens this directory by itself, so callers reset `index` beforehand: LevelDB lets
    // a database be open only once at a time.
    fs::path DbDir() const { return datadir.path() / "regtest" / "indexes" / "coinstatsindex" / "db"; }

    // The returned reference points into `index` and dangles after the next MakeIndex or
    // SyncedIndex call or an index.reset(). Copy out the values that are needed later.
    CoinStatsIndex& MakeIndex(bool wipe = false, int product_workers = 0)
    {
        // The old object has to close its database before the new one opens the same directory.
        // The assignment below would destroy it only after the new one was built, and LevelDB's
        // lock would make that open fail.
        index.reset();
        // The database is on disk, not in memory, which lets a later object find what an earlier
        // one left. `wipe` starts it empty, so the next sync computes the records again from
        // genesis.
        index = std::make_unique<CoinStatsIndex>(interfaces::MakeChain(lent.node), size_t{1} << 20, /*f_memory=*/false, wipe, product_workers);
        return *index;
    }
    /** Inits, syncs to the tip and waits for the sync thread to end (the index then follows no events). */
    CoinStatsIndex& SyncedIndex(bool wipe = false, int product_workers = 0)
    {
        CoinStatsIndex& idx{MakeIndex(wipe, product_workers)};
        EXPECT_TRUE(idx.Init());
        EXPECT_TRUE(idx.StartBackgroundSync());
        idx.Stop();
        return idx;
    }

    /** Starts the sync and waits until the index follows the chain's events. */
    static void StartFollowing(CoinStatsIndex& idx)
    {
        // A failed ASSERT returns from this helper only, and the calling test goes on. The
        // deadline below turns a sync that hangs into a failure instead of an endless loop.
        ASSERT_TRUE(idx.Init());
        ASSERT_TRUE(idx.StartBackgroundSync());
        const auto deadline{std::chrono::steady_clock::now() + std::chrono::seconds{120}};
        while (!idx.GetSummary().synced) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the sync did not end";
            std::this_thread::sleep_for(std::chrono::milliseconds{1});
        }
    }

    /** Mines one block on the tip with `txs`; the coinbase pays `coinbase_value` when given. */
    const CBlockIndex* Mine(const std::vector<CMutableTransaction>& txs = {}, std::optional<CAmount> coinbase_value = {}, const CBlockIndex* parent = nullptr)
    {
        // Without `parent` the block extends the tip. With a lower parent it is a side block,
        // which becomes active only once its branch has more work than the current one.
        CBlock block{chain.MakeBlock(parent ? parent : Tip(), txs)};
        if (coinbase_value) {
            // Transactions are immutable once shared, so the coinbase is copied, changed and put
            // back. The new amount changes its txid and with it the merkle root, hence the header
            // must be ground again before the block is received.
            CMutableTransaction coinbase{*block.vtx[0]};
            coinbase.vout[0].nValue = *coinbase_value;
            block.vtx[0] = MakeTransactionRef(std::move(coinbase));
            chain.Grind(block);
        }
        const CBlockIndex* entry{chain.Receive(block)};
        // The chain is activated first and its events are delivered after that, so a following
        // index has been told of the block by the time Mine returns.
        Activate();
        DeliverEvents();
        // Coinbases are kept in the order of mining, side blocks included, whether or not the
        // block became the tip. TakeCoinbase relies on the oldest standing first.
        coinbases.push_back({COutPoint{block.vtx[0]->GetHash(), 0}, block.vtx[0]->vout[0].nValue, block.vtx[0]->vout[0].scriptPubKey});
        return entry;
    }
    void MineEmpty(int count)
    {
        for (int i = 0; i < count; ++i) Mine();
    }
    /** A mature coinbase output not spent yet. */
    Owned TakeCoinbase()
    {
        // The position only moves forward, so no coin is handed out twice. Maturity is not checked
        // here: the caller must have mined enough blocks, for example 100 for block 1's coinbase
        // to be spent in block 101. With none left, at() throws.
        Owned coin{coinbases.at(next_coinbase++)};
        return coin;
    }
    /** Spends `inputs` to `outputs`, unlocking each by its script's kind. */
    static CMutableTransaction Spend(const std::vector<Owned>& inputs, const std::vector<CTxOut>& outputs)
    {
        CMutableTransaction tx;
        for (const Owned& in : inputs) {
            tx.vin.emplace_back(in.outpoint);
            // The witness kind is unlocked by revealing OP_TRUE as its witness script. An empty
            // script leaves the stack as the scriptSig made it, so OP_TRUE has to come from there.
            // A bare OP_TRUE needs nothing and falls through, as would a script of any other kind,
            // which then stays locked.
            if (in.script == TestChain::AnyoneCanSpendScript()) {
                const CScript witness_script{BareTrue()};
                tx.vin.back().scriptWitness.stack.emplace_back(witness_script.begin(), witness_script.end());
            } else if (in.script.empty()) {
                tx.vin.back().scriptSig = BareTrue();
            }
        }
        tx.vout = outputs;
        return tx;
    }

    CBlockUndo ReadUndoAt(const CBlockIndex& entry)
    {
        CBlockUndo undo;
        // Genesis has no undo data on disk, so height 0 yields an empty object instead of a failed
        // read.
        if (entry.nHeight > 0) {
            EXPECT_TRUE(chain.chainman().m_blockman.ReadBlockUndo(undo, entry));
        }
        return undo;
    }
    /** Block and undo data of an entry, kept alive for a hook call. */
    struct StoredBlock {
        CBlock block;
        CBlockUndo undo;
        const CBlockIndex* entry;
        // The result points into this object, which must outlive it. In a call such as
        // CustomAppend(Stored(entry).Info()) the temporary lives until the end of the full
        // expression, so the hook still sees valid data.
        interfaces::BlockInfo Info() const
        {
            interfaces::BlockInfo info{kernel::MakeBlockInfo(entry, &block)};
            info.undo_data = &undo;
            return info;
        }
    };
    StoredBlock Stored(const CBlockIndex* entry) { return {ReadBlockAt(*entry), ReadUndoAt(*entry), entry}; }

    /** The walk over the flushed coins database at the tip, with the MuHash set hash. */
    kernel::CCoinsStats Walk()
    {
        {
            // The walk reads the coins database and not the cache above it, so coins of recent
            // blocks would be missing without this flush. The lock is needed for the flush and is
            // released before the walk.
            std::lock_guard lock{cs_main};
            cs().ForceFlushStateToDisk(/*wipe_cache=*/false);
        }
        return kernel::ComputeUTXOStats(kernel::CoinStatsHashType::MUHASH, &cs().CoinsDB(), chain.chainman().m_blockman).value();
    }
    std::optional<DBVal> Entry(const CoinStatsIndex& idx, const CBlockIndex* entry)
    {
        // An entry may be found under its height or, after a reorganisation, under its hash;
        // nullopt means that neither record belongs to this block.
        DBVal value;
        if (!ReadStatsEntry(idx.GetDB(), interfaces::BlockRef{entry->GetBlockHash(), entry->nHeight}, value)) return std::nullopt;
        return value;
    }

    // Declared before the index and therefore destroyed after it: the directory is removed only
    // once the database in it is closed.
    TempDir datadir;
    ArgsManager args;
    LentNodeContext lent;
    std::atomic<int> shutdown_requests{0};
    std::unique_ptr<CoinStatsIndex> index;
    std::vector<Owned> coinbases;
    size_t next_coinbase{0};
};

std::string HeightKey(int height)
{
    // Serialises the key as the database wrapper does, which gives the exact bytes under which
    // RawEntries lists the record.
    DataStream s;
    s << DBHeightKey{height};
    return std::string{reinterpret_cast<const char*>(s.data()), s.size()};
}

} // namespace

TEST_F(CoinStatsIndexTest, GenesisCountsItsSubsidyAsUnspendableAndLeavesTheSetEmpty)
{
    CoinStatsIndex& idx{SyncedIndex()};
    const std::optional<kernel::CCoinsStats> stats{idx.FindStats(*At(0))};
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->total_subsidy, 5'000'000'000);
    // The genesis coinbase never enters the set of coins, so its whole subsidy, 50 coins of
    // 100,000,000 units, is booked as unspendable while every count of outputs stays at zero.
    EXPECT_EQ(stats->unspendable_genesis_block, 5'000'000'000);
    EXPECT_EQ(stats->transaction_outputs, 0u);
    EXPECT_EQ(stats->bogo_size, 0u);
    EXPECT_EQ(stats->total_amount, CAmount{0});
    EXPECT_EQ(stats->prevout_spent_amount, arith_uint256{0});
    EXPECT_EQ(stats->new_outputs_ex_coinbase_amount, arith_uint256{0});
    EXPECT_EQ(stats->coinbase_amount, arith_uint256{0});
    EXPECT_EQ(stats->unspendable_duplicate_coinbase, 0);
    EXPECT_EQ(stats->unspendable_scripts, 0);
    EXPECT_EQ(stats->unspendable_unclaimed_rewards, 0);
    EXPECT_EQ(StoredHex(stats->hash_serialized), "c85525462fdcf30a2c18d6f4b92923000974355c2477f59594d2c205a1d25add");

    // Closes the database so that it can be opened raw.
    index.reset();
    const std::map<std::string, std::string> raw{RawEntries(DbDir())};
    ASSERT_TRUE(raw.contains(HeightKey(0)));
    // The value is the 32 byte block hash followed by 192 bytes of statistics. The hash in front
    // tells a reader which block at this height the record belongs to.
    EXPECT_EQ(raw.at(HeightKey(0)).size(), 224u);
    EXPECT_EQ(raw.at(HeightKey(0)).substr(0, 32), std::string(reinterpret_cast<const char*>(At(0)->GetBlockHash().data()), 32));
    // The empty set: numerator and denominator one, least significant limb first.
    ASSERT_TRUE(raw.contains("M"));
    // Each of the two numbers has 3072 bits, or 384 bytes, so the denominator begins at byte 384
    // and the state takes 768 bytes.
    std::string empty_state(768, '\0');
    empty_state[0] = 1;
    empty_state[384] = 1;
    EXPECT_EQ(raw.at("M"), empty_state);
}

TEST_F(CoinStatsIndexTest, AppendingCountsSpendableOutputsAndSpentCoinsByTheScriptRule)
{
    // With 101 blocks the coinbase of block 1 is mature for a spend in block 102.
    MineEmpty(101);
    const Owned funding{TakeCoinbase()};
    struct Case {
        const char* what;
        CScript script;
        bool spendable;
    };
    const std::vector<Case> cases{
        {"OP_RETURN", OpReturn(), false},
        {"OP_RETURN alone", CScript() << OP_RETURN, false},
        {"10,000 bytes", NopScript(10'000), true},
        {"10,001 bytes", NopScript(10'001), false},
        {"empty", CScript{}, true},
        {"witness", TestChain::AnyoneCanSpendScript(), true},
        {"bare", BareTrue(), true},
    };
    std::vector<CTxOut> outputs;
    CAmount spendable_value{0}, unspendable_value{0};
    uint64_t spendable_count{0}, spendable_bogo{0};
    for (size_t i = 0; i < cases.size(); ++i) {
        // The outputs are worth 1 to 7 coins, each a different amount, so one put in the wrong
        // class shows in the sums. Spendable are 3 + 5 + 6 + 7 = 21 coins, unspendable 1 + 2 + 4 =
        // 7, which leaves a fee of 50 - 28 = 22.
        const CAmount value{static_cast<CAmount>(i + 1) * COIN};
        outputs.emplace_back(value, cases[i].script);
        if (cases[i].spendable) {
            spendable_value += value;
            ++spendable_count;
            // An output's bogo size is 50 plus its script length: 10,050 for the 10,000 byte
            // script and 50 for the empty one.
            spendable_bogo += 50 + cases[i].script.size();
        } else {
            unspendable_value += value;
        }
    }
    const CAmount fee{funding.value - spendable_value - unspendable_value};
    ASSERT_GT(fee, 0);

    CoinStatsIndex& before_idx{SyncedIndex()};
    // The statistics are copied, because the second SyncedIndex call destroys the object behind
    // `before_idx`.
    const kernel::CCoinsStats before{*before_idx.FindStats(*Tip())};
    // The coinbase claims subsidy and fee in full, 72 coins, so that unclaimed rewards stay as
    // they were. The stopped index does not see this block; the next sync picks it up from the
    // committed state.
    const CBlockIndex* block{Mine({Spend({funding}, outputs)}, 50 * COIN + fee)};
    CoinStatsIndex& idx{SyncedIndex()};
    const kernel::CCoinsStats after{*idx.FindStats(*block)};

    // The new coinbase output enters; the spent coinbase leaves.
    const uint64_t coinbase_bogo{50 + TestChain::AnyoneCanSpendScript().size()};
    EXPECT_EQ(after.transaction_outputs, before.transaction_outputs + spendable_count + 1 - 1);
    EXPECT_EQ(after.bogo_size, before.bogo_size + spendable_bogo + coinbase_bogo - coinbase_bogo);
    // In coins this is 21 + 72 - 50 = 43, which is the new subsidy of 50 less the 7 lost to
    // unspendable scripts.
    EXPECT_EQ(*after.total_amount, *before.total_amount + spendable_value + 50 * COIN + fee - funding.value);
    EXPECT_EQ(after.unspendable_scripts, before.unspendable_scripts + unspendable_value);
    EXPECT_EQ(after.new_outputs_ex_coinbase_amount, before.new_outputs_ex_coinbase_amount + arith_uint256(static_cast<uint64_t>(spendable_value)));
    EXPECT_EQ(after.coinbase_amount, before.coinbase_amount + arith_uint256(static_cast<uint64_t>(50 * COIN + fee)));
    EXPECT_EQ(after.prevout_spent_amount, before.prevout_spent_amount + arith_uint256(static_cast<uint64_t>(funding.value)));
    EXPECT_EQ(after.unspendable_unclaimed_rewards, before.unspendable_unclaimed_rewards);
    // This compares with an answer reached without the index, by reading every coin in the
    // database.
    const kernel::CCoinsStats walk{Walk()};
    EXPECT_EQ(after.hash_serialized, walk.hash_serialized);
    EXPECT_EQ(after.transaction_outputs, walk.transaction_outputs);
    EXPECT_EQ(after.bogo_size, walk.bogo_size);

    // A block with only a coinbase needs no undo data and spends nothing.
    const CBlockIndex* empty{Mine()};
    const CBlock data{ReadBlockAt(*empty)};
    // The hook can be called directly here because the sync ended at the parent of this block and
    // the stopped index follows no events.
    interfaces::BlockInfo info{kernel::MakeBlockInfo(empty, &data)};
    ASSERT_EQ(info.undo_data, nullptr);
    ASSERT_TRUE(idx.CustomAppend(info));
    const kernel::CCoinsStats coinbase_only{*idx.FindStats(*empty)};
    EXPECT_EQ(coinbase_only.prevout_spent_amount, after.prevout_spent_amount);
    EXPECT_EQ(coinbase_only.transaction_outputs, after.transaction_outputs + 1);
}

TEST_F(CoinStatsIndexTest, UnclaimedRewardsAreTheSubsidyAndFeesACoinbaseLeftAndStayCounted)
{
    MineEmpty(101);
    // Claims 49 of 50 coins, leaving 100,000,000 units. The field is a running total, so later
    // blocks keep that amount even when they claim all they may.
    const CBlockIndex* short_paid{Mine({}, 49 * COIN)};
    const CBlockIndex* later{Mine()};
    const Owned funding{TakeCoinbase()};
    const CAmount fee{1234};
    const CBlockIndex* full_claim{Mine({Spend({funding}, {CTxOut{funding.value - fee, BareTrue()}})}, 50 * COIN + fee)};
    const Owned funding2{TakeCoinbase()};
    // The coinbase takes only the plain subsidy, so the 1,234 units of fee are left too and the
    // total becomes 100,001,234.
    const CBlockIndex* fee_left{Mine({Spend({funding2}, {CTxOut{funding2.value - fee, BareTrue()}})})};

    CoinStatsIndex& idx{SyncedIndex()};
    const CAmount base{idx.FindStats(*short_paid->pprev)->unspendable_unclaimed_rewards};
    EXPECT_EQ(base, 0);
    EXPECT_EQ(idx.FindStats(*short_paid)->unspendable_unclaimed_rewards, 100'000'000);
    EXPECT_EQ(idx.FindStats(*later)->unspendable_unclaimed_rewards, 100'000'000);
    EXPECT_EQ(idx.FindStats(*full_claim)->unspendable_unclaimed_rewards, 100'000'000);
    EXPECT_EQ(idx.FindStats(*fee_left)->unspendable_unclaimed_rewards, 100'000'000 + fee);
}

TEST_F(CoinStatsIndexTest, EveryBlockOfALongChainAgreesWithTheCoinsDatabaseWalk)
{
    CoinStatsIndex& idx{MakeIndex()};
    StartFollowing(idx);
    std::vector<Owned> spendable;
    int next_kind{0};
    const std::vector<CScript> kinds{TestChain::AnyoneCanSpendScript(), BareTrue(), CScript{}, CScript() << OP_DUP << OP_HASH160 << std::vector<unsigned char>(20, 7) << OP_EQUALVERIFY << OP_CHECKSIG};
    while (TipHeight() < 200) {
        std::vector<CMutableTransaction> txs;
        // At tip height 100 the next block is 101, the first that may spend the coinbase of block
        // 1.
        if (TipHeight() >= 100) {
            // Spend a mature coinbase and, once there are some, an output of an earlier spend.
            std::vector<Owned> inputs{TakeCoinbase()};
            if (!spendable.empty()) {
                inputs.push_back(spendable.front());
                spendable.erase(spendable.begin());
            }
            CAmount in_value{0};
            for (const Owned& in : inputs) in_value += in.value;
            const CScript kind{kinds[next_kind++ % kinds.size()]};
            // Half, a quarter and an eighth go to outputs. The last eighth is a fee that the
            // coinbase does not claim, so these blocks also add to the unclaimed rewards. From 50
            // coins that is 25, 12.5, 6.25 and a fee of 6.25.
            std::vector<CTxOut> outs{{in_value / 2, kind}, {in_value / 4, TestChain::AnyoneCanSpendScript()}, {in_value / 8, OpReturn()}};
            CMutableTransaction tx{Spend(inputs, outs)};
            txs.push_back(tx);
            // Only the first two outputs are candidates; the third is OP_RETURN and never enters
            // the set. They are queued after this block's inputs were chosen, so a block never
            // spends its own outputs.
            for (uint32_t n = 0; n < 2; ++n) {
                // The P2PKH-like outputs have no known key: they stay in the set.
                if (outs[n].scriptPubKey != kinds[3]) spendable.push_back({COutPoint{tx.GetHash(), n}, outs[n].nValue, outs[n].scriptPubKey});
            }
        }
        Mine(txs);
        // The index handles block events on another thread, so without this wait FindStats could
        // run before the record is written.
        ASSERT_TRUE(idx.BlockUntilSyncedToCurrentChain());
        const std::optional<kernel::CCoinsStats> stats{idx.FindStats(*Tip())};
        ASSERT_TRUE(stats) << TipHeight();
        const kernel::CCoinsStats walk{Walk()};
        // Checking at each height stops the test at the first block that differs; a comparison at
        // the end would only show that some block did.
        ASSERT_EQ(stats->hash_serialized, walk.hash_serialized) << TipHeight();
        ASSERT_EQ(stats->transaction_outputs, walk.transaction_outputs) << TipHeight();
        ASSERT_EQ(stats->bogo_size, walk.bogo_size) << TipHeight();
        ASSERT_EQ(stats->total_amount, walk.total_amount) << TipHeight();
        ASSERT_TRUE(stats->index_used);
        // The index leaves these three fields at zero, so callers must not read them as real
        // counts.
        ASSERT_EQ(stats->transactions, 0u);
        ASSERT_EQ(stats->disk_size, 0u);
        ASSERT_EQ(stats->coins_count, 0u);
    }
    // A block the index never processed: a side block, and one above the tip.
    const CBlockIndex* side{chain.Receive(chain.MakeBlock(At(150)))};
    EXPECT_FALSE(idx.FindStats(*side));
    CBlockIndex above;
    above.nHeight = 201;
    above.phashBlock = &OTHER_HASH;
    EXPECT_FALSE(idx.FindStats(above));
}

TEST_F(CoinStatsIndexTest, ProductWorkersWriteTheRecordsOfASingleThread)
{
    // 1,000 blocks; from height 101 each fans a coinbase out to 40-200 outputs and gathers as many
    // earlier ones, so blocks hold 80-400 coins: one to four shares of the products.
    MineEmpty(100);
    std::vector<Owned> spendable;
    while (TipHeight() < 1000) {
        const Owned coinbase{TakeCoinbase()};
        // The fan runs through 40, 80, 120, 160 and 200 with the height. Each output gets value /
        // (fan + 1), so one share is left over as the fee.
        const uint32_t fan{static_cast<uint32_t>(40 + (TipHeight() % 5) * 40)};
        const std::vector<CTxOut> outs(fan, CTxOut{coinbase.value / (fan + 1), TestChain::AnyoneCanSpendScript()});
        std::vector<CMutableTransaction> txs{Spend({coinbase}, outs)};
        // Gathers only when enough older outputs wait. After the first two blocks 40 + 80 = 120
        // are queued, so the third, with a fan of 120, takes them all and queues 120 new ones; the
        // fourth needs 160 and only adds.
        if (spendable.size() >= fan) {
            const std::vector<Owned> inputs(spendable.begin(), spendable.begin() + fan);
            spendable.erase(spendable.begin(), spendable.begin() + fan);
            CAmount in_value{0};
            for (const Owned& in : inputs) in_value += in.value;
            txs.push_back(Spend(inputs, {CTxOut{in_value - 1000, TestChain::AnyoneCanSpendScript()}}));
        }
        // Queued after the gathering, so that a block's inputs come from earlier blocks only.
        for (uint32_t n = 0; n < fan; ++n) spendable.push_back({COutPoint{txs[0].GetHash(), n}, outs[n].nValue, outs[n].scriptPubKey});
        Mine(txs);
    }

    const auto records{[&](const CoinStatsIndex& idx) {
        std::vector<std::string> out;
        for (int height = 0; height <= TipHeight(); ++height) {
            // A missing record becomes an empty string instead of being skipped, which keeps each
            // position equal to its height.
            const std::optional<DBVal> value{Entry(idx, At(height))};
            DataStream s;
            if (value) s << *value;
            out.emplace_back(reinterpret_cast<const char*>(s.data()), s.size());
        }
        MuHash3072 state;
        EXPECT_TRUE(idx.GetDB().Read(DB_MUHASH_STATE, state));
        DataStream s;
        s << state;
        out.emplace_back(reinterpret_cast<const char*>(s.data()), s.size());
        return out;
    }};
    // The records are copied out as bytes because the next SyncedIndex destroys this object.
    // Heights 0 to 1000 give 1,001 records, and the set state makes 1,002.
    const std::vector<std::string> single{records(SyncedIndex())};
    ASSERT_EQ(single.size(), 1002U);
    EXPECT_EQ(index->FindStats(*Tip())->hash_serialized, Walk().hash_serialized);
    for (const int workers : {1, 3}) {
        // Without the wipe the index would find itself at the tip and compute nothing, and the
        // workers would go untested.
        const std::vector<std::string> shared{records(SyncedIndex(/*wipe=*/true, workers))};
        ASSERT_EQ(shared.size(), single.size());
        for (size_t i = 0; i < single.size(); ++i) ASSERT_EQ(shared[i], single[i]) << workers << " workers, record " << i;
    }
}

TEST_F(CoinStatsIndexTest, HeightRecordsAreWrittenAtOnceAndTheSetStateOnlyByCommits)
{
    MineEmpty(3);
    // The finished sync commits at block 3 and the index stops, so it does not see the two blocks
    // mined next.
    SyncedIndex();
    MineEmpty(2);
    // A new object on the same database, restored from the committed block 3.
    CoinStatsIndex& reopened{MakeIndex()};
    // Init alone loads the committed state. No sync is started, so nothing but the test's own hook
    // calls can move the index.
    ASSERT_TRUE(reopened.Init());
    const auto state_bytes = [&] {
        MuHash3072 state;
        EXPECT_TRUE(reopened.GetDB().Read(DB_MUHASH_STATE, state));
        DataStream s;
        s << state;
        return std::string{reinterpret_cast<const char*>(s.data()), s.size()};
    };
    const std::string before{state_bytes()};
    ASSERT_EQ(before.size(), 768u);
    const StoredBlock fourth{Stored(At(4))};
    ASSERT_TRUE(reopened.CustomAppend(fourth.Info()));
    EXPECT_TRUE(Entry(reopened, At(4)));
    // The record of block 4 is on disk while the stored state is still that of block 3. The state
    // must change only together with the committed best block, or Init would find them apart after
    // a kill.
    EXPECT_EQ(state_bytes(), before);

    CDBBatch batch{reopened.GetDB()};
    // CustomCommit only puts the state into the batch; it reaches the database when the batch is
    // written.
    ASSERT_TRUE(reopened.CustomCommit(batch));
    reopened.GetDB().WriteBatch(batch);
    MuHash3072 stored;
    ASSERT_TRUE(reopened.GetDB().Read(DB_MUHASH_STATE, stored));
    uint256 finalized;
    stored.Finalize(finalized);
    EXPECT_EQ(finalized, Entry(reopened, At(4))->muhash);
}

TEST_F(CoinStatsIndexTest, AReorganisationKeepsTheRemovedBlockByHashAndContinuesFromTheParent)
{
    MineEmpty(101);
    CoinStatsIndex& idx{MakeIndex()};
    StartFollowing(idx);
    const Owned funding{TakeCoinbase()};
    const CBlockIndex* parent{Tip()};
    const CBlockIndex* removed{Mine({Spend({funding}, {CTxOut{funding.value / 2, BareTrue()}, CTxOut{1000, OpReturn()}})})};
    ASSERT_TRUE(idx.BlockUntilSyncedToCurrentChain());
    // Both records are copied now, since the reorganisation will overwrite the height record of
    // the removed block.
    const DBVal removed_value{*Entry(idx, removed)};
    const DBVal parent_value{*Entry(idx, parent)};

    // A two-block branch on the parent wins; its first block spends the same coin differently.
    const CBlockIndex* competitor{Mine({Spend({funding}, {CTxOut{funding.value - 5000, TestChain::AnyoneCanSpendScript()}})}, {}, parent)};
    // The competitor has equal work and arrived later, so the tip does not move until a second
    // block extends its branch.
    ASSERT_EQ(Tip(), removed);
    Mine({}, {}, competitor);
    ASSERT_EQ(Tip()->pprev, competitor);
    ASSERT_TRUE(idx.BlockUntilSyncedToCurrentChain());

    // The height record now belongs to the competitor, so this lookup has to fall back to the
    // record kept under the removed block's hash.
    EXPECT_EQ(idx.FindStats(*removed)->hash_serialized, removed_value.muhash);
    DBVal by_hash;
    ASSERT_TRUE(idx.GetDB().Read(DBHashKey{removed->GetBlockHash()}, by_hash));
    EXPECT_EQ(by_hash, removed_value);
    std::pair<uint256, DBVal> at_height;
    ASSERT_TRUE(idx.GetDB().Read(DBHeightKey{removed->nHeight}, at_height));
    EXPECT_EQ(at_height.first, competitor->GetBlockHash());
    EXPECT_EQ(*Entry(idx, parent), parent_value);

    // The competitor's record is what an index that never saw the removed block holds.
    const DBVal competitor_value{*Entry(idx, competitor)};
    const DBVal tip_value{*Entry(idx, Tip())};
    idx.Stop();
    // The rebuild reads only the active chain. Equal records show that undoing the removed block
    // left no trace in the running totals or in the set state.
    CoinStatsIndex& fresh{SyncedIndex(/*wipe=*/true)};
    EXPECT_EQ(*Entry(fresh, competitor), competitor_value);
    EXPECT_EQ(*Entry(fresh, Tip()), tip_value);
    EXPECT_EQ(tip_value.muhash, Walk().hash_serialized);
}

TEST_F(CoinStatsIndexTest, AKillBetweenAppendAndCommitRewritesTheSameRecords)
{
    MineEmpty(102);
    SyncedIndex();
    const Owned funding{TakeCoinbase()};
    Mine({Spend({funding}, {CTxOut{funding.value - 1000, BareTrue()}})});
    MineEmpty(2);
    {
        // Appends past the committed block 102, then goes away without a commit.
        CoinStatsIndex& idx{MakeIndex()};
        ASSERT_TRUE(idx.Init());
        // Init restored the state of block 102, so appending must begin at 103. The records are
        // written at once, while the committed state stays at 102.
        for (int height = 103; height <= 105; ++height) ASSERT_TRUE(idx.CustomAppend(Stored(At(height)).Info()));
    }
    index.reset();
    const std::map<std::string, std::string> uncommitted{RawEntries(DbDir())};
    // Starts again from block 102 and appends the same three blocks, overwriting their records.
    // That is harmless only if appending gives the same bytes each time.
    SyncedIndex();
    index.reset();
    const std::map<std::string, std::string> rewritten{RawEntries(DbDir())};
    for (int height = 103; height <= 105; ++height) {
        ASSERT_TRUE(uncommitted.contains(HeightKey(height)));
        EXPECT_EQ(rewritten.at(HeightKey(height)), uncommitted.at(HeightKey(height))) << height;
    }
}

TEST_F(CoinStatsIndexTest, AKillInTheMiddleOfAReorganisationIsFoundAgainThroughHashRecords)
{
    MineEmpty(5);
    SyncedIndex();
    const CBlockIndex* old4{At(4)};
    const CBlockIndex* old5{At(5)};
    const StoredBlock stored5{Stored(old5)}, stored4{Stored(old4)};
    // The new branch from block 3 overtakes the old one.
    const CBlockIndex* new4{Mine({}, {}, At(3))};
    const CBlockIndex* new5{Mine({}, {}, new4)};
    Mine({}, {}, new5);
    ASSERT_EQ(At(4), new4);
    {
        // Both old blocks removed, the new ones appended up to the committed height; then a kill.
        CoinStatsIndex& idx{MakeIndex()};
        ASSERT_TRUE(idx.Init());
        // Removal runs from the tip downwards and copies each height record to its hash key before
        // the new branch overwrites it. The committed best block and state are still those of the
        // old block 5.
        ASSERT_TRUE(idx.CustomRemove(stored5.Info()));
        ASSERT_TRUE(idx.CustomRemove(stored4.Info()));
        ASSERT_TRUE(idx.CustomAppend(Stored(new4).Info()));
        ASSERT_TRUE(idx.CustomAppend(Stored(new5).Info()));
    }
    index.reset();

    LogCapture log;
    CoinStatsIndex& idx{SyncedIndex()};
    EXPECT_EQ(log.Count("Cannot read current"), 0u);
    // Init finds the old block 5 through its hash record. Removing it again then meets the new
    // block 4 at its parent's height, logs this line and takes the old block 4 from its hash
    // record. Removing block 4 finds block 3 in place, so the line appears once.
    EXPECT_EQ(log.Count(tinyformat::FormatToString("previous block header belongs to unexpected block %s; expected %s", new4->GetBlockHash().ToString(),
                                                   old4->GetBlockHash().ToString())),
              1u);
    EXPECT_EQ(shutdown_requests.load(), 0);
    ASSERT_EQ(Entry(idx, Tip())->muhash, Walk().hash_serialized);
    // The copy step of the repeated removal kept the new block 5 under its hash too.
    DBVal copied;
    EXPECT_TRUE(idx.GetDB().Read(DBHashKey{new5->GetBlockHash()}, copied));
}

TEST_F(CoinStatsIndexTest, InitRefusesAStateThatDoesNotBelongToTheBestBlock)
{
    MineEmpty(2);
    struct Case {
        const char* what;
        std::function<void(BaseIndex::IndexDB&)> damage;
    };
    // A single byte cannot be read as a 768 byte state; erasing height 2 leaves the best block
    // without its record; the last case reads well, but its hash differs from the one recorded for
    // block 2.
    const std::vector<Case> cases{
        {"unreadable state", [](BaseIndex::IndexDB& db) { db.Write(DB_MUHASH_STATE, uint8_t{1}); }},
        {"best block without record", [](BaseIndex::IndexDB& db) { db.Erase(DBHeightKey{2}); }},
        {"state of another set", [](BaseIndex::IndexDB& db) {
             MuHash3072 other;
             other.Insert(std::vector<unsigned char>{1});
             db.Write(DB_MUHASH_STATE, other);
         }},
    };
    for (const Case& c : cases) {
        // Wiping gives each case an intact database, so that damage from the case before does not
        // cause the refusal.
        CoinStatsIndex& idx{SyncedIndex(/*wipe=*/true)};
        c.damage(idx.GetDB());
        index.reset();
        LogCapture log;
        CoinStatsIndex& damaged{MakeIndex()};
        EXPECT_FALSE(damaged.Init()) << c.what;
        EXPECT_EQ(log.Count("Cannot read current coinstatsindex state; index may be corrupted"), 1u) << c.what;
    }
}

TEST_F(CoinStatsIndexTest, HooksRefuseBlocksThatDoNotFollowTheRecords)
{
    MineEmpty(3);
    CoinStatsIndex& idx{SyncedIndex()};
    const StoredBlock third{Stored(At(3))};
    {
        // Block 2 again after block 3.
        LogCapture log;
        // The state is that of block 3, while block 2 expects its parent, block 1. The message
        // names both: the block found and the one expected.
        EXPECT_FALSE(idx.CustomAppend(Stored(At(2)).Info()));
        EXPECT_EQ(log.Count(tinyformat::FormatToString("previous block header belongs to unexpected block %s; expected %s",
                                                       At(3)->GetBlockHash().ToString(), At(1)->GetBlockHash().ToString())),
                  1u);
    }
    {
        // The parent's height record is gone: refused without a line.
        std::pair<uint256, DBVal> parent_record;
        // Kept so that it can be written back below under another block's hash.
        ASSERT_TRUE(idx.GetDB().Read(DBHeightKey{2}, parent_record));
        idx.GetDB().Erase(DBHeightKey{2});
        LogCapture log;
        EXPECT_FALSE(idx.CustomRemove(third.Info()));
        EXPECT_TRUE(log.lines().empty());

        // Another block at the parent's height and no hash record of the parent.
        parent_record.first = OTHER_HASH;
        idx.GetDB().Write(DBHeightKey{2}, parent_record);
        EXPECT_FALSE(idx.CustomRemove(third.Info()));
        EXPECT_EQ(log.Count(tinyformat::FormatToString("previous block header belongs to unexpected block %s; expected %s", OTHER_HASH.ToString(),
                                                       At(2)->GetBlockHash().ToString())),
                  1u);
        EXPECT_EQ(log.Count("previous block header not found; expected " + At(2)->GetBlockHash().ToString()), 1u);
    }
}

TEST_F(CoinStatsIndexTest, AnOldDirectoryIsReportedAndLeftAlone)
{
    const fs::path old_dir{datadir.path() / "regtest" / "indexes" / "coinstats"};
    fs::create_directories(old_dir);
    { std::ofstream{old_dir / "keep"} << "data"; }
    LogCapture log;
    // Constructing the index is enough to give the warning; Init is not called.
    MakeIndex();
    EXPECT_EQ(log.Count("[warning] Old version of coinstatsindex found at " + fs::PathToUtf8String(old_dir) + ". This folder can be safely deleted."), 1u)
        << (log.lines().empty() ? std::string{} : log.lines().front());
    EXPECT_TRUE(fs::exists(old_dir / "keep"));
    EXPECT_EQ(fs::directory_iterator{old_dir}->path().filename(), "keep");
    // The new database lives in its own directory beside the old one.
    EXPECT_TRUE(fs::exists(DbDir()));
}

TEST_F(CoinStatsIndexTest, UndoDataThatDoesNotFitItsTransactionsIsRefusedWithoutChangingTheValues)
{
    MineEmpty(102);
    const Owned first{TakeCoinbase()}, second{TakeCoinbase()};
    const CBlockIndex* spend{Mine({Spend({first, second}, {CTxOut{first.value + second.value - 1000, BareTrue()}})})};
    CoinStatsIndex& idx{SyncedIndex()};
    const DBVal good_value{*Entry(idx, spend)};
    const StoredBlock good{Stored(spend)};
    // Undo data has one record for each transaction except the coinbase, and in it one coin for
    // each input: here one record with two coins.
    ASSERT_EQ(good.undo.vtxundo.size(), 1u);
    ASSERT_EQ(good.undo.vtxundo[0].vprevout.size(), 2u);

    struct Case {
        const char* what;
        std::function<void(CBlockUndo&)> change;
    };
    // The first two cases give three coins and one coin for two inputs, the last two give no
    // record and two records for the one spending transaction.
    const std::vector<Case> cases{
        {"one coin more", [](CBlockUndo& u) { u.vtxundo[0].vprevout.push_back(u.vtxundo[0].vprevout[0]); }},
        {"one coin fewer", [](CBlockUndo& u) { u.vtxundo[0].vprevout.pop_back(); }},
        {"no record", [](CBlockUndo& u) { u.vtxundo.clear(); }},
        {"a record too many", [](CBlockUndo& u) { u.vtxundo.push_back(u.vtxundo[0]); }},
    };
    for (const Case& c : cases) {
        // Each case changes its own copy, so `good` stays usable for the calls that must succeed.
        StoredBlock bad{good};
        c.change(bad.undo);
        // Removal of the tip: refused, then the real undo data still reverts it exactly.
        EXPECT_FALSE(idx.CustomRemove(bad.Info())) << c.what;
        // The order matters: this moves the state back to the parent, where the append below is
        // valid, and that append returns it to the tip for the next case. Had a refused call
        // changed the totals or the set state, the final record would differ.
        ASSERT_TRUE(idx.CustomRemove(good.Info())) << c.what;
        // Appending: refused, then the real undo data gives the same record as before.
        EXPECT_FALSE(idx.CustomAppend(bad.Info())) << c.what;
        ASSERT_TRUE(idx.CustomAppend(good.Info())) << c.what;
        EXPECT_EQ(*Entry(idx, spend), good_value) << c.what;
    }
}
