#include <blockencodings.h>
#include <common/bloom.h>
#include <primitives/transaction.h>
#include <serialize.h>
#include <streams.h>
#include <tx_ser_params.h>
#include <util/strencodings.h>

#include <test/util/hexbytes.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

CTransactionRef WitnessTransaction()
{
    CMutableTransaction mtx;
    mtx.vin.resize(1);
    mtx.vin[0].scriptWitness.stack.push_back({0xAB, 0xCD});
    mtx.vout.resize(1);
    return MakeTransactionRef(std::move(mtx));
}

} // namespace

TEST(CompactBlockSerialize, EmptyRecordIsNinetyBytesAndRoundTrips)
{
    CBlockHeaderAndShortTxIDs block;
    block.nonce = 0x0102030405060708;
    DataStream s;
    s << block;
    EXPECT_EQ(s.size(), 90u);

    block.short_ids = {0, 0xFFFFFFFFFFFF};
    block.prefilled.push_back(PrefilledTx{7, WitnessTransaction()});
    s.clear();
    s << block;
    CBlockHeaderAndShortTxIDs back;
    s >> back;
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(back.nonce, block.nonce);
    EXPECT_EQ(back.short_ids, block.short_ids);
    ASSERT_EQ(back.prefilled.size(), 1u);
    EXPECT_EQ(back.prefilled[0].index, 7);
    EXPECT_EQ(back.prefilled[0].tx->GetWitnessHash(), block.prefilled[0].tx->GetWitnessHash());
    EXPECT_TRUE(back.prefilled[0].tx->HasWitness()) << "prefilled transactions keep their witnesses";
    EXPECT_EQ(back.TxCount(), 3u);
}

TEST(CompactBlockSerialize, ShortIdAndPrefilledIndexLimits)
{
    CBlockHeaderAndShortTxIDs block;
    block.short_ids = {uint64_t{1} << 48};
    DataStream s;
    EXPECT_EQ(ThrownText([&] { s << block; }), "CustomUintFormatter value out of range");

    const std::string prefix(2 * 88, '0');
    const std::string tx{[] {
        DataStream t;
        t << TX_SER_WITH_WITNESS(WitnessTransaction());
        std::string hex;
        for (std::byte b : t) hex += "0123456789abcdef"[std::to_integer<int>(b) >> 4], hex += "0123456789abcdef"[std::to_integer<int>(b) & 0xF];
        return hex;
    }()};
    DataStream max_index{ParseHexBytes(prefix + "00" "01" "fdffff" + tx)};
    CBlockHeaderAndShortTxIDs back;
    max_index >> back;
    ASSERT_EQ(back.prefilled.size(), 1u);
    EXPECT_EQ(back.prefilled[0].index, 65535);

    DataStream too_big{ParseHexBytes(prefix + "00" "01" "fe00000100" + tx)};
    EXPECT_EQ(ThrownText([&] { too_big >> back; }), "CompactSize exceeds limit of type");
}

TEST(PeerBloomFilterSerialize, DataThenCountsAndFlags)
{
    PeerBloomFilter filter;
    filter.vData = {0xAA, 0xBB, 0xCC};
    filter.nHashFuncs = 11;
    filter.nTweak = 0x01020304;
    filter.nFlags = 1;
    DataStream s;
    s << filter;
    EXPECT_EQ(s.size(), 1u + 3 + 4 + 4 + 1);
    EXPECT_EQ(s.str().substr(4), std::string("\x0b\0\0\0\x04\x03\x02\x01\x01", 9));
    PeerBloomFilter back;
    s >> back;
    EXPECT_EQ(back, filter);
}
