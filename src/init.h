// The node's start-up and shutdown: the context's shutdown signal, process set-up with the signal
// thread, the self-checks and directory locks, the main initialisation, the PID file, and the
// interrupt and shutdown sequence. Start-up and shutdown run on one thread (the daemon's main
// thread); shutdown may be requested from any thread.
#ifndef ZELTAR_INIT_H
#define ZELTAR_INIT_H

#include <util/fs.h>

#include <atomic>

class ArgsManager;
namespace interfaces {
struct BlockAndHeaderTipInfo;
} // namespace interfaces
namespace kernel {
class Context;
} // namespace kernel
namespace node {
struct NodeContext;
} // namespace node

/** Creates the process-wide shutdown signal and wires the context to it; once per process. */
void InitContext(node::NodeContext& node);
/** Stops the signal thread from reaching the context InitContext published; before the context goes. */
void UnpublishShutdownRequest();
bool ShutdownRequested(node::NodeContext& node);

/** Applies the logging options and logs the version line. */
void SetUpLogging(const ArgsManager& args);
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

/** The scheduler, its thread and the periodic tasks of start-up (entropy, disk space, log limiter). */
void StartScheduler(node::NodeContext& node, const ArgsManager& args);
/** One run of the disk task: without enough space in the blocks directory the node is stopped. */
void HandleDiskSpaceCheck(node::NodeContext& node, bool enough_space);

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
