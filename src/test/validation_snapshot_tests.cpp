/*
 * Drives UTXO snapshot activation on an in-process regtest node, from the refusals made before the
 * coins are read, through loading, to a snapshot chain state that follows the chain. A base
 * fixture builds the node and a 299-block chain; derived fixtures index the headers, change the
 * chain parameters or list a made-up coin set. A typical test writes a metadata header and a coin
 * body to a temporary file, activates it, and compares the error text or the resulting chain
 * states. Failure tests then check that the directory, cache budgets and memory pool are back as
 * they were. Headers must be indexed before an activation can get as far as the coins, and
 * database statistics are read after the coins cache has been flushed.
 */
#include <validation.h>

#include <addresstype.h>
#include <kernel/coinstats.h>
#include <kernel/mempool_options.h>
#include <key_io.h>
#include <node/utxo_snapshot.h>
#include <streams.h>
#include <test/util/file_helpers.h>
#include <test/util/log_capture.h>
#include <test/util/snapshot_chain.h>
#include <test/util/test_chain.h>
#include <test/util/txmempool.h>
#include <txdb.h>
#include <txmempool.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

using kernel::CoinStatsHashType;
using node::SnapshotMetadata;

namespace {

// 8 MiB, given both as the manager's totals and as the first chain state's own budgets, so
// ExpectCleanedUp can compare against a single number.
constexpr size_t CACHE_BYTES{8 << 20};
/** Output indexes are read as CompactSize sizes, so this is the largest a body can carry. */
constexpr uint32_t MAX_SNAPSHOT_INDEX{static_cast<uint32_t>(COMPACT_SIZE_LIMIT)};

/** Made-up coins with one output per txid, at heights 1..110 paying 1 zlettin to OP_TRUE. */
SnapshotCoins MadeUpCoins(size_t count)
{
    // Heights stop at 110 because these sets are offered with block 110 as their base, and a coin
    // created above the base is refused. For example i = 109 gives height 110 and i = 110 wraps to
    // height 1.
    SnapshotCoins coins;
    for (size_t i = 0; i < count; ++i) {
        uint256 hash;
        // The index goes little-endian into the first eight bytes, so distinct indexes give
        // distinct txids: i = 258 sets byte 0 to 2 and byte 1 to 1.
        for (int b = 0; b < 8; ++b) hash.begin()[b] = static_cast<unsigned char>(i >> (8 * b));
        // Keeps the txid of index 0 from being the null hash.
        hash.begin()[31] = 0x5a;
        coins.emplace(COutPoint{Txid::FromUint256(hash), 0}, Coin{CTxOut{1, OpTrueScript()}, 1 + static_cast<int>(i % 110), false});
    }
    return coins;
}

/** The serialized set hash of coins, as the statistics compute it over a database holding them. */
uint256 SerializedSetHash(const SnapshotCoins& coins)
{
    HashWriter writer;
    // Every coin goes into one running hash, so the result depends on the iteration order of the
    // set as well as on its contents.
    for (const auto& [outpoint, coin] : coins) kernel::SerializeCoinForHash(writer, outpoint, coin);
    return writer.GetHash();
}

/**
 * A regtest node with a memory pool, its genesis block connected, and the blocks of the
 * deterministic assumeutxo chain made (not yet indexed).
 */
class SnapshotTest : public ::testing::Test
{
protected:
    // Takes ownership of the parameters and hands them to the test chain, which lets derived
    // fixtures choose a different regtest before any node state exists.
    explicit SnapshotTest(std::unique_ptr<const CChainParams> params = CChainParams::RegTest({})) : m_chain{std::move(params)}
    {
        m_pool = std::make_unique<CTxMemPool>(m_pool_options, m_pool_error);
        ChainstateManager& chainman{m_chain.chainman()};
        {
            std::lock_guard lock{cs_main};
            chainman.m_total_coinstip_cache = CACHE_BYTES;
            chainman.m_total_coinsdb_cache = CACHE_BYTES;
            // Start from no chain states, then build one in dependency order: the coins database
            // first, then the cache that sits on top of it.
            chainman.ResetChainstates();
            Chainstate& chainstate{chainman.InitializeChainstate(m_pool.get())};
            chainstate.InitCoinsDB(CACHE_BYTES, /*in_memory=*/true, /*should_wipe=*/false);
            chainstate.InitCoinsCache(CACHE_BYTES);
            // Genesis becomes the tip directly, without going through block processing.
            chainstate.m_chain.SetTipIndex(m_chain.Genesis());
        }
        m_chain.PrepareActivation();
        // Makes the blocks at heights 1 to 299; they become known to the node through IndexHeaders
        // or ProcessBlocks.
        m_blocks = MakeAssumeutxoChain(chainman, 299);
    }

    ChainstateManager& chainman() { return m_chain.chainman(); }
    // Valid for heights 1 to 299. Genesis is not in the vector, so height 1 is element 0 and
    // height 110 is element 109.
    const CBlock& Block(int height) const { return m_blocks[height - 1]; }
    CBlockIndex* Entry(int height) { return m_chain.Lookup(Block(height).GetHash()); }
    void IndexHeaders(int to_height)
    {
        // Ascending order, so that a parent is indexed before its child. Starting again from 1 is
        // fine for a test that indexes in two stages.
        for (int h = 1; h <= to_height; ++h) m_chain.IndexHeader(Block(h));
    }

    /** Hands blocks from..to to block acceptance, as a peer would. */
    void ProcessBlocks(int from, int to)
    {
        for (int h = from; h <= to; ++h) {
            bool new_block{false};
            ASSERT_TRUE(chainman().ProcessNewBlock(std::make_shared<const CBlock>(Block(h)), /*force_processing=*/true,
                                                   /*min_pow_checked=*/true, &new_block))
                << h;
            // A block the node already holds would be accepted without being new, so this catches
            // a range that overlaps an earlier call.
            ASSERT_TRUE(new_block) << h;
        }
    }

    /** Writes a snapshot file: the metadata, then `body`. */
    fs::path WriteSnapshot(const uint256& base, uint64_t coins_count, const std::function<void(AutoFile&)>& body)
    {
        // The counter gives every file its own name, since a test may write many snapshots before
        // activating the first of them.
        const fs::path path{m_files.path() / ("utxo" + std::to_string(++m_files_written) + ".dat")};
        AutoFile file{fsbridge::fopen(path, "wb")};
        file << SnapshotMetadata{m_chain.params().messageStart, m_chain.params().chainType, base, coins_count};
        // An empty function leaves a file that ends after the metadata, enough for refusals that
        // come before the coins are read.
        if (body) body(file);
        return path;
    }
    /** The snapshot of coins at the chain's block `height` (listed or not), with the coin count of the body unless given. */
    template <typename Coins>
    fs::path WriteSnapshotOf(int height, const Coins& coins, std::optional<uint64_t> coins_count = std::nullopt)
    {
        // Passing a count that differs from the body lets a test announce more coins than the file
        // holds. Coins may be the ordered set or a list of pairs, the latter for bodies with
        // repeated or altered coins.
        return WriteSnapshot(Block(height).GetHash(), coins_count.value_or(coins.size()), [&](AutoFile& file) { WriteSnapshotBody(file, coins); });
    }

    util::Result<CBlockIndex*> Activate(const fs::path& path, bool in_memory = false)
    {
        AutoFile file{fsbridge::fopen(path, "rb")};
        SnapshotMetadata metadata{m_chain.params().messageStart, m_chain.params().chainType};
        // Reading the metadata moves the file position to the first byte of the coin body, which
        // is where ActivateSnapshot continues reading.
        metadata.Unserialize(file);
        return chainman().ActivateSnapshot(file, metadata, in_memory);
    }
    /** The error text of a failed activation; "(activated)" otherwise. */
    std::string ActivationError(const fs::path& path)
    {
        const auto result{Activate(path)};
        return result ? "(activated)" : result.error().original;
    }

    fs::path SnapshotDir() const { return m_chain.datadir() / "chainstate_snapshot"; }
    /** The status of every entry in the block-tree database. */
    std::map<uint256, uint32_t> StoredStatuses()
    {
        std::map<uint256, CBlockIndex> loaded;
        const auto insert = [&](const uint256& hash) {
            // Asking for a hash again returns the entry made earlier. Map nodes do not move when
            // others are inserted, so both the returned pointer and the pointer to the key stay
            // valid for the whole load.
            auto [it, added] = loaded.try_emplace(hash);
            it->second.phashBlock = &it->first;
            return &it->second;
        };
        EXPECT_TRUE(chainman().m_blockman.m_block_tree_database->LoadBlockIndexGuts(m_chain.consensus(), insert, m_chain.interrupt()));
        std::map<uint256, uint32_t> statuses;
        // Copies the statuses out, because the entries point to keys of a map that ends with this
        // function.
        for (const auto& [hash, entry] : loaded) statuses.emplace(hash, entry.nStatus);
        return statuses;
    }
    Chainstate& Serving() { return chainman().ActiveChainstate(); }
    /** Whether the failed activation left the node as before: no directory, one chain state with the whole budget. */
    void ExpectCleanedUp()
    {
        EXPECT_FALSE(fs::exists(SnapshotDir()));
        std::lock_guard lock{cs_main};
        EXPECT_EQ(chainman().m_chainstates.size(), 1u);
        // Activation divides the budget between two chain states, so a failure must give the
        // remaining one the full totals again, along with the memory pool checked below.
        EXPECT_EQ(Serving().m_coinstip_cache_bytes, CACHE_BYTES);
        EXPECT_EQ(Serving().m_coinsdb_cache_bytes, CACHE_BYTES);
        EXPECT_EQ(Serving().GetMempool(), m_pool.get());
    }

    TestChain m_chain;
    kernel::MemPoolOptions m_pool_options;
    // Passed to the memory pool constructor by the fixture, which needs an object to receive an
    // error text.
    bilingual_str m_pool_error;
    std::unique_ptr<CTxMemPool> m_pool;
    std::vector<CBlock> m_blocks;
    TempDir m_files;
    int m_files_written{0};
};

// Checks the table of records against a chain that was validated block by block, so the other
// tests can rely on those hashes and counts.
TEST_F(SnapshotTest, RegtestRecordsAreThoseOfTheDeterministicChain)
{
    EXPECT_EQ(m_chain.params().ListSnapshotHeights(), (std::vector<int>{110, 200, 299}));
    int processed{0};
    for (const AssumeutxoData& record : m_chain.params().assumeutxoData) {
        // Each round adds the blocks since the previous record: 1 to 110, then 111 to 200, then
        // 201 to 299. This relies on the table being in ascending order.
        ProcessBlocks(processed + 1, record.height);
        processed = record.height;
        Chainstate& chainstate{Serving()};
        // The statistics read the coins database and not the cache above it, so the cache has to
        // be written out first.
        chainstate.ForceFlushStateToDisk(/*wipe_cache=*/false);
        std::lock_guard lock{cs_main};
        ASSERT_EQ(chainstate.m_chain.TipHeight(), record.height);
        const auto stats{kernel::ComputeUTXOStats(CoinStatsHashType::HASH_SERIALIZED, &chainstate.CoinsDB(), chainman().m_blockman)};
        ASSERT_TRUE(stats);
        EXPECT_EQ(stats->height, record.height);
        EXPECT_EQ(stats->hashBlock, record.blockHash);
        EXPECT_EQ(stats->hash_serialized, record.hashSerialized) << record.height;
        // Up to height 200 the set holds one coin per block. The stretch to 299 adds 133 coins
        // over 99 blocks, 34 more than one each.
        EXPECT_EQ(stats->coins_count, record.height == 299 ? 333u : static_cast<uint64_t>(record.height));
        EXPECT_EQ(chainstate.m_chain.Tip()->m_chain_tx_count, record.chainTxCount);
    }
}

// Each step removes the reason for the previous refusal and expects the next one, which pins the
// order of the checks. The memory pool is filled at the start, so its refusal coming last shows
// that the header checks run before it.
TEST_F(SnapshotTest, RefusesInOrderWithoutTouchingTheDisk)
{
    const SnapshotCoins coins{UtxoSetAt(m_blocks, 110)};
    mempool_test::TxMaker maker;
    mempool_test::Add(*m_pool, maker.Root());

    const std::string unknown_hash{TaggedHash(7).ToString()};
    // The base is unknown, so no body is needed.
    EXPECT_EQ(ActivationError(WriteSnapshot(TaggedHash(7), 1, {})),
              "assumeutxo block hash in snapshot metadata not recognized (hash: " + unknown_hash +
                  "). The following snapshot heights are available: 110, 200, 299");
    const fs::path snapshot{WriteSnapshotOf(110, coins)};
    const std::string base{Block(110).GetHash().ToString()};
    EXPECT_EQ(ActivationError(snapshot), "The base block header (" + base +
                                             ") must appear in the headers chain. Make sure all headers are syncing, and call loadtxoutset again");

    IndexHeaders(110);
    // Set by hand to imitate a base on a failed chain, and cleared afterwards so that the next
    // check can be reached.
    Entry(110)->nStatus |= BLOCK_FAILED_VALID;
    EXPECT_EQ(ActivationError(snapshot), "The base block header (" + base + ") is part of an invalid chain");
    Entry(110)->nStatus &= ~static_cast<uint32_t>(BLOCK_FAILED_VALID);

    // A branch of 20 headers from height 100 reaches 120, ahead of the snapshot's own headers,
    // which end at 110.
    m_chain.Extend(Entry(100), 20);
    EXPECT_EQ(ActivationError(snapshot),
              "A forked headers-chain with more work than the chain with the snapshot base block header exists. Please proceed to sync without AssumeUtxo.");

    // The snapshot's header chain now reaches 299 and overtakes the branch at 120, leaving the
    // memory pool as the remaining obstacle.
    IndexHeaders(299);
    EXPECT_EQ(ActivationError(snapshot), "Can't activate a snapshot when mempool not empty");
    EXPECT_FALSE(fs::exists(SnapshotDir()));
    EXPECT_EQ(chainman().m_chainstates.size(), 1u);
}

/** The fixture over other parameters, for tests that need more than one node. */
class SnapshotNode : public SnapshotTest
{
public:
    explicit SnapshotNode(std::unique_ptr<const CChainParams> params) : SnapshotTest{std::move(params)} {}
    // The test base class declares this as pure virtual. An empty body makes the class
    // constructible as an ordinary local object, and its setup works that way because it is all
    // done in constructors.
    void TestBody() override {}
    using SnapshotTest::ActivationError;
    using SnapshotTest::IndexHeaders;
    using SnapshotTest::SnapshotDir;
    using SnapshotTest::WriteSnapshot;
    using SnapshotTest::WriteSnapshotOf;
    using SnapshotTest::m_blocks;
};

TEST(SnapshotHeightsList, NamesTheRecordsOfTheTable)
{
    struct Case {
        size_t records;
        std::string heights;
    };
    // Cutting the table to two records drops 299 from the text, and cutting it to none leaves
    // nothing after the colon.
    for (const Case& c : std::vector<Case>{{2, "110, 200"}, {0, ""}}) {
        SnapshotNode node{ChangedRegTest([&](CChainParams& params) { params.assumeutxoData.resize(c.records); })};
        EXPECT_EQ(node.ActivationError(node.WriteSnapshot(TaggedHash(7), 1, {})),
                  "assumeutxo block hash in snapshot metadata not recognized (hash: " + TaggedHash(7).ToString() +
                      "). The following snapshot heights are available: " + c.heights);
    }
}

TEST(SnapshotMinerRegistryGuard, RefusesWhereTheAuthorityAddressDecodes)
{
    const auto regtest{CChainParams::RegTest({})};
    WitnessV0KeyHash key_hash;
    key_hash.begin()[0] = 1;
    CChainParams::RegTestOptions options;
    // An address encoded for regtest itself is what makes the authority decode there and switches
    // the guard on.
    options.minerAuthority = EncodeDestination(key_hash, *regtest);
    SnapshotNode guarded{CChainParams::RegTest(options)};
    guarded.IndexHeaders(299);
    // Checked before the record lookup: an unknown base gets the guard's text too.
    for (const uint256& base : {guarded.m_blocks[109].GetHash(), TaggedHash(7)}) {
        EXPECT_EQ(guarded.ActivationError(guarded.WriteSnapshot(base, 110, {})),
                  "Can't activate a snapshot on a chain whose miner registry has on-chain history");
    }
    EXPECT_FALSE(fs::exists(guarded.SnapshotDir()));

    // The default regtest authority text does not decode on regtest.
    SnapshotNode plain{CChainParams::RegTest({})};
    plain.IndexHeaders(299);
    // The counterpart to the guarded node: same headers and a real body at 110, but default
    // parameters, so the refusals above come from the authority setting.
    EXPECT_EQ(plain.ActivationError(plain.WriteSnapshotOf(110, UtxoSetAt(plain.m_blocks, 110))), "(activated)");
}

/** Node with headers to 299 and blocks to genesis, ready for a snapshot of the chain at 110. */
class SnapshotLoad : public SnapshotTest
{
protected:
    // The set is computed by its member initializer once the base fixture has made the blocks;
    // this body runs after that.
    SnapshotLoad() { IndexHeaders(299); }
    const SnapshotCoins m_coins{UtxoSetAt(m_blocks, 110)};

    /** The coins at 110 as a list, for bodies that do not follow the set's order or repeat a coin. */
    std::vector<std::pair<COutPoint, Coin>> CoinList() const { return {m_coins.begin(), m_coins.end()}; }
    // Errors met while the snapshot is being loaded and checked carry this prefix. The earlier
    // refusals, and the failure to write the base file, do not.
    std::string Population(const std::string& reason) const { return "Population failed: " + reason; }
};

TEST_F(SnapshotLoad, LoaderFailuresCleanUp)
{
    const size_t n{m_coins.size()};
    // Writes the set with one coin altered. The position is also the number of good coins before
    // it, so changing element 5 gives an error after 5 coins.
    const auto changed = [&](size_t position, const std::function<void(std::pair<COutPoint, Coin>&)>& change) {
        auto list{CoinList()};
        change(list[position]);
        return WriteSnapshotOf(110, list);
    };
    struct Case {
        std::string name;
        fs::path snapshot;
        std::string error;
    };
    auto short_list{CoinList()};
    // The body ends one coin early while the metadata still announces n, so the read of the last
    // coin runs into the end of the file.
    short_list.pop_back();
    // All files are written while this list is built, before the first activation. The same node
    // then takes the cases in turn, which also shows that a failed load does not block a later
    // attempt.
    const std::vector<Case> cases{
        {"group count above the coins left",
         WriteSnapshot(Block(110).GetHash(), 1,
                       [&](AutoFile& file) {
                           // The metadata announces one coin, but the group for this txid claims
                           // two outputs.
                           file << m_coins.begin()->first.hash;
                           WriteCompactSize(file, 2);
                       }),
         Population("Mismatch in coins count in snapshot metadata and actual snapshot data")},
        {"one coin short", WriteSnapshotOf(110, short_list, n),
         Population("Bad snapshot format or truncated snapshot after deserializing " + std::to_string(n - 1) + " coins")},
        {"one byte extra",
         WriteSnapshot(Block(110).GetHash(), n,
                       [&](AutoFile& file) {
                           WriteSnapshotBody(file, m_coins);
                           file << uint8_t{0};
                       }),
         Population("Bad snapshot - coins left over after deserializing " + std::to_string(n) + " coins")},
        {"coin above the base", changed(5, [](auto& entry) { entry.second.nHeight = 111; }),
         Population("Bad snapshot data after deserializing 5 coins")},
        {"index above the body's limit", changed(7, [](auto& entry) { entry.first.n = MAX_SNAPSHOT_INDEX + 1; }),
         Population("Bad snapshot format or truncated snapshot after deserializing 7 coins")},
        // The null index is above that limit too: the body's range check refuses it first.
        {"null output index", changed(8, [](auto& entry) { entry.first.n = COutPoint::NULL_INDEX; }),
         Population("Bad snapshot format or truncated snapshot after deserializing 8 coins")},
        {"index at the body's limit", changed(9, [](auto& entry) { entry.first.n = MAX_SNAPSHOT_INDEX; }),
         Population("Bad snapshot content hash: expected ")},
        {"amount above the limit", changed(3, [](auto& entry) { entry.second.out.nValue = MAX_MONEY + 1; }),
         Population("Bad snapshot data after deserializing 3 coins - bad tx out value")},
        // -1 is the spent marker and no compact amount decodes to it; -6 is the nearest one that does.
        {"negative amount", changed(4, [](auto& entry) { entry.second.out.nValue = -6; }),
         Population("Bad snapshot data after deserializing 4 coins - bad tx out value")},
        {"coin changed", changed(10, [](auto& entry) { entry.second.out.nValue -= 1; }),
         Population("Bad snapshot content hash: expected " + m_chain.params().assumeutxoData[0].hashSerialized.ToString() + ", got ")},
        // The limit itself passes the value check; only the proof catches it.
        {"amount at the limit", changed(3, [](auto& entry) { entry.second.out.nValue = MAX_MONEY; }),
         Population("Bad snapshot content hash: expected ")},
    };
    for (const Case& c : cases) {
        const std::string error{ActivationError(c.snapshot)};
        // Compares just the beginning, because some messages go on with a computed hash that the
        // case does not spell out.
        EXPECT_EQ(error.substr(0, c.error.size()), c.error) << c.name << ": " << error;
        ExpectCleanedUp();
    }
}

TEST_F(SnapshotLoad, ServingChainWithMoreWorkIsRefusedAfterCreatingTheDirectory)
{
    // The serving chain ends 40 blocks above the base at 110, so switching to the snapshot would
    // lose work.
    ProcessBlocks(1, 150);
    EXPECT_EQ(ActivationError(WriteSnapshotOf(110, m_coins)), Population("Work does not exceed active chainstate"));
    ExpectCleanedUp();
}

TEST_F(SnapshotLoad, ActivatedSnapshotServesAndFollowsTheChain)
{
    // The reference is taken before activation and stays usable because the first chain state is
    // kept, now with the snapshot base as its target.
    Chainstate& historical{Serving()};
    LogCapture log;
    const auto result{Activate(WriteSnapshotOf(110, m_coins))};
    ASSERT_TRUE(result) << result.error().original;
    CBlockIndex* base{Entry(110)};
    EXPECT_EQ(*result, base);
    EXPECT_EQ(log.Count("[snapshot] successfully activated snapshot " + base->GetBlockHash().ToString()), 1u);
    EXPECT_EQ(log.Count("[snapshot] (0.00 MB)"), 1u);

    Chainstate& snapshot{Serving()};
    {
        std::lock_guard lock{cs_main};
        ASSERT_NE(&snapshot, &historical);
        EXPECT_EQ(snapshot.m_from_snapshot_blockhash, base->GetBlockHash());
        EXPECT_EQ(snapshot.m_assumeutxo, Assumeutxo::UNVALIDATED);
        EXPECT_EQ(historical.m_target_blockhash, base->GetBlockHash());
        EXPECT_EQ(chainman().HistoricalChainstate(), &historical);
        EXPECT_EQ(snapshot.GetMempool(), m_pool.get());
        // The memory pool moves to the chain state that serves, so the historical one must let go
        // of it.
        EXPECT_EQ(historical.GetMempool(), nullptr);
        EXPECT_EQ(snapshot.m_chain.Tip(), base);
        // 110 blocks with one transaction each, plus the genesis transaction.
        EXPECT_EQ(base->m_chain_tx_count, 111u);
        EXPECT_EQ(chainman().m_blockman.m_snapshot_height, 110);
        // Dirty, or already written by the flush of the cache rebalancing.
        const std::map<uint256, uint32_t> stored{StoredStatuses()};
        for (int h = 1; h <= 110; ++h) {
            EXPECT_TRUE(Entry(h)->nStatus & BLOCK_OPT_WITNESS) << h;
            const auto it{stored.find(Entry(h)->GetBlockHash())};
            EXPECT_TRUE(chainman().m_blockman.m_dirty_block_entries.contains(Entry(h)) || (it != stored.end() && it->second & BLOCK_OPT_WITNESS))
                << h;
        }
        EXPECT_FALSE(m_chain.Genesis()->nStatus & BLOCK_OPT_WITNESS);
        EXPECT_EQ(snapshot.CoinsDB().GetBestBlock(), base->GetBlockHash());
    }
    // The file holds the 32 raw bytes of the hash in memory order, with no length prefix and no
    // hex text.
    EXPECT_EQ(ReadRaw(SnapshotDir() / "base_blockhash"), std::string(reinterpret_cast<const char*>(base->GetBlockHash().begin()), 32));

    // A second activation is refused before anything else.
    EXPECT_EQ(ActivationError(WriteSnapshotOf(110, m_coins)), "Can't activate a snapshot-based chainstate more than once");
    // Refusing the second attempt must leave the directory of the active snapshot alone.
    EXPECT_EQ(ReadRaw(SnapshotDir() / "base_blockhash").size(), 32u);

    // Continues right above the base, although blocks 1 to 110 were never handed to this node.
    ProcessBlocks(111, 299);
    std::lock_guard lock{cs_main};
    ASSERT_EQ(&Serving(), &snapshot);
    ASSERT_EQ(snapshot.m_chain.TipHeight(), 299);
    EXPECT_EQ(snapshot.m_chain.Tip()->m_chain_tx_count, 334u);
    // Brings the database up to the tip, since the statistics below read it directly.
    snapshot.CoinsTip().SyncToBase();
    const auto stats{kernel::ComputeUTXOStats(CoinStatsHashType::HASH_SERIALIZED, &snapshot.CoinsDB(), chainman().m_blockman)};
    ASSERT_TRUE(stats);
    // The snapshot at 110 plus 189 connected blocks must end in the same set as full validation,
    // which is the record at 299.
    EXPECT_EQ(stats->hash_serialized, m_chain.params().assumeutxoData[2].hashSerialized);
}

TEST_F(SnapshotLoad, InMemoryActivationWritesNoBaseFile)
{
    ASSERT_TRUE(Activate(WriteSnapshotOf(110, m_coins), /*in_memory=*/true));
    EXPECT_FALSE(fs::exists(SnapshotDir() / "base_blockhash"));
    // The chain state still knows its base in memory, even though nothing on disk names it.
    EXPECT_EQ(Serving().m_from_snapshot_blockhash, Block(110).GetHash());
}

/** Regtest with segwit from 50: only the entries from there on are marked as holding witness data. */
class SnapshotLoadLateSegwit : public SnapshotTest
{
protected:
    SnapshotLoadLateSegwit() : SnapshotTest{CChainParams::RegTest(RegTestWithHeights({{Consensus::DEPLOYMENT_SEGWIT, 50}}))} { IndexHeaders(299); }
};

TEST_F(SnapshotLoadLateSegwit, WitnessStatusStartsAtTheSegwitHeight)
{
    ASSERT_TRUE(Activate(WriteSnapshotOf(110, UtxoSetAt(m_blocks, 110))));
    std::lock_guard lock{cs_main};
    // Height 49 must be unmarked and height 50 marked.
    for (int h = 1; h <= 110; ++h) EXPECT_EQ((Entry(h)->nStatus & BLOCK_OPT_WITNESS) != 0, h >= 50) << h;
}

TEST_F(SnapshotLoad, LeftoverSnapshotDatabaseDoesNotMixIn)
{
    {
        // Opened in its own scope so that the database is closed, and its lock released, before
        // activation opens the same path.
        CCoinsViewDB leftover{DBParams{.path = SnapshotDir(), .cache_size = 1 << 20, .obfuscate = true}, {}};
        CCoinsViewCache cache{&leftover};
        cache.EmplaceUncheckedCoin(COutPoint{Txid::FromUint256(TaggedHash(3)), 0}, Coin{CTxOut{5, OpTrueScript()}, 1, false});
        cache.SetBestBlockHash(TaggedHash(4));
        cache.FlushToBase();
    }
    ASSERT_TRUE(Activate(WriteSnapshotOf(110, m_coins)));
    std::lock_guard lock{cs_main};
    // The loaded set does not contain this outpoint, so finding it would mean the old database was
    // reused instead of wiped.
    EXPECT_FALSE(Serving().CoinsDB().GetCoin(COutPoint{Txid::FromUint256(TaggedHash(3)), 0}));
}

TEST_F(SnapshotLoad, RepeatedOutpointIsRefused)
{
    auto list{CoinList()};
    // The third coin appears again at position 6, after six good ones. The metadata counts the
    // longer list, so the refusal is due to the repeat and not to a wrong count.
    list.insert(list.begin() + 6, list[2]);
    EXPECT_EQ(ActivationError(WriteSnapshotOf(110, list)), Population("Bad snapshot data after deserializing 6 coins"));
    ExpectCleanedUp();
}

TEST_F(SnapshotLoad, FailingBaseFileRenameCleansUp)
{
    // A directory where the file must go makes the rename fail.
    fs::create_directories(SnapshotDir() / "base_blockhash");
    EXPECT_EQ(ActivationError(WriteSnapshotOf(110, m_coins)), "could not write base blockhash");
    // The whole snapshot directory has to go, including the directory that stood in the way of the
    // file.
    ExpectCleanedUp();
    // The failure is returned to the caller and must not be reported as a fatal error of the node.
    EXPECT_TRUE(m_chain.notifications().FatalErrors().empty());
}

TEST(DeleteCoinsDBFromDisk, DestroysTheDatabaseWithOrWithoutItsBaseFile)
{
    TempDir dir;
    struct Case {
        bool snapshot;
        bool base_file;
        size_t lacks_warnings;
    };
    // The warning belongs to one combination, a snapshot directory without its base file. An
    // ordinary database has no such file and is removed without it.
    for (const Case& c : std::vector<Case>{{true, true, 0}, {true, false, 1}, {false, false, 0}}) {
        const fs::path path{dir.path() / "chainstate_snapshot"};
        {
            // Creates the database on disk and closes it at once, since deletion needs it
            // released. The path is free again in each round because the previous one removed it.
            CCoinsViewDB db{DBParams{.path = path, .cache_size = 1 << 20, .obfuscate = true}, {}};
        }
        if (c.base_file) {
            ASSERT_TRUE(WriteRaw(path / "base_blockhash", std::string(32, 'x')));
        }
        LogCapture log;
        EXPECT_TRUE(DeleteCoinsDBFromDisk(path, c.snapshot));
        EXPECT_FALSE(fs::exists(path));
        EXPECT_EQ(log.Count("[snapshot] snapshot chainstate dir being removed lacks base_blockhash file"), c.lacks_warnings);
        EXPECT_EQ(log.Count("Removing leveldb dir at " + fs::PathToUtf8String(path)), 1u);
    }
}

/** Coins of a made-up set that a changed regtest record lists at block 110. */
class SnapshotLoadPressure : public SnapshotTest
{
protected:
    // Twice 120,000 plus one, so a full load passes that many coins more than once and does not
    // end exactly on a multiple.
    static constexpr size_t COINS{240'001};
    SnapshotLoadPressure() : SnapshotTest{ListingMadeUpCoins()} { IndexHeaders(299); }

    static const SnapshotCoins& Coins()
    {
        // Built once on first use and shared by the tests of this fixture. The function is static
        // because the parameters need the set before the fixture object exists.
        static const SnapshotCoins coins{MadeUpCoins(COINS)};
        return coins;
    }
    static std::unique_ptr<const CChainParams> ListingMadeUpCoins()
    {
        // Replaces just the set hash; height and block hash stay, so a file based on block 110
        // matches this record although its coins have nothing to do with the blocks.
        return ChangedRegTest([](CChainParams& params) { params.assumeutxoData[0].hashSerialized = SerializedSetHash(Coins()); });
    }
    /** A coins-tip budget the loader's cache outgrows within 120,000 coins. */
    void ShrinkServingCache()
    {
        std::lock_guard lock{cs_main};
        // Shrinks the serving chain state's budget to 1 MiB while the manager's total stays at 8
        // MiB. After a failed load ExpectCleanedUp looks for the full 8 MiB, not this reduced
        // value.
        Serving().m_coinstip_cache_bytes = 1 << 20;
    }
};

/** File names and sizes, to tell whether a directory changed while it was read. */
std::map<std::string, uintmax_t> DirectoryListing(const fs::path& dir)
{
    std::map<std::string, uintmax_t> listing;
    std::error_code error;
    // Uses error codes instead of exceptions, since files may vanish during the walk. An error
    // while advancing ends the walk with what was gathered so far.
    for (fs::directory_iterator it{dir, error}, end; !error && it != end; it.increment(error)) {
        std::error_code size_error;
        const uintmax_t size{fs::file_size(it->path(), size_error)};
        // A file whose size cannot be read is still listed, with a size no real file has.
        listing.emplace(fs::PathToUtf8String(it->path().filename()), size_error ? uintmax_t(-1) : size);
    }
    return listing;
}

/**
 * Copies a database that is open in this process. Its background compaction may add or delete
 * files meanwhile, so a copy counts only when nothing changed while it was taken.
 */
void CopyOpenDatabase(const fs::path& from, const fs::path& to)
{
    for (int attempt{0}; attempt < 100; ++attempt) {
        const auto before{DirectoryListing(from)};
        std::error_code error;
        // Drops what an earlier attempt copied, so files since deleted from the source do not
        // linger in the result.
        fs::remove_all(to, error);
        fs::create_directories(to);
        fs::copy(from, to, fs::copy_options::recursive, error);
        // Accepted when the names and sizes after the copy equal those before it; otherwise the
        // next attempt starts over after 10 ms.
        if (!error && DirectoryListing(from) == before) return;
        std::this_thread::sleep_for(std::chrono::milliseconds{10});
    }
    throw std::runtime_error{"the database kept changing while it was copied"};
}

TEST_F(SnapshotLoadPressure, CriticalCacheIsWrittenEarlyAndTheBaseFileComesLast)
{
    ShrinkServingCache();
    const fs::path copies{m_files.path() / "copies"};
    std::vector<std::string> flushes;
    // Starts as true so that the test fails if the final write is never observed.
    bool base_file_at_final_flush{true};
    LogCapture log;
    KXLog::Logger& logger{GetLogger()};
    const auto callback{logger.PushBackCallback([&](const std::string& line) {
        // The log lines mark the phases: the opening line of a write records its kind, and the
        // completed line triggers the copy. Copies are numbered from 1 in the order of the writes.
        if (line.find("FlushSnapshotToDisk: flushing coins cache") != std::string::npos) flushes.push_back("early");
        if (line.find("FlushSnapshotToDisk: saving snapshot chainstate") != std::string::npos) flushes.push_back("final");
        if (line.find("FlushSnapshotToDisk: completed") != std::string::npos && !flushes.empty()) {
            // What the database held right after this write, copied while it is open.
            CopyOpenDatabase(SnapshotDir(), copies / std::to_string(flushes.size()));
            if (flushes.back() == "final") base_file_at_final_flush = fs::exists(SnapshotDir() / "base_blockhash");
        }
    })};
    const auto result{Activate(WriteSnapshotOf(110, Coins()))};
    // The callback refers to locals of this test, so it is removed before an assertion can leave
    // the function.
    logger.DeleteCallback(callback);
    ASSERT_TRUE(result) << result.error().original;
    ASSERT_GE(flushes.size(), 2u);
    EXPECT_EQ(flushes.front(), "early");
    EXPECT_EQ(flushes.back(), "final");
    EXPECT_FALSE(base_file_at_final_flush);
    EXPECT_TRUE(fs::exists(SnapshotDir() / "base_blockhash"));

    const uint256 base_hash{Block(110).GetHash()};
    const auto best_block_of_copy = [&](size_t flush) {
        // Copies taken before the base file was written do not hold it, in which case this does
        // nothing.
        fs::remove(copies / std::to_string(flush) / "base_blockhash");
        CCoinsViewDB copy{DBParams{.path = copies / std::to_string(flush), .cache_size = 1 << 20}, {}};
        return copy.GetBestBlock();
    };
    const uint256 early{best_block_of_copy(1)};
    EXPECT_NE(early, uint256{});
    // An early write records a best block that is neither null nor the base, so a partly loaded
    // database cannot pass for a finished one. The last write is the one that names the base.
    EXPECT_NE(early, base_hash);
    EXPECT_EQ(best_block_of_copy(flushes.size()), base_hash);
}

TEST_F(SnapshotLoadPressure, RepeatedOutpointAcrossAnEarlyWriteIsRefused)
{
    ShrinkServingCache();
    std::vector<std::pair<COutPoint, Coin>> list{Coins().begin(), Coins().end()};
    // The first coin comes again at the very end, after the early write has moved its first copy
    // out of the loader's cache and into the database.
    list.push_back(list.front());
    LogCapture log;
    // The count is the full 240,002, one more than the repeat's position, so this repeat is
    // reported after the whole body was read. A repeat still in the cache is reported at its own
    // position.
    EXPECT_EQ(ActivationError(WriteSnapshotOf(110, list)),
              "Population failed: Bad snapshot data after deserializing " + std::to_string(list.size()) + " coins");
    // Confirms that an early write took place; without one this would repeat the simple case of a
    // duplicate within the cache.
    EXPECT_GE(log.Count("FlushSnapshotToDisk: flushing coins cache"), 1u);
    ExpectCleanedUp();
}

TEST_F(SnapshotLoadPressure, InterruptIsNoticedAtTheCheckPoint)
{
    // 120,000 coins of a body announced as longer: without the check the load would end truncated.
    const SnapshotCoins first{Coins().begin(), std::next(Coins().begin(), 120'000)};
    // Raised before activation starts, so the load has to run until it looks at the flag.
    m_chain.interrupt().Trigger();
    EXPECT_EQ(ActivationError(WriteSnapshotOf(110, first, COINS)), "Population failed: Aborting after an interrupt was requested");
    m_chain.interrupt().Clear();
    ExpectCleanedUp();
}

TEST_F(SnapshotLoadPressure, ProgressLineEveryMillionCoins)
{
    const SnapshotCoins coins{MadeUpCoins(1'000'001)};
    LogCapture log;
    // Announcing 4,000,000 coins makes the line at one million read 25.00%. The body holds one
    // coin more than that and then ends, so the load stops on truncation after a single progress
    // line.
    EXPECT_EQ(ActivationError(WriteSnapshotOf(110, coins, 4'000'000)),
              "Population failed: Bad snapshot format or truncated snapshot after deserializing 1000001 coins");
    EXPECT_EQ(log.Count("coins loaded ("), 1u);
    EXPECT_EQ(log.Count("[snapshot] 1000000 coins loaded (25.00%, "), 1u);
    ExpectCleanedUp();
}

} // namespace
