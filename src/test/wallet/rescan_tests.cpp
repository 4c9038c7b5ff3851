// Block scans over a real chain with stored blocks: what a scan stores, how it reports failed and
// departed blocks, its progress, its once-a-minute log and save, abort and shutdown, the time
// rescan, and the one-scan-per-wallet reservation.
#include <wallet/wallet.h>

#include <kernel/chain.h>
#include <test/util/log_capture.h>
#include <test/wallet/rescan_fixture.h>
#include <util/check.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace wallet {
namespace {

using namespace std::chrono_literals;

std::string Progress(double value) { return tinyformat::FormatToString("%f", value); }

TEST_F(RescanTest, ReservationIsExclusiveAndEndsWithItsHolder)
{
    {
        WalletRescanReserver never{*wallet};
        EXPECT_FALSE(never.isReserved());
        WalletRescanReserver holder{*wallet};
        wallet->m_scanning_progress = 0.5;
        ASSERT_TRUE(holder.TryReserve(/*with_passphrase=*/true));
        EXPECT_TRUE(holder.isReserved());
        EXPECT_TRUE(wallet->m_scanning_with_passphrase);
        EXPECT_EQ(wallet->m_scanning_progress, 0.0);
        WalletRescanReserver second{*wallet};
        EXPECT_FALSE(second.TryReserve());
        EXPECT_FALSE(second.isReserved());
        // Another object's reservation is not this one's.
        EXPECT_FALSE(never.isReserved());
    }
    EXPECT_FALSE(wallet->m_scanning);
    EXPECT_FALSE(wallet->m_scanning_with_passphrase);
    const auto before{std::chrono::steady_clock::now()};
    WalletRescanReserver next{*wallet};
    ASSERT_TRUE(next.TryReserve());
    EXPECT_GE(wallet->m_scanning_start.load(), before);
    EXPECT_FALSE(wallet->m_scanning_with_passphrase);
}

TEST_F(RescanTest, SlowScanStoresWhatPaysTheWalletAndEndsAtTheLastBlock)
{
    const CScript paid{ReceiveScript(2)};
    MineTo(7);
    const CBlock paying{MineOne(paid)};
    MineTo(20);
    PointWalletAtTip(*wallet);
    LogCapture log;

    const CWallet::ScanResult result{Scan(1)};
    EXPECT_EQ(result.outcome, CWallet::ScanResult::COMPLETE);
    EXPECT_EQ(result.scanned_block, At(20)->GetBlockHash());
    EXPECT_EQ(result.scanned_height, 20);
    EXPECT_TRUE(result.last_failed_block.IsNull());
    EXPECT_EQ(log.Count("[mywallet] Rescan started from block " + At(1)->GetBlockHash().ToString() + "... (slow variant inspecting all blocks)"), 1u);
    EXPECT_EQ(log.Count("[mywallet] Scanning current mempool transactions."), 1u);
    EXPECT_EQ(log.Count("[mywallet] Rescan completed in "), 1u);

    std::lock_guard lock{wallet->cs_wallet};
    const CWalletTx& wtx{wallet->mapWallet.at(paying.vtx[0]->GetHash())};
    const auto* confirmed{wtx.state<TxStateConfirmed>()};
    ASSERT_NE(confirmed, nullptr);
    EXPECT_EQ(confirmed->confirmed_block_hash, paying.GetHash());
    EXPECT_EQ(confirmed->confirmed_block_height, 8);
    EXPECT_EQ(confirmed->position_in_block, 0);
    // An old block found by a rescan dates its transactions by the block, not by the clock.
    EXPECT_EQ(wtx.nTimeSmart, At(8)->nMaxTime);
    EXPECT_EQ(wallet->mapWallet.size(), 1u);
}

TEST_F(RescanTest, MissingDataFailsTheBlockAndTheScanGoesOn)
{
    const CScript paid{ReceiveScript(1)};
    MineTo(20, {{15, paid}});
    LoseBlockData(10);
    PointWalletAtTip(*wallet);

    const CWallet::ScanResult result{Scan(0)};
    EXPECT_EQ(result.outcome, CWallet::ScanResult::FAILED);
    EXPECT_EQ(result.last_failed_block, At(10)->GetBlockHash());
    EXPECT_EQ(result.scanned_height, 20);
    std::lock_guard lock{wallet->cs_wallet};
    EXPECT_EQ(wallet->mapWallet.size(), 1u);
}

TEST_F(RescanTest, BlockOffTheActiveChainEndsTheScan)
{
    MineTo(5);
    CBlock stale{chain.MakeBlock(At(3))};
    stale.nTime = At(3)->nTime + 1;
    chain.Grind(stale);
    chain.Receive(stale);
    MineTo(8);
    PointWalletAtTip(*wallet);

    WalletRescanReserver reserver{*wallet};
    ASSERT_TRUE(reserver.TryReserve());
    const CWallet::ScanResult result{wallet->ScanForWalletTransactions(stale.GetHash(), 4, std::nullopt, reserver, true, false)};
    EXPECT_EQ(result.outcome, CWallet::ScanResult::FAILED);
    EXPECT_EQ(result.last_failed_block, stale.GetHash());
    EXPECT_FALSE(result.scanned_height);
}

TEST_F(RescanTest, MaximumHeightEndsTheScanWithoutThePool)
{
    const CScript paid{ReceiveScript(1)};
    MineTo(20, {{15, paid}});
    PointWalletAtTip(*wallet);
    LogCapture log;
    const CWallet::ScanResult result{Scan(0, /*max_height=*/10)};
    EXPECT_EQ(result.outcome, CWallet::ScanResult::COMPLETE);
    EXPECT_EQ(result.scanned_height, 10);
    EXPECT_EQ(result.scanned_block, At(10)->GetBlockHash());
    EXPECT_EQ(log.Count("Scanning current mempool transactions."), 0u);
    std::lock_guard lock{wallet->cs_wallet};
    EXPECT_TRUE(wallet->mapWallet.empty());
}

TEST_F(RescanTest, ScanStopsAtTheLastProcessedHeight)
{
    MineTo(20, {{18, ReceiveScript(0)}});
    {
        std::lock_guard lock{wallet->cs_wallet};
        wallet->m_chain = chain_interface.get();
        wallet->m_last_block_processed = At(12)->GetBlockHash();
        wallet->m_last_block_processed_height = 12;
    }
    const CWallet::ScanResult result{Scan(0)};
    EXPECT_EQ(result.scanned_height, 12);
    std::lock_guard lock{wallet->cs_wallet};
    EXPECT_TRUE(wallet->mapWallet.empty());
}

TEST_F(RescanTest, SingleBlockScanReportsNoProgressAndProcessesIt)
{
    // At a height divisible by 100, where a scan with a span would report progress.
    MineTo(99);
    const CBlock paying{MineOne(ReceiveScript(0))};
    PointWalletAtTip(*wallet);
    std::vector<int> signalled;
    const kyxsignals::scoped_connection connection{wallet->NotifyProgress.connect([&](const std::string&, int progress) { signalled.push_back(progress); })};
    std::vector<double> progress_seen;
    const CWallet::ScanResult result{Scan(100, std::nullopt, false, [&] {
        progress_seen.push_back(wallet->m_scanning_progress.load());
        return std::chrono::steady_clock::now();
    })};
    EXPECT_EQ(result.scanned_height, 100);
    EXPECT_TRUE(Known(*wallet, paying));
    EXPECT_EQ(signalled, (std::vector<int>{0, 100}));
    for (const double progress : progress_seen) EXPECT_EQ(progress, 0.0);
    EXPECT_EQ(wallet->m_scanning_progress.load(), 0.0);
}

TEST_F(RescanTest, ProgressEveryHundredHeightsClampedAndFull)
{
    MineTo(250);
    PointWalletAtTip(*wallet);
    std::vector<std::pair<std::string, int>> signalled;
    const kyxsignals::scoped_connection connection{wallet->NotifyProgress.connect([&](const std::string& title, int progress) { signalled.emplace_back(title, progress); })};
    Scan(0);
    const std::string title{"[mywallet] Rescanning…"};
    const auto percent{[&](int height) {
        const auto progress{[&](int h) { return chain_interface->progressOfBlock(At(h)->GetBlockHash()); }};
        return static_cast<int>((progress(height) - progress(0)) / (progress(250) - progress(0)) * 100);
    }};
    // Height 0 has made no progress yet: the first report is raised to 1.
    EXPECT_EQ(signalled, (std::vector<std::pair<std::string, int>>{{title, 0}, {title, 1}, {title, percent(100)}, {title, percent(200)}, {title, 100}}));
}

TEST_F(RescanTest, DefaultWalletTitleNamesIt)
{
    wallet = MakeScanWallet("");
    MineTo(2);
    PointWalletAtTip(*wallet);
    std::vector<std::string> titles;
    const kyxsignals::scoped_connection connection{wallet->NotifyProgress.connect([&](const std::string& title, int) { titles.push_back(title); })};
    Scan(0);
    ASSERT_FALSE(titles.empty());
    EXPECT_EQ(titles.front(), "[default wallet] Rescanning…");
}

TEST_F(RescanTest, MinuteStepsLogAndSaveProgress)
{
    MineTo(3);
    PointWalletAtTip(*wallet);
    auto clock_now{std::chrono::steady_clock::time_point{}};
    // Every reading is 61 s after the one before: each block starts a new interval.
    const auto clock{[&] { return clock_now += 61s; }};
    {
        LogCapture log;
        const CWallet::ScanResult result{Scan(1, std::nullopt, /*save_progress=*/true, clock)};
        EXPECT_EQ(result.outcome, CWallet::ScanResult::COMPLETE);
        for (int height = 1; height <= 3; ++height) {
            EXPECT_EQ(log.Count(tinyformat::FormatToString("Still rescanning. At block %d. Progress=%s\n", height, Progress(chain_interface->progressOfBlock(At(height)->GetBlockHash())))), 1u);
            EXPECT_EQ(log.Count(tinyformat::FormatToString("Saving scan progress %d.\n", height)), 1u);
        }
        EXPECT_EQ(ReadLocator(*wallet).vHave.front(), At(3)->GetBlockHash());
        EXPECT_EQ(log.Count(tinyformat::FormatToString("Rescan completed in %15dms\n", 61'000 * 7)), 1u);
    }
    {
        // No save without the flag, and none once a chain event failed.
        WriteLocator(*wallet, 1);
        LogCapture log;
        Scan(1, std::nullopt, /*save_progress=*/false, clock);
        EXPECT_EQ(log.Count("Still rescanning."), 3u);
        {
            std::lock_guard lock{wallet->cs_wallet};
            wallet->m_chain_sync_failed = true;
        }
        Scan(1, std::nullopt, /*save_progress=*/true, clock);
        EXPECT_EQ(log.Count("Saving scan progress"), 0u);
        EXPECT_EQ(ReadLocator(*wallet).vHave.front(), At(1)->GetBlockHash());
    }
}

// A scan beside the chain's events saves its progress only on the wallet's own chain: once the wallet
// took its top blocks off, their return still queued, a saved block above would be read as the
// place to go on from, past a coinbase the wallet gave up after the scan had read it.
TEST_F(RescanTest, SavedProgressNeverPassesTheWalletsTip)
{
    MineTo(1);
    const CBlock block2{MineOne(ReceiveScript(0))};
    const CBlock block3{MineOne(ReceiveScript(1))};
    PointWalletAtTip(*wallet);
    auto clock_now{std::chrono::steady_clock::time_point{}};
    bool taken_off{false};
    // Read by the scan at each block: the first reading after it read block 2.
    const auto clock{[&] {
        std::unique_lock lock{wallet->cs_wallet};
        const bool read_block2{wallet->mapWallet.contains(block2.vtx[0]->GetHash())};
        lock.unlock();
        if (read_block2 && !std::exchange(taken_off, true)) {
            for (const auto& [block, height] : {std::pair{&block3, 3}, std::pair{&block2, 2}}) {
                wallet->blockDisconnected(kernel::MakeBlockInfo(At(height), block));
            }
        }
        return clock_now += 61s;
    }};
    const CWallet::ScanResult result{Scan(1, std::nullopt, /*save_progress=*/true, clock)};
    ASSERT_EQ(result.outcome, CWallet::ScanResult::COMPLETE);
    {
        std::lock_guard lock{wallet->cs_wallet};
        ASSERT_TRUE(wallet->mapWallet.at(block2.vtx[0]->GetHash()).isAbandoned());
    }
    EXPECT_EQ(ReadLocator(*wallet).vHave.front(), At(1)->GetBlockHash());
}

TEST_F(RescanTest, AbortFromAnotherThreadEndsTheScan)
{
    MineTo(250);
    PointWalletAtTip(*wallet);
    // The scan runs on a thread of its own and waits, at height 100, until the test thread aborts it.
    std::promise<void> at_hundred, aborted;
    const kyxsignals::scoped_connection connection{wallet->NotifyProgress.connect([&](const std::string&, int progress) {
        // The first report between the clamped ends comes at height 100.
        if (progress <= 1 || progress >= 99) return;
        at_hundred.set_value();
        aborted.get_future().wait();
    })};
    LogCapture log;
    std::optional<CWallet::ScanResult> result;
    std::thread scanner{[&] { result = Scan(0); }};
    at_hundred.get_future().wait();
    wallet->m_abort_rescan = true;
    aborted.set_value();
    scanner.join();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->outcome, CWallet::ScanResult::ABORTED);
    EXPECT_EQ(result->scanned_height, 100);
    const std::string progress{Progress(chain_interface->progressOfBlock(At(101)->GetBlockHash()))};
    EXPECT_EQ(log.Count("[mywallet] Rescan aborted at block 101. Progress=" + progress + "\n"), 1u);
    EXPECT_EQ(log.Count("Rescan completed"), 0u);
}

TEST_F(RescanTest, AbortBeforeTheStartIsCleared)
{
    MineTo(5);
    PointWalletAtTip(*wallet);
    wallet->m_abort_rescan = true;
    const CWallet::ScanResult result{Scan(1)};
    EXPECT_EQ(result.outcome, CWallet::ScanResult::COMPLETE);
    EXPECT_EQ(result.scanned_height, 5);
}

TEST_F(RescanTest, ShutdownAtHeightZeroCompletesLaterAborts)
{
    MineTo(5);
    PointWalletAtTip(*wallet);
    ASSERT_TRUE(chain.interrupt().Trigger());
    {
        LogCapture log;
        const CWallet::ScanResult result{Scan(0)};
        EXPECT_EQ(result.outcome, CWallet::ScanResult::COMPLETE);
        EXPECT_FALSE(result.scanned_height);
        EXPECT_EQ(log.Count("Rescan completed in "), 1u);
    }
    {
        LogCapture log;
        const CWallet::ScanResult result{Scan(3)};
        EXPECT_EQ(result.outcome, CWallet::ScanResult::ABORTED);
        const std::string progress{Progress(chain_interface->progressOfBlock(At(3)->GetBlockHash()))};
        EXPECT_EQ(log.Count("Rescan interrupted by shutdown request at block 3. Progress=" + progress + "\n"), 1u);
    }
    ASSERT_TRUE(chain.interrupt().Clear());
}

TEST_F(RescanTest, TimeRescanResult)
{
    MineTo(20, {{12, ReceiveScript(0)}});
    PointWalletAtTip(*wallet);
    WalletRescanReserver reserver{*wallet};
    ASSERT_TRUE(reserver.TryReserve());
    const int64_t after_newest{int64_t{At(20)->nMaxTime} + 7201};
    {
        LogCapture log;
        EXPECT_EQ(wallet->RescanFromTime(after_newest, reserver, /*update=*/true), after_newest);
        EXPECT_EQ(log.Count("[mywallet] RescanFromTime: Rescanning last 0 blocks\n"), 1u);
        EXPECT_EQ(log.Count("Rescan started"), 0u);
    }
    {
        // The window reaches 7,200 s back: a start time 7,200 s after block 10 begins there.
        LogCapture log;
        const int64_t start{int64_t{At(10)->nMaxTime} + 7200};
        EXPECT_EQ(wallet->RescanFromTime(start, reserver, true), start);
        EXPECT_EQ(log.Count("[mywallet] RescanFromTime: Rescanning last 11 blocks\n"), 1u);
        std::lock_guard lock{wallet->cs_wallet};
        EXPECT_EQ(wallet->mapWallet.size(), 1u);
    }
    LoseBlockData(14);
    EXPECT_EQ(wallet->RescanFromTime(0, reserver, true), int64_t{At(14)->nMaxTime} + 7201);
    // A scan stopped by shutdown above height 0 still answers the start time.
    ASSERT_TRUE(chain.interrupt().Trigger());
    EXPECT_EQ(wallet->RescanFromTime(int64_t{At(16)->nMaxTime}, reserver, true), int64_t{At(16)->nMaxTime});
    ASSERT_TRUE(chain.interrupt().Clear());
}

TEST_F(RescanTest, HeldBlockForTheUnlockStaysStoredUnderALaterScan)
{
    MineTo(20);
    PointWalletAtTip(*wallet);
    WriteLocator(*wallet, 5);
    {
        std::lock_guard lock{wallet->cs_wallet};
        std::lock_guard main_lock{cs_main};
        wallet->m_left_out_since = BuildLocator(At(5)).vHave;
    }
    const auto stored_tip{[&] { return ReadLocator(*wallet).vHave.at(0); }};
    // A scan from after the held block (an import of recent keys) keeps the held block stored; one
    // from before it stores the block before its start, and the release writes nothing while held.
    for (const auto& [start_height, stored] : std::vector<std::pair<int, int>>{{15, 5}, {6, 5}, {3, 2}}) {
        {
            std::lock_guard lock{wallet->cs_wallet};
            wallet->HoldBestBlockBefore(int64_t{At(start_height)->nMaxTime} + 7200);
        }
        EXPECT_EQ(stored_tip(), At(stored)->GetBlockHash()) << start_height;
        wallet->ReleaseBestBlock();
        EXPECT_EQ(stored_tip(), At(stored)->GetBlockHash()) << start_height;
    }
}

TEST_F(RescanTest, PrunedRangeOfTheUnlockEndsOnlyWithAFullScanThroughTheTip)
{
    MineTo(20);
    PointWalletAtTip(*wallet);
    {
        std::lock_guard lock{wallet->cs_wallet};
        wallet->m_unscanned_from = 8;
    }
    ASSERT_TRUE(WalletBatch{wallet->Database()}.WriteUnscannedFromRecord(8));
    const auto marked{[&] {
        std::lock_guard lock{wallet->cs_wallet};
        const bool stored{wallet->Database().MakeBatch()->Exists(DBKeys::UNSCANNED_FROM)};
        EXPECT_EQ(stored, wallet->m_unscanned_from.has_value());
        return stored;
    }};
    // Above the range, short of the tip, or while positions are left out: the range stays.
    Scan(9);
    EXPECT_TRUE(marked());
    Scan(2, /*max_height=*/15);
    EXPECT_TRUE(marked());
    {
        std::lock_guard lock{wallet->cs_wallet};
        wallet->m_left_out_since = std::vector<uint256>{};
    }
    Scan(2);
    EXPECT_TRUE(marked());
    {
        std::lock_guard lock{wallet->cs_wallet};
        wallet->m_left_out_since.reset();
    }
    LoseBlockData(12);
    Scan(8);
    EXPECT_TRUE(marked());
}

TEST_F(RescanTest, PrunedRangeOfTheUnlockIsReadByAScanFromItsStart)
{
    MineTo(20);
    PointWalletAtTip(*wallet);
    {
        std::lock_guard lock{wallet->cs_wallet};
        wallet->m_unscanned_from = 8;
    }
    ASSERT_TRUE(WalletBatch{wallet->Database()}.WriteUnscannedFromRecord(8));
    Scan(8);
    std::lock_guard lock{wallet->cs_wallet};
    EXPECT_FALSE(wallet->m_unscanned_from);
    EXPECT_FALSE(wallet->Database().MakeBatch()->Exists(DBKeys::UNSCANNED_FROM));
}

TEST_F(RescanTest, DetachedWalletSetsNoPruneLock)
{
    MineTo(20);
    PointWalletAtTip(*wallet);
    const std::string name{wallet->UnlockPruneLockName()};
    const auto locked{[&] {
        std::lock_guard lock{cs_main};
        return chain.chainman().m_blockman.m_prune_lock_map.contains(name);
    }};
    const auto hold{[&] {
        std::lock_guard lock{wallet->cs_wallet};
        std::lock_guard main_lock{cs_main};
        wallet->m_left_out_since = BuildLocator(At(5)).vHave;
    }};
    hold();
    {
        std::lock_guard lock{wallet->cs_wallet};
        wallet->KeepBlocksForUnlock();
    }
    EXPECT_TRUE(locked());
    wallet->DetachChainNotifications();
    EXPECT_FALSE(locked());
    // A block event taken before the subscription went, or an unlock's scan that ends after the
    // unload, would keep the unloaded wallet's blocks until the node stops.
    {
        std::lock_guard lock{wallet->cs_wallet};
        wallet->m_left_out_since.reset();
        WalletBatch batch{wallet->Database()};
        wallet->HoldBestBlockForLockedTopUp(TxStateInactive{}, batch);
        EXPECT_TRUE(wallet->m_left_out_since);
    }
    EXPECT_FALSE(locked());
}

} // namespace
} // namespace wallet
