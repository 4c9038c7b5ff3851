/*
 * Builds images of block files in memory, as runs of marker, size and block bytes, writes them to
 * disk and runs the block import, reindex and recovery code over them. The outcome is read back
 * from the block index, the active chain's tip, the fatal error list and counted log lines. A
 * second chain often mines the blocks, so that the node under test meets them for the first time
 * in the file. The order in each test matters: the file is complete and closed before loading
 * starts, and log capture begins before the call whose lines are counted.
 */
#include <gtest/gtest.h>

#include <chain.h>
#include <node/blockimport.h>
#include <node/blockstorage.h>
#include <streams.h>
#include <test/util/file_helpers.h>
#include <test/util/log_capture.h>
#include <test/util/test_chain.h>
#include <util/fs.h>
#include <validation.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {
using Bytes = std::vector<uint8_t>;

// The length of this witness form is also the value that goes into a record's size field.
Bytes Serialized(const CBlock& block)
{
    DataStream stream;
    stream << TX_SER_WITH_WITNESS(block);
    const auto* data{reinterpret_cast<const uint8_t*>(stream.data())};
    // Two pointers cannot become list elements of type uint8_t, so the braces pick the range
    // constructor and copy the bytes before the stream goes away.
    return {data, data + stream.size()};
}

/** The record header: the message start and a little-endian size. */
void AppendMarker(Bytes& file, const CChainParams& params, uint32_t size)
{
    file.insert(file.end(), params.messageStart.begin(), params.messageStart.end());
    // Lowest byte first: 80 becomes 50 00 00 00, and 4,000,000 (0x3d0900) becomes 00 09 3d 00.
    for (int i = 0; i < 4; ++i) file.push_back(static_cast<uint8_t>(size >> (8 * i)));
}

// The size always matches the block here; tests that need a wrong size or a damaged body call
// AppendMarker and add the bytes themselves.
void AppendRecord(Bytes& file, const CChainParams& params, const CBlock& block)
{
    const Bytes bytes{Serialized(block)};
    AppendMarker(file, params, static_cast<uint32_t>(bytes.size()));
    file.insert(file.end(), bytes.begin(), bytes.end());
}

/** A test chain with the genesis block stored and active, whose import runs with the reindex log category on. */
struct ImportChain {
    TestChain chain;
    /** Mines blocks the node has not seen, not even their headers. */
    TestChain source;
    // Holds import.dat, which a further ImportUserFile call on the same object overwrites.
    TempDir dir;
    LogCategoryOn reindex{KXLog::REINDEX};

    ImportChain() { chain.PrepareActivation(); }

    // The source chain starts from the same genesis block, so its blocks fit onto the node's
    // chain. Calling Extend on `chain` instead leaves the headers in the node's index, and then no
    // parent counts as unknown.
    std::vector<CBlock> UnseenBlocks(int count) { return source.Extend(source.Genesis(), count); }

    /** Imports `bytes` as a user-named file (no position, no map). */
    void ImportUserFile(const Bytes& bytes)
    {
        const fs::path path{dir.path() / "import.dat"};
        // WriteBytes closes its handle before returning, so the bytes are flushed by the time the
        // file is opened again for reading.
        WriteBytes(path, bytes);
        AutoFile file{fsbridge::fopen(path, "rb")};
        chain.chainman().LoadExternalBlockFile(file);
    }
    /** Writes `bytes` as the node's own (masked) block file `number`. */
    void WriteBlockFile(int number, const Bytes& bytes)
    {
        AutoFile file{chain.chainman().m_blockman.OpenBlockFile(FlatFilePos{number, 0})};
        file.write(std::as_bytes(std::span{bytes}));
    }
    /** Reads the node's own block file `number` as a reindex does. */
    void ReindexBlockFile(int number, std::multimap<uint256, FlatFilePos>& waiting)
    {
        FlatFilePos pos{number, 0};
        AutoFile file{chain.chainman().m_blockman.OpenBlockFile(pos, /*read_only=*/true)};
        chain.chainman().LoadExternalBlockFile(file, &pos, &waiting);
    }
    // An entry that holds just a header counts as not stored, and so does a hash missing from the
    // index.
    bool Stored(const CBlock& block)
    {
        const CBlockIndex* entry{chain.Lookup(block.GetHash())};
        return entry != nullptr && (entry->nStatus & BLOCK_HAVE_DATA);
    }

private:
    static void WriteBytes(const fs::path& path, const Bytes& bytes)
    {
        FILE* file{fsbridge::fopen(path, "wb")};
        // An empty vector may have no buffer, and fwrite must not be given a null one.
        if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), file);
        std::fclose(file);
    }
};

std::string Hex(const CBlock& block) { return block.GetHash().ToString(); }
} // namespace

// One file mixes junk, refused sizes, a record that does not decode and a lone header between four
// good blocks. Each good block placed behind an obstacle shows that the scan got past it.
TEST(LoadExternalBlockFile, ScanSkipsJunkAndRefusedSizesAndGoesOnAfterUndecodableRecords)
{
    ImportChain node;
    const CChainParams& params{node.chain.params()};
    // Made on the node's own chain, so their headers are indexed before the import and only the
    // block data is new.
    const std::vector<CBlock> blocks{node.chain.Extend(node.chain.Genesis(), 4)};
    // Out of order, so the scan must first find them: a header that is not in the index.
    const CBlock orphan{node.chain.MakeBlock(node.chain.Lookup(blocks[3].GetHash()))};

    // The junk includes a lone first byte of the message start, so a partial match must be given
    // up without losing the real marker after it.
    Bytes file{0x00, 0x17, params.messageStart[0], 0x42};
    AppendRecord(file, params, blocks[0]);
    // These two bytes begin a message start that breaks off where a complete one follows, so the
    // search has to start afresh at the right byte.
    file.insert(file.end(), {0xff, params.messageStart[0], params.messageStart[1]});
    // Sizes outside 80..4,000,000: the scan goes on one byte after the marker and finds the record right behind.
    AppendMarker(file, params, 79);
    AppendRecord(file, params, blocks[1]);
    AppendMarker(file, params, 4'000'001);
    AppendRecord(file, params, blocks[2]);
    // A header of a known parent whose transactions do not decode.
    const Bytes last_block{Serialized(blocks[3])};
    Bytes damaged{last_block.begin(), last_block.begin() + 80};
    // After the 80 header bytes comes the transaction count: 0xfd announces a two-byte value, here
    // 65535, and a single byte is left for all those transactions.
    damaged.insert(damaged.end(), {0xfd, 0xff, 0xff, 0x01});
    AppendMarker(file, params, static_cast<uint32_t>(damaged.size()));
    // Taken between marker and body, when file.size() is the offset of the body's first byte.
    // Adding the body's 84 bytes gives the offset where the next record's marker starts.
    const size_t damaged_end{file.size() + damaged.size()};
    file.insert(file.end(), damaged.begin(), damaged.end());
    AppendRecord(file, params, blocks[3]);
    // Size 80 is a candidate: a header alone, whose parent is unknown.
    CBlockHeader unknown_parent{orphan};
    // The changed parent also changes the header's hash, so the log check below asks this header
    // for its hash, not `orphan`.
    unknown_parent.hashPrevBlock = TaggedHash(5);
    DataStream header_bytes;
    header_bytes << unknown_parent;
    AppendMarker(file, params, 80);
    for (const std::byte b : header_bytes) file.push_back(std::to_integer<uint8_t>(b));

    LogCapture log;
    node.ImportUserFile(file);
    for (const CBlock& block : blocks) EXPECT_TRUE(node.Stored(block)) << Hex(block);
    // The reported offset is one less than the end of the damaged record. That blocks[3], which
    // starts right at that end, is stored shows that the scan resumed there.
    EXPECT_EQ(log.Count(tinyformat::FormatToString("LoadExternalBlockFile: unexpected data at file offset 0x%x - ", damaged_end - 1)), 1u);
    EXPECT_EQ(log.Count("LoadExternalBlockFile: Out of order block " + unknown_parent.GetHash().ToString()), 1u);
    // Neither the damaged record nor the lone header adds to the count.
    EXPECT_EQ(log.Count("Loaded 4 blocks from external file in "), 1u);
}

// Tests the upper size limit from the accepted side, then files that contain no marker at all.
TEST(LoadExternalBlockFile, LargestSizeIsACandidateAndZerosLoadNothing)
{
    ImportChain node;
    const CChainParams& params{node.chain.params()};
    CBlockHeader header{node.chain.MakeBlock(node.chain.Genesis())};
    header.hashPrevBlock = TaggedHash(6);
    DataStream header_bytes;
    header_bytes << header;
    Bytes file;
    AppendMarker(file, params, 4'000'000);
    for (const std::byte b : header_bytes) file.push_back(std::to_integer<uint8_t>(b));
    // The marker promises 4,000,000 bytes and the header fills 80 of them, so 3,999,920 zeros
    // complete the record.
    file.resize(file.size() + 4'000'000 - 80);
    {
        LogCapture log;
        node.ImportUserFile(file);
        // The line names this header's hash, so the header was read and the size accepted.
        EXPECT_EQ(log.Count("LoadExternalBlockFile: Out of order block " + header.GetHash().ToString()), 1u);
    }
    // Size 0 also takes the branch in WriteBytes that skips fwrite. The capture is made anew in
    // each pass, so each count covers one import.
    for (const size_t size : {size_t{0}, size_t{1000}}) {
        LogCapture log;
        // The parentheses matter: with braces this would be a list of two bytes, `size` and 0.
        node.ImportUserFile(Bytes(size, 0));
        EXPECT_EQ(log.Count("Loaded 0 blocks from external file in "), 1u) << size;
    }
}

TEST(LoadExternalBlockFile, InterruptEndsItWithoutTheFinalLineAndAnUnopenedFileIsFatal)
{
    ImportChain node;
    const std::vector<CBlock> blocks{node.chain.Extend(node.chain.Genesis(), 1)};
    Bytes file;
    AppendRecord(file, node.chain.params(), blocks[0]);
    {
        // Triggered before the import starts, so even the first record must not be stored.
        node.chain.interrupt().Trigger();
        LogCapture log;
        node.ImportUserFile(file);
        // Cleared before the second half, which would otherwise also run under the interrupt.
        node.chain.interrupt().Clear();
        EXPECT_EQ(log.Count("Loaded "), 0u);
        EXPECT_FALSE(node.Stored(blocks[0]));
    }
    AutoFile unopened{nullptr};
    // The null handle must not surface as an exception in the caller; it has to arrive as one
    // fatal error notification.
    node.chain.chainman().LoadExternalBlockFile(unopened);
    const auto fatal{node.chain.notifications().FatalErrors()};
    ASSERT_EQ(fatal.size(), 1u);
    // Searching backwards from position 0 can match only at the start, so this is a prefix check
    // that leaves the rest of the message open.
    EXPECT_EQ(fatal[0].rfind("System error while loading external block file: BufferedFile: file handle is nullptr", 0), 0u) << fatal[0];
}

TEST(LoadExternalBlockFile, OutOfOrderChildWaitsForItsParentInTheSameOrALaterFile)
{
    ImportChain node;
    const CChainParams& params{node.chain.params()};
    // The headers must be unknown to the node: with an indexed parent, the child would be accepted
    // at once and never enter the map.
    const std::vector<CBlock> blocks{node.UnseenBlocks(4)};

    // Child first, parent after it in one file.
    Bytes same_file;
    AppendRecord(same_file, params, blocks[1]);
    AppendRecord(same_file, params, blocks[0]);
    // These tests use files 1 to 3 and leave file 0, where a new chain keeps its genesis block,
    // untouched.
    node.WriteBlockFile(1, same_file);
    std::multimap<uint256, FlatFilePos> waiting;
    {
        LogCapture log;
        node.ReindexBlockFile(1, waiting);
        EXPECT_EQ(log.Count(tinyformat::FormatToString("LoadExternalBlockFile: Processing out of order child %s of %s", Hex(blocks[1]), Hex(blocks[0]))), 1u);
        // The count includes the child, although it is processed from its saved position once the
        // parent is in.
        EXPECT_EQ(log.Count("Loaded 2 blocks from external file in "), 1u);
    }
    EXPECT_TRUE(node.Stored(blocks[1]));
    // An entry leaves the map when its child is processed; one left behind would make the child be
    // tried again.
    EXPECT_TRUE(waiting.empty());

    // The child in one file, its parent in the next, the same map passed to both.
    Bytes child_file, parent_file;
    AppendRecord(child_file, params, blocks[3]);
    AppendRecord(parent_file, params, blocks[2]);
    node.WriteBlockFile(2, child_file);
    node.WriteBlockFile(3, parent_file);
    node.ReindexBlockFile(2, waiting);
    EXPECT_FALSE(node.Stored(blocks[3]));
    // The key is the missing parent's hash, not the child's own.
    EXPECT_EQ(waiting.count(blocks[2].GetHash()), 1u);
    node.ReindexBlockFile(3, waiting);
    EXPECT_TRUE(node.Stored(blocks[3]));
    EXPECT_TRUE(waiting.empty());
    const CBlockIndex* child{node.chain.Lookup(blocks[3].GetHash())};
    // The child was processed while file 3 was being read, but its entry must still point to file
    // 2, where its bytes lie.
    EXPECT_EQ(child->nFile, 2);
}

// The same child-first order as in the reindex test, but a user's file gives no position to come
// back to, so the child is lost even though its parent follows directly.
TEST(LoadExternalBlockFile, WithoutAMapAnOutOfOrderBlockIsDropped)
{
    ImportChain node;
    const std::vector<CBlock> blocks{node.UnseenBlocks(2)};
    const CBlock& child{blocks[1]};
    Bytes file;
    AppendRecord(file, node.chain.params(), child);
    AppendRecord(file, node.chain.params(), blocks[0]);
    LogCapture log;
    node.ImportUserFile(file);
    EXPECT_EQ(log.Count(tinyformat::FormatToString("LoadExternalBlockFile: Out of order block %s, parent %s not known", Hex(child), Hex(blocks[0]))), 1u);
    // Not even the child's header is indexed, so the block has to be offered again later.
    EXPECT_EQ(node.chain.Lookup(child.GetHash()), nullptr);
    EXPECT_TRUE(node.Stored(blocks[0]));
}

// Puts heights 2000 and 2001 in one file: the first is a multiple of a thousand and is logged, the
// second is skipped silently.
TEST(LoadExternalBlockFile, AlreadyStoredBlocksAreLoggedOnlyAtThousands)
{
    ImportChain node;
    const std::vector<CBlock> blocks{node.chain.Extend(node.chain.Genesis(), 2001)};
    Bytes file;
    for (const int height : {2000, 2001}) {
        // blocks[0] has height 1, as genesis is not in the vector, so height 2000 is blocks[1999].
        const CBlock& block{blocks[height - 1]};
        std::lock_guard lock{cs_main};
        // Marked stored: an already stored block is never read again, from the file or the block files.
        node.chain.chainman().m_blockman.LookupBlockIndex(block.GetHash())->nStatus |= BLOCK_HAVE_DATA;
        AppendRecord(file, node.chain.params(), block);
    }
    LogCapture log;
    node.ImportUserFile(file);
    EXPECT_EQ(log.Count(tinyformat::FormatToString("Block Import: already had block %s at height 2000", Hex(blocks[1999]))), 1u);
    // Counting the bare prefix shows that height 2001 added no line of its own.
    EXPECT_EQ(log.Count("Block Import: already had block"), 1u);
    EXPECT_EQ(log.Count("Loaded 0 blocks from external file in "), 1u);
}

// No activation call follows the import, so the tip checked at the end must have been set while
// the file was loading.
TEST(LoadExternalBlockFile, GenesisIntoAnEmptyChainIsActivatedAtOnce)
{
    TestChain chain;
    {
        std::lock_guard lock{cs_main};
        // Takes away the tip, so that the genesis block has something to do when it is read from
        // the file.
        chain.chainstate().m_chain.SetTipIndex(nullptr);
    }
    Bytes file;
    AppendRecord(file, chain.params(), chain.params().genesis);
    TempDir dir;
    const fs::path path{dir.path() / "genesis.dat"};
    {
        FILE* out{fsbridge::fopen(path, "wb")};
        std::fwrite(file.data(), 1, file.size(), out);
        std::fclose(out);
    }
    AutoFile in{fsbridge::fopen(path, "rb")};
    chain.chainman().LoadExternalBlockFile(in);
    std::lock_guard lock{cs_main};
    ASSERT_NE(chain.chainstate().m_chain.Tip(), nullptr);
    EXPECT_EQ(chain.chainstate().m_chain.Tip()->GetBlockHash(), chain.params().genesis.GetHash());
}

TEST(LoadExternalBlockFile, FileWithoutGenesisIntoAFreshChainConnectsTheStoredGenesisFirst)
{
    // As a fresh data directory leaves it: the genesis block stored, no tip yet. The block-index
    // check runs after each accepted block and requires a tip once the index holds more than genesis.
    TestChain chain{CChainParams::RegTestOptions{}, [](ChainstateManager::Options& options) { options.check_block_index = 1; }};
    // A separate chain keeps these headers out of the node's index, so the import itself adds them
    // and the index check runs on them.
    TestChain source;
    {
        std::lock_guard lock{cs_main};
        chain.chainstate().m_chain.SetTipIndex(nullptr);
    }
    const std::vector<CBlock> blocks{source.Extend(source.Genesis(), 3)};
    Bytes file;
    for (const CBlock& block : blocks) AppendRecord(file, chain.params(), block);
    TempDir dir;
    const fs::path path{dir.path() / "import.dat"};
    {
        FILE* out{fsbridge::fopen(path, "wb")};
        std::fwrite(file.data(), 1, file.size(), out);
        std::fclose(out);
    }
    AutoFile in{fsbridge::fopen(path, "rb")};
    chain.chainman().LoadExternalBlockFile(in);
    // The tip is compared after this call, which connects what the import stored.
    ASSERT_TRUE(chain.chainman().ActivateBestChains());
    std::lock_guard lock{cs_main};
    ASSERT_NE(chain.chainstate().m_chain.Tip(), nullptr);
    EXPECT_EQ(chain.chainstate().m_chain.Tip()->GetBlockHash(), blocks.back().GetHash());
}

// Runs the whole reindex path, not a single file load: thirteen records in mixed order must still
// end in the full chain of height 12.
TEST(ImportBlocks, ReindexOfShuffledBlockFilesEndsAtTheChainTip)
{
    TestChain source;
    std::vector<CBlock> blocks{source.params().genesis};
    for (const CBlock& block : source.Extend(source.Genesis(), 12)) blocks.push_back(block);
    // Saved before the shuffle, after which blocks.back() can be any block.
    const uint256 source_tip{blocks.back().GetHash()};
    // A fixed seed repeats the same order on each run with the same standard library.
    std::shuffle(blocks.begin(), blocks.end(), std::mt19937{7});

    // A reindex starts from an empty block index; genesis comes from the file like any block.
    TestChain node{CChainParams::RegTest({}), {}, {}, /*index_genesis=*/false};
    Bytes file;
    for (const CBlock& block : blocks) AppendRecord(file, node.params(), block);
    {
        AutoFile out{node.chainman().m_blockman.OpenBlockFile(FlatFilePos{0, 0})};
        out.write(std::as_bytes(std::span{file}));
    }
    // This flag asks ImportBlocks for a reindex. It must be set again at the end, or the next
    // start would reindex once more.
    node.chainman().m_blockman.m_all_blockfiles_indexed = false;

    node::ChainstateManagerImportTarget target{node.chainman()};
    // The empty list names no user files, so the blocks can come only from block file 0.
    node::ImportBlocks(target, {});
    EXPECT_TRUE(node.chainman().m_blockman.m_all_blockfiles_indexed);
    std::lock_guard lock{cs_main};
    const CBlockIndex* tip{node.chainstate().m_chain.Tip()};
    ASSERT_NE(tip, nullptr);
    EXPECT_EQ(tip->nHeight, 12);
    EXPECT_EQ(tip->GetBlockHash(), source_tip);
    EXPECT_TRUE(node.notifications().FatalErrors().empty());
}

// Six records follow the recorded end: five are whole, three of those are usable, and the sixth is
// cut. Each of the other outcomes is tied to its own log line.
TEST(AddUnrecordedBlocks, AddsTheBlocksAfterTheRecordedEndWhereTheyLieAndLeavesOutWhatItCannotUse)
{
    // Records written after what the file's record accounts for, as a kill leaves them: a child
    // before its parent, a block whose parent is not known, a record whose transactions do not
    // match its header, a grandchild, and a last record cut short by the file's end.
    TestChain chain{CChainParams::RegTestOptions{}, [](ChainstateManager::Options& options) { options.check_block_index = 1; }};
    chain.PrepareActivation();
    TestChain source;
    const CChainParams& params{chain.params()};
    node::BlockManager& blockman{chain.chainman().m_blockman};
    const std::vector<CBlock> blocks{source.Extend(source.Genesis(), 4)};
    CBlock orphan{source.MakeBlock(source.Lookup(blocks[1].GetHash()))};
    orphan.hashPrevBlock = TaggedHash(9);
    // The new parent hash changes the header's hash, so the proof of work is redone. That leaves
    // the unknown parent as the one reason to refuse the block.
    source.Grind(orphan);
    CBlock damaged{source.MakeBlock(source.Lookup(blocks[1].GetHash()))};
    CMutableTransaction changed{*damaged.vtx[0]};
    // One unit less in the first output changes the transaction's hash, so it no longer matches
    // the merkle root in the header, which stays as it was.
    changed.vout[0].nValue -= 1;
    damaged.vtx[0] = MakeTransactionRef(changed);

    // The end of the data as the file's record knows it; whatever lies beyond is unrecorded.
    const unsigned int recorded_end{blockman.BlockFileInfoAt(0).size};
    Bytes file;
    std::map<uint256, unsigned int> data_pos;
    for (const CBlock* block : std::vector<const CBlock*>{&blocks[1], &blocks[0], &orphan, &damaged, &blocks[2], &blocks[3]}) {
        // An entry's data position is that of the block itself, behind 4 bytes of message start
        // and 4 of size. It must be computed before AppendRecord makes `file` longer.
        data_pos[block->GetHash()] = recorded_end + static_cast<unsigned int>(file.size()) + 8;
        AppendRecord(file, params, *block);
    }
    {
        AutoFile out{blockman.OpenBlockFile(FlatFilePos{0, recorded_end})};
        out.write(std::as_bytes(std::span{file}));
    }
    // Ends the file 40 bytes into the last block, in the middle of its 80-byte header, while its
    // marker still promises the full size.
    const unsigned int cut_at{data_pos[blocks[3].GetHash()] + 40};
    fs::resize_file(blockman.BlockFilePath(FlatFilePos{0, 0}), cut_at);

    LogCapture log;
    // blocks[1] lies before its parent blocks[0] and is still counted, so the result does not
    // depend on the order in the file.
    EXPECT_EQ(chain.chainman().AddUnrecordedBlocks(), 3);
    for (const CBlock& block : {blocks[0], blocks[1], blocks[2]}) {
        const CBlockIndex* entry{chain.Lookup(block.GetHash())};
        ASSERT_NE(entry, nullptr) << Hex(block);
        EXPECT_TRUE(entry->nStatus & BLOCK_HAVE_DATA);
        EXPECT_EQ(entry->nFile, 0);
        // The blocks are used where they lie; a second copy would have another position.
        EXPECT_EQ(entry->nDataPos, data_pos[block.GetHash()]);
    }
    EXPECT_EQ(chain.Lookup(orphan.GetHash()), nullptr);
    // Neither stored nor failed: its header may still come with the right transactions.
    EXPECT_EQ(chain.Lookup(damaged.GetHash()), nullptr);
    EXPECT_EQ(chain.Lookup(blocks[3].GetHash()), nullptr);
    EXPECT_EQ(log.Count("1 of those block records are left out: their parent block is not known"), 1u);
    EXPECT_EQ(log.Count(tinyformat::FormatToString("The block record at FlatFilePos(nFile=0, nPos=%u) does not hold a whole block (", data_pos[damaged.GetHash()])), 1u);
    EXPECT_EQ(log.Count("ends in a block record cut short"), 1u);
    // The five found records are the three added ones, the orphan and the damaged one. The cut
    // record is not among them.
    EXPECT_EQ(log.Count("Added 3 blocks stored after the block index was last written (5 block records found)"), 1u);
    EXPECT_TRUE(chain.notifications().FatalErrors().empty());

    // The added blocks connect, and the next block is stored after the last of them, over the cut record.
    ASSERT_TRUE(chain.chainman().ActivateBestChains());
    const CBlock next{chain.MakeBlock(chain.Lookup(blocks[2].GetHash()))};
    ASSERT_TRUE(chain.chainman().ProcessNewBlock(std::make_shared<const CBlock>(next), /*force_processing=*/true, /*min_pow_checked=*/true, nullptr));
    const CBlockIndex* stored{chain.Lookup(next.GetHash())};
    ASSERT_NE(stored, nullptr);
    // The new record starts at the cut record's marker, so its block lands at the same offset, 8
    // bytes further on. Stored any earlier, it would overwrite blocks[2].
    EXPECT_EQ(stored->nDataPos, data_pos[blocks[3].GetHash()]);
    std::lock_guard lock{cs_main};
    EXPECT_EQ(chain.chainstate().m_chain.Tip(), stored);
    // With the cut record overwritten and the new block recorded, a second search finds nothing
    // left to add.
    EXPECT_TRUE(blockman.FindUnrecordedBlocks().empty()) << "everything it added is accounted for";
}

// Blocks on a failed branch are stored but take no part in choosing the chain until the failure is
// lifted. Here blocks[1], at height 2, is invalidated, and the blocks at heights 4 and 5 come from
// the file.
TEST(AddUnrecordedBlocks, BlocksBelowAnInvalidatedBlockAreKeptWithTheMarkAndConnectOnceItIsLifted)
{
    // Killed while the marks were lifted in memory only: the index still fails the branch from block 2,
    // while the files hold block 4 (its header recorded, failed with the branch) and block 5 (unknown).
    TestChain chain{CChainParams::RegTestOptions{}, [](ChainstateManager::Options& options) { options.check_block_index = 1; }};
    chain.PrepareActivation();
    const CChainParams& params{chain.params()};
    node::BlockManager& blockman{chain.chainman().m_blockman};
    std::vector<CBlock> blocks;
    for (int i = 0; i < 3; ++i) {
        // Each block must be processed before the next round, which looks up its index entry as
        // the parent.
        blocks.push_back(chain.MakeBlock(i == 0 ? chain.Genesis() : chain.Lookup(blocks.back().GetHash())));
        ASSERT_TRUE(chain.chainman().ProcessNewBlock(std::make_shared<const CBlock>(blocks.back()), true, true, nullptr));
    }
    blocks.push_back(chain.MakeBlock(chain.Lookup(blocks[2].GetHash())));
    // Indexed before the invalidation, so this header is marked as failed along with the branch.
    chain.IndexHeader(blocks[3]);
    CBlockIndex* const invalidated{chain.Lookup(blocks[1].GetHash())};
    BlockValidationState state;
    ASSERT_TRUE(chain.chainstate().InvalidateBlock(state, invalidated));
    TestChain source;
    // The source learns the four headers so that it can build a fifth block on top, which the node
    // has never seen.
    for (const CBlock& block : blocks) source.IndexHeader(block);
    blocks.push_back(source.MakeBlock(source.Lookup(blocks[3].GetHash())));
    // The lambda holds the lock just for this read. The pointer is compared later to show that
    // adding failed blocks does not move the best header.
    const CBlockIndex* best_header{[&] {
        std::lock_guard lock{cs_main};
        return chain.chainman().m_best_header;
    }()};

    const unsigned int recorded_end{blockman.BlockFileInfoAt(0).size};
    Bytes file;
    AppendRecord(file, params, blocks[3]);
    AppendRecord(file, params, blocks[4]);
    {
        AutoFile out{blockman.OpenBlockFile(FlatFilePos{0, recorded_end})};
        out.write(std::as_bytes(std::span{file}));
    }

    LogCapture log;
    EXPECT_EQ(chain.chainman().AddUnrecordedBlocks(), 2);
    EXPECT_EQ(log.Count("Added 2 blocks stored after the block index was last written (2 block records found)"), 1u);
    {
        std::lock_guard lock{cs_main};
        for (const CBlock& block : {blocks[3], blocks[4]}) {
            const CBlockIndex* entry{chain.Lookup(block.GetHash())};
            ASSERT_NE(entry, nullptr) << Hex(block);
            EXPECT_TRUE(entry->nStatus & BLOCK_HAVE_DATA);
            EXPECT_TRUE(entry->nStatus & BLOCK_FAILED_VALID);
            // A failed block among the candidates could be picked as the next tip. The cast is
            // needed because the set holds non-const pointers.
            EXPECT_FALSE(chain.chainstate().setBlockIndexCandidates.contains(const_cast<CBlockIndex*>(entry)));
        }
        EXPECT_EQ(chain.chainman().m_best_header, best_header);
        EXPECT_EQ(chain.chainstate().m_chain.Tip()->GetBlockHash(), blocks[0].GetHash());
        EXPECT_TRUE(blockman.FindUnrecordedBlocks().empty());
    }

    {
        std::lock_guard lock{cs_main};
        // The marks go first and the best header is worked out after them, so the branch counts
        // again. The lock is released before activation.
        chain.chainstate().ResetBlockFailureFlags(invalidated);
        chain.chainman().RecalculateBestHeader();
    }
    ASSERT_TRUE(chain.chainman().ActivateBestChains());
    std::lock_guard lock{cs_main};
    // Reaching height 5 from height 1 needs the data of both added blocks, so this also shows that
    // their recorded positions can be read.
    EXPECT_EQ(chain.chainstate().m_chain.Tip()->GetBlockHash(), blocks[4].GetHash());
}

// The recovery counterpart of importing into a fresh chain: the three blocks lie in file 0 behind
// the stored genesis block.
TEST(AddUnrecordedBlocks, WithoutAChainTheStoredGenesisIsConnectedFirst)
{
    // Coins never written: the genesis block stored, no tip. The block-index check requires a tip
    // once the index holds more than genesis.
    TestChain chain{CChainParams::RegTestOptions{}, [](ChainstateManager::Options& options) { options.check_block_index = 1; }};
    {
        std::lock_guard lock{cs_main};
        // Fills the candidate set from the index before the tip is dropped, so the stored genesis
        // block is there to be connected.
        chain.chainstate().PopulateBlockIndexCandidates();
        chain.chainstate().m_chain.SetTipIndex(nullptr);
    }
    TestChain source;
    const std::vector<CBlock> blocks{source.Extend(source.Genesis(), 3)};
    node::BlockManager& blockman{chain.chainman().m_blockman};
    Bytes file;
    for (const CBlock& block : blocks) AppendRecord(file, chain.params(), block);
    {
        // Writing starts at the recorded end, so the genesis record before it stays intact.
        AutoFile out{blockman.OpenBlockFile(FlatFilePos{0, blockman.BlockFileInfoAt(0).size})};
        out.write(std::as_bytes(std::span{file}));
    }
    // Genesis was already recorded, so it is connected but not counted as added.
    EXPECT_EQ(chain.chainman().AddUnrecordedBlocks(), 3);
    ASSERT_TRUE(chain.chainman().ActivateBestChains());
    std::lock_guard lock{cs_main};
    ASSERT_NE(chain.chainstate().m_chain.Tip(), nullptr);
    EXPECT_EQ(chain.chainstate().m_chain.Tip()->GetBlockHash(), blocks.back().GetHash());
}
