// rescanblockchain and abortrescan in the states a node's RPC cannot line up: a scan reservation
// held by the test, a shutdown requested before the scan, and a locked encrypted wallet. Real
// regtest chain, real SQLite wallets.
#include <wallet/rpc/transactions.h>

#include <rpc/request.h>
#include <rpc/util.h>
#include <test/wallet/rpc_call_fixture.h>
#include <univalue.h>
#include <wallet/wallet.h>

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

namespace wallet {
namespace {

const std::pair<int, std::string> ABORTED{-1, "Rescan aborted."};
const std::pair<int, std::string> BUSY{-4, "Wallet is currently rescanning. Abort existing rescan or wait."};

class RpcRescanTest : public RpcCallTest
{
protected:
    void MineTo(int height)
    {
        while (rescan_chain.Tip()->nHeight < height) Mine();
    }
};

TEST_F(RpcRescanTest, AHeldReservationRefusesASecondScanAndTakesOneAbort)
{
    std::shared_ptr<CWallet> wallet{Create("w", CreateOptions())};
    ASSERT_TRUE(wallet) << error.original;
    MineTo(5);
    EXPECT_FALSE(Call(&abortrescan, "[]").GetBool());
    {
        WalletRescanReserver held{*wallet};
        ASSERT_TRUE(held.TryReserve());
        EXPECT_EQ(CallError(&rescanblockchain, "[]"), BUSY);
        EXPECT_TRUE(Call(&abortrescan, "[]").GetBool());
        EXPECT_FALSE(Call(&abortrescan, "[]").GetBool());
        EXPECT_TRUE(wallet->m_scanning.load());
    }
    // The pending abort is cleared when the next scan starts.
    EXPECT_EQ(Call(&rescanblockchain, "[]").Write(), R"({"start_height":0,"stop_height":5})");
    EXPECT_FALSE(wallet->m_scanning.load());
    EXPECT_FALSE(wallet->m_scanning_with_passphrase.load());
}

TEST_F(RpcRescanTest, AShutdownRequestAbortsAndANewScanRunsAfterwards)
{
    std::shared_ptr<CWallet> wallet{Create("w", CreateOptions())};
    ASSERT_TRUE(wallet) << error.original;
    MineTo(5);
    ASSERT_TRUE(rescan_chain.chain.interrupt().Trigger());
    EXPECT_EQ(CallError(&rescanblockchain, "[2]"), ABORTED);
    ASSERT_TRUE(rescan_chain.chain.interrupt().Clear());
    EXPECT_FALSE(wallet->m_scanning.load());
    EXPECT_EQ(Call(&rescanblockchain, "[2, 4]").Write(), R"({"start_height":2,"stop_height":4})");
}

TEST_F(RpcRescanTest, ALockedEncryptedWalletIsRefusedUntilUnlocked)
{
    std::shared_ptr<CWallet> wallet{Create("w", CreateOptions(WALLET_FLAG_DESCRIPTORS, "secret"))};
    ASSERT_TRUE(wallet) << error.original;
    MineTo(3);
    wallet->LockWallet();
    ASSERT_TRUE(wallet->IsEncryptedAndLocked());
    EXPECT_EQ(CallError(&rescanblockchain, "[]"), std::make_pair(-13, std::string{"Error: Please enter the wallet passphrase with walletpassphrase first."}));
    // No reservation is left behind.
    EXPECT_FALSE(wallet->m_scanning.load());
    ASSERT_TRUE(wallet->UnlockWithPassphrase("secret"));
    EXPECT_EQ(Call(&rescanblockchain, "[]").Write(), R"({"start_height":0,"stop_height":3})");
}

} // namespace
} // namespace wallet
