// The interface through which wallets and indexes reach the node, and what chain notifications
// and the indexes are told about one block: its hash, place in the block files and, when the
// caller has them, its data (a view of data owned elsewhere, living no longer than the call).
// A Chain references the node context and never owns it; every operation may be called from any
// thread. The order of the virtual operations is fixed: wallets rely on it.
#ifndef ZELTAR_INTERFACES_CHAIN_H
#define ZELTAR_INTERFACES_CHAIN_H

#include <blockfilter.h>
#include <common/types.h>
#include <consensus/amount.h>
#include <interfaces/handler.h>
#include <kernel/chainstate_role.h>
#include <kernel/mempool_removal_reason.h>
#include <node/transaction.h>
#include <policy/feerate.h>
#include <primitives/transaction.h>
#include <script/sign.h>
#include <uint256.h>
#include <univalue.h>
#include <util/hasher.h>
#include <util/result.h>
#include <util/translation.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

class CBlock;
class CBlockUndo;
class Coin;
class CRPCCommand;
class CScheduler;
struct CBlockLocator;
struct FeeCalculation;
enum class RBFTransactionState;
namespace node {
struct NodeContext;
} // namespace node

namespace interfaces {

struct BlockInfo {
    const uint256& hash;
    /** Null for genesis and without an index entry. */
    const uint256* prev_hash{nullptr};
    int height{-1};
    int file_number{-1};
    unsigned data_pos{0};
    const CBlock* data{nullptr};
    const CBlockUndo* undo_data{nullptr};
    /** The greatest block time up to and including this block. */
    unsigned chain_time_max{0};

    explicit BlockInfo(const uint256& hash_in) : hash{hash_in} {}
};

/**
 * What a block lookup should fill: each setter records the address of the caller's variable, and a
 * lookup writes only the values asked for. Const lookups still set `found`, hence mutable.
 */
class FoundBlock
{
public:
    FoundBlock& hash(uint256& hash) { m_hash = &hash; return *this; }
    FoundBlock& height(int& height) { m_height = &height; return *this; }
    FoundBlock& time(int64_t& time) { m_time = &time; return *this; }
    FoundBlock& maxTime(int64_t& max_time) { m_max_time = &max_time; return *this; }
    FoundBlock& mtpTime(int64_t& mtp_time) { m_mtp_time = &mtp_time; return *this; }
    FoundBlock& inActiveChain(bool& in_active_chain) { m_in_active_chain = &in_active_chain; return *this; }
    FoundBlock& locator(CBlockLocator& locator) { m_locator = &locator; return *this; }
    /** The same lookup applied to the block's successor on the active chain. */
    FoundBlock& nextBlock(const FoundBlock& next_block) { m_next_block = &next_block; return *this; }
    /** Read from the block files last, without the node's main lock. */
    FoundBlock& data(CBlock& data) { m_data = &data; return *this; }

    uint256* m_hash{nullptr};
    int* m_height{nullptr};
    int64_t* m_time{nullptr};
    int64_t* m_max_time{nullptr};
    int64_t* m_mtp_time{nullptr};
    bool* m_in_active_chain{nullptr};
    CBlockLocator* m_locator{nullptr};
    const FoundBlock* m_next_block{nullptr};
    CBlock* m_data{nullptr};
    mutable bool found{false};
};

/** What a settings update asks for once it has changed the value. */
enum class SettingsAction {
    WRITE = 0,
    /** The change stays in memory only. */
    SKIP_WRITE = 1,
};

/** Changes a writable setting in place (null means absent); no action means "nothing to do". */
using SettingsUpdate = std::function<std::optional<SettingsAction>(UniValue&)>;

/** The elements a wallet asks a block filter about. */
using BlockFilterElements = std::unordered_set<std::vector<unsigned char>, SaltedByteVectorHasher>;

/** What wallets and indexes use of the node. */
class Chain
{
public:
    virtual ~Chain() = default;

    /** None while the active chain holds no block. */
    virtual std::optional<int> activeHeight() = 0;
    /** Only for a height between 0 and activeHeight(); any other is an internal check failure. */
    virtual uint256 getBlockHash(int height) = 0;
    /** The active chain's tip, read at one moment (false while the chain holds no block): a height
     *  and then its hash, asked apart, may meet a roll-back between them. */
    virtual bool findActiveTip(const FoundBlock& tip) = 0;
    virtual bool blockDataAtHeight(int height) = 0;
    virtual std::optional<int> locatorForkHeight(const CBlockLocator& locator) = 0;
    virtual bool blockFilterIndexExists(BlockFilterType filter_type) = 0;
    virtual std::optional<bool> blockFilterMatches(BlockFilterType filter_type, const uint256& block_hash,
                                                   const BlockFilterElements& filter_set) = 0;
    virtual bool findBlock(const uint256& hash, const FoundBlock& block = {}) = 0;
    virtual bool firstBlockAtTimeAndHeight(int64_t min_time, int min_height, const FoundBlock& block = {}) = 0;
    virtual bool findAncestorByHeight(const uint256& block_hash, int ancestor_height, const FoundBlock& ancestor_out = {}) = 0;
    virtual bool ancestorByHash(const uint256& block_hash, const uint256& ancestor_hash, const FoundBlock& ancestor_out = {}) = 0;
    /** True only when all three requests were filled; each is attempted regardless. */
    virtual bool commonAncestor(const uint256& block_hash1, const uint256& block_hash2, const FoundBlock& ancestor_out = {},
                                const FoundBlock& block1_out = {}, const FoundBlock& block2_out = {}) = 0;
    virtual void lookupCoins(std::map<COutPoint, Coin>& coins) = 0;
    virtual double progressOfBlock(const uint256& block_hash) = 0;
    virtual bool blocksAvailable(const uint256& block_hash, int min_height = 0, std::optional<int> max_height = {}) = 0;
    virtual RBFTransactionState replaceabilitySignal(const CTransaction& tx) = 0;
    virtual bool inMempool(const Txid& txid) = 0;
    virtual bool hasMempoolDescendants(const Txid& txid) = 0;
    /** Refused while the pool holds one of unpaid_parents: see node::BroadcastTransaction. */
    virtual bool submitTransaction(const CTransactionRef& tx, const CAmount& max_tx_fee, node::TxBroadcast method,
                                   std::string& err_string, const std::set<Txid>& unpaid_parents) = 0;
    virtual void mempoolAncestry(const Txid& txid, size_t& ancestors, size_t& cluster_count, size_t* ancestor_size = nullptr,
                                 CAmount* ancestor_fees = nullptr) = 0;
    /** An outpoint whose unconfirmed ancestry is in a cluster too big to simulate has no entry. */
    virtual std::map<COutPoint, CAmount> perOutpointBumpFees(const std::vector<COutPoint>& outpoints, const CFeeRate& target_feerate) = 0;
    virtual std::optional<CAmount> combinedBumpFee(const std::vector<COutPoint>& outpoints, const CFeeRate& target_feerate) = 0;
    virtual void mempoolAncestryLimits(unsigned int& ancestor_limit, unsigned int& descendant_limit) = 0;
    virtual util::Result<void> checkMempoolLimits(const CTransactionRef& tx) = 0;
    virtual CFeeRate smartFeeEstimate(int num_blocks, bool conservative, FeeCalculation* calc = nullptr) = 0;
    virtual unsigned int maxEstimateTarget() = 0;
    virtual CFeeRate mempoolMinimumFee() = 0;
    virtual CFeeRate minRelayFeeRate() = 0;
    virtual CFeeRate incrementalRelayFeeRate() = 0;
    virtual CFeeRate dustRelayFeeRate() = 0;
    virtual bool anyBlocksPruned() = 0;
    virtual std::optional<int> pruneHeight() = 0;
    virtual bool readyToBroadcast() = 0;
    //! Whether the node holds headers that extend its tip by more than the block it is
    //! connecting, and is still fetching their blocks.
    virtual bool blocksBehindHeaders() { return false; }
    //! Block connections and disconnections queued for the notifications that have not started.
    virtual size_t blockNotificationsPending() { return 0; }
    virtual bool inInitialBlockDownload() = 0;
    virtual bool shutdownRequested() = 0;
    virtual void initMessage(const std::string& message) = 0;
    virtual void initWarning(const bilingual_str& message) = 0;
    virtual void initError(const bilingual_str& message) = 0;
    virtual void showProgress(const std::string& title, int progress, bool resume_possible) = 0;

    /** The receiver of chain events; every operation has an empty default, so a receiver overrides what it needs. */
    class Notifications
    {
    public:
        virtual ~Notifications() = default;
        virtual void transactionAddedToMempool(const CTransactionRef& /*tx*/) {}
        virtual void transactionRemovedFromMempool(const CTransactionRef& /*tx*/, MemPoolRemovalReason /*reason*/) {}
        virtual void blockConnected(const kernel::ChainstateRole& /*role*/, const BlockInfo& /*block*/) {}
        virtual void blockDisconnected(const BlockInfo& /*block*/) {}
        virtual void updatedBlockTip() {}
        virtual void chainStateFlushed(const kernel::ChainstateRole& /*role*/, const CBlockLocator& /*locator*/) {}
    };

    /** Events reach the receiver on the event queue's thread until the handler is disconnected or destroyed. */
    virtual std::unique_ptr<Handler> subscribeNotifications(std::shared_ptr<Notifications> notifications) = 0;
    /** Returns at once when old_tip is still the tip; otherwise waits for the event queue. Never on the queue's thread. */
    virtual void waitForNotificationsIfTipChanged(const uint256& old_tip) = 0;
    virtual void waitForPendingNotifications() = 0;
    /** The table must not be running; the handler must be ended only after the RPC server stopped. */
    virtual std::unique_ptr<Handler> registerRpc(const CRPCCommand& command) = 0;
    virtual bool deprecatedRpcEnabled(const std::string& method) = 0;
    virtual UniValue readSetting(const std::string& name) = 0;
    virtual std::vector<UniValue> readSettingsList(const std::string& name) = 0;
    virtual UniValue readRwSetting(const std::string& name) = 0;
    virtual bool updateRwSettingWith(const std::string& name, const SettingsUpdate& update_function) = 0;
    virtual bool overwriteRwSetting(const std::string& name, UniValue value, SettingsAction action = SettingsAction::WRITE) = 0;
    virtual bool removeRwSetting(const std::string& name, SettingsAction action = SettingsAction::WRITE) = 0;
    /** Calls transactionAddedToMempool for every pool entry, on the caller's thread. */
    virtual void replayMempoolTransactions(Notifications& notifications) = 0;
    virtual bool firstUsableChainstateFlag() = 0;
    /** The pool transaction that spends the outpoint, if any; the wallet may not have heard of it yet. */
    virtual std::optional<Txid> mempoolSpender(const COutPoint& outpoint) = 0;
    virtual node::NodeContext* context() { return nullptr; }
    /**
     * Checks signed inputs on the node's script-check workers while it lives, keeping the signatures
     * that verify in the signature cache, where the pool's acceptance of the transaction finds them.
     * It holds the workers until it is destroyed; none when the node has no chain state.
     */
    virtual std::unique_ptr<SignedInputVerifier> makeSignedInputVerifier() { return nullptr; }
    /** Pruning keeps the block and undo data from first_kept_height on while a lock of that name stands. */
    virtual void setPruneLock(const std::string& /*name*/, int /*first_kept_height*/) {}
    virtual void removePruneLock(const std::string& /*name*/) {}
};

/** A chain interface over the context, which must hold a chain-state manager, options and validation signals. */
std::unique_ptr<Chain> MakeChain(node::NodeContext& node);

/**
 * A component the node starts with itself and drives through the node context's list of clients
 * (the wallet loader), in this order: register its RPC commands, verify (before the chain state is
 * loaded), load (after it), start (near the end of start-up), stop (at shutdown, after the RPC
 * server has stopped). Verify and load report their own errors; false ends the start-up. The
 * slot order is fixed. The regression-test clock commands tell each client in list order.
 */
class ChainClient
{
public:
    virtual ~ChainClient() = default;
    /** Once, while the RPC server is not running. */
    virtual void registerRpcs() = 0;
    virtual bool verify() = 0;
    virtual bool load() = 0;
    virtual void start(CScheduler& scheduler) = 0;
    virtual void stop() = 0;
    /** The node's mock time is now this many seconds since the epoch (0: the system clock). */
    virtual void setMockTime(int64_t time) = 0;
    /** Moves the client's queued scheduler tasks earlier; only after start. */
    virtual void schedulerMockForward(std::chrono::seconds delta_seconds) = 0;
};

} // namespace interfaces

#endif // ZELTAR_INTERFACES_CHAIN_H
