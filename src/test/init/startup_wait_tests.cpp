// The later steps of the main initialisation that run on their own: the wait for the first tip, it
// and the mining interface's tip wait woken by the daemon's shutdown request (their wake-up latency
// printed), the -blocknotify handler, and the start-up disk check.
#include <init.h>

#include <chain.h>
#include <chainparams.h>
#include <chainparamsbase.h>
#include <common/args.h>
#include <node/context.h>
#include <node/interface_ui.h>
#include <node/kernel_notifications.h>
#include <node/miner.h>
#include <node/warnings.h>
#include <test/util/file_helpers.h>
#include <test/util/message_box_recorder.h>
#include <test/util/node_args.h>
#include <uint256.h>
#include <util/signalinterrupt.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

uint256 HashOf(unsigned char first_byte)
{
    uint256 hash;
    *hash.begin() = first_byte;
    return hash;
}

/** The daemon's context as start-up leaves it before the first tip: its own shutdown request and the node's notifications. */
struct DaemonContext {
    node::NodeContext node;

    DaemonContext()
    {
        InitContext(node);
        node.warnings = std::make_unique<node::Warnings>();
        node.notifications = std::make_unique<node::KernelNotifications>(node.shutdown_request, node.exit_code, *node.warnings);
    }
};

/** How a wait on the second thread ended. */
struct WaitEnd {
    /** False when it ended for another reason than the shutdown, e.g. with a tip. */
    bool by_shutdown;
    std::chrono::steady_clock::time_point at;
};

/**
 * Runs `wait` on a second thread WAKE_UP_ROUNDS times, each ended by the daemon's shutdown request
 * from this thread, and prints the wake-up latency. A wait that hangs ends the process with 1, since
 * its thread cannot be joined.
 */
void MeasureWakeUps(node::NodeContext& node, const std::string& name, const std::function<bool()>& wait, std::string& problems)
{
    constexpr int WAKE_UP_ROUNDS{10};
    std::vector<std::chrono::microseconds> latencies;
    for (int round = 0; round < WAKE_UP_ROUNDS; ++round) {
        (void)node.shutdown_signal->Clear();
        std::future<WaitEnd> waiter{std::async(std::launch::async, [&wait] {
            const bool by_shutdown{wait()};
            return WaitEnd{by_shutdown, std::chrono::steady_clock::now()};
        })};
        // Gives the waiter time to block; it must not return on its own.
        if (waiter.wait_for(50ms) == std::future_status::ready) {
            problems += name + ": returned before the request\n";
            return;
        }
        const auto requested{std::chrono::steady_clock::now()};
        if (!node.shutdown_request()) problems += name + ": request not delivered\n";
        if (waiter.wait_for(60s) != std::future_status::ready) {
            std::fprintf(stderr, "%s: the wait did not return\n", name.c_str());
            UnpublishShutdownRequest();
            std::_Exit(1);
        }
        const WaitEnd end{waiter.get()};
        if (!end.by_shutdown) problems += name + ": did not end as a shutdown\n";
        latencies.push_back(std::chrono::duration_cast<std::chrono::microseconds>(end.at - requested));
    }
    std::sort(latencies.begin(), latencies.end());
    std::printf("shutdown wake-up latency, %s: median %lld us, max %lld us over %d runs\n", name.c_str(),
                static_cast<long long>(latencies[latencies.size() / 2].count()), static_cast<long long>(latencies.back().count()), WAKE_UP_ROUNDS);
    std::fflush(stdout);
}

[[noreturn]] void ExitWith(const std::string& problems)
{
    std::fputs(problems.c_str(), stderr);
    UnpublishShutdownRequest();
    // Leaves without destructors: the context is the process-wide one InitContext published.
    std::_Exit(problems.empty() ? 0 : 1);
}

[[noreturn]] void FirstTipWaitEndsOnShutdownRequest()
{
    DaemonContext daemon;
    node::NodeContext& node{daemon.node};
    std::string problems;
    MeasureWakeUps(node, "first tip wait", [&node] {
        WaitForTipOrShutdown(node);
        return ShutdownRequested(node);
    }, problems);
    ExitWith(problems);
}

TEST(StartupWait, ShutdownRequestWakesTheFirstTipWait)
{
    EXPECT_EXIT(FirstTipWaitEndsOnShutdownRequest(), ::testing::ExitedWithCode(0), "");
}

/** The mining interface's tip wait, over a manager built on the daemon's shutdown signal as start-up builds it. */
[[noreturn]] void TemplateTipWaitEndsOnShutdownRequest()
{
    DaemonContext daemon;
    node::NodeContext& node{daemon.node};
    std::string problems;
    {
        const TempDir dir;
        fs::create_directories(dir.path() / "blocks");
        const std::unique_ptr<const CChainParams> params{CChainParams::RegTest({})};
        node.chainman = std::make_unique<ChainstateManager>(
            *node.shutdown_signal, ChainstateManager::Options{.chainparams = *params, .datadir = dir.path(), .notifications = *node.notifications},
            node::BlockManager::Options{.chain_params = *params,
                                        .blocks_dir = dir.path() / "blocks",
                                        .notifications = *node.notifications,
                                        .block_tree_params = DBParams{.path = "index", .cache_size = 1 << 20, .in_memory = true}});
        node::KernelNotifications& notifications{*node.notifications};
        // Before the first tip the wait stands in its first phase; with one known, in the wait for a change.
        for (const bool tip_known : {false, true}) {
            const uint256 tip{HashOf(1)};
            {
                std::lock_guard lock{notifications.m_tip_mutex};
                notifications.m_last_tip = tip_known ? std::optional{tip} : std::nullopt;
            }
            MeasureWakeUps(node, tip_known ? "tip-change wait on a known tip" : "tip-change wait before the first tip", [&] {
                node::MillisecondsDouble timeout{node::MAX_TEMPLATE_WAIT_MS};
                bool interrupt{false};
                return !node::WaitForTipChange(*node.chainman, notifications, tip, timeout, interrupt).has_value();
            }, problems);
        }
        // The manager goes before its directory, which this scope removes since the exit runs no destructors.
        node.chainman.reset();
    }
    ExitWith(problems);
}

TEST(StartupWait, ShutdownRequestWakesTheTemplateTipWait)
{
    EXPECT_EXIT(TemplateTipWaitEndsOnShutdownRequest(), ::testing::ExitedWithCode(0), "");
}

TEST(StartupWait, TipEndsTheWait)
{
    node::NodeContext node;
    util::SignalInterrupt interrupt;
    node.shutdown_signal = &interrupt;
    node.shutdown_request = [&interrupt] { return interrupt.Trigger(); };
    node.warnings = std::make_unique<node::Warnings>();
    node.notifications = std::make_unique<node::KernelNotifications>(node.shutdown_request, node.exit_code, *node.warnings);
    std::future<void> waiter{std::async(std::launch::async, [&node] { WaitForTipOrShutdown(node); })};
    const uint256 hash{HashOf(1)};
    CBlockIndex tip;
    tip.phashBlock = &hash;
    node.notifications->blockTip(SynchronizationState::POST_INITIAL_DOWNLOAD, tip, 1.0);
    ASSERT_EQ(waiter.wait_for(60s), std::future_status::ready);
    EXPECT_FALSE(interrupt);
}

TEST(BlockNotify, RunsForPostDownloadTipsWithTheHashInEveryPlace)
{
    const TempDir dir;
    const fs::path out{dir.path() / "notified"};
    const kyxsignals::scoped_connection connection{ConnectBlockNotify("echo %s %s >> " + fs::PathToUtf8String(out))};
    const uint256 reindexing_hash{HashOf(1)};
    const uint256 downloading_hash{HashOf(2)};
    const uint256 synced_hash{HashOf(3)};
    CBlockIndex reindexing, downloading, synced;
    reindexing.phashBlock = &reindexing_hash;
    downloading.phashBlock = &downloading_hash;
    synced.phashBlock = &synced_hash;

    g_node_ui_interface.NotifyBlockTip(SynchronizationState::REINDEXING, reindexing, 0.5);
    g_node_ui_interface.NotifyBlockTip(SynchronizationState::INITIAL_DOWNLOAD, downloading, 0.5);
    g_node_ui_interface.NotifyBlockTip(SynchronizationState::POST_INITIAL_DOWNLOAD, synced, 1.0);

    const std::string expected{synced_hash.ToHex() + " " + synced_hash.ToHex() + "\n"};
    const auto deadline{std::chrono::steady_clock::now() + 30s};
    while (ReadRaw(out) != expected && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    // A command wrongly started for the earlier tips would have written by now as well.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(ReadRaw(out), expected);
}

class StartupDiskSpace : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // '"' and '&' in the path show the quoted form of start-up messages.
        m_data_dir = m_dir.path() / "a&b\"c";
        fs::create_directories(m_data_dir);
        // The network directory's name comes from the selected base parameters.
        SelectBaseChainParams(ChainType::REGTEST);
        FillNodeArgs(m_args, {"-regtest", "-datadir=" + fs::PathToUtf8String(m_data_dir)});
        m_params.assumedBlockchainSize = 5;
    }

    /** A volume with free_bytes beyond the floor everywhere except, when given, in short_dir. */
    DiskSpaceFn FreeSpace(uint64_t free_bytes, std::optional<fs::path> short_dir = std::nullopt)
    {
        return [this, free_bytes, short_dir](const fs::path& dir, uint64_t additional_bytes) {
            m_asked.emplace_back(dir, additional_bytes);
            if (short_dir && dir == *short_dir) return false;
            return additional_bytes <= free_bytes;
        };
    }

    std::string Quoted(const fs::path& dir) const
    {
        std::string quoted{"\""};
        for (const char c : fs::PathToUtf8String(dir)) {
            if (c == '"' || c == '&') quoted += '&';
            quoted += c;
        }
        return quoted + "\"";
    }

    TempDir m_dir;
    fs::path m_data_dir;
    ArgsManager m_args;
    CChainParams m_params{*BuildChainParams(m_args, ChainType::REGTEST)};
    std::vector<std::pair<fs::path, uint64_t>> m_asked;
};

TEST_F(StartupDiskSpace, DirectoryBelowTheFloorStopsStartUp)
{
    for (const fs::path& short_dir : {m_args.GetNetDataDir(), m_args.GetBlocksDir()}) {
        const MessageBoxRecorder recorder;
        EXPECT_FALSE(CheckStartupDiskSpace(m_args, m_params, /*first_start=*/true, std::nullopt, FreeSpace(uint64_t{1} << 40, short_dir)));
        ASSERT_EQ(recorder.boxes().size(), 1U);
        EXPECT_EQ(recorder.boxes()[0].message.original, "Error: Disk space is low for " + Quoted(short_dir));
        EXPECT_EQ(recorder.boxes()[0].style, CNodeUIInterface::STYLE_ERROR);
    }
}

TEST_F(StartupDiskSpace, FirstStartShortOfTheAssumedChainWarnsAndGoesOn)
{
    const MessageBoxRecorder recorder;
    EXPECT_TRUE(CheckStartupDiskSpace(m_args, m_params, /*first_start=*/true, std::nullopt, FreeSpace(uint64_t{4} << 30)));
    ASSERT_EQ(recorder.boxes().size(), 1U);
    EXPECT_EQ(recorder.boxes()[0].message.original, "Disk space for " + Quoted(m_args.GetBlocksDir()) +
                                                        " may not accommodate the block files. Approximately 5 GB of data will be stored in this directory.");
    EXPECT_EQ(recorder.boxes()[0].style, CNodeUIInterface::STYLE_WARNING);
}

TEST_F(StartupDiskSpace, NeededSpaceFollowsStartKindAndPruneTarget)
{
    struct Case {
        bool first_start;
        std::optional<uint64_t> prune_target;
        /** What the blocks directory is asked for beyond the floor, when it is asked twice. */
        std::optional<uint64_t> asked;
    };
    for (const Case& c : std::vector<Case>{
             {false, std::nullopt, std::nullopt},
             {true, std::nullopt, uint64_t{5} << 30},
             {true, uint64_t{550} << 20, uint64_t{550} << 20},
             {true, ~uint64_t{0}, uint64_t{5} << 30},
         }) {
        m_asked.clear();
        const MessageBoxRecorder recorder;
        EXPECT_TRUE(CheckStartupDiskSpace(m_args, m_params, c.first_start, c.prune_target, FreeSpace(uint64_t{1} << 40)));
        EXPECT_TRUE(recorder.boxes().empty());
        std::vector<std::pair<fs::path, uint64_t>> expected{{m_args.GetNetDataDir(), 0}, {m_args.GetBlocksDir(), 0}};
        if (c.asked) expected.emplace_back(m_args.GetBlocksDir(), *c.asked);
        EXPECT_EQ(m_asked, expected);
    }
}

} // namespace
