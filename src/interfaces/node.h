// The interface through which the graphical program drives an in-process node, and the external
// signing devices it lists. The node object only references the node context: every operation reads
// the context's members when called and answers neutrally (0, false, empty) for a component that
// does not exist. Operations may be called from any front-end thread; subscribed callbacks run on
// the node thread that raises the event.
#ifndef ZELTAR_INTERFACES_NODE_H
#define ZELTAR_INTERFACES_NODE_H

#include <common/types.h>
#include <consensus/amount.h>
#include <interfaces/handler.h>
#include <kernel/notifications_interface.h>
#include <net.h>
#include <net_local.h>
#include <net_node.h>
#include <net_types.h>
#include <netaddress.h>
#include <netbase.h>
#include <policy/feerate.h>
#include <primitives/transaction.h>
#include <uint256.h>
#include <univalue.h>
#include <util/translation.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

class Coin;
class ExternalSigner;
struct CNodeStateStats;
namespace node {
struct NodeContext;
} // namespace node

namespace interfaces {

class WalletLoader;
class ExternalSigner;

/** Where the chain stood when start-up finished; the header fields stay 0 without a best header. */
struct BlockAndHeaderTipInfo {
    int block_height{0};
    int64_t block_time{0};
    int header_height{0};
    int64_t header_time{0};
    double verification_progress{0.0};
};

/** A tip as block-tip and header-tip subscribers see it; header tips carry no hash. */
struct BlockTip {
    int block_height{0};
    int64_t block_time{0};
    uint256 block_hash;
};

class Node
{
public:
    /** A connection's statistics, whether the processing statistics were filled, and those. */
    using NodesStats = std::vector<std::tuple<CNodeStats, bool, CNodeStateStats>>;

    virtual ~Node() = default;

    virtual void initLoggingFromArgs() = 0;
    virtual void applyParameterInteraction() = 0;
    /** Every active warning, joined by "<hr />". */
    virtual bilingual_str getWarnings() = 0;
    virtual int getExitStatus() = 0;
    virtual uint64_t logCategoryMask() = 0;
    /** The start-up steps before the main initialisation; false at the first that fails, nothing undone. */
    virtual bool baseInitialize() = 0;
    /** False sets the exit status to 1. */
    virtual bool runAppInitMain(BlockAndHeaderTipInfo* tip_info = nullptr) = 0;
    virtual void runAppShutdown() = 0;
    /** Requests shutdown and interrupts the node; runAppShutdown finishes it. */
    virtual void startShutdown() = 0;
    virtual bool shutdownRequested() = 0;

    /** Given on the command line, not merely in a configuration or settings file. */
    virtual bool settingGivenOnCommandLine(const std::string& name) = 0;
    /** The stored value, ignoring forced and command-line values; null when none. */
    virtual UniValue readSetting(const std::string& name) = 0;
    /** A null value erases the setting; the settings file is rewritten either way. */
    virtual bool storeSetting(const std::string& name, const UniValue& value) = 0;
    /** For the rest of the process; never written. A null value drops the forced value. */
    virtual void forceSettingValue(const std::string& name, const UniValue& value) = 0;
    /** Keeps the settings in the ".bak" file, then empties them; false, nothing changed, when the copy fails (errors say why). */
    virtual bool clearStoredSettings(std::vector<std::string>* errors = nullptr) = 0;

    virtual void setPortMapping(bool enable) = 0;
    virtual std::optional<Proxy> readProxySettings(Network net) = 0;
    virtual size_t peerCount(ConnectionDirection flags) = 0;
    /** Without cs_main at hand the entries come without processing statistics rather than waiting. */
    virtual bool collectPeerStats(NodesStats& stats) = 0;
    virtual bool bannedList(banmap_t& banmap) = 0;
    /** Bans the single-host subnet for ban_time_offset seconds from now. */
    virtual bool banSubnet(const CNetAddr& net_addr, int64_t ban_time_offset) = 0;
    /** True whenever a ban manager exists, also when nothing was banned. */
    virtual bool unbanSubnet(const CSubNet& ip) = 0;
    virtual bool disconnectPeerByAddress(const CNetAddr& net_addr) = 0;
    virtual bool disconnectPeerById(NodeId id) = 0;
    /** Empty when -signer is unset; the signer's errors are thrown. */
    virtual std::vector<std::unique_ptr<ExternalSigner>> externalSignerList() = 0;
    virtual int64_t bytesReceived() = 0;
    virtual int64_t bytesSent() = 0;
    virtual size_t mempoolTxCount() = 0;
    virtual size_t mempoolMemoryUsage() = 0;
    virtual size_t mempoolMemoryLimit() = 0;
    /** False, outputs untouched, when no header is known. */
    virtual bool bestHeaderTip(int& height, int64_t& block_time) = 0;
    /** -1 for an empty chain. */
    virtual int chainTipHeight() = 0;
    virtual LocalAddressMap localAddressMap() = 0;
    /** The genesis block's hash for an empty chain. */
    virtual uint256 tipBlockHash() = 0;
    /** The genesis block's time for an empty chain. */
    virtual int64_t tipBlockTime() = 0;
    virtual double syncProgress() = 0;
    virtual bool inInitialBlockDownload() = 0;
    virtual bool blocksLoading() = 0;
    virtual void setNetworkEnabled(bool active) = 0;
    virtual bool networkEnabled() = 0;
    virtual CFeeRate dustRelayFeeRate() = 0;
    /** RPC errors are thrown as the table throws them. */
    virtual UniValue runRpcCommand(const std::string& command, const UniValue& params, const std::string& uri) = 0;
    virtual std::vector<std::string> rpcCommandNames() = 0;
    /** None for a spent or unknown output. */
    virtual std::optional<Coin> unspentCoin(const COutPoint& output) = 0;
    /** Into the pool and out to peers, with max_tx_fee as the fee cap. */
    virtual TransactionError submitTransaction(CTransactionRef tx, CAmount max_tx_fee, std::string& err_string) = 0;
    virtual WalletLoader& walletLoader() = 0;

    // Subscriptions to the node's UI notifications: the callback runs until the handler is
    // disconnected or destroyed.
    using InitMessageFn = std::function<void(const std::string& message)>;
    virtual std::unique_ptr<Handler> onInitMessage(InitMessageFn fn) = 0;
    using MessageBoxFn = std::function<bool(const bilingual_str& message, unsigned int style)>;
    virtual std::unique_ptr<Handler> onMessageBox(MessageBoxFn fn) = 0;
    using QuestionFn = std::function<bool(const bilingual_str& message, const std::string& non_interactive_message, unsigned int style)>;
    virtual std::unique_ptr<Handler> onQuestion(QuestionFn fn) = 0;
    using ShowProgressFn = std::function<void(const std::string& title, int progress, bool resume_possible)>;
    virtual std::unique_ptr<Handler> onProgress(ShowProgressFn fn) = 0;
    using InitWalletFn = std::function<void()>;
    virtual std::unique_ptr<Handler> onInitWallet(InitWalletFn fn) = 0;
    using NotifyConnectionCountChangedFn = std::function<void(int new_num_connections)>;
    virtual std::unique_ptr<Handler> onConnectionCountChanged(NotifyConnectionCountChangedFn fn) = 0;
    using NotifyNetworkActiveChangedFn = std::function<void(bool network_active)>;
    virtual std::unique_ptr<Handler> onNetworkActiveChanged(NotifyNetworkActiveChangedFn fn) = 0;
    using NotifyAlertsChangedFn = std::function<void()>;
    virtual std::unique_ptr<Handler> onAlertsChanged(NotifyAlertsChangedFn fn) = 0;
    using NotifyBanListChangedFn = std::function<void()>;
    virtual std::unique_ptr<Handler> onBanListChanged(NotifyBanListChangedFn fn) = 0;
    using NotifyBlockTipFn = std::function<void(SynchronizationState, BlockTip tip, double verification_progress)>;
    virtual std::unique_ptr<Handler> handleNotifyBlockTip(NotifyBlockTipFn fn) = 0;
    using NotifyHeaderTipFn = std::function<void(SynchronizationState, BlockTip tip, bool presync)>;
    virtual std::unique_ptr<Handler> handleNotifyHeaderTip(NotifyHeaderTipFn fn) = 0;

    virtual node::NodeContext* context() = 0;
    virtual void setContext(node::NodeContext* context) = 0;

    /** The user agent the node announces to peers; empty before the network is set up. */
    virtual std::string userAgent() = 0;
};

/** A node interface over the context, which must outlive it. */
std::unique_ptr<Node> MakeNode(node::NodeContext& context);

/** One external signing device the node found. */
class ExternalSigner
{
public:
    virtual ~ExternalSigner() = default;
    /** The device's model name. */
    virtual std::string getName() = 0;
};

std::unique_ptr<ExternalSigner> MakeExternalSigner(::ExternalSigner signer);

} // namespace interfaces

#endif // ZELTAR_INTERFACES_NODE_H
