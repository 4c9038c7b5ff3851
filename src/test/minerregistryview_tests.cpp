#include <minerrecord.h>
#include <minerregistryview.h>
#include <streams.h>
#include <test/util/disk_store.h>
#include <test/util/hexbytes.h>
#include <test/util/miner_registry_db.h>
#include <test/util/miner_registry_store.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace {

CMinerRecord Record(const std::string& address, MinerStatus status, int64_t expires_at = 0, int64_t suspended_until = 0)
{
    CMinerRecord record;
    record.address = address;
    record.status = static_cast<uint8_t>(status);
    record.registered_at = 1'700'000'000;
    record.expires_at = expires_at;
    record.suspended_until = suspended_until;
    return record;
}

uint256 BlockHash(uint8_t n)
{
    uint256 hash;
    *hash.begin() = n;
    return hash;
}

std::vector<unsigned char> PQKey(unsigned char fill, size_t size = MINER_PQ_AUTHORITY_KEY_SIZE)
{
    return std::vector<unsigned char>(size, fill);
}

} // namespace

TEST(CMinerRecord, EffectiveStatusAtTheBoundaries)
{
    struct Case {
        MinerStatus stored;
        int64_t expires_at, suspended_until, now;
        MinerStatus reads;
    };
    const Case cases[]{
        {MinerStatus::APPROVED, 1'900'000'000, 0, 1'899'999'999, MinerStatus::APPROVED},
        {MinerStatus::APPROVED, 1'900'000'000, 0, 1'900'000'000, MinerStatus::REVOKED},
        {MinerStatus::APPROVED, -5, 0, 4'000'000'000, MinerStatus::APPROVED},
        {MinerStatus::SUSPENDED, 0, 1'800'000'000, 1'799'999'999, MinerStatus::SUSPENDED},
        {MinerStatus::SUSPENDED, 0, 1'800'000'000, 1'800'000'000, MinerStatus::APPROVED},
        {MinerStatus::SUSPENDED, 0, 0, 4'000'000'000, MinerStatus::SUSPENDED},
        {MinerStatus::PENDING, 0, 1, 4'000'000'000, MinerStatus::PENDING},
        {MinerStatus::REVOKED, 0, 1, 4'000'000'000, MinerStatus::REVOKED},
    };
    for (const Case& c : cases) {
        const CMinerRecord record{Record("m", c.stored, c.expires_at, c.suspended_until)};
        EXPECT_EQ(record.EffectiveStatus(c.now), c.reads) << int(c.stored) << " at " << c.now;
    }
}

TEST(CMinerRecord, SerializesFieldsInOrderAndIgnoresTrailingBytes)
{
    CMinerRecord record{Record("ab", MinerStatus::APPROVED, 3, 4)};
    record.kyc_id = "k";
    record.approved_at = 2;
    DataStream stream;
    stream << record;
    EXPECT_EQ(ToHexText(stream),
              "02616201" "6b" "00" "01" "00f1536500000000" "0200000000000000" "0300000000000000" "0400000000000000" "00");
    stream << uint8_t{0x77};
    CMinerRecord read;
    stream >> read;
    EXPECT_EQ(read, record);

    const std::vector<unsigned char> short_bytes{HexBytes("026162016b0001")};
    DataStream short_value{std::span<const uint8_t>{short_bytes}};
    EXPECT_THROW(short_value >> read, std::ios_base::failure);
}

TEST(MinerRegistryOverlay, ReadsItsOwnChangesFirstAndRecordsEachKeysFirstPriorValue)
{
    TempDir dir;
    TestMinerRegistryStore store{dir.path() / "reg", 1 << 20, false};
    MinerRegistryOverlay seed{store};
    ASSERT_TRUE(seed.StoreMiner(Record("old", MinerStatus::SUSPENDED)));
    ASSERT_TRUE(seed.SetCurrentAuthority("auth1", 10));
    ASSERT_TRUE(store.CommitBlock(seed.Changes(), seed.Undo(), BlockHash(1), uint256{}));

    MinerRegistryOverlay overlay{store};
    EXPECT_EQ(overlay.GetBestBlock(), BlockHash(1));
    EXPECT_FALSE(overlay.StoreMiner(Record("old", MinerStatus::APPROVED)));
    EXPECT_EQ(overlay.GetMiner("old")->status, uint8_t(MinerStatus::SUSPENDED));
    EXPECT_TRUE(overlay.UpdateMiner(Record("old", MinerStatus::APPROVED)));
    EXPECT_TRUE(overlay.UpdateMiner(Record("old", MinerStatus::REVOKED)));
    EXPECT_TRUE(overlay.StoreMiner(Record("new", MinerStatus::APPROVED)));
    EXPECT_TRUE(overlay.IsActiveMiner("new", 0));
    EXPECT_FALSE(store.IsActiveMiner("new", 0));
    EXPECT_TRUE(overlay.SetCurrentAuthority("", 20));
    EXPECT_FALSE(overlay.GetCurrentAuthority()) << "an empty authority text is no authority";
    EXPECT_EQ(store.GetCurrentAuthority(), "auth1");
    EXPECT_FALSE(overlay.SetCurrentPQAuthorityKey(PQKey(1, 63), 20));
    EXPECT_FALSE(overlay.GetCurrentPQAuthorityKey());
    EXPECT_TRUE(overlay.SetCurrentPQAuthorityKey(PQKey(1), 20));
    EXPECT_EQ(overlay.GetCurrentPQAuthorityKey(), PQKey(1));

    const MinerRegistryUndo& undo{overlay.Undo()};
    ASSERT_EQ(undo.miners.size(), 2U);
    EXPECT_EQ(undo.miners.at("old").value->status, uint8_t(MinerStatus::SUSPENDED)) << "the first prior value is kept";
    EXPECT_FALSE(undo.miners.at("new").value);
    EXPECT_EQ(undo.authority->value, (MinerAuthorityEntry{"auth1", 10}));
    EXPECT_FALSE(undo.pq_key->value);
}

// The contract every MinerRegistryStore keeps; the registry database reruns it by adding its type.
template <typename Store>
class MinerRegistryStoreContract : public ::testing::Test
{
protected:
    DiskStore<Store> m_disk{"minerregistry"};
    Store& store() { return m_disk.db(); }

    /** Every stored entry, byte for byte. */
    std::map<std::string, std::string> Raw()
    {
        if constexpr (std::is_same_v<Store, InMemoryMinerRegistryDB>) return EntriesOf(store());
        else return m_disk.Raw();
    }

    /** Commits one block's writes made by fn on an overlay of the store. */
    template <typename Fn>
    bool Connect(uint8_t n, Fn fn)
    {
        MinerRegistryOverlay overlay{store()};
        fn(overlay);
        return store().CommitBlock(overlay.Changes(), overlay.Undo(), BlockHash(n), store().GetBestBlock());
    }
};

using StoreTypes = ::testing::Types<TestMinerRegistryStore, CMinerRegistryDB, InMemoryMinerRegistryDB>;
TYPED_TEST_SUITE(MinerRegistryStoreContract, StoreTypes);

TYPED_TEST(MinerRegistryStoreContract, DisconnectRestoresTheBytesBeforeTheBlock)
{
    ASSERT_TRUE(this->Connect(1, [](MinerRegistryOverlay& o) {
        o.StoreMiner(Record("m1", MinerStatus::APPROVED));
        o.SetCurrentAuthority("auth1", 10);
    }));
    const std::map<std::string, std::string> before{this->Raw()};
    ASSERT_TRUE(this->Connect(2, [](MinerRegistryOverlay& o) {
        o.UpdateMiner(Record("m1", MinerStatus::SUSPENDED, 0, 99));
        o.StoreMiner(Record("m2", MinerStatus::APPROVED));
        o.SetCurrentAuthority("auth2", 20);
        o.SetCurrentPQAuthorityKey(PQKey(7), 20);
    }));
    EXPECT_EQ(this->store().GetBestBlock(), BlockHash(2));
    EXPECT_TRUE(this->store().ReadUndo(BlockHash(2)));
    EXPECT_EQ(this->store().GetCurrentPQAuthorityKey(), PQKey(7));

    ASSERT_TRUE(this->store().DisconnectBlock(BlockHash(2), BlockHash(1)));
    EXPECT_EQ(this->Raw(), before);
    EXPECT_FALSE(this->store().ReadUndo(BlockHash(2)));
    EXPECT_FALSE(this->store().GetMiner("m2"));
    EXPECT_EQ(this->store().GetCurrentAuthority(), "auth1");
}

TYPED_TEST(MinerRegistryStoreContract, CommitAndDisconnectOnlyAtTheirBlock)
{
    const std::map<std::string, std::string> empty{this->Raw()};
    ASSERT_TRUE(this->Connect(1, [](MinerRegistryOverlay& o) { o.StoreMiner(Record("m1", MinerStatus::APPROVED)); }));
    const std::map<std::string, std::string> at_one{this->Raw()};

    MinerRegistryOverlay overlay{this->store()};
    overlay.StoreMiner(Record("m2", MinerStatus::APPROVED));
    EXPECT_FALSE(this->store().CommitBlock(overlay.Changes(), overlay.Undo(), BlockHash(3), BlockHash(2)));
    EXPECT_FALSE(this->store().DisconnectBlock(BlockHash(2), BlockHash(1)));
    EXPECT_EQ(this->Raw(), at_one) << "a refused step writes nothing";

    ASSERT_TRUE(this->store().DisconnectBlock(BlockHash(1), uint256{}));
    EXPECT_EQ(this->store().GetBestBlock(), uint256{});
    EXPECT_FALSE(this->store().GetMiner("m1"));
    EXPECT_EQ(this->Raw().size(), empty.size() + 1) << "only the best block entry remains";
}

TYPED_TEST(MinerRegistryStoreContract, OverlayRewoundThreeBlocksAnswersAsTheStoreDid)
{
    ASSERT_TRUE(this->Connect(1, [](MinerRegistryOverlay& o) { o.StoreMiner(Record("m1", MinerStatus::APPROVED)); }));
    const std::map<std::string, std::string> at_one{this->Raw()};
    ASSERT_TRUE(this->Connect(2, [](MinerRegistryOverlay& o) {
        o.UpdateMiner(Record("m1", MinerStatus::SUSPENDED, 0, 50));
        o.SetCurrentPQAuthorityKey(PQKey(2), 5);
    }));
    ASSERT_TRUE(this->Connect(3, [](MinerRegistryOverlay& o) { o.StoreMiner(Record("m3", MinerStatus::APPROVED)); }));
    ASSERT_TRUE(this->Connect(4, [](MinerRegistryOverlay& o) {
        o.UpdateMiner(Record("m1", MinerStatus::REVOKED));
        o.SetCurrentAuthority("auth4", 40);
    }));
    const std::map<std::string, std::string> at_four{this->Raw()};

    MinerRegistryOverlay overlay{this->store()};
    for (uint8_t n{4}; n > 1; --n) overlay.ApplyUndo(*this->store().ReadUndo(BlockHash(n)), BlockHash(n - 1));
    EXPECT_EQ(this->Raw(), at_four) << "rewinding an overlay leaves the store alone";
    EXPECT_EQ(overlay.GetBestBlock(), BlockHash(1));
    EXPECT_EQ(overlay.GetMiner("m1"), Record("m1", MinerStatus::APPROVED));
    EXPECT_FALSE(overlay.GetMiner("m3"));
    EXPECT_FALSE(overlay.GetAuthorityEntry());
    EXPECT_FALSE(overlay.GetPQKeyEntry());

    for (uint8_t n{4}; n > 1; --n) ASSERT_TRUE(this->store().DisconnectBlock(BlockHash(n), BlockHash(n - 1)));
    EXPECT_EQ(this->Raw(), at_one);
}

TYPED_TEST(MinerRegistryStoreContract, ResetChainStateLeavesTheStoreAsNew)
{
    const std::map<std::string, std::string> empty{this->Raw()};
    ASSERT_TRUE(this->Connect(1, [](MinerRegistryOverlay& o) {
        o.StoreMiner(Record("m1", MinerStatus::APPROVED));
        o.SetCurrentAuthority("auth1", 10);
        o.SetCurrentPQAuthorityKey(PQKey(3), 10);
    }));
    ASSERT_TRUE(this->Connect(2, [](MinerRegistryOverlay& o) { o.StoreMiner(Record("m2", MinerStatus::APPROVED)); }));

    this->store().ResetChainState();
    EXPECT_EQ(this->Raw(), empty);
    EXPECT_EQ(this->store().GetBestBlock(), uint256{});
    EXPECT_FALSE(this->store().ReadUndo(BlockHash(1)));
    // The first block connects on it again as on a new store.
    ASSERT_TRUE(this->Connect(1, [](MinerRegistryOverlay& o) { EXPECT_TRUE(o.StoreMiner(Record("m1", MinerStatus::APPROVED))); }));
}
