// The node's start-up and shutdown: the context's shutdown signal, process set-up with the signal
// thread, the self-checks and directory locks, the main initialisation, the PID file, and the
// interrupt and shutdown sequence. Start-up and shutdown run on one thread (the daemon's main
// thread); shutdown may be requested from any thread.
#ifndef ZELTAR_INIT_H
#define ZELTAR_INIT_H

#include <blockfilter.h>
#include <consensus/consensus.h>
#include <kyxsignals.h>
#include <util/fs.h>
#include <util/fs_helpers.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>

class ArgsManager;
class SettingValueError;
namespace interfaces {
struct BlockAndHeaderTipInfo;
} // namespace interfaces
class CChainParams;
namespace kernel {
class Context;
} // namespace kernel
namespace node {
struct NodeContext;
} // namespace node

inline constexpr int DEFAULT_MAX_PEER_CONNECTIONS{125};
inline constexpr int64_t DEFAULT_PEER_CONNECT_TIMEOUT{60};
inline constexpr int64_t DEFAULT_BLOCK_MAX_WEIGHT{MAX_BLOCK_WEIGHT};
inline constexpr int64_t DEFAULT_BLOCK_RESERVED_WEIGHT{8000};
/** The PID file's name when -pid does not give one. */
inline constexpr const char* DEFAULT_PID_FILENAME{"zeltard.pid"};

// Settings the option checks store for the main initialisation; written before any other thread
// starts, then only read.
/** Descriptors the peer connections and bound interfaces may use, at most 1024. */
extern int g_available_descriptors;
/** Automatic peer connections at most. */
extern int g_max_peer_connections;
/** Seconds a new peer has to finish its handshake. */
extern int64_t g_peer_connect_timeout;
/** One block-filter index is started per type. */
extern std::set<BlockFilterType> g_filter_index_types;

/** Whether a directory's volume has the 50 MiB floor plus the given bytes free. */
using DiskSpaceFn = std::function<bool(const fs::path& dir, uint64_t additional_bytes)>;

/** Raises the process's descriptor limit toward the count asked for; answers the limit granted. */
using DescriptorLimitFn = std::function<int(int)>;

/** Creates the process-wide shutdown signal and wires the context to it; once per process. */
void InitContext(node::NodeContext& node);
/** Stops the signal thread from reaching the context InitContext published; before the context goes. */
void UnpublishShutdownRequest();
bool ShutdownRequested(node::NodeContext& node);

/** Applies the logging options and logs the version line. */
void SetUpLogging(const ArgsManager& args);
/** Soft-sets the options that follow from the ones given; never overrides a value the user gave. */
void InitParameterInteraction(ArgsManager& args);
/**
 * Refuses option combinations that cannot work and stores the process-wide settings; false after an
 * init error. Also reads every option that is read after start-up, so a stored value of the wrong
 * kind throws SettingValueError here rather than later.
 */
bool AppInitParameterInteraction(const ArgsManager& args, const DescriptorLimitFn& raise_descriptor_limit = FileDescriptorLimit);
/** The same over the given chain parameters instead of the selected ones. */
bool AppInitParameterInteraction(const ArgsManager& args, const CChainParams& chainparams, const DescriptorLimitFn& raise_descriptor_limit);
/** Every port and host-with-port option (the tcp ZMQ endpoints and -ipfsapi among them) must parse;
 *  false after an init error naming the first that does not. */
bool ValidateHostPortOptions(const ArgsManager& args);
/**
 * Blocks SIGINT, SIGTERM and SIGHUP (left out when the process started with it ignored) for the
 * calling thread, and so for every thread it starts later; returns the set.
 */
sigset_t BlockShutdownSignals();
/** Out-of-memory handler and the "sigwait" thread that turns SIGINT, SIGTERM and SIGHUP into a shutdown request. */
bool AppInitProcessSetup(const ArgsManager& args, std::atomic<int>& exit_code);
/** The random-source and curve self-tests, then a probe of the directory locks. */
bool AppInitKernelChecks(const kernel::Context& kernel);
/** Takes the data and blocks directory locks for the rest of the process. */
bool AppInitDirectoryLocks();
bool LockDataDirectories(bool probe_only);
bool AppInitNodeInterfaces(node::NodeContext& node);
/** The HTTP server with JSON-RPC; false at the first step that fails. */
bool AppInitServers(node::NodeContext& node);
/** The main start-up sequence; false after a reported failure. */
bool AppInitMain(node::NodeContext& node, interfaces::BlockAndHeaderTipInfo* tip_info = nullptr);
/** Reports a stored value of the wrong kind, with the settings file it came from, as the start-up error; false. */
bool ReportSettingValueError(const ArgsManager& args, const SettingValueError& error);

/** The scheduler, its thread and the periodic tasks of start-up (entropy, disk space, log limiter). */
void StartScheduler(node::NodeContext& node, const ArgsManager& args);
/** One run of the disk task: without enough space in the blocks directory the node is stopped. */
void HandleDiskSpaceCheck(node::NodeContext& node, bool enough_space);

/**
 * Start-up's disk check: an init error when the data or blocks directory lacks the floor; on a
 * first start (no reindex, chain height at most 1) a warning when the blocks directory cannot take
 * the assumed chain size (capped by prune_target in prune mode). False only after the error.
 */
bool CheckStartupDiskSpace(const ArgsManager& args, const CChainParams& chainparams, bool first_start, std::optional<uint64_t> prune_target,
                           const DiskSpaceFn& has_space = [](const fs::path& dir, uint64_t additional_bytes) { return HasEnoughDiskSpace(dir, additional_bytes); });
/**
 * -blocknotify: each tip notified after initial download runs the command, every "%s" replaced by
 * the block hash, on a detached thread. The slot stays until the returned connection is disconnected
 * (a scoped_connection does so when it goes); the daemon keeps it for the life of the process.
 */
kyxsignals::connection ConnectBlockNotify(const std::string& command);
/** Blocks until the kernel notifications hold a tip or shutdown is requested. */
void WaitForTipOrShutdown(node::NodeContext& node);

/** -pid made absolute against the network data directory. */
fs::path PidFilePath(const ArgsManager& args);
/** True when written or switched off by -nopid; false after an init error. */
bool WritePidFile(const ArgsManager& args);
/** Runs -startupnotify in a detached thread. */
void RunStartupNotify(const ArgsManager& args);

/** Wakes and interrupts the running components; destroys nothing. */
void InterruptNode(node::NodeContext& node);
/** Stops and destroys the components in order; a concurrent second call returns at once. */
void Shutdown(node::NodeContext& node);

#endif // ZELTAR_INIT_H
