// The scan guided by a real basic block filter index: blocks whose filter cannot match a wallet
// script are skipped unread, blocks without a filter are read, and scripts added by top-ups during
// the scan join the filter query.
#include <wallet/wallet.h>

#include <index/blockfilterindex.h>
#include <script/descriptor.h>
#include <test/util/log_capture.h>
#include <test/wallet/rescan_fixture.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace wallet {
namespace {

class FastRescanTest : public RescanTest
{
protected:
    void IndexChain()
    {
        rescan_chain.IndexChain();
        ASSERT_TRUE(chain_interface->blockFilterIndexExists(BlockFilterType::BASIC));
    }

    /** The receiving descriptor's script at an index the wallet has not derived yet. */
    CScript DerivedReceiveScript(int32_t index) const
    {
        FlatSigningProvider keys;
        const WalletDescriptor desc{Parse(Receive(), keys)};
        std::vector<CScript> scripts;
        FlatSigningProvider out;
        EXPECT_TRUE(desc.descriptor->Expand(index, keys, scripts, out));
        return scripts.at(0);
    }
};

TEST_F(FastRescanTest, UnmatchedBlocksAreSkippedUnread)
{
    MineTo(9);
    const CBlock paying{MineOne(ReceiveScript(3))};
    MineTo(20);
    IndexChain();
    // Unreadable, yet never read: its filter cannot match.
    LoseBlockData(5);
    PointWalletAtTip(*wallet);
    LogCapture log;
    const LogCategoryOn scan_category{KXLog::SCAN};

    const CWallet::ScanResult result{Scan(1)};
    EXPECT_EQ(log.Count("[mywallet] Rescan started from block " + At(1)->GetBlockHash().ToString() + "... (fast variant using block filters)\n"), 1u);
    EXPECT_EQ(result.outcome, CWallet::ScanResult::COMPLETE);
    EXPECT_TRUE(result.last_failed_block.IsNull());
    EXPECT_EQ(result.scanned_block, At(20)->GetBlockHash());
    EXPECT_EQ(result.scanned_height, 20);
    EXPECT_TRUE(Known(*wallet, paying));
    EXPECT_EQ(log.Count("[scan] Fast rescan: inspect block 10 [" + paying.GetHash().ToString() + "] (filter matched)\n"), 1u);
    EXPECT_EQ(log.Count("Fast rescan: inspect block"), 1u);
}

TEST_F(FastRescanTest, BlockWithoutFilterIsReadInFull)
{
    MineTo(10);
    IndexChain();
    MineTo(12);
    const CBlock paying{MineOne(ReceiveScript(1))};
    PointWalletAtTip(*wallet);
    LogCapture log;
    const LogCategoryOn scan_category{KXLog::SCAN};

    const CWallet::ScanResult result{Scan(0)};
    EXPECT_EQ(result.outcome, CWallet::ScanResult::COMPLETE);
    EXPECT_EQ(result.scanned_height, 13);
    EXPECT_TRUE(Known(*wallet, paying));
    for (int height = 11; height <= 13; ++height) {
        EXPECT_EQ(log.Count(tinyformat::FormatToString("[scan] Fast rescan: inspect block %d [%s] (WARNING: block filter not found!)\n", height,
                                                       At(height)->GetBlockHash().ToString())),
                  1u)
            << height;
    }
    EXPECT_EQ(log.Count("WARNING: block filter not found!"), 3u);
}

TEST_F(FastRescanTest, ScriptsToppedUpDuringTheScanAreMatched)
{
    // The pool holds indexes 0 to 4; paying index 4 tops it up to 9, which a later block pays.
    const CScript beyond{DerivedReceiveScript(8)};
    {
        std::lock_guard lock{wallet->cs_wallet};
        ASSERT_FALSE(wallet->IsMine(beyond));
    }
    MineTo(4);
    const CBlock last_in_pool{MineOne(ReceiveScript(4))};
    MineTo(7);
    const CBlock paying_beyond{MineOne(beyond)};
    MineTo(10);
    IndexChain();
    PointWalletAtTip(*wallet);

    const CWallet::ScanResult result{Scan(0)};
    EXPECT_EQ(result.outcome, CWallet::ScanResult::COMPLETE);
    EXPECT_TRUE(Known(*wallet, last_in_pool));
    EXPECT_TRUE(Known(*wallet, paying_beyond));
}

} // namespace
} // namespace wallet
