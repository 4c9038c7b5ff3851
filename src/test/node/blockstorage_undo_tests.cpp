/*
 * Checks how BlockManager writes undo records, reads them back and flushes the files that hold
 * them. The fixture builds a chain of index entries over stored blocks; tests then add records
 * through WriteBlockUndo or as hand-made bytes, and compare raw files, log lines, notifications
 * and entry flags. On disk a record is the four message start bytes, a four-byte little-endian
 * size, the payload, and a 32-byte checksum over the predecessor's hash and the payload.
 * SetUpChain has to run before the helpers that use the manager or the chain.
 */
#include <node/blockstorage.h>

#include <hash.h>
#include <streams.h>
#include <test/util/block_storage.h>
#include <test/util/file_helpers.h>
#include <test/util/held_block_file.h>
#include <test/util/hexbytes.h>
#include <test/util/log_capture.h>
#include <undo.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using node::BlockManager;

namespace {

// Googletest builds a new fixture object for each test, so chain, files and flags set by one test
// do not reach the next.
class BlockUndo : public ::testing::Test
{
protected:
    // Has to stay declared before m_storage, whose initializer dereferences it; members are
    // initialized in order of declaration.
    std::unique_ptr<const CChainParams> m_params{CChainParams::RegTest({})};
    TestBlockStorage m_storage{*m_params};
    // Read by the disk check that SetUpChain installs: once true, the next check reports that
    // there is no room. It can be switched in the middle of a test.
    std::atomic<bool> m_disk_full{false};
    // Points at the manager held by m_storage. Null until SetUpChain has run, and the helpers
    // below dereference it unchecked.
    BlockManager* m_manager{nullptr};
    // Indexed by height, so m_chain[0] is genesis. SetUpChain appends and does not clear, so call
    // it once per test.
    std::vector<CBlockIndex*> m_chain;

    /** Stores `blocks` blocks (genesis first) and gives each an index entry with its data position. */
    void SetUpChain(int blocks, bool fast_prune = false, size_t block_size = 300)
    {
        BlockManager::Options options{m_storage.MakeOptions()};
        options.fast_prune = fast_prune;
        options.disk_space_check = [this](const fs::path&, uint64_t) { return !m_disk_full.load(); };
        m_manager = &m_storage.Reset(options);
        std::lock_guard lock{cs_main};
        CBlockIndex* prev{nullptr};
        for (int h = 0; h < blocks; ++h) {
            // The height goes into the arguments so that the blocks differ; two equal hashes would
            // share one index entry.
            const CBlock block{MakeTestBlock(m_params->consensus, 1'700'000'000 + h, block_size, h)};
            const FlatFilePos pos{m_manager->WriteBlock(block, h)};
            CBlockIndex* entry{m_manager->FindBlockIndexOrInsert(block.GetHash())};
            // Undo records depend on this link: the checksum starts with the predecessor's hash,
            // so an entry without one has no readable undo data.
            entry->pprev = prev;
            entry->nHeight = h;
            entry->nFile = pos.nFile;
            entry->nDataPos = pos.nPos;
            entry->nStatus = BLOCK_HAVE_DATA;
            m_chain.push_back(prev = entry);
        }
        // Starts the test with no dirty entries, so an entry found there later was marked by what
        // the test did.
        m_manager->m_dirty_block_entries.clear();
    }
    fs::path UndoFile(int n) const { return m_storage.dir() / tinyformat::FormatToString("rev%05u.dat", n); }
    // Takes bytes that begin at the start of a file: the mask depends on the file position, and 0
    // is passed as the offset. Applying the mask a second time removes it, which is why
    // WriteMasked makes the same call.
    std::vector<unsigned char> Unmasked(const std::string& stored) const
    {
        std::vector<unsigned char> bytes(stored.begin(), stored.end());
        m_manager->BlocksObfuscation().Apply(std::as_writable_bytes(std::span{bytes}), 0);
        return bytes;
    }
    void WriteMasked(const fs::path& path, std::vector<unsigned char> bytes) const
    {
        m_manager->BlocksObfuscation().Apply(std::as_writable_bytes(std::span{bytes}), 0);
        // A failed assertion returns from this helper only; the caller goes on, with the test
        // already marked as failed.
        ASSERT_TRUE(WriteRaw(path, std::string(bytes.begin(), bytes.end())));
    }
    // Takes cs_main for the length of the call. The snapshot test, which holds the lock already,
    // calls WriteBlockUndo directly.
    bool Write(const CBlockUndo& undo, CBlockIndex& entry, BlockValidationState& state)
    {
        std::lock_guard lock{cs_main};
        return m_manager->WriteBlockUndo(undo, state, entry);
    }

    /** Stores block 1's undo record by hand, alone in file 3: the payload as given, its size and checksum. */
    CBlockIndex& StoreMadeRecord(const std::vector<unsigned char>& payload) const
    {
        HashWriter checksum;
        checksum << m_chain[0]->GetBlockHash();
        // Uses write() because << on a vector would put its length in front, and the checksum
        // covers the bare payload.
        checksum.write(std::as_bytes(std::span{payload}));
        const uint256 sum{checksum.GetHash()};
        std::vector<unsigned char> record(m_params->messageStart.begin(), m_params->messageStart.end());
        // Least significant byte first: a payload of 10,007 bytes (0x2717) gives 17 27 00 00.
        for (int i = 0; i < 4; ++i) record.push_back(static_cast<unsigned char>(payload.size() >> (8 * i)));
        record.insert(record.end(), payload.begin(), payload.end());
        record.insert(record.end(), sum.begin(), sum.end());
        WriteMasked(UndoFile(3), record);
        // File 3 is apart from the files the chain's blocks went to. nFile serves block data and
        // undo data alike, so from here on the entry no longer leads to its stored block.
        CBlockIndex& entry{*m_chain[1]};
        entry.nFile = 3;
        // Positions name the first payload byte, past 4 bytes of message start and 4 of size.
        entry.nUndoPos = 8;
        entry.nStatus |= BLOCK_HAVE_UNDO;
        return entry;
    }
};

// Builds one transaction whose coins vary by index: heights 0 to 2, alternating coinbase flags,
// and pushes of 20 to 69 bytes. The leading OP_RETURN keeps the scripts out of the special
// compressed forms, so they are stored raw.
CBlockUndo SampleUndo(size_t coins = 2)
{
    CBlockUndo undo;
    CTxUndo& tx{undo.vtxundo.emplace_back()};
    for (size_t i = 0; i < coins; ++i) {
        CScript script;
        script << OP_RETURN << std::vector<unsigned char>(20 + i % 50, static_cast<unsigned char>(i));
        tx.vprevout.emplace_back(CTxOut{static_cast<CAmount>(1000 + i), script}, static_cast<int>(i % 3), i % 2 == 0);
    }
    return undo;
}

TEST(UndoRecord, DummyByteFollowsTheCodeOnlyAboveHeightZero)
{
    CBlockUndo undo;
    CTxUndo& tx{undo.vtxundo.emplace_back()};
    tx.vprevout.emplace_back(CTxOut{0, CScript{}}, 0, false);
    // The code is height * 2 + coinbase, here 1 * 2 + 1 = 3. Together with the two counts the
    // coins take 2 + 3 + 4 = 9 bytes.
    tx.vprevout.emplace_back(CTxOut{0, CScript{}}, 1, true);
    DataStream ds;
    ds << undo;
    // One transaction of two coins: code 00, amount 00, script 06 (length 0 + 6); code 03, dummy 00, ...
    EXPECT_EQ(ToHexText(ds), "01" "02" "00" "00" "06" "03" "00" "00" "06");
    CBlockUndo back;
    ds >> back;
    ASSERT_EQ(back.vtxundo.at(0).vprevout.size(), 2u);
    EXPECT_EQ(back.vtxundo[0].vprevout[1].nHeight, 1u);
    EXPECT_TRUE(back.vtxundo[0].vprevout[1].IsCoinBase());
    EXPECT_EQ(GetSerializeSize(undo), 9u);
}

TEST_F(BlockUndo, CoinbaseOnlyBlockLeavesAFortyOneByteRecord)
{
    SetUpChain(2);
    CBlockIndex& entry{*m_chain[1]};
    BlockValidationState state;
    // An empty undo serializes to a single zero count, so the record is 4 + 4 + 1 + 32 = 41 bytes.
    ASSERT_TRUE(Write(CBlockUndo{}, entry, state));
    EXPECT_EQ(entry.nUndoPos, 8u);
    EXPECT_TRUE(entry.nStatus & BLOCK_HAVE_UNDO);
    EXPECT_EQ(m_manager->m_dirty_block_entries.count(&entry), 1u);
    EXPECT_EQ(m_manager->BlockFileInfoAt(0).undo_size, 41u);

    // The file is pre-allocated beyond the record, so only the counted 41 bytes are compared.
    const std::vector<unsigned char> record{Unmasked(ReadRaw(UndoFile(0)).substr(0, 41))};
    HashWriter checksum;
    checksum << m_chain[0]->GetBlockHash() << uint8_t{0};
    const uint256 sum{checksum.GetHash()};
    EXPECT_EQ(ToHexText(record), ToHexText(m_params->messageStart) + "01000000" "00" + ToHexText(sum));

    // A second write changes nothing.
    const std::string before{ReadRaw(UndoFile(0))};
    // Passes different undo data on purpose: if the record were rewritten or appended again, the
    // file or the position would change.
    ASSERT_TRUE(Write(SampleUndo(), entry, state));
    EXPECT_EQ(ReadRaw(UndoFile(0)), before);
    EXPECT_EQ(entry.nUndoPos, 8u);
}

TEST_F(BlockUndo, ReadBackChecksTheChecksumAndThePredecessor)
{
    SetUpChain(3);
    BlockValidationState state;
    const CBlockUndo undo{SampleUndo(40)};
    ASSERT_TRUE(Write(undo, *m_chain[1], state));
    ASSERT_TRUE(Write(SampleUndo(3), *m_chain[2], state));
    CBlockUndo read;
    ASSERT_TRUE(m_manager->ReadBlockUndo(read, *m_chain[1]));
    DataStream a, b;
    a << undo;
    b << read;
    EXPECT_EQ(ToHexText(a), ToHexText(b));

    const std::string pristine{ReadRaw(UndoFile(0))};
    const size_t payload_at{m_chain[1]->nUndoPos};
    const size_t payload_size{GetSerializeSize(undo)};
    const auto with_byte_flipped{[&](size_t offset) {
        std::string changed{pristine};
        // The mask is an XOR, so flipping a bit in the stored file flips the same bit of the
        // unmasked record.
        changed[offset] ^= 0x01;
        return changed;
    }};
    const std::string mismatch{"Checksum mismatch at FlatFilePos(nFile=0, nPos=" + std::to_string(payload_at) + ") while reading block undo"};
    struct Case {
        const char* name;
        std::string file;
        // Stands in as pprev during the read. With the file untouched, a wrong predecessor alone
        // must break the checksum.
        CBlockIndex* prev;
        std::string line;
    };
    // Byte 4 of the payload is the first coin's amount: changed, it still decodes.
    const Case cases[]{
        {"checksum byte", with_byte_flipped(payload_at + payload_size + 5), m_chain[0], mismatch},
        {"payload that still decodes", with_byte_flipped(payload_at + 4), m_chain[0], mismatch},
        {"another predecessor", pristine, m_chain[2], mismatch},
        {"record cut short", pristine.substr(0, payload_at + payload_size / 2), m_chain[0],
         "Deserialize or I/O error - AutoFile::read: end of file at FlatFilePos(nFile=0, nPos=" + std::to_string(payload_at) + ") while reading block undo"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(WriteRaw(UndoFile(0), c.file));
        m_chain[1]->pprev = c.prev;
        LogCapture log;
        EXPECT_FALSE(m_manager->ReadBlockUndo(read, *m_chain[1])) << c.name;
        EXPECT_EQ(log.Count(c.line), 1u) << c.name;
    }
    m_chain[1]->pprev = m_chain[0];

    // No undo flag, or no predecessor: the open failure with the null position, no crash.
    const std::string null_line{"OpenUndoFile failed for FlatFilePos(nFile=-1, nPos=0) while reading block undo"};
    LogCapture log;
    // Genesis never had undo data written, while the orphan below keeps its undo flag and loses
    // only its predecessor. Both end at the null position.
    EXPECT_FALSE(m_manager->ReadBlockUndo(read, *m_chain[0]));
    CBlockIndex orphan{*m_chain[1]};
    orphan.pprev = nullptr;
    EXPECT_FALSE(m_manager->ReadBlockUndo(read, orphan));
    EXPECT_EQ(log.Count(null_line), 2u);
}

TEST_F(BlockUndo, OverlongScriptReadsAsOpReturnAndStillVerifies)
{
    SetUpChain(2);
    // One transaction, one coin of height 0: code 00, amount 00, script VARINT(10007) = 0xcd 0x17, then 10001 bytes.
    std::vector<unsigned char> payload{HexBytes("01 01 00 00 cd17")};
    // The code cd 17 decodes as (0x4d + 1) * 128 + 0x17 = 10,007; less 6 for the special forms
    // that is 10,001 bytes, one above the script size limit of 10,000.
    payload.insert(payload.end(), 10001, 0x51);
    CBlockIndex& entry{StoreMadeRecord(payload)};
    CBlockUndo read;
    // The decoded coin would serialize to far fewer bytes than were stored, so verification has to
    // hash the bytes as read from the file.
    ASSERT_TRUE(m_manager->ReadBlockUndo(read, entry));
    ASSERT_EQ(read.vtxundo.at(0).vprevout.size(), 1u);
    EXPECT_EQ(ToHexText(read.vtxundo[0].vprevout[0].out.scriptPubKey), "6a");
}

TEST_F(BlockUndo, SizeFieldBeyondTheRecordIsAChecksumMismatchEvenWhenTheChecksumCoversIt)
{
    SetUpChain(2);
    // One transaction, one coin of height 0 with an empty script (size code 6), then a byte the
    // record does not hold; the size field and the checksum both count it.
    const std::vector<unsigned char> payload{HexBytes("01 01 00 00 06 ff")};
    CBlockIndex& entry{StoreMadeRecord(payload)};
    CBlockUndo read;
    LogCapture log;
    EXPECT_FALSE(m_manager->ReadBlockUndo(read, entry));
    EXPECT_EQ(log.Count("Checksum mismatch at FlatFilePos(nFile=3, nPos=8) while reading block undo"), 1u);
    // The coin in front of the extra byte decodes well, yet the caller must not receive it from a
    // record that failed.
    EXPECT_TRUE(read.vtxundo.empty());
}

TEST_F(BlockUndo, RecordsDecodeAsTheirSerializationDoesIncludingEveryFailure)
{
    SetUpChain(2);
    const std::string r20(40, '1'), r32(64, '3');
    // Two transactions: heights 0, 1 (coinbase) and one of three bytes; every special script form,
    // one of them no curve point; raw scripts of three bytes and none; amounts of one to three bytes.
    const std::vector<unsigned char> valid{HexBytes(
        "02" "04"
        "00" "00" "00" + r20 +
        "03" "00" "09" "01" + r20 +
        "82fe7f" "00" "8000" "02" + r32 +
        "04" "00" "01" "04" "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"
        "03"
        "00" "ff7f" "05" + std::string(64, '0') +
        "00" "818000" "09" "515253"
        "01" "00" "06")};
    std::vector<std::vector<unsigned char>> payloads{
        valid,
        HexBytes(""),
        HexBytes("fd0100"),                     // non-canonical count
        HexBytes("fe00000004"),                 // count above the limit
        HexBytes("ff0000000001000000"),         // eight-byte count above the limit
        HexBytes("fe00000002"),                 // the largest count, no coins behind it
        HexBytes("01fd0010" "000006"),          // 4,096 coins announced, one there
        HexBytes("0101" "ffffffff7f"),          // height code past 32 bits
        HexBytes("0101" "00" "ffffffffffffffffff7f"), // amount past 64 bits
        HexBytes("0101" "00" "00" "cd17" "51"), // overlong script that the record cannot hold
        HexBytes("0101" "00" "00" "cd17") ,
    };
    std::vector<unsigned char> left_over{valid};
    left_over.push_back(0x00);
    payloads.push_back(left_over);
    // Adds every proper prefix. In the file the checksum follows directly, so a decoder not held
    // to the size field would read on into it instead of reporting the end of the data.
    for (size_t cut = 0; cut < valid.size(); ++cut) payloads.emplace_back(valid.begin(), valid.begin() + static_cast<std::ptrdiff_t>(cut));

    for (const std::vector<unsigned char>& payload : payloads) {
        SCOPED_TRACE(ToHexText(payload));
        CBlockUndo expected;
        std::string failure;
        // The plain stream decoder is the reference: its result, or the text of its exception, is
        // what ReadBlockUndo has to match. Bytes left over raise no exception, so they get a
        // marker that is later mapped to a checksum mismatch.
        try {
            SpanReader reader{payload};
            reader >> expected;
            if (!reader.empty()) failure = "left over";
        } catch (const std::exception& e) {
            failure = e.what();
        }
        CBlockIndex& entry{StoreMadeRecord(payload)};
        CBlockUndo read;
        LogCapture log;
        const bool ok{m_manager->ReadBlockUndo(read, entry)};
        if (failure.empty()) {
            ASSERT_TRUE(ok);
            DataStream a, b;
            a << expected;
            b << read;
            EXPECT_EQ(ToHexText(b), ToHexText(a));
            continue;
        }
        EXPECT_FALSE(ok);
        EXPECT_TRUE(read.vtxundo.empty());
        const std::string at{" at FlatFilePos(nFile=3, nPos=8) while reading block undo"};
        const std::string line{failure == "left over" ? "Checksum mismatch" + at : "Deserialize or I/O error - " + failure + at};
        EXPECT_EQ(log.Count(line), 1u) << line;
    }
}

TEST_F(BlockUndo, CompletedOlderUndoFileIsCutToItsUsedSize)
{
    // Fast-prune files of 64 KiB hold three blocks of 20,000 bytes each.
    SetUpChain(5, /*fast_prune=*/true, 20'000);
    ASSERT_EQ(m_chain[2]->nFile, 0);
    ASSERT_EQ(m_chain[3]->nFile, 1);
    BlockValidationState state;
    ASSERT_TRUE(Write(SampleUndo(), *m_chain[1], state));
    EXPECT_EQ(fs::file_size(UndoFile(0)), node::UNDOFILE_CHUNK_SIZE) << "pre-allocated while the file is open";
    // Block 2 is the last one in file 0, and block storage has moved on to file 1. Its undo record
    // therefore completes the file and triggers the cut, which block 1's record did not.
    ASSERT_TRUE(Write(SampleUndo(), *m_chain[2], state));
    EXPECT_EQ(fs::file_size(UndoFile(0)), m_manager->BlockFileInfoAt(0).undo_size);
    ASSERT_TRUE(Write(SampleUndo(), *m_chain[3], state));
    // Block 3 lies in the current file, so its write raises the cursor's undo height instead of
    // finishing a file.
    EXPECT_EQ(m_manager->BlockfileCursorForTesting(node::BlockfileType::NORMAL)->undo_height, 3);
}

TEST_F(BlockUndo, FailedFlushOfCompletedUndoFileIsOnlyAWarning)
{
    SetUpChain(5, /*fast_prune=*/true, 20'000);
    ASSERT_EQ(m_chain[2]->nFile, 0);
    ASSERT_EQ(m_chain[3]->nFile, 1);
    // Writes to /dev/null succeed, but it can be neither cut nor synced: only the flush fails.
    const ScopedOpenedFileFilter null_device{[&](const fs::path& path, std::FILE* file) {
        return SameFile(path, UndoFile(0)) ? DeviceInstead(file, "/dev/null") : file;
    }};
    BlockValidationState state;
    ASSERT_TRUE(Write(SampleUndo(), *m_chain[1], state));
    LogCapture log;
    EXPECT_TRUE(Write(SampleUndo(), *m_chain[2], state)) << "the undo record itself was written";
    EXPECT_EQ(log.Count("Failed to flush undo file 00000"), 1u);
    EXPECT_TRUE(state.IsValid());
    EXPECT_TRUE(m_chain[2]->nStatus & BLOCK_HAVE_UNDO);
    RecordingNotifications& notifications{m_storage.notifications()};
    EXPECT_TRUE(notifications.FatalErrors().empty());
    EXPECT_EQ(notifications.FlushErrors(), std::vector<std::string>{"Flushing undo file to disk failed. This is likely the result of an I/O error."});
    // Still to be committed: the index write tries the file again, and refuses while it fails.
    std::lock_guard lock{cs_main};
    EXPECT_FALSE(m_manager->PersistBlockIndex());
}

TEST_F(BlockUndo, SnapshotBlocksRaiseOnlyTheAssumedUndoHeight)
{
    SetUpChain(2);
    // Set after the chain is stored, so blocks 0 and 1 are in the normal file. The bound is
    // inclusive: height 2 already counts as a snapshot block.
    m_manager->m_snapshot_height = 2;
    const CBlock block{MakeTestBlock(m_params->consensus, 1'700'000'100, 300, 99)};
    std::lock_guard lock{cs_main};
    const FlatFilePos pos{m_manager->WriteBlock(block, 2)};
    ASSERT_EQ(pos.nFile, 1) << "snapshot blocks start a file of their own";
    CBlockIndex* entry{m_manager->FindBlockIndexOrInsert(block.GetHash())};
    entry->pprev = m_chain[1];
    entry->nHeight = 2;
    entry->nFile = pos.nFile;
    entry->nDataPos = pos.nPos;
    entry->nStatus = BLOCK_HAVE_DATA;
    BlockValidationState state;
    ASSERT_TRUE(m_manager->WriteBlockUndo(SampleUndo(), state, *entry));
    EXPECT_EQ(m_manager->BlockfileCursorForTesting(node::BlockfileType::ASSUMED)->undo_height, 2);
    // Block 1 never got undo data, so the normal cursor still stands at 0 and a wrongly raised
    // height would show.
    EXPECT_EQ(m_manager->BlockfileCursorForTesting(node::BlockfileType::NORMAL)->undo_height, 0);
}

TEST_F(BlockUndo, UndoFailuresAreFatalAndLeaveTheEntryAlone)
{
    SetUpChain(3);
    RecordingNotifications& notifications{m_storage.notifications()};
    {
        // A write the disk refuses: the stream failure becomes a fatal error, not an exception.
        const ScopedOpenedFileFilter full_device{[&](const fs::path& path, std::FILE* file) {
            return SameFile(path, UndoFile(0)) ? DeviceInstead(file, "/dev/full") : file;
        }};
        BlockValidationState state;
        LogCapture log;
        // With 4,000 coins the record is roughly 200,000 bytes, more than stdio normally buffers,
        // so the device's refusal appears during a write rather than first at close.
        EXPECT_FALSE(Write(SampleUndo(4000), *m_chain[1], state));
        EXPECT_EQ(state.GetRejectReason(), "Failed to write undo data.");
        EXPECT_EQ(notifications.FatalErrors(), std::vector<std::string>{"Failed to write undo data."});
        EXPECT_EQ(log.Count("Failed to write block undo FlatFilePos(nFile=0, nPos=8): AutoFile::write_buffer: write failed"), 1u);
        EXPECT_FALSE(m_chain[1]->nStatus & BLOCK_HAVE_UNDO);
        EXPECT_EQ(m_chain[1]->nUndoPos, 0u);
        fs::remove(UndoFile(0));
    }
    {
        m_disk_full = true;
        BlockValidationState state;
        FlatFilePos pos;
        // Two chunks cannot fit in the space pre-allocated so far, so the request needs new space
        // and runs into the disk check.
        EXPECT_FALSE(m_manager->FindUndoPos(state, 0, pos, 2 * node::UNDOFILE_CHUNK_SIZE));
        EXPECT_EQ(notifications.FatalErrors().back(), "Disk space is too low!");
        m_disk_full = false;
    }
    {
        // An undo file that cannot be committed: the flush error, and the index is not written.
        BlockValidationState state;
        ASSERT_TRUE(Write(SampleUndo(), *m_chain[2], state));
        fs::remove(UndoFile(0));
        // A directory under the file's name cannot be opened for writing, which makes the commit
        // fail.
        fs::create_directories(UndoFile(0));
        EXPECT_FALSE(m_manager->SyncUndoFile(0, false));
        EXPECT_EQ(notifications.FlushErrors().back(), "Flushing undo file to disk failed. This is likely the result of an I/O error.");
        std::lock_guard lock{cs_main};
        EXPECT_FALSE(m_manager->PersistBlockIndex());
        // The entry has to stay dirty after the refusal; otherwise the retry below would have
        // nothing to write for it.
        EXPECT_EQ(m_manager->m_dirty_block_entries.count(m_chain[2]), 1u);
        node::CBlockFileInfo info;
        EXPECT_FALSE(m_manager->m_block_tree_database->ReadFileInfo(0, info)) << "nothing written";
        fs::remove(UndoFile(0));
        ASSERT_TRUE(m_manager->PersistBlockIndex());
        EXPECT_TRUE(m_manager->m_dirty_block_entries.empty());
        EXPECT_TRUE(m_manager->m_block_tree_database->ReadFileInfo(0, info));
    }
}

} // namespace
