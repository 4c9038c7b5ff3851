// The spender index over a regtest chain with real block files and a real LevelDB: its key record,
// the spend records it writes and erases, FindSpender's answers, and a damaged key at start.
#include <index/txospenderindex.h>

#include <crypto/common.h>
#include <crypto/siphash.h>
#include <interfaces/chain.h>
#include <primitives/block.h>
#include <streams.h>
#include <test/util/index_chain_fixture.h>
#include <test/util/log_capture.h>
#include <test/util/raw_leveldb.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// The text siphash_key with its closing zero, stored raw as 12 bytes with no length in front. It
// starts with the same 's' as the spend records, so a scan by first byte meets this entry too and
// has to leave it out.
constexpr std::array<uint8_t, 12> KEY_SALT{'s', 'i', 'p', 'h', 'a', 's', 'h', '_', 'k', 'e', 'y', 0};
const std::string SALT_KEY_BYTES(KEY_SALT.begin(), KEY_SALT.end());
// Serialized little-endian one after the other, the two words give the bytes 00 01 02 up to 0f, so
// a swapped word or a wrong byte order changes the expected hashes.
constexpr uint64_t TEST_K0{0x0706050403020100};
constexpr uint64_t TEST_K1{0x0f0e0d0c0b0a0908};

std::string Bytes(std::initializer_list<uint8_t> bytes) { return std::string(bytes.begin(), bytes.end()); }

/** Spends each anyone-can-spend coin with the OP_TRUE witness, to one output. */
CMutableTransaction SpendAll(const std::vector<COutPoint>& coins, CAmount value)
{
    CMutableTransaction tx;
    for (const COutPoint& coin : coins) {
        tx.vin.emplace_back(coin);
        tx.vin.back().scriptWitness.stack = {{OP_TRUE}};
    }
    tx.vout.emplace_back(value, TestChain::AnyoneCanSpendScript());
    return tx;
}

class TxoSpenderIndexTest : public IndexChainTest
{
protected:
    // The hooks are static and outlive a test, while lambdas put in them refer to locals of the
    // test body. Clearing them here keeps the next test from calling into variables that are gone.
    ~TxoSpenderIndexTest() override
    {
        TxoSpenderIndex::g_draw_key_word_for_test = nullptr;
        TxoSpenderIndex::g_outpoint_hash_for_test = nullptr;
    }
    // Each call opens the same on-disk database, which LevelDB grants to one holder at a time, so
    // an earlier index has to be destroyed before the next call.
    std::unique_ptr<TxoSpenderIndex> MakeIndex(bool wipe = false)
    {
        return std::make_unique<TxoSpenderIndex>(interfaces::MakeChain(lent.node), size_t{1} << 20, /*f_memory=*/false, wipe);
    }
    fs::path DbDir() const { return IndexesDir() / "txospenderindex" / "db"; }
    /** Runs `change` on the closed database through the index database class. */
    template <typename Change>
    void ChangeDb(Change change)
    {
        // Opened here and closed on return, so no index may be holding the database meanwhile.
        BaseIndex::IndexDB db{DbDir(), 1 << 20};
        change(db);
    }
    /** The spend records on disk (the database closed), keys as bytes. */
    std::map<std::string, std::string> SpendRecords()
    {
        std::map<std::string, std::string> records;
        for (const auto& [key, value] : RawEntries(DbDir())) {
            if (!key.empty() && key[0] == 's' && key != SALT_KEY_BYTES) records.emplace(key, value);
        }
        return records;
    }
    /** Lets every outpoint hash to one value, so their records all collide. */
    static void ForceOneHash(uint64_t hash)
    {
        // Captures the number by value, since the hook runs after this call has returned.
        TxoSpenderIndex::g_outpoint_hash_for_test = [hash](const COutPoint&) { return std::optional<uint64_t>{hash}; };
    }
    static uint64_t ExpectedHash(const COutPoint& prevout)
    {
        // Works the hash out apart from the index: the 32 txid bytes, then the output number as
        // four little-endian bytes whatever the host's order, through SipHash under the key that
        // InstallTestKey stores.
        std::array<unsigned char, 4> index;
        WriteLE32(index.data(), prevout.n);
        return SipHasher{TEST_K0, TEST_K1}.Write(std::span<const unsigned char>{prevout.hash.data(), 32}).Write(index).Finalize();
    }
    static std::string RecordKey(uint64_t hash, const TxDiskPos& pos)
    {
        DataStream key;
        // Prefix byte, eight hash bytes from the low one up, then the serialized position, so
        // records with the same hash lie next to each other.
        key << uint8_t{'s'} << hash << pos;
        return std::string(reinterpret_cast<const char*>(key.data()), key.size());
    }
    void InstallTestKey()
    {
        // Has to run before the index is first made, so that the index finds a key and draws none.
        ChangeDb([](BaseIndex::IndexDB& db) {
            DataStream value;
            value << TEST_K0 << TEST_K1;
            std::array<uint8_t, 16> bytes;
            std::copy_n(reinterpret_cast<const uint8_t*>(value.data()), 16, bytes.begin());
            db.Write(KEY_SALT, bytes, /*sync=*/true);
        });
    }
};

interfaces::BlockInfo InfoOf(const uint256& hash, const CBlock& block, int file, unsigned pos)
{
    // Height stays 1 for any block, as the spend records hold no height. The result points at the
    // caller's block, which has to outlive it.
    interfaces::BlockInfo info{hash};
    info.height = 1;
    info.file_number = file;
    info.data_pos = pos;
    info.data = &block;
    return info;
}

} // namespace

TEST_F(TxoSpenderIndexTest, NewDatabaseDrawsItsKeyOnceAndARestartReadsIt)
{
    std::vector<uint64_t> words{0x1111111111111111, 0x2222222222222222};
    size_t draws{0};
    // at() makes a third draw throw instead of reading past the two words.
    TxoSpenderIndex::g_draw_key_word_for_test = [&] { return words.at(draws++); };
    MakeIndex().reset();
    EXPECT_EQ(draws, 2u);
    const std::map<std::string, std::string> first{RawEntries(DbDir())};
    ASSERT_TRUE(first.contains(SALT_KEY_BYTES));
    // Equal bytes within a word leave its byte order out of this check; it shows that the first
    // draw fills the first eight bytes.
    EXPECT_EQ(first.at(SALT_KEY_BYTES), std::string(8, '\x11') + std::string(8, '\x22'));

    MakeIndex().reset();
    EXPECT_EQ(draws, 2u);
    EXPECT_EQ(RawEntries(DbDir()).at(SALT_KEY_BYTES), first.at(SALT_KEY_BYTES));
}

TEST_F(TxoSpenderIndexTest, SpendRecordsAreKeyedByTheOutpointHashAndTheSpendersPosition)
{
    InstallTestKey();
    const Txid genesis_coinbase{chain.params().genesis.vtx[0]->GetHash()};
    CBlock lone;
    // This first transaction is no coinbase and its record is expected below, so a coinbase has to
    // be told by its content and not by standing first in the block.
    lone.vtx.push_back(MakeTransactionRef(SpendAll({COutPoint{genesis_coinbase, 0}}, 1)));
    const uint256 lone_hash{lone.GetHash()};

    CBlock with_coinbase;
    CMutableTransaction coinbase;
    coinbase.vin.emplace_back(COutPoint{}, CScript() << 2 << 3);
    coinbase.vout.emplace_back(50, CScript() << OP_TRUE);
    // a and b share a txid and differ in output number, so their hashes would match if the number
    // were left out.
    const COutPoint a{Txid::FromUint256(TaggedHash(1)), 0}, b{Txid::FromUint256(TaggedHash(1)), 7}, c{Txid::FromUint256(TaggedHash(2)), 1};
    with_coinbase.vtx = {MakeTransactionRef(coinbase), MakeTransactionRef(SpendAll({a, b}, 1)), MakeTransactionRef(SpendAll({c}, 1))};
    const uint256 with_coinbase_hash{with_coinbase.GetHash()};

    {
        // The braces close the database before SpendRecords opens it.
        const auto index{MakeIndex()};
        ASSERT_TRUE(index->CustomAppend(InfoOf(lone_hash, lone, 0, 8)));
    }
    // Read in parts: 73 is 's', 2e 84 c6 b5 35 06 4a 38 is the hash 0x384a0635b5c6842e from its
    // low byte up, and 00 08 01 is file 0, position 8, offset 1. The literal catches a change in
    // serialization that RecordKey would follow unnoticed.
    const std::string known_key{Bytes({0x73, 0x2e, 0x84, 0xc6, 0xb5, 0x35, 0x06, 0x4a, 0x38, 0x00, 0x08, 0x01})};
    EXPECT_EQ(ExpectedHash(COutPoint{genesis_coinbase, 0}), 0x384a0635b5c6842eULL);
    EXPECT_EQ(SpendRecords(), (std::map<std::string, std::string>{{known_key, std::string(1, '\0')}}));

    {
        const auto index{MakeIndex()};
        ASSERT_TRUE(index->CustomAppend(InfoOf(with_coinbase_hash, with_coinbase, 2, 300)));
    }
    // The coinbase has no record, but its size moves the offsets after it.
    const uint32_t first_offset{1 + static_cast<uint32_t>(GetSerializeSize(TX_SER_WITH_WITNESS(*with_coinbase.vtx[0])))};
    // Offsets begin with the one byte that counts the block's three transactions. So the spend of
    // a and b stands at 1 plus the coinbase's size, and the spend of c follows after the size of
    // that one, witness included.
    const uint32_t second_offset{first_offset + static_cast<uint32_t>(GetSerializeSize(TX_SER_WITH_WITNESS(*with_coinbase.vtx[1])))};
    // One transaction with two inputs gives two records with the same position under different
    // hashes. The value is a single zero byte, as the key already tells where the spender is.
    const std::map<std::string, std::string> expected{
        {known_key, std::string(1, '\0')},
        {RecordKey(ExpectedHash(a), {2, 300, first_offset}), std::string(1, '\0')},
        {RecordKey(ExpectedHash(b), {2, 300, first_offset}), std::string(1, '\0')},
        {RecordKey(ExpectedHash(c), {2, 300, second_offset}), std::string(1, '\0')},
    };
    EXPECT_EQ(SpendRecords(), expected);

    {
        const auto index{MakeIndex()};
        // Removal is given the same file and position as the append, because both are part of the
        // keys to erase. The lone block's record has to survive.
        ASSERT_TRUE(index->CustomRemove(InfoOf(with_coinbase_hash, with_coinbase, 2, 300)));
    }
    EXPECT_EQ(SpendRecords(), (std::map<std::string, std::string>{{known_key, std::string(1, '\0')}}));
}

TEST_F(TxoSpenderIndexTest, FindSpenderGivesTheConfirmedSpendUntilItsBlockLeaves)
{
    MineMatureCoinbases(3);
    const COutPoint one{CoinbaseOutput(1)}, two{CoinbaseOutput(2)}, three{CoinbaseOutput(3)}, unspent{CoinbaseOutput(50)};
    const CMutableTransaction single{SpendAll({one}, 49 * COIN)};
    const CMutableTransaction pair{SpendAll({two, three}, 98 * COIN)};
    // Taken before the spending block is mined, so two blocks on top of it outweigh the one-block
    // branch they replace.
    const CBlockIndex* fork{Tip()};
    const CBlockIndex* spending{MineWith({single, pair})};
    const auto index{MakeIndex()};
    StartIndex(*index);

    struct Case {
        COutPoint prevout;
        Txid spender;
    };
    for (const Case& c : {Case{one, single.GetHash()}, Case{two, pair.GetHash()}, Case{three, pair.GetHash()}}) {
        const auto found{index->FindSpender(c.prevout)};
        // The answer has two layers: the outer one fails on a read error, the inner one is empty
        // when no spend is known.
        ASSERT_TRUE(found.has_value()) << found.error();
        ASSERT_TRUE(found->has_value()) << c.prevout.n;
        EXPECT_EQ((*found)->tx->GetHash(), c.spender);
        EXPECT_EQ((*found)->block_hash, spending->GetBlockHash());
    }
    // Neither is spent; the second is an output that the spending block itself created.
    for (const COutPoint& prevout : {unspent, COutPoint{single.GetHash(), 0}}) {
        const auto found{index->FindSpender(prevout)};
        ASSERT_TRUE(found.has_value()) << found.error();
        EXPECT_FALSE(found->has_value());
    }

    // A longer branch without the spending block: the index removes it and the spends are gone.
    const std::vector<CBlockIndex*> branch{Branch(fork, 2)};
    Activate();
    // The index hears of the reorganization through the validation queue; without this wait the
    // checks below could still see the old branch.
    signals.SyncWithValidationInterfaceQueue();
    ASSERT_EQ(index->GetSummary().best_block_hash, branch.back()->GetBlockHash());
    for (const COutPoint& prevout : {one, two, three}) {
        const auto found{index->FindSpender(prevout)};
        ASSERT_TRUE(found.has_value()) << found.error();
        EXPECT_FALSE(found->has_value());
    }
}

// With one hash for all outpoints the records differ by position alone, so a lookup has to read
// the candidate transactions and compare their inputs with the outpoint asked for. The hook is set
// before the index starts, so the writes use it too.
TEST_F(TxoSpenderIndexTest, CollidingOutpointsEachFindTheirOwnSpender)
{
    ForceOneHash(0x5555);
    MineMatureCoinbases(3);
    const COutPoint one{CoinbaseOutput(1)}, two{CoinbaseOutput(2)}, unspent{CoinbaseOutput(3)};
    const CMutableTransaction first{SpendAll({one}, 49 * COIN)};
    const CMutableTransaction second{SpendAll({two}, 49 * COIN)};
    const CBlockIndex* block{MineWith({first, second})};
    const auto index{MakeIndex()};
    StartIndex(*index);

    for (const auto& [prevout, spender] : {std::pair{one, first.GetHash()}, std::pair{two, second.GetHash()}}) {
        const auto found{index->FindSpender(prevout)};
        ASSERT_TRUE(found.has_value()) << found.error();
        ASSERT_TRUE(found->has_value());
        EXPECT_EQ((*found)->tx->GetHash(), spender);
        EXPECT_EQ((*found)->block_hash, block->GetBlockHash());
    }
    // Both records are read and neither spends it.
    const auto found{index->FindSpender(unspent)};
    ASSERT_TRUE(found.has_value()) << found.error();
    EXPECT_FALSE(found->has_value());
}

TEST_F(TxoSpenderIndexTest, UnreadableRecordsEndTheLookup)
{
    ForceOneHash(0x5555);
    MineMatureCoinbases(2);
    const COutPoint spent{CoinbaseOutput(1)}, unspent{CoinbaseOutput(2)};
    MineWith({SpendAll({spent}, 49 * COIN)});
    const auto index{MakeIndex()};
    StartIndex(*index);

    // A record in a block file that does not exist, after the real one in key order.
    index->GetDB().Write(std::make_pair(std::make_pair(uint8_t{'s'}, uint64_t{0x5555}), TxDiskPos{.nFile = 99, .nPos = 8, .tx_offset = 1}), uint8_t{0});
    {
        LogCapture capture;
        // Nothing spends this outpoint, so the walk passes the real record and comes to file 99,
        // where the failed read becomes an error instead of a claim that the coin is unspent.
        const auto found{index->FindSpender(unspent)};
        ASSERT_FALSE(found.has_value());
        EXPECT_EQ(found.error(), "IO error finding spending tx for outpoint " + unspent.hash.ToString() + ":0.");
        ASSERT_FALSE(capture.lines().empty());
        EXPECT_EQ(capture.lines().back(), "[error] Deserialize or I/O error - cannot open block\n");
        // The real record sorts before file 99 and matches, so the walk ends without touching the
        // bad one.
        const auto still{index->FindSpender(spent)};
        ASSERT_TRUE(still.has_value()) << still.error();
        EXPECT_TRUE(still->has_value());
    }

    // A key of the hash too short to parse sorts first: the walk ends there, as if nothing followed.
    DataStream short_key;
    // Nine bytes, prefix and hash with no position. A key that is a prefix of longer ones sorts
    // ahead of them in LevelDB's bytewise order.
    short_key << uint8_t{'s'} << uint64_t{0x5555};
    std::array<uint8_t, 9> bytes;
    std::copy_n(reinterpret_cast<const uint8_t*>(short_key.data()), 9, bytes.begin());
    index->GetDB().Write(bytes, uint8_t{0});
    const auto found{index->FindSpender(spent)};
    ASSERT_TRUE(found.has_value()) << found.error();
    EXPECT_FALSE(found->has_value());
}

// Stored hashes can be matched only under the key that made them, so a damaged or missing key has
// to stop the start and leave the database as it was until a wipe.
TEST_F(TxoSpenderIndexTest, DamagedKeyRefusesToStartUntilReindexed)
{
    MineMatureCoinbases(1);
    const COutPoint spent{CoinbaseOutput(1)};
    const CMutableTransaction spend{SpendAll({spent}, 49 * COIN)};
    MineWith({spend});
    {
        const auto index{MakeIndex()};
        StartIndex(*index);
    }
    ChangeDb([&](BaseIndex::IndexDB& db) {
        CDBBatch batch{db};
        // The locator marks blocks as already indexed, so a missing key cannot pass for a new,
        // empty database.
        db.WriteLocator(batch, BuildLocator(Tip()));
        db.WriteBatch(batch);
    });

    struct Case {
        const char* what;
        std::optional<std::string> stored_key;
    };
    for (const Case& c : {Case{"15-byte key", std::string(15, '\x07')}, Case{"no key", std::nullopt}}) {
        ChangeDb([&](BaseIndex::IndexDB& db) {
            if (c.stored_key) {
                // The array's size decides how many bytes are written: 15, one short of the two
                // 8-byte words.
                std::array<uint8_t, 15> bytes;
                std::copy_n(c.stored_key->begin(), 15, bytes.begin());
                db.Write(KEY_SALT, bytes);
            } else {
                db.Erase(KEY_SALT);
            }
        });
        size_t draws{0};
        TxoSpenderIndex::g_draw_key_word_for_test = [&] { return ++draws; };
        {
            // Opened before the index is made, so the message is caught whether the constructor or
            // Init logs it.
            LogCapture capture;
            const auto index{MakeIndex()};
            EXPECT_FALSE(index->Init()) << c.what;
            const std::vector<std::string>& lines{capture.lines()};
            EXPECT_NE(std::find(lines.begin(), lines.end(), "[error] Cannot read current txospenderindex state; index may be corrupted\n"), lines.end())
                << c.what;
        }
        // A fresh key here would hide the records written under the old one.
        EXPECT_EQ(draws, 0u) << c.what;
        const std::map<std::string, std::string> entries{RawEntries(DbDir())};
        // Absent becomes nullopt, so one comparison covers both cases.
        EXPECT_EQ(entries.contains(SALT_KEY_BYTES) ? std::optional{entries.at(SALT_KEY_BYTES)} : std::nullopt, c.stored_key) << c.what;
    }

    // A reindex wipes the database: a fresh key, and the spends are indexed again under it.
    size_t draws{0};
    TxoSpenderIndex::g_draw_key_word_for_test = [&] { return ++draws; };
    const auto index{MakeIndex(/*wipe=*/true)};
    EXPECT_EQ(draws, 2u);
    StartIndex(*index);
    const auto found{index->FindSpender(spent)};
    ASSERT_TRUE(found.has_value()) << found.error();
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ((*found)->tx->GetHash(), spend.GetHash());
}
