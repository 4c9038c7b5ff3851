// Start-up and shutdown steps of the node: the self-checks with injected failures, the scheduled
// tasks of start-up, the disk task, Shutdown's chain-state writes around the drain of the event
// queue, and Shutdown run twice and concurrently. Shutdown stops the RPC server, which happens once
// per process, so those checks run in child processes.
#include <init.h>

#include <common/args.h>
#include <kernel/context.h>
#include <logging.h>
#include <node/context.h>
#include <node/interface_ui.h>
#include <scheduler.h>
#include <test/util/file_helpers.h>
#include <test/util/log_capture.h>
#include <test/util/message_box_recorder.h>
#include <test/util/test_chain.h>
#include <txdb.h>
#include <validation.h>
#include <validationinterface.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using std::chrono::steady_clock;

// Calls the start-up and shutdown functions on small contexts and judges them by what they leave:
// message boxes, log lines, queued tasks, files and database contents. The scheduler tests use
// gtest expectations in the test process. The self-check and Shutdown tests hand EXPECT_EXIT a
// function that collects failures in a string, prints it and exits with 0 only if it is empty.
// Since _Exit runs no destructors, those functions keep their objects in inner scopes that close
// first, and the string is declared outside so that it outlives them.
std::vector<std::string> Texts(const MessageBoxRecorder& recorder)
{
    std::vector<std::string> texts;
    for (const MessageBoxRecorder::Box& box : recorder.boxes()) {
        EXPECT_EQ(box.style, CNodeUIInterface::STYLE_ERROR);
        texts.push_back(box.message.original);
    }
    return texts;
}

// Replaces one hook of the global self-test table at a time with a function that reports failure,
// then compares the complete list of message boxes. The changed table stays in the child process.
[[noreturn]] void RunFailingSelfChecks()
{
    const kernel::Context kernel;
    // A copy taken before any change, so the first injected failure can be undone.
    const kernel::SelfTests saved{kernel::g_self_tests};
    std::string problems;
    {
        const MessageBoxRecorder recorder;
        kernel::g_self_tests.os_random = [] { return false; };
        if (AppInitKernelChecks(kernel)) problems += "random source failure passed\n";
        // Compares the whole list, so a missing, extra or reordered box fails as well. The random
        // source failure gives two boxes, its own and then the general one, while the curve
        // failure below gives a single box.
        if (Texts(recorder) != std::vector<std::string>{"OS cryptographic RNG sanity check failure. Aborting.",
                                                        "Initialization sanity check failed. Zeltar Core is shutting down."}) {
            problems += "random source failure messages\n";
        }
    }
    // Without this the second round would run with both failures injected, and its message could
    // not be pinned to the curve check.
    kernel::g_self_tests = saved;
    {
        // A new recorder for this round, so the two boxes of the first one are not counted again.
        const MessageBoxRecorder recorder;
        kernel::g_self_tests.elliptic_curve = [] { return false; };
        if (AppInitKernelChecks(kernel)) problems += "curve failure passed\n";
        if (Texts(recorder) != std::vector<std::string>{"Elliptic curve cryptography sanity check failure. Zeltar Core is shutting down."}) {
            problems += "curve failure messages\n";
        }
    }
    std::fputs(problems.c_str(), stderr);
    std::_Exit(problems.empty() ? 0 : 1);
}

TEST(InitSelfChecks, InjectedFailuresStopStartUpWithTheirMessages)
{
    EXPECT_EXIT(RunFailingSelfChecks(), ::testing::ExitedWithCode(0), "");
}

/** The due times of the queue as offsets from now: count, first and last. */
struct QueueShape {
    size_t count;
    std::chrono::milliseconds first;
    std::chrono::milliseconds last;
};

// The offsets are cut to whole milliseconds. With a time taken before the tasks were queued, an
// offset can come out slightly above a task's delay but not below it, which is why the callers
// test a range that starts at the nominal delay.
QueueShape ShapeOf(const CScheduler& scheduler, steady_clock::time_point now)
{
    steady_clock::time_point first, last;
    const size_t count{scheduler.GetQueueInfo(first, last)};
    return {count, std::chrono::duration_cast<std::chrono::milliseconds>(first - now),
            std::chrono::duration_cast<std::chrono::milliseconds>(last - now)};
}

TEST(InitScheduler, StartUpSchedulesEntropyDiskAndLimiterTasks)
{
    using namespace std::chrono_literals;
    struct Case {
        const char* logratelimit;
        size_t count;
        std::chrono::milliseconds last;
        size_t disabled_lines;
    };
    // With "1" three tasks are queued and the last is due after 3600000 ms, one hour. With "0" the
    // limiter's task is missing, so two remain, the last is the disk task after 300000 ms, five
    // minutes, and one log line says that limiting is off.
    for (const Case& c : {Case{"1", 3, 3600000ms, 0}, Case{"0", 2, 300000ms, 1}}) {
        SCOPED_TRACE(c.logratelimit);
        ArgsManager args;
        args.ForceSetOption("-logratelimit", c.logratelimit);
        node::NodeContext node;
        const LogCapture capture;
        // Taken before StartScheduler, because the lower bounds below hold only for a start time
        // that is not later than the scheduling.
        const steady_clock::time_point before{steady_clock::now()};
        StartScheduler(node, args);
        // Read at once, while the earliest task is still about a minute away and none has left the
        // queue.
        const QueueShape shape{ShapeOf(*node.scheduler, before)};
        node.scheduler->stopAndJoin();
        // The logger outlives this round, so a limiter installed by the "1" case would otherwise
        // still be in place for the "0" case and later tests.
        GetLogger().SetRateLimiter(nullptr);
        EXPECT_EQ(shape.count, c.count);
        // The entropy task comes first, one minute out; the last is the limiter or the disk task.
        EXPECT_GE(shape.first, 60000ms);
        EXPECT_LT(shape.first, 61000ms);
        EXPECT_GE(shape.last, c.last);
        // Allows one second for a slow machine: for the "0" case, 300000 ms up to but not
        // including 301000 ms passes.
        EXPECT_LT(shape.last, c.last + 1000ms);
        EXPECT_EQ(capture.Count("Log rate limiting disabled"), c.disabled_lines);
    }
}

TEST(InitScheduler, DiskTaskStopsTheNodeWhenSpaceRunsOut)
{
    struct Case {
        bool enough_space;
        bool delivered;
        int requests;
        size_t shutting_down_lines;
        size_t failed_lines;
    };
    // Enough space asks for nothing and logs nothing. Too little space makes one request and logs
    // one line, and if that request reports that it was not delivered, a second line tells of the
    // failure.
    for (const Case& c : {Case{true, true, 0, 0, 0}, Case{false, true, 1, 1, 0}, Case{false, false, 1, 1, 1}}) {
        node::NodeContext node;
        int requests{0};
        // Stands in for the real request: it counts the calls and returns the result the case
        // chose, so no shutdown signal is involved.
        node.shutdown_request = [&] {
            ++requests;
            return c.delivered;
        };
        const LogCapture capture;
        HandleDiskSpaceCheck(node, c.enough_space);
        EXPECT_EQ(requests, c.requests);
        EXPECT_EQ(capture.Count("Shutting down due to lack of disk space!"), c.shutting_down_lines);
        EXPECT_EQ(capture.Count("Failed to send shutdown signal after disk space check"), c.failed_lines);
    }
}

// Runs Shutdown twice in a row on one context. The first run must remove the PID file without a
// warning, and the second must get through all its steps although the file is gone.
[[noreturn]] void ShutdownTwice(const fs::path& pid_file)
{
    std::string problems;
    {
        const LogCapture capture;
        globalArgs.ForceSetOption("-pid", fs::PathToUtf8String(pid_file));
        node::NodeContext node;
        node.args = &globalArgs;
        // The file has to exist at this point, or its absence after the first Shutdown would prove
        // nothing.
        if (!WritePidFile(globalArgs) || !fs::exists(pid_file)) problems += "PID file not written\n";
        Shutdown(node);
        if (fs::exists(pid_file)) problems += "PID file left after the first Shutdown\n";
        // Looks only for the start of the message, so a removal warning with any reason counts
        // here. The check after the second run asks for the exact path and reason.
        if (capture.Count("Unable to remove PID file") != 0) problems += "warning after the first Shutdown\n";
        Shutdown(node);
        const std::string warning{"Unable to remove PID file (" + fs::PathToUtf8String(pid_file) + "): File does not exist"};
        if (capture.Count(warning) != 1) problems += "no \"File does not exist\" warning\n";
        // A later call is not turned away once the earlier one has finished: both log their start
        // and their end. Only an overlapping call returns early, as ConcurrentShutdown shows.
        if (capture.Count("Shutdown in progress...") != 2 || capture.Count("Shutdown done") != 2) problems += "two full runs expected\n";
    }
    std::fputs(problems.c_str(), stderr);
    std::_Exit(problems.empty() ? 0 : 1);
}

TEST(InitShutdown, SecondRunFindsThePidFileGone)
{
    const TempDir dir;
    EXPECT_EXIT(ShutdownTwice(dir.path() / "zeltard.pid"), ::testing::ExitedWithCode(0), "");
}

/**
 * Destroyed when Shutdown lets go of the listeners, after its last flush and before the manager goes:
 * by then the chain state must have released its coins views and closed their database.
 */
class CoinsReleaseProbe : public CValidationInterface
{
public:
    // Keeps references to the chain state and the problem string, so both must still exist when
    // the probe is destroyed inside Shutdown.
    CoinsReleaseProbe(Chainstate& chainstate, fs::path coins_dir, std::string& problems)
        : m_chainstate{chainstate}, m_coins_dir{std::move(coins_dir)}, m_problems{problems}
    {
    }
    ~CoinsReleaseProbe() override
    {
        {
            // CanFlushToDisk is read under cs_main, and the inner scope gives the lock back before
            // the database is opened.
            std::lock_guard lock{cs_main};
            if (m_chainstate.CanFlushToDisk()) m_problems += "coins views kept after the last flush\n";
        }
        // The database's own lock lets a second handle in only once the chain state closed its own.
        try {
            const CCoinsViewDB coins{DBParams{.path = m_coins_dir, .cache_size = 1 << 20, .obfuscate = true}, CoinsDBOptions{}};
        } catch (const std::exception& e) {
            // A destructor is noexcept by default, so an exception that left it would terminate
            // the process. It becomes a line in the problem string instead, which the child prints
            // before it exits.
            m_problems += std::string{"coins database still open: "} + e.what() + "\n";
        }
    }

private:
    Chainstate& m_chainstate;
    const fs::path m_coins_dir;
    std::string& m_problems;
};

// Uses two coins to tell two flushes apart. One is in the cache before Shutdown starts and must
// reach the database before the event queue runs; the other is added by a queued call and can
// reach it only through a later flush. The probe then checks the release of the database, and a
// new handle checks the contents.
[[noreturn]] void ShutdownWithDirtyCoins()
{
    std::string problems;
    {
        const LogCapture capture;
        TestChain chain;
        const fs::path coins_dir{chain.datadir() / "chainstate"};
        const COutPoint before_shutdown{Txid::FromUint256(TaggedHash(1)), 0};
        const COutPoint from_the_queue{Txid::FromUint256(TaggedHash(2)), 0};
        const auto coin{[] { return Coin{CTxOut{COIN, TestChain::AnyoneCanSpendScript()}, 1, false}; }};
        Chainstate& chainstate{chain.chainstate()};
        {
            std::lock_guard lock{cs_main};
            // Kept on disk, since the probe and the final check open the same directory through
            // handles of their own.
            chainstate.InitCoinsDB(1 << 20, /*in_memory=*/false, /*should_wipe=*/false);
            chainstate.InitCoinsCache(1 << 20);
            chainstate.CoinsTip().InsertCoin(before_shutdown, coin(), false);
            chainstate.CoinsTip().SetBestBlockHash(chain.params().genesis.GetHash());
        }
        node::NodeContext node;
        node.args = &globalArgs;
        // No thread serves the scheduler, so the queued call waits for Shutdown's drain.
        node.scheduler = std::make_unique<CScheduler>();
        node.validation_signals = std::make_unique<ValidationSignals>(std::make_unique<SerialTaskRunner>(*node.scheduler));
        node.validation_signals->CallFunctionInValidationInterfaceQueue([&] {
            std::lock_guard lock{cs_main};
            // Asks the database and not the cache, since the cache would hold the coin even if no
            // flush had happened.
            if (!chainstate.CoinsDB().HaveCoin(before_shutdown)) problems += "the queue ran before the first flush\n";
            chainstate.CoinsTip().InsertCoin(from_the_queue, coin(), false);
        });
        // No copy of the pointer is kept here, so this function does not delay the probe's
        // destruction.
        node.validation_signals->RegisterSharedValidationInterface(std::make_shared<CoinsReleaseProbe>(chainstate, coins_dir, problems));
        // The manager now belongs to the context and is gone after Shutdown, so the chainstate
        // reference must not be used past that call.
        node.chainman = chain.TakeChainman();
        Shutdown(node);
        if (node.chainman) problems += "manager left\n";
        const CCoinsViewDB coins{DBParams{.path = coins_dir, .cache_size = 1 << 20, .obfuscate = true}, CoinsDBOptions{}};
        if (coins.GetBestBlock() != chain.params().genesis.GetHash()) problems += "coins not flushed\n";
        if (!coins.HaveCoin(before_shutdown)) problems += "coin missing\n";
        if (!coins.HaveCoin(from_the_queue)) problems += "the queue's coin missing: no flush after the drain\n";
    }
    std::fputs(problems.c_str(), stderr);
    std::_Exit(problems.empty() ? 0 : 1);
}

TEST(InitShutdown, FlushesTheChainStates)
{
    EXPECT_EXIT(ShutdownWithDirtyCoins(), ::testing::ExitedWithCode(0), "");
}

[[noreturn]] void ConcurrentShutdown()
{
    std::string problems;
    {
        const LogCapture capture;
        // Atomic because the callback counts on whichever thread logs the line while this thread
        // polls the value.
        std::atomic<int> in_progress{0};
        const auto callback{GetLogger().PushBackCallback([&in_progress](const std::string& line) {
            if (line.find("Shutdown in progress...") != std::string::npos) ++in_progress;
        })};
        node::NodeContext node;
        node.args = &globalArgs;
        std::promise<void> release;
        // The first Shutdown waits in the join of this thread until the release.
        node.load_thread = std::thread{[finished = release.get_future()]() mutable { finished.wait(); }};
        std::thread first{[&node] { Shutdown(node); }};
        while (in_progress.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds{1});
        // Reached only once the first call has logged its start, so the two calls surely overlap.
        // The release comes after this line, so a second call that waited for the first would hang
        // here.
        Shutdown(node);
        // Still 1 means that the second call returned before logging a start of its own.
        if (in_progress.load() != 1) problems += "the second Shutdown did not return at once\n";
        // Must come before the join, since the first Shutdown cannot finish until the load thread
        // ends.
        release.set_value();
        first.join();
        // The callback refers to in_progress, so it is removed before that counter goes out of
        // scope.
        GetLogger().DeleteCallback(callback);
        if (capture.Count("Shutdown done") != 1) problems += "Shutdown done not logged once\n";
    }
    std::fputs(problems.c_str(), stderr);
    std::_Exit(problems.empty() ? 0 : 1);
}

TEST(InitShutdown, ConcurrentSecondCallReturnsAtOnce)
{
    EXPECT_EXIT(ConcurrentShutdown(), ::testing::ExitedWithCode(0), "");
}

} // namespace
