#include <init.h>

#include <clientversion.h>
#include <common/args.h>
#include <common/system.h>
#include <httprpc.h>
#include <httpserver.h>
#include <init/common.h>
#include <kernel/context.h>
#include <key.h>
#include <logging.h>
#include <node/context.h>
#include <node/interface_ui.h>
#include <node/mempool_persist.h>
#include <policy/fees/block_policy_estimator.h>
#include <random.h>
#include <rpc/register.h>
#include <rpc/server.h>
#include <scheduler.h>
#include <txmempool.h>
#include <util/check.h>
#include <util/fs_helpers.h>
#include <util/signalinterrupt.h>
#include <util/strencodings.h>
#include <util/syserror.h>
#include <util/thread.h>
#include <util/threadnames.h>
#include <util/translation.h>
#include <validation.h>
#include <validationinterface.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

std::optional<util::SignalInterrupt> g_shutdown;

/** What the "sigwait" thread calls; guarded, because that thread outlives the node context. */
struct SignalShutdownRequest {
    std::mutex mutex;
    std::function<bool()> request;
};

SignalShutdownRequest& GetSignalShutdownRequest()
{
    // Never destroyed: the signal thread may still take a signal while static objects go away.
    static SignalShutdownRequest* const state{new SignalShutdownRequest};
    return *state;
}

/** Set once this run wrote the PID file; only then does shutdown remove it. */
bool g_generated_pid{false};

constexpr uint64_t DISK_TASK_EXTRA_BYTES{50 * 1024 * 1024};
constexpr uint64_t LOG_RATE_LIMIT_BYTES{1024 * 1024};
constexpr std::chrono::seconds LOG_RATE_LIMIT_WINDOW{3600};

void SignalThread(sigset_t signals)
{
    util::SetCurrentThreadName("sigwait");
    for (;;) {
        int signal_number{0};
        if (sigwait(&signals, &signal_number) != 0) continue;
        bool delivered{false};
        {
            SignalShutdownRequest& state{GetSignalShutdownRequest()};
            std::lock_guard lock{state.mutex};
            delivered = state.request && state.request();
        }
        if (!delivered) LogError("Failed to send shutdown signal on Ctrl-C\n");
    }
}

[[noreturn]] void new_handler_terminate()
{
    // Logging may allocate again: a second failure must end the process, not loop.
    std::set_new_handler(std::terminate);
    LogError("Out of memory. Terminating.\n");
    std::terminate();
}

bool LockDataDirectory(const fs::path& dir, bool probe_only)
{
    switch (util::LockDirectory(dir, ".lock", probe_only)) {
    case util::LockResult::Ok:
        return true;
    case util::LockResult::CannotWrite:
        return ReportInitError(tinyformat::FormatBilingual("Cannot write to directory '%s'; check permissions.", fs::PathToUtf8String(dir)));
    case util::LockResult::CannotLock:
        return ReportInitError(tinyformat::FormatBilingual("Cannot obtain a lock on directory %s. %s is probably already running.",
                                                           fs::PathToUtf8String(dir), PACKAGE_FULL_NAME));
    }
    Assert(false);
    return false;
}

void RemovePidFile(const ArgsManager& args)
{
    if (!g_generated_pid) return;
    const fs::path path{PidFilePath(args)};
    std::error_code error;
    if (!fs::remove(path, error)) {
        const std::string reason{error ? error.message() : "File does not exist"};
        LogWarning("Unable to remove PID file (%s): %s", fs::PathToUtf8String(path), reason);
    }
}

void RunShutdownNotifyCommands(const ArgsManager& args)
{
    std::vector<std::thread> threads;
    for (const std::string& command : args.GetOptionList("-shutdownnotify")) {
        threads.emplace_back(runCommand, command);
    }
    for (std::thread& thread : threads) thread.join();
}

} // namespace

void InitContext(node::NodeContext& node)
{
    Assert(!g_shutdown);
    g_shutdown.emplace();
    node.args = &globalArgs;
    node.shutdown_signal = &*g_shutdown;
    node.shutdown_request = [&node] {
        Assert(node.shutdown_signal);
        return node.shutdown_signal->Trigger();
    };
    SignalShutdownRequest& state{GetSignalShutdownRequest()};
    std::lock_guard lock{state.mutex};
    state.request = node.shutdown_request;
}

void UnpublishShutdownRequest()
{
    SignalShutdownRequest& state{GetSignalShutdownRequest()};
    std::lock_guard lock{state.mutex};
    state.request = nullptr;
}

bool ShutdownRequested(node::NodeContext& node)
{
    return bool{*Assert(node.shutdown_signal)};
}

void SetUpLogging(const ArgsManager& args)
{
    init::ApplyLoggingOptions(args);
    init::LogPackageVersion();
}

bool AppInitProcessSetup(const ArgsManager&, std::atomic<int>&)
{
    if (!SetupSocketLibrary()) return ReportInitError(UntranslatedText("Initializing networking failed."));

    // Signals are taken by one thread with sigwait instead of a handler, which could take no lock.
    // Blocked here, before any other thread exists, so every later thread inherits the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    struct sigaction hangup {};
    // A supervisor that started us with SIGHUP ignored wants it to stay ignored.
    if (sigaction(SIGHUP, nullptr, &hangup) != 0 || hangup.sa_handler != SIG_IGN) sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::thread{SignalThread, signals}.detach();

    std::set_new_handler(new_handler_terminate);
    return true;
}

bool AppInitKernelChecks(const kernel::Context&)
{
    if (const util::Result<void> checked{kernel::CheckEnvironment()}; !checked) {
        ReportInitError(util::ErrorString(checked));
        return ReportInitError(tinyformat::FormatBilingual("Initialization sanity check failed. %s is shutting down.", PACKAGE_FULL_NAME));
    }
    if (!kernel::g_self_tests.elliptic_curve()) {
        return ReportInitError(tinyformat::FormatBilingual("Elliptic curve cryptography sanity check failure. %s is shutting down.", PACKAGE_FULL_NAME));
    }
    return LockDataDirectories(/*probe_only=*/true);
}

bool AppInitDirectoryLocks()
{
    return LockDataDirectories(/*probe_only=*/false);
}

bool LockDataDirectories(bool probe_only)
{
    if (!LockDataDirectory(globalArgs.GetNetDataDir(), probe_only)) return false;
    return LockDataDirectory(globalArgs.GetBlocksDir(), probe_only);
}

bool AppInitNodeInterfaces(node::NodeContext&)
{
    return true;
}

bool AppInitServers(node::NodeContext& node)
{
    Assert(node.args);
    Assert(node.shutdown_signal);
    if (!InitHTTPServer(*node.shutdown_signal)) return false;
    StartRPC();
    node.rpc_interruption_point = CheckRPCStillRunning;
    if (!StartHTTPRPC(&node)) return false;
    StartHTTPServer();
    return true;
}

void HandleDiskSpaceCheck(node::NodeContext& node, bool enough_space)
{
    if (enough_space) return;
    LogError("Shutting down due to lack of disk space!\n");
    if (!node.shutdown_request()) LogError("Failed to send shutdown signal after disk space check\n");
}

void StartScheduler(node::NodeContext& node, const ArgsManager& args)
{
    Assert(!node.scheduler);
    node.scheduler = std::make_unique<CScheduler>();
    CScheduler& scheduler{*node.scheduler};
    scheduler.serviceThread = std::thread{util::TraceThread, "scheduler", [&scheduler] { scheduler.runTasks(); }};

    scheduler.scheduleEvery(AddPeriodicEntropy, 60000ms);
    scheduler.scheduleEvery(
        [&node, &args] { HandleDiskSpaceCheck(node, HasEnoughDiskSpace(args.GetBlocksDir(), DISK_TASK_EXTRA_BYTES)); }, 300000ms);

    if (args.GetOptionBoolOr("-logratelimit", true)) {
        std::shared_ptr<KXLog::LogRateLimiter> limiter{KXLog::LogRateLimiter::Create(
            [&scheduler](std::function<void()> task, std::chrono::milliseconds period) { scheduler.scheduleEvery(std::move(task), period); },
            LOG_RATE_LIMIT_BYTES, LOG_RATE_LIMIT_WINDOW)};
        GetLogger().SetRateLimiter(std::move(limiter));
    } else {
        LogInfo("Log rate limiting disabled");
    }
}

fs::path PidFilePath(const ArgsManager& args)
{
    return MakeConfigPathAbsolute(args, args.GetOptionPath("-pid", "zeltard.pid"), /*net_specific=*/true);
}

bool WritePidFile(const ArgsManager& args)
{
    if (args.IsOptionNegated("-pid")) return true;
    const fs::path path{PidFilePath(args)};
    const auto failed{[&path](int err) {
        return ReportInitError(tinyformat::FormatBilingual("Unable to create the PID file '%s': %s", fs::PathToUtf8String(path), FormatSystemError(err)));
    }};
    const int fd{open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)};
    if (fd < 0) return failed(errno);
    // A full disk shows only in the write or the close; either is a failure, not a PID file.
    const std::string text{tinyformat::FormatToString("%d\n", getpid())};
    const ssize_t written{write(fd, text.data(), text.size())};
    const int write_error{written < 0 ? errno : (static_cast<size_t>(written) != text.size() ? ENOSPC : 0)};
    const int closed{close(fd)};
    if (write_error != 0) return failed(write_error);
    if (closed != 0) return failed(errno);
    g_generated_pid = true;
    return true;
}

void RunStartupNotify(const ArgsManager& args)
{
    const std::string command{args.GetOptionStringOr("-startupnotify", "")};
    if (!command.empty()) std::thread{runCommand, command}.detach();
}

bool AppInitMain(node::NodeContext& node, interfaces::BlockAndHeaderTipInfo*)
{
    const ArgsManager& args{*Assert(node.args)};

    const std::string upload_target{args.GetOptionStringOr("-maxuploadtarget", "0M")};
    // A bare number counts MiB.
    if (!ParseByteSize(upload_target, 1024 * 1024)) {
        return ReportInitError(tinyformat::FormatBilingual("Unable to parse -maxuploadtarget: '%s'", args.GetOptionStringOr("-maxuploadtarget", "")));
    }

    if (!WritePidFile(args)) return false;
    if (!init::StartLogging(args)) return false;

    if (const std::optional<std::string> datadir{args.GetOptionString("-datadir")}; datadir && !fs::PathFromUtf8String(*datadir).is_absolute()) {
        LogWarning("Relative datadir option '%s' specified, which will be interpreted relative to the current working directory '%s'. This is fragile, because if zeltar is started in the future from a different location, it will be unable to locate the current data files. There could also be data loss if zeltar is started while in a temporary directory.",
                   *datadir, fs::PathToUtf8String(fs::current_path()));
    }

    StartScheduler(node, args);

    Assert(!node.validation_signals);
    node.validation_signals = std::make_unique<ValidationSignals>(std::make_unique<SerialTaskRunner>(*node.scheduler));

    // Registered whether or not -server is set: the GUI's console calls the table directly.
    RegisterIPFSRPCCommands(g_rpc_table);

    if (args.GetOptionBoolOr("-server", false)) {
        g_node_ui_interface.ConnectInitMessage(SetRPCWarmupText);
        if (!AppInitServers(node)) return ReportInitError(tinyformat::FormatBilingual("Unable to start HTTP server. See debug log for details."));
    }

    EndRPCWarmup();
    g_node_ui_interface.InitMessage(tinyformat::FormatBilingual("Done loading").translated);

    RunStartupNotify(args);
    return true;
}

void InterruptNode(node::NodeContext& node)
{
    RunShutdownNotifyCommands(*Assert(node.args));
    InterruptHTTPServer();
    InterruptHTTPRPC();
    InterruptRPC();
}

void Shutdown(node::NodeContext& node)
{
    static std::mutex shutdown_guard_mutex;
    std::unique_lock guard{shutdown_guard_mutex, std::try_to_lock};
    if (!guard.owns_lock()) return;
    LogInfo("Shutdown in progress...");
    Assert(node.args);
    util::SetCurrentThreadName("shutoff");

    StopHTTPRPC();
    StopRPC();
    StopHTTPServer();

    if (node.load_thread.joinable()) node.load_thread.join();
    if (node.scheduler) node.scheduler->stopAndJoin();

    if (node.validation_signals) {
        node.validation_signals->FlushQueuedCallbacks();
        node.validation_signals->UnregisterAllListeners();
    }

    // A pool whose load never finished would overwrite the previous file with less.
    if (node.mempool && node.mempool->GetLoadTried() && node::ShouldPersistMempool(*node.args)) {
        node::DumpMempool(*node.mempool, node::MempoolPath(*node.args));
    }
    node.mempool.reset();
    node.fee_estimator.reset();
    node.chainman.reset();
    node.validation_signals.reset();
    node.scheduler.reset();
    node.curve_context.reset();
    node.kernel_context.reset();

    RemovePidFile(*node.args);
    LogInfo("Shutdown done");
}
