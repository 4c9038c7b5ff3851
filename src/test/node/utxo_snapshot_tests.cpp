/*
 * Pins down how a snapshot chainstate's base block hash is stored in its own directory, and how
 * the metadata record at the start of a snapshot file is written and checked. The first group
 * works under a test chain's data directory, where the snapshot directory is absent until a test
 * makes it. The second group builds records byte by byte in a temporary file, then parses them
 * with the parameters of a chosen network, so each refusal can be matched to its text.
 */
#include <node/utxo_snapshot.h>

#include <kernel/chainparams.h>
#include <streams.h>
#include <test/util/file_helpers.h>
#include <test/util/hexbytes.h>
#include <test/util/log_capture.h>
#include <test/util/test_chain.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using node::SnapshotMetadata;

namespace {

std::string Text(const fs::path& path) { return fs::PathToUtf8String(path); }

// Members are initialised in declaration order, and m_snapshot_chainstate needs both m_chain and
// m_base before it. m_dir and m_file are only paths; the fixture creates neither.
class SnapshotDirectory : public ::testing::Test
{
protected:
    TestChain m_chain;
    const uint256 m_base{TaggedHash(0x42)};
    Chainstate m_snapshot_chainstate{nullptr, m_chain.chainman().m_blockman, m_chain.chainman(), m_base};
    const fs::path m_dir{m_chain.datadir() / "chainstate_snapshot"};
    const fs::path m_file{m_dir / "base_blockhash"};
};

// No snapshot directory exists in this test, so the path follows from the base hash and is not
// looked up on disk.
TEST_F(SnapshotDirectory, StoragePathDependsOnlyOnHavingABase)
{
    EXPECT_EQ(m_chain.chainstate().StoragePath(), m_chain.datadir() / "chainstate");
    EXPECT_EQ(m_snapshot_chainstate.StoragePath(), m_dir);
}

TEST_F(SnapshotDirectory, FindsAnyEntryNamedChainstateSnapshot)
{
    EXPECT_FALSE(node::FindAssumeutxoChainstateDir(m_chain.datadir()));
    // A regular file under the expected name is enough: the lookup goes by existence, not by type.
    ASSERT_TRUE(WriteRaw(m_dir, "not a directory"));
    EXPECT_EQ(node::FindAssumeutxoChainstateDir(m_chain.datadir()), m_dir);
}

TEST_F(SnapshotDirectory, WritesTheRawHashDurablyAndNothingElse)
{
    fs::create_directories(m_dir);
    LogCapture log;
    ASSERT_TRUE(node::WriteSnapshotBaseBlockhash(m_snapshot_chainstate));
    // The file holds the 32 bytes in memory order, with no length prefix and no hex text.
    EXPECT_EQ(ReadRaw(m_file), std::string(reinterpret_cast<const char*>(m_base.begin()), 32));
    std::vector<fs::path> entries;
    // Listing the directory would reveal a temporary file left behind by the write.
    for (const auto& entry : fs::directory_iterator(m_dir)) entries.push_back(entry.path());
    EXPECT_EQ(entries, std::vector<fs::path>{m_file});
    EXPECT_EQ(node::ReadSnapshotBaseBlockhash(m_dir), m_base);
    EXPECT_EQ(log.Count("[snapshot]"), 0u);
}

TEST_F(SnapshotDirectory, WriteIntoAMissingDirectoryFails)
{
    LogCapture log;
    EXPECT_FALSE(node::WriteSnapshotBaseBlockhash(m_snapshot_chainstate));
    EXPECT_EQ(log.Count("[snapshot] failed to open base blockhash file for writing: " + Text(m_file)), 1u);
    // The failed write must not leave a directory behind, because its mere existence is what the
    // lookup above reports.
    EXPECT_FALSE(fs::exists(m_dir));
}

TEST_F(SnapshotDirectory, ReadToleratesTrailingBytesButNotAShortFile)
{
    fs::create_directories(m_dir);
    std::string bytes(reinterpret_cast<const char*>(m_base.begin()), 32);
    {
        LogCapture log;
        // With 33 bytes the first 32 still give the hash, and the extra one costs a single log
        // line.
        ASSERT_TRUE(WriteRaw(m_file, bytes + "x"));
        EXPECT_EQ(node::ReadSnapshotBaseBlockhash(m_dir), m_base);
        EXPECT_EQ(log.Count("[snapshot] unexpected trailing data in " + Text(m_file)), 1u);
    }
    // One byte short of a hash: the read throws to the caller instead of returning an empty
    // result.
    ASSERT_TRUE(WriteRaw(m_file, bytes.substr(0, 31)));
    EXPECT_TRUE(FailsWithStreamError([&] { node::ReadSnapshotBaseBlockhash(m_dir); }, "AutoFile::read: end of file"));
}

TEST_F(SnapshotDirectory, ReadWarnsAboutAMissingDirectoryOrFile)
{
    LogCapture log;
    // A missing directory and a missing file both give an empty result, so only the log text tells
    // them apart. One capture spans both calls.
    EXPECT_FALSE(node::ReadSnapshotBaseBlockhash(m_dir));
    EXPECT_EQ(log.Count("[snapshot] cannot read base blockhash: no chainstate dir exists at path " + Text(m_dir)), 1u);
    fs::create_directories(m_dir);
    EXPECT_FALSE(node::ReadSnapshotBaseBlockhash(m_dir));
    EXPECT_EQ(log.Count("[snapshot] snapshot chainstate dir is malformed! no base blockhash file exists at path " + Text(m_dir) +
                        ". Try deleting " + Text(m_file) + " and calling loadtxoutset again?"),
              1u);
}

class SnapshotMetadataFile : public ::testing::Test
{
protected:
    TempDir m_dir;
    const fs::path m_path{m_dir.path() / "utxo.dat"};

    /** Reads the file's record as a node of `params` would. */
    SnapshotMetadata ReadAs(const CChainParams& params)
    {
        // The expected network goes in before parsing, because Unserialize compares the record's
        // network magic with it.
        SnapshotMetadata metadata{params.messageStart, params.chainType};
        AutoFile file{fsbridge::fopen(m_path, "rb")};
        metadata.Unserialize(file);
        return metadata;
    }
    void WriteBytes(const std::vector<unsigned char>& bytes) { ASSERT_TRUE(WriteRaw(m_path, std::string(bytes.begin(), bytes.end()))); }
    /** magic, version, network magic; then a base hash and a count when `complete`. */
    std::vector<unsigned char> Record(std::string_view magic_hex, std::string_view version_hex, const MessageStartChars& network, bool complete = true)
    {
        std::vector<unsigned char> bytes{HexBytes(magic_hex)};
        const auto version{HexBytes(version_hex)};
        bytes.insert(bytes.end(), version.begin(), version.end());
        bytes.insert(bytes.end(), network.begin(), network.end());
        // The 40 filler bytes stand for a 32-byte hash and an 8-byte count. After 5 magic, 2
        // version and 4 network bytes they bring the record to 51.
        if (complete) bytes.resize(bytes.size() + 40, 0x07);
        return bytes;
    }
};

TEST_F(SnapshotMetadataFile, WrittenRecordIs51BytesAndReadsBack)
{
    const auto main{CChainParams::Main()};
    const SnapshotMetadata written{main->messageStart, main->chainType, TaggedHash(9), 123'456};
    {
        // The inner scope closes the file, so the buffered bytes are on disk before ReadRaw looks
        // at them.
        AutoFile file{fsbridge::fopen(m_path, "wb")};
        file << written;
    }
    const std::string bytes{ReadRaw(m_path)};
    ASSERT_EQ(bytes.size(), 51u);
    // Five magic bytes, then version 2 as 02 00, low byte first.
    EXPECT_EQ(ToHexText(bytes.substr(0, 7)), "7574786fff0200");
    const SnapshotMetadata read{ReadAs(*main)};
    EXPECT_EQ(read.m_base_blockhash, written.m_base_blockhash);
    EXPECT_EQ(read.m_coins_count, written.m_coins_count);
}

TEST_F(SnapshotMetadataFile, RefusesWhatItCannotLoad)
{
    const auto main{CChainParams::Main()};
    const auto testnet4{CChainParams::TestNet4()};
    const auto custom_signet{CChainParams::SigNet({.challenge = HexBytes("51"), .seeds = {}})};
    const MessageStartChars unknown{0x01, 0x02, 0x03, 0x04};
    struct Case {
        std::vector<unsigned char> bytes;
        const CChainParams* node;
        std::string text;
    };
    // The first five records differ from a valid one in a single respect, so the text shows which
    // check refused them: "0100" reads as version 1, and the incomplete record stops after 11
    // bytes, where the hash should begin. The last record is valid, but the node reading it is on
    // another network.
    const std::vector<Case> cases{
        {Record("7574786ffe", "0200", main->messageStart), main.get(),
         "Invalid UTXO set snapshot magic bytes. Please check if this is indeed a snapshot file or if you are using an outdated snapshot format."},
        {Record("7574786fff", "0100", main->messageStart), main.get(), "Version of snapshot 1 does not match any of the supported versions."},
        {Record("7574786fff", "0200", testnet4->messageStart), main.get(),
         "The network of the snapshot (testnet4) does not match the network of this node (main)."},
        {Record("7574786fff", "0200", unknown), main.get(),
         "This snapshot has been created for an unrecognized network. This could be a custom signet, a new testnet or possibly caused by data corruption."},
        {Record("7574786fff", "0200", main->messageStart, /*complete=*/false), main.get(), "AutoFile::read: end of file"},
        // This node's own magic names no known network; the text still names it.
        {Record("7574786fff", "0200", main->messageStart), custom_signet.get(),
         "The network of the snapshot (main) does not match the network of this node (signet)."},
    };
    for (const Case& c : cases) {
        WriteBytes(c.bytes);
        EXPECT_TRUE(FailsWithStreamError([&] { ReadAs(*c.node); }, c.text)) << c.text;
    }
}

} // namespace
