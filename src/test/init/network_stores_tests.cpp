// The network's own stores at start-up and shutdown: opening order, directories, holders, the
// tracker's size option, the IPFS services with and without -ipfsapi, and the closing. The daemon
// endpoint is set once per process, so the -ipfsapi case runs in a child process.
#include <init/network_stores.h>

#include <common/args.h>
#include <dbwrapper.h>
#include <ipfslink.h>
#include <ipfspin.h>
#include <ipfspadstore.h>
#include <ipfspintracker.h>
#include <iso20022msg.h>
#include <iso20022schema.h>
#include <isoidreg.h>
#include <minerregistry.h>
#include <scheduler.h>
#include <test/util/file_helpers.h>
#include <test/util/log_capture.h>
#include <validationinterface.h>
#include <zltsiteidx.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

// The order matters. Both sync_counts lambdas list their counters in this order, so index i names
// the right store in a failure message. The sync-failure test also relies on the first and the
// last entry being the two stores it makes fail. The pad store and the pin tracker are absent
// because no sync count is read from them.
const std::vector<std::string> LEVELDB_STORES{"minerregistry", "ipfslinks", "zltsiteidx", "iso20022msg", "isoidreg", "iso20022schema"};

/** The index of the first line holding the text after position from; npos when none. */
size_t FindLine(const LogCapture& capture, const std::string& text, size_t from = 0)
{
    const std::vector<std::string>& lines{capture.lines()};
    for (size_t i{from}; i < lines.size(); ++i) {
        if (lines[i].find(text) != std::string::npos) return i;
    }
    return std::string::npos;
}

/** True when each text appears on a later line than the one before it. */
bool InOrder(const LogCapture& capture, const std::vector<std::string>& texts)
{
    size_t at{0};
    for (const std::string& text : texts) {
        // Taking the earliest hit is enough, since it leaves the most lines for the texts that
        // follow.
        at = FindLine(capture, text, at);
        if (at == std::string::npos) return false;
        ++at;
    }
    return true;
}

// Covers all eight holders, so one false result proves that a close left nothing open.
bool AnyHolderSet()
{
    return g_miner_registry || g_ipfs_link_db || g_ipfs_pad_store || g_ipfs_pin_tracker || g_zlt_site_db || g_iso20022msg_db ||
           g_isoidreg_db || g_iso20022schema_db;
}

TEST(NetworkStores, OpenInOrderThenCloseInReverseLeavingEveryHolderEmpty)
{
    const TempDir dir;
    ArgsManager args;
    // Must exist before the stores open, otherwise their opening lines would be missing from the
    // order check.
    const LogCapture capture;
    init::OpenNetworkStores(args, dir.path());

    EXPECT_TRUE(g_miner_registry && g_ipfs_link_db && g_ipfs_pad_store && g_ipfs_pin_tracker && g_zlt_site_db && g_iso20022msg_db &&
                g_isoidreg_db && g_iso20022schema_db);
    // The accessor has to hand out the very object the holder owns, not a second instance.
    EXPECT_EQ(GetMinerRegistryDB(), g_miner_registry.get());
    for (const std::string& name : LEVELDB_STORES) EXPECT_TRUE(fs::is_directory(dir.path() / name)) << name;
    // The pad store and the pin tracker are found by their log prefix, the LevelDB stores by their
    // full path. The structured log comes last, after the eight stores.
    EXPECT_TRUE(InOrder(capture, {"Opening LevelDB in " + fs::PathToUtf8String(dir.path() / "minerregistry"),
                                  "Opening LevelDB in " + fs::PathToUtf8String(dir.path() / "ipfslinks"), "[IPFSPadStore]",
                                  "[IPFSPinTracker]", "Opening LevelDB in " + fs::PathToUtf8String(dir.path() / "zltsiteidx"),
                                  "Opening LevelDB in " + fs::PathToUtf8String(dir.path() / "iso20022msg"),
                                  "Opening LevelDB in " + fs::PathToUtf8String(dir.path() / "isoidreg"),
                                  "Opening LevelDB in " + fs::PathToUtf8String(dir.path() / "iso20022schema"),
                                  "[OCSF] structured logging active at"}));

    // Closing starts with this: one synced write per LevelDB store, so unsynced writes reach the disk.
    const auto sync_counts{[] {
        // Reads through the holders without a null check, so it may only be called while all six
        // stores are open.
        return std::vector<uint64_t>{g_miner_registry->SyncWriteCount(), g_ipfs_link_db->SyncWriteCount(), g_zlt_site_db->SyncWriteCount(),
                                     g_iso20022msg_db->SyncWriteCount(), g_isoidreg_db->SyncWriteCount(), g_iso20022schema_db->SyncWriteCount()};
    }};
    const std::vector<uint64_t> before{sync_counts()};
    init::SyncNetworkStores();
    const std::vector<uint64_t> after{sync_counts()};
    // Exactly one more, so a store that is skipped and a store that is synced twice both fail
    // here.
    for (size_t i{0}; i < before.size(); ++i) EXPECT_EQ(after[i], before[i] + 1) << LEVELDB_STORES[i];

    init::CloseNetworkStores();
    EXPECT_FALSE(AnyHolderSet());
    EXPECT_TRUE(InOrder(capture, {"Closing the iso20022schema store", "Closing the isoidreg store", "Closing the iso20022msg store",
                                  "Closing the zltsiteidx store", "Closing the ipfs_pintracker store", "Closing the ipfs_pads store",
                                  "Closing the ipfslinks store", "Closing the minerregistry store"}));
    // A second close, or one after a start-up that failed early, finds nothing to do.
    init::CloseNetworkStores();
    // The count is taken after both closes: eight lines from the first and none from the second.
    EXPECT_EQ(capture.Count("Closing the"), 8u);
}

// Covers the default of 10000, a plain number, and a number too large for 64 bits, which has to
// end at the largest size_t instead of wrapping to a small limit.
TEST(NetworkStores, TrackerSizeOptionSaturates)
{
    struct Case {
        std::optional<std::string> value;
        size_t max_entries;
    };
    for (const Case& c : {Case{std::nullopt, 10000}, Case{"5", 5}, Case{"99999999999999999999999", std::numeric_limits<size_t>::max()}}) {
        SCOPED_TRACE(c.value.value_or("unset"));
        // A new directory for each case, so no entries or files carry over from the case before.
        const TempDir dir;
        ArgsManager args;
        if (c.value) args.ForceSetOption("-ipfspintrackermax", *c.value);
        const LogCapture capture;
        init::OpenNetworkStores(args, dir.path());
        ASSERT_TRUE(g_ipfs_pin_tracker);
        EXPECT_EQ(g_ipfs_pin_tracker->MaxEntries(), c.max_entries);
        // The holders are process-wide. Without this close the next round would open its stores
        // while the old ones are still held.
        init::CloseNetworkStores();
    }
}

TEST(NetworkStores, StoreThatCannotOpenThrowsAndLeavesTheEarlierOnesToClose)
{
    const TempDir dir;
    // A regular file now occupies the path where the sixth of the eight stores needs its
    // directory.
    std::FILE* blocker{std::fopen(fs::PathToUtf8String(dir.path() / "iso20022msg").c_str(), "w")};
    ASSERT_NE(blocker, nullptr);
    std::fclose(blocker);
    ArgsManager args;
    const LogCapture capture;
    // The database wrapper cannot create its directory there.
    EXPECT_ANY_THROW(init::OpenNetworkStores(args, dir.path()));
    // The exception does not undo the work done so far: the five stores opened before the failure
    // stay in their holders, and the failing one and the two after it stay empty. The caller
    // therefore has to close after a failed opening too.
    EXPECT_TRUE(g_miner_registry && g_ipfs_link_db && g_ipfs_pad_store && g_ipfs_pin_tracker && g_zlt_site_db);
    EXPECT_FALSE(g_iso20022msg_db || g_isoidreg_db || g_iso20022schema_db);
    init::CloseNetworkStores();
    EXPECT_FALSE(AnyHolderSet());
    // Only stores that were really open are logged as closed, hence five lines and not eight.
    EXPECT_EQ(capture.Count("Closing the"), 5u);
}

TEST(NetworkStores, StoreWhoseSyncFailsIsLoggedAndTheOthersStillSyncAndClose)
{
    const TempDir dir;
    ArgsManager args;
    init::OpenNetworkStores(args, dir.path());
    const auto sync_counts{[] {
        return std::vector<uint64_t>{g_miner_registry->SyncWriteCount(), g_ipfs_link_db->SyncWriteCount(), g_zlt_site_db->SyncWriteCount(),
                                     g_iso20022msg_db->SyncWriteCount(), g_isoidreg_db->SyncWriteCount(), g_iso20022schema_db->SyncWriteCount()};
    }};
    const std::vector<uint64_t> before{sync_counts()};

    // The first and the last store of the sync order fail, as on a full disk.
    init::SetStoreSyncHookForTesting([](std::string_view name) {
        // The hook gets the store's name, and throwing from it takes the place of a failed write.
        // The same text must come back in the log line checked below.
        if (name == "iso20022schema" || name == "minerregistry") throw dbwrapper_error{"Fatal LevelDB error: IO error: No space left on device"};
    });
    const LogCapture capture;
    EXPECT_FALSE(init::SyncNetworkStores());
    const std::vector<uint64_t> after{sync_counts()};
    for (size_t i{0}; i < before.size(); ++i) {
        // Indexes 0 and 5 are minerregistry and iso20022schema. Their counters must stand still
        // while the four between them rise by one, which shows that an early failure does not cut
        // the round short.
        const bool failed{i == 0 || i + 1 == before.size()};
        EXPECT_EQ(after[i], before[i] + (failed ? 0 : 1)) << LEVELDB_STORES[i];
    }
    for (const char* name : {"iso20022schema", "minerregistry"}) {
        EXPECT_EQ(capture.Count(std::string{"[error] Failed to sync the "} + name + " store: Fatal LevelDB error: IO error: No space left on device"), 1u) << name;
    }

    // Closing syncs once more while the hook is still set, so it reports failure as well. That
    // adds two failure lines to the two from above, which gives the four counted below, yet all
    // eight stores are closed.
    EXPECT_FALSE(init::CloseNetworkStores());
    // The hook is process-wide, so it has to be cleared before the last close here and before
    // later tests.
    init::SetStoreSyncHookForTesting({});
    EXPECT_FALSE(AnyHolderSet());
    EXPECT_EQ(capture.Count("Closing the"), 8u);
    EXPECT_EQ(capture.Count("Failed to sync the"), 4u);
    // Nothing left to sync or close: success.
    EXPECT_TRUE(init::CloseNetworkStores());
}

/** The due times of the queue as offsets from now. */
struct QueueShape {
    size_t count;
    steady_clock::duration first;
    steady_clock::duration last;
};

// The offsets mean something only when count is not 0, so callers compare the count first.
QueueShape ShapeOf(const CScheduler& scheduler, steady_clock::time_point now)
{
    steady_clock::time_point first, last;
    const size_t count{scheduler.GetQueueInfo(first, last)};
    return {count, first - now, last - now};
}

// Accepts offsets from expected up to, but not including, one second more. With 60 s expected,
// 60.2 s passes while 59.9 s and 61 s fail. The lower bound can be strict because callers read the
// clock before the task is scheduled.
bool Near(steady_clock::duration offset, steady_clock::duration expected)
{
    return offset >= expected && offset < expected + 1s;
}

TEST(NetworkStores, WithoutAUsableIPFSApiNothingStarts)
{
    struct Case {
        std::optional<std::string> value;
        size_t warnings;
    };
    // A port of 0 or beyond 16 bits would reach no daemon or another service.
    for (const Case& c : {Case{std::nullopt, 0}, Case{"", 0}, Case{"127.0.0.1:0", 1}, Case{"127.0.0.1:70000", 1}}) {
        SCOPED_TRACE(c.value.value_or("unset"));
        ArgsManager args;
        if (c.value) args.ForceSetOption("-ipfsapi", *c.value);
        CScheduler scheduler;
        // No service thread runs in this test, so anything that start-up queued would still be
        // there for the count below.
        ValidationSignals signals{std::make_unique<SerialTaskRunner>(scheduler)};
        const LogCapture capture;
        init::StartIPFSServices(args, signals, scheduler);
        steady_clock::time_point first, last;
        EXPECT_EQ(scheduler.GetQueueInfo(first, last), 0u);
        EXPECT_EQ(capture.Count("IPFS client configured"), 0u);
        EXPECT_EQ(capture.Count("[IPFSPin] auto-pin service started"), 0u);
        // An unset or empty option is a normal choice and stays quiet. An unusable port is logged
        // once, and in neither case does start-up fail.
        EXPECT_EQ(capture.Count("the IPFS client is not configured"), c.warnings);
    }
}

// Body of the child process. Expectations that fail in a child do not reach the parent's results,
// so problems are collected as text and turned into the exit code.
[[noreturn]] void StartWithClosedDaemonPort(const char* autopin)
{
    std::string problems;
    {
        // The inner block ends before _Exit, which runs no destructors. Otherwise the temporary
        // directory would be left on disk.
        const TempDir dir;
        ArgsManager args;
        // Nothing listens on port 1 of loopback; start-up must not try it.
        args.ForceSetOption("-ipfsapi", "127.0.0.1:1");
        args.ForceSetOption("-ipfsautopinsites", autopin);
        CScheduler scheduler;
        ValidationSignals signals{std::make_unique<SerialTaskRunner>(scheduler)};
        const LogCapture capture;
        init::OpenNetworkStores(args, dir.path());
        // Read before the services start, so that the offsets measured from it cannot fall below
        // 60 s and 600 s.
        const steady_clock::time_point before{steady_clock::now()};
        init::StartIPFSServices(args, signals, scheduler);
        const QueueShape shape{ShapeOf(scheduler, before)};
        if (capture.Count("IPFS client configured: 127.0.0.1:1") != 1) problems += "no configured line\n";
        if (capture.Count("[IPFSPin] auto-pin service started") != 1) problems += "service not started\n";
        if (shape.count != 2 || !Near(shape.first, 60s) || !Near(shape.last, 600s)) problems += "catch-up tasks not at 60 s and 600 s\n";
        // Run both due tasks: each queues one round on the service's worker, which needs no daemon
        // while the site index is empty.
        scheduler.serviceThread = std::thread{[&scheduler] { scheduler.runTasks(); }};
        // The two steps move the queue by 660 s in total, past both due times, without any
        // waiting.
        scheduler.AdvanceTime(60s);
        scheduler.AdvanceTime(600s);
        steady_clock::time_point first, last;
        // Done once the one-shot task is gone and the periodic one has run and queued its next turn.
        const auto rounds_run{[&] { return scheduler.GetQueueInfo(first, last) == 1 && first > steady_clock::now(); }};
        // Bounds the wait, so a task that never runs is reported as a problem instead of hanging
        // the child.
        const auto deadline{steady_clock::now() + 60s};
        while (!rounds_run() && steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
        // The next turn was queued 600 s ahead a moment ago, so slightly less than 600 s remain.
        // Near with 599 s accepts exactly the range from 599 s to below 600 s.
        if (scheduler.GetQueueInfo(first, last) != 1 || !Near(first - steady_clock::now(), 599s)) problems += "rounds not run\n";
        // The order counts: first the scheduler stops, so no task can queue another round, then
        // the service, and last the stores that its rounds read.
        scheduler.stopAndJoin();
        StopIPFSPinService(signals);
        if (capture.Count("[IPFSPin] auto-pin service stopped") != 1) problems += "service not stopped\n";
        init::CloseNetworkStores();
    }
    std::fputs(problems.c_str(), stderr);
    std::_Exit(problems.empty() ? 0 : 1);
}

TEST(NetworkStores, WithIPFSApiTheServiceAndBothCatchUpTasksStartEvenWithoutSitePinning)
{
    for (const char* autopin : {"1", "0"}) {
        SCOPED_TRACE(autopin);
        EXPECT_EXIT(StartWithClosedDaemonPort(autopin), ::testing::ExitedWithCode(0), "");
    }
}

} // namespace
