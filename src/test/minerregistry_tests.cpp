#include <minerregistry.h>

#include <addresstype.h>
#include <chainparams.h>
#include <common/signmessage.h>
#include <dbwrapper.h>
#include <key.h>
#include <key_io.h>
#include <minerregistryview.h>
#include <streams.h>
#include <test/util/disk_store.h>
#include <test/util/file_helpers.h>
#include <test/util/hexbytes.h>
#include <test/util/log_capture.h>
#include <test/util/mock_time.h>
#include <test/util/raw_leveldb.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

CMinerRecord Miner(const std::string& address, MinerStatus status, int64_t registered_at, const std::string& kyc_id = "")
{
    CMinerRecord record;
    record.address = address;
    record.kyc_id = kyc_id;
    record.status = static_cast<uint8_t>(status);
    record.registered_at = registered_at;
    return record;
}

uint256 BlockHash(uint8_t n)
{
    uint256 hash;
    *hash.begin() = n;
    return hash;
}

std::string Text(const std::string& hex)
{
    const Bytes bytes{HexBytes(hex)};
    return {bytes.begin(), bytes.end()};
}

class MinerRegistryDBTest : public ::testing::Test
{
protected:
    DiskStore<CMinerRegistryDB> m_disk{"minerregistry"};
    CMinerRegistryDB& db() { return m_disk.db(); }

    /** Commits one block's writes made by fn on an overlay of the registry. */
    template <typename Fn>
    void Connect(uint8_t n, Fn fn)
    {
        MinerRegistryOverlay overlay{db()};
        fn(overlay);
        ASSERT_TRUE(db().CommitBlock(overlay.Changes(), overlay.Undo(), BlockHash(n), db().GetBestBlock()));
    }

    /** Writes entries straight into the closed database, as damage would leave them. */
    void WriteRaw(const std::map<std::string, std::string>& entries)
    {
        m_disk.Close();
        {
            const auto raw{OpenRaw(m_disk.path())};
            for (const auto& [key, value] : entries) ASSERT_TRUE(raw->Put({}, key, value).ok());
        }
        m_disk.Reopen();
    }
};

} // namespace

TEST_F(MinerRegistryDBTest, ReopenedStoreKeepsChainRecordsBestBlockAndUndo)
{
    Connect(1, [](MinerRegistryOverlay& o) {
        o.StoreMiner(Miner("m1", MinerStatus::APPROVED, 5));
        o.SetCurrentAuthority("auth", 7);
    });
    m_disk.Close();
    m_disk.Reopen();
    EXPECT_EQ(db().GetMiner("m1"), Miner("m1", MinerStatus::APPROVED, 5));
    EXPECT_EQ(db().GetCurrentAuthority(), "auth");
    EXPECT_EQ(db().GetBestBlock(), BlockHash(1));
    const auto undo{db().ReadUndo(BlockHash(1))};
    ASSERT_TRUE(undo);
    EXPECT_FALSE(undo->miners.at("m1").value);
    EXPECT_FALSE(undo->authority->value);
    ASSERT_TRUE(db().DisconnectBlock(BlockHash(1), uint256{}));
    EXPECT_FALSE(db().GetMiner("m1"));
}

TEST_F(MinerRegistryDBTest, KeysAndValuesAsStoredAndAFailedCommitWritesNothing)
{
    Connect(1, [](MinerRegistryOverlay& o) {
        CMinerRecord record{Miner("ab", MinerStatus::APPROVED, 2)};
        record.approved_at = 3;
        o.StoreMiner(record);
        o.SetCurrentAuthority("auth", 0x0102);
        o.SetCurrentPQAuthorityKey(Bytes(64, 0xee), 9);
    });
    ASSERT_TRUE(db().StoreMiner(Miner("cd", MinerStatus::PENDING, 4, "k")));

    const std::string time9{Text("0900000000000000")};
    const std::string best{Text("01" + std::string(62, '0'))};
    const std::map<std::string, std::string> expected{
        {Text("4100"), Text("0461757468" "0201000000000000")},
        {Text("4200"), best},
        // The parent the block was committed on: the genesis block's null hash here.
        {Text("4c") + best, std::string(32, '\0')},
        {Text("4d026162"), Text("02616200" "00" "01" "0200000000000000" "0300000000000000" "0000000000000000" "0000000000000000" "00")},
        {Text("5002") + "cd", Text("02636401" "6b" "00" "00" "0400000000000000" "0000000000000000" "0000000000000000" "0000000000000000" "00")},
        {Text("5100"), Text("40") + std::string(64, '\xee') + time9},
        // Every touched key with its prior absence: the record, then 'A', then 'Q'.
        {Text("55") + best, Text("03" "044d026162" "00" "024100" "00" "025100" "00")},
    };
    const std::map<std::string, std::string> stored{m_disk.Raw()};
    EXPECT_EQ(stored, expected) << "no obfuscation key record or any other entry";

    MinerRegistryOverlay overlay{db()};
    overlay.UpdateMiner(Miner("ab", MinerStatus::REVOKED, 2));
    db().m_before_commit_write_for_tests = [] { throw dbwrapper_error{"forced"}; };
    EXPECT_THROW(db().CommitBlock(overlay.Changes(), overlay.Undo(), BlockHash(2), BlockHash(1)), dbwrapper_error);
    EXPECT_EQ(m_disk.Raw(), stored);
}

TEST_F(MinerRegistryDBTest, RegistrationsStayOutOfTheChainState)
{
    LogCapture log;
    EXPECT_TRUE(db().StoreMiner(Miner("p1", MinerStatus::PENDING, 10, "kyc-1")));
    EXPECT_FALSE(db().StoreMiner(Miner("p1", MinerStatus::PENDING, 11, "kyc-2")));
    EXPECT_EQ(log.Count("[MinerRegistry] registered miner p1 (kyc_id=kyc-1)"), 1U);
    EXPECT_EQ(log.Count("[MinerRegistry] StoreMiner: address p1 already registered"), 1U);
    EXPECT_EQ(db().LookupMiner("p1"), Miner("p1", MinerStatus::PENDING, 10, "kyc-1")) << "the first record is kept";

    EXPECT_FALSE(db().GetMiner("p1"));
    EXPECT_FALSE(db().IsActiveMiner("p1", 20));
    MinerRegistryOverlay overlay{db()};
    EXPECT_FALSE(overlay.GetMiner("p1"));
    EXPECT_TRUE(overlay.StoreMiner(Miner("p1", MinerStatus::APPROVED, 12))) << "the chain state knows no such miner";
}

TEST_F(MinerRegistryDBTest, ResetChainStateErasesEveryChainRecordEvenUndecodableOnesAndKeepsRegistrations)
{
    ASSERT_TRUE(db().StoreMiner(Miner("ab", MinerStatus::PENDING, 1, "kyc-ab")));
    ASSERT_TRUE(db().StoreMiner(Miner("zz", MinerStatus::PENDING, 2, "kyc-zz")));
    const std::map<std::string, std::string> registrations{m_disk.Raw()};
    Connect(1, [](MinerRegistryOverlay& o) {
        o.StoreMiner(Miner("ab", MinerStatus::APPROVED, 1));
        o.SetCurrentAuthority("auth", 1);
        o.SetCurrentPQAuthorityKey(Bytes(64, 0x11), 1);
    });
    Connect(2, [](MinerRegistryOverlay& o) { o.UpdateMiner(Miner("ab", MinerStatus::REVOKED, 1)); });
    // Damage under the chain prefixes: a key that does not decode and a cut-off value.
    WriteRaw({{Text("4d05ab"), "x"}, {Text("55") + "short", "y"}, {Text("4200"), Text("01")}});

    LogCapture log;
    db().ResetChainState();
    EXPECT_EQ(m_disk.Raw(), registrations);
    EXPECT_EQ(log.Count("[MinerRegistry] chain state reset, 10 records erased"), 1U);
    EXPECT_EQ(db().LookupMiner("ab"), Miner("ab", MinerStatus::PENDING, 1, "kyc-ab"));
    EXPECT_EQ(db().GetBestBlock(), uint256{});
}

TEST_F(MinerRegistryDBTest, LookupAndListMergeRegistrationsWithTheChainRecords)
{
    CMinerRecord x{Miner("X", MinerStatus::PENDING, 100, "kyc-x")};
    x.display_name = "Miner X";
    ASSERT_TRUE(db().StoreMiner(x));
    ASSERT_TRUE(db().StoreMiner(Miner("R300", MinerStatus::PENDING, 300)));
    ASSERT_TRUE(db().StoreMiner(Miner("R200", MinerStatus::PENDING, 200)));
    Connect(1, [](MinerRegistryOverlay& o) {
        CMinerRecord approval{Miner("X", MinerStatus::APPROVED, 500)};
        approval.approved_at = 500;
        approval.expires_at = 1'000;
        o.UpdateMiner(approval);
        o.UpdateMiner(Miner("Y", MinerStatus::APPROVED, 50));
        CMinerRecord ended{Miner("S1", MinerStatus::SUSPENDED, 40)};
        ended.suspended_until = 900;
        o.UpdateMiner(ended);
        o.UpdateMiner(Miner("S0", MinerStatus::SUSPENDED, 30));
    });

    const auto shown{db().LookupMiner("X")};
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->status, uint8_t(MinerStatus::APPROVED));
    EXPECT_EQ(shown->approved_at, 500);
    EXPECT_EQ(shown->kyc_id, "kyc-x");
    EXPECT_EQ(shown->display_name, "Miner X");
    EXPECT_EQ(shown->registered_at, 100);
    EXPECT_EQ(db().LookupMiner("Y"), db().GetMiner("Y"));
    EXPECT_FALSE(db().LookupMiner("Z"));

    const auto addresses{[&](int filter) {
        std::vector<std::string> listed;
        for (const CMinerRecord& record : db().ListMiners(filter)) listed.push_back(record.address);
        return listed;
    }};
    MockTimeScope time{std::chrono::seconds{950}};
    EXPECT_EQ(addresses(-1), (std::vector<std::string>{"R300", "R200", "X", "Y", "S1", "S0"}));
    EXPECT_EQ(addresses(1), (std::vector<std::string>{"X", "Y", "S1"}));
    EXPECT_EQ(addresses(0x100 | 3), (std::vector<std::string>{"S0"})) << "the filter's low byte counts";
    time.Set(std::chrono::seconds{1'000});
    EXPECT_EQ(addresses(2), (std::vector<std::string>{"X"})) << "an expired approval lists as revoked";
    EXPECT_EQ(addresses(0), (std::vector<std::string>{"R300", "R200"}));
}

TEST_F(MinerRegistryDBTest, ConcurrentRegistrationsOfOneAddressStoreOnce)
{
    std::atomic<int> stored{0};
    std::vector<std::thread> threads;
    for (int i{0}; i < 8; ++i) {
        threads.emplace_back([&, i] {
            if (db().StoreMiner(Miner("same", MinerStatus::PENDING, i))) ++stored;
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(stored.load(), 1);
}

TEST_F(MinerRegistryDBTest, DamagedChainStateThrowsAndTheDisplayPathSkipsIt)
{
    Connect(1, [](MinerRegistryOverlay& o) {
        o.StoreMiner(Miner("ab", MinerStatus::APPROVED, 1));
        o.SetCurrentAuthority("auth", 1);
    });
    ASSERT_TRUE(db().StoreMiner(Miner("ab", MinerStatus::PENDING, 1)));
    std::map<std::string, std::string> stored{m_disk.Raw()};
    const std::string record_key{Text("4d026162")}, authority_key{Text("4100")};
    const std::string undo_key{Text("55") + Text("01" + std::string(62, '0'))};

    const auto cut{[&](const std::string& key) {
        std::string value{stored.at(key)};
        value.pop_back();
        return value;
    }};
    WriteRaw({{record_key, cut(record_key)}, {authority_key, cut(authority_key)}, {undo_key, cut(undo_key)}});
    EXPECT_THROW(db().GetMiner("ab"), dbwrapper_error);
    EXPECT_THROW(db().IsActiveMiner("ab", 2), dbwrapper_error);
    EXPECT_THROW(db().GetCurrentAuthority(), dbwrapper_error);
    EXPECT_THROW(db().ReadUndo(BlockHash(1)), dbwrapper_error);
    EXPECT_EQ(db().LookupMiner("ab"), Miner("ab", MinerStatus::PENDING, 1)) << "the display path skips the damaged record";

    // Decodable but empty or wrong-length values are no value, not damage.
    WriteRaw({{authority_key, Text("00" "0100000000000000")}, {Text("5100"), Text("3f") + std::string(63, '\x01') + Text("0100000000000000")}});
    EXPECT_FALSE(db().GetCurrentAuthority());
    EXPECT_FALSE(db().GetCurrentPQAuthorityKey());

    // Listing: "ab" (undecodable) is skipped, the unreadable key "4d 05 ab" ends the scan before "abcdef".
    const auto value_of{[](const CMinerRecord& record) {
        DataStream stream;
        stream << record;
        return std::string{reinterpret_cast<const char*>(stream.data()), stream.size()};
    }};
    const std::string abcdef{value_of(Miner("abcdef", MinerStatus::APPROVED, 3))};
    WriteRaw({{Text("4d03") + "abc", value_of(Miner("abc", MinerStatus::APPROVED, 3))}, {Text("4d05ab"), abcdef}, {Text("4d06") + "abcdef", abcdef}});
    std::vector<std::string> listed;
    for (const CMinerRecord& record : db().ListMiners(-1)) listed.push_back(record.address);
    EXPECT_EQ(listed, (std::vector<std::string>{"abc", "ab"})) << "the registration of 'ab' is still shown";
}

TEST(MinerRegistryHolder, InitInstallsTheNewStoreAndClosesTheOldOne)
{
    TempDir dir;
    g_miner_registry.reset();
    EXPECT_EQ(GetMinerRegistryDB(), nullptr);
    {
        LogCapture log;
        InitMinerRegistryDB(dir.path() / "one", false);
        EXPECT_EQ(log.Count("[MinerRegistry] database opened at " + fs::PathToUtf8String(dir.path() / "one" / "minerregistry")), 1U);
    }
    CMinerRegistryDB* const first{GetMinerRegistryDB()};
    ASSERT_NE(first, nullptr);
    InitMinerRegistryDB(dir.path() / "two", false);
    EXPECT_NE(GetMinerRegistryDB(), nullptr);
    EXPECT_NE(GetMinerRegistryDB(), first);
    EXPECT_TRUE(GetMinerRegistryDB()->StoreMiner(Miner("in-two", MinerStatus::PENDING, 1)));
    // The first directory's lock was released, so it opens again.
    CMinerRegistryDB reopened{dir.path() / "one" / "minerregistry", MINER_REGISTRY_CACHE_SIZE, false};
    EXPECT_FALSE(reopened.LookupMiner("in-two"));
    g_miner_registry.reset();
}

TEST(MinerRegistrationMessage, TextAndSignature)
{
    EXPECT_EQ(BuildMinerRegistrationMessage("a", "b", -5), "ZELTAR-MINER-a:b:-5");

    SelectChainParams(ChainType::REGTEST);
    const Bytes secret(32, 0x31);
    CKey key;
    key.Set(secret.begin(), secret.end(), true);
    const std::string address{EncodeDestination(WitnessV0KeyHash{key.GetPubKey()})};
    const std::string message{BuildMinerRegistrationMessage(address, "kyc", 1'700'000'000)};
    std::string signature;
    ASSERT_TRUE(SignMessageWithKey(key, message, signature));
    EXPECT_TRUE(VerifyMinerRegistrationSignature(address, message, signature));
    EXPECT_FALSE(VerifyMinerRegistrationSignature("", message, signature));
    CKey other;
    const Bytes other_secret(32, 0x32);
    other.Set(other_secret.begin(), other_secret.end(), true);
    EXPECT_FALSE(VerifyMinerRegistrationSignature(EncodeDestination(WitnessV0KeyHash{other.GetPubKey()}), message, signature));
}
