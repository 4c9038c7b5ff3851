/*
 * Checks how kernel::MakeBlockInfo fills its result from an index entry and a block, and which
 * defaults it gives without them.
 */
#include <kernel/chain.h>

#include <test/util/test_chain.h>

#include <gtest/gtest.h>

TEST(MakeBlockInfo, WithoutAnEntry)
{
    const interfaces::BlockInfo info{kernel::MakeBlockInfo(nullptr, nullptr)};
    EXPECT_EQ(info.height, -1);
    EXPECT_EQ(info.file_number, -1);
    EXPECT_EQ(info.data_pos, 0U);
    EXPECT_TRUE(info.hash.IsNull());
    EXPECT_EQ(info.prev_hash, nullptr);
    EXPECT_EQ(info.data, nullptr);
    EXPECT_EQ(info.chain_time_max, 0U);
}

TEST(MakeBlockInfo, FromAnEntryAndItsBlock)
{
    TestChain chain;
    const std::vector<CBlock> blocks{chain.Extend(chain.Genesis(), 1)};
    CBlockIndex* entry{chain.Lookup(blocks[0].GetHash())};
    // Values unlike the defaults, so the checks below can tell that both positions are copied.
    entry->nFile = 3;
    entry->nDataPos = 80;
    const interfaces::BlockInfo info{kernel::MakeBlockInfo(entry, &blocks[0])};
    EXPECT_EQ(info.hash, blocks[0].GetHash());
    ASSERT_NE(info.prev_hash, nullptr);
    EXPECT_EQ(*info.prev_hash, chain.Genesis()->GetBlockHash());
    EXPECT_EQ(info.height, 1);
    EXPECT_EQ(info.file_number, 3);
    EXPECT_EQ(info.data_pos, 80U);
    EXPECT_EQ(info.data, &blocks[0]);
    EXPECT_EQ(info.chain_time_max, blocks[0].nTime);
    // Genesis has no predecessor, so prev_hash stays null even with an entry; the block argument
    // is optional.
    EXPECT_EQ(kernel::MakeBlockInfo(chain.Genesis()).prev_hash, nullptr);
}
