// The block filter index over a regtest chain with real block files, filter files and LevelDB in
// temporary directories: what it writes byte for byte, how it rolls files over, survives an
// unclean stop and a reorganisation, refuses damaged state, and what its lookups and registry give.
#include <index/blockfilterindex.h>

#include <chain.h>
#include <chainparamsbase.h>
#include <common/args.h>
#include <crypto/common.h>
#include <crypto/sha256.h>
#include <dbwrapper.h>
#include <hash.h>
#include <index/db_key.h>
#include <interfaces/chain.h>
#include <node/context.h>
#include <node/warnings.h>
#include <primitives/block.h>
#include <script/script.h>
#include <serialize.h>
#include <streams.h>
#include <test/util/activation_fixture.h>
#include <test/util/file_helpers.h>
#include <test/util/lent_node_context.h>
#include <test/util/log_capture.h>
#include <test/util/node_args.h>
#include <test/util/raw_leveldb.h>
#include <undo.h>
#include <util/strencodings.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// Compared with real file sizes below: a filter file holds at most 16 MiB and takes its space in
// steps of 1 MiB, so even a single 37-byte record leaves a file of 1,048,576 bytes.
constexpr unsigned int MAX_FILE_SIZE{16'777'216};
constexpr unsigned int CHUNK_SIZE{1'048'576};
const std::string NAME{"basic block filter index"};

/** The stored value of a height entry, written here by hand to set up states the index must cope with. */
struct HandEntry {
    uint256 block_hash;
    uint256 filter_hash;
    uint256 header;
    int file{0};
    unsigned int pos{0};

    // The three hashes take 96 bytes, so the position starts at offset 96 of a stored value; the
    // tests cut values there with substr(96). Both numbers are VarInts: file 0 with offset 37
    // becomes the bytes 00 25.
    SERIALIZE_METHODS(HandEntry, obj)
    {
        READWRITE(obj.block_hash, obj.filter_hash, obj.header, VARINT_MODE(obj.file, VarIntMode::NONNEGATIVE_SIGNED), VARINT(obj.pos));
    }
};

// The height is big-endian, so LevelDB's bytewise key order is also height order. Height 1000
// gives 74 00 00 03 e8.
std::string HeightKey(int height)
{
    std::string key{"t"};
    unsigned char bytes[4];
    WriteBE32(bytes, static_cast<uint32_t>(height));
    key.append(reinterpret_cast<const char*>(bytes), 4);
    return key;
}

std::string AsString(std::span<const unsigned char> bytes) { return std::string{bytes.begin(), bytes.end()}; }

/** The bytes of a filter file record. */
std::string Record(const uint256& block_hash, const std::vector<unsigned char>& encoded)
{
    DataStream stream;
    // Serializing a vector puts its length first, one byte for short filters. The genesis record
    // is therefore 32 + 1 + 4 = 37 bytes, the offset at which the record of height 1 begins.
    stream << block_hash << encoded;
    return std::string{reinterpret_cast<const char*>(stream.data()), stream.size()};
}

// Fixture holding at most one open index over the test chain. The usual path is Mine, then
// SyncedIndex, then either lookups on the live index or ClosedEntries and PutRaw, which close it
// to work on the database directly. Tests that need an index following new blocks call Init and
// StartBackgroundSync on it again.
class BlockFilterIndexTest : public ActivationTest
{
protected:
    // The test miner pays the first subsidy in every block: no halving within the test chains.
    BlockFilterIndexTest() : ActivationTest{ChangedRegTest([](CChainParams& params) { params.consensus.subsidyHalvingInterval = 1'000'000; })}
    {
        // The network's data directory is named by the selected base parameters.
        SelectBaseChainParams(ChainType::REGTEST);
        UseDataDir(data_dir.path());
        lent.Chainman(chain.chainman()).Signals(signals);
        lent.node.warnings = std::make_unique<node::Warnings>();
        lent.node.shutdown_request = [this] {
            ++shutdown_requests;
            return true;
        };
        ServeQueue();
    }
    ~BlockFilterIndexTest() override
    {
        // The indexes go first, while the chain, the node context and the scheduler they were
        // built on still exist. The registry and the selected base parameters are process-wide, so
        // both are put back for the next test.
        index.reset();
        DestroyAllBlockFilterIndexes();
        if (scheduler.serviceThread.joinable()) scheduler.stopAndJoin();
        SelectBaseChainParams(ChainType::MAIN);
    }

    // Affects indexes built afterwards; one that is already open stays in its old directory. From
    // here on index_dir names the new place, so the helpers that open the database look there too.
    void UseDataDir(const fs::path& dir)
    {
        // A new entry each time, as node.args points into the list and a deque does not move its
        // existing elements when it grows at the end.
        args_list.emplace_back();
        FillNodeArgs(args_list.back(), {"-regtest", "-datadir=" + fs::PathToUtf8String(dir)});
        lent.node.args = &args_list.back();
        index_dir = dir / "regtest" / "indexes" / "blockfilter" / "basic";
    }
    void Mine(int count, const CScript& payout = TestChain::AnyoneCanSpendScript())
    {
        const int target{TipHeight() + count};
        const CBlockIndex* parent{Tip()};
        // Each block is built on the one before, not on Tip(), because the tip moves only when
        // Activate connects the whole run.
        for (int i{0}; i < count; ++i) parent = chain.Receive(chain.MakeBlock(parent, {}, payout));
        Activate();
        // Waits for the queued block events, so an index that follows the chain has handled the
        // new blocks when Mine returns.
        signals.SyncWithValidationInterfaceQueue();
        ASSERT_EQ(TipHeight(), target);
    }
    BlockFilterIndex& MakeIndex(bool wipe = false, FlatFileSeq::DiskSpaceCheck check = {})
    {
        // LevelDB locks its directory for one user at a time. Assigning without this reset would
        // build the new index while the old one still held the lock.
        index.reset();
        // The plain false keeps the database on disk, where OpenRaw and RawEntries can read it
        // after the index is closed.
        index = std::make_unique<BlockFilterIndex>(interfaces::MakeChain(lent.node), BlockFilterType::BASIC, size_t{1} << 20, false, wipe,
                                                   std::move(check));
        return *index;
    }
    /** Inits, syncs to the tip and waits for the sync thread, which commits at its end. */
    BlockFilterIndex& SyncedIndex(bool wipe = false)
    {
        BlockFilterIndex& idx{MakeIndex(wipe)};
        EXPECT_TRUE(idx.Init());
        EXPECT_TRUE(idx.StartBackgroundSync());
        // After this the index still answers lookups but no longer follows the chain. To have
        // later blocks indexed, a test calls Init and StartBackgroundSync once more.
        idx.Stop();
        return idx;
    }
    /** Closes the index, then changes its database through plain LevelDB. */
    void EditClosedDb(const std::function<void(leveldb::DB&)>& edit)
    {
        // Frees the database lock for the raw handle. It also destroys the index, so a reference
        // returned earlier by MakeIndex or SyncedIndex must not be used after this call.
        index.reset();
        const auto db{OpenRaw(index_dir / "db")};
        edit(*db);
    }
    /** Every entry of the index's database, the index closed first. */
    std::map<std::string, std::string> ClosedEntries()
    {
        index.reset();
        return RawEntries(index_dir / "db");
    }
    void PutRaw(const std::string& key, const std::string& value)
    {
        EditClosedDb([&](leveldb::DB& db) { ASSERT_TRUE(db.Put({}, key, value).ok()); });
    }
    CBlockIndex* At(int height)
    {
        // The lock covers reading the active chain. The result depends on the moment: after a
        // reorganisation the same height gives another block, so tests save the pointer of a block
        // they expect to lose.
        std::lock_guard lock{cs_main};
        return cs().m_chain[height];
    }
    /** The block's filter as computed from the block files, apart from the index. */
    BlockFilter ComputedFilter(const CBlockIndex& entry)
    {
        CBlock block;
        EXPECT_TRUE(chain.chainman().m_blockman.ReadBlock(block, entry));
        CBlockUndo undo;
        // Genesis spends nothing and has no undo record, so it is filtered with an empty
        // CBlockUndo.
        if (entry.nHeight > 0) { EXPECT_TRUE(chain.chainman().m_blockman.ReadBlockUndo(undo, entry)); }
        return BlockFilter{BlockFilterType::BASIC, block, undo};
    }
    std::string FilterFile(int number) { return fs::PathToUtf8String(index_dir / tinyformat::FormatToString("fltr%05u.dat", number)); }

    // Declared ahead of the index, so it is destroyed after it: members go in reverse order of
    // declaration.
    TempDir data_dir;
    std::deque<ArgsManager> args_list;
    fs::path index_dir;
    LentNodeContext lent;
    // Atomic because the shutdown callback can run on the index's sync thread.
    std::atomic<int> shutdown_requests{0};
    std::unique_ptr<BlockFilterIndex> index;
};

/** Double SHA-256 written out with the primitive, apart from the code under test. */
uint256 Sha256d(std::span<const unsigned char> data)
{
    unsigned char first[CSHA256::OUTPUT_SIZE];
    CSHA256().Write(data.data(), data.size()).Finalize(first);
    uint256 result;
    CSHA256().Write(first, sizeof(first)).Finalize(result.begin());
    return result;
}

} // namespace

TEST_F(BlockFilterIndexTest, NewIndexWritesTheGenesisFilterAtTheStartOfTheFirstFile)
{
    BlockFilterIndex& idx{SyncedIndex()};
    EXPECT_EQ(idx.GetName(), NAME);
    EXPECT_EQ(idx.GetFilterType(), BlockFilterType::BASIC);
    EXPECT_TRUE(fs::is_directory(index_dir / "db"));
    ASSERT_TRUE(fs::exists(index_dir / "fltr00000.dat"));
    // The record fills only 37 bytes; the rest is space reserved by the first 1 MiB step.
    EXPECT_EQ(fs::file_size(index_dir / "fltr00000.dat"), CHUNK_SIZE);

    const CBlockIndex& genesis{*At(0)};
    const std::vector<unsigned char> encoded{0x01, 0x3a, 0xc1, 0x90};
    BlockFilter filter;
    ASSERT_TRUE(idx.LookupFilter(&genesis, filter));
    EXPECT_EQ(filter.GetEncodedFilter(), encoded);
    EXPECT_EQ(filter.GetBlockHash(), genesis.GetBlockHash());
    EXPECT_EQ(filter.GetEncodedFilter(), ComputedFilter(genesis).GetEncodedFilter());

    // Plain bytes: the block hash, the length, the encoded filter; no key applied.
    EXPECT_EQ(ReadRaw(index_dir / "fltr00000.dat").substr(0, 37), Record(genesis.GetBlockHash(), encoded));

    uint256 header;
    ASSERT_TRUE(idx.LookupFilterHeader(&genesis, header));
    EXPECT_EQ(header.ToString(), "1a0086d204872a718c5ddd7ba3fd65ad5b055cc027b9ace0fb1aad0a42ccacb2");
    // A filter header is the double SHA-256 of the filter hash followed by the previous header.
    // Genesis has no previous header, so the second 32 bytes stay zero.
    std::vector<unsigned char> preimage(64, 0);
    const uint256 filter_hash{Sha256d(encoded)};
    std::copy(filter_hash.begin(), filter_hash.end(), preimage.begin());
    EXPECT_EQ(header, Sha256d(preimage));

    try {
        // Written as try and catch to compare the message as well as the type. A constructor that
        // returns reaches ADD_FAILURE, and an exception of another type passes the handler and
        // fails the test.
        BlockFilterIndex unknown{interfaces::MakeChain(lent.node), BlockFilterType::INVALID, 1 << 20, true};
        ADD_FAILURE() << "constructed";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "unknown filter_type");
    }
}

TEST_F(BlockFilterIndexTest, EntriesHoldTheBlockHashFilterHashHeaderAndVarIntPosition)
{
    Mine(2);
    SyncedIndex();
    const std::map<std::string, std::string> entries{ClosedEntries()};

    // Height 1's record follows genesis's 37 bytes in file 0: position {0, 37} is 00 25.
    const CBlockIndex& block{*At(1)};
    const BlockFilter filter{ComputedFilter(block)};
    uint256 prev_header;
    ASSERT_EQ(entries.count(HeightKey(0)), 1u);
    const std::string& genesis_value{entries.at(HeightKey(0))};
    // Genesis sits at file 0, offset 0, and each zero takes one VarInt byte, hence the final 2.
    ASSERT_EQ(genesis_value.size(), 32u + 32u + 32u + 2u);
    // Bytes 64 to 95 are the genesis header, which the header of height 1 is chained to.
    std::copy(genesis_value.begin() + 64, genesis_value.begin() + 96, prev_header.begin());
    // Joined from separate byte strings instead of HandEntry, so the field order is pinned
    // independently of that struct.
    const std::string expected{AsString(block.GetBlockHash()) + AsString(filter.GetHash()) + AsString(filter.ComputeHeader(prev_header)) +
                               std::string{"\x00\x25", 2}};
    EXPECT_EQ(entries.at(HeightKey(1)), expected);
    // The length is passed explicitly because the key contains zero bytes, at which a plain C
    // string would end.
    EXPECT_EQ(HeightKey(1000), std::string("\x74\x00\x00\x03\xe8", 5));
    DataStream key;
    key << index_util::DBHeightKey{1000};
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(key.data()), key.size()), HeightKey(1000));

    // 'P' and the best-block locator are the only other keys; nothing is stored under a hash yet.
    std::vector<char> prefixes;
    for (const auto& [stored_key, value] : entries) prefixes.push_back(stored_key[0]);
    // The map sorts by key, so the prefixes come out in byte order, with one 't' for each of the
    // heights 0, 1 and 2.
    EXPECT_EQ(prefixes, (std::vector<char>{'B', 'P', 't', 't', 't'}));
}

TEST_F(BlockFilterIndexTest, StoredPositionsAreVarIntsReadAtStartAndWrittenIntoEntries)
{
    struct Case {
        std::string stored;
        int file;
        unsigned int pos;
    };
    // Each byte carries seven bits, and one is added whenever another byte follows. 86 68 reads as
    // 6, plus 1 is 7, then 7 * 128 + 104 = 1000. df 39 reads as 95, plus 1 is 96, then 96 * 128 +
    // 57 = 12345.
    const std::vector<Case> cases{{std::string{"\x00\x86\x68", 3}, 0, 1000}, {std::string{"\x02\xdf\x39", 3}, 2, 12345}};
    const std::string genesis_record{Record(At(0)->GetBlockHash(), {0x01, 0x3a, 0xc1, 0x90})};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pos);
        const TempDir dir;
        UseDataDir(dir.path());
        // Creates the database in the new directory, so that PutRaw can plant a position in it.
        // The Init inside SyncedIndex then takes that position as the place for the next record.
        MakeIndex();
        PutRaw("P", c.stored);
        SyncedIndex();
        // Closes the index before the database is opened raw, and before this round's temporary
        // directory goes out of scope.
        index.reset();
        EXPECT_EQ(ReadRaw(index_dir / tinyformat::FormatToString("fltr%05u.dat", c.file)).substr(c.pos, genesis_record.size()), genesis_record);
        const std::string value{RawEntries(index_dir / "db").at(HeightKey(0))};
        // An entry stores where its record begins, so it repeats the planted bytes, not the
        // position after the record.
        EXPECT_EQ(value.substr(96), c.stored);
    }
}

TEST_F(BlockFilterIndexTest, RecordEndingAtSixteenMebibytesStaysAndOneByteMoreStartsTheNextFile)
{
    const std::string genesis_record{Record(At(0)->GetBlockHash(), {0x01, 0x3a, 0xc1, 0x90})};
    // 16,777,216 - 37 = 16,777,179. A record starting there ends exactly on the limit and stays in
    // file 0; starting at 16,777,180 it would end one byte past it and goes to offset 0 of file 1.
    const unsigned int last_fit{MAX_FILE_SIZE - static_cast<unsigned int>(genesis_record.size())};
    struct Case {
        unsigned int start;
        int file;
        unsigned int offset;
        uint64_t first_file_size;
    };
    // One past the fit: the first file is cut where the next record would have begun.
    const std::vector<Case> cases{{last_fit, 0, last_fit, MAX_FILE_SIZE}, {last_fit + 1, 1, 0, last_fit + 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.start);
        const TempDir dir;
        UseDataDir(dir.path());
        MakeIndex();
        DataStream stored;
        // The file number uses the signed VarInt mode and the offset the unsigned one, the same
        // pair as in HandEntry.
        stored << VARINT_MODE(0, VarIntMode::NONNEGATIVE_SIGNED) << VARINT(c.start);
        PutRaw("P", std::string{reinterpret_cast<const char*>(stored.data()), stored.size()});
        SyncedIndex();
        index.reset();
        EXPECT_EQ(ReadRaw(index_dir / tinyformat::FormatToString("fltr%05u.dat", c.file)).substr(c.offset, genesis_record.size()), genesis_record);
        EXPECT_EQ(fs::file_size(index_dir / "fltr00000.dat"), c.first_file_size);
        // The second file starts its space afresh, with a single 1 MiB step for the moved record.
        if (c.file == 1) { EXPECT_EQ(fs::file_size(index_dir / "fltr00001.dat"), CHUNK_SIZE); }
    }
}

TEST_F(BlockFilterIndexTest, NoRoomForTheNextChunkIsAFatalIndexError)
{
    LogCapture log;
    // Refuses every request for space, so the sync already fails on its first block, genesis.
    BlockFilterIndex& idx{MakeIndex(false, [](const fs::path&, uint64_t) { return false; })};
    ASSERT_TRUE(idx.Init());
    ASSERT_TRUE(idx.StartBackgroundSync());
    // Joins the sync thread, so the log and the warnings below are complete when they are read.
    idx.Stop();
    EXPECT_EQ(log.Count("out of disk space"), 1u);
    const std::vector<bilingual_str> warnings{lent.node.warnings->ListMessages()};
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].original, "Failed to write block " + At(0)->GetBlockHash().ToString() + " to index database");
    // The space check comes before the file is created, so a refusal leaves neither a file nor, as
    // the failed lookup shows, a usable entry.
    EXPECT_FALSE(fs::exists(index_dir / "fltr00000.dat"));
    BlockFilter filter;
    EXPECT_FALSE(idx.LookupFilter(At(0), filter));
}

TEST_F(BlockFilterIndexTest, CommitThatCannotOpenTheFilterFileAddsNothing)
{
    LogCapture log;
    BlockFilterIndex& idx{SyncedIndex()};
    fs::remove(index_dir / "fltr00000.dat");
    // A directory under the file's name makes the open fail regardless of the permissions the test
    // runs with.
    fs::create_directory(index_dir / "fltr00000.dat");
    CDBBatch batch{idx.GetDB()};
    // Taken as a baseline, since an empty batch need not report a size of zero.
    const size_t empty_size{batch.ApproximateSize()};
    EXPECT_FALSE(idx.CustomCommit(batch));
    EXPECT_EQ(log.Count("Failed to open filter file 0"), 1u);
    // The position must not enter the batch when the file could not be flushed: a stored position
    // would then vouch for records that may not be on disk.
    EXPECT_EQ(batch.ApproximateSize(), empty_size);
}

TEST_F(BlockFilterIndexTest, RestartAfterAnUncleanStopRewritesTheSameRecordsAndEntries)
{
    Mine(3);
    BlockFilterIndex& idx{SyncedIndex()};
    // SyncedIndex has committed at height 3 and stopped. Starting the same object again makes it
    // take the next blocks from validation events.
    ASSERT_TRUE(idx.Init());
    ASSERT_TRUE(idx.StartBackgroundSync());
    // Followed by events, these blocks are appended but never committed.
    Mine(4);
    // All four blocks must have been handled before the close; otherwise the restart would have
    // nothing to rewrite.
    ASSERT_EQ(index->GetSummary().best_block_height, 7);
    // Closing without a commit plays the unclean stop: entries for heights 4 to 7 exist, while 'P'
    // still points to the end of the record of height 3.
    const std::string p_after_stop{ClosedEntries().at("P")};
    SyncedIndex();
    index.reset();
    const std::map<std::string, std::string> resumed_entries{RawEntries(index_dir / "db")};
    const std::string resumed_file{ReadRaw(index_dir / "fltr00000.dat")};
    // The stop really came before a commit: the position stored then was that of height 3.
    EXPECT_NE(p_after_stop, resumed_entries.at("P"));

    // An index built in one run over the same seven blocks is the reference. Equal databases and
    // files mean the restart wrote over the uncommitted records instead of appending them a second
    // time.
    const TempDir fresh;
    UseDataDir(fresh.path());
    SyncedIndex();
    index.reset();
    EXPECT_EQ(RawEntries(index_dir / "db"), resumed_entries);
    EXPECT_EQ(ReadRaw(index_dir / "fltr00000.dat"), resumed_file);
}

TEST_F(BlockFilterIndexTest, ReorganisationKeepsTheDisconnectedFilterUnderItsHash)
{
    Mine(4);
    BlockFilterIndex& idx{SyncedIndex()};
    ASSERT_TRUE(idx.Init());
    ASSERT_TRUE(idx.StartBackgroundSync());
    Mine(1);
    CBlockIndex* stale{At(5)};
    BlockFilter stale_filter;
    uint256 stale_header;
    // Read while the block is still on the active chain, to compare with what the index returns
    // once another block holds height 5.
    ASSERT_TRUE(idx.LookupFilter(stale, stale_filter));
    ASSERT_TRUE(idx.LookupFilterHeader(stale, stale_header));

    // Two blocks on height 4 outweigh the single stale one, so Activate disconnects height 5 and
    // connects new blocks at 5 and 6.
    const std::vector<CBlockIndex*> branch{Branch(At(4), 2)};
    Activate();
    signals.SyncWithValidationInterfaceQueue();
    ASSERT_EQ(At(5), branch[0]);
    ASSERT_EQ(idx.GetSummary().best_block_height, 6);

    BlockFilter filter;
    uint256 header;
    ASSERT_TRUE(idx.LookupFilter(stale, filter));
    EXPECT_EQ(filter.GetEncodedFilter(), stale_filter.GetEncodedFilter());
    EXPECT_EQ(filter.GetBlockHash(), stale->GetBlockHash());
    ASSERT_TRUE(idx.LookupFilterHeader(stale, header));
    EXPECT_EQ(header, stale_header);

    uint256 ancestor_header;
    ASSERT_TRUE(idx.LookupFilterHeader(At(4), ancestor_header));
    ASSERT_TRUE(idx.LookupFilter(branch[0], filter));
    EXPECT_EQ(filter.GetBlockHash(), branch[0]->GetBlockHash());
    ASSERT_TRUE(idx.LookupFilterHeader(branch[0], header));
    // The new branch chains from the header of height 4, the last common block. Continuing from
    // the stale header would give a different value here.
    EXPECT_EQ(header, ComputedFilter(*branch[0]).ComputeHeader(ancestor_header));

    // The stale branch as a range: its own block through the hash entry, in height order.
    std::vector<uint256> hashes;
    ASSERT_TRUE(idx.LookupFilterHashRange(4, stale, hashes));
    EXPECT_EQ(hashes, (std::vector<uint256>{ComputedFilter(*At(4)).GetHash(), stale_filter.GetHash()}));
    std::vector<BlockFilter> filters;
    ASSERT_TRUE(idx.LookupFilterRange(4, stale, filters));
    ASSERT_EQ(filters.size(), 2u);
    // The block hash is compared because height alone no longer identifies the block: the height
    // entry for 5 now belongs to the other branch.
    EXPECT_EQ(filters[1].GetBlockHash(), stale->GetBlockHash());
    idx.Interrupt();
    idx.Stop();

    // The height entry was overwritten, not deleted.
    const std::map<std::string, std::string> entries{ClosedEntries()};
    EXPECT_EQ(entries.at(HeightKey(5)).substr(0, 32), AsString(branch[0]->GetBlockHash()));
    // The key is 's' followed by the 32 raw bytes of the block hash. Removal copies the height
    // entry there before the next block at that height overwrites it.
    EXPECT_EQ(entries.count("s" + AsString(stale->GetBlockHash())), 1u);
}

TEST_F(BlockFilterIndexTest, RemovalWithoutAReadableHeightEntryFails)
{
    Mine(2);
    BlockFilterIndex& idx{SyncedIndex()};
    const uint256 hash{At(2)->GetBlockHash()};
    const uint256 prev{At(1)->GetBlockHash()};
    interfaces::BlockInfo missing{hash};
    // The index ends at height 2, so there is no entry for 9 to copy, and the removal has to
    // report failure instead of dropping the filter.
    missing.height = 9;
    // Only a pointer is stored, so prev must outlive the calls below.
    missing.prev_hash = &prev;
    LogCapture log;
    EXPECT_FALSE(idx.CustomRemove(missing));
    EXPECT_EQ(log.Count("unexpected key in basic block filter index: expected (t, 9)"), 1u);

    // One byte under the right key: the key is found, but the value ends inside the first hash.
    // This reaches the second error message, not the first.
    idx.GetDB().Write(index_util::DBHeightKey{2}, uint8_t{1});
    interfaces::BlockInfo unreadable{hash};
    unreadable.height = 2;
    unreadable.prev_hash = &prev;
    EXPECT_FALSE(idx.CustomRemove(unreadable));
    EXPECT_EQ(log.Count("unable to read value in basic block filter index at key (t, 2)"), 1u);
}

TEST_F(BlockFilterIndexTest, DamagedStartStateKeepsTheIndexFromStarting)
{
    Mine(2);
    SyncedIndex();
    {
        LogCapture log;
        const std::string good_p{ClosedEntries().at("P")};
        // The set top bit announces another byte that never comes, so the VarInt cannot be read.
        PutRaw("P", "\x80");
        EXPECT_FALSE(MakeIndex().Init());
        EXPECT_EQ(log.Count("Cannot read current basic block filter index state; index may be corrupted"), 1u);
        // Restored so that the second half can fail only because of the altered entry.
        PutRaw("P", good_p);
    }
    LogCapture log;
    const std::string other{AsString(At(1)->GetBlockHash())};
    std::string value{ClosedEntries().at(HeightKey(2))};
    // The first 32 bytes are the block hash. Height 2 is the best block, whose header Init reloads
    // to continue the chain, so the exchanged hash stops the start.
    value.replace(0, 32, other);
    PutRaw(HeightKey(2), value);
    EXPECT_FALSE(MakeIndex().Init());
    EXPECT_EQ(log.Count("previous block header belongs to unexpected block " + At(1)->GetBlockHash().ToString() + "; expected " +
                        At(2)->GetBlockHash().ToString()),
              1u);
    EXPECT_EQ(log.Count("Cannot read last block filter header; index may be corrupted"), 1u);
}

TEST_F(BlockFilterIndexTest, DamagedRecordsFailTheRead)
{
    Mine(1);
    SyncedIndex();
    index.reset();
    const std::string file{ReadRaw(index_dir / "fltr00000.dat")};
    const size_t record_one{37};
    struct Case {
        std::string name;
        std::string contents;
        std::string message;
    };
    std::string flipped{file};
    // Skips the 32-byte block hash and the length byte, reaching the first filter byte at offset
    // 37 + 33 = 70. The record still parses, so only the comparison with the stored filter hash
    // can catch the change.
    flipped[record_one + 33] = static_cast<char>(flipped[record_one + 33] ^ 0x01);
    const std::vector<Case> cases{{"flipped byte", flipped, "Checksum mismatch in filter decode."},
                                  {"cut inside", file.substr(0, record_one + 34), "Failed to deserialize block filter from disk: "}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(WriteRaw(index_dir / "fltr00000.dat", c.contents));
        // No Init is needed: lookups go straight to the database and the filter files.
        BlockFilterIndex& idx{MakeIndex()};
        LogCapture log;
        BlockFilter filter;
        EXPECT_FALSE(idx.LookupFilter(At(1), filter));
        // Counted before the range lookup, which reads the same damaged record and may log again.
        EXPECT_EQ(log.Count(c.message), 1u);
        std::vector<BlockFilter> filters;
        EXPECT_FALSE(idx.LookupFilterRange(0, At(1), filters));
        // The genesis record lies ahead of the damage and must stay readable.
        ASSERT_TRUE(idx.LookupFilter(At(0), filter));
    }
}

TEST_F(BlockFilterIndexTest, PositionOfAnotherBlocksIdenticalFilterFailsTheLookup)
{
    // Outputs that are only OP_RETURN leave a block's filter empty: both filters encode as 00.
    Mine(2, CScript() << OP_RETURN);
    BlockFilterIndex& idx{SyncedIndex()};
    BlockFilter filter;
    ASSERT_TRUE(idx.LookupFilter(At(2), filter));
    ASSERT_EQ(filter.GetEncodedFilter(), std::vector<unsigned char>{0x00});
    const std::map<std::string, std::string> entries{ClosedEntries()};
    std::string damaged{entries.at(HeightKey(2))};
    // Replaces only the position, from byte 96 on. The filter hash fits both records, as their
    // filter bytes are equal, so only the block hash at the head of the record reveals the wrong
    // one.
    damaged.replace(96, std::string::npos, entries.at(HeightKey(1)).substr(96));
    PutRaw(HeightKey(2), damaged);

    BlockFilterIndex& reopened{MakeIndex()};
    LogCapture log;
    EXPECT_FALSE(reopened.LookupFilter(At(2), filter));
    EXPECT_EQ(log.Count("Checksum mismatch in filter decode."), 1u);
    EXPECT_TRUE(reopened.LookupFilter(At(1), filter));
}

TEST_F(BlockFilterIndexTest, RangeLookupsCheckTheirBoundsAndStopAtTheIndexedTip)
{
    Mine(5);
    BlockFilterIndex& idx{SyncedIndex()};
    std::vector<uint256> hashes;
    // Both ends of a range are included, so 0 to 0 yields one hash.
    ASSERT_TRUE(idx.LookupFilterHashRange(0, At(0), hashes));
    EXPECT_EQ(hashes, std::vector<uint256>{ComputedFilter(*At(0)).GetHash()});

    ASSERT_TRUE(idx.LookupFilterHashRange(0, At(5), hashes));
    std::vector<BlockFilter> filters;
    ASSERT_TRUE(idx.LookupFilterRange(0, At(5), filters));
    // The vector still held one hash from the call above; six, not seven, shows that a lookup
    // replaces the contents.
    ASSERT_EQ(hashes.size(), 6u);
    ASSERT_EQ(filters.size(), 6u);
    for (int height{0}; height <= 5; ++height) {
        EXPECT_EQ(hashes[height], ComputedFilter(*At(height)).GetHash());
        EXPECT_EQ(filters[height].GetBlockHash(), At(height)->GetBlockHash());
    }

    struct Case {
        int start;
        const CBlockIndex* stop;
        std::string message;
    };
    // Received but not connected: beyond what the index holds.
    const CBlockIndex* beyond{Branch(At(5), 2).back()};
    const std::vector<Case> cases{{-1, At(5), "start height (-1) is negative"},
                                  {4, At(3), "start height (4) is greater than stop height (3)"},
                                  {3, beyond, ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.start);
        LogCapture log;
        EXPECT_FALSE(idx.LookupFilterHashRange(c.start, c.stop, hashes));
        EXPECT_FALSE(idx.LookupFilterRange(c.start, c.stop, filters));
        // An empty message marks the case that must fail silently: asking past the indexed tip is
        // not logged as an error.
        if (c.message.empty()) {
            EXPECT_TRUE(log.lines().empty());
        } else {
            // One line from each of the two range functions.
            EXPECT_EQ(log.Count(c.message), 2u);
        }
    }
}

TEST_F(BlockFilterIndexTest, HeaderCacheKeepsTheFirstTwoThousandCheckpointHeaders)
{
    BlockFilterIndex& idx{MakeIndex()};
    // Blocks known only to this test: the cache rules depend on heights and hashes alone.
    std::deque<uint256> hashes;
    // Both containers are deques because the blocks point at their hashes and the test keeps
    // pointers to the blocks; growing a vector would move the elements.
    std::deque<CBlockIndex> blocks;
    const auto block_at{[&](int height) {
        hashes.push_back(uint256{});
        // One more than the height, so hashes differ between heights and height 0 does not get the
        // zero hash.
        WriteLE32(hashes.back().begin(), static_cast<uint32_t>(height + 1));
        blocks.emplace_back();
        blocks.back().nHeight = height;
        blocks.back().phashBlock = &hashes.back();
        return &blocks.back();
    }};
    // Writes or overwrites the height entry with a header whose first byte serves as a marker. The
    // filter hash can stay zero, as header lookups do not use it.
    const auto store{[&](const CBlockIndex* block, uint8_t header_byte) {
        uint256 header;
        header.begin()[0] = header_byte;
        idx.GetDB().Write(index_util::DBHeightKey{block->nHeight}, HandEntry{block->GetBlockHash(), uint256{}, header});
    }};
    const auto header_byte{[&](const CBlockIndex* block) {
        uint256 header;
        EXPECT_TRUE(idx.LookupFilterHeader(block, header));
        return header.begin()[0];
    }};

    // A changed entry shows whether the second lookup went to the database.
    const CBlockIndex* checkpoint{block_at(2000)};
    const CBlockIndex* plain{block_at(2001)};
    for (const CBlockIndex* block : {checkpoint, plain}) {
        store(block, 1);
        EXPECT_EQ(header_byte(block), 1);
        // The database now says 2, so a later 1 can only have come from the cache.
        store(block, 2);
    }
    EXPECT_EQ(header_byte(checkpoint), 1);
    EXPECT_EQ(header_byte(plain), 2);

    std::vector<const CBlockIndex*> checkpoints;
    for (int k{0}; k <= 2000; ++k) {
        // Height 2000 is already cached from the first part.
        if (k == 2) continue;
        checkpoints.push_back(block_at(k * CFCHECKPT_INTERVAL));
        store(checkpoints.back(), 1);
        EXPECT_EQ(header_byte(checkpoints.back()), 1);
        store(checkpoints.back(), 2);
    }
    // Height 2000 took the first place; 1,999 more fit, the last checkpoint does not.
    size_t cached{0};
    // Adds 1 for each header still answered from the cache. The cache is full by now, so these
    // lookups cannot add to it and change the count.
    for (const CBlockIndex* block : checkpoints) cached += header_byte(block) == 1;
    EXPECT_EQ(cached, 1999u);
    EXPECT_EQ(header_byte(checkpoints.back()), 2);
}

TEST_F(BlockFilterIndexTest, RegistryHoldsOneIndexPerTypeUntilDestroyed)
{
    const auto make_chain{[this] { return interfaces::MakeChain(lent.node); }};
    EXPECT_EQ(GetBlockFilterIndex(BlockFilterType::BASIC), nullptr);
    ASSERT_TRUE(InitBlockFilterIndex(make_chain, BlockFilterType::BASIC, 1 << 20, /*f_memory=*/true));
    BlockFilterIndex* first{GetBlockFilterIndex(BlockFilterType::BASIC)};
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(first->Init());
    // A second request for the same type is refused and leaves the registered index in place, as
    // the unchanged pointer shows.
    EXPECT_FALSE(InitBlockFilterIndex(make_chain, BlockFilterType::BASIC, 1 << 20, /*f_memory=*/true));
    EXPECT_EQ(GetBlockFilterIndex(BlockFilterType::BASIC), first);

    std::vector<BlockFilterType> visited;
    ForEachBlockFilterIndex([&](BlockFilterIndex& idx) { visited.push_back(idx.GetFilterType()); });
    EXPECT_EQ(visited, std::vector<BlockFilterType>{BlockFilterType::BASIC});

    // Destroys the object, so first must not be used from here on. The result tells whether there
    // was an index to destroy.
    EXPECT_TRUE(DestroyBlockFilterIndex(BlockFilterType::BASIC));
    EXPECT_EQ(GetBlockFilterIndex(BlockFilterType::BASIC), nullptr);
    EXPECT_FALSE(DestroyBlockFilterIndex(BlockFilterType::BASIC));
}

TEST_F(BlockFilterIndexTest, ChainInterfaceMatchesScriptsAgainstTheRegisteredIndex)
{
    const CScript paid{CScript() << OP_2};
    Mine(1, paid);
    const std::unique_ptr<interfaces::Chain> chain_interface{interfaces::MakeChain(lent.node)};
    const uint256 hash{At(1)->GetBlockHash()};
    const interfaces::BlockFilterElements paid_set{std::vector<unsigned char>(paid.begin(), paid.end())};
    EXPECT_FALSE(chain_interface->blockFilterIndexExists(BlockFilterType::BASIC));
    // No value means the question cannot be answered, here for lack of an index; false would claim
    // that the scripts are not in the block.
    EXPECT_EQ(chain_interface->blockFilterMatches(BlockFilterType::BASIC, hash, paid_set), std::nullopt);

    ASSERT_TRUE(InitBlockFilterIndex([this] { return interfaces::MakeChain(lent.node); }, BlockFilterType::BASIC, 1 << 20, true));
    BlockFilterIndex& idx{*GetBlockFilterIndex(BlockFilterType::BASIC)};
    ASSERT_TRUE(idx.Init());
    ASSERT_TRUE(idx.StartBackgroundSync());
    // Waits until block 1 is indexed; a match asked for earlier could come back without a value.
    idx.Stop();
    EXPECT_TRUE(chain_interface->blockFilterIndexExists(BlockFilterType::BASIC));
    EXPECT_EQ(chain_interface->blockFilterMatches(BlockFilterType::BASIC, hash, paid_set), true);
    const CScript absent{CScript() << OP_3};
    // A filter can report a script that is not there but cannot miss one that is, so false is a
    // definite answer.
    EXPECT_EQ(chain_interface->blockFilterMatches(BlockFilterType::BASIC, hash, {std::vector<unsigned char>(absent.begin(), absent.end())}), false);
    uint256 unknown;
    unknown.begin()[0] = 1;
    EXPECT_EQ(chain_interface->blockFilterMatches(BlockFilterType::BASIC, unknown, paid_set), std::nullopt);
}

TEST_F(BlockFilterIndexTest, ReaderDuringAppendsSeesOnlyCompleteRecords)
{
    BlockFilterIndex& idx{SyncedIndex()};
    ASSERT_TRUE(idx.Init());
    ASSERT_TRUE(idx.StartBackgroundSync());
    LogCapture log;
    std::atomic<bool> done{false};
    std::atomic<int> found{0};
    std::atomic<int> wrong_block{0};
    std::thread reader{[&] {
        while (!done.load()) {
            const CBlockIndex* tip{Tip()};
            BlockFilter filter;
            // The tip can be ahead of the index until its event is handled, so a failed lookup is
            // normal. Only a filter that was returned is checked.
            if (idx.LookupFilter(tip, filter)) {
                ++found;
                if (filter.GetBlockHash() != tip->GetBlockHash()) ++wrong_block;
            }
            // The range result is ignored for the same reason; the call is there to read many
            // records during appends, and damage would show in the log counts below.
            std::vector<uint256> hashes;
            (void)idx.LookupFilterHashRange(0, tip, hashes);
        }
    }};
    // One block at a time, each waiting for the event queue, so appends are spread over the
    // reader's run.
    for (int i{0}; i < 40; ++i) Mine(1);
    done = true;
    // The reader uses idx and writes to the log, so it must end before the index is stopped and
    // the lines are counted.
    reader.join();
    idx.Interrupt();
    idx.Stop();
    // Without at least one successful lookup, the zero counts that follow would prove nothing.
    EXPECT_GT(found.load(), 0);
    EXPECT_EQ(wrong_block.load(), 0);
    EXPECT_EQ(log.Count("Checksum mismatch"), 0u);
    EXPECT_EQ(log.Count("Failed to deserialize"), 0u);
}
