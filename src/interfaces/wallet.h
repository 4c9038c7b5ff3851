// The interfaces through which a program uses one wallet, and loads and lists wallets. The loader
// is the node's chain client for the wallets; every handle and load callback it hands out refers
// to its wallet context and must not outlive it. Handles and the loader's operations may be called
// from any thread, except the chain-client steps, which belong to the node's start-up and shutdown;
// wallet event callbacks run on the thread that emits the event.
#ifndef ZELTAR_INTERFACES_WALLET_H
#define ZELTAR_INTERFACES_WALLET_H

#include <addresstype.h>
#include <common/signmessage.h>
#include <common/types.h>
#include <consensus/amount.h>
#include <interfaces/chain.h>
#include <interfaces/handler.h>
#include <outputtype.h>
#include <primitives/transaction.h>
#include <primitives/transaction_identifier.h>
#include <pubkey.h>
#include <script/script.h>
#include <support/allocators/secure.h>
#include <uint256.h>
#include <util/fees.h>
#include <util/fs.h>
#include <util/result.h>
#include <util/translation.h>
#include <wallet/recipient.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

class ArgsManager;
class CRPCCommand;
struct PartiallySignedTransaction;
enum ChangeType : int;
namespace wallet {
class CCoinControl;
class CWallet;
class CWalletTx;
struct CreatedTransactionResult;
struct WalletContext;
enum class AddressPurpose;
using mapValue_t = std::map<std::string, std::string>;
} // namespace wallet

namespace interfaces {

struct WalletAddressEntry;
struct WalletBalances;
struct WalletTxOutput;
struct WalletTxStatus;
struct WalletTxSummary;
struct WalletTxSummaryByTxid;
using WalletOrderForm = std::vector<std::pair<std::string, std::string>>;

/**
 * A handle on one loaded wallet, held by the parts of the program that show or use it. It keeps
 * the wallet object alive but never unloads it. The slot order is fixed. A client destroys its
 * unload handler before it releases its last handle.
 */
class Wallet
{
public:
    virtual ~Wallet() = default;
    virtual bool encryptWallet(const SecureString& passphrase) = 0;
    virtual bool isEncrypted() = 0;
    virtual bool lock() = 0;
    /** Checks the passphrase and unlocks; the blocks that passed while positions were left out wait for scanBlocksPassedWhileLocked. */
    virtual bool unlock(const SecureString& passphrase) = 0;
    virtual bool isLocked() = 0;
    /** Unlocks as unlock does; the scan waits for scanBlocksPassedWhileLocked. */
    virtual bool changePassphrase(const SecureString& old_passphrase, const SecureString& new_passphrase) = 0;
    /** Takes no lock: it may stop a scan that holds the wallet. */
    virtual void requestRescanAbort() = 0;
    /** On failure the reason alone ("it is a symbolic link", ...), for the caller to put after the name. */
    virtual util::Result<void> backupWallet(const std::string& filename) = 0;
    virtual std::string getWalletName() = 0;
    virtual util::Result<CTxDestination> getNewDestination(OutputType type, const std::string& label) = 0;
    virtual bool getPubKey(const CScript& script, const CKeyID& key_id, CPubKey& pub_key) = 0;
    virtual MessageSigningResult signMessage(const std::string& message, const PKHash& key_hash, std::string& signature) = 0;
    virtual bool isMineDestination(const CTxDestination& dest) = 0;
    virtual bool setAddressBookEntry(const CTxDestination& dest, const std::string& label, const std::optional<wallet::AddressPurpose>& purpose) = 0;
    virtual bool deleteAddressBookEntry(const CTxDestination& dest) = 0;
    /** Change entries count as absent; a missing purpose reads Receive for an own destination, else Send. */
    virtual bool getAddressEntry(const CTxDestination& dest, std::string* name, wallet::AddressPurpose* purpose) = 0;
    virtual std::vector<WalletAddressEntry> getAddresses() = 0;
    virtual std::vector<std::string> listReceiveRequests() = 0;
    /** An empty value erases the request. */
    virtual bool storeReceiveRequest(const CTxDestination& dest, const std::string& id, const std::string& value) = 0;
    virtual util::Result<void> displayAddress(const CTxDestination& dest) = 0;
    virtual bool lockOutput(const COutPoint& outpoint, bool persist) = 0;
    virtual bool unlockOutput(const COutPoint& outpoint) = 0;
    virtual bool isOutputLocked(const COutPoint& outpoint) = 0;
    virtual void listLockedOutputs(std::vector<COutPoint>& outpoints) = 0;
    virtual util::Result<wallet::CreatedTransactionResult> createTransaction(const std::vector<wallet::CRecipient>& recipients,
                                                                             const wallet::CCoinControl& coin_control, bool sign,
                                                                             std::optional<unsigned int> change_position) = 0;
    /** An error, with the pool's reason, when the pool refused it for a conflict; the record is then abandoned. */
    virtual util::Result<void> commitTransaction(CTransactionRef tx, wallet::mapValue_t values, WalletOrderForm order_form) = 0;
    virtual bool canAbandonTransaction(const Txid& txid) = 0;
    virtual bool abandonTransaction(const Txid& txid) = 0;
    virtual bool canBumpTransaction(const Txid& txid) = 0;
    virtual bool createFeeBump(const Txid& txid, const wallet::CCoinControl& coin_control, std::vector<bilingual_str>& errors, CAmount& old_fee,
                               CAmount& new_fee, CMutableTransaction& mtx) = 0;
    virtual bool signFeeBump(CMutableTransaction& mtx) = 0;
    virtual bool commitFeeBump(const Txid& txid, CMutableTransaction&& mtx, std::vector<bilingual_str>& errors, Txid& bumped_txid) = 0;
    /** Null for an unknown id. */
    virtual CTransactionRef getTx(const Txid& txid) = 0;
    /** The empty summary for an unknown id. */
    virtual WalletTxSummary getWalletTx(const Txid& txid) = 0;
    virtual std::set<WalletTxSummary, WalletTxSummaryByTxid> getWalletTxs() = 0;
    /** False, with nothing written, while the wallet is busy or for an unknown id. */
    virtual bool tryGetTxStatus(const Txid& txid, WalletTxStatus& status, int& num_blocks, int64_t& block_time) = 0;
    /** For an unknown id the empty summary, with nothing written. */
    virtual WalletTxSummary getWalletTxWithStatus(const Txid& txid, WalletTxStatus& status, WalletOrderForm& order_form, bool& in_mempool,
                                                  int& num_blocks) = 0;
    virtual std::optional<common::PSBTError> fillPsbt(std::optional<int> sighash_type, bool sign, bool kep32_derivations, size_t* n_signed,
                                                      PartiallySignedTransaction& psbt, bool& complete) = 0;
    virtual WalletBalances getBalances() = 0;
    /** False, with nothing written, while the wallet is busy; the hash is the last processed block's. */
    virtual bool tryGetBalances(WalletBalances& balances, uint256& block_hash) = 0;
    virtual CAmount getBalance() = 0;
    virtual CAmount getAvailableBalance(const wallet::CCoinControl& coin_control) = 0;
    virtual bool inputIsMine(const CTxIn& txin) = 0;
    virtual bool outputIsMine(const CTxOut& txout) = 0;
    virtual CAmount getDebit(const CTxIn& txin) = 0;
    virtual CAmount getCredit(const CTxOut& txout) = 0;
    virtual std::map<CTxDestination, std::vector<std::pair<COutPoint, WalletTxOutput>>> listCoinsByAddress() = 0;
    /** One record per outpoint, in request order; the default record for what the wallet cannot show. */
    virtual std::vector<WalletTxOutput> getOutputs(const std::vector<COutPoint>& outpoints) = 0;
    virtual CAmount getRequiredFee(unsigned int tx_bytes) = 0;
    /** The pointers, where not null, get the estimate's target and the reason for the fee. */
    virtual CAmount getMinimumFee(unsigned int tx_bytes, const wallet::CCoinControl& coin_control, int* returned_target, FeeReason* reason) = 0;
    virtual unsigned int getConfirmationTarget() = 0;
    virtual bool hasHdKeys() = 0;
    virtual bool canGetAddresses() = 0;
    virtual bool privateKeysDisabled() = 0;
    virtual bool canMakeTaprootAddresses() = 0;
    virtual bool hasExternalSigner() = 0;
    virtual OutputType getDefaultAddressType() = 0;
    virtual CAmount getMaxTxFeeSetting() = 0;
    /** Unregisters the wallet and drops it from the start-up list; this handle still keeps it alive. */
    virtual void removeWallet() = 0;
    virtual std::unique_ptr<Handler> handleUnload(std::function<void()> fn) = 0;
    virtual std::unique_ptr<Handler> handleShowProgress(std::function<void(const std::string& title, int progress)> fn) = 0;
    virtual std::unique_ptr<Handler> handleStatusChanged(std::function<void()> fn) = 0;
    virtual std::unique_ptr<Handler> handleAddressBookChanged(
        std::function<void(const CTxDestination& dest, const std::string& label, bool is_mine, wallet::AddressPurpose purpose, ChangeType status)> fn) = 0;
    virtual std::unique_ptr<Handler> handleTransactionChanged(std::function<void(const Txid& txid, ChangeType status)> fn) = 0;
    virtual std::unique_ptr<Handler> handleCanGetAddressesChanged(std::function<void()> fn) = 0;
    virtual wallet::CWallet* wallet() = 0;
    /**
     * After a successful unlock or change of passphrase: scans again the blocks that passed while
     * positions were left out, returning at once when there are none. It may take long, so the GUI
     * calls it off its own thread; requestRescanAbort stops it and leaves the blocks to the next
     * unlock. Last, after the fixed slots.
     */
    virtual util::Result<void> scanBlocksPassedWhileLocked() = 0;
};

struct WalletBalances {
    CAmount balance{0};
    CAmount unconfirmed_balance{0};
    CAmount immature_balance{0};

    friend bool operator==(const WalletBalances&, const WalletBalances&) = default;
};

/** What the transaction list shows of one wallet transaction, one flag per input and per output. */
struct WalletTxSummary {
    CTransactionRef tx;
    std::vector<bool> input_is_mine;
    std::vector<bool> output_is_mine;
    std::vector<bool> output_is_change;
    /** Also what a failed extraction left. */
    std::vector<CTxDestination> output_destination;
    std::vector<bool> output_destination_is_mine;
    CAmount credit{0};
    CAmount debit{0};
    CAmount change{0};
    int64_t time{0};
    wallet::mapValue_t values;
    bool is_coinbase{false};
};

/** By the stored bytes of the ids, from the first: not the order of their hexadecimal display. */
struct WalletTxSummaryByTxid {
    bool operator()(const WalletTxSummary& a, const WalletTxSummary& b) const { return a.tx->GetHash().Compare(b.tx->GetHash()) < 0; }
};

struct WalletTxStatus {
    /** The largest value when neither confirmed nor block-conflicted. */
    int32_t block_height{0};
    int32_t blocks_to_maturity{0};
    int32_t depth{0};
    uint32_t time_received{0};
    uint32_t lock_time{0};
    bool is_trusted{false};
    bool is_abandoned{false};
    bool is_coinbase{false};
    bool is_confirmed{false};
};

/** The default record stands for an output the wallet cannot show. */
struct WalletTxOutput {
    CTxOut txout;
    int64_t time{0};
    int32_t depth{-1};
    bool is_spent{false};
};

struct WalletAddressEntry {
    CTxDestination dest;
    bool is_mine;
    wallet::AddressPurpose purpose;
    std::string name;
};

/** What a migration made. */
struct WalletMigrationOutcome {
    /** Null when the migration made no main wallet. */
    std::unique_ptr<Wallet> wallet;
    std::optional<std::string> watchonly_wallet_name;
    std::optional<std::string> solvables_wallet_name;
    fs::path backup_path;
    /** The load-on-startup setting's warnings for the extra wallets. */
    std::vector<bilingual_str> warnings;
};

/** Slots 9 to 18 follow the chain client's 0 to 8; the order is fixed. */
class WalletLoader : public ChainClient
{
public:
    virtual util::Result<std::unique_ptr<Wallet>> createWallet(const std::string& name, const SecureString& passphrase, uint64_t wallet_creation_flags,
                                                               std::vector<bilingual_str>& warnings) = 0;
    virtual util::Result<std::unique_ptr<Wallet>> loadWallet(const std::string& name, std::vector<bilingual_str>& warnings) = 0;
    /** UTF-8 text. */
    virtual std::string getWalletDirectory() = 0;
    /** Success with a null handle when the wallet was restored but not loaded. */
    virtual util::Result<std::unique_ptr<Wallet>> restoreWallet(const fs::path& backup_file, const std::string& wallet_name,
                                                                std::vector<bilingual_str>& warnings, bool load_after_restore) = 0;
    virtual util::Result<WalletMigrationOutcome> migrateWallet(const std::string& name, const SecureString& passphrase) = 0;
    /** Opens an unloaded wallet's database to look; a wallet that cannot be opened counts as not encrypted. */
    virtual bool isWalletEncrypted(const std::string& wallet_name) = 0;
    /** (path text, format name) per database of the wallet directory. */
    virtual std::vector<std::pair<std::string, std::string>> listWalletDirectory() = 0;
    /** In registration order. */
    virtual std::vector<std::unique_ptr<Wallet>> listWallets() = 0;
    /** fn gets a handle for every wallet loaded later, until the handler is gone. */
    virtual std::unique_ptr<Handler> handleLoadWallet(std::function<void(std::unique_ptr<Wallet> wallet)> fn) = 0;
    virtual wallet::WalletContext* context() = 0;
};

} // namespace interfaces

namespace wallet {

/** Takes cs_wallet. */
interfaces::WalletTxSummary MakeWalletTxSummary(const CWallet& wallet, const CWalletTx& wtx);
/** The caller holds cs_wallet. */
interfaces::WalletTxStatus MakeWalletTxStatus(const CWallet& wallet, const CWalletTx& wtx);

/** A loader over the chain and the node's options, which must outlive it. */
std::unique_ptr<interfaces::WalletLoader> MakeWalletLoaderImpl(interfaces::Chain& chain, ArgsManager& args);
/** The same with the RPC commands it wraps and registers given (tests give their own); they must outlive the loader. */
std::unique_ptr<interfaces::WalletLoader> MakeWalletLoaderImpl(interfaces::Chain& chain, ArgsManager& args, std::span<const CRPCCommand> rpc_commands);

} // namespace wallet

#endif // ZELTAR_INTERFACES_WALLET_H
