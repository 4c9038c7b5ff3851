/*
 * Tests how block records are written to numbered files, read back by position, accounted per file
 * and pruned. The fixture owns regtest parameters and a storage directory: Start builds a manager
 * there, Write stores a block under cs_main and returns its position, and reads by position need
 * no lock. A position points at the block's bytes, 8 past the start of its record, because the
 * message start and a four-byte size come first. Many tests go round the manager, checking raw
 * file bytes or planting damaged records, and use the captured log to tell one failure from
 * another.
 */
#include <node/blockstorage.h>

#include <crypto/common.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <streams.h>
#include <test/util/block_storage.h>
#include <test/util/blocktree.h>
#include <test/util/error_text.h>
#include <test/util/file_helpers.h>
#include <test/util/hexbytes.h>
#include <test/util/log_capture.h>
#include <tx_ser_params.h>
#include <uint256.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using node::BlockfileType;
using node::BlockManager;
using node::CBlockFileInfo;
using node::ReadRawError;

namespace {

constexpr uint32_t T0{1'700'000'000};

// gtest constructs a new fixture for each test, so a file number, a cursor or the full-disk flag
// set by one test is not seen by the next.
class BlockStorage : public ::testing::Test
{
protected:
    // Must stay declared before m_storage, whose initializer dereferences it: members are built in
    // declaration order.
    std::unique_ptr<const CChainParams> m_params{CChainParams::RegTest({})};
    TestBlockStorage m_storage{*m_params};

    // Builds a manager on the fixture's directory, with the free-space check replaced by one that
    // answers from m_disk_full. With fast_prune the file limit is much lower, so a few blocks are
    // enough to fill several files.
    BlockManager& Start(bool fast_prune = false)
    {
        BlockManager::Options options{m_storage.MakeOptions()};
        options.fast_prune = fast_prune;
        // The flag is read at each check, not once at Start, so a test can let the first writes
        // succeed and fill the disk afterwards. The path and the byte count asked for are ignored.
        options.disk_space_check = [this](const fs::path&, uint64_t) { return !m_disk_full.load(); };
        return m_storage.Reset(options);
    }
    // The size is that of the block's whole serialization with witness, without the 8-byte record
    // header: Block(300) takes 308 bytes in a file.
    CBlock Block(size_t size, uint32_t tag = 0, uint32_t time = T0) const { return MakeTestBlock(m_params->consensus, time, size, tag); }
    // Holds cs_main for the write alone and releases it before returning, so a test can go on to
    // read without the lock. A failed write shows as a null position, not as an exception or a
    // test failure, so tests that expect success compare the result.
    FlatFilePos Write(BlockManager& manager, const CBlock& block, int height)
    {
        std::lock_guard lock{cs_main};
        return manager.WriteBlock(block, height);
    }
    fs::path BlockFile(int n) const { return m_storage.dir() / tinyformat::FormatToString("blk%05u.dat", n); }
    fs::path UndoFile(int n) const { return m_storage.dir() / tinyformat::FormatToString("rev%05u.dat", n); }
    /** Writes a record (message start, LE32 size, payload) masked like the manager's own files. */
    void WriteMaskedFile(const BlockManager& manager, int n, const MessageStartChars& start, uint32_t size, std::vector<unsigned char> payload) const
    {
        // The size field comes from the argument and not from the payload's length, so a caller
        // can declare 100 bytes and supply 3. The record starts at offset 0 of the file, which
        // puts its payload at position 8.
        std::vector<unsigned char> bytes(start.begin(), start.end());
        // Lowest byte first: 0x2000001 becomes 01 00 00 02.
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<unsigned char>(size >> (8 * i)));
        bytes.insert(bytes.end(), payload.begin(), payload.end());
        std::span<std::byte> raw{reinterpret_cast<std::byte*>(bytes.data()), bytes.size()};
        // Masks header and payload together, in place. The offset 0 must match where the bytes
        // will lie in the file, since the key position depends on the file offset.
        manager.BlocksObfuscation().Apply(raw, 0);
        // ASSERT_TRUE returns from this helper only; the calling test runs on, although already
        // marked as failed.
        ASSERT_TRUE(WriteRaw(BlockFile(n), std::string(bytes.begin(), bytes.end())));
    }

    std::atomic<bool> m_disk_full{false};
};

// The byte form that a record holds after its header, witness data included. Tests compare it with
// raw file contents and with what ReadRawBlock returns.
std::vector<std::byte> Serialized(const CBlock& block)
{
    DataStream ds;
    ds << TX_SER_WITH_WITNESS(block);
    return {ds.begin(), ds.end()};
}

std::vector<std::string> DirectoryNames(const fs::path& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator{dir}) names.push_back(entry.path().filename().native());
    // A directory iterator gives entries in no fixed order, so two listings can be compared only
    // once sorted.
    std::sort(names.begin(), names.end());
    return names;
}

// Each case fills a directory, constructs a manager on it and checks which key results, or that
// construction fails. A stored key is used whenever it can be read in full and the options do not
// contradict it. Without one, a random key is chosen only if the option is on and the directory
// holds nothing but dot-files, because blocks already on disk would come out as garbage under a
// newly drawn key.
TEST_F(BlockStorage, BlocksDirectoryKeyIsChosenOnceAndStoredDurably)
{
    const std::string stored_key{"\x01\x02\x03\x04\x05\x06\x07\x08", 8};
    const std::string zero_key(8, '\0');
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files; // name, contents; "/" ending: directory
        bool blocks_xor;
        const char* error;        // nullptr: construction succeeds
        const char* expected_key; // nullptr: a random non-zero key
    };
    const Case cases[]{
        {"only dot-files, random key", {{".lock", ""}}, true, nullptr, nullptr},
        {"only dot-files, key disabled", {{".lock", ""}}, false, nullptr, "0000000000000000"},
        {"block file without key file", {{"blk00000.dat", "x"}}, true, nullptr, "0000000000000000"},
        {"a dot-directory is no dot-file", {{".cache/", ""}}, true, nullptr, "0000000000000000"},
        {"stored key wins", {{".lock", ""}, {"xor.dat", stored_key}}, true, nullptr, "0102030405060708"},
        {"extra bytes are ignored", {{"xor.dat", stored_key + "zz"}}, true, nullptr, "0102030405060708"},
        {"stored zero key, key disabled", {{"xor.dat", zero_key}}, false, nullptr, "0000000000000000"},
        {"stored random key cannot be disabled", {{"xor.dat", stored_key}}, false,
         "The blocksdir XOR-key can not be disabled when a random key was already stored! Stored key: '0102030405060708', stored path: '%s'.", nullptr},
        {"short key file", {{"xor.dat", "\x01\x02\x03\x04\x05"}}, true, "AutoFile::read: end of file", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case needs a directory without a key file from the case before, so it gets a
        // storage of its own instead of the fixture's.
        TestBlockStorage storage{*m_params};
        for (const auto& [name, contents] : c.files) {
            if (name.ends_with('/')) {
                fs::create_directories(storage.dir() / fs::PathFromUtf8String(name));
            } else {
                ASSERT_TRUE(WriteRaw(storage.dir() / fs::PathFromUtf8String(name), contents));
            }
        }
        // Taken before Reset, as construction may add the key file; both the failure check and the
        // new-file check compare against this list.
        const std::vector<std::string> names_before{DirectoryNames(storage.dir())};
        BlockManager::Options options{storage.MakeOptions()};
        options.blocks_xor = c.blocks_xor;
        // The capture has to start before Reset, since the key is logged during construction.
        LogCapture log;
        if (c.error != nullptr) {
            const std::string xor_path{fs::PathToUtf8String(storage.dir() / "xor.dat")};
            std::string expected{c.error};
            // The storage path is known only at run time, so it is put in here by hand. An
            // expected text without the placeholder, such as the end-of-file one, stays as it is.
            if (const size_t at{expected.find("%s")}; at != std::string::npos) expected.replace(at, 2, xor_path);
            EXPECT_EQ(ErrorText([&] { storage.Reset(options); }), expected);
            // A refused construction must leave the directory as it found it, with no new key or
            // temporary file.
            EXPECT_EQ(DirectoryNames(storage.dir()), names_before);
            continue;
        }
        const BlockManager& manager{storage.Reset(options)};
        const std::string key_hex{manager.BlocksObfuscation().HexKey()};
        if (c.expected_key != nullptr) {
            EXPECT_EQ(key_hex, c.expected_key);
        } else {
            EXPECT_NE(key_hex, "0000000000000000");
        }
        // Exactly the 8 raw key bytes, and no temporary file left beside it.
        const std::string stored{ReadRaw(storage.dir() / "xor.dat")};
        // Cut to 8 bytes because the case with extra bytes leaves a 10-byte file, of which the
        // first 8 are the key.
        EXPECT_EQ(ToHexText(stored.substr(0, 8)), key_hex);
        // The exact size and listing are checked only when construction created the key file. One
        // supplied by the case may be longer and is left alone.
        if (std::find(names_before.begin(), names_before.end(), "xor.dat") == names_before.end()) {
            EXPECT_EQ(stored.size(), 8u);
            std::vector<std::string> expected_names{names_before};
            expected_names.push_back("xor.dat");
            std::sort(expected_names.begin(), expected_names.end());
            EXPECT_EQ(DirectoryNames(storage.dir()), expected_names);
        }
        EXPECT_EQ(log.Count(tinyformat::FormatToString("Using obfuscation key for blocksdir *.dat files (%s): '%s'\n",
                                                       fs::PathToUtf8String(storage.dir()), key_hex)),
                  1u);
    }
}

// Compares the file with a record built by hand, then reads the block back whole and in parts.
// Since the mask depends on the file offset, a part can be unmasked without reading what comes
// before it.
TEST_F(BlockStorage, RecordsAreMaskedByFileOffsetAndReadBackInParts)
{
    BlockManager& manager{Start()};
    const CBlock block{Block(300)};
    const FlatFilePos pos{Write(manager, block, 0)};
    EXPECT_EQ(pos, (FlatFilePos{0, 8}));

    const std::vector<std::byte> payload{Serialized(block)};
    const size_t n{payload.size()};
    ASSERT_EQ(n, 300u);
    std::vector<unsigned char> plain(m_params->messageStart.begin(), m_params->messageStart.end());
    for (int i = 0; i < 4; ++i) plain.push_back(static_cast<unsigned char>(n >> (8 * i)));
    for (std::byte b : payload) plain.push_back(static_cast<unsigned char>(b));

    const std::string stored{ReadRaw(BlockFile(0))};
    // The file may be longer than the record, since space is reserved in chunks.
    ASSERT_GE(stored.size(), plain.size());
    const std::vector<unsigned char> key{HexBytes(manager.BlocksObfuscation().HexKey())};
    ASSERT_NE(key, std::vector<unsigned char>(8, 0));
    for (size_t i = 0; i < plain.size(); ++i) {
        // Offset i uses key byte i modulo 8, counted from the start of the file, and the header is
        // masked like the payload.
        ASSERT_EQ(static_cast<unsigned char>(stored[i]), plain[i] ^ key[i % 8]) << "offset " << i;
    }
    // The same rule with its numbers written out: offset 13 is byte 5 of the payload, and 13
    // modulo 8 selects key byte 5.
    EXPECT_EQ(static_cast<unsigned char>(stored[13]), plain[13] ^ key[5]);

    const auto whole{manager.ReadRawBlock(pos)};
    ASSERT_TRUE(whole);
    EXPECT_EQ(*whole, payload);

    struct Part {
        size_t offset, length;
        bool in_range;
    };
    // A part must be non-empty and end within the block. With n = 300, {299, 1} is the last byte
    // and {1, 300} ends one byte too far. In the last entry offset plus length wraps round to 1,
    // so a check on the bare sum would accept it.
    const Part parts[]{
        {0, n, true}, {n - 1, 1, true}, {17, 40, true}, {0, 0, false}, {n, 1, false}, {1, n, false}, {std::numeric_limits<size_t>::max(), 2, false},
    };
    LogCapture log;
    for (const Part& p : parts) {
        const auto got{manager.ReadRawBlock(pos, std::pair{p.offset, p.length})};
        ASSERT_EQ(got.has_value(), p.in_range) << p.offset << "," << p.length;
        if (p.in_range) {
            EXPECT_EQ(*got, std::vector<std::byte>(payload.begin() + p.offset, payload.begin() + p.offset + p.length));
        } else {
            EXPECT_EQ(got.error(), ReadRawError::PartOutOfRange);
        }
    }
    // A part out of range is the caller's mistake, reported by the error value without a log line.
    // The streamed front() is evaluated only if the expectation fails, so it is not called on an
    // empty list.
    EXPECT_TRUE(log.lines().empty()) << log.lines().front();
}

/** A block of `count` small transactions, every other one with a witness, as the write path sees them. */
CBlock BlockOfSmallTransactions(const CBlock& base, size_t count)
{
    // Only the transaction list grows; the header stays that of the base block. That is enough for
    // comparing bytes, which is all the caller does with these blocks.
    CBlock block{base};
    for (size_t i{0}; i < count; ++i) {
        CMutableTransaction tx;
        tx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256{}), static_cast<uint32_t>(i)}, CScript() << OP_TRUE);
        // Odd indexes get two witness items of 72 and 33 bytes, so serializations with and without
        // witness alternate within one block. With a count of 1 only index 0 exists, and no
        // witness is added.
        if (i % 2 == 1) tx.vin[0].scriptWitness.stack = {std::vector<unsigned char>(72, 0x30), std::vector<unsigned char>(33, 0x02)};
        tx.vout.emplace_back(static_cast<CAmount>(i), CScript() << OP_DUP << std::vector<unsigned char>(20, static_cast<unsigned char>(i)));
        block.vtx.push_back(MakeTransactionRef(std::move(tx)));
    }
    return block;
}

/**
 * Sizes at each width of their length prefix: a legacy transaction with a 253-byte signature script
 * and a 65,536-byte output script, one of 253 inputs whose witnesses are empty but for one 253-byte
 * item, one without outputs, and with `large_item` a witness item that outgrows the write buffer.
 */
CBlock BlockOfEdgeTransactions(const CBlock& base, size_t large_item)
{
    // Length prefixes take one byte up to 252, three bytes from 253 and five from 65,536. The
    // sizes used here are the first values of the wider forms, where an error in choosing the
    // width would show.
    CBlock block{base};
    CMutableTransaction legacy;
    legacy.version = 1;
    legacy.nLockTime = 0xfffffffe;
    uint256 prev;
    prev.data()[0] = 1;
    CScript signature, output;
    signature.assign(253, OP_NOP);
    output.assign(65'536, OP_TRUE);
    // Four different bytes in the sequence number reveal a wrong byte order, which a value such as
    // 0xffffffff would hide.
    legacy.vin.emplace_back(COutPoint{Txid::FromUint256(prev), 7}, signature, 0x01020304);
    // The amount -1 is no valid payment, but it must still be written as eight 0xff bytes:
    // serialization does not judge values.
    legacy.vout.emplace_back(-1, output);
    block.vtx.push_back(MakeTransactionRef(std::move(legacy)));
    CMutableTransaction wide;
    for (uint32_t i{0}; i < 253; ++i) wide.vin.emplace_back(COutPoint{Txid::FromUint256(uint256{}), i}, CScript{});
    // One non-empty witness puts the whole transaction into the witness form, in which the other
    // 252 inputs each write a zero item count. The second item here is empty and still needs its
    // own length byte.
    wide.vin[100].scriptWitness.stack = {std::vector<unsigned char>(253, 0x01), {}};
    wide.vout.emplace_back(5, CScript{});
    block.vtx.push_back(MakeTransactionRef(std::move(wide)));
    CMutableTransaction no_outputs;
    // One input with one witness item and an output count of zero. The caller passes 1 byte for
    // the small variant and 3,000,000 for the one that makes the buffer grow.
    no_outputs.vin.emplace_back(COutPoint{Txid::FromUint256(uint256{}), 0}, CScript() << OP_TRUE);
    no_outputs.vin[0].scriptWitness.stack = {std::vector<unsigned char>(large_item, 0x5a)};
    block.vtx.push_back(MakeTransactionRef(std::move(no_outputs)));
    return block;
}

// Writes six blocks of very different sizes through one manager, then unmasks each record from the
// raw file and compares it with an independent serialization. Bytes left over from an earlier,
// larger record would show up as a difference.
TEST_F(BlockStorage, WrittenRecordsAreTheBlocksSerializationWhateverTheBufferHeldBefore)
{
    BlockManager& manager{Start()};
    // Large first, so later records are written over stale bytes of the reused buffer; then one
    // that makes the buffer grow in the middle of a transaction.
    const CBlock blocks[]{Block(200'000, 1), BlockOfSmallTransactions(Block(300, 2), 1'500), Block(300, 3), BlockOfSmallTransactions(Block(300, 4), 1),
                          BlockOfEdgeTransactions(Block(300, 5), 1), BlockOfEdgeTransactions(Block(300, 6), 3'000'000)};
    std::vector<FlatFilePos> positions;
    for (size_t i{0}; i < std::size(blocks); ++i) positions.push_back(Write(manager, blocks[i], static_cast<int>(i)));

    const std::string stored{ReadRaw(BlockFile(0))};
    const std::vector<unsigned char> key{HexBytes(manager.BlocksObfuscation().HexKey())};
    for (size_t i{0}; i < std::size(blocks); ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(positions[i].nFile, 0);
        const std::vector<std::byte> payload{Serialized(blocks[i])};
        std::vector<unsigned char> plain(m_params->messageStart.begin(), m_params->messageStart.end());
        for (int b = 0; b < 4; ++b) plain.push_back(static_cast<unsigned char>(payload.size() >> (8 * b)));
        for (std::byte b : payload) plain.push_back(static_cast<unsigned char>(b));
        // The position points past the header, so the record itself begins 8 bytes earlier.
        const size_t start{positions[i].nPos - 8u};
        ASSERT_LE(start + plain.size(), stored.size());
        std::vector<unsigned char> unmasked(plain.size());
        // The key index follows the offset in the file, not in the record: a record starting at
        // offset 308 would begin with key byte 4. Indexing by j alone would be right only for
        // records that start at a multiple of 8.
        for (size_t j{0}; j < plain.size(); ++j) unmasked[j] = static_cast<unsigned char>(stored[start + j]) ^ key[(start + j) % 8];
        EXPECT_EQ(unmasked, plain);
    }
}

// Plants records that are wrong in one way each and checks that every failure gives the same error
// value and its own log line, which is what tells the causes apart.
TEST_F(BlockStorage, UnreadableRecordsFailWithTheirReasonAndNeverThrow)
{
    BlockManager& manager{Start()};
    const MessageStartChars& start{m_params->messageStart};
    WriteMaskedFile(manager, 1, MessageStartChars{0xde, 0xad, 0xbe, 0xef}, 5, {1, 2, 3, 4, 5});
    // Declares 33,554,433 bytes, one more than the limit, but holds 3. The expected message names
    // the size and not the end of the file, so the size must be checked before the payload is
    // read.
    WriteMaskedFile(manager, 2, start, 0x2000001, {1, 2, 3});
    WriteMaskedFile(manager, 3, start, 100, {1, 2, 3});
    const std::string start_hex{ToHexText(start)};
    struct Case {
        FlatFilePos pos;
        std::string line;
    };
    // Positions below 8 leave no room for a header and fail before a file is opened, the null
    // position among them. File 9 does not exist. File 3 is 11 bytes long: at position 8 the
    // payload ends early, and at 200 even the header lies beyond the end.
    const Case cases[]{
        {{0, 7}, "Failed for FlatFilePos(nFile=0, nPos=7) while reading raw block storage header"},
        {{}, "Failed for FlatFilePos(nFile=-1, nPos=0) while reading raw block storage header"},
        {{9, 8}, "OpenBlockFile failed for FlatFilePos(nFile=9, nPos=8) while reading raw block"},
        {{1, 8}, "Block magic mismatch for FlatFilePos(nFile=1, nPos=8): deadbeef versus expected " + start_hex + " while reading raw block"},
        {{2, 8}, "Block data is larger than maximum deserialization size for FlatFilePos(nFile=2, nPos=8): 33554433 versus 33554432 while reading raw block"},
        {{3, 8}, "Read from block file failed: AutoFile::read: end of file for FlatFilePos(nFile=3, nPos=8) while reading raw block"},
        {{3, 200}, "Read from block file failed: AutoFile::read: end of file for FlatFilePos(nFile=3, nPos=200) while reading raw block"},
    };
    for (const Case& c : cases) {
        LogCapture log;
        const auto got{manager.ReadRawBlock(c.pos)};
        ASSERT_FALSE(got.has_value()) << c.line;
        EXPECT_EQ(got.error(), ReadRawError::ReadFailed);
        EXPECT_EQ(log.Count(c.line), 1u) << c.line;
    }
}

TEST_F(BlockStorage, BlockFilesOfOtherKindsReadAsMissingAndMovedFilesThroughALink)
{
    BlockManager& manager{Start()};
    const CBlock block{Block(300)};
    ASSERT_EQ(Write(manager, block, 0), (FlatFilePos{0, 8}));
    // A file moved to another disk with a link left in its place reads as before.
    const fs::path moved{m_storage.dir().parent_path() / "other-disk-blk00000.dat"};
    // ReadBlock resolves the link and finds a regular file behind it, so the move does not matter.
    // File 2 further down is also a link, but it leads to a device and is refused.
    fs::rename(BlockFile(0), moved);
    fs::create_symlink(moved, BlockFile(0));
    CBlock read;
    EXPECT_TRUE(manager.ReadBlock(read, FlatFilePos{0, 8}, std::nullopt));
    EXPECT_EQ(read.GetHash(), block.GetHash());

    // Opening a FIFO for reading normally blocks until a writer appears, so without a check of the
    // file's kind the test would hang here.
    ASSERT_EQ(::mkfifo(BlockFile(1).c_str(), 0600), 0);
    fs::create_symlink("/dev/null", BlockFile(2));
    fs::create_directories(BlockFile(3));
    struct Case {
        int file;
        const char* reason;
    };
    // Each fails at once, as a missing file does, instead of waiting on a FIFO or reading a device.
    for (const Case& c : {Case{1, "it is not a regular file"}, Case{2, "it is not a regular file"}, Case{3, "it is a directory"}, Case{9, nullptr}}) {
        SCOPED_TRACE(c.file);
        LogCapture log;
        const FlatFilePos pos{c.file, 8};
        EXPECT_FALSE(manager.ReadRawBlock(pos).has_value());
        EXPECT_FALSE(manager.ReadBlock(read, pos, std::nullopt));
        // Twice, because the raw read and the decoding read each try to open the file and each log
        // the failure.
        EXPECT_EQ(log.Count(tinyformat::FormatToString("OpenBlockFile failed for FlatFilePos(nFile=%d, nPos=8) while reading raw block", c.file)), 2u);
        const std::string open_line{"Unable to open file " + fs::PathToUtf8String(BlockFile(c.file))};
        // File 9 is simply missing and has no reason after its path; the others must name theirs.
        EXPECT_EQ(log.Count(c.reason ? open_line + ": " + c.reason : open_line), 2u);
    }
}

// Reads a file several times, prunes it, then puts another file under the same name. A descriptor
// kept from the earlier reads would both hold on to the disk space and return the old block.
TEST_F(BlockStorage, PruningLetsGoOfAFileReadBeforeAndItsNameIsReadAnew)
{
    BlockManager& manager{Start()};
    const CBlock block{Block(300)};
    const FlatFilePos pos{Write(manager, block, 0)};
    for (int read{0}; read < 3; ++read) ASSERT_TRUE(manager.ReadRawBlock(pos).has_value());
    manager.UnlinkPrunedFiles({0});
    EXPECT_FALSE(fs::exists(BlockFile(0)));
    // Linux shows an open descriptor on an unlinked file with this suffix, and the space is
    // released only after the last such descriptor is closed.
    EXPECT_TRUE(DescriptorsOpenOn(fs::PathFromUtf8String(fs::PathToUtf8String(BlockFile(0)) + " (deleted)")).empty()) << "the removed file's space is freed at once";
    WriteMaskedFile(manager, 0, m_params->messageStart, 5, {1, 2, 3, 4, 5});
    const auto again{manager.ReadRawBlock(FlatFilePos{0, 8})};
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, (std::vector<std::byte>{std::byte{1}, std::byte{2}, std::byte{3}, std::byte{4}, std::byte{5}}));
}

// Covers a read that lands between the moment the pruner drops its descriptors and the unlink. The
// descriptor that this read opens must not outlive the pruning either.
TEST_F(BlockStorage, PruningFreesAFileThatAReadOpenedWhileItWasBeingRemoved)
{
    BlockManager& manager{Start()};
    const FlatFilePos pos{Write(manager, Block(300), 0)};
    const fs::path file{BlockFile(0)};
    // Another program's brief exclusive flock holds the removal in its guard's retries, after the
    // descriptors were let go and before the unlink: a read then opens the file anew.
    const int other{::open(file.c_str(), O_RDONLY | O_CLOEXEC)};
    ASSERT_NE(other, -1);
    // A flock belongs to the open file description, so this one conflicts with the pruner's even
    // within one process. It is held until the descriptor is closed below.
    ASSERT_EQ(::flock(other, LOCK_EX), 0);
    std::thread pruner{[&] { manager.UnlinkPrunedFiles({0}); }};
    // Two descriptors on the file mean that the pruner has opened it beside the one held here. The
    // deadline keeps the test from spinning forever if that does not happen.
    const auto deadline{std::chrono::steady_clock::now() + std::chrono::seconds{10}};
    while (DescriptorsOpenOn(file).size() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    // The result is stored and checked after the join. A failed ASSERT before it would return
    // while the thread is still joinable, and destroying such a thread ends the program.
    const bool read{manager.ReadRawBlock(pos).has_value()};
    ::close(other);
    pruner.join();
    EXPECT_TRUE(read);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(DescriptorsOpenOn(fs::PathFromUtf8String(fs::PathToUtf8String(file) + " (deleted)")).empty()) << "the removed file's space is freed";
}

// Reading checks more than writing does: a block whose header lacks proof of work is stored
// without complaint and refused when read. The table covers the hash, the proof of work and the
// decoding; the end repeats the read through an index entry.
TEST_F(BlockStorage, ReadBlockChecksHashProofOfWorkAndDecoding)
{
    BlockManager& manager{Start()};
    const CBlock good{Block(200, 1)};
    const FlatFilePos good_pos{Write(manager, good, 1)};

    // Raises the nonce until the hash no longer meets the target, as an arbitrary nonce might meet
    // it by chance.
    CBlock bad_pow{Block(200, 2)};
    while (CheckProofOfWork(bad_pow.GetHash(), bad_pow.nBits, m_params->consensus)) ++bad_pow.nNonce;
    const FlatFilePos bad_pow_pos{Write(manager, bad_pow, 2)};

    // The record itself is well formed, so the raw read succeeds. Its 5 bytes are too few for a
    // block header, which makes the decoding fail.
    WriteMaskedFile(manager, 5, m_params->messageStart, 5, {1, 2, 3, 4, 5});
    const FlatFilePos garbage_pos{5, 8};

    uint256 other_hash{good.GetHash()};
    // A single flipped bit is enough: the hashes must match in full.
    other_hash.data()[0] ^= 1;

    struct Case {
        const char* name;
        FlatFilePos pos;
        std::optional<uint256> expected_hash;
        std::string line; // empty: succeeds
    };
    const Case cases[]{
        {"matching hash", good_pos, good.GetHash(), ""},
        {"no hash to compare", good_pos, std::nullopt, ""},
        {"another hash", good_pos, other_hash,
         tinyformat::FormatToString("GetHash() doesn't match index at %s while reading block (%s != %s)", good_pos.ToString(), good.GetHash().ToString(), other_hash.ToString())},
        {"header fails proof of work", bad_pow_pos, std::nullopt, "Errors in block header at " + bad_pow_pos.ToString() + " while reading block"},
        {"undecodable", garbage_pos, std::nullopt, "Deserialize or I/O error - SpanReader::read(): end of data at FlatFilePos(nFile=5, nPos=8) while reading block"},
    };
    for (const Case& c : cases) {
        LogCapture log;
        CBlock read;
        // An empty line in the table stands for success, so one comparison covers both outcomes.
        EXPECT_EQ(manager.ReadBlock(read, c.pos, c.expected_hash), c.line.empty()) << c.name;
        if (c.line.empty()) {
            EXPECT_EQ(read.GetHash(), good.GetHash()) << c.name;
            EXPECT_EQ(Serialized(read), Serialized(good)) << c.name;
        } else {
            EXPECT_EQ(log.Count(c.line), 1u) << c.name;
        }
    }

    // By index entry: only an entry that has data is read, and under its own hash.
    std::lock_guard lock{cs_main};
    const uint256 hash{good.GetHash()};
    CBlockIndex& entry{manager.m_block_index[hash]};
    // Points at the key stored in the map, as the entry holds a pointer to its hash and not a
    // copy.
    entry.phashBlock = &manager.m_block_index.find(hash)->first;
    entry.nFile = good_pos.nFile;
    entry.nDataPos = good_pos.nPos;
    LogCapture log;
    CBlock read;
    // File and offset are already set, yet the status lacks BLOCK_HAVE_DATA, so the entry yields
    // the null position and the read fails on it.
    EXPECT_FALSE(manager.ReadBlock(read, entry));
    EXPECT_EQ(log.Count("Failed for FlatFilePos(nFile=-1, nPos=0) while reading raw block storage header"), 1u);
    entry.nStatus = BLOCK_HAVE_DATA;
    EXPECT_TRUE(manager.ReadBlock(read, entry));
    EXPECT_EQ(read.GetHash(), hash);
}

// Writes the same block through two managers whose parameters differ only in signetBlocks. The
// block has no solution, so the signet read refuses it while the regtest read accepts it. The
// genesis block is exempt.
TEST_F(BlockStorage, SignetSolutionIsAskedOnlyWhenTheChainRequiresIt)
{
    CChainParams signet_params{*m_params};
    signet_params.consensus.signetBlocks = true;
    TestBlockStorage signet_storage{signet_params};
    BlockManager& signet{signet_storage.Reset(signet_storage.MakeOptions())};
    BlockManager& regtest{Start()};

    const CBlock block{Block(200, 7)};
    FlatFilePos signet_pos, regtest_pos, genesis_pos;
    {
        std::lock_guard lock{cs_main};
        signet_pos = signet.WriteBlock(block, 1);
        // The genesis record follows the 200-byte block, so its position is 8 + 200 + 8 = 216.
        genesis_pos = signet.WriteBlock(m_params->genesis, 0);
        regtest_pos = regtest.WriteBlock(block, 1);
    }
    LogCapture log;
    CBlock read;
    EXPECT_TRUE(regtest.ReadBlock(read, regtest_pos, block.GetHash()));
    EXPECT_FALSE(signet.ReadBlock(read, signet_pos, block.GetHash()));
    EXPECT_EQ(log.Count("Errors in block solution at FlatFilePos(nFile=0, nPos=8) while reading block"), 1u);
    EXPECT_TRUE(signet.ReadBlock(read, genesis_pos, m_params->genesis.GetHash()));
    // Still one: the count matches part of a line, and reading the genesis block added none.
    EXPECT_EQ(log.Count("Errors in block solution"), 1u);
}

// The limit is exclusive: a file may be filled to one byte below it, and a record that would reach
// it exactly goes to the next file.
TEST_F(BlockStorage, RecordsMoveOnWhenTheyWouldReachTheFileLimit)
{
    BlockManager& manager{Start()};
    const CBlock block{Block(200)};
    // Account a block ending 1000 bytes below the limit, as a reindex would.
    {
        std::lock_guard lock{cs_main};
        // The position is where the block's data starts, so the recorded size becomes that offset
        // plus 200, which is the limit less 1000.
        manager.AccountBlockInFile(block, 1, FlatFilePos{0, node::MAX_BLOCKFILE_SIZE - 1000 - 200});
    }
    ASSERT_EQ(manager.BlockFileInfoAt(0).size, node::MAX_BLOCKFILE_SIZE - 1000);
    std::lock_guard lock{cs_main};
    // 999 bytes end one byte below the limit, so they still fit. The returned position is the
    // start of the reserved space, before any header is added.
    EXPECT_EQ(manager.FindNextBlockPos(999, 2, T0), (FlatFilePos{0, node::MAX_BLOCKFILE_SIZE - 1000}));
    // Now used up to one byte below the limit: a record of 1 byte would reach it exactly.
    EXPECT_EQ(manager.FindNextBlockPos(1, 3, T0), (FlatFilePos{1, 0}));
    EXPECT_EQ(manager.BlockFileInfoAt(0).size, node::MAX_BLOCKFILE_SIZE - 1);
    EXPECT_EQ(fs::file_size(BlockFile(0)), node::MAX_BLOCKFILE_SIZE - 1) << "the file left is cut to its used size";
}

// With its header the large record is exactly as long as the limit, which the usual rule would
// refuse in every file. It is accepted as the sole record of an empty file; a file that already
// holds something is left first.
TEST_F(BlockStorage, FastPruneGivesALargeRecordAFileOfItsOwn)
{
    BlockManager& manager{Start(/*fast_prune=*/true)};
    const CBlock large{Block(node::MAX_BLOCKFILE_SIZE_FAST_PRUNE - 8, 1)};
    // Into an empty file it goes at once.
    EXPECT_EQ(Write(manager, large, 1), (FlatFilePos{0, 8}));
    EXPECT_EQ(Write(manager, Block(300, 2), 2), (FlatFilePos{1, 8}));
    EXPECT_EQ(Write(manager, large, 3), (FlatFilePos{2, 8}));
    EXPECT_EQ(Write(manager, Block(300, 3), 4), (FlatFilePos{3, 8}));
    for (int file : {0, 2}) {
        const CBlockFileInfo info{manager.BlockFileInfoAt(file)};
        EXPECT_EQ(info.blocks, 1u) << file;
        EXPECT_EQ(info.size, node::MAX_BLOCKFILE_SIZE_FAST_PRUNE) << file;
        EXPECT_EQ(fs::file_size(BlockFile(file)), node::MAX_BLOCKFILE_SIZE_FAST_PRUNE) << file;
    }
}

// Undo data may be written later than the block it belongs to. A file's undo part is therefore cut
// together with it only if the cursor's undo height has reached the file's highest block;
// otherwise more undo data is still to come.
TEST_F(BlockStorage, LeavingAFileFinalizesItsUndoFileOnlyWhenUndoCaughtUp)
{
    LogCategoryOn category{KXLog::BLOCKSTORAGE};
    BlockManager& manager{Start(/*fast_prune=*/true)};
    const CBlock large{Block(0x9000, 1)};
    LogCapture log;
    // File 0 ends at height 0, where the undo cursor stands: its undo file is finalized with it.
    ASSERT_EQ(Write(manager, large, 0).nFile, 0);
    // Taken before the next write, because the log line expected below quotes the record as it
    // stood when the file was left.
    const std::string file0_text{manager.BlockFileInfoAt(0).ToString()};
    ASSERT_EQ(Write(manager, large, 1).nFile, 1);
    EXPECT_EQ(log.Count("Leaving block file 0: " + file0_text + " (onto 1) (height 1)\n"), 1u);
    // 0x9000 bytes of block and 8 of header: the space reserved beyond them is cut off.
    EXPECT_EQ(fs::file_size(BlockFile(0)), 0x9008u);
    ASSERT_TRUE(fs::exists(UndoFile(0)));
    // No undo data was written, so finalizing leaves an empty file. Its existence is the sign that
    // the step ran, and its absence for file 1 that it did not.
    EXPECT_EQ(fs::file_size(UndoFile(0)), 0u);
    // File 1 ends at height 1, above the fresh cursor's undo height 0: its undo file is left alone.
    ASSERT_EQ(Write(manager, large, 2).nFile, 2);
    EXPECT_EQ(fs::file_size(BlockFile(1)), 0x9008u);
    EXPECT_FALSE(fs::exists(UndoFile(1)));
}

// The later block is written first, so both the minimum and the maximum have to be tracked for
// heights and times. The size is 2 * (250 + 8) = 516. A default record prints zeros and the epoch
// date.
TEST_F(BlockStorage, FileRecordCountsLowestAndHighestHeightsAndTimes)
{
    BlockManager& manager{Start()};
    const uint32_t jan2{946'771'200}; // 2000-01-02
    const CBlock later{Block(250, 1, jan2)};
    const CBlock earlier{Block(250, 2, jan2 - 86'400)};
    Write(manager, later, 10);
    Write(manager, earlier, 5);
    EXPECT_EQ(manager.BlockFileInfoAt(0).ToString(), "CBlockFileInfo(blocks=2, size=516, heights=5...10, time=2000-01-01...2000-01-02)");
    EXPECT_EQ(CBlockFileInfo{}.ToString(), "CBlockFileInfo(blocks=0, size=0, heights=0...0, time=1970-01-01...1970-01-01)");
}

// Blocks from the snapshot height on use a cursor separate from that of the blocks below it, so
// one file never mixes both kinds and can be pruned by height. When either cursor leaves its file,
// it takes the number after the higher of the two.
TEST_F(BlockStorage, SnapshotBlocksGetFilesOfTheirOwn)
{
    LogCategoryOn category{KXLog::BLOCKSTORAGE};
    BlockManager& manager{Start(/*fast_prune=*/true)};
    manager.m_snapshot_height = 100;
    const CBlock small{Block(300)};
    const CBlock large{Block(0x9000, 1)};
    std::map<int, std::set<BlockfileType>> kinds_in_file;
    const auto write{[&](const CBlock& block, int height) {
        const FlatFilePos pos{Write(manager, block, height)};
        // Collects which kinds of block landed in each file; a set with two members would mean a
        // mixed file.
        kinds_in_file[pos.nFile].insert(manager.CursorTypeForHeight(height));
        return pos.nFile;
    }};
    EXPECT_EQ(write(small, 1), 0);
    {
        LogCapture log;
        EXPECT_EQ(write(small, 100), 1);
        EXPECT_EQ(log.Count("[assumed] initializing blockfile cursor to BlockfileCursor(file_num=1, undo_height=0)\n"), 1u);
    }
    EXPECT_EQ(write(small, 2), 0);
    EXPECT_EQ(write(small, 101), 1);
    EXPECT_EQ(write(large, 3), 0);
    // Either kind moves above both cursors.
    EXPECT_EQ(write(large, 4), 2);
    // File 1 still has room after two small blocks, so this one stays. The next does not fit, and
    // as the normal cursor is at 2 by then, it goes to file 3.
    EXPECT_EQ(write(large, 102), 1);
    EXPECT_EQ(write(large, 103), 3);
    EXPECT_EQ(write(small, 5), 2);
    for (const auto& [file, kinds] : kinds_in_file) EXPECT_EQ(kinds.size(), 1u) << "file " << file;

    // Accounting moves a cursor forward only.
    std::lock_guard lock{cs_main};
    // The normal cursor is at file 2. Accounting a block in file 0 must not pull it back, while
    // one in file 7 moves it on. The other cursor stays at 3 throughout.
    manager.AccountBlockInFile(small, 6, FlatFilePos{0, 8});
    EXPECT_EQ(manager.BlockfileCursorForTesting(BlockfileType::NORMAL)->file_num, 2);
    manager.AccountBlockInFile(small, 7, FlatFilePos{7, 8});
    EXPECT_EQ(manager.BlockfileCursorForTesting(BlockfileType::NORMAL)->file_num, 7);
    EXPECT_EQ(manager.BlockFileInfoAt(7).size, 308u);
    EXPECT_EQ(manager.BlockfileCursorForTesting(BlockfileType::ASSUMED)->file_num, 3);
}

// The value 2 names no enumerator: nothing is printed and the stream's fail bit is set, so the
// caller can notice.
TEST(BlockfileType, PrintsItsNameOrFails)
{
    const auto text{[](BlockfileType type) {
        std::ostringstream os;
        os << type;
        return std::pair{os.str(), os.fail()};
    }};
    EXPECT_EQ(text(BlockfileType::NORMAL), (std::pair{std::string{"normal"}, false}));
    EXPECT_EQ(text(BlockfileType::ASSUMED), (std::pair{std::string{"assumed"}, false}));
    EXPECT_EQ(text(static_cast<BlockfileType>(2)), (std::pair{std::string{}, true}));
}

// The space check has to come before any change to the file's record, or a refused block would
// still be counted. The test compares the record and the set of changed files before and after the
// refusal.
TEST_F(BlockStorage, FullDiskLeavesTheFileRecordUntouched)
{
    BlockManager& manager{Start(/*fast_prune=*/true)};
    // The first block fits the first 16 KiB chunk; the second would need a new one.
    Write(manager, Block(300, 1), 1);
    const CBlockFileInfo before{manager.BlockFileInfoAt(0)};
    {
        std::lock_guard lock{cs_main};
        // The first write marked its file as changed. Clearing the set here makes its emptiness at
        // the end say something about the second write.
        manager.m_dirty_file_numbers.clear();
    }
    m_disk_full = true;
    LogCapture log;
    // 308 bytes are in use, and 8 + 16,384 more end at 16,700, beyond the first chunk of 16,384,
    // so new space is needed and the check is asked.
    EXPECT_TRUE(Write(manager, Block(0x4000, 2), 2).IsNull());
    EXPECT_EQ(m_storage.notifications().FatalErrors(), std::vector<std::string>{"Disk space is too low!"});
    EXPECT_EQ(log.Count("FindNextBlockPos failed for FlatFilePos(nFile=-1, nPos=0) while writing block"), 1u);
    const CBlockFileInfo after{manager.BlockFileInfoAt(0)};
    EXPECT_EQ(after.ToString(), before.ToString());
    EXPECT_EQ(after.blocks, 1u);
    std::lock_guard lock{cs_main};
    EXPECT_TRUE(manager.m_dirty_file_numbers.empty());
}

// One obstacle, a directory named like file 0, causes three failures of different weight: a write
// that cannot open its file is fatal, an explicit sync reports a flush error, and a failed flush
// on leaving the file only warns.
TEST_F(BlockStorage, WriteAndFlushFailuresAreReported)
{
    BlockManager& manager{Start(/*fast_prune=*/true)};
    RecordingNotifications& notifications{m_storage.notifications()};
    // A directory in a file's place cannot be opened as a file, even by root.
    fs::create_directories(BlockFile(0));
    {
        LogCapture log;
        EXPECT_TRUE(Write(manager, Block(300, 1), 1).IsNull());
        EXPECT_EQ(log.Count("OpenBlockFile failed for FlatFilePos(nFile=0, nPos=0) while writing block"), 1u);
        EXPECT_EQ(notifications.FatalErrors(), std::vector<std::string>{"Failed to write block."});
    }
    {
        LogCapture log;
        EXPECT_FALSE(manager.SyncBlockFile(0, false, false));
        EXPECT_EQ(notifications.FlushErrors(), std::vector<std::string>{"Flushing block file to disk failed. This is likely the result of an I/O error."});
    }
    {
        // Failing to flush the file being left only warns; the new block is stored.
        LogCapture log;
        const FlatFilePos pos{Write(manager, Block(node::MAX_BLOCKFILE_SIZE_FAST_PRUNE, 2), 2)};
        EXPECT_EQ(pos, (FlatFilePos{1, 8}));
        // The failed write still left its 300-byte block in the record of file 0, which is why the
        // large block moves on. That block's height 1 is above the undo height 0, hence
        // finalize_undo=0.
        EXPECT_EQ(log.Count("Failed to flush previous block file 00000 (finalize=1, finalize_undo=0) before opening new block file 00001\n"), 1u);
        CBlock read;
        EXPECT_TRUE(manager.ReadBlock(read, pos, std::nullopt));
    }
}

// Both queries walk from the tip towards genesis and stop at the first block that lacks a wanted
// status bit. HasDataForRange tells whether the walk reaches the lower block; FirstBlockWithStatus
// returns the lowest block of the unbroken run.
TEST_F(BlockStorage, StatusWalksStopAtTheFirstGap)
{
    TestBlockTree tree;
    CBlockIndex* tip{tree.Extend(nullptr, 11)};
    std::vector<CBlockIndex*> chain(11);
    // Indexes the blocks by height, 0 to 10, by following the links back from the tip.
    for (CBlockIndex* b{tip}; b != nullptr; b = b->pprev) chain[b->nHeight] = b;
    const auto set_status{[&](uint32_t genesis, uint32_t others) {
        chain[0]->nStatus = genesis;
        for (int h = 1; h <= 10; ++h) chain[h]->nStatus = others;
    }};
    BlockManager& manager{Start()};
    std::lock_guard lock{cs_main};

    set_status(BLOCK_HAVE_DATA, BLOCK_HAVE_DATA | BLOCK_HAVE_UNDO);
    EXPECT_TRUE(manager.HasDataForRange(*tip, *chain[0], BLOCK_HAVE_DATA));
    EXPECT_TRUE(manager.HasDataForRange(*tip, *chain[0], BLOCK_HAVE_DATA | BLOCK_HAVE_UNDO)) << "genesis needs no undo data";
    EXPECT_EQ(manager.FirstBlockWithStatus(*tip, BLOCK_HAVE_DATA), chain[0]);
    EXPECT_EQ(manager.FirstBlockWithStatus(*tip, BLOCK_HAVE_DATA, chain[4]), chain[4]);

    // Block 5 loses its undo bit. A walk that wants both bits passes 10 to 6 and stops, so 6 is
    // the first block, even though 4 to 1 have both again. A walk for data alone still reaches
    // genesis.
    chain[5]->nStatus = BLOCK_HAVE_DATA;
    EXPECT_FALSE(manager.HasDataForRange(*tip, *chain[0], BLOCK_HAVE_DATA | BLOCK_HAVE_UNDO));
    EXPECT_EQ(manager.FirstBlockWithStatus(*tip, BLOCK_HAVE_DATA | BLOCK_HAVE_UNDO), chain[6]);
    EXPECT_TRUE(manager.HasDataForRange(*tip, *chain[6], BLOCK_HAVE_DATA | BLOCK_HAVE_UNDO));
    EXPECT_TRUE(manager.HasDataForRange(*tip, *chain[0], BLOCK_HAVE_DATA));

    // The exemption of genesis covers undo data only; its block data is still required.
    set_status(0, BLOCK_HAVE_DATA | BLOCK_HAVE_UNDO);
    EXPECT_FALSE(manager.HasDataForRange(*tip, *chain[0], BLOCK_HAVE_DATA | BLOCK_HAVE_UNDO)) << "genesis without data";
    tip->nStatus = 0;
    EXPECT_FALSE(manager.HasDataForRange(*tip, *chain[1], BLOCK_HAVE_DATA));
}

// Checks calls made before any block is stored. Syncing has nothing to do and reports success
// without creating files, while asking for the record of a file that does not exist throws.
TEST_F(BlockStorage, LookupsAndLocksWithoutFileRecords)
{
    BlockManager& manager{Start()};
    LogCapture log;
    // Nothing was written: syncing touches no file.
    EXPECT_TRUE(manager.SyncBlockFile(0, true, true));
    manager.m_snapshot_height = 50;
    EXPECT_TRUE(manager.SyncTipBlockFile(60)) << "the snapshot cursor is still unset";
    EXPECT_EQ(DirectoryNames(m_storage.dir()), std::vector<std::string>{"xor.dat"});
    EXPECT_TRUE(log.lines().empty());
    EXPECT_THROW(manager.BlockFileInfoAt(0), std::out_of_range);

    std::lock_guard lock{cs_main};
    uint256 hash;
    hash.data()[0] = 7;
    EXPECT_EQ(manager.LookupBlockIndex(hash), nullptr);
    CBlockIndex& entry{manager.m_block_index[hash]};
    EXPECT_EQ(manager.LookupBlockIndex(hash), &entry);
    EXPECT_EQ(std::as_const(manager).LookupBlockIndex(hash), &entry);

    // Never pruned: no block counts as pruned, whatever its status.
    for (uint32_t status : {0u, static_cast<uint32_t>(BLOCK_HAVE_DATA)}) {
        entry.nStatus = status;
        entry.nTx = 3;
        EXPECT_FALSE(manager.IsBlockDataPruned(entry));
    }
    // A block counts as pruned if three things hold: something has been pruned, the entry lacks
    // its data, and its transaction count is above zero. The count shows that the data was here
    // once.
    manager.m_have_pruned = true;
    entry.nStatus = 0;
    EXPECT_TRUE(manager.IsBlockDataPruned(entry));
    entry.nTx = 0;
    EXPECT_FALSE(manager.IsBlockDataPruned(entry)) << "never stored";

    manager.SetPruneLock("index", node::PruneLock{10});
    // Setting a lock under a name already in use replaces it, so the map keeps one entry with the
    // newer height.
    manager.SetPruneLock("index", node::PruneLock{20});
    ASSERT_EQ(manager.m_prune_lock_map.size(), 1u);
    EXPECT_EQ(manager.m_prune_lock_map.at("index").first_kept_height, 20);

    // Byte 0 of the hash is 7 and the others are zero, so the hasher takes the leading bytes as a
    // number with the lowest byte first.
    EXPECT_EQ(node::BlockHasher{}(hash), 7u);
}

TEST_F(BlockStorage, RequestedReindexMarksTheFilesAsNotIndexed)
{
    EXPECT_TRUE(Start().m_all_blockfiles_indexed);
    BlockManager::Options options{m_storage.MakeOptions()};
    options.block_tree_params.wipe_existing = true;
    EXPECT_FALSE(m_storage.Reset(options).m_all_blockfiles_indexed);
}

// The record is returned as a copy, and it must keep its values while the list grows and file 0
// gets a second block. The first large block, at height 1, still fits beside the small one; each
// later one needs a new file, so height 40 ends in file 39.
TEST_F(BlockStorage, FileRecordCopiesOutliveGrowthOfTheRecordList)
{
    BlockManager& manager{Start(/*fast_prune=*/true)};
    Write(manager, Block(300), 0);
    const CBlockFileInfo first{manager.BlockFileInfoAt(0)};
    const CBlock large{Block(0x9000, 1)};
    for (int h = 1; h <= 40; ++h) Write(manager, large, h);
    EXPECT_EQ(first.blocks, 1u);
    EXPECT_EQ(first.size, 308u);
    EXPECT_EQ(manager.BlockFileInfoAt(0).blocks, 2u);
    EXPECT_THROW(manager.BlockFileInfoAt(41), std::out_of_range);
}

// One thread writes under cs_main while eight read by position without it. A position is published
// only after its write has returned, so every read of a published block must succeed and give the
// exact bytes.
TEST_F(BlockStorage, ReadersByPositionSeeEveryBlockWhileOneThreadWrites)
{
    BlockManager& manager{Start(/*fast_prune=*/true)};
    struct Stored {
        FlatFilePos pos;
        uint256 hash;
        std::vector<std::byte> bytes;
    };
    std::mutex stored_mutex;
    std::vector<Stored> stored;
    std::atomic<bool> writing{true};
    std::atomic<int> failures{0};
    std::atomic<int> reads{0};

    // Sizes vary so that records cross chunk boundaries and files are left and cut while readers read.
    std::vector<CBlock> blocks;
    // The sizes run from 300 to at most 9,299 bytes; block 1, for example, has 300 + 997 = 1,297.
    for (uint32_t i = 0; i < 120; ++i) blocks.push_back(Block(300 + (i * 997) % 9000, i));

    std::thread writer{[&] {
        for (size_t i = 0; i < blocks.size(); ++i) {
            FlatFilePos pos;
            {
                std::lock_guard lock{cs_main};
                pos = manager.WriteBlock(blocks[i], static_cast<int>(i));
            }
            // cs_main is already released here, so the two locks are not held together.
            std::lock_guard lock{stored_mutex};
            stored.push_back(Stored{pos, blocks[i].GetHash(), Serialized(blocks[i])});
        }
        writing = false;
    }};
    std::vector<std::thread> readers;
    for (int r = 0; r < 8; ++r) {
        readers.emplace_back([&, r] {
            size_t next{static_cast<size_t>(r)};
            int done{0};
            // Each reader goes on while the writer runs and makes at least 60 reads even if the
            // writer finishes first. The loop ends, as the list is filled before the flag is
            // cleared and does not shrink.
            while (writing || done < 60) {
                Stored item;
                {
                    std::lock_guard lock{stored_mutex};
                    if (stored.empty()) continue;
                    // Copied out under the lock, because a push_back by the writer may move the
                    // elements. Each reader starts at its own index, which spreads them over
                    // different blocks.
                    item = stored[next++ % stored.size()];
                }
                CBlock block;
                if (!manager.ReadBlock(block, item.pos, item.hash)) ++failures;
                const auto raw{manager.ReadRawBlock(item.pos)};
                if (!raw || *raw != item.bytes) ++failures;
                ++done;
                ++reads;
            }
        });
    }
    writer.join();
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GE(reads.load(), 8 * 60);
    // Safe to read without the mutex, as all threads have been joined. A run that stayed within a
    // few files would hardly test the moves between them.
    EXPECT_GT(stored.back().pos.nFile, 5) << "the writer should have left several files";
}

} // namespace
