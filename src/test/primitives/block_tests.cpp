/*
 * Checks how block headers and blocks are written, hashed, read back and printed. The tests build
 * on one fixed header whose fields all differ, so a swapped or reversed field shows in the
 * expected bytes. Blocks add transactions to that header and pass through a DataStream, where the
 * witness parameters choose the transaction form. No state is shared between tests.
 */
#include <primitives/block.h>

#include <hash.h>
#include <streams.h>
#include <test/util/hexbytes.h>
#include <tx_ser_params.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// FromHex takes display order, the reverse of the stored bytes: the previous hash ending in aa is
// stored with aa first, the Merkle root starting with bb with bb last.
CBlockHeader SampleHeader()
{
    CBlockHeader header;
    header.nVersion = 0x20000004;
    header.hashPrevBlock = *uint256::FromHex("00000000000000000000000000000000000000000000000000000000000000aa");
    header.hashMerkleRoot = *uint256::FromHex("bb00000000000000000000000000000000000000000000000000000000000000");
    header.nTime = 0x5f5e1000;
    header.nBits = 0x1d00ffff;
    header.nNonce = 0x01020304;
    return header;
}

std::string HexOf(const DataStream& ds) { return ToHexText(ds); }

TEST(BlockHeader, IsEightyBytesInFieldOrder)
{
    DataStream ds;
    ds << SampleHeader();
    EXPECT_EQ(HexOf(ds),
              "04000020"
              "aa00000000000000000000000000000000000000000000000000000000000000"
              "00000000000000000000000000000000000000000000000000000000000000bb"
              "00105e5f"
              "ffff001d"
              "04030201");
    EXPECT_EQ(ds.size(), 80u);
    EXPECT_EQ(SampleHeader().GetHash(), Hash(std::span<const unsigned char>{UCharCast(ds.data()), ds.size()}));
}

TEST(BlockHeader, HashCoversEveryFieldAndNoTransaction)
{
    const uint256 base = SampleHeader().GetHash();
    const std::vector<std::function<void(CBlockHeader&)>> changes{
        [](CBlockHeader& h) { h.nVersion ^= 1; },
        [](CBlockHeader& h) { h.hashPrevBlock.data()[31] ^= 1; },
        [](CBlockHeader& h) { h.hashMerkleRoot.data()[0] ^= 1; },
        [](CBlockHeader& h) { h.nTime++; },
        [](CBlockHeader& h) { h.nBits++; },
        [](CBlockHeader& h) { h.nNonce++; },
    };
    for (size_t i = 0; i < changes.size(); i++) {
        // A new header each time keeps the changes from adding up, so a failure points at the one
        // field with index i.
        CBlockHeader header = SampleHeader();
        changes[i](header);
        EXPECT_NE(header.GetHash(), base) << "field " << i;
    }

    CBlock block{SampleHeader()};
    CMutableTransaction tx;
    tx.vin.emplace_back(COutPoint{});
    // Adding a transaction does not recompute hashMerkleRoot, so the header, and with it the hash,
    // stays the same.
    block.vtx.push_back(MakeTransactionRef(tx));
    EXPECT_EQ(block.GetHash(), base);
}

TEST(Block, RoundTripsWithTheStreamsTransactionForm)
{
    CBlock block{SampleHeader()};
    CMutableTransaction coinbase;
    coinbase.vin.emplace_back(COutPoint{}, CScript());
    coinbase.vout.emplace_back(50, CScript());
    CMutableTransaction spend;
    spend.vin.emplace_back(coinbase.GetHash(), 0);
    spend.vin[0].scriptWitness.stack = {{0x01, 0x02}};
    spend.vout.emplace_back(49, CScript());
    block.vtx = {MakeTransactionRef(coinbase), MakeTransactionRef(spend)};
    block.fChecked = true;

    DataStream ds;
    ds << TX_SER_WITH_WITNESS(block);
    // Reading takes the bytes out of the stream, so their text is saved first for the last
    // comparison.
    const std::string written = HexOf(ds);
    // The 1 is the transaction count, as 2 fits in a one-byte CompactSize.
    EXPECT_EQ(ds.size(), 80 + 1 + block.vtx[0]->ComputeSerializedSize() + block.vtx[1]->ComputeSerializedSize());

    CBlock back;
    ds >> TX_SER_WITH_WITNESS(back);
    EXPECT_TRUE(ds.empty());
    EXPECT_EQ(back.GetHash(), block.GetHash());
    ASSERT_EQ(back.vtx.size(), 2u);
    // The block hash covers the header alone; this comparison shows that the witness stack came
    // back too.
    EXPECT_EQ(back.vtx[1]->GetWitnessHash(), block.vtx[1]->GetWitnessHash());
    EXPECT_FALSE(back.fChecked); // memory-only flags are never written

    DataStream again;
    again << TX_SER_WITH_WITNESS(back);
    EXPECT_EQ(HexOf(again), written);
}

TEST(Block, RefusesAnOversizeTransactionCount)
{
    DataStream ds;
    ds << SampleHeader();
    // fe announces a four-byte little-endian count: 01 00 00 02 is 0x02000001, or 33554433, one
    // above the largest size accepted.
    const auto count = HexBytes("fe01000002");
    ds.write(std::as_bytes(std::span{count}));
    EXPECT_TRUE(FailsWithStreamError([&] {
        CBlock block;
        ds >> TX_SER_WITH_WITNESS(block);
    }, "ReadCompactSize(): size too large"));
}

TEST(Block, TextHasABlankLineAfterEachTransaction)
{
    CBlock block{SampleHeader()};
    CMutableTransaction one;
    one.vin.emplace_back(COutPoint{});
    CMutableTransaction two = one;
    two.nLockTime = 1;
    block.vtx = {MakeTransactionRef(one), MakeTransactionRef(two)};
    // Each transaction's text already ends in a newline, so the one added here makes the blank
    // line.
    const std::string expected =
        "CBlock(hash=" + block.GetHash().ToString() + ", ver=0x20000004, "
        "hashPrevBlock=00000000000000000000000000000000000000000000000000000000000000aa, "
        "hashMerkleRoot=bb00000000000000000000000000000000000000000000000000000000000000, "
        "nTime=1600000000, nBits=1d00ffff, nNonce=16909060, vtx=2)\n"
        "  " + block.vtx[0]->ToString() + "\n"
        "  " + block.vtx[1]->ToString() + "\n";
    EXPECT_EQ(block.ToString(), expected);
}

} // namespace
