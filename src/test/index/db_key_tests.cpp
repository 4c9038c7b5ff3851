// The shared per-block keys: their bytes, and the copy of a height record to its hash record.
#include <index/db_key.h>

#include <dbwrapper.h>
#include <streams.h>
#include <test/util/file_helpers.h>
#include <test/util/log_capture.h>
#include <crypto/hex_base.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

namespace {

template <typename T>
std::string KeyHex(const T& key)
{
    DataStream stream;
    stream << key;
    return HexEncode(std::span{reinterpret_cast<const uint8_t*>(stream.data()), stream.size()});
}

} // namespace

TEST(IndexDbKey, HeightKeysAreBigEndianAndHashKeysCarryTheHash)
{
    EXPECT_EQ(KeyHex(index_util::DBHeightKey{0}), "7400000000");
    // 258 is 0x0102, so 00000102 follows the prefix, where little-endian would give 02010000.
    // Big-endian makes the database's bytewise key order match height order.
    EXPECT_EQ(KeyHex(index_util::DBHeightKey{258}), "7400000102");
    // FromHex takes display order, the reverse of the stored bytes, so the trailing ab comes first
    // after the 73 prefix.
    const uint256 hash{uint256::FromHex(std::string(62, '0') + "ab").value()};
    EXPECT_EQ(KeyHex(index_util::DBHashKey{hash}), "73ab" + std::string(62, '0'));

    // As long as a real height key, so the read fails on the prefix, 0x73 instead of 0x74, and not
    // on a short stream.
    DataStream wrong;
    wrong << uint8_t{'s'} << uint32_t{1};
    index_util::DBHeightKey key;
    EXPECT_THROW(wrong >> key, std::ios_base::failure);
}

TEST(IndexDbKey, CopyMovesAHeightRecordToItsHashAndRefusesWhatIsNotThere)
{
    TempDir dir;
    CDBWrapper db{DBParams{.path = dir.path() / "db", .cache_size = 1 << 20}};
    const uint256 hash{uint256::FromHex(std::string(64, '5')).value()};
    db.Write(index_util::DBHeightKey{7}, std::pair{hash, uint64_t{99}});
    // One byte is too short for a hash and a uint64_t, so at height 9 the key matches but the
    // value cannot be read.
    db.Write(index_util::DBHeightKey{9}, uint8_t{1});
    // After the last height record, the seek lands on an entry of another kind.
    db.Write(uint8_t{'u'}, uint8_t{1});

    LogCapture log;
    // A LevelDB iterator sees the database as it was at creation, so the records must be written
    // first.
    const std::unique_ptr<CDBIterator> it{db.NewIterator()};
    CDBBatch batch{db};
    EXPECT_TRUE(index_util::CopyHeightIndexToHashIndex<uint64_t>(*it, batch, "coinstatsindex", 7));
    db.WriteBatch(batch);
    uint64_t copied{0};
    EXPECT_TRUE(db.Read(index_util::DBHashKey{hash}, copied));
    EXPECT_EQ(copied, 99u);

    CDBBatch none{db};
    // With no record at 8, the seek stops at 9; for 10 it stops at the 'u' entry.
    EXPECT_FALSE(index_util::CopyHeightIndexToHashIndex<uint64_t>(*it, none, "coinstatsindex", 8));
    EXPECT_FALSE(index_util::CopyHeightIndexToHashIndex<uint64_t>(*it, none, "coinstatsindex", 10));
    EXPECT_EQ(log.Count("unexpected key in coinstatsindex: expected (t, 8)"), 1u);
    EXPECT_EQ(log.Count("unexpected key in coinstatsindex: expected (t, 10)"), 1u);
    EXPECT_FALSE(index_util::CopyHeightIndexToHashIndex<uint64_t>(*it, none, "coinstatsindex", 9));
    EXPECT_EQ(log.Count("unable to read value in coinstatsindex at key (t, 9)"), 1u);
    // The failed copies left the batch the size of an empty one.
    EXPECT_EQ(none.ApproximateSize(), CDBBatch{db}.ApproximateSize());
}
