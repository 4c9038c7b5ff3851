/*
 * Takes the node from parsed options to a running process and back down. The parameter steps check
 * the options and leave their results in globals such as g_max_peer_connections and
 * g_filter_index_types; AppInitMain then builds the components into the node context, each after
 * those it depends on. A shutdown request from a signal or the disk check only sets a flag and
 * wakes the wait for the first tip. InterruptNode tells the running parts to stop, and Shutdown
 * joins their threads, flushes the chain state and destroys the parts, users before what they use.
 */
#include <init.h>

#include <addrdb.h>
#include <addrman.h>
#include <banman.h>
#include <chain.h>
#include <chainparams.h>
#include <chainparamsbase.h>
#include <clientversion.h>
#include <common/args.h>
#include <common/messages.h>
#include <common/system.h>
#include <consensus/consensus.h>
#include <crypto/hex_base.h>
#include <flatfile.h>
#include <httprpc.h>
#include <httpserver.h>
#include <index/base.h>
#include <index/blockfilterindex.h>
#include <index/coinstatsindex.h>
#include <index/txindex.h>
#include <index/txospenderindex.h>
#include <init/chainstate_loading.h>
#include <init/common.h>
#include <init/option_values.h>
#include <init/connman_options.h>
#include <init/initload.h>
#include <init/network_options.h>
#include <init/network_stores.h>
#include <interfaces/chain.h>
#include <interfaces/mining.h>
#include <interfaces/node.h>
#include <ipfsapi.h>
#include <ipfspin.h>
#include <kernel/context.h>
#include <key.h>
#include <logging.h>
#include <mapport.h>
#include <net.h>
#include <net_local.h>
#include <net_node.h>
#include <net_processing.h>
#include <netbase.h>
#include <netgroup.h>
#include <node/blockmanager_args.h>
#include <node/caches.h>
#include <node/chainstate.h>
#include <node/chainstatemanager_args.h>
#include <node/context.h>
#include <node/interface_ui.h>
#include <node/kernel_notifications.h>
#include <node/mempool_args.h>
#include <node/mempool_persist.h>
#include <node/peerman_args.h>
#include <policy/fees/block_policy_estimator.h>
#include <policy/virtual_size.h>
#include <random.h>
#include <rest.h>
#include <rpc/register.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/txoutproof.h>
#include <rpc/txoutset.h>
#include <scheduler.h>
#include <torcontrol.h>
#include <txmempool.h>
#include <util/chaintype.h>
#include <util/check.h>
#include <util/fs_helpers.h>
#include <util/moneystr.h>
#include <util/signalinterrupt.h>
#include <util/strencodings.h>
#include <util/string.h>
#include <util/syserror.h>
#include <util/thread.h>
#include <util/threadinterrupt.h>
#include <util/threadnames.h>
#include <util/time.h>
#include <util/translation.h>
#include <validation.h>
#include <validationinterface.h>
#include <walletinitinterface.h>
#include <zmq/zmqnotificationinterface.h>
#include <zmq/zmqrpc.h>
#include <zmq/zmqutil.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Empty until InitContext builds it; node.shutdown_signal then points into it.
std::optional<util::SignalInterrupt> g_shutdown;

/** What the "sigwait" thread calls; guarded, because that thread outlives the node context. */
struct SignalShutdownRequest {
    // SignalThread holds this during the whole call of the request, so once
    // UnpublishShutdownRequest has returned no such call is still running.
    std::mutex mutex;
    // Empty before InitContext and after UnpublishShutdownRequest. A signal taken at such a time
    // is only logged.
    std::function<bool()> request;
};

SignalShutdownRequest& GetSignalShutdownRequest()
{
    // Never destroyed: the signal thread may still take a signal while static objects go away.
    static SignalShutdownRequest* const state{new SignalShutdownRequest};
    return *state;
}

/** The PID file this run made, held: only that file is removed at stop, never one put in its place. */
std::optional<MadeFile> g_generated_pid;
/** The PID file an init script prepared, written in place: emptied at stop, as it may not be removed. */
PreparedFile g_prepared_pid;

// Passed to the check of the blocks directory that StartScheduler repeats every five minutes; when
// the check fails, the node shuts itself down.
constexpr uint64_t DISK_TASK_EXTRA_BYTES{50 * 1024 * 1024};
// Together with the window below, the log rate limiter's budget: 1 MiB in one hour.
constexpr uint64_t LOG_RATE_LIMIT_BYTES{1024 * 1024};
constexpr std::chrono::seconds LOG_RATE_LIMIT_WINDOW{3600};

constexpr int64_t MINIMUM_BLOCK_RESERVED_WEIGHT{2000};

/** Descriptors kept for the node's own use besides the bound interfaces. */
constexpr int RESERVED_DESCRIPTORS{9};
// Added to what is asked of the system with -privatebroadcast. It is no part of the required
// number, so a shortage of these alone does not stop the start.
constexpr int PRIVATE_BROADCAST_DESCRIPTORS{64};
/** The most descriptors the peer connections may use, whatever the system grants. */
constexpr int MAX_USABLE_DESCRIPTORS{1024};
/** Asked for on top, for the databases and block files, which size their own budget from the limit. */
constexpr int STORAGE_DESCRIPTORS{150};

// Adds to both texts, so that the untranslated and the translated form stay the same message.
void AppendMessage(bilingual_str& message, const bilingual_str& part)
{
    message.original += part.original;
    message.translated += part.translated;
}

/** Digits only, fits 16 bits, not 0. */
bool IsValidPortText(std::string_view text)
{
    // The digit test refuses signs and blanks; from_chars then reports a number that does not fit.
    // So "65535" and "0080" pass, while "65536", "0", "+80" and the empty text do not.
    uint16_t port{0};
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    const auto [end, error]{std::from_chars(text.data(), text.data() + text.size(), port)};
    return error == std::errc{} && end == text.data() + text.size() && port != 0;
}

// Shares out the file descriptors the system grants. With -maxconnections=125 and no bind option,
// 1 + 9 = 10 are required and max(135, 1024) + 150 = 1174 are asked for. If 256 are granted, 256 -
// 150 = 106 are available and 96 remain for peers, so the limit drops to 96 with a warning. If 159
// are granted, 9 are available, fewer than the 10 required, and the start ends.
bool InitConnectionBudget(const ArgsManager& args, size_t bind_count, const DescriptorLimitFn& raise_descriptor_limit)
{
    // Saturates at the 32-bit bounds instead of wrapping.
    const int max_connections{args.GetOptionIntOr<int32_t>("-maxconnections", DEFAULT_MAX_PEER_CONNECTIONS)};
    if (max_connections < 0) return ReportInitError(UntranslatedText("-maxconnections must be greater or equal than zero"));
    const bool private_broadcast{args.GetOptionBoolOr("-privatebroadcast", false)};

    // One interface is counted even when no bind option names any.
    const int64_t required{static_cast<int64_t>(std::max<size_t>(bind_count, 1)) + RESERVED_DESCRIPTORS};
    const int64_t wanted{required + max_connections + (private_broadcast ? PRIVATE_BROADCAST_DESCRIPTORS : 0)};
    // Asking for the whole usable range lets the cut below reach it even where the soft limit
    // starts lower than that.
    const int64_t request{std::max<int64_t>(wanted, MAX_USABLE_DESCRIPTORS) + STORAGE_DESCRIPTORS};
    // The sum is kept in 64 bits, because a -maxconnections near the 32-bit maximum would overflow
    // an int here; only the final request is cut to that range.
    const int64_t granted{raise_descriptor_limit(static_cast<int>(std::min<int64_t>(request, std::numeric_limits<int>::max())))};
    // The storage share comes off first, so peers cannot use it up. A grant smaller than that
    // share gives 0, not a negative number.
    g_available_descriptors = static_cast<int>(std::clamp<int64_t>(granted - STORAGE_DESCRIPTORS, 0, MAX_USABLE_DESCRIPTORS));
    if (g_available_descriptors < required) {
        return ReportInitError(tinyformat::FormatBilingual("Not enough file descriptors available. %d available, %d required.", g_available_descriptors, required));
    }
    // Cannot be negative, as too few descriptors returned above.
    const int64_t room{g_available_descriptors - required};
    g_max_peer_connections = static_cast<int>(std::min<int64_t>(max_connections, room));
    if (room < max_connections) {
        ReportInitWarning(tinyformat::FormatBilingual("Reducing -maxconnections from %d to %d, because of system limitations.", max_connections, g_max_peer_connections));
    }
    return true;
}

// Runs until the process ends. The signals must be blocked in every thread, or one of them could
// be delivered with its default action instead of being picked up by sigwait.
void SignalThread(sigset_t signals)
{
    util::SetCurrentThreadName("sigwait");
    for (;;) {
        int signal_number{0};
        if (sigwait(&signals, &signal_number) != 0) continue;
        bool delivered{false};
        {
            SignalShutdownRequest& state{GetSignalShutdownRequest()};
            // The request takes the tip mutex while this one is held. Code that holds the tip
            // mutex must therefore not take this one, or the two threads could block each other.
            std::lock_guard lock{state.mutex};
            // False when nothing is published or when the request itself failed; the thread then
            // logs and goes on waiting, so a later signal gets another try.
            delivered = state.request && state.request();
        }
        if (!delivered) LogError("Failed to send shutdown signal on Ctrl-C\n");
    }
}

// operator new tries the allocation again whenever its handler returns, so this handler must not
// return.
[[noreturn]] void new_handler_terminate()
{
    // Logging may allocate again: a second failure must end the process, not loop.
    std::set_new_handler(std::terminate);
    LogError("Out of memory. Terminating.\n");
    std::terminate();
}

bool LockDataDirectory(const fs::path& dir, bool probe_only)
{
    std::string wrong_kind;
    switch (util::LockDirectory(dir, ".lock", probe_only, &wrong_kind)) {
    case util::LockResult::Ok:
        return true;
    case util::LockResult::CannotWrite:
        // The directory may well be writable: what is in the lock file's place is named instead.
        if (!wrong_kind.empty()) {
            return ReportInitError(tinyformat::FormatBilingual("Cannot lock directory '%s': '%s' is %s, where a regular file is expected.",
                                                               fs::PathToUtf8String(dir), fs::PathToUtf8String(dir / ".lock"), wrong_kind));
        }
        return ReportInitError(tinyformat::FormatBilingual("Cannot write to directory '%s'; check permissions.", fs::PathToUtf8String(dir)));
    case util::LockResult::CannotLock:
        return ReportInitError(tinyformat::FormatBilingual("Cannot obtain a lock on directory %s. %s is probably already running.",
                                                           fs::PathToUtf8String(dir), PACKAGE_FULL_NAME));
    }
    // Every case above returns, so only a value the switch does not list gets here.
    Assert(false);
    return false;
}

// Undoes WritePidFile, which leaves behind either a prepared file, a generated one, or neither.
// Failures are only logged, because nothing at this point of the shutdown depends on them.
void RemovePidFile(const ArgsManager& args)
{
    if (g_prepared_pid.Held()) {
        // The script's file stays for the script, which also removes it; a number left in it would
        // name a process that is gone, and that the system may give to another.
        if (auto emptied{g_prepared_pid.Empty()}; !emptied) {
            LogWarning("Unable to empty PID file (%s): %s", fs::PathToUtf8String(PidFilePath(args)), util::ErrorString(emptied).original);
        }
        g_prepared_pid = PreparedFile{};
        return;
    }
    // Nothing was made: -pid was negated, or the start ended before the file was written.
    if (!g_generated_pid) return;
    const fs::path path{PidFilePath(args)};
    std::error_code error;
    // symlink_status looks at the path itself, so a dangling link counts as present and is put to
    // RemoveFileIfSame, which compares it with the file this run made. A path that is already gone
    // is logged without trying a removal.
    const bool present{fs::exists(fs::symlink_status(path, error))};
    const auto removed{present ? RemoveFileIfSame(path, *g_generated_pid) : util::Result<void>{}};
    if (!present || !removed) {
        const std::string reason{present ? util::ErrorString(removed).original : "File does not exist"};
        LogWarning("Unable to remove PID file (%s): %s", fs::PathToUtf8String(path), reason);
    }
}

// One hour between writes of the fee estimates; the ban list below is written every fifteen
// minutes.
constexpr std::chrono::milliseconds FEE_FLUSH_INTERVAL{3600000};
constexpr std::chrono::milliseconds DUMP_BANS_INTERVAL{900000};

/** The ZMQ raw-block notifiers' reader: false on any read error, leaving the output as it was. */
bool ReadRawBlockForZmq(const node::NodeContext& node, std::vector<std::byte>& block, const CBlockIndex& index)
{
    ChainstateManager& chainman{*Assert(node.chainman)};
    FlatFilePos pos;
    {
        std::lock_guard lock{cs_main};
        // The status and the position are read under one lock so that they belong together. For a
        // block without data, pos keeps its default, which names no file, and the read below
        // fails.
        if (index.nStatus & BLOCK_HAVE_DATA) pos = FlatFilePos{index.nFile, index.nDataPos};
    }
    // Read without cs_main: block files are append-only, and a pruned file just fails the read.
    node::BlockManager::ReadRawBlockResult read{chainman.m_blockman.ReadRawBlock(pos)};
    if (!read) return false;
    // Assigned only after a successful read, which keeps the promise that a failure leaves the
    // output alone.
    block = std::move(*read);
    return true;
}

void LogCacheConfiguration(const node::CacheSizes& sizes, const ArgsManager& args)
{
    constexpr double mib{1048576.0};
    LogInfo("Cache configuration:");
    LogInfo("* Using %.1f MiB for block index database", static_cast<double>(sizes.kernel.block_tree_db_bytes) / mib);
    if (args.GetOptionBoolOr("-txindex", false)) {
        LogInfo("* Using %.1f MiB for transaction index database", static_cast<double>(sizes.tx_index_bytes) / mib);
    }
    if (args.GetOptionBoolOr("-txospenderindex", false)) {
        LogInfo("* Using %.1f MiB for transaction output spender index database", static_cast<double>(sizes.txospender_index_bytes) / mib);
    }
    // The figure is the share of one type, not of all together: AppInitMain hands the same number
    // to each filter index.
    for (const BlockFilterType type : g_filter_index_types) {
        LogInfo("* Using %.1f MiB for %s block filter index database", static_cast<double>(sizes.filter_index_bytes) / mib, BlockFilterTypeName(type));
    }
    LogInfo("* Using %.1f MiB for chain state database", static_cast<double>(sizes.kernel.coins_db_bytes) / mib);
}

/** Loads the chain state; after a curable failure asks whether to rebuild, and does so once. False after an init error. */
bool LoadChainstateOrRebuild(node::NodeContext& node, const ArgsManager& args, const kernel::CacheSizes& cache_sizes)
{
    // Kept in a variable because the rebuild below switches it on without touching the option
    // itself. Code that needs to know of a rebuild chosen here must ask the block manager, as
    // AppInitMain does for its indexes.
    bool do_reindex{args.GetOptionBoolOr("-reindex", false)};
    const bool do_reindex_chainstate{args.GetOptionBoolOr("-reindex-chainstate", false)};
    auto [status, error]{InitAndLoadChainstate(node, do_reindex, do_reindex_chainstate, cache_sizes, args)};
    // Only a plain failure leads to the question. After a load that was already a reindex, another
    // one would repeat what has just failed, and with a shutdown pending nobody should be asked.
    if (status == node::ChainstateLoadStatus::FAILURE && !do_reindex && !ShutdownRequested(node)) {
        const std::vector<std::string> tests{args.GetOptionList("-test")};
        // Lets an automated test answer yes without a user interface.
        bool rebuild{std::find(tests.begin(), tests.end(), "reindex_after_failure_noninteractive_yes") != tests.end()};
        if (!rebuild) {
            bilingual_str question{error};
            AppendMessage(question, UntranslatedText(".\n\n"));
            AppendMessage(question, tinyformat::FormatBilingual("Do you want to rebuild the databases now?"));
            const std::string noninteractive{error.original + ".\nPlease restart with -reindex or -reindex-chainstate to recover."};
            rebuild = g_node_ui_interface.ThreadSafeQuestion(question, noninteractive, CNodeUIInterface::STYLE_ERROR | CNodeUIInterface::STYLE_BUTTON_ABORT);
        }
        // Declined: the failure is reported as an init error below. A shutdown requested while the
        // question was up wins over its yes; no request was pending when it was asked, so there is
        // no signal of the failed load to reset.
        if (rebuild && ShutdownRequested(node)) {
            status = node::ChainstateLoadStatus::INTERRUPTED;
        } else if (rebuild) {
            do_reindex = true;
            // Tried once and not in a loop: if the rebuild fails as well, its error replaces the
            // first one and is reported below.
            std::tie(status, error) = InitAndLoadChainstate(node, do_reindex, do_reindex_chainstate, cache_sizes, args);
        }
    }
    // An interrupted load is not an error. AppInitMain looks at the shutdown request right after
    // this call and leaves.
    if (status != node::ChainstateLoadStatus::SUCCESS && status != node::ChainstateLoadStatus::INTERRUPTED) return ReportInitError(error);
    return true;
}

/** Full-node bit, or pruning of the block files once the block index is complete. */
void SetServicesOrPrune(ChainstateManager& chainman)
{
    if (!chainman.m_blockman.IsPruneMode()) {
        // A historical chain state means the node started from a snapshot and is still filling in
        // the blocks before it, so it does not yet announce itself as a full node.
        if (chainman.HistoricalChainstate()) {
            LogInfo("Running node in NODE_NETWORK_LIMITED mode until snapshot background sync completes");
        } else {
            LogInfo("Setting NODE_NETWORK in non-prune mode");
            g_node_services = ServiceFlags(g_node_services | NODE_NETWORK);
        }
        return;
    }
    // Block files that are still being indexed must not be pruned, so pruning is left out for now.
    if (!chainman.m_blockman.m_all_blockfiles_indexed) return;
    std::lock_guard lock{cs_main};
    for (const auto& chainstate : chainman.m_chainstates) {
        // A chain state that cannot write to disk has nothing to prune and flush; the others still
        // get their turn.
        if (!chainstate || !chainstate->CanFlushToDisk()) continue;
        g_node_ui_interface.InitMessage(tinyformat::FormatBilingual("Pruning blockstore…").translated);
        chainstate->PruneAndFlush();
    }
}

/**
 * The tip lines of start-up, and the tip for a caller that asked; the caller made sure a tip exists.
 * Returns the tip's height and block time.
 */
std::pair<int, std::chrono::seconds> ReportStartupTip(ChainstateManager& chainman, interfaces::BlockAndHeaderTipInfo* tip_info)
{
    // Held for the whole report, so that the tip, its progress and the best header describe one
    // moment.
    std::lock_guard lock{cs_main};
    const CBlockIndex& tip{*Assert(chainman.ActiveTip())};
    LogInfo("block tree size = %u", chainman.m_blockman.m_block_index.size());
    if (tip_info) {
        tip_info->block_height = tip.nHeight;
        tip_info->block_time = int64_t{tip.nTime};
        tip_info->verification_progress = chainman.GuessVerificationProgress(&tip);
        // Without a best header the two header fields keep what the caller put in them.
        if (const CBlockIndex* header{chainman.m_best_header}) {
            tip_info->header_height = header->nHeight;
            tip_info->header_time = int64_t{header->nTime};
        }
    }
    LogInfo("nBestHeight = %d", tip.nHeight);
    return {tip.nHeight, std::chrono::seconds{int64_t{tip.nTime}}};
}

/**
 * Options that code run after start-up reads (RPC handlers, the network's and the import's threads,
 * shutdown), or that a server reads half built, with the reader it uses. Start-up reads each once
 * before anything is built, so that a settings value of the wrong kind ends the start cleanly rather
 * than a call, a thread, a shutdown or a half-built server later on.
 */
constexpr std::array<LaterOptionRead, 28> NODE_OPTIONS_READ_LATER{{
    {"-bind", OptionReader::LIST},
    {"-blockmaxweight", OptionReader::INT64},
    {"-blockmintxfee", OptionReader::TEXT},
    {"-blocknotify", OptionReader::TEXT},
    {"-blockreservedweight", OptionReader::INT64},
    {"-blockversion", OptionReader::INT32},
    {"-deprecatedrpc", OptionReader::LIST},
    {"-dnsseed", OptionReader::FLAG},
    {"-fixedseeds", OptionReader::FLAG},
    {"-forcednsseed", OptionReader::FLAG},
    {"-onion", OptionReader::TEXT},
    {"-onlynet", OptionReader::LIST},
    {"-persistmempool", OptionReader::FLAG},
    {"-port", OptionReader::INT64},
    {"-printpriority", OptionReader::FLAG},
    {"-privatebroadcast", OptionReader::FLAG},
    {"-rpccookiefile", OptionReader::TEXT},
    {"-rpcdoccheck", OptionReader::FLAG},
    {"-rpcservertimeout", OptionReader::INT32},
    {"-rpcthreads", OptionReader::INT32},
    {"-rpcworkqueue", OptionReader::INT32},
    {"-seednode", OptionReader::LIST},
    {"-shutdownnotify", OptionReader::LIST},
    {"-signer", OptionReader::TEXT},
    {"-startupnotify", OptionReader::TEXT},
    {"-stopafterblockimport", OptionReader::FLAG},
    {"-torpassword", OptionReader::TEXT},
    {"-uacomment", OptionReader::LIST},
}};

/** The chain the options choose; nothing after reporting a contradiction. A value of the wrong kind throws. */
std::optional<ChainType> ReadChainChoice(const ArgsManager& args)
{
    try {
        return args.GetSelectedChainType();
    } catch (const SettingValueError&) {
        // Stands before the general handler, which would otherwise report a value of the wrong
        // kind as a contradiction between options. The exception is left for the caller.
        throw;
    } catch (const std::runtime_error& e) {
        ReportInitError(UntranslatedText(e.what()));
        return std::nullopt;
    }
}

/** Never throws: it runs at shutdown, also after a start that a setting of the wrong kind ended. */
void RunShutdownNotifyCommands(const ArgsManager& args)
{
    // Declared outside the try block so that the commands already started are still joined when
    // reading the option or starting a later thread throws. Destroying a joinable thread would end
    // the process.
    std::vector<std::thread> threads;
    try {
        for (const std::string& command : args.GetOptionList("-shutdownnotify")) {
            threads.emplace_back(runCommand, command);
        }
    } catch (const std::exception& e) {
        LogWarning("-shutdownnotify could not be run: %s", e.what());
    }
    // Waits for each command to finish, so a command that hangs holds up the shutdown.
    for (std::thread& thread : threads) thread.join();
}

/** Starts the command on a detached thread; a thread that cannot start is logged, never thrown. */
void RunCommandDetached(const std::string& command, std::string_view option)
{
    try {
        // The thread gets its own copy of the command, so the caller's string may go at once.
        // Nobody waits for the command or learns its result.
        std::thread{runCommand, command}.detach();
    } catch (const std::exception& e) {
        LogWarning("%s could not be run: %s", option, e.what());
    }
}

} // namespace

int g_available_descriptors{0};
int g_max_peer_connections{0};
int64_t g_peer_connect_timeout{DEFAULT_PEER_CONNECT_TIMEOUT};
// Being a set, it holds a type once even if the option names it twice. AppInitMain creates one
// index for each entry, and the cache is divided by their number.
std::set<BlockFilterType> g_filter_index_types;

void InitContext(node::NodeContext& node)
{
    // Must not run twice: the signal and the published request would then belong to different
    // contexts.
    Assert(!g_shutdown);
    g_shutdown.emplace();
    node.args = &globalArgs;
    node.shutdown_signal = &*g_shutdown;
    // Captures the context by reference, so the context must stay where it is, and
    // UnpublishShutdownRequest must be called before it is destroyed.
    node.shutdown_request = [&node] {
        Assert(node.shutdown_signal);
        const bool delivered{node.shutdown_signal->Trigger()};
        // The first-tip wait runs before InterruptNode could wake it.
        if (node.notifications) {
            // The trigger comes first, and then the mutex is taken. A waiter therefore either
            // tests its condition after the trigger and sees it, or is already asleep and gets
            // this notification. Notifying without the mutex could fall between its test and its
            // sleep and be lost.
            std::lock_guard lock{node.notifications->m_tip_mutex};
            node.notifications->m_tip_changed.notify_all();
        }
        return delivered;
    };
    SignalShutdownRequest& state{GetSignalShutdownRequest()};
    std::lock_guard lock{state.mutex};
    // A copy: clearing the published one later leaves node.shutdown_request usable for the disk
    // check and others.
    state.request = node.shutdown_request;
}

// Call this before the node context goes away, since the published function refers to it. Taking
// the mutex also waits for a request that the signal thread is just running.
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

// Returns the set it has blocked, because sigwait must be given those same signals. The mask
// applies to the calling thread and to threads it starts afterwards, not to ones that already run.
sigset_t BlockShutdownSignals()
{
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // With no new action given, sigaction only reads the current one. If even that fails, SIGHUP
    // is handled like the other two.
    struct sigaction hangup {};
    // A supervisor that started us with SIGHUP ignored wants it to stay ignored.
    if (sigaction(SIGHUP, nullptr, &hangup) != 0 || hangup.sa_handler != SIG_IGN) sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    return signals;
}

bool AppInitProcessSetup(const ArgsManager&, std::atomic<int>&)
{
    if (!SetupSocketLibrary()) return ReportInitError(UntranslatedText("Initializing networking failed."));

    // Signals are taken by one thread with sigwait instead of a handler, which could take no lock.
    // Blocked here, before any other thread exists, so every later thread inherits the mask.
    std::thread{SignalThread, BlockShutdownSignals()}.detach();

    std::set_new_handler(new_handler_terminate);
    return true;
}

// The order of the blocks settles conflicts, because the first soft-set value stands. With -bind
// and -proxy, -listen becomes 1 in the first block and the proxy block can no longer turn it off.
// With -proxy alone, -listen becomes 0, and the later block that reads -listen then also turns off
// -listenonion and -i2pacceptincoming.
void InitParameterInteraction(ArgsManager& args)
{
    // Only soft-sets: a value the user gave always stays, and a line is logged only for a change.
    if (!args.GetOptionList("-bind").empty() && args.SoftSetBoolOption("-listen", true)) {
        LogInfo("parameter interaction: -bind set -> setting -listen=1\n");
    }
    if (!args.GetOptionList("-whitebind").empty() && args.SoftSetBoolOption("-listen", true)) {
        LogInfo("parameter interaction: -whitebind set -> setting -listen=1\n");
    }
    // The negated form, -noconnect, leaves the list empty and so needs its own test. A connection
    // limit of zero or less counts the same, as the node then has no use for seeds or for
    // listening.
    if (!args.GetOptionList("-connect").empty() || args.IsOptionNegated("-connect") ||
        args.GetOptionIntOr<int64_t>("-maxconnections", DEFAULT_MAX_PEER_CONNECTIONS) <= 0) {
        if (args.SoftSetBoolOption("-dnsseed", false)) LogInfo("parameter interaction: -connect or -maxconnections=0 set -> setting -dnsseed=0\n");
        if (args.SoftSetBoolOption("-listen", false)) LogInfo("parameter interaction: -connect or -maxconnections=0 set -> setting -listen=0\n");
    }
    // "0" is the way to say no proxy, so it changes nothing here.
    if (const std::string proxy{args.GetOptionStringOr("-proxy", "")}; !proxy.empty() && proxy != "0") {
        if (args.SoftSetBoolOption("-listen", false)) LogInfo("parameter interaction: -proxy set -> setting -listen=0\n");
        if (args.SoftSetBoolOption("-natpmp", false)) LogInfo("parameter interaction: -proxy set -> setting -natpmp=0\n");
        if (args.SoftSetBoolOption("-discover", false)) LogInfo("parameter interaction: -proxy set -> setting -discover=0\n");
    }
    // Reads the value the blocks above may have just set, and so has to come after them.
    if (!args.GetOptionBoolOr("-listen", true)) {
        if (args.SoftSetBoolOption("-natpmp", false)) LogInfo("parameter interaction: -listen=0 -> setting -natpmp=0\n");
        if (args.SoftSetBoolOption("-discover", false)) LogInfo("parameter interaction: -listen=0 -> setting -discover=0\n");
        if (args.SoftSetBoolOption("-listenonion", false)) LogInfo("parameter interaction: -listen=0 -> setting -listenonion=0\n");
        if (args.SoftSetBoolOption("-i2pacceptincoming", false)) LogInfo("parameter interaction: -listen=0 -> setting -i2pacceptincoming=0\n");
    }
    if (!args.GetOptionList("-externalip").empty() && args.SoftSetBoolOption("-discover", false)) {
        LogInfo("parameter interaction: -externalip set -> setting -discover=0\n");
    }
    if (args.GetOptionBoolOr("-blocksonly", false)) {
        if (args.SoftSetBoolOption("-whitelistrelay", false)) LogInfo("parameter interaction: -blocksonly=1 -> setting -whitelistrelay=0\n");
        // A small pool is enough for the node's own transactions.
        constexpr int blocksonly_mempool_mb{5};
        if (args.SoftSetOption("-maxmempool", std::to_string(blocksonly_mempool_mb))) {
            LogInfo("parameter interaction: -blocksonly=1 -> setting -maxmempool=%d\n", blocksonly_mempool_mb);
        }
    }
    // Comes after the -blocksonly block, so when both options are given that block's
    // -whitelistrelay=0 stands.
    if (args.GetOptionBoolOr("-whitelistforcerelay", false) && args.SoftSetBoolOption("-whitelistrelay", true)) {
        LogInfo("parameter interaction: -whitelistforcerelay=1 -> setting -whitelistrelay=1\n");
    }
    const std::vector<std::string> onlynets{args.GetOptionList("-onlynet")};
    if (!onlynets.empty()) {
        // One IPv4 or IPv6 entry is enough to keep the seeds useful; a name that parses to some
        // other network does not count.
        const bool clearnet_reachable{std::any_of(onlynets.begin(), onlynets.end(), [](const std::string& name) {
            const Network net{ParseNetwork(name)};
            return net == NET_IPV4 || net == NET_IPV6;
        })};
        // The seeds answer with IPv4 and IPv6 addresses only.
        if (!clearnet_reachable && args.SoftSetBoolOption("-dnsseed", false)) {
            LogInfo("parameter interaction: -onlynet excludes IPv4 and IPv6 -> setting -dnsseed=0\n");
        }
    }
}

bool AppInitParameterInteraction(const ArgsManager& args, const DescriptorLimitFn& raise_descriptor_limit)
{
    return AppInitParameterInteraction(args, GetChainParams(), raise_descriptor_limit);
}

// Checks the options against each other and against the chain, and stores results in globals that
// AppInitMain and the network code read later. A contradiction is reported and ends the start with
// false, while a warning lets it go on. Several steps use what an earlier one set, so they cannot
// be reordered freely.
bool AppInitParameterInteraction(const ArgsManager& args, const CChainParams& chainparams, const DescriptorLimitFn& raise_descriptor_limit)
{
    // First, so that no later reader meets a value it cannot use.
    if (const util::Result<void> checked{init::CheckOptionValues(args, GetTotalPhysicalMemory())}; !checked) return ReportInitError(util::ErrorString(checked));
    if (args.IsOptionSet("-checkpoints")) {
        ReportInitWarning(tinyformat::FormatBilingual("Option '-checkpoints' is set but checkpoints were removed. This option has no effect."));
    }
    if (args.IsOptionSet("-limitancestorsize")) {
        ReportInitWarning(tinyformat::FormatBilingual("Option '-limitancestorsize' is given but ancestor size limits have been replaced with cluster size limits (see -limitclustersize). This option has no effect."));
    }
    if (args.IsOptionSet("-limitdescendantsize")) {
        ReportInitWarning(tinyformat::FormatBilingual("Option '-limitdescendantsize' is given but descendant size limits have been replaced with cluster size limits (see -limitclustersize). This option has no effect."));
    }

    // The settings file is read by now; a chain option in it can contradict the chosen chain.
    const std::optional<ChainType> chain_choice{ReadChainChoice(args)};
    // ReadChainChoice has already reported the reason.
    if (!chain_choice) return false;
    const ChainType chain{*chain_choice};
    if (chain == ChainType::SIGNET) {
        LogInfo("Signet derived magic (message start): %s", HexEncode(chainparams.messageStart));
    }

    // Collected over all such options, so the user sees the whole list in one error instead of one
    // per start.
    bilingual_str network_errors;
    for (const std::string& name : args.GetDefaultOnlyNetworkOptions()) {
        const std::string chain_name{ChainTypeName(chain)};
        AppendMessage(network_errors, tinyformat::FormatBilingual("Config setting for %s only applied on %s network when in [%s] section.", name, chain_name, chain_name));
        AppendMessage(network_errors, UntranslatedText("\n"));
    }
    if (!network_errors.original.empty()) return ReportInitError(network_errors);

    if (chain == ChainType::TESTNET) {
        LogInfo("Warning: Support for testnet3 is deprecated and will be removed in an upcoming release. Consider switching to testnet4.\n");
    }

    // Gathered into one message like the errors above, but an unknown section does not stop the
    // start.
    bilingual_str section_warnings;
    for (const ConfigSectionEntry& section : args.GetUnknownSections()) {
        AppendMessage(section_warnings, UntranslatedText(tinyformat::FormatToString("%s:%i ", section.file, section.line)));
        AppendMessage(section_warnings, tinyformat::FormatBilingual("Section [%s] is not recognized.", section.name));
        AppendMessage(section_warnings, UntranslatedText("\n"));
    }
    if (!section_warnings.original.empty()) ReportInitWarning(section_warnings);

    // Judged as given, before the chain's folder is made there: another user's link would choose
    // where the block files are read from and written to.
    if (args.IsOptionSet("-blocksdir")) {
        const fs::path stated{args.GetOptionPath("-blocksdir")};
        if (std::optional<std::string> refusal{stated.empty() ? std::nullopt : ForeignLinkOnWayRefusal(stated)}) {
            return ReportInitError(tinyformat::FormatBilingual("Specified blocks directory \"%s\" cannot be used. %s.", fs::PathToUtf8String(stated), *refusal));
        }
    }
    // The files written where the operator says, judged before any of them is made.
    for (const char* option : {"-rpccookiefile", "-debuglogfile", "-pid"}) {
        // A negated option names no file, and neither does an empty path, so there is nothing to
        // judge.
        if (!args.IsOptionSet(option) || args.IsOptionNegated(option)) continue;
        const fs::path stated{args.GetOptionPath(option)};
        if (stated.empty()) continue;
        // Relative paths count from the network's data directory. Only the directories leading to
        // the file are judged here, not the file itself.
        const fs::path path{MakeConfigPathAbsolute(args, stated, /*net_specific=*/true)};
        if (std::optional<std::string> refusal{ForeignLinkOnWayRefusal(path.parent_path())}) {
            return ReportInitError(tinyformat::FormatBilingual("Specified %s \"%s\" cannot be used. %s.", option, fs::PathToUtf8String(path), *refusal));
        }
    }
    if (!fs::is_directory(args.GetBlocksDir())) {
        return ReportInitError(tinyformat::FormatBilingual("Specified blocks directory \"%s\" does not exist.", args.GetOptionStringOr("-blocksdir", "")));
    }

    // With no value or "1" every filter type is indexed, with "0" or no option none is. Any other
    // value is read as a list of type names, and the first unknown name ends the start.
    const std::string filter_index{args.GetOptionStringOr("-blockfilterindex", "0")};
    if (filter_index.empty() || filter_index == "1") {
        g_filter_index_types = AllBlockFilterTypes();
    } else if (filter_index != "0") {
        for (const std::string& name : args.GetOptionList("-blockfilterindex")) {
            BlockFilterType type;
            if (!BlockFilterTypeByName(name, type)) {
                return ReportInitError(tinyformat::FormatBilingual("Unknown -blockfilterindex value %s.", name));
            }
            g_filter_index_types.insert(type);
        }
    }

    if (args.GetOptionBoolOr("-v2transport", true)) g_node_services = ServiceFlags(g_node_services | NODE_P2P_V2);

    if (args.GetOptionBoolOr("-peerblockfilters", false)) {
        // Depends on the types chosen just above: serving filters to peers needs the basic filter
        // index.
        if (!g_filter_index_types.contains(BlockFilterType::BASIC)) {
            return ReportInitError(tinyformat::FormatBilingual("Cannot set -peerblockfilters without -blockfilterindex."));
        }
        g_node_services = ServiceFlags(g_node_services | NODE_COMPACT_FILTERS);
    }

    // Any value but 0 counts. Both transaction indexes store positions in the block files and read
    // from them on each lookup, so they cannot work once pruning has deleted those files.
    if (args.GetOptionIntOr<int64_t>("-prune", 0) != 0) {
        if (args.GetOptionBoolOr("-txindex", false)) return ReportInitError(tinyformat::FormatBilingual("Prune mode is incompatible with -txindex."));
        if (args.GetOptionBoolOr("-txospenderindex", false)) return ReportInitError(tinyformat::FormatBilingual("Prune mode is incompatible with -txospenderindex."));
        if (args.GetOptionBoolOr("-reindex-chainstate", false)) {
            return ReportInitError(tinyformat::FormatBilingual("Prune mode is incompatible with -reindex-chainstate. Use full -reindex instead."));
        }
    }

    if (args.GetOptionBoolOr("-forcednsseed", false) && !args.GetOptionBoolOr("-dnsseed", true)) {
        return ReportInitError(tinyformat::FormatBilingual("Cannot set -forcednsseed to true when setting -dnsseed to false."));
    }

    const size_t bind_count{args.GetOptionList("-bind").size() + args.GetOptionList("-whitebind").size()};
    if (bind_count != 0 && !args.GetOptionBoolOr("-listen", true)) {
        return ReportInitError(UntranslatedText("Cannot set -bind or -whitebind together with -listen=0"));
    }
    // InitParameterInteraction turns -listenonion off when -listen is 0 and the user said nothing
    // about it. After that step, this catches only an explicit request for both.
    if (!args.GetOptionBoolOr("-listen", true) && args.GetOptionBoolOr("-listenonion", true)) {
        return ReportInitError(UntranslatedText("Cannot set -listen=0 together with -listenonion=1"));
    }

    if (!InitConnectionBudget(args, bind_count, raise_descriptor_limit)) return false;

    if (const util::Result<void> categories{init::SetLoggingCategories(args)}; !categories) return ReportInitError(util::ErrorString(categories));
    if (const util::Result<void> levels{init::SetLoggingLevels(args)}; !levels) return ReportInitError(util::ErrorString(levels));

    g_connect_timeout_ms = args.GetOptionIntOr<int32_t>("-timeout", DEFAULT_CONNECT_TIMEOUT);
    // A timeout of zero or less falls back to the default, unlike -peertimeout below, which is
    // refused.
    if (g_connect_timeout_ms <= 0) g_connect_timeout_ms = DEFAULT_CONNECT_TIMEOUT;

    g_peer_connect_timeout = args.GetOptionIntOr<int64_t>("-peertimeout", DEFAULT_PEER_CONNECT_TIMEOUT);
    if (g_peer_connect_timeout <= 0) return ReportInitError(UntranslatedText("peertimeout must be a positive integer."));

    // Only checks the text here. The option is read again when it is used, and by then a bad
    // amount could no longer end the start.
    if (const std::optional<std::string> fee{args.GetOptionString("-blockmintxfee")}; fee && !ParseAmount(*fee)) {
        return ReportInitError(common::InvalidAmountMessage("blockmintxfee", *fee));
    }

    const int64_t block_max_weight{args.GetOptionIntOr<int64_t>("-blockmaxweight", DEFAULT_BLOCK_MAX_WEIGHT)};
    if (block_max_weight > MAX_BLOCK_WEIGHT) {
        return ReportInitError(tinyformat::FormatBilingual("Specified -blockmaxweight (%d) exceeds consensus maximum block weight (%d)", block_max_weight, MAX_BLOCK_WEIGHT));
    }
    const int64_t block_reserved_weight{args.GetOptionIntOr<int64_t>("-blockreservedweight", DEFAULT_BLOCK_RESERVED_WEIGHT)};
    if (block_reserved_weight > MAX_BLOCK_WEIGHT) {
        return ReportInitError(tinyformat::FormatBilingual("Specified -blockreservedweight (%d) exceeds consensus maximum block weight (%d)", block_reserved_weight, MAX_BLOCK_WEIGHT));
    }
    if (block_reserved_weight < MINIMUM_BLOCK_RESERVED_WEIGHT) {
        return ReportInitError(tinyformat::FormatBilingual("Specified -blockreservedweight (%d) is lower than minimum safety value of (%d)", block_reserved_weight, MINIMUM_BLOCK_RESERVED_WEIGHT));
    }

    // Read wide, so that a negative or oversized value is refused instead of wrapping.
    const int64_t bytes_per_sigop{args.GetOptionIntOr<int64_t>("-bytespersigop", g_bytes_per_sigop)};
    if (bytes_per_sigop < 0 || bytes_per_sigop > std::numeric_limits<uint32_t>::max()) {
        return ReportInitError(UntranslatedText("-bytespersigop must be a number from 0 to 4294967295"));
    }
    // Cannot wrap, as the range was checked just above.
    g_bytes_per_sigop = static_cast<uint32_t>(bytes_per_sigop);

    if (!g_wallet_init_interface.ParameterInteraction()) return false;

    if (const std::optional<int64_t> mocktime{args.GetOptionInt<int64_t>("-mocktime")}) {
        // The clock refuses a time before the epoch; a typo must not stop the process.
        if (*mocktime < 0) return ReportInitError(UntranslatedText(tinyformat::FormatToString("Mocktime cannot be negative: %d.", *mocktime)));
        SetMockTime(std::chrono::seconds{*mocktime});
    }

    if (args.GetOptionBoolOr("-peerbloomfilters", false)) g_node_services = ServiceFlags(g_node_services | NODE_BLOOM);

    const std::vector<std::string> test_options{args.GetOptionList("-test")};
    // A chain other than regtest refuses the option as a whole, before its values are looked at.
    // On regtest an unknown value only brings a warning.
    if (!test_options.empty() && chainparams.chainType != ChainType::REGTEST) {
        return ReportInitError(UntranslatedText("-test=<option> can only be used with regtest"));
    }
    for (const std::string& option : test_options) {
        if (!TestOptionMatches(option)) {
            ReportInitWarning(tinyformat::FormatBilingual("Unrecognised option \"%s\" provided in -test=<option>.", option));
        }
    }

    CheckLaterOptionReads(args, NODE_OPTIONS_READ_LATER);

    // Bad values of the objects built later are refused now, before any database opens.
    kernel::Notifications ignored_notifications;
    ChainstateManager::Options chainman_opts{.chainparams = chainparams, .datadir = args.GetNetDataDir(), .notifications = ignored_notifications};
    if (const util::Result<void> checked{node::ApplyArgsManOptions(args, chainman_opts)}; !checked) return ReportInitError(util::ErrorString(checked));
    // The cache size of 0 does not matter: these options are filled only to run the checks, and
    // they are dropped when the function returns.
    node::BlockManager::Options blockman_opts{
        .chain_params = chainparams,
        .blocks_dir = args.GetBlocksDir(),
        .notifications = ignored_notifications,
        .block_tree_params = DBParams{.path = args.GetNetDataDir() / "blocks" / "index", .cache_size = 0},
    };
    if (const util::Result<void> checked{node::ApplyArgsManOptions(args, blockman_opts)}; !checked) return ReportInitError(util::ErrorString(checked));
    kernel::MemPoolOptions mempool_opts;
    if (const util::Result<void> checked{ApplyArgsManOptions(args, chainparams, mempool_opts)}; !checked) return ReportInitError(util::ErrorString(checked));
    return true;
}

// Checks the form of every host and port option before any server binds, so that a typo is
// reported with the option's name. Nothing is resolved or opened, and the parsed hosts and ports
// are thrown away.
bool ValidateHostPortOptions(const ArgsManager& args)
{
    for (const std::string_view name : {"-port", "-rpcport"}) {
        if (!args.IsOptionSet(name)) continue;
        const std::string port{args.GetOptionStringOr(name, "")};
        if (!IsValidPortText(port)) return ReportInitError(tinyformat::FormatBilingual("Invalid port specified in %s: '%s'", std::string{name}, port));
    }

    struct HostPortOption {
        std::string_view name;
        // The value may end in "=" and a network name, which is cut off before the port is looked
        // for.
        bool network_suffix;
        bool zmq_endpoint{false};
    };
    constexpr std::array<HostPortOption, 12> host_port_options{{
        {"-i2psam", false},
        {"-onion", false},
        {"-proxy", true},
        {"-bind", true},
        {"-rpcbind", false},
        {"-torcontrol", false},
        {"-whitebind", false},
        {"-zmqpubhashblock", false, true},
        {"-zmqpubhashtx", false, true},
        {"-zmqpubrawblock", false, true},
        {"-zmqpubrawtx", false, true},
        {"-zmqpubsequence", false, true},
    }};
    for (const HostPortOption& option : host_port_options) {
        for (const std::string& value : args.GetOptionList(option.name)) {
            if (option.zmq_endpoint) {
                // Local sockets exist here and have no port. A tcp endpoint's port sits behind its
                // scheme, where the split below would not look; any other fault shows when it is bound.
                if (value.starts_with(ADDRESS_PREFIX_UNIX) || value.starts_with(ADDRESS_PREFIX_IPC)) continue;
                if (value.starts_with(ADDRESS_PREFIX_TCP)) {
                    // A tcp endpoint is settled here one way or the other and skips the general
                    // split below.
                    if (!HasValidTcpPort(value)) return ReportInitError(common::InvalidPortMessage(std::string{option.name}, value));
                    continue;
                }
            }
            std::string_view address{value};
            // "host:9050=tor" is cut at position 9 and leaves "host:9050". Without an "=" rfind
            // returns the largest size_t value, and the minimum then keeps the whole text.
            if (option.network_suffix) address = address.substr(0, std::min(address.size(), address.rfind('=')));
            uint16_t port{0};
            std::string host;
            if (!SplitHostAndPort(address, port, host)) {
                return ReportInitError(tinyformat::FormatBilingual("Invalid port specified in %s: '%s'", std::string{option.name}, value));
            }
        }
    }
    // Empty means "not configured"; any other value must aim the client at one daemon.
    if (const std::string ipfs_api{args.GetOptionStringOr("-ipfsapi", "")}; !ipfs_api.empty() && !ParseIPFSApiAddress(ipfs_api)) {
        return ReportInitError(tinyformat::FormatBilingual("Invalid -ipfsapi value '%s': expected <host>:<port>, such as 127.0.0.1:5001 or [::1]:5001", ipfs_api));
    }
    if (const util::Result<void> checked{init::CheckOwnPorts(args, GetChainParams().defaultPort, GetBaseChainParams().rpcPort)}; !checked) {
        return ReportInitError(util::ErrorString(checked));
    }
    return true;
}

bool AppInitKernelChecks(const kernel::Context&)
{
    if (const util::Result<void> checked{kernel::CheckEnvironment()}; !checked) {
        // Two messages: this one names the cause, the next says that the start ends because of it.
        ReportInitError(util::ErrorString(checked));
        return ReportInitError(tinyformat::FormatBilingual("Initialization sanity check failed. %s is shutting down.", PACKAGE_FULL_NAME));
    }
    if (!kernel::g_self_tests.elliptic_curve()) {
        return ReportInitError(tinyformat::FormatBilingual("Elliptic curve cryptography sanity check failure. %s is shutting down.", PACKAGE_FULL_NAME));
    }
    // The locks are only tried here; AppInitDirectoryLocks takes the ones the process keeps.
    return LockDataDirectories(/*probe_only=*/true);
}

bool AppInitDirectoryLocks()
{
    if (!LockDataDirectories(/*probe_only=*/false)) return false;
    // With the directory locked no other node writes these files, and no writer of this one runs
    // yet: a temporary of theirs still there was left by a kill.
    const fs::path net_dir{globalArgs.GetNetDataDir()};
    std::vector<fs::path> files;
    for (const char* name : {"peers.dat", "anchors.dat", "banlist.json", "fee_estimates.dat", "mempool.dat"}) files.push_back(net_dir / name);
    // The settings file joins the list only when one is in use; its path does not have to lie in
    // the network directory.
    if (fs::path settings; globalArgs.SettingsFilePath(&settings)) files.push_back(settings);
    for (const fs::path& file : files) {
        if (const int removed{RemoveStaleTemporaryFiles(file)}; removed > 0) {
            LogInfo("Removed %d temporary files of %s left by an earlier run", removed, fs::PathToUtf8String(file));
        }
    }
    return true;
}

// Both directories need a lock because -blocksdir can place the block files elsewhere, where a
// node with another data directory might be using them. Success means both were obtained.
bool LockDataDirectories(bool probe_only)
{
    if (!LockDataDirectory(globalArgs.GetNetDataDir(), probe_only)) return false;
    return LockDataDirectory(globalArgs.GetBlocksDir(), probe_only);
}

bool AppInitNodeInterfaces(node::NodeContext& node)
{
    node.chain_interface = interfaces::MakeChain(node);
    node.mining_interface = interfaces::MakeMining(node, /*wait_loaded=*/false);
    return true;
}

// Returns false without telling the user why; AppInitMain turns that into the init error.
bool AppInitServers(node::NodeContext& node)
{
    Assert(node.args);
    Assert(node.shutdown_signal);
    if (!InitHTTPServer(*node.shutdown_signal)) return false;
    StartRPC();
    // Set before any request is served, so that a long-running call can notice that the RPC server
    // is stopping.
    node.rpc_interruption_point = CheckRPCStillRunning;
    if (!StartHTTPRPC(&node)) return false;
    if (node.args->GetOptionBoolOr("-rest", false)) StartREST(&node);
    // Comes last, so no request is taken before the RPC and REST handlers are in place.
    StartHTTPServer();
    return true;
}

// Only asks for the shutdown and returns. It runs on the scheduler thread, which Shutdown joins,
// so tearing the node down from here would mean waiting for itself.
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
    // The thread refers to the scheduler object, which stays at one address in its unique_ptr.
    // Shutdown joins the thread before it destroys the object.
    scheduler.serviceThread = std::thread{util::TraceThread, "scheduler", [&scheduler] { scheduler.runTasks(); }};

    scheduler.scheduleEvery(AddPeriodicEntropy, 60000ms);
    // Runs every five minutes and holds references to the context and the options, so both must
    // live until the scheduler has stopped.
    scheduler.scheduleEvery(
        [&node, &args] { HandleDiskSpaceCheck(node, HasEnoughDiskSpace(args.GetBlocksDir(), DISK_TASK_EXTRA_BYTES)); }, 300000ms);

    if (args.GetOptionBoolOr("-logratelimit", true)) {
        // The limiter does its periodic work as a task of this scheduler, which is why logging is
        // limited only from this point of the start.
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
    return MakeConfigPathAbsolute(args, args.GetOptionPath("-pid", DEFAULT_PID_FILENAME), /*net_specific=*/true);
}

// Records the file it wrote in one of two globals, which tell RemovePidFile at the end whether to
// empty a prepared file or remove a generated one.
bool WritePidFile(const ArgsManager& args)
{
    if (args.IsOptionNegated("-pid")) return true;
    const fs::path path{PidFilePath(args)};
    const auto failed{[&path](const std::string& reason) {
        return ReportInitError(tinyformat::FormatBilingual("Unable to create the PID file '%s': %s", fs::PathToUtf8String(path), reason));
    }};
    const std::string text{tinyformat::FormatToString("%d\n", getpid())};
    // An init script's file for this user in a directory this process may not write (/run, say).
    if (IsInPreparedDirectory(path)) {
        // Its mode is the script's: others may be meant to read the number.
        auto prepared{WriteIntoPreparedFile(path, text, std::nullopt)};
        if (!prepared) return failed(prepared.error().original);
        g_prepared_pid = std::move(*prepared);
        return true;
    }
    // Made afresh and moved into place: a link, FIFO, device or someone else's file at the path
    // (in a shared directory, say) is refused and left alone, never written through.
    auto made{MakeFileWithContents(path, text)};
    if (!made) return failed(made.error().original);
    g_generated_pid = std::move(*made);
    return true;
}

void RunStartupNotify(const ArgsManager& args)
{
    const std::string command{args.GetOptionStringOr("-startupnotify", "")};
    if (!command.empty()) RunCommandDetached(command, "-startupnotify");
}

// A directory that is low on space stops the start. Too little room for the whole chain only
// warns, and is looked at only on a first start, since afterwards part of the chain is already
// stored.
bool CheckStartupDiskSpace(const ArgsManager& args, const CChainParams& chainparams, bool first_start, std::optional<uint64_t> prune_target,
                           const DiskSpaceFn& has_space)
{
    for (const fs::path& dir : {args.GetNetDataDir(), args.GetBlocksDir()}) {
        if (!has_space(dir, 0)) return ReportInitError(tinyformat::FormatBilingual("Error: Disk space is low for %s", fs::QuotedPath(dir)));
    }
    if (!first_start) return true;
    // The chain parameter counts units of 2^30 bytes, so the shift turns it into bytes.
    const uint64_t assumed_bytes{chainparams.assumedBlockchainSize << 30};
    // A pruned node needs no more than its target: with 600 GB assumed and a target of 10 GB, 10
    // GB are asked for.
    const uint64_t needed{prune_target ? std::min(assumed_bytes, *prune_target) : assumed_bytes};
    if (!has_space(args.GetBlocksDir(), needed)) {
        ReportInitWarning(tinyformat::FormatBilingual(
            "Disk space for %s may not accommodate the block files. Approximately %u GB of data will be stored in this directory.",
            fs::QuotedPath(args.GetBlocksDir()), chainparams.assumedBlockchainSize));
    }
    return true;
}

// The connection stays for the life of the signal unless the caller cuts it with the returned
// handle. The command is captured by value, so the caller's string need not last.
kyxsignals::connection ConnectBlockNotify(const std::string& command)
{
    return g_node_ui_interface.ConnectNotifyBlockTip([command](SynchronizationState state, const CBlockIndex& tip, double) {
        // During the initial download tips change too fast for a command on each, so those are
        // passed over.
        if (state != SynchronizationState::POST_INITIAL_DOWNLOAD) return;
        // A fresh copy for each tip, so the placeholder is still there for the next one.
        std::string expanded{command};
        util::ReplaceAllInPlace(expanded, "%s", tip.GetBlockHash().ToHex());
        RunCommandDetached(expanded, "-blocknotify");
    });
}

// Returns once a tip exists or a shutdown was requested, and the caller has to find out which. The
// condition is tested again after every wake-up, so a stray one does no harm.
void WaitForTipOrShutdown(node::NodeContext& node)
{
    node::KernelNotifications& notifications{*Assert(node.notifications)};
    std::unique_lock lock{notifications.m_tip_mutex};
    notifications.m_tip_changed.wait(lock, [&] { return notifications.LastTipHash().has_value() || ShutdownRequested(node); });
}

bool ReportSettingValueError(const ArgsManager& args, const SettingValueError& error)
{
    const std::optional<std::string> note{SettingsFileNote(args)};
    return ReportInitError(UntranslatedText(note ? std::string{error.what()} + "\n" + *note : std::string{error.what()}));
}

// Builds and starts the node. True does not always mean that everything was built: a shutdown
// request during the start also returns true, so the caller must check for one. After false or an
// early return, Shutdown copes with the parts that are still missing.
bool AppInitMain(node::NodeContext& node, interfaces::BlockAndHeaderTipInfo* tip_info)
{
    const ArgsManager& args{*Assert(node.args)};

    // Parsed at the top although the value is used only when the connections start, so that a bad
    // one fails before anything is built.
    const std::string upload_target{args.GetOptionStringOr("-maxuploadtarget", "0M")};
    // A bare number counts MiB.
    const std::optional<uint64_t> max_upload{ParseByteSize(upload_target, 1024 * 1024)};
    if (!max_upload) {
        return ReportInitError(tinyformat::FormatBilingual("Unable to parse -maxuploadtarget: '%s'", args.GetOptionStringOr("-maxuploadtarget", "")));
    }

    // Written early, and so possibly for a start that fails later; RemovePidFile at shutdown takes
    // care of it in that case too.
    if (!WritePidFile(args)) return false;
    if (!init::StartLogging(args)) return false;

    LogInfo("Using at most %i automatic connections (%i file descriptors available)", g_max_peer_connections, g_available_descriptors);

    if (const std::optional<std::string> datadir{args.GetOptionString("-datadir")}; datadir && !fs::PathFromUtf8String(*datadir).is_absolute()) {
        LogWarning("Relative datadir option '%s' specified, which will be interpreted relative to the current working directory '%s'. This is fragile, because if zeltar is started in the future from a different location, it will be unable to locate the current data files. There could also be data loss if zeltar is started while in a temporary directory.",
                   *datadir, fs::PathToUtf8String(fs::current_path()));
    }

    // Started before the components, because the validation events below and several periodic
    // tasks run on it.
    StartScheduler(node, args);

    Assert(!node.validation_signals);
    // The serial runner executes the events one at a time on the scheduler, and so refers to it.
    // The signals must therefore go before the scheduler does.
    node.validation_signals = std::make_unique<ValidationSignals>(std::make_unique<SerialTaskRunner>(*node.scheduler));

    Assert(node.warnings);
    Assert(node.shutdown_request);
    Assert(!node.notifications);
    {
        // A signal's shutdown request reads this member on the signal thread, under the same lock.
        auto notifications{std::make_unique<node::KernelNotifications>(node.shutdown_request, node.exit_code, *node.warnings)};
        SignalShutdownRequest& state{GetSignalShutdownRequest()};
        std::lock_guard lock{state.mutex};
        node.notifications = std::move(notifications);
    }
    node::ApplyNotificationOptions(args, *node.notifications);

    g_wallet_init_interface.Construct(node);
    g_node_ui_interface.InitWallet();

    // Registered whether or not -server is set: the GUI's console calls the table directly.
    RegisterBlockchainRPCMethods(g_rpc_table);
    RegisterTxoutProofRPCCommands(g_rpc_table);
    RegisterFeeEstimationCommands(g_rpc_table);
    RegisterMempoolCommands(g_rpc_table);
    RegisterMiningCommands(g_rpc_table);
    RegisterZMQRPCs(g_rpc_table);
    RegisterMinerRegistryRPCCommands(g_rpc_table);
    RegisterIPFSRPCCommands(g_rpc_table);
    RegisterZltSiteRPCCommands(g_rpc_table);
    RegisterZlteRPCCommands(g_rpc_table);
    RegisterISO20022RPCCommands(g_rpc_table);
    AppendOutputScriptCommands(g_rpc_table);
    AppendRawTransactionCommands(g_rpc_table);
    AppendMessageSignatureCommands(g_rpc_table);
    AppendSignerCommands(g_rpc_table);
    AppendNodeCommands(g_rpc_table);
    AppendNetworkCommands(g_rpc_table);
    // Done before the servers start, so the wallet's calls are in the table from the first request
    // on.
    for (const auto& client : node.chain_clients) client->registerRpcs();

    // Must precede AppInitServers, which binds to the addresses checked here.
    if (!ValidateHostPortOptions(args)) return false;
    if (!init::InitReachableNetworks(args)) return false;

    if (args.GetOptionBoolOr("-server", false)) {
        // From here on, init messages double as the warm-up text given to RPC callers, until
        // EndRPCWarmup.
        g_node_ui_interface.ConnectInitMessage(SetRPCWarmupText);
        if (!AppInitServers(node)) {
            // The cookie is the other cause of this text besides the ports: its reason is told here too.
            const std::string cookie_failure{AuthCookieWriteFailure()};
            return ReportInitError(tinyformat::FormatBilingual("Unable to start HTTP server. See debug log for details.%s", cookie_failure.empty() ? "" : " " + cookie_failure));
        }
    }

    // Before the chain state is loaded; each client has reported its own error.
    for (const auto& client : node.chain_clients) {
        if (!client->verify()) return false;
    }

    init::InitListenSwitches(args);
    // Filled this early because ignore_incoming_txs decides below whether a fee estimator is
    // built. The user agent is added just before the peer manager is made.
    PeerManagerOptions peerman_opts;
    ApplyArgsManOptions(args, peerman_opts);
    Assert(!node.netgroupman);
    node.netgroupman = init::MakeNetGroupManager(args, args.GetNetDataDir());
    if (!node.netgroupman) return false;

    Assert(!node.addrman);
    g_node_ui_interface.InitMessage(tinyformat::FormatBilingual("Loading P2P addresses…").translated);
    auto addrman{LoadAddrman(*node.netgroupman, args)};
    if (!addrman) return ReportInitError(util::ErrorString(addrman));
    node.addrman = std::move(*addrman);

    // Before any block connects: chain-state loading writes to these stores.
    if (auto opened{init::OpenNetworkStores(args, args.GetNetDataDir())}; !opened) return ReportInitError(opened.error());
    init::StartIPFSServices(args, *node.validation_signals, *node.scheduler);

    const CChainParams& chainparams{GetChainParams()};
    FastRandomContext rng;
    Assert(!node.banman);
    node.banman = init::MakeBanMan(args, args.GetNetDataDir());
    Assert(!node.connman);
    const uint64_t seed0{rng.Next64()};
    const uint64_t seed1{rng.Next64()};
    node.connman = std::make_unique<CConnman>(seed0, seed1, *node.addrman, *node.netgroupman, chainparams,
                                              args.GetOptionBoolOr("-networkactive", true), std::make_shared<CThreadInterrupt>());
    // Estimates are learned from transactions arriving in the pool, so a node that ignores
    // incoming ones has no use for an estimator.
    if (!peerman_opts.ignore_incoming_txs) {
        const bool read_stale_estimates{args.GetOptionBoolOr("-acceptstalefeeestimates", false)};
        if (read_stale_estimates && chainparams.chainType != ChainType::REGTEST) {
            return ReportInitError(tinyformat::FormatBilingual("acceptstalefeeestimates is not supported on %s chain.", ChainTypeName(chainparams.chainType)));
        }
        Assert(!node.fee_estimator);
        node.fee_estimator = std::make_unique<CBlockPolicyEstimator>(FeeEstimatesPath(args), read_stale_estimates);
        // The task holds a plain pointer. It stays valid because Shutdown stops the scheduler
        // before it destroys the estimator.
        node.scheduler->scheduleEvery([estimator = node.fee_estimator.get()] { estimator->FlushFeeEstimates(); }, FEE_FLUSH_INTERVAL);
        node.validation_signals->RegisterValidationInterface(node.fee_estimator.get());
    }

    // Kept for the peer manager, which announces it.
    std::string user_agent;
    if (!init::InitNetworkOptions(args, user_agent)) return false;

    // The reader looks up node.chainman when it is called, since the chain state is loaded only
    // further down.
    g_zmq_interface = CZMQNotificationInterface::Create(
        [&node](std::vector<std::byte>& block, const CBlockIndex& index) { return ReadRawBlockForZmq(node, block, index); });
    // Empty when there is nothing to publish, hence the test here and at shutdown.
    if (g_zmq_interface) node.validation_signals->RegisterValidationInterface(g_zmq_interface.get());

    node::WarnIfDbCacheTooLarge(args);
    const node::CacheSizes cache_sizes{node::ComputeCacheSizes(args, g_filter_index_types.size())};
    LogCacheConfiguration(cache_sizes, args);

    Assert(!node.mempool);
    Assert(!node.chainman);
    // Fills in both node.mempool and node.chainman, which were just asserted to be empty and which
    // everything below uses.
    if (!LoadChainstateOrRebuild(node, args, cache_sizes.kernel)) return false;
    // A load that was interrupted leaves a chain state that must not be used, so this comes before
    // chainman is touched.
    if (ShutdownRequested(node)) {
        LogInfo("Shutdown requested. Exiting.");
        return true;
    }
    ChainstateManager& chainman{*node.chainman};
    // A dump that rolled the chain back and was killed left its block invalid; undo that first.
    ReconsiderInterruptedSnapshotRollback(chainman, args.GetNetDataDir());
    // Test-only: lets a test kill the process while a dump's rollback is on disk.
    if (const fs::path release{args.GetOptionPath("-dumptxoutsetpause")}; !release.empty() && chainman.GetParams().chainType == ChainType::REGTEST) {
        HoldSnapshotDumpsUntil(MakeConfigPathAbsolute(args, release, /*net_specific=*/true), node.rpc_interruption_point);
    }

    Assert(!node.peerman);
    Assert(node.notifications);
    peerman_opts.user_agent = user_agent;
    // The peer manager keeps using the objects passed in here, so Shutdown destroys it before any
    // of them.
    node.peerman = PeerManager::make(*node.connman, *node.addrman, node.banman.get(), chainman, *Assert(node.mempool), *node.warnings, peerman_opts);
    node.validation_signals->RegisterValidationInterface(node.peerman.get());

    // Each index is created into node.index_list before this, in list order. A reindex chosen after
    // a failed load shows only in the block manager.
    const bool wipe_indexes{args.GetOptionBoolOr("-reindex", false) || !chainman.m_blockman.m_all_blockfiles_indexed.load()};
    if (args.GetOptionBoolOr("-txindex", false)) {
        // The index takes ownership of its chain interface, so each index gets one of its own.
        g_transaction_index = std::make_unique<TxIndex>(interfaces::MakeChain(node), cache_sizes.tx_index_bytes, /*f_memory=*/false, wipe_indexes);
        // The list does not own the indexes. It lets InterruptNode and Shutdown reach all kinds in
        // the same way, and is cleared only after the owners have let go.
        node.index_list.push_back(g_transaction_index.get());
    }
    if (args.GetOptionBoolOr("-txospenderindex", false)) {
        g_spender_index = std::make_unique<TxoSpenderIndex>(interfaces::MakeChain(node), cache_sizes.txospender_index_bytes, /*f_memory=*/false, wipe_indexes);
        node.index_list.push_back(g_spender_index.get());
    }
    // These are owned by the block filter index module, which is why the list gets a looked-up
    // pointer and Shutdown calls DestroyAllBlockFilterIndexes.
    for (const BlockFilterType type : g_filter_index_types) {
        InitBlockFilterIndex([&node] { return interfaces::MakeChain(node); }, type, cache_sizes.filter_index_bytes, /*f_memory=*/false, wipe_indexes);
        node.index_list.push_back(GetBlockFilterIndex(type));
    }
    if (args.GetOptionBoolOr("-coinstatsindex", false)) {
        // The index's products use as many threads as block connection checks scripts with.
        g_stats_index = std::make_unique<CoinStatsIndex>(interfaces::MakeChain(node), /*n_cache_size=*/0, /*f_memory=*/false, wipe_indexes,
                                                         /*product_workers=*/chainman.ScriptCheckWorkers());
        node.index_list.push_back(g_stats_index.get());
    }
    // Runs when all indexes exist. One that cannot start, such as a spender index without its
    // salt, ends the whole start.
    for (BaseIndex* index : node.index_list) {
        if (!index->Init()) return false;
    }
    for (const auto& client : node.chain_clients) {
        if (!client->load()) return false;
    }

    SetServicesOrPrune(chainman);

    const bool reindexing{args.GetOptionBoolOr("-reindex", false) || args.GetOptionBoolOr("-reindex-chainstate", false)};
    int active_height;
    {
        std::lock_guard lock{cs_main};
        active_height = chainman.ActiveChain().TipHeight();
    }
    const std::optional<uint64_t> prune_target{chainman.m_blockman.IsPruneMode() ? std::optional{chainman.m_blockman.GetPruneTarget()} : std::nullopt};
    // An empty chain, or one with a block or two, counts as a first start. A reindex does not,
    // because its block files are already on disk.
    if (!CheckStartupDiskSpace(args, chainparams, !reindexing && active_height <= 1, prune_target)) return false;

    if (const std::string command{args.GetOptionStringOr("-blocknotify", "")}; !command.empty()) ConnectBlockNotify(command);

    std::vector<fs::path> import_files;
    for (const std::string& file : args.GetOptionList("-loadblock")) import_files.push_back(fs::PathFromUtf8String(file));
    // The import goes on in the background. The wait below needs only a first tip, not the end of
    // the import.
    StartInitLoadThread(node, std::move(import_files));

    WaitForTipOrShutdown(node);
    // Past this line the wait ended because of a tip, which is what ReportStartupTip requires.
    if (ShutdownRequested(node)) return true;
    const auto [best_height, best_time]{ReportStartupTip(chainman, tip_info)};
    if (node.peerman) node.peerman->SetBestBlock(best_height, best_time);

    StartMapPort(args.GetOptionBoolOr("-natpmp", DEFAULT_NATPMP));

    std::optional<init::ConnmanSetup> setup{init::MakeConnmanOptions(args, chainparams.defaultPort)};
    if (!setup) return false;
    if (setup->onion_service_target) {
        // Any earlier controller is destroyed before the new one is built, so that two never run
        // side by side.
        node.tor_control.reset();
        node.tor_control = std::make_unique<TorController>(args.GetOptionStringOr("-torcontrol", DEFAULT_TOR_CONTROL), *setup->onion_service_target);
    }
    if (setup->discover) Discover();
    // Plain pointers: the connection manager uses these objects without owning them, and Shutdown
    // joins its threads before destroying either.
    setup->options.m_msgproc = node.peerman.get();
    setup->options.m_banman = node.banman.get();
    setup->options.m_upload_target = *max_upload;
    // Connections start only now, when the peer manager, the chain state and the indexes that
    // peers may ask about are ready.
    if (!node.connman->Start(*node.scheduler, setup->options)) return false;

    // Until now RPC calls were answered with the warm-up text; the components they need now exist.
    EndRPCWarmup();
    g_node_ui_interface.InitMessage(tinyformat::FormatBilingual("Done loading").translated);

    for (const auto& client : node.chain_clients) client->start(*node.scheduler);

    // Scheduled with a plain pointer, which is fine as Shutdown stops the scheduler before the ban
    // manager goes.
    node.scheduler->scheduleEvery([banman = node.banman.get()] { banman->DumpBanlist(); }, DUMP_BANS_INTERVAL);
    if (node.peerman) node.peerman->StartScheduledTasks(*node.scheduler);

    // The last step, so the command finds a node that is fully up.
    RunStartupNotify(args);
    return true;
}

// Tells everything to stop without waiting for the threads, so that all of them wind down at the
// same time; Shutdown then joins them. Destroys nothing, and tests for parts that an incomplete
// start did not build.
void InterruptNode(node::NodeContext& node)
{
    // Comes first and waits for the commands, so they run while the RPC server still answers.
    RunShutdownNotifyCommands(*Assert(node.args));
    if (node.notifications) {
        std::lock_guard lock{node.notifications->m_tip_mutex};
        // Covers a start that still waits for its first tip, as shutdown_request does.
        node.notifications->m_tip_changed.notify_all();
    }
    InterruptHTTPServer();
    InterruptHTTPRPC();
    InterruptRPC();
    InterruptREST();
    if (node.tor_control) node.tor_control->Interrupt();
    InterruptMapPort();
    if (node.connman) node.connman->InterruptThreads();
    for (BaseIndex* index : node.index_list) index->Interrupt();
}

namespace {
// Shutdown calls this twice: once to write the caches, and again after the queued events have run
// and the indexes have stopped.
void FlushChainstates(node::NodeContext& node, bool release_coins_views)
{
    if (!node.chainman) return;
    std::lock_guard lock{cs_main};
    for (const auto& chainstate : node.chainman->m_chainstates) {
        if (!chainstate || !chainstate->CanFlushToDisk()) continue;
        chainstate->ForceFlushStateToDisk();
        // Only the last call may do this, as a chain state without its views can no longer be
        // flushed.
        if (release_coins_views) chainstate->ResetCoinsViews();
    }
}
} // namespace

// Also runs after a start that failed halfway, so almost any member may still be empty and is
// tested before use. The order is the point here: sources of new work first, then the threads,
// then the flushes, and the objects last.
void Shutdown(node::NodeContext& node)
{
    static std::mutex shutdown_guard_mutex;
    std::unique_lock guard{shutdown_guard_mutex, std::try_to_lock};
    // A second caller arriving while a shutdown is under way returns at once instead of waiting
    // for it or repeating it.
    if (!guard.owns_lock()) return;
    LogInfo("Shutdown in progress...");
    Assert(node.args);
    util::SetCurrentThreadName("shutoff");
    if (node.mempool) node.mempool->AddTransactionsUpdated(1);

    // Before the servers stop, so no pin request outlives them.
    if (node.validation_signals) StopIPFSPinService(*node.validation_signals);

    // Closing the interfaces first means that no outside request can reach the components taken
    // down below.
    StopHTTPRPC();
    StopREST();
    StopRPC();
    StopHTTPServer();
    // After the RPC server: no wallet call is still running.
    for (const auto& client : node.chain_clients) client->stop();

    StopMapPort();
    // Done before the peer manager is destroyed, so that no validation event is delivered to it
    // afterwards.
    if (node.peerman && node.validation_signals) node.validation_signals->UnregisterValidationInterface(node.peerman.get());
    if (node.connman) {
        // The network threads must have ended before the nodes they work on are taken away.
        node.connman->JoinThreads();
        node.connman->StopNodes();
    }
    if (node.tor_control) {
        node.tor_control->Join();
        node.tor_control.reset();
    }
    // The import uses the chain state and the pool, so it has to be over before either is written
    // out and destroyed.
    if (node.load_thread.joinable()) node.load_thread.join();
    // From here on no periodic task can run, so the objects those tasks hold plain pointers to may
    // be destroyed.
    if (node.scheduler) node.scheduler->stopAndJoin();

    // Users before what they use.
    node.peerman.reset();
    node.connman.reset();
    node.banman.reset();
    node.addrman.reset();
    node.netgroupman.reset();

    // A pool whose load never finished would overwrite the previous file with less.
    if (node.mempool && node.mempool->GetLoadTried() && node::ShouldPersistMempool(*node.args)) {
        node::DumpMempool(*node.mempool, node::MempoolPath(*node.args));
    }
    if (node.fee_estimator) {
        // Written out a last time, because the hourly task is gone and the estimates since its
        // last run would be lost.
        node.fee_estimator->Flush();
        if (node.validation_signals) node.validation_signals->UnregisterValidationInterface(node.fee_estimator.get());
    }

    // The coins caches hold the chain states' unwritten changes.
    FlushChainstates(node, /*release_coins_views=*/false);
    // The scheduler thread no longer works off the queue, so the remaining events are delivered by
    // this call. Listeners that should still hear of the flush must be registered up to here.
    if (node.validation_signals) node.validation_signals->FlushQueuedCallbacks();
    // After the last flush's event, so each index has committed where the chain state stands.
    for (BaseIndex* index : node.index_list) index->Stop();
    // Each index was stopped in the loop above, so no hook is using its database when it closes.
    g_transaction_index.reset();
    g_spender_index.reset();
    g_stats_index.reset();
    DestroyAllBlockFilterIndexes();
    node.index_list.clear();
    // Again: the queued callbacks may have written more.
    FlushChainstates(node, /*release_coins_views=*/true);

    if (g_zmq_interface) {
        // Unregistered before it is destroyed, but after the queue was emptied, so the last events
        // are still published.
        if (node.validation_signals) node.validation_signals->UnregisterValidationInterface(g_zmq_interface.get());
        g_zmq_interface.reset();
    }
    node.wallet_loader = nullptr;
    node.chain_clients.clear();
    if (node.validation_signals) node.validation_signals->UnregisterAllListeners();

    node.mempool.reset();
    node.fee_estimator.reset();
    // Follows the mempool and the indexes and precedes the signals, which the chain state may use
    // until it is gone.
    node.chainman.reset();
    // Goes before the scheduler, on which its task runner was built.
    node.validation_signals.reset();
    node.scheduler.reset();
    node.curve_context.reset();
    node.kernel_context.reset();

    // Every thread and listener that could reach the stores is gone by now; closing them here, not
    // at static destruction, keeps the exit status and makes their last writes as durable as the
    // chain state's. A store that cannot be synced (a full disk) fails the exit; the others still close.
    if (!init::CloseNetworkStores()) node.exit_code.store(1);

    // Left to the end so that the file keeps naming this process while it still writes to its
    // directories.
    RemovePidFile(*node.args);
    LogInfo("Shutdown done");
}
