/*
 * Checks how the block index is kept in its LevelDB tree: the exact bytes of the records, the load
 * at start with its repairs and refusals, and the search for blocks stored after the last index
 * write. Many tests follow one path: fill a manager in memory, call PersistBlockIndex, build a
 * second manager on the same directory and look at what LoadBlockIndexDB makes of the records.
 * Building the new manager ends the old one, so pointers and references taken from the old one
 * must not be used afterwards; hashes carry identity across a restart. Loads run with cs_main
 * held.
 */
#include <node/blockstorage.h>

#include <dbwrapper.h>
#include <pow.h>
#include <streams.h>
#include <test/util/block_storage.h>
#include <test/util/file_helpers.h>
#include <test/util/hexbytes.h>
#include <test/util/log_capture.h>
#include <test/util/raw_leveldb.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>

#include <map>
#include <set>
#include <string>
#include <vector>

using node::BlockManager;
using node::CBlockFileInfo;
using node::StoredBlockIndex;

namespace {

/** A value written as these bytes exactly, to store records the code would never write. */
struct RawValue {
    std::vector<unsigned char> bytes;
    template <typename Stream>
    void Serialize(Stream& s) const
    {
        // No length goes in front of the bytes, unlike the usual encoding of a vector:
        // RawValue{{1, 2}} becomes a value of exactly two bytes. An empty vector gives an empty
        // value.
        s.write(std::as_bytes(std::span{bytes}));
    }
};

template <typename T>
std::string HexOf(const T& obj)
{
    DataStream ds;
    ds << obj;
    return ToHexText(ds);
}

/** A header on top of prev that passes regtest proof of work. */
CBlockHeader MinedHeader(const Consensus::Params& consensus, const uint256& prev, uint32_t time, uint32_t tag = 0)
{
    // The tag tells apart headers that share a predecessor and a time. Only its low 16 bits reach
    // the merkle root, so tags must stay below 65536 to be distinct; the largest used here is
    // 50'000 + 199.
    CBlockHeader header;
    header.nVersion = 4;
    header.hashPrevBlock = prev;
    header.hashMerkleRoot.data()[0] = static_cast<unsigned char>(tag);
    header.hashMerkleRoot.data()[1] = static_cast<unsigned char>(tag >> 8);
    header.nTime = time;
    // The easiest regtest target: about half of all hashes meet it, so the nonce loop below ends
    // after a try or two even when thousands of headers are mined.
    header.nBits = 0x207fffff;
    while (!CheckProofOfWork(header.GetHash(), header.nBits, consensus)) ++header.nNonce;
    return header;
}

// Holds one blocks directory per test and restarts managers on it. The members depend on their
// order: the storage is built from the parameter copy, and the copy from the parameters.
class BlockIndexStore : public ::testing::Test
{
protected:
    std::unique_ptr<const CChainParams> m_params{CChainParams::RegTest({})};
    // A copy of the parameters that a test may edit. The snapshot test fills in assumeutxoData
    // here after mining its chain, because the base's hash is not known earlier, and then calls
    // Start() so that the load sees it.
    CChainParams m_snapshot_params{*m_params};
    TestBlockStorage m_storage{m_snapshot_params};

    /** A manager whose block tree lives on disk under the blocks directory, so a new manager reads it back. */
    BlockManager& Start()
    {
        // Each call gives the same path, so whatever the previous manager wrote is what the new
        // one reads. The previous manager is replaced, and references returned by earlier calls
        // become invalid.
        BlockManager::Options options{m_storage.MakeOptions()};
        options.block_tree_params = DBParams{.path = m_storage.dir() / "index", .cache_size = 1 << 20};
        return m_storage.Reset(options);
    }
    /** `count` headers on top of `tip` (null: a new genesis). */
    CBlockIndex* AddChain(BlockManager& manager, CBlockIndex* tip, int count, uint32_t tag)
    {
        // Lives for one call only, so the best header seen here is dropped. Tests that care about
        // it call AddHeaderToIndex with a variable of their own.
        CBlockIndex* best{nullptr};
        for (int i = 0; i < count; ++i) {
            // Times rise by 600 a block plus a jitter that restarts every seven blocks, so they
            // sometimes fall. From genesis, i = 6 gives an offset of 3600 + 30000 = 33600 and i =
            // 7 gives 4200 + 0. This makes nMaxTime differ from nTime, which the reload test needs
            // to check the derived value.
            const CBlockHeader header{MinedHeader(m_params->consensus, tip ? tip->GetBlockHash() : uint256{}, 1'700'000'000 + 600 * (tip ? tip->nHeight + 1 : 0) + (i % 7) * 5000, tag + i)};
            tip = manager.AddHeaderToIndex(header, best);
        }
        return tip;
    }
};

TEST(BlockTreeRecords, EntryRecordsHoldOnlyTheFieldsTheirStatusNeeds)
{
    // CBlockIndex holds only a pointer to its hash, so this variable must outlive prev.
    uint256 prev_hash;
    prev_hash.data()[0] = 0xaa;
    CBlockIndex prev;
    prev.phashBlock = &prev_hash;
    CBlockIndex entry;
    entry.pprev = &prev;
    entry.nHeight = 5;
    entry.nTx = 3;
    // The entry carries a file number and both positions throughout the test. What is written is
    // therefore decided by the status bits alone, not by whether a field is zero.
    entry.nFile = 2;
    entry.nDataPos = 256;
    entry.nUndoPos = 512;
    entry.nVersion = 4;
    entry.nTime = 0x01020304;
    entry.nBits = 0x207fffff;
    entry.nNonce = 9;
    const std::string header_hex{HexOf(entry.GetBlockHeader())};
    // A header is 80 bytes, or 160 hex digits. The version takes the first four bytes, so the
    // predecessor's hash starts at digit 8.
    ASSERT_EQ(header_hex.size(), 160u);
    EXPECT_EQ(header_hex.substr(8, 2), "aa") << "field 9 is the predecessor's hash";
    struct Case {
        uint32_t status;
        std::string fields;
    };
    // Version 259900, height, status, nTx, then file (data or undo), data position, undo position.
    const Case cases[]{
        {8, "8eed3c" "05" "08" "03" "02" "8100"},
        {0, "8eed3c" "05" "00" "03"},
        {16, "8eed3c" "05" "10" "03" "02" "8300"},
        {24, "8eed3c" "05" "18" "03" "02" "8100" "8300"},
    };
    // The numbers are VARINTs: seven bits a byte, highest group first, with one subtracted from
    // each higher group. 256 splits into 2 and 0, giving 81 00; 512 gives 83 00. For 259900 the
    // low group is 60 (3c), the rest 2030 - 1 = 2029 gives 109 (ed with the continuation bit) and
    // then 15 - 1 = 14 (8e).
    for (const Case& c : cases) {
        entry.nStatus = c.status;
        EXPECT_EQ(HexOf(StoredBlockIndex{entry}), c.fields + header_hex) << c.status;
        DataStream ds;
        ds << StoredBlockIndex{entry};
        StoredBlockIndex back;
        ds >> back;
        EXPECT_EQ(back.nStatus, c.status);
        // Bit 8 means data and bit 16 means undo. A position whose bit is clear was not written,
        // so it comes back as 0 although the entry held 256 or 512.
        EXPECT_EQ(back.nDataPos, c.status & 8 ? 256u : 0u);
        EXPECT_EQ(back.nUndoPos, c.status & 16 ? 512u : 0u);
        EXPECT_EQ(back.header.GetHash(), entry.GetBlockHeader().GetHash());
    }
    // The values around the step from one byte to two. 128 is 80 00 because its higher group, 1,
    // is stored as 0; 255 is 80 7f. The subtraction gives each number exactly one encoding, so
    // there is no second way to write 127.
    for (const auto& [value, hex] : std::vector<std::pair<uint32_t, std::string>>{{127, "7f"}, {128, "8000"}, {255, "807f"}}) {
        DataStream ds;
        ds << VARINT(value);
        EXPECT_EQ(ToHexText(ds), hex);
    }
}

TEST_F(BlockIndexStore, DatabaseRecordsHaveTheirKeysAndLayouts)
{
    BlockManager& manager{Start()};
    kernel::BlockTreeDB& db{*manager.m_block_tree_database};
    CBlockFileInfo info;
    info.blocks = 2;
    info.size = 300;
    info.undo_size = 128;
    info.height_first = 1;
    info.height_last = 2;
    info.time_first = 127;
    info.time_last = 255;
    // Writes the record of file 3 and the last file number, also 3, with no block entries. The two
    // end up under separate keys, checked below.
    db.WriteIndexBatch({{3, &info}}, 3, {});
    db.SetReindexing(true);
    db.WriteNamedFlag("prunedblockfiles", true);
    db.WriteNamedFlag("other", false);
    // Starts as true so that the first read can show it left the value alone and the second that
    // it really stored false.
    bool flag{true};
    EXPECT_FALSE(db.ReadNamedFlag("never", flag));
    EXPECT_TRUE(flag) << "an absent flag leaves the value alone";
    EXPECT_TRUE(db.ReadNamedFlag("other", flag));
    EXPECT_FALSE(flag);
    CBlockFileInfo back;
    ASSERT_TRUE(db.ReadFileInfo(3, back));
    EXPECT_EQ(back.ToString(), info.ToString());
    EXPECT_FALSE(db.ReadFileInfo(4, back));

    // The tree has to be closed first, because LevelDB locks its directory and RawEntries needs to
    // read it. The manager and db references above are dead from here on.
    m_storage.Reset(m_storage.MakeOptions()); // closes the on-disk database
    std::map<std::string, std::string> raw{RawEntries(m_storage.dir() / "index")};
    // Returns a readable word for a missing key, so a wrong key shows up as a failed comparison
    // instead of a dereferenced end iterator.
    const auto value_of{[&](const std::vector<unsigned char>& key) {
        const auto it{raw.find(std::string(key.begin(), key.end()))};
        return it == raw.end() ? std::string{"(absent)"} : ToHexText(it->second);
    }};
    // Key 'f' and the file number as four little-endian bytes. The value is blocks 2, size 300,
    // undo size 128, heights 1 and 2, times 127 and 255, each a VARINT: 300 splits into 2 and 44,
    // stored as 81 2c, and 128 is 80 00.
    EXPECT_EQ(value_of(HexBytes("66 03000000")), "02" "812c" "8000" "01" "02" "7f" "807f");
    // The last file number is a plain four-byte little-endian integer, not a VARINT, so 3 takes
    // four bytes.
    EXPECT_EQ(value_of(HexBytes("6c")), "03000000");
    // Flags are stored as the characters '1' (31) and '0' (30). The reindex marker has its own
    // one-byte key 'R' and is not a named flag.
    EXPECT_EQ(value_of(HexBytes("52")), "31");
    // Named flags share the key 'F', followed by the length of the name and the name itself: 0x10
    // is 16, the length of "prunedblockfiles". A flag set to false is stored as '0' and not
    // deleted, so it can be told from one never written.
    EXPECT_EQ(value_of(HexBytes("46 10 7072756e6564626c6f636b66696c6573")), "31");
    EXPECT_EQ(value_of(HexBytes("46 05 6f74686572")), "30");
}

TEST_F(BlockIndexStore, CorruptRecordsAreFaultsNotAbsence)
{
    BlockManager& manager{Start()};
    kernel::BlockTreeDB& db{*manager.m_block_tree_database};
    // The same file record as in the layout test, used here as the well-formed base for the
    // damaged ones.
    const std::vector<unsigned char> full{HexBytes("02 812c 8000 01 02 7f 807f")};
    CBlockFileInfo info;
    // Without the final 7f the record ends in 80, whose continuation bit promises another byte.
    // Reading the last time then runs off the end, which must throw and not return false, since
    // false means that no record exists.
    db.Write(std::pair{uint8_t{'f'}, int32_t{0}}, RawValue{{full.begin(), full.end() - 1}});
    EXPECT_THROW(db.ReadFileInfo(0, info), dbwrapper_error);
    std::vector<unsigned char> longer{full};
    // Extra bytes after a complete record are ignored: the read succeeds and the last field is
    // still 255.
    longer.push_back(0x55);
    db.Write(std::pair{uint8_t{'f'}, int32_t{0}}, RawValue{longer});
    ASSERT_TRUE(db.ReadFileInfo(0, info));
    EXPECT_EQ(info.time_last, 255u);
    // Two bytes where the last file number needs four.
    db.Write(uint8_t{'l'}, RawValue{{1, 2}});
    int last{7};
    EXPECT_THROW(db.ReadLastFile(last), dbwrapper_error);
    // The key exists but the value is empty, so there is no flag character to read. Compare the
    // absent flag in the layout test, where ReadNamedFlag returns false and does not throw.
    db.Write(std::pair{uint8_t{'F'}, std::string{"x"}}, RawValue{{}});
    bool flag{false};
    EXPECT_THROW(db.ReadNamedFlag("x", flag), dbwrapper_error);
}

TEST_F(BlockIndexStore, ReindexMarkerIsWrittenDurably)
{
    BlockManager& manager{Start()};
    kernel::BlockTreeDB& db{*manager.m_block_tree_database};
    // Only the difference matters, so synced writes made while opening the tree do not disturb the
    // check. Setting and clearing the marker must each add one.
    const uint64_t syncs{db.SyncWriteCount()};
    db.SetReindexing(false);
    // Set to the opposite of the expected answer, so a read that stores nothing would fail the
    // next check.
    bool reindexing{true};
    db.IsReindexing(reindexing);
    EXPECT_FALSE(reindexing);
    db.SetReindexing(true);
    db.IsReindexing(reindexing);
    EXPECT_TRUE(reindexing);
    EXPECT_EQ(db.SyncWriteCount(), syncs + 2);

    // A manager built for a reindex leaves the marker, which the next start finds.
    BlockManager::Options options{m_storage.MakeOptions()};
    // The wipe empties the tree and the marker is written into the new one. If the process stops
    // during the reindex, the following start, which asks for no wipe, still learns that the block
    // files are not fully indexed.
    options.block_tree_params = DBParams{.path = m_storage.dir() / "index", .cache_size = 1 << 20, .wipe_existing = true};
    m_storage.Reset(options);
    BlockManager& restarted{Start()};
    std::lock_guard lock{cs_main};
    // A new manager assumes its files are indexed; the marker is read by LoadBlockIndexDB and not
    // at construction. Code that uses this field before the load would see the wrong answer.
    EXPECT_TRUE(restarted.m_all_blockfiles_indexed);
    ASSERT_TRUE(restarted.LoadBlockIndexDB(std::nullopt));
    EXPECT_FALSE(restarted.m_all_blockfiles_indexed);
}

TEST_F(BlockIndexStore, AnEmptyDatabaseLoadsAnEmptyIndex)
{
    BlockManager& manager{Start()};
    LogCapture log;
    std::lock_guard lock{cs_main};
    ASSERT_TRUE(manager.LoadBlockIndexDB(std::nullopt));
    EXPECT_TRUE(manager.m_block_index.empty());
    // File 0 has a blank record even when the tree stores none, because an absent last file number
    // counts as 0. File 1 is out of range and throws.
    EXPECT_EQ(manager.BlockFileInfoAt(0).ToString(), CBlockFileInfo{}.ToString());
    EXPECT_THROW(manager.BlockFileInfoAt(1), std::out_of_range);
    EXPECT_FALSE(manager.m_have_pruned);
    EXPECT_TRUE(manager.m_all_blockfiles_indexed);
    EXPECT_EQ(log.Count("Loading block index db: last block file = 0"), 1u);
    EXPECT_EQ(log.Count("Loading block index db: last block file info: CBlockFileInfo(blocks=0, size=0, heights=0...0, time=1970-01-01...1970-01-01)"), 1u);
    EXPECT_EQ(log.Count("Checking all blk files are present..."), 1u);
    EXPECT_EQ(log.Count("previously been pruned"), 0u);

    // Written through the first manager's tree, which stays open until Start() on the next line
    // replaces it. The log capture spans both loads, so the line about pruning, absent after the
    // first, must appear exactly once in the end.
    manager.m_block_tree_database->WriteNamedFlag("prunedblockfiles", true);
    BlockManager& pruned{Start()};
    ASSERT_TRUE(pruned.LoadBlockIndexDB(std::nullopt));
    EXPECT_TRUE(pruned.m_have_pruned);
    EXPECT_EQ(log.Count("Loading block index db: Block files have previously been pruned"), 1u);
}

TEST_F(BlockIndexStore, PersistedIndexLoadsBackWithDerivedFields)
{
    BlockManager& manager{Start()};
    struct Expected {
        CBlockIndex entry; // its pointers dangle once the manager is gone: the hashes below stand for them
        uint256 prev, skip;
    };
    std::map<uint256, Expected> expected;
    uint256 stray_hash;
    {
        std::lock_guard lock{cs_main};
        // Heights 0 to 1799, and then a branch of 200 on height 1000, giving 2000 entries in all.
        // The branch's tags start at 50'000 to keep its headers distinct from those of the main
        // chain.
        CBlockIndex* tip{AddChain(manager, nullptr, 1800, 0)};
        CBlockIndex* fork_point{tip->GetAncestor(1000)};
        AddChain(manager, fork_point, 200, 50'000);
        // Data in files 0 and 1, undo on some, transactions known on the data blocks only.
        for (CBlockIndex* entry : manager.AllIndexEntries()) {
            // Heights 4, 9, 14 and so on get no data and no transactions. They are the gaps that
            // break the running transaction counts and leave their successors unlinked.
            if (entry->nHeight % 5 == 4) continue;
            entry->nStatus |= BLOCK_HAVE_DATA | (entry->nHeight % 3 == 0 ? uint32_t{BLOCK_HAVE_UNDO} : 0u) | BLOCK_VALID_TRANSACTIONS;
            entry->nTx = 1 + entry->nHeight % 4;
            entry->nFile = entry->nHeight / 1000;
            // Positions restart in each file: height 1799 lies in file 1 at 8 + 300 * 799 =
            // 239708. Both branches use the same positions at equal heights, which the load
            // accepts, as it does not read the blocks.
            entry->nDataPos = 8 + 300 * static_cast<unsigned>(entry->nHeight % 1000);
            entry->nUndoPos = entry->nStatus & BLOCK_HAVE_UNDO ? 8 + 50 * static_cast<unsigned>(entry->nHeight) : 0;
            // Setting fields by hand does not mark an entry dirty, and PersistBlockIndex writes
            // dirty entries only.
            manager.m_dirty_block_entries.insert(entry);
        }
        ASSERT_EQ(manager.m_block_index.size(), 2000u);
        for (const auto& [hash, entry] : manager.m_block_index) {
            expected.emplace(hash, Expected{entry, entry.pprev ? entry.pprev->GetBlockHash() : uint256{}, entry.pskip ? entry.pskip->GetBlockHash() : uint256{}});
        }
        CBlock small{MakeTestBlock(m_params->consensus, 1'700'000'000, 200)};
        // Creates the records of files 0 and 1 and makes 1 the last file. Height 1999 is above the
        // chain's top of 1799, so finding it after the reload proves that it came from the file
        // record and not from the entries.
        manager.AccountBlockInFile(small, 999, FlatFilePos{0, 8});
        manager.AccountBlockInFile(small, 1999, FlatFilePos{1, 8});
        ASSERT_TRUE(manager.PersistBlockIndex());
        EXPECT_TRUE(manager.m_dirty_block_entries.empty());
        EXPECT_TRUE(manager.m_dirty_file_numbers.empty());
        // One record stored under a key that is not its hash.
        CBlockIndex* any{&manager.m_block_index.begin()->second};
        stray_hash.data()[5] = 0x5a;
        // The load indexes a record by the hash of its header, not by its key. This copy therefore
        // falls together with the proper entry: the index still has 2000 entries and the stray
        // hash finds nothing.
        manager.m_block_tree_database->Write(std::pair{uint8_t{'b'}, stray_hash}, StoredBlockIndex{*any});
    }
    // The load requires a block file for each file number that an entry with data names. Only
    // presence counts here, so one byte of content is enough.
    ASSERT_TRUE(WriteRaw(m_storage.dir() / "blk00000.dat", "x"));
    ASSERT_TRUE(WriteRaw(m_storage.dir() / "blk00001.dat", "x"));

    BlockManager& loaded{Start()};
    LogCapture log;
    std::lock_guard lock{cs_main};
    ASSERT_TRUE(loaded.LoadBlockIndexDB(std::nullopt));
    EXPECT_EQ(loaded.LookupBlockIndex(stray_hash), nullptr);
    ASSERT_EQ(loaded.m_block_index.size(), expected.size());
    for (const auto& [hash, expect] : expected) {
        const CBlockIndex& want{expect.entry};
        const CBlockIndex* got{loaded.LookupBlockIndex(hash)};
        ASSERT_NE(got, nullptr);
        SCOPED_TRACE(want.nHeight);
        EXPECT_EQ(got->nHeight, want.nHeight);
        EXPECT_EQ(got->nStatus, want.nStatus);
        EXPECT_EQ(got->nTx, want.nTx);
        // The file number is stored only along with data or undo, so for the gaps there is nothing
        // to compare.
        if (want.nStatus & (BLOCK_HAVE_DATA | BLOCK_HAVE_UNDO)) {
            EXPECT_EQ(got->nFile, want.nFile);
        }
        EXPECT_EQ(got->nDataPos, want.nDataPos);
        EXPECT_EQ(got->nUndoPos, want.nUndoPos);
        EXPECT_EQ(got->GetBlockHeader().GetHash(), hash);
        // Work and the greatest time are not in the stored fields; the load computes them again
        // from the predecessors. The same holds for the skip pointer and the transaction count
        // checked below.
        EXPECT_EQ(got->nChainWork, want.nChainWork);
        EXPECT_EQ(got->nMaxTime, want.nMaxTime);
        EXPECT_EQ(got->nSequenceId, SEQ_ID_INIT_FROM_DISK);
        EXPECT_EQ(got->pprev ? got->pprev->GetBlockHash() : uint256{}, expect.prev);
        EXPECT_EQ(got->pskip ? got->pskip->GetBlockHash() : uint256{}, expect.skip);
        // Counts are known only along unbroken runs of blocks with transactions from genesis.
        uint64_t chain_tx{0};
        // Walks down to genesis adding nTx, with UINT64_MAX marking a broken run. Height 3 gives 4
        // + 3 + 2 + 1 = 10. Height 5 meets height 4, whose nTx is 0, so the run is broken and the
        // expected count is 0.
        for (const CBlockIndex* b{got}; b != nullptr && chain_tx != UINT64_MAX; b = b->pprev) chain_tx = b->nTx == 0 ? UINT64_MAX : chain_tx + b->nTx;
        EXPECT_EQ(got->m_chain_tx_count, got->nTx == 0 ? 0 : (chain_tx == UINT64_MAX ? 0 : chain_tx));
    }
    // Entries with transactions above a gap wait under their predecessor.
    const CBlockIndex* gap{loaded.m_block_index.begin()->second.GetAncestor(4)};
    ASSERT_NE(gap, nullptr);
    // Height 5 has transactions but its predecessor has none, so it is kept under that
    // predecessor. The gap is the key and the waiting block the value.
    EXPECT_EQ(loaded.m_unlinked_blocks.count(const_cast<CBlockIndex*>(gap)), 1u);
    EXPECT_EQ(loaded.BlockFileInfoAt(1).height_last, 1999u);
    EXPECT_EQ(loaded.BlockfileCursorForTesting(node::BlockfileType::NORMAL)->file_num, 1);
    EXPECT_EQ(log.Count("Loading block index db: last block file = 1"), 1u);
}

TEST_F(BlockIndexStore, LoadFailuresStopTheStart)
{
    struct Case {
        const char* name;
        // Runs on a first manager with an otherwise empty tree. The manager built after it meets
        // the damage at load.
        std::function<void(BlockManager&)> damage;
        std::string line; // empty: no line
    };
    // The last two cases bound the last file number. A missing number counts as file 0, but a
    // stored one must not be negative and must have a file record: 2 is refused because this tree
    // holds no record for it.
    const Case cases[]{
        {"undecodable entry", [](BlockManager& m) { m.m_block_tree_database->Write(std::pair{uint8_t{'b'}, uint256{std::vector<unsigned char>(32, 1)}}, RawValue{{1, 2}}); },
         "LoadBlockIndexGuts: failed to read value\n"},
        {"proof of work", [this](BlockManager& m) {
             CBlockHeader header{MinedHeader(m_params->consensus, uint256{}, 5)};
             while (CheckProofOfWork(header.GetHash(), header.nBits, m_params->consensus)) ++header.nNonce;
             StoredBlockIndex stored;
             stored.header = header;
             m.m_block_tree_database->Write(std::pair{uint8_t{'b'}, header.GetHash()}, stored);
         },
         "LoadBlockIndexGuts: CheckProofOfWork failed: CBlockIndex("},
        {"a height missing", [this](BlockManager& m) {
             std::lock_guard lock{cs_main};
             CBlockIndex* tip{AddChain(m, nullptr, 3, 0)};
             // Heights 0, 1 and 2 were added and are all dirty. Dropping the middle one from the
             // set means that it is never written, so the stored heights jump from 0 to 2.
             m.m_dirty_block_entries.erase(tip->pprev);
             ASSERT_TRUE(m.PersistBlockIndex());
         },
         "LoadBlockIndex: block index is non-contiguous, index of height 1 missing\n"},
        {"block file missing", [this](BlockManager& m) {
             std::lock_guard lock{cs_main};
             CBlockIndex* tip{AddChain(m, nullptr, 1, 0)};
             tip->nStatus |= BLOCK_HAVE_DATA;
             // No blk00004.dat exists, so the check that block files are present fails the load.
             // This case looks only at the result, not at the log.
             tip->nFile = 4;
             ASSERT_TRUE(m.PersistBlockIndex());
         },
         ""},
        {"negative last file", [](BlockManager& m) { m.m_block_tree_database->Write(uint8_t{'l'}, int32_t{-1}); },
         "LoadBlockIndexDB: invalid last block file number -1\n"},
        {"last file beyond the records", [](BlockManager& m) { m.m_block_tree_database->Write(uint8_t{'l'}, int32_t{2}); },
         "LoadBlockIndexDB: invalid last block file number 2\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A storage per case, so the damage of one cannot make the next one fail.
        TestBlockStorage storage{*m_params};
        BlockManager::Options options{storage.MakeOptions()};
        options.block_tree_params = DBParams{.path = storage.dir() / "index", .cache_size = 1 << 20};
        c.damage(storage.Reset(options));
        BlockManager& loaded{storage.Reset(options)};
        LogCapture log;
        std::lock_guard lock{cs_main};
        EXPECT_FALSE(loaded.LoadBlockIndexDB(std::nullopt));
        if (!c.line.empty()) {
            EXPECT_EQ(log.Count(c.line), 1u);
        }
    }

    // An interrupt stops the load too.
    BlockManager& manager{Start()};
    {
        std::lock_guard lock{cs_main};
        AddChain(manager, nullptr, 2, 0);
        ASSERT_TRUE(manager.PersistBlockIndex());
    }
    BlockManager& loaded{Start()};
    // The two stored headers are sound, so a false result can only come from the interrupt. It is
    // cleared at the end because it belongs to the storage and not to this one manager.
    m_storage.interrupt().Trigger();
    std::lock_guard lock{cs_main};
    EXPECT_FALSE(loaded.LoadBlockIndexDB(std::nullopt));
    m_storage.interrupt().Clear();
}

TEST_F(BlockIndexStore, LoadingRepairsFailureMarksAndSeedsTheSnapshotCount)
{
    BlockManager& manager{Start()};
    uint256 base_hash, child_hash, failed_hash, failed_child_hash;
    {
        std::lock_guard lock{cs_main};
        CBlockIndex* tip{AddChain(manager, nullptr, 6, 0)};
        CBlockIndex* base{tip->GetAncestor(3)};
        // The predecessors of base keep nTx 0, as after starting from a snapshot. Adding up from
        // genesis therefore gives no count for base, and it has to come from the snapshot data.
        for (CBlockIndex* b{tip}; b != nullptr; b = b->pprev) {
            // Transactions only from the snapshot base on: below it nothing is known.
            if (b->nHeight >= 3) b->nTx = 10;
        }
        base_hash = base->GetBlockHash();
        child_hash = tip->GetAncestor(4)->GetBlockHash();
        CBlockIndex* side{AddChain(manager, base, 2, 900)};
        // Only the lower of the two side blocks is marked, and only as having a failed ancestor.
        // The load must turn this into BLOCK_FAILED_VALID and hand the failure on to the unmarked
        // block above it.
        side->pprev->nStatus |= BLOCK_FAILED_CHILD;
        failed_hash = side->pprev->GetBlockHash();
        failed_child_hash = side->GetBlockHash();
        // Files 0 and 2 end below the snapshot height, file 1 above it.
        const CBlock small{MakeTestBlock(m_params->consensus, 1'700'000'000, 200)};
        manager.AccountBlockInFile(small, 1, FlatFilePos{0, 8});
        manager.AccountBlockInFile(small, 5, FlatFilePos{1, 8});
        manager.AccountBlockInFile(small, 2, FlatFilePos{2, 8});
        ASSERT_TRUE(manager.PersistBlockIndex());
    }
    // Set before the next Start(), whose load looks up the height and the transaction count by the
    // base's hash.
    m_snapshot_params.assumeutxoData = {AssumeutxoData{.height = 3, .hashSerialized = {}, .chainTxCount = 1000, .blockHash = base_hash}};

    BlockManager& loaded{Start()};
    LogCapture log;
    std::lock_guard lock{cs_main};
    ASSERT_TRUE(loaded.LoadBlockIndexDB(base_hash));
    EXPECT_EQ(loaded.m_snapshot_height, 3);
    EXPECT_EQ(log.Count("[snapshot] set m_chain_tx_count=1000 for " + base_hash.ToString()), 1u);
    // The base takes 1000 from the snapshot data in place of its own nTx of 10. Its child adds its
    // own 10 to that, giving 1010.
    EXPECT_EQ(loaded.LookupBlockIndex(base_hash)->m_chain_tx_count, 1000u);
    EXPECT_EQ(loaded.LookupBlockIndex(child_hash)->m_chain_tx_count, 1010u);
    CBlockIndex* failed{loaded.LookupBlockIndex(failed_hash)};
    CBlockIndex* failed_child{loaded.LookupBlockIndex(failed_child_hash)};
    EXPECT_EQ(failed->nStatus & (BLOCK_FAILED_VALID | BLOCK_FAILED_CHILD), static_cast<uint32_t>(BLOCK_FAILED_VALID));
    EXPECT_TRUE(failed_child->nStatus & BLOCK_FAILED_VALID);
    // Exactly the two repaired entries are dirty. Without this the corrected marks would stay in
    // memory and be lost at the next stop.
    EXPECT_EQ(loaded.m_dirty_block_entries, (std::set<CBlockIndex*>{failed, failed_child}));
    // Each kind of chain state continues in its own highest file. Files 0 and 2 end at heights 1
    // and 2, below the snapshot height 3, so the normal cursor is at 2; file 1 ends at height 5
    // and goes to the assumed cursor.
    EXPECT_EQ(loaded.BlockfileCursorForTesting(node::BlockfileType::NORMAL)->file_num, 2);
    EXPECT_EQ(loaded.BlockfileCursorForTesting(node::BlockfileType::ASSUMED)->file_num, 1);
    // The repair reaches the database with the next persist.
    ASSERT_TRUE(loaded.PersistBlockIndex());
    BlockManager& again{Start()};
    ASSERT_TRUE(again.LoadBlockIndexDB(base_hash));
    // The second load finds nothing left to repair, so the repair is done once and not at each
    // start.
    EXPECT_TRUE(again.m_dirty_block_entries.empty());
    EXPECT_EQ(again.LookupBlockIndex(failed_hash)->nStatus & BLOCK_FAILED_CHILD, 0u);

    // Unknown snapshot data, or a base the index lacks, fail the load.
    uint256 unknown;
    unknown.data()[0] = 1;
    BlockManager& fresh{Start()};
    EXPECT_FALSE(fresh.LoadBlockIndexDB(unknown));
    EXPECT_EQ(m_storage.notifications().FatalErrors(), std::vector<std::string>{"Assumeutxo data not found for the given blockhash '" + unknown.ToString() + "'."});
    // The parameters now know the hash, so the load gets past the first refusal and fails on the
    // second: no entry for it exists in the index.
    m_snapshot_params.assumeutxoData.push_back(AssumeutxoData{.height = 9, .hashSerialized = {}, .chainTxCount = 5, .blockHash = unknown});
    BlockManager& absent{Start()};
    LogCapture absent_log;
    EXPECT_FALSE(absent.LoadBlockIndexDB(unknown));
    EXPECT_EQ(absent_log.Count("LoadBlockIndex: snapshot base block " + unknown.ToString() + " is not in the block index\n"), 1u);
}

TEST_F(BlockIndexStore, FailedBatchKeepsEveryChangeForTheNextAttempt)
{
    BlockManager& manager{Start()};
    std::lock_guard lock{cs_main};
    CBlockIndex* tip{AddChain(manager, nullptr, 3, 0)};
    manager.AccountBlockInFile(MakeTestBlock(m_params->consensus, 1'700'000'000, 200), 2, FlatFilePos{0, 8});
    // A copy, because the persist below works on the original. The comparison afterwards needs the
    // set as it was before the attempt.
    const std::set<CBlockIndex*> dirty{manager.m_dirty_block_entries};
    ASSERT_EQ(dirty.size(), 3u);

    // The database log cannot grow: the write fails inside LevelDB, as on a full disk.
    uintmax_t log_size{0};
    // Finds the size of LevelDB's write-ahead log, the largest if there are several. With that as
    // the limit the next append cannot add a byte.
    for (const auto& entry : fs::directory_iterator{m_storage.dir() / "index"}) {
        if (entry.path().extension() == ".log") log_size = std::max(log_size, entry.file_size());
    }
    // By default SIGXFSZ kills the process when a write passes the file size limit. Ignored, the
    // write fails with an error instead, which LevelDB reports. It must be ignored before the
    // limit is lowered.
    const auto old_handler{std::signal(SIGXFSZ, SIG_IGN)};
    rlimit old_limit;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    rlimit limit{old_limit};
    // Only the soft limit is lowered. The hard one stays, so the old value can be put back without
    // privileges.
    limit.rlim_cur = static_cast<rlim_t>(log_size);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    EXPECT_THROW(manager.PersistBlockIndex(), dbwrapper_error);
    // The limit applies to the whole process, so it is lifted before other files are written, and
    // before the signal gets its old handler back. The check above is an EXPECT and not an ASSERT
    // so that these lines run even if it fails.
    setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);
    // Nothing may be dropped from the dirty sets until the batch is written; otherwise a later
    // persist would skip these changes and the index on disk would lack them.
    EXPECT_EQ(manager.m_dirty_block_entries, dirty);
    EXPECT_EQ(manager.m_dirty_file_numbers, std::set<int>{0});

    // Reopened, the database takes the same changes.
    manager.m_block_tree_database.reset();
    manager.m_block_tree_database = std::make_unique<kernel::BlockTreeDB>(DBParams{.path = m_storage.dir() / "index", .cache_size = 1 << 20});
    ASSERT_TRUE(manager.PersistBlockIndex());
    EXPECT_TRUE(manager.m_dirty_block_entries.empty());
    // Copied now, because Start() on the next line destroys the entry that tip points to.
    const uint256 tip_hash{tip->GetBlockHash()};
    BlockManager& loaded{Start()};
    ASSERT_TRUE(loaded.LoadBlockIndexDB(std::nullopt));
    ASSERT_NE(loaded.LookupBlockIndex(tip_hash), nullptr);
    EXPECT_EQ(loaded.LookupBlockIndex(tip_hash)->nHeight, 2);
    EXPECT_EQ(loaded.BlockFileInfoAt(0).height_last, 2u);
}

TEST_F(BlockIndexStore, HeadersAreAddedOnceAndOrdered)
{
    BlockManager& manager{Start()};
    std::lock_guard lock{cs_main};
    CBlockIndex* best{nullptr};
    const CBlockHeader genesis{MinedHeader(m_params->consensus, uint256{}, 1000)};
    CBlockIndex* g{manager.AddHeaderToIndex(genesis, best)};
    EXPECT_EQ(best, g);
    EXPECT_EQ(g->nStatus, static_cast<uint32_t>(BLOCK_VALID_TREE));
    EXPECT_EQ(g->nSequenceId, SEQ_ID_INIT_FROM_DISK);
    // Emptied so that the second add of the same header would show if it marked the entry again.
    manager.m_dirty_block_entries.clear();
    EXPECT_EQ(manager.AddHeaderToIndex(genesis, best), g);
    EXPECT_TRUE(manager.m_dirty_block_entries.empty()) << "dirty only the first time";

    // The child is older than its parent, 900 against 1000, so its nMaxTime is inherited from the
    // parent. Both have the same nBits, so the child's chain work is twice that of genesis.
    CBlockIndex* child{manager.AddHeaderToIndex(MinedHeader(m_params->consensus, g->GetBlockHash(), 900), best)};
    EXPECT_EQ(child->nHeight, 1);
    EXPECT_EQ(child->pprev, g);
    EXPECT_EQ(child->nMaxTime, 1000u);
    EXPECT_EQ(child->nChainWork, g->nChainWork * 2);
    EXPECT_EQ(best, child);
    // Less work does not move the best header; an unknown predecessor leaves height 0.
    uint256 unknown;
    unknown.data()[3] = 3;
    // Its work is that of a single block, against two for child, so best stays where it is.
    CBlockIndex* orphan{manager.AddHeaderToIndex(MinedHeader(m_params->consensus, unknown, 5), best)};
    EXPECT_EQ(orphan->nHeight, 0);
    EXPECT_EQ(orphan->pprev, nullptr);
    EXPECT_EQ(best, child);
    // The null hash stands for no predecessor, so no entry may be created for it. The genesis
    // record relies on this when its predecessor is looked up.
    EXPECT_EQ(manager.FindBlockIndexOrInsert(uint256{}), nullptr);
    EXPECT_EQ(manager.FindBlockIndexOrInsert(g->GetBlockHash()), g);

    // Work first, then the later arrival, then the address; never before itself.
    CBlockIndex a, b;
    a.nChainWork = b.nChainWork = 10;
    a.nSequenceId = 5;
    b.nSequenceId = 3;
    const node::CBlockIndexWorkComparator before;
    // With equal work the higher sequence number sorts first, which makes it the worse of the two:
    // a arrived as 5 and b as 3, so b is preferred.
    EXPECT_TRUE(before(&a, &b));
    EXPECT_FALSE(before(&b, &a));
    b.nSequenceId = 5;
    // The order of two locals in memory is not known, so the test first asks that exactly one
    // comes before the other and then that it is the higher address. Without this last step a set
    // would treat two distinct entries as equal.
    EXPECT_NE(before(&a, &b), before(&b, &a));
    EXPECT_EQ(before(&a, &b), &a > &b);
    EXPECT_FALSE(before(&a, &a));
    b.nChainWork = 11;
    b.nSequenceId = -100;
    EXPECT_TRUE(before(&a, &b));
    EXPECT_TRUE(node::CBlockIndexHeightLess{}(g, child));
    EXPECT_FALSE(node::CBlockIndexHeightLess{}(child, g));
}

TEST_F(BlockIndexStore, UnrecordedBlocksAreTheWholeRecordsAfterTheRecordedEnd)
{
    // Five blocks stored, the index written after the first two: what a kill leaves. With fast
    // pruning two blocks fill a file, so the cursor moves on twice after the index's write.
    constexpr size_t RECORDED{2};
    struct Case {
        const char* name;
        bool fast_prune;
        /** Changes the files after the stores; gets the manager that wrote them and the five data positions. */
        std::function<void(BlockManager&, const std::vector<FlatFilePos>&)> change;
        /** Which of the five the scan finds. */
        std::vector<size_t> found;
        std::string line;
    };
    // Overwrites in place from the given position; the bytes behind it stay as they are.
    const auto write_at{[](BlockManager& m, const FlatFilePos& pos, const std::vector<unsigned char>& bytes) {
        AutoFile file{m.OpenBlockFile(pos)};
        file.write(std::as_bytes(std::span{bytes}));
    }};
    // The eight bytes in front of a stored block: the network's message start and the size in
    // little-endian order. A size of 3000 (0x0bb8) becomes b8 0b 00 00.
    const auto header{[this](uint32_t size) {
        std::vector<unsigned char> bytes(m_params->messageStart.begin(), m_params->messageStart.end());
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<unsigned char>(size >> (8 * i)));
        return bytes;
    }};
    // A data position points past those eight bytes, so adding the block's size gives the first
    // byte after the record, where the next record would begin.
    const auto end_of{[](const FlatFilePos& pos, uint32_t size) { return FlatFilePos{pos.nFile, pos.nPos + size}; }};
    constexpr uint32_t SIZE{3000};
    // Two of these with their headers take 2 * 25'008 = 50'016 bytes of a 64 KiB file, and a third
    // would not fit. The five blocks so spread over files 0, 0, 1, 1 and 2.
    constexpr uint32_t FAST_PRUNE_SIZE{25'000};
    // The scan walks from record to record and stops in a file at the first one that is not
    // plausible. Zeroing the message start of block 3 therefore hides block 4 as well, although it
    // is whole, and only block 2 is found. Sizes of 79, one below a block header, and 4'000'001
    // also end the scan. An empty line means that the log is not checked.
    const Case cases[]{
        {"the blocks after the recorded end", false, {}, {2, 3, 4}, ""},
        {"in files the records do not know yet", true, {}, {2, 3, 4}, ""},
        {"junk after the last block", false, [&](BlockManager& m, const auto& p) { write_at(m, end_of(p[4], SIZE), {0x5a, 0x4c, 0x00, 0xff, 0x13}); }, {2, 3, 4}, ""},
        {"a size below a header", false, [&](BlockManager& m, const auto& p) { write_at(m, end_of(p[4], SIZE), header(79)); }, {2, 3, 4}, ""},
        {"a size above a block's", false, [&](BlockManager& m, const auto& p) { write_at(m, end_of(p[4], SIZE), header(4'000'001)); }, {2, 3, 4}, ""},
        {"the last record cut short by the file's end", false,
         [&](BlockManager& m, const auto& p) { fs::resize_file(m.BlockFilePath(p[4]), p[4].nPos + SIZE / 2); }, {2, 3},
         "Block file blk00000.dat ends in a block record cut short at offset "},
        {"a size that runs past the file's end", false,
         [&](BlockManager& m, const auto& p) {
             write_at(m, end_of(p[4], SIZE), header(SIZE));
             // Puts the file's end 108 bytes after block 4: a whole header promising 3000 bytes,
             // with 100 of them present. Block 4 is complete and must still be found.
             fs::resize_file(m.BlockFilePath(p[4]), p[4].nPos + SIZE + 8 + 100);
         },
         {2, 3, 4}, "ends in a block record cut short"},
        {"a record header damaged in the middle", false, [&](BlockManager& m, const auto& p) { write_at(m, FlatFilePos{p[3].nFile, p[3].nPos - 8}, {0, 0, 0, 0}); }, {2}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestBlockStorage storage{*m_params};
        BlockManager::Options options{storage.MakeOptions()};
        options.fast_prune = c.fast_prune;
        options.block_tree_params = DBParams{.path = storage.dir() / "index", .cache_size = 1 << 20};
        std::vector<FlatFilePos> positions;
        {
            BlockManager& writer{storage.Reset(options)};
            std::lock_guard lock{cs_main};
            for (uint32_t n = 0; n < 5; ++n) {
                const CBlock block{MakeTestBlock(m_params->consensus, 1'700'000'000 + n, c.fast_prune ? FAST_PRUNE_SIZE : SIZE, n)};
                positions.push_back(writer.WriteBlock(block, static_cast<int>(n)));
                ASSERT_FALSE(positions.back().IsNull());
                // The index is written once, after blocks 0 and 1. Blocks 2 to 4 exist only in the
                // files, since closing the writer does not write the index.
                if (positions.size() == RECORDED) {
                    ASSERT_TRUE(writer.PersistBlockIndex());
                }
            }
            if (c.fast_prune) {
                EXPECT_EQ(positions[2].nFile, 1);
                EXPECT_EQ(positions[4].nFile, 2);
            }
            // The first two cases have an empty function, and calling one would throw.
            if (c.change) c.change(writer, positions);
        }
        BlockManager& loaded{storage.Reset(options)};
        LogCapture log;
        std::vector<FlatFilePos> found;
        {
            std::lock_guard lock{cs_main};
            ASSERT_TRUE(loaded.LoadBlockIndexDB(std::nullopt));
            // Needs the load before it: the loaded file records say where the recorded data ends,
            // and the scan starts from there.
            found = loaded.FindUnrecordedBlocks();
        }
        std::vector<FlatFilePos> expected;
        for (const size_t i : c.found) expected.push_back(positions[i]);
        // Vectors are compared, so the order counts too: the blocks must come in the order in
        // which they were stored, also across files.
        EXPECT_EQ(found, expected);
        if (!c.line.empty()) {
            EXPECT_EQ(log.Count(c.line), 1u);
        }
        // The positions can be passed to ReadBlock as they are, so they point at the block data
        // and not at the record header.
        for (const FlatFilePos& pos : found) {
            CBlock block;
            EXPECT_TRUE(loaded.ReadBlock(block, pos, std::nullopt)) << pos.ToString();
        }
    }

    // After a clean stop the records account for every block: nothing is found.
    TestBlockStorage storage{*m_params};
    BlockManager::Options options{storage.MakeOptions()};
    options.block_tree_params = DBParams{.path = storage.dir() / "index", .cache_size = 1 << 20};
    {
        BlockManager& writer{storage.Reset(options)};
        std::lock_guard lock{cs_main};
        for (uint32_t n = 0; n < 3; ++n) ASSERT_FALSE(writer.WriteBlock(MakeTestBlock(m_params->consensus, 1'700'000'000, SIZE, n), static_cast<int>(n)).IsNull());
        // Here the write comes after the last block, so the recorded end and the end of the data
        // agree.
        ASSERT_TRUE(writer.PersistBlockIndex());
    }
    BlockManager& loaded{storage.Reset(options)};
    {
        std::lock_guard lock{cs_main};
        ASSERT_TRUE(loaded.LoadBlockIndexDB(std::nullopt));
        EXPECT_TRUE(loaded.FindUnrecordedBlocks().empty());
    }

    // A directory without block files has nothing to find, and no file to complain about.
    TestBlockStorage fresh{*m_params};
    BlockManager& empty{fresh.Reset(fresh.MakeOptions())};
    LogCapture log;
    std::lock_guard lock{cs_main};
    ASSERT_TRUE(empty.LoadBlockIndexDB(std::nullopt));
    EXPECT_TRUE(empty.FindUnrecordedBlocks().empty());
    // The scan must notice that there is no file without trying to open one, which would log an
    // error at each first start.
    EXPECT_EQ(log.Count("Unable to open file"), 0u);
}

} // namespace
