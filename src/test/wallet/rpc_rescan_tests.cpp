// rescanblockchain and abortrescan in the states a node's RPC cannot line up: a scan reservation
// held by the test, a scan held on its first step by a forwarding chain, a shutdown requested before
// the scan, a locked encrypted wallet, and blocks without data (an unknown last block, a pruned block
// file, a snapshot-based chain state). Real regtest chain, real SQLite wallets.
#include <wallet/rpc/encrypt.h>
#include <wallet/rpc/transactions.h>

#include <node/blockstorage.h>
#include <rpc/request.h>
#include <rpc/util.h>
#include <test/util/snapshot_chain.h>
#include <test/wallet/coinselection_driver_chain.h>
#include <test/wallet/rpc_call_fixture.h>
#include <uint256.h>
#include <univalue.h>
#include <validation.h>
#include <wallet/wallet.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>
#include <mutex>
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

/** A gate one thread waits at until another opens it; opening twice is harmless. */
class Gate
{
public:
    void Open()
    {
        {
            std::lock_guard lock{m_mutex};
            m_open = true;
        }
        m_cv.notify_all();
    }
    bool WaitFor(std::chrono::seconds limit)
    {
        std::unique_lock lock{m_mutex};
        return m_cv.wait_for(lock, limit, [this] { return m_open; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_open{false};
};

TEST_F(RpcRescanTest, AHeldScanExcludesASecondAndKeepsTheWalletUnlockedUntilAborted)
{
    std::shared_ptr<CWallet> wallet{Create("w", CreateOptions(WALLET_FLAG_DESCRIPTORS, "secret"))};
    ASSERT_TRUE(wallet) << error.original;
    MineTo(5);
    ASSERT_TRUE(wallet->UnlockWithPassphrase("secret"));

    // The scan's first shutdown query waits until the test lets it go.
    ForwardingChain forwarding{*rescan_chain.chain_interface};
    Gate entered, release;
    std::atomic<bool> armed{true};
    forwarding.on_shutdown_query = [&] {
        if (!armed.exchange(false)) return;
        entered.Open();
        release.WaitFor(std::chrono::seconds{120});
    };
    wallet->m_chain = &forwarding;
    struct Restore {
        CWallet& wallet;
        interfaces::Chain* chain;
        Gate& release;
        ~Restore()
        {
            release.Open();
            wallet.m_chain = chain;
        }
    };
    std::future<std::pair<int, std::string>> scan;
    {
        // Opens the gate before the futures are waited for, whatever fails.
        const Restore restore{*wallet, rescan_chain.chain_interface.get(), release};
        scan = std::async(std::launch::async, [&] { return CallError(&rescanblockchain, "[]"); });
        ASSERT_TRUE(entered.WaitFor(std::chrono::seconds{60}));

        EXPECT_TRUE(wallet->m_scanning.load());
        EXPECT_TRUE(wallet->m_scanning_with_passphrase.load());
        EXPECT_EQ(CallError(&rescanblockchain, "[]"), BUSY);
        EXPECT_EQ(CallError(&walletlock, "[]"),
                  std::make_pair(-4, std::string{"Error: the wallet is currently being used to rescan the blockchain for related transactions. "
                                                 "Please call `abortrescan` before locking the wallet."}));
        // An unlock goes ahead under the held scan; only locking waits for its end.
        EXPECT_EQ(CallError(&walletpassphrase, "[\"secret\", 600]"), std::make_pair(0, std::string{}));
        EXPECT_FALSE(wallet->IsEncryptedAndLocked());

        EXPECT_TRUE(Call(&abortrescan, "[]").GetBool());
        EXPECT_FALSE(Call(&abortrescan, "[]").GetBool());
    }
    EXPECT_EQ(scan.get(), ABORTED);
    EXPECT_FALSE(wallet->m_scanning.load());
    EXPECT_FALSE(wallet->m_scanning_with_passphrase.load());
    EXPECT_EQ(Call(&rescanblockchain, "[1]").Write(), R"({"start_height":1,"stop_height":5})");
}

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

TEST_F(RpcRescanTest, MissingBlocksNameTheirCause)
{
    std::shared_ptr<CWallet> wallet{Create("w", CreateOptions())};
    ASSERT_TRUE(wallet) << error.original;
    MineTo(3);
    // The wallet has taken every block in before the test moves its last block.
    rescan_chain.signals.SyncWithValidationInterfaceQueue();
    const std::pair<int, std::string> corrupted{
        -1, "Failed to rescan unavailable blocks, potentially caused by data corruption. If the issue persists you may want to reindex (see -reindex option)."};
    {
        // A last block the node has no entry for: no block of the range can be read.
        const auto point_at = [&](const uint256& hash) {
            std::lock_guard lock{wallet->cs_wallet};
            const uint256 before{wallet->GetLastBlockHash()};
            wallet->SetLastProcessedBlock(3, hash);
            return before;
        };
        const uint256 known{point_at(uint256{std::vector<unsigned char>(32, 0x5a)})};
        EXPECT_EQ(CallError(&rescanblockchain, "[]"), corrupted);
        EXPECT_FALSE(wallet->m_scanning.load());
        point_at(known);
    }
    // Every block so far sits in the first block file; pruning it leaves the range without data.
    {
        node::BlockManager& blockman{rescan_chain.chain.chainman().m_blockman};
        std::lock_guard lock{cs_main};
        blockman.PruneBlockFile(0);
        blockman.m_have_pruned = true;
    }
    EXPECT_EQ(CallError(&rescanblockchain, "[1]"),
              std::make_pair(-1, std::string{"Can't rescan beyond pruned data. Use RPC call getblockchaininfo to determine your pruned height."}));
}

/**
 * The deterministic regtest chain with a snapshot at 110 as the active chain state, blocks 111 to
 * 120 connected on it, and only blocks 1 to 50 of the history below it downloaded.
 */
class SnapshotRescanTest : public RpcRescanTest
{
protected:
    SnapshotRescanTest()
    {
        UseSnapshotWithPartialHistory(rescan_chain.chain, /*tip_height=*/120, /*snapshot_height=*/110, /*downloaded_height=*/50,
                                      rescan_chain.data_dir.path() / "utxo.dat");
        rescan_chain.signals.SyncWithValidationInterfaceQueue();
    }
};

TEST_F(SnapshotRescanTest, HistoryBelowTheSnapshotNotYetDownloaded)
{
    std::shared_ptr<CWallet> wallet{Create("w", CreateOptions())};
    ASSERT_TRUE(wallet) << error.original;
    {
        std::lock_guard lock{wallet->cs_wallet};
        ASSERT_EQ(wallet->LastBlockHeight(), 120);
    }
    EXPECT_EQ(CallError(&rescanblockchain, "[40]"),
              std::make_pair(-1, std::string{"Failed to rescan unavailable blocks likely due to an in-progress assumeutxo background sync. "
                                             "Check logs or getchainstates RPC for assumeutxo background sync progress and try again later."}));
    EXPECT_FALSE(wallet->m_scanning.load());
    EXPECT_EQ(Call(&rescanblockchain, "[111]").Write(), R"({"start_height":111,"stop_height":120})");
}

} // namespace
} // namespace wallet
