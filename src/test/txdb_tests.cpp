/*
 * Runs the coins database view against real LevelDB databases, on disk and in memory, and checks
 * both what it answers and the exact bytes it stores. Most tests build hand-flagged cache entries,
 * flush them toward a tip hash, then read back through the view, through the raw records or
 * through the batches left in LevelDB's log. The flush protocol is the thread through them: the
 * first batch erases the best block 'B' and writes the marker 'H' with new and old tip, coins
 * follow, and the last batch erases 'H' and writes the new 'B'. On-disk tests close a view before
 * the directory is opened or read again, because LevelDB lets one owner hold a directory at a
 * time. Death tests run the fatal paths in a child process and match what it prints to standard
 * error.
 */
#include <txdb.h>

#include <coins.h>
#include <consensus/amount.h>
#include <dbwrapper.h>
#include <logging.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <test/util/error_text.h>
#include <test/util/file_helpers.h>
#include <test/util/flagged_entries.h>
#include <test/util/hexbytes.h>
#include <test/util/leveldb_log.h>
#include <test/util/log_capture.h>
#include <test/util/raw_leveldb.h>
#include <test/util/text_pattern.h>
#include <uint256.h>
#include <util/fs.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {
constexpr uint8_t DIRTY = CCoinsCacheEntry::DIRTY;
constexpr uint8_t FRESH = CCoinsCacheEntry::FRESH;

// Compared in full with both the thrown error and the log line, so a change of wording has to be
// made here too.
const std::string INCONSISTENT_TEXT{
    "The coins database detected an inconsistent state, likely due to a previous crash or shutdown. You will need to "
    "restart zeltard with the -reindex-chainstate or -reindex configuration option."};

// All 32 bytes are equal, so the hash reads the same in either byte order and hashes sort by their
// fill byte. Hash(0) equals the null hash, which the database treats as no block at all.
uint256 Hash(unsigned char fill)
{
    return uint256{std::vector<unsigned char>(32, fill)};
}

COutPoint Op(unsigned char txid_fill, uint32_t index = 0)
{
    return COutPoint{Txid::FromUint256(Hash(txid_fill)), index};
}

CScript Script(std::string_view hex)
{
    const std::vector<unsigned char> bytes{HexBytes(hex)};
    return CScript(bytes.data(), bytes.data() + bytes.size());
}

// A script of 25 bytes that the coin format shortens to 21: the kind byte 00 and the 20-byte hash.
// That is why expected values below end in "00" and twenty times "11".
const CScript P2PKH{Script("76a914 1111111111111111111111111111111111111111 88ac")};

Coin MakeCoin(CAmount value, const CScript& script = P2PKH, int height = 1, bool coinbase = false)
{
    return Coin{CTxOut{value, script}, height, coinbase};
}

// An absent coin compares unequal, so a failed lookup fails the expectation instead of
// dereferencing an empty optional.
bool SameCoin(const std::optional<Coin>& a, const Coin& b)
{
    return a && a->out == b.out && a->nHeight == b.nHeight && a->IsCoinBase() == b.IsCoinBase();
}

/** Raw bytes as a key or value, stored without a length prefix. */
std::span<const unsigned char> Bytes(const std::vector<unsigned char>& bytes)
{
    // The span only views the caller's bytes. A temporary vector passed in lives until the end of
    // the full expression, so the result has to be used within that same expression.
    return bytes;
}
std::span<const unsigned char> Bytes(const std::string& bytes)
{
    return {reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()};
}

std::string Str(std::string_view hex)
{
    const std::vector<unsigned char> bytes{HexBytes(hex)};
    // Built from iterators rather than from a C string, so zero bytes inside keys and values are
    // kept.
    return std::string(bytes.begin(), bytes.end());
}

// Repeats hex text, not bytes: Repeat("11", 20) gives 40 characters that decode to 20 bytes.
std::string Repeat(std::string_view hex_byte, size_t count)
{
    std::string hex;
    for (size_t i{0}; i < count; ++i) hex += hex_byte;
    return hex;
}

/** The stored key of a coin whose transaction id is 32 times txid_fill: 'C', the id, the VarInt index. */
std::string CoinKey(std::string_view txid_fill, std::string_view index_varint)
{
    // 0x43 is 'C'. The layout is spelled out by hand here, independent of the serializer that
    // StoredCoinKey uses, so a change in serialization shows up as a mismatch.
    return Str("43" + Repeat(txid_fill, 32) + std::string{index_varint});
}

LoggedOperation Put(std::string key, std::string value) { return {true, std::move(key), std::move(value)}; }
LoggedOperation Del(std::string key) { return {false, std::move(key), {}}; }

/** The 'H' record as stored without obfuscation: count 2, the new tip, the old one. */
std::string HeadsValue(const uint256& new_tip, const uint256& old_tip)
{
    // The leading 02 is the element count that a serialized vector carries in front of its hashes.
    // The new tip comes first; swapping the two would name the wrong target when an interrupted
    // flush is resumed.
    return Str("02") + std::string(new_tip.begin(), new_tip.end()) + std::string(old_tip.begin(), old_tip.end());
}

const LoggedOperation DEL_BEST{Del("B")};
const LoggedOperation DEL_HEADS{Del("H")};
LoggedOperation PutBest(const uint256& tip) { return Put("B", std::string(tip.begin(), tip.end())); }
LoggedOperation PutHeads(const uint256& new_tip, const uint256& old_tip) { return Put("H", HeadsValue(new_tip, old_tip)); }

DBParams OnDisk(const fs::path& path, bool obfuscate = false)
{
    return DBParams{.path = path, .cache_size = 1 << 20, .obfuscate = obfuscate};
}

DBParams InMemory()
{
    return DBParams{.path = "chainstate", .cache_size = 1 << 20, .in_memory = true, .obfuscate = true};
}

/** The view with its database reachable, to plant records no flush would write. */
class TestCoinsDB : public CCoinsViewDB
{
public:
    explicit TestCoinsDB(DBParams params, CoinsDBOptions options = {}) : CCoinsViewDB{std::move(params), options} {}
    using CCoinsViewDB::DB;
};

/** Hand-flagged entries with shorthands for the common kinds, chainable. */
class FlaggedEntries : public HandFlaggedEntries
{
public:
    // Hides the base method in order to return the object itself. A chain on a temporary, such as
    // FlaggedEntries{}.Dirty(...).Flush(...), works because the temporary lives until the whole
    // expression ends.
    FlaggedEntries& Add(const COutPoint& outpoint, Coin coin, uint8_t flags)
    {
        HandFlaggedEntries::Add(outpoint, std::move(coin), flags);
        return *this;
    }
    /** An unspent coin that must be written. */
    FlaggedEntries& Dirty(const COutPoint& outpoint, CAmount value = COIN) { return Add(outpoint, MakeCoin(value), DIRTY); }
    /** A spent coin whose record must go. */
    FlaggedEntries& Spent(const COutPoint& outpoint) { return Add(outpoint, Coin{}, DIRTY); }
    FlaggedEntries& Flush(CCoinsView& view, const uint256& tip)
    {
        HandFlaggedEntries::Flush(view, tip);
        return *this;
    }
};

/** The coin record's key as the database stores it. */
std::string StoredCoinKey(const COutPoint& outpoint)
{
    // Uses the real serializer, so it serves tests about content and order; the byte layout itself
    // is pinned down through CoinKey.
    DataStream key;
    key << uint8_t{'C'} << outpoint.hash;
    WriteVarInt(key, outpoint.n);
    return key.str();
}

/** A batch's length as LevelDB counts it: header, then tag, length-prefixed key and value. */
size_t BatchBytes(const LoggedBatch& batch)
{
    // LevelDB's length prefix holds 7 bits per byte: a string of 127 bytes takes a one-byte
    // prefix, one of 128 bytes takes two.
    auto prefixed = [](const std::string& s) {
        size_t varint{1};
        for (size_t n{s.size()}; n >= 128; n >>= 7) ++varint;
        return varint + s.size();
    };
    // The header is an 8-byte sequence number and a 4-byte count, so even an empty batch measures
    // 12 bytes. A deletion carries a tag and a key but no value.
    size_t bytes{12};
    for (const auto& op : batch) bytes += 1 + prefixed(op.key) + (op.put ? prefixed(op.value) : 0);
    return bytes;
}
} // namespace

TEST(CCoinsViewDB, StoresCoinAndBestBlockRecordsInTheirByteLayout)
{
    TempDir dir;
    const fs::path path{dir.path() / "chainstate"};
    const uint256 tip{Hash(0x01)};
    const Coin coinbase_coin{MakeCoin(50 * COIN, P2PKH, 100, true)};
    const Coin op_true_coin{MakeCoin(1, Script("51"), 1)};
    const Coin zero_coin{MakeCoin(0, Script("5151"), 64)};
    FlaggedEntries entries;
    // The indexes sit where the VarInt grows: 0 is 00, 128 is the first to take two bytes (80 00),
    // and 16512 the first to take three (80 80 00). Heights and amounts also vary, to cover the
    // coinbase bit, a zero amount and a two-byte height code.
    entries.Add(Op(0xaa, 0), coinbase_coin, DIRTY).Add(Op(0xaa, 128), op_true_coin, DIRTY).Add(Op(0xaa, 16512), zero_coin, DIRTY | FRESH);
    entries.Spent(Op(0xbb));
    {
        TestCoinsDB view{OnDisk(path)};
        entries.Flush(view, tip);
    }
    // Values: VarInt(height x 2 + coinbase), VarInt(compressed amount), compressed script.
    const std::string coinbase_value{Str("8049 32 00" + Repeat("11", 20))};
    // Height 1 without coinbase gives 1 x 2 + 0 = 02, amount 1 compresses to 01, and the one-byte
    // script is stored raw after its size plus 6, hence 07. For the coinbase coin, 100 x 2 + 1 =
    // 201 becomes 80 49, and 50 coins compress to 0x32.
    const std::string op_true_value{Str("02 01 07 51")};
    const std::string zero_value{Str("8000 00 08 5151")};
    const std::vector<LoggedBatch> expected_batches{{
        DEL_BEST,
        PutHeads(tip, uint256{}),
        Put(CoinKey("aa", "00"), coinbase_value),
        Put(CoinKey("aa", "8000"), op_true_value),
        Put(CoinKey("aa", "808000"), zero_value),
        // A spent dirty entry is erased even though it was never stored.
        Del(CoinKey("bb", "00")),
        DEL_HEADS,
        PutBest(tip),
    }};
    // Read before anything reopens the database: opening replays the old log into a table and
    // starts a new one, after which these batches would no longer be found in the log.
    EXPECT_EQ(LoggedBatches(path), expected_batches);
    const std::map<std::string, std::string> expected_entries{
        {"B", std::string(tip.begin(), tip.end())},
        {CoinKey("aa", "00"), coinbase_value},
        {CoinKey("aa", "8000"), op_true_value},
        {CoinKey("aa", "808000"), zero_value},
    };
    EXPECT_EQ(RawEntries(path), expected_entries);

    TestCoinsDB view{OnDisk(path)};
    EXPECT_EQ(view.GetBestBlock(), tip);
    EXPECT_TRUE(view.GetHeadBlockHashes().empty());
    EXPECT_TRUE(SameCoin(view.GetCoin(Op(0xaa, 0)), coinbase_coin));
    EXPECT_TRUE(SameCoin(view.PeekCoin(Op(0xaa, 128)), op_true_coin));
    EXPECT_TRUE(SameCoin(view.GetCoin(Op(0xaa, 16512)), zero_coin));
    EXPECT_FALSE(view.GetCoin(Op(0xbb)));
    EXPECT_FALSE(view.HaveCoin(Op(0xaa, 1)));
    EXPECT_TRUE(view.HaveCoin(Op(0xaa, 16512)));
    // Outside erasing mode the flush cleans the entries it passes and drops the spent one.
    EXPECT_TRUE(entries.Listed().empty());
    // The 3 entries left are the unspent coins, now clean, so flushing the same set again would
    // have nothing to write.
    EXPECT_EQ(entries.dirty_count(), 0u);
    EXPECT_EQ(entries.Size(), 3u);
    EXPECT_FALSE(entries.Holds(Op(0xbb)));
}

TEST(CCoinsViewDB, LegacyRecordsAreAnyKeyFromLowerCaseCAndThirtyTwoZeros)
{
    struct Case {
        std::string key_hex;
        bool legacy;
    };
    // The cases straddle the lower bound of the search, 0x63 ('c') and 32 zero bytes. With 31
    // zeros the key is a prefix of the bound and sorts before it, and 62 ff... sorts before it
    // too, while the single byte 64 sorts after it although it is shorter.
    const std::vector<Case> cases{
        {"", false}, // only the key record, 'B', 'H' and coins
        {"63" + Repeat("00", 32), true},
        {"63" + Repeat("00", 32) + "00", true},
        {"63" + Repeat("00", 31), false},
        {"62" + Repeat("ff", 40), false},
        {"64", true},
        {"ff", true},
    };
    for (const Case& c : cases) {
        TestCoinsDB view{InMemory()};
        // The coin has the highest txid fill and 'H' is planted beside it, so the records of the
        // current format are present in every case and must not be taken for legacy ones.
        FlaggedEntries{}.Dirty(Op(0xff, 7)).Flush(view, Hash(1));
        view.DB().Write(uint8_t{'H'}, std::vector<uint256>{Hash(2), Hash(1)});
        if (!c.key_hex.empty()) view.DB().Write(Bytes(HexBytes(c.key_hex)), uint8_t{0});
        EXPECT_EQ(view.HasLegacyCoinRecords(), c.legacy) << c.key_hex;
    }
}

TEST(CCoinsViewDB, DiskSizeEstimateCoversOnlyTheCoinRecords)
{
    TempDir dir;
    const fs::path path{dir.path() / "chainstate"};
    {
        TestCoinsDB view{OnDisk(path)};
        FlaggedEntries entries;
        // The txid fill wraps after 256 values, so the running index is what keeps all 4000
        // outpoints distinct.
        for (uint32_t i{0}; i < 4000; ++i) entries.Dirty(Op(static_cast<unsigned char>(i), i)); // about 120 KiB
        entries.Flush(view, Hash(1));
        // Records on both sides of the coins: about 1 MiB each.
        const std::vector<unsigned char> filler(4096, 0x5a);
        for (uint32_t i{0}; i < 256; ++i) {
            // Keys starting with 'A' sort before the coins' 'C' and those with 'D' after them.
            // Each side is 256 x 4096 bytes = 1 MiB, so counting either one would push the
            // estimate beyond the 400,000 limit below.
            view.DB().Write(std::make_pair(uint8_t{'A'}, i), Bytes(filler));
            view.DB().Write(std::make_pair(uint8_t{'D'}, i), Bytes(filler));
        }
    }
    // Compacted, so everything sits in table files, which is what LevelDB can estimate.
    DBParams params{OnDisk(path)};
    params.options.compact_on_open = true;
    TestCoinsDB view{params};
    // The bounds are wide because LevelDB estimates by file offsets, and tables share key prefixes
    // and may compress blocks.
    EXPECT_GT(view.EstimateDiskSize(), 60'000u);
    EXPECT_LT(view.EstimateDiskSize(), 400'000u);
}

TEST(CCoinsViewDB, DiskSizeEstimateCountsCoinsNotYetInATable)
{
    TempDir dir;
    for (const DBParams& params : {OnDisk(dir.path() / "chainstate"), InMemory()}) {
        TestCoinsDB view{params};
        // Taken as a baseline before the flush, so that whatever an empty database reports is not
        // mistaken for coins.
        const size_t empty{view.EstimateDiskSize()};
        FlaggedEntries entries;
        for (uint32_t i{0}; i < 4000; ++i) entries.Dirty(Op(static_cast<unsigned char>(i), i)); // about 120 KiB
        entries.Flush(view, Hash(1));
        // Within the write buffer: no table yet, so LevelDB's own estimate still says nothing.
        ASSERT_EQ(view.DB().EstimateSize(uint8_t{'C'}, uint8_t{'D'}), 0u) << params.in_memory;
        EXPECT_GT(view.EstimateDiskSize(), empty + 60'000u) << params.in_memory;
        EXPECT_LT(view.EstimateDiskSize(), 400'000u) << params.in_memory;
    }
}

TEST(CCoinsViewDB, BatchesSplitOnlyAfterTheEntryThatTakesThemPastTheLimit)
{
    // Flushes the same three entries with a given limit in a fresh directory. The inner scope
    // closes the view before its log is read, and the log is read before the temporary directory
    // goes away.
    auto flush = [](size_t max_batch_bytes) {
        TempDir dir;
        const fs::path path{dir.path() / "chainstate"};
        {
            TestCoinsDB view{OnDisk(path), CoinsDBOptions{.max_batch_bytes = max_batch_bytes}};
            FlaggedEntries{}.Dirty(Op(1)).Dirty(Op(2)).Spent(Op(3)).Flush(view, Hash(9));
        }
        return LoggedBatches(path);
    };
    const LoggedOperation put1{Put(StoredCoinKey(Op(1)), Str("02 09 00" + Repeat("11", 20)))};
    const LoggedOperation put2{Put(StoredCoinKey(Op(2)), put1.value)};
    const LoggedOperation del3{Del(StoredCoinKey(Op(3)))};

    // With a limit of 0 each batch is over it as soon as an entry has been handled, so each entry
    // ends its own batch. The marker travels with the first entry, and the closing records stand
    // alone in the last batch.
    const std::vector<LoggedBatch> one_per_entry{flush(0)};
    const std::vector<LoggedBatch> expected{
        {DEL_BEST, PutHeads(Hash(9), uint256{}), put1},
        {put2},
        {del3},
        {DEL_HEADS, PutBest(Hash(9))},
    };
    ASSERT_EQ(one_per_entry, expected);

    // A batch exactly at the limit is not over it; each new batch starts empty.
    const size_t first_batch{BatchBytes(expected[0])};
    EXPECT_EQ(flush(first_batch), (std::vector<LoggedBatch>{{DEL_BEST, PutHeads(Hash(9), uint256{}), put1, put2}, {del3, DEL_HEADS, PutBest(Hash(9))}}));
    EXPECT_EQ(flush(first_batch - 1), (std::vector<LoggedBatch>{{DEL_BEST, PutHeads(Hash(9), uint256{}), put1}, {put2, del3, DEL_HEADS, PutBest(Hash(9))}}));
    EXPECT_EQ(flush(DEFAULT_DB_BATCH_SIZE), (std::vector<LoggedBatch>{{DEL_BEST, PutHeads(Hash(9), uint256{}), put1, put2, del3, DEL_HEADS, PutBest(Hash(9))}}));
}

TEST(CCoinsViewDB, EmptyFlushStillWritesOneBatchAndMovesTheBestBlock)
{
    TempDir dir;
    const fs::path path{dir.path() / "chainstate"};
    {
        TestCoinsDB view{OnDisk(path)};
        FlaggedEntries{}.Dirty(Op(1)).Flush(view, Hash(1));
    }
    {
        TestCoinsDB view{OnDisk(path)};
        LogCategoryOn coindb{KXLog::COINDB};
        LogCapture capture;
        FlaggedEntries{}.Flush(view, Hash(2));
        EXPECT_EQ(capture.Count("Writing partial batch"), 0u);
        // The final batch is written even without coins, because it is what replaces the marker by
        // the new best block.
        EXPECT_EQ(capture.Count("[coindb] Writing final batch of 0.00 MiB\n"), 1u);
        EXPECT_EQ(capture.Count("[coindb] Committed 0 changed transaction outputs (out of 0) to coin database...\n"), 1u);
    }
    // Only the second flush appears: reopening the database moved the first one out of the log.
    // The marker's old tip is Hash(1), read from the stored best block.
    EXPECT_EQ(LoggedBatches(path), (std::vector<LoggedBatch>{{DEL_BEST, PutHeads(Hash(2), Hash(1)), DEL_HEADS, PutBest(Hash(2))}}));
    TestCoinsDB view{OnDisk(path)};
    EXPECT_EQ(view.GetBestBlock(), Hash(2));
    EXPECT_TRUE(view.HaveCoin(Op(1)));
}

TEST(CCoinsViewDB, OnlyTheDirtyBitDecidesWhatIsWrittenButEveryEntryIsCounted)
{
    TempDir dir;
    const fs::path path{dir.path() / "chainstate"};
    FlaggedEntries entries;
    // One entry of each kind: fresh but not dirty, dirty and unspent, dirty and spent. The first
    // must produce no record, yet it counts in "out of 3".
    entries.Add(Op(1), MakeCoin(5), FRESH).Dirty(Op(2)).Spent(Op(3));
    {
        TestCoinsDB view{OnDisk(path)};
        LogCategoryOn coindb{KXLog::COINDB};
        LogCapture capture;
        entries.Flush(view, Hash(7));
        EXPECT_EQ(capture.Count("[coindb] Committed 2 changed transaction outputs (out of 3) to coin database...\n"), 1u);
    }
    EXPECT_EQ(LoggedBatches(path), (std::vector<LoggedBatch>{{DEL_BEST, PutHeads(Hash(7), uint256{}), Put(StoredCoinKey(Op(2)), Str("02 09 00" + Repeat("11", 20))),
                                                               Del(StoredCoinKey(Op(3))), DEL_HEADS, PutBest(Hash(7))}}));
    // The flagged but clean entry was passed like the others: unlinked and kept.
    EXPECT_TRUE(entries.Listed().empty());
    EXPECT_TRUE(entries.Holds(Op(1)));
    EXPECT_TRUE(entries.Holds(Op(2)));
    EXPECT_FALSE(entries.Holds(Op(3)));
}

// A null hash is what GetBestBlock returns when no best block is stored, so flushing toward one
// would leave a state that can't be told from an empty database. The pattern escapes the dot and
// parentheses because it is a regular expression.
TEST(CCoinsViewDBDeathTest, NullBlockHashStopsTheProcess)
{
    TestCoinsDB view{InMemory()};
    FlaggedEntries entries;
    entries.Dirty(Op(1));
    EXPECT_DEATH(entries.Flush(view, uint256{}), "!block_hash\\.IsNull\\(\\)");
}

namespace {
/**
 * A database directory that a death-test child also uses. The child runs the test body again from
 * the start in a new process, so the parent hands its directory down through the environment.
 */
class DirectorySharedWithChild
{
public:
    // The variable being set is how a child recognizes itself. The parent creates the directory
    // and publishes its path before the death test starts the child; the child only adopts the
    // path and doesn't own the directory.
    DirectorySharedWithChild()
    {
        if (const char* inherited{std::getenv(VARIABLE)}) {
            m_path = inherited;
            m_in_child = true;
        } else {
            m_dir.emplace();
            m_path = m_dir->path() / "chainstate";
            ::setenv(VARIABLE, m_path.c_str(), 1);
        }
    }
    ~DirectorySharedWithChild()
    {
        // Only the process that set the variable clears it, so a later user of this class in the
        // same process starts as a parent again.
        if (!m_in_child) ::unsetenv(VARIABLE);
    }
    DirectorySharedWithChild(const DirectorySharedWithChild&) = delete;
    DirectorySharedWithChild& operator=(const DirectorySharedWithChild&) = delete;

    bool in_child() const { return m_in_child; }
    const fs::path& path() const { return m_path; }

private:
    static constexpr const char* VARIABLE{"ZELTAR_TEST_SHARED_CHAINSTATE"};
    // Filled in the parent only, so a child can't delete the directory that the parent still has
    // to inspect.
    std::optional<TempDir> m_dir;
    fs::path m_path;
    bool m_in_child{false};
};

/** Flushes two new coins and the spending of Op(1) toward tip, one batch per entry, with a crash certain at the first. */
void FlushWithCertainCrash(const fs::path& path, const uint256& tip)
{
    // Death tests match the child's standard error, so the log has to be sent there for the crash
    // message to be seen.
    LogToStandardError();
    // A limit of 0 makes the first entry end a partial batch, and a ratio of 1 turns the chance of
    // a crash after it into a certainty. The outcome is therefore the same on each run.
    TestCoinsDB view{OnDisk(path), CoinsDBOptions{.max_batch_bytes = 0, .crash_ratio = 1}};
    FlaggedEntries{}.Dirty(Op(2)).Dirty(Op(3)).Spent(Op(1)).Flush(view, tip);
}
} // namespace

TEST(CCoinsViewDBDeathTest, CrashAfterTheFirstPartialBatchLeavesTheTransitionMarker)
{
    const uint256 old_tip{Hash(0x0d)};
    const uint256 new_tip{Hash(0x0e)};
    DirectorySharedWithChild dir;
    // The child runs this body from the top as well. Without the check it would flush the starting
    // state a second time into the directory under test; the inner scope also closes the parent's
    // view so that the child can open the database.
    if (!dir.in_child()) {
        TestCoinsDB view{OnDisk(dir.path())};
        FlaggedEntries{}.Dirty(Op(1)).Flush(view, old_tip);
    }
    EXPECT_EXIT(FlushWithCertainCrash(dir.path(), new_tip), testing::ExitedWithCode(0), "Simulating a crash\\. Goodbye\\.");

    // Exactly the first partial batch landed: the marker and the first entry.
    std::map<std::string, std::string> raw{RawEntries(dir.path())};
    EXPECT_EQ(raw.count("B"), 0u);
    // Indexing inserts an empty string if 'H' is missing, so that case shows up as a failed
    // comparison.
    EXPECT_EQ(raw["H"], HeadsValue(new_tip, old_tip));
    {
        TestCoinsDB view{OnDisk(dir.path())};
        // Between the first and the last batch there is no best block at all. Readers learn of the
        // half-done state from the two head hashes, while the coins are a mix: Op(2) is already
        // stored, Op(3) is not, and Op(1) is not yet erased.
        EXPECT_TRUE(view.GetBestBlock().IsNull());
        EXPECT_EQ(view.GetHeadBlockHashes(), (std::vector<uint256>{new_tip, old_tip}));
        EXPECT_TRUE(view.HaveCoin(Op(2)));
        EXPECT_FALSE(view.HaveCoin(Op(3)));
        EXPECT_TRUE(view.HaveCoin(Op(1)));
    }

    // Flushing toward the same tip again: the marker keeps naming the first starting point.
    {
        TestCoinsDB view{OnDisk(dir.path()), CoinsDBOptions{.max_batch_bytes = 0}};
        // Only the two entries that did not land are flushed again; Op(2) survives from the
        // interrupted attempt. With 'B' gone, the old tip has to come from the marker, since
        // otherwise the new marker would name a null starting point.
        FlaggedEntries{}.Dirty(Op(3)).Spent(Op(1)).Flush(view, new_tip);
    }
    const std::vector<LoggedBatch> batches{LoggedBatches(dir.path())};
    ASSERT_FALSE(batches.empty());
    // Guards the index below: operation 0 erases 'B' and operation 1 writes 'H'.
    ASSERT_GE(batches[0].size(), 2u);
    EXPECT_EQ(batches[0][1], PutHeads(new_tip, old_tip));
    TestCoinsDB view{OnDisk(dir.path())};
    EXPECT_EQ(view.GetBestBlock(), new_tip);
    EXPECT_TRUE(view.GetHeadBlockHashes().empty());
    EXPECT_TRUE(view.HaveCoin(Op(2)) && view.HaveCoin(Op(3)) && !view.HaveCoin(Op(1)));
}

TEST(CCoinsViewDB, UnfinishedFlushTowardAnotherTipIsRefusedWithNothingTouched)
{
    TempDir dir;
    const fs::path path{dir.path() / "chainstate"};
    {
        TestCoinsDB view{OnDisk(path)};
        FlaggedEntries{}.Dirty(Op(1)).Flush(view, Hash(1));
        // The state a crash between batches of a flush toward Hash(2) leaves.
        view.DB().Erase(uint8_t{'B'});
        view.DB().Write(uint8_t{'H'}, std::vector<uint256>{Hash(2), Hash(1)});
    }
    const std::map<std::string, std::string> before{RawEntries(path)};
    FlaggedEntries entries;
    entries.Dirty(Op(5)).Spent(Op(1));
    {
        TestCoinsDB view{OnDisk(path)};
        LogCategoryOn categories{KXLog::COINDB | KXLog::BENCH};
        LogCapture capture;
        // The flush can be repeated right away because the refused one leaves the entries as they
        // were. Each of the two attempts logs the error, hence the count of 2.
        EXPECT_THROW(entries.Flush(view, Hash(3)), dbwrapper_error);
        EXPECT_EQ(ErrorText([&] { entries.Flush(view, Hash(3)); }), INCONSISTENT_TEXT);
        EXPECT_EQ(capture.Count("[error] " + INCONSISTENT_TEXT + "\n"), 2u);
        // Refused before the timer started or a batch was made.
        EXPECT_EQ(capture.Count("BatchWrite"), 0u);
        EXPECT_EQ(capture.Count("batch of"), 0u);
    }
    // Opening the view started a new log, so an empty log shows that neither attempt wrote
    // anything, not even the marker.
    EXPECT_TRUE(LoggedBatches(path).empty());
    EXPECT_EQ(RawEntries(path), before);
    // Both entries are still listed in order and dirty, so nothing waiting to be written was lost
    // by the refusal.
    EXPECT_EQ(entries.Listed(), (std::vector<COutPoint>{Op(5), Op(1)}));
    EXPECT_EQ(entries.dirty_count(), 2u);

    // Any other number of head blocks is not a flush in progress.
    for (const std::vector<uint256>& heads : {std::vector<uint256>{Hash(2)}, std::vector<uint256>{Hash(2), Hash(1), Hash(0)}}) {
        TestCoinsDB view{InMemory()};
        view.DB().Write(uint8_t{'H'}, heads);
        // An in-progress marker is exactly two hashes, new tip then old tip. With one or three the
        // check against another tip doesn't apply, and the flush completes toward Hash(3).
        FlaggedEntries{}.Flush(view, Hash(3));
        EXPECT_EQ(view.GetBestBlock(), Hash(3));
    }
}

TEST(CCoinsViewDB, FlushLogsItsBatchesTimerAndCounts)
{
    TestCoinsDB view{InMemory(), CoinsDBOptions{.max_batch_bytes = 0}};
    FlaggedEntries entries;
    // Three entries with two dirty ones give three partial batches: the limit is checked after
    // each entry, and even the batch for the clean one, with nothing in it, measures its 12 header
    // bytes and so exceeds 0.
    entries.Dirty(Op(1)).Dirty(Op(2)).Add(Op(3), MakeCoin(5), FRESH);
    {
        LogCapture capture;
        // With both log categories off, the same kind of flush must leave no batch, timer or count
        // line behind.
        FlaggedEntries{}.Dirty(Op(9)).Flush(view, Hash(1));
        EXPECT_EQ(capture.Count("batch of"), 0u);
        EXPECT_EQ(capture.Count("BatchWrite"), 0u);
        EXPECT_EQ(capture.Count("Committed"), 0u);
    }
    LogCategoryOn categories{KXLog::COINDB | KXLog::BENCH};
    LogCapture capture;
    entries.Flush(view, Hash(2));
    const std::vector<std::string> expected_start{
        "[bench] BatchWrite: write coins cache to disk (2 out of 3 cached coins) started\n",
        "[coindb] Writing partial batch of 0.00 MiB\n",
        "[coindb] Writing partial batch of 0.00 MiB\n",
        "[coindb] Writing partial batch of 0.00 MiB\n",
        "[coindb] Writing final batch of 0.00 MiB\n",
        "[coindb] Committed 2 changed transaction outputs (out of 3) to coin database...\n",
    };
    // One line more than the fixed ones, for the timer's end. This has to hold before the
    // comparison below, which reads that many captured lines and then the last one.
    ASSERT_EQ(capture.lines().size(), expected_start.size() + 1);
    EXPECT_TRUE(std::equal(expected_start.begin(), expected_start.end(), capture.lines().begin()));
    // The duration differs from run to run, so the last line is matched by pattern while the
    // others are compared exactly.
    EXPECT_TRUE(test::MatchesWhole(capture.lines().back(), std::string{R"(\[bench\] BatchWrite: write coins cache to disk \(2 out of 3 cached coins\) completed \([0-9]+\.[0-9]{2}ms\))" "\n"}))
        << capture.lines().back();
}

TEST(CCoinsViewDB, BatchSizesAreLoggedInMiB)
{
    TestCoinsDB view{InMemory(), CoinsDBOptions{.max_batch_bytes = 512 << 10}};
    // The push length 1027 is little-endian for 0x2710 = 10,000 bytes, so the whole script has
    // 10,005 bytes and is stored uncompressed.
    const CScript big{Script("6a4d1027" + Repeat("00", 10000) + "51")};
    FlaggedEntries entries;
    for (unsigned char i{0}; i < 60; ++i) entries.Add(Op(i), MakeCoin(1, big), DIRTY);
    LogCategoryOn coindb{KXLog::COINDB};
    LogCapture capture;
    entries.Flush(view, Hash(1));
    // 53 entries of a little over 10,000 bytes pass 512 KiB; the other 7 go with the final batch.
    ASSERT_EQ(capture.Count("[coindb] Writing partial batch of 0.51 MiB\n"), 1u);
    EXPECT_EQ(capture.Count("[coindb] Writing final batch of 0.07 MiB\n"), 1u);
}

TEST(CCoinsViewDB, HugeFlushWarnsFirst)
{
    TestCoinsDB view{InMemory()};
    LogCapture capture;
    FlaggedEntries entries;
    // The counter is set by hand, with no entries behind it, so the warning's threshold is reached
    // without building ten million coins. Exactly at the threshold there is no warning; one above
    // it there is.
    entries.dirty_count() = LARGE_FLUSH_ENTRIES;
    entries.Flush(view, Hash(1));
    EXPECT_EQ(capture.Count("Flushing large"), 0u);
    entries.dirty_count() = LARGE_FLUSH_ENTRIES + 1;
    entries.Flush(view, Hash(2));
    EXPECT_EQ(capture.Count("[warning] Flushing large (10000001 entries) UTXO set to disk, it may take several minutes\n"), 1u);
}

TEST(CCoinsViewDB, CursorVisitsEveryCoinOnceInKeyOrderAsOfItsCreation)
{
    TestCoinsDB view{InMemory()};
    {
        TestCoinsDB empty{InMemory()};
        const auto cursor{empty.NewCursor()};
        EXPECT_FALSE(cursor->Valid());
        EXPECT_TRUE(cursor->GetBestBlock().IsNull());
    }
    // Records on both sides of the coins that the walk must not show.
    view.DB().Write(uint8_t{'A'}, uint8_t{1});
    view.DB().Write(std::make_pair(uint8_t{'D'}, Hash(0)), uint8_t{1});
    FlaggedEntries entries;
    // By stored key, so the index in its VarInt form: 16512 (80 80 00) comes before 256 (81 00).
    std::map<std::string, std::pair<COutPoint, CAmount>> expected;
    // The order of insertion is deliberately not the order of keys. The map compares its string
    // keys as unsigned bytes, like LevelDB's default comparator, so 0x90 and 0xff sort after 0x22.
    for (unsigned char txid : {0x90, 0x01, 0xff, 0x22}) {
        for (uint32_t index : {256u, 0u, 128u, 127u, 16512u}) {
            // The index stays below 100,000, so each coin gets a value of its own: txid 0x01 with
            // index 256 gives 100,256. A value paired with the wrong key would be noticed.
            const CAmount value{txid * 100'000 + index};
            entries.Dirty(Op(txid, index), value);
            expected[StoredCoinKey(Op(txid, index))] = {Op(txid, index), value};
        }
    }
    entries.Flush(view, Hash(1));

    // The cursor is made before the next flush and must keep showing the state of Hash(1), in its
    // coins as well as in its best block.
    auto cursor{view.NewCursor()};
    // Later changes are not seen by a cursor made before them.
    FlaggedEntries{}.Dirty(Op(0x50)).Flush(view, Hash(2));
    EXPECT_EQ(cursor->GetBestBlock(), Hash(1));
    std::vector<std::pair<COutPoint, CAmount>> seen;
    for (; cursor->Valid(); cursor->Next()) {
        COutPoint key;
        Coin coin;
        ASSERT_TRUE(cursor->GetKey(key));
        ASSERT_TRUE(cursor->GetValue(coin));
        seen.emplace_back(key, coin.out.nValue);
    }
    std::vector<std::pair<COutPoint, CAmount>> in_key_order;
    for (const auto& [stored_key, coin] : expected) in_key_order.push_back(coin);
    EXPECT_EQ(seen, in_key_order);
    // For txid 0x01 the stored order is 0, 127, 128, 16512, 256, so the fourth coin seen has index
    // 16512.
    EXPECT_EQ(seen[3].first, Op(0x01, 16512));
    COutPoint untouched{Op(0x77, 5)};
    // At the end GetKey reports failure and leaves the caller's outpoint alone; calling Next again
    // must do no harm either.
    EXPECT_FALSE(cursor->GetKey(untouched));
    EXPECT_EQ(untouched, Op(0x77, 5));
    cursor->Next();
    cursor->Next();
    EXPECT_FALSE(cursor->Valid());
    EXPECT_EQ(view.NewCursor()->GetBestBlock(), Hash(2));
}

TEST(CCoinsViewDB, CursorStopsAtAKeyThatIsNoCoinKeyAndRefusesUndecodableValues)
{
    TestCoinsDB view{InMemory()};
    FlaggedEntries{}.Dirty(Op(0x10)).Dirty(Op(0x30)).Flush(view, Hash(1));
    // A coin key whose value does not decode, then a key cut off inside its index.
    view.DB().Write(Bytes(StoredCoinKey(Op(0x20))), Bytes(HexBytes("ff")));
    // The last byte, 80, has its high bit set and so announces another byte that isn't there. Fill
    // 28 puts this key between the coins of 0x20 and 0x30.
    view.DB().Write(Bytes(HexBytes("43" + Repeat("28", 32) + "80")), uint8_t{0});

    auto cursor{view.NewCursor()};
    COutPoint key;
    Coin coin;
    ASSERT_TRUE(cursor->Valid());
    EXPECT_TRUE(cursor->GetKey(key) && key == Op(0x10));
    cursor->Next();
    ASSERT_TRUE(cursor->Valid());
    EXPECT_TRUE(cursor->GetKey(key) && key == Op(0x20));
    // The key decoded, so the cursor still counts as valid; only the value is refused. The byte ff
    // announces a continuation that never comes.
    EXPECT_FALSE(cursor->GetValue(coin));
    cursor->Next();
    // The walk ends here, before the coin of 0x30.
    EXPECT_FALSE(cursor->Valid());
    EXPECT_FALSE(cursor->GetKey(key));
}

namespace {
/** Total bytes of the database's table files: what LevelDB has moved out of its log. */
uintmax_t TableBytes(const fs::path& path)
{
    uintmax_t bytes{0};
    for (const auto& entry : fs::directory_iterator{path}) {
        if (entry.path().extension() == ".ldb") bytes += entry.file_size();
    }
    return bytes;
}

/** Another process holding a directory's LevelDB lock, as a second node on the same data would. */
class LockHeldElsewhere
{
public:
    explicit LockHeldElsewhere(const fs::path& dir)
    {
        // Built before the fork, because making a string may allocate memory, which is not allowed
        // in the child.
        const std::string lock_path{fs::PathToUtf8String(dir / "LOCK")};
        int ready[2];
        int release[2];
        // On failure the object stays in its initial state: locked() is false and the destructor
        // has no child to wait for. Close-on-exec keeps the pipe ends out of programs started
        // meanwhile, which could otherwise hold the release pipe open.
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0) return;
        // The lock needs a process of its own: locks taken through fcntl belong to a process and
        // never conflict within it. The child reports through the first pipe and then holds the
        // lock until the second one closes.
        m_pid = ::fork();
        if (m_pid == 0) {
            // The parent runs threads: only async-signal-safe calls from here on.
            ::close(ready[0]);
            ::close(release[1]);
            const int fd{::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)};
            // Start and length remain zero, which for fcntl means the whole file.
            struct flock lock{};
            lock.l_type = F_WRLCK;
            lock.l_whence = SEEK_SET;
            const char locked{fd >= 0 && ::fcntl(fd, F_SETLK, &lock) == 0 ? '1' : '0'};
            (void)!::write(ready[1], &locked, 1);
            char ignored;
            (void)!::read(release[0], &ignored, 1); // returns when the parent closes its end
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        m_release = release[1];
        // If the child ends without reporting, the read meets the end of the pipe and this '0'
        // stands, so the lock counts as not taken.
        char locked{'0'};
        (void)!::read(ready[0], &locked, 1);
        ::close(ready[0]);
        m_locked = locked == '1';
    }
    // Closing the pipe ends the child's read, so it exits and the kernel drops its lock. Waiting
    // comes second; the other way round, both processes would wait for each other.
    ~LockHeldElsewhere()
    {
        if (m_pid <= 0) return;
        ::close(m_release);
        int status;
        ::waitpid(m_pid, &status, 0);
    }
    LockHeldElsewhere(const LockHeldElsewhere&) = delete;
    LockHeldElsewhere& operator=(const LockHeldElsewhere&) = delete;

    bool locked() const { return m_locked; }

private:
    pid_t m_pid{-1};
    int m_release{-1};
    bool m_locked{false};
};
} // namespace

TEST(CCoinsViewDB, ResizeDBCacheLeavesAnInMemoryDatabaseAlone)
{
    TestCoinsDB view{InMemory()};
    FlaggedEntries{}.Dirty(Op(1)).Flush(view, Hash(1));
    // A reopened in-memory database would be a new, empty one, so the test compares the wrapper's
    // address as well as its contents.
    const CDBWrapper* before{&view.DB()};
    view.ResizeDBCache(64 << 20);
    // A reopen would have found an empty database.
    EXPECT_EQ(&view.DB(), before);
    EXPECT_TRUE(view.HaveCoin(Op(1)));
    EXPECT_EQ(view.GetBestBlock(), Hash(1));
}

TEST(CCoinsViewDB, ResizeDBCacheReopensWithTheNewBudgetTheSameDataAndKey)
{
    TempDir dir;
    auto resize_then_flush = [](const fs::path& path, size_t new_budget) {
        DBParams params{OnDisk(path, /*obfuscate=*/true)};
        // Asks for a wipe at the first open. The resize below must not repeat that wipe on its
        // reopen, or the coin just flushed would be lost.
        params.wipe_existing = true;
        // LevelDB puts a whole batch into one write buffer and makes room only before a batch, so
        // small batches are needed for the buffer to fill up and be written out repeatedly.
        TestCoinsDB view{params, CoinsDBOptions{.max_batch_bytes = 32 << 10}};
        FlaggedEntries{}.Dirty(Op(1)).Flush(view, Hash(1));
        // The key has to survive the reopen: values stored under the old key would decode to
        // nonsense under a new one.
        const std::string key{view.DB().GetObfuscation().HexKey()};
        {
            LogCapture capture;
            view.ResizeDBCache(new_budget);
            EXPECT_EQ(capture.Count("Opening LevelDB in"), 1u);
            EXPECT_EQ(capture.Count("Wiping LevelDB"), 0u);
            EXPECT_EQ(capture.Count("Wrote new obfuscation key"), 0u);
        }
        EXPECT_EQ(view.DB().GetObfuscation().HexKey(), key);
        EXPECT_TRUE(SameCoin(view.GetCoin(Op(1)), MakeCoin(COIN)));
        EXPECT_EQ(view.GetBestBlock(), Hash(1));
        // About 1.2 MiB of coin records in 32 KiB batches.
        FlaggedEntries many;
        for (uint32_t i{0}; i < 20'000; ++i) many.Dirty(Op(static_cast<unsigned char>(i), i));
        many.Flush(view, Hash(2));
        EXPECT_EQ(view.GetBestBlock(), Hash(2));
    };
    // The budget shows in LevelDB's write buffer (a quarter of it): a small one moves the records
    // out of the log into tables, a large one keeps them all in memory and the log.
    resize_then_flush(dir.path() / "small", 256 << 10);
    resize_then_flush(dir.path() / "large", 64 << 20);
    EXPECT_GT(TableBytes(dir.path() / "small"), 512u << 10);
    // Not zero, because the reopen itself turns the first flush, a single coin, into a small
    // table.
    EXPECT_LT(TableBytes(dir.path() / "large"), 64u << 10);
}

TEST(CCoinsViewDB, FailedReopenLeavesTheViewClosedForEveryOperation)
{
    TempDir dir;
    const fs::path path{dir.path() / "chainstate"};
    TestCoinsDB view{OnDisk(path)};
    FlaggedEntries{}.Dirty(Op(1)).Flush(view, Hash(1));
    // The open database moves away; another process takes the directory at its path.
    fs::rename(path, dir.path() / "moved");
    fs::create_directories(path);
    LockHeldElsewhere other{path};
    ASSERT_TRUE(other.locked());
    const std::string error{ErrorText([&] { view.ResizeDBCache(2 << 20); })};
    // A search allowed to match only at position 0 tests for a prefix; the rest of the message
    // depends on the path and the system.
    EXPECT_EQ(error.rfind("Fatal LevelDB error: IO error: lock ", 0), 0u) << error;
    EXPECT_THROW(view.ResizeDBCache(2 << 20), dbwrapper_error);

    const std::vector<std::pair<const char*, std::function<void()>>> operations{
        {"GetCoin", [&] { (void)view.GetCoin(Op(1)); }},
        {"PeekCoin", [&] { (void)view.PeekCoin(Op(1)); }},
        {"HaveCoin", [&] { (void)view.HaveCoin(Op(1)); }},
        {"GetBestBlock", [&] { (void)view.GetBestBlock(); }},
        {"GetHeadBlockHashes", [&] { (void)view.GetHeadBlockHashes(); }},
        {"BatchWrite", [&] { FlaggedEntries{}.Dirty(Op(2)).Flush(view, Hash(2)); }},
        {"NewCursor", [&] { (void)view.NewCursor(); }},
        {"EstimateDiskSize", [&] { (void)view.EstimateDiskSize(); }},
        {"HasLegacyCoinRecords", [&] { (void)view.HasLegacyCoinRecords(); }},
    };
    // After the failed reopen there is no database behind the view, so each operation must raise
    // an error instead of answering as if the database were empty.
    for (const auto& [name, operation] : operations) {
        EXPECT_THROW(operation(), dbwrapper_error) << name;
    }
}

TEST(CCoinsViewDB, DamagedRecordsThrowInsteadOfReadingAsAbsent)
{
    {
        TestCoinsDB view{InMemory()};
        EXPECT_FALSE(view.GetCoin(Op(1)));
        EXPECT_FALSE(view.PeekCoin(Op(1)));
        EXPECT_FALSE(view.HaveCoin(Op(1)));
        EXPECT_TRUE(view.GetBestBlock().IsNull());
        EXPECT_TRUE(view.GetHeadBlockHashes().empty());
    }
    struct Case {
        const char* name;
        std::string key;
        std::string value_hex;
        std::function<void(TestCoinsDB&)> read;
    };
    // Each value breaks off early or claims too much. "02 09 00 1111" is a valid height and
    // amount, then a script kind that needs 20 bytes but finds two; "02" with 40 bytes announces
    // two hashes, 64 bytes. The flush case fails because it reads the old tip for its marker.
    const std::vector<Case> cases{
        {"coin that is no VarInt", StoredCoinKey(Op(1)), "ff", [](TestCoinsDB& v) { (void)v.GetCoin(Op(1)); }},
        {"coin read by peeking", StoredCoinKey(Op(1)), "ff", [](TestCoinsDB& v) { (void)v.PeekCoin(Op(1)); }},
        {"coin with a short script", StoredCoinKey(Op(1)), "02 09 00 1111", [](TestCoinsDB& v) { (void)v.GetCoin(Op(1)); }},
        {"best block of 31 bytes", "B", Repeat("01", 31), [](TestCoinsDB& v) { (void)v.GetBestBlock(); }},
        {"flush over a best block of 31 bytes", "B", Repeat("01", 31), [](TestCoinsDB& v) { FlaggedEntries{}.Flush(v, Hash(2)); }},
        {"head blocks cut short", "H", "02" + Repeat("01", 40), [](TestCoinsDB& v) { (void)v.GetHeadBlockHashes(); }},
        {"head blocks with an oversized count", "H", "ffffffffffffffffff", [](TestCoinsDB& v) { (void)v.GetHeadBlockHashes(); }},
    };
    for (const Case& c : cases) {
        TestCoinsDB view{InMemory()};
        view.DB().Write(Bytes(c.key), Bytes(HexBytes(c.value_hex)));
        const std::string error{ErrorText([&] { c.read(view); })};
        EXPECT_EQ(error.rfind("Fatal LevelDB error: ", 0), 0u) << c.name << ": " << error;
        EXPECT_THROW(c.read(view), dbwrapper_error) << c.name;
        // Existence is answered without decoding.
        EXPECT_EQ(view.HaveCoin(Op(1)), c.key == StoredCoinKey(Op(1))) << c.name;
    }
}

TEST(CCoinsViewDBDeathTest, DamagedCoinUnderTheErrorCatcherRunsTheCallbacksAndStops)
{
    TestCoinsDB view{InMemory()};
    view.DB().Write(Bytes(StoredCoinKey(Op(1))), Bytes(HexBytes("ff")));
    CCoinsViewErrorCatcher catcher{&view};
    catcher.AddReadErrorCallback([] { std::fputs("read error callback\n", stderr); });
    const char* expected{"read error callback\n.*Error reading from database: Fatal LevelDB error: "};
    // The comma expression runs in the child only, so the parent's logging is left as it was. The
    // pattern also fixes the order: the callback runs before the error is reported.
    EXPECT_DEATH((LogToStandardError(), catcher.GetCoin(Op(1))), expected);
    // The same failure one layer up: the cache misses, asks the catcher, and the catcher stops the
    // process before the cache can take the coin for absent.
    CCoinsViewCache cache{&catcher};
    EXPECT_DEATH((LogToStandardError(), cache.AccessCoin(Op(1))), expected);
    // Absent is no error, and existence never decodes.
    EXPECT_FALSE(catcher.GetCoin(Op(2)));
    EXPECT_TRUE(catcher.HaveCoin(Op(1)));
}

TEST(CCoinsViewDB, SyncFlagSyncsOnlyTheFinalBatchOfEachFlush)
{
    TempDir dir;
    TestCoinsDB view{OnDisk(dir.path() / "chainstate"), CoinsDBOptions{.max_batch_bytes = 0}};
    unsigned char tip{0};
    // Three partial batches and the final one.
    auto flush = [&] { FlaggedEntries{}.Dirty(Op(1)).Dirty(Op(2)).Spent(Op(3)).Flush(view, Hash(++tip)); };
    const uint64_t start{view.DB().SyncWriteCount()};
    flush();
    EXPECT_EQ(view.DB().SyncWriteCount(), start);
    view.SetSyncFinalBatch(true);
    flush();
    flush();
    // Two flushes of four batches each add 2 syncs, not 8: only the final batch waits for the
    // disk.
    EXPECT_EQ(view.DB().SyncWriteCount(), start + 2);
    view.SetSyncFinalBatch(false);
    flush();
    EXPECT_EQ(view.DB().SyncWriteCount(), start + 2);
    EXPECT_EQ(view.GetBestBlock(), Hash(4));
}

TEST(CCoinsViewDB, CacheStackFlushesAndReadsBackAcrossARestart)
{
    TempDir dir;
    const fs::path path{dir.path() / "chainstate"};
    {
        TestCoinsDB view{OnDisk(path, /*obfuscate=*/true)};
        CCoinsViewCache cache{&view};
        cache.InsertCoin(Op(1), MakeCoin(10), false);
        cache.InsertCoin(Op(2), MakeCoin(20), false);
        cache.SetBestBlockHash(Hash(1));
        // Writes the changes while the cache stays in use, so from here on Op(1) and Op(2) exist
        // in the database.
        cache.SyncToBase();
        // Spending a stored coin and adding one, then the emptying flush.
        EXPECT_TRUE(cache.SpendOutput(Op(1)));
        cache.InsertCoin(Op(3), MakeCoin(30), false);
        cache.SetBestBlockHash(Hash(2));
        cache.FlushToBase();
        EXPECT_EQ(cache.CachedEntryCount(), 0u);
    }
    TestCoinsDB view{OnDisk(path, /*obfuscate=*/true)};
    CCoinsViewErrorCatcher catcher{&view};
    CCoinsViewCache cache{&catcher};
    EXPECT_EQ(cache.GetBestBlock(), Hash(2));
    EXPECT_FALSE(cache.HaveCoin(Op(1)));
    EXPECT_EQ(cache.AccessCoin(Op(2)).out.nValue, 20);
    EXPECT_EQ(cache.AccessCoin(Op(3)).out.nValue, 30);
    std::vector<COutPoint> walked;
    for (auto cursor{view.NewCursor()}; cursor->Valid(); cursor->Next()) {
        COutPoint key;
        ASSERT_TRUE(cursor->GetKey(key));
        walked.push_back(key);
    }
    EXPECT_EQ(walked, (std::vector<COutPoint>{Op(2), Op(3)}));
}
