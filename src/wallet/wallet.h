// The wallet object: the storage view its key managers hold, the receiver of chain events, and the
// owner of the wallet's records, managers, keys, address book, locked coins and flag word. Always
// held by a shared pointer; cs_wallet guards its maps and chain position, the atomics are read
// without it.
#ifndef ZELTAR_WALLET_WALLET_H
#define ZELTAR_WALLET_WALLET_H

#include <addresstype.h>
#include <consensus/amount.h>
#include <interfaces/chain.h>
#include <interfaces/handler.h>
#include <key.h>
#include <kyxsignals.h>
#include <logging.h>
#include <outputtype.h>
#include <primitives/transaction.h>
#include <primitives/transaction_identifier.h>
#include <prevector.h>
#include <pubkey.h>
#include <script/script.h>
#include <script/signingprovider.h>
#include <sync.h>
#include <tinyformat.h>
#include <uint256.h>
#include <util/check.h>
#include <util/feerate.h>
#include <util/fs_helpers.h>
#include <util/hasher.h>
#include <util/result.h>
#include <util/string.h>
#include <util/time.h>
#include <util/transaction_hasher.h>
#include <wallet/address_book.h>
#include <wallet/crypter.h>
#include <wallet/context.h>
#include <wallet/db.h>
#include <wallet/recipient.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/transaction.h>
#include <wallet/wallet_claim.h>

#include <atomic>
#include <bitset>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

/** What happened to the wallet item a change signal names. */
enum ChangeType : int {
    CT_NEW = 0,
    CT_UPDATED = 1,
    CT_DELETED = 2,
};

namespace wallet {

class WalletBatch;
class WalletRescanReserver;
enum class DBErrors : int32_t;

enum class AddressPurpose {
    Receive = 0,
    Send = 1,
    Refund = 2,
};

/** The stored text of a purpose. */
inline std::string PurposeText(AddressPurpose purpose)
{
    switch (purpose) {
    case AddressPurpose::Receive: return "receive";
    case AddressPurpose::Send: return "send";
    case AddressPurpose::Refund: return "refund";
    }
    Assert(false);
    return {};
}

/** Exactly one of the three stored texts, case-sensitive; anything else is no purpose. */
std::optional<AddressPurpose> PurposeFromText(std::string_view text);

/** An output of a record that the wallet owns. */
struct OwnedOutput {
    const CWalletTx& wtx;
    const CTxOut& txout;
};

class CWallet final : public WalletStorage, public interfaces::Chain::Notifications
{
public:
    /** Takes the database over, leaving the argument empty; opens, reads and registers nothing. */
    CWallet(interfaces::Chain* chain, const std::string& name, std::unique_ptr<WalletDatabase> database);
    ~CWallet() override;
    CWallet(const CWallet&) = delete;
    CWallet& operator=(const CWallet&) = delete;

    // The storage view of the key managers.
    std::string DisplayName() const override;
    WalletDatabase& Database() const override;
    bool IsWalletFlagSet(uint64_t mask) const override;
    void ClearBlankFlag(WalletBatch& batch) override;
    bool RunWithEncryptionKey(const std::function<bool(const CKeyingMaterial&)>& use_key) const override;
    bool HasMasterKeys() const override;
    bool IsEncryptedAndLocked() const override;
    /** Whether any manager holds a key in encrypted form. */
    bool HasEncryptedKeys() const;

    // The legacy data manager of a legacy wallet opened for migration. They take cs_wallet.
    /** Only for a wallet without managers and without the descriptor flag, over a legacy file. */
    void SetupLegacyScriptPubKeyMan();
    /** Sets the manager up first when there is none; null for a descriptor wallet. */
    LegacyDataSPKM* EnsureLegacyDataManager();
    /** Never creates one. */
    LegacyDataSPKM* LegacyDataManager() const;

    // Migration of a legacy wallet; the caller holds cs_wallet.
    /** WALLET_FLAG_DISABLE_PRIVATE_KEYS is clear. */
    bool PrivateKeysEnabled() const;
    /**
     * Copies every record of the legacy file into a new SQLite database, which becomes the
     * wallet's. On failure the error is set and the legacy file is at its path as it was. Given a
     * building file, the new database is made there and the legacy file stays untouched;
     * otherwise the new database takes the legacy file's place.
     */
    bool MigrateToSQLite(bilingual_str& error, const fs::path& building_file = {});
    /** Descriptors and managers for the legacy key data; empty with the error set. */
    std::optional<MigrationData> GetDescriptorsForLegacy(bilingual_str& error) const;
    /**
     * Moves managers, records, transactions and address-book entries to the wallets they belong
     * to, writing the main wallet's changes through the batch. Changes in memory stay on failure.
     */
    util::Result<void> ApplyMigrationData(WalletBatch& batch, MigrationData& data);
    /** Tests only: sees the new database of MigrateToSQLite before it is filled. */
    std::function<void(WalletDatabase&)> m_migration_database_hook;
    /**
     * Set by a migration run that builds under temporary names: told the name and directory of
     * each extra wallet before any of its files is made, so that the run's record names it first.
     */
    std::function<util::Result<void>(const std::string& name, const fs::path& dir)> m_migration_extra_hook;
    /**
     * Writes the last processed block's locator (under cs_wallet), then copies the database to
     * dest (UTF-8), which with IfExists::Fail must not exist when the copy is put in place. On
     * failure reason, when given, says why ("it is a symbolic link", ...).
     */
    bool BackupWallet(const std::string& dest, IfExists if_exists = IfExists::Replace, std::string* reason = nullptr);

    void OnScriptsToppedUp(std::span<const CScript> scripts, ScriptPubKeyMan* manager) override;
    /** About count scripts are to be reported at once (a load's ranges): the script table makes room once. */
    void ExpectScripts(size_t count);
    bool IsShuttingDown() const override;
    std::unique_ptr<SignedInputVerifier> MakeSignedInputVerifier() const override;
    void OnScriptsRecovered(std::span<const CScript> scripts) override;

    // Chain events, one at a time in order on the validation-event thread; each takes cs_wallet for
    // its whole run (the tip time is a bare atomic store). A failure is logged, never thrown. A block
    // event may end with a resubmission pass, after it has let go of cs_wallet.
    void transactionAddedToMempool(const CTransactionRef& tx) override;
    void blockConnected(const kernel::ChainstateRole& role, const interfaces::BlockInfo& block) override;
    void blockDisconnected(const interfaces::BlockInfo& block) override;
    void updatedBlockTip() override;
    /** Writes the best block of a wallet that the blocks since its last write left unchanged. */
    void chainStateFlushed(const kernel::ChainstateRole& role, const CBlockLocator& locator) override;
    void transactionRemovedFromMempool(const CTransactionRef& tx, MemPoolRemovalReason reason) override;

    // Settings from the node's options, read once right after construction, and the one-pass
    // filling of an existing wallet from its database.
    /** Stops at the first error, which it sets; the values read before it stay. Warnings only add. */
    static bool LoadWalletArgs(const std::shared_ptr<CWallet>& wallet, const WalletContext& context, bilingual_str& error, std::vector<bilingual_str>& warnings);
    /** Takes cs_wallet. Change follows a recipient's type when an active change manager serves it. */
    OutputType ChooseChangeType(const std::optional<OutputType>& change_type, const std::vector<CRecipient>& recipients) const;
    /** Only on a fresh object: no manager and a zero flag word, else a fatal internal error. Takes cs_wallet. */
    DBErrors PopulateWalletFromDB(bilingual_str& error, std::vector<bilingual_str>& warnings);
    /** The user's message for a load result: a warning appended or the error replaced; none for OK or an unknown code. */
    static void ReportLoadResult(DBErrors result, const std::string& file_name, bilingual_str& error, std::vector<bilingual_str>& warnings);

    // Following the chain, and committing and sending the wallet's own transactions. The caller
    // holds cs_wallet unless a comment says "takes".
    /** True when a record was stored or updated; throws when writing it failed. */
    /** With shared, the writes join the database transaction the caller holds open on it, and
     *  the caller commits. */
    bool SyncWalletTransaction(const CTransactionRef& tx, const SyncTxState& state, bool update_tx, bool rescanning_old_block,
                               WalletBatch* shared = nullptr);
    bool AddToWalletIfRelevant(const CTransactionRef& tx, const SyncTxState& state, bool update_tx, bool rescanning_old_block,
                               WalletBatch* shared = nullptr);
    /** Follows the node's pool in memory only; nothing is written. */
    void RefreshMempoolStatus(CWalletTx& wtx);
    /** Writes nothing once a chain event failed, so the next load rescans from before the failure,
     *  nor while positions are left out for the unlock. With a batch, into its transaction, so the
     *  records of the same block go in the same commit. */
    void PersistBestBlock(WalletBatch* batch = nullptr);
    /** Commits a chain event's writes (batch, or none to commit only what waits): while more block
     *  events are queued, within a bound of blocks and time, the commit waits for a later block's.
     *  False when a commit failed. */
    bool CommitChainWrites(WalletBatch* batch);
    /** Must be called without cs_wallet: the notifications it waits for need it. */
    void WaitForChainSync();
    /** Takes. Throws when the record cannot be written or already carries notes (an abandoned one takes the new ones). Answers the pool's
     *  reason when the node's own standardness rules refused tx (its outputs, size or scripts), or
     *  when the pool refused it for a coin another pooled transaction spends, itself or
     *  through a wallet parent the pool no longer holds, or for a missing coin the active chain
     *  holds spent (SpendsCoinSpentInChain) by another transaction than tx (a block the wallet has
     *  yet to process may hold tx itself): a refusal no later pass undoes. The record stays stored
     *  either way, for the caller to abandon
     *  (AbandonCause::REFUSED_AT_COMMIT, so that no later block brings it back).
     *  With build_again, parents_outside_pool names the transactions of inputs whose ancestors the
     *  fee left out because the pool did not hold them when it was worked out: when the pool holds
     *  one as it would take tx (the node asks under the lock of its acceptance) or once it refused
     *  tx, or the pool refuses tx for its missing coin (its block left the chain), tx is not made:
     *  its record is removed and *build_again set, for the caller to build the payment again; so is
     *  a tx refused as non-final for a lock time of the wallet's last block that left the chain. */
    util::Result<void> CommitTransaction(CTransactionRef tx, mapValue_t map_value, std::vector<std::pair<std::string, std::string>> order_form,
                                         const std::set<Txid>& parents_outside_pool = {}, bool* build_again = nullptr);
    /**
     * Whether tx can never confirm on the node's active chain because a coin it needs is spent
     * there: a coin that neither the chain's unspent coins nor the pool hold, of a wallet record
     * confirmed in a block of the active chain; the search goes on through the wallet's records of
     * such missing coins that are not, since their own inputs tell whether they were mined or lost
     * them. Coins of transactions the wallet does not know count as not spent. Caller holds cs_wallet.
     */
    bool SpendsCoinSpentInChain(const CTransaction& tx) const;
    /** Abandoned, coinbase, confirmed and block-conflicted records never reach the node. A refusal
     *  asks for a pass after the next block event. The node refuses it while its pool holds one of
     *  unpaid_parents. */
    bool SubmitWalletTx(CWalletTx& wtx, std::string& err_string, node::TxBroadcast mode, const std::set<Txid>& unpaid_parents = {});
    /** Takes. */
    void ResubmitWalletTransactions(node::TxBroadcast mode, bool force);
    /**
     * Without cs_wallet. After a refusal, a disconnected block's records or a registration before
     * the node could broadcast: one forced pass to the pool and peers, once the node can broadcast.
     */
    void ResubmitAfterCatchingUp();
    /** Takes; false when the record could not be written, the change in memory stays. */
    bool MarkReplaced(const Txid& original_hash, const Txid& new_hash);
    /** Every outpoint entering the spends index goes through here. */
    void NoteSpentOutpoint(const COutPoint& outpoint);
    /** False only when no record spends the outpoint: a cheap test before the spends index. */
    bool MaybeSpentByRecord(const COutPoint& outpoint) const;

    /** Only for a wallet being created: stores the first flag word. */
    void InitWalletFlags(uint64_t flags);
    /** Writes the whole new word; on a failed write the word in memory is the stored one again. */
    void SetWalletFlagWithDB(WalletBatch& batch, uint64_t mask);
    void UnsetWalletFlagWithDB(WalletBatch& batch, uint64_t mask);
    void SetFlagAndSave(uint64_t mask);
    void UnsetFlagAndSave(uint64_t mask);
    /** The loader's way in: a word with a bit from 36 up is refused, anything else stored. */
    bool LoadFlagWord(uint64_t flags);
    uint64_t WalletFlags() const { return m_wallet_flags.load(); }

    // Attachment to the chain and block scans; defined beside the scan reservation.
    /** What one block scan did. */
    struct ScanResult {
        enum Outcome { COMPLETE = 0, FAILED = 1, ABORTED = 2 };
        Outcome outcome{COMPLETE};
        /** The latest block read, or skipped because its filter cannot match; zero when none. */
        uint256 scanned_block;
        std::optional<int> scanned_height;
        /** The latest block whose data was missing or that left the active chain; zero when none. */
        uint256 last_failed_block;
    };
    /**
     * Binds a freshly built wallet to the chain and catches it up; takes cs_wallet for the whole run,
     * so blocks connected meanwhile wait in the subscription. The caller detaches on failure; a
     * throw detaches before it leaves.
     */
    static bool AttachToChain(const std::shared_ptr<CWallet>& wallet, interfaces::Chain& chain, bool rescan_required, bilingual_str& error,
                              std::vector<bilingual_str>& warnings);
    /** Takes cs_wallet only for short sections; needs a held reservation. */
    ScanResult ScanForWalletTransactions(const uint256& start_block, int start_height, std::optional<int> max_height,
                                         const WalletRescanReserver& reserver, bool update, bool save_progress);
    /** The start time, or a later one when part of the range could not be read. Takes cs_wallet. */
    /**
     * With shutdown_height, a scan cut short by shutdown sets it to the first block it did not read;
     * the stored best block then stays before the scan's start (or at its saved progress).
     */
    int64_t RescanFromTime(int64_t start_time, const WalletRescanReserver& reserver, bool update, std::optional<int>* shutdown_height = nullptr);
    /**
     * Stores the block before the first one at start_time (less the timestamp window) as the best
     * block and keeps it there, whatever blocks connect, until ReleaseBestBlock: a scan of that
     * range cut short by shutdown or a crash is then finished by the next start's catch-up.
     */
    void HoldBestBlockBefore(int64_t start_time);
    /** Ends the hold and stores the last processed block again. */
    void ReleaseBestBlock();
    /** Writes the best block, unless a chain event failed before. */
    void SetLastProcessedBlock(int height, const uint256& hash);

    // Coming into being and going away; defined beside the wallet registry.
    /** Version record, flags, managers and tip, then attached; null with the error set. */
    static std::shared_ptr<CWallet> InstantiateNew(WalletContext& context, const std::string& name, std::unique_ptr<WalletDatabase> database,
                                                   uint64_t wallet_flags, bilingual_str& error, std::vector<bilingual_str>& warnings);
    /** Populated from the database, then attached (rescanning when it asks); null with the error set, and load_result (when given) the load's code. */
    static std::shared_ptr<CWallet> InstantiateFromDatabase(WalletContext& context, const std::string& name, std::unique_ptr<WalletDatabase> database,
                                                            bilingual_str& error, std::vector<bilingual_str>& warnings, DBErrors* load_result = nullptr);
    /** After registration: unconfirmed transactions to the local pool, then the pool replayed. */
    void FinishStartup();
    /** Without cs_wallet: waits for the notifications already queued, which take it. */
    void DetachChainNotifications();
    bool ResendDue() const;

    interfaces::Chain& chain() const;
    int LastBlockHeight() const;
    uint256 GetLastBlockHash() const;
    void LowerBirthTime(int64_t time);

    int TxConfirmationDepth(const CWalletTx& wtx) const;
    int BlocksToMaturity(const CWalletTx& wtx) const;
    bool IsImmatureCoinbaseTx(const CWalletTx& wtx) const;
    const CWalletTx* GetWalletTx(const Txid& txid) const;

    // Ownership: asks only the managers that reported the script, never the whole registry.
    // The caller holds cs_wallet.
    bool IsMine(const CScript& script) const;
    /**
     * IsMine for a thread beside the loader, which holds cs_wallet meanwhile: only from the ranges'
     * completion to the end of the transaction records, when the loader changes neither the script
     * table nor any manager's scripts.
     */
    bool IsMineBesideLoad(const CScript& script) const;
    bool IsMine(const CTxOut& txout) const;
    bool IsMine(const CTxDestination& dest) const;
    /** Any output owned. */
    bool IsMine(const CTransaction& tx) const;
    /** Not owned when the record is unknown or the index past its outputs. */
    bool IsMine(const COutPoint& outpoint) const;

    // From me, debit and change; defined beside the balances. The caller holds cs_wallet unless a
    // comment says "takes".
    /** Takes. Some input spends an output of the owned-outputs index. */
    bool SpendsOwnOutputs(const CTransaction& tx) const;
    /** Takes. The first answer stays in the record until its caches are invalidated. */
    bool CachedIsFromMe(const CWalletTx& wtx) const;
    std::optional<OwnedOutput> FindOwnedOutput(const COutPoint& outpoint) const;
    /** Takes. The value of the owned output the input spends, else 0; not range-checked on its own. */
    CAmount GetDebit(const CTxIn& txin) const;
    /** Throws "GetDebit: value out of range" as soon as the running sum leaves the money range. */
    CAmount GetDebit(const CTransaction& tx) const;
    /** Owned, and without a destination or without a labelled address-book entry. */
    bool OutputIsChangeScript(const CScript& script) const;
    bool OutputIsChange(const CTxOut& txout) const;

    // The key managers. Sets of managers are ordered by address, so callers walking them (signing,
    // key lookup) follow that order. The caller holds cs_wallet unless a comment says otherwise.
    std::set<ScriptPubKeyMan*> AllScriptPubKeyMans() const;
    /** Receiving then change, each in output-type order; a manager active twice is in it once. */
    std::set<ScriptPubKeyMan*> ActiveScriptPubKeyMans() const;
    /** Null when no manager is active for the type on that side (change when internal); takes no lock. */
    ScriptPubKeyMan* ActiveScriptPubKeyManFor(OutputType type, bool internal) const;
    /** Takes cs_wallet. Some manager is active and every active one is ranged. */
    bool HasHdKeys() const;
    ScriptPubKeyMan* FindScriptPubKeyManById(const uint256& id) const;
    /** From the cache alone: a script no manager has reported yet has no managers. */
    std::set<ScriptPubKeyMan*> ScriptPubKeyMansForScript(const CScript& script) const;
    /** From the first manager that reported the script; sigdata is filled on the way. */
    std::unique_ptr<SigningProvider> SolvingDataForScript(const CScript& script, SignatureData& sigdata) const;
    std::unique_ptr<SigningProvider> SolvingDataForScript(const CScript& script) const;
    /** The manager registered under the descriptor's id, only when it holds that descriptor. */
    DescriptorScriptPubKeyMan* DescriptorManagerFor(const WalletDescriptor& desc) const;
    /** Empty for a manager that is not active; takes cs_wallet and the manager's lock. */
    std::optional<bool> IsInternalScriptPubKeyMan(ScriptPubKeyMan* spk_man) const;
    /** Descriptor wallets only; the first manager (in set order) that holds the key answers. */
    std::optional<CKey> GetKey(const CKeyID& key_id) const;
    /** The extended public keys of the active descriptors; descriptor wallets only. */
    std::set<CExtPubKey> GetActiveHDPubKeys() const;
    /** An id registers once; an earlier creation time lowers the birth time. */
    void RegisterScriptPubKeyMan(const uint256& id, std::unique_ptr<ScriptPubKeyMan> spk_man);
    /** The loader's way in for a stored descriptor; the manager kind follows the wallet's flags. */
    DescriptorScriptPubKeyMan& AttachStoredDescriptor(const uint256& id, const WalletDescriptor& desc);
    /**
     * Makes the registered manager the active one of the type on one side, removing it from the
     * other side. An unregistered id throws std::out_of_range, on which the loader fails the load.
     */
    void LoadActiveScriptPubKeyMan(const uint256& id, OutputType type, bool internal);
    /** Stores the activation first; a failed write throws and changes nothing in memory. */
    void AddActiveScriptPubKeyManWithDb(WalletBatch& batch, const uint256& id, OutputType type, bool internal);
    void ActivateScriptPubKeyMan(const uint256& id, OutputType type, bool internal);
    /** Only when id is the active one; the manager stays registered and keeps its scripts. */
    void DeactivateScriptPubKeyMan(const uint256& id, OutputType type, bool internal);

    // Services over all active managers.
    /** Takes cs_wallet; the slots hold a plain pointer to the wallet, which outlives its managers. */
    void ConnectScriptPubKeyManNotifiers();
    unsigned int TotalKeyPoolSize() const;
    /** Takes cs_wallet; every manager is asked even after one fails. */
    bool TopUpActiveKeyPools(unsigned int size = 0);
    /** Takes cs_wallet. */
    bool IsActiveManager(const ScriptPubKeyMan& spk_man) const;
    /** Copies, in the order of the serving managers; takes cs_wallet. */
    std::vector<WalletDescriptor> DescriptorsForScript(const CScript& script) const;
    /** Reserves and keeps a change destination; takes cs_wallet. */
    util::Result<CTxDestination> NewChangeDestination(OutputType type);
    /** Takes cs_wallet. */
    bool IsPreviouslySpentDestination(const CTxDestination& dest) const;
    /** Unused entries of the receiving managers; change managers are not counted. */
    unsigned int ReceiveKeyPoolSize() const;
    /** Takes cs_wallet for the whole run, so the address-book signal is emitted under it. */
    util::Result<CTxDestination> GetNewDestination(OutputType type, const std::string& label);
    /** Whether an active manager of the side (change when internal) can give out an address; takes cs_wallet. */
    bool CanHandOutAddresses(bool internal = false) const;

    // Encryption and locking. The key-use lock m_key_material_mutex is taken before cs_wallet; the
    // status signal is emitted once the operation's own locks are released.
    /** First encryption of a descriptor wallet; false on an encrypted one, nothing touched. */
    bool EncryptWallet(const SecureString& passphrase);
    /** With refusal, an unlock that found no master key record it may try says why there. */
    bool UnlockWithPassphrase(const SecureString& passphrase, std::string* refusal = nullptr);
    /**
     * False, nothing changed and no signal, when a manager refuses the key. Positions a locked load
     * left out are derived; the blocks processed since wait for ScanBlocksPassedWhileLocked.
     */
    bool UnlockWithKey(const CKeyingMaterial& master_key);
    /**
     * Scans again the blocks that passed while positions were left out, once an unlock derived them;
     * nothing otherwise. Every caller that unlocks calls it before it answers, with none of the
     * wallet's locks held: the scan takes cs_wallet block by block, as any rescan, so the wallet
     * answers and follows the chain meanwhile. A second caller waits for a running one, then finds
     * nothing left or scans what it left. Success when the scan ran through or nothing was held; an
     * error saying why the blocks were not read (pruned, another rescan, stopped midway), the hold
     * kept for the next unlock.
     */
    [[nodiscard]] util::Result<void> ScanBlocksPassedWhileLocked();
    /**
     * Called by the load when it left positions out for the unlock to derive: since is the stored
     * best block then (null for a scan from the start). It stays stored until the unlock's scan.
     */
    void HoldBestBlockForUnlock(const CBlockLocator& since);
    /**
     * A top-up that failed while locked left the pool short while a transaction was synced in that
     * state: held as a load's left-out positions, from the block before it, for the unlock to scan
     * again. The caller holds cs_wallet.
     */
    void HoldBestBlockForLockedTopUp(const SyncTxState& state, WalletBatch& batch);
    /** Sets or drops the prune lock that keeps the blocks the unlock's scan reads; under cs_wallet. */
    void KeepBlocksForUnlock();
    /** Drops that lock: a wallet that is unloaded or failed to attach keeps no block; under cs_wallet. */
    void ReleaseBlocksForUnlock();
    std::string UnlockPruneLockName() const { return "wallet " + m_name; }
    /** A scan from scanned_from through the tip read the blocks an unlock must read again; under cs_wallet. */
    void ClearUnscannedFrom(int scanned_from);
    /** Lowers the stored start of the blocks an unlock must read again to height, in batch when one
     *  is open; under cs_wallet. */
    bool StoreUnscannedFrom(int height, WalletBatch* batch = nullptr);
    /** Where the unlock's scan of the hold starts, or the hold's fork before the chain reaches it; under cs_wallet. */
    int HoldScanStartHeight();
    /** What the load and the unlock say when blocks the unlock must scan again are gone. */
    static bilingual_str PrunedBlocksForUnlockError(int height);
    /** False for an unencrypted wallet; true, with the signal, when already locked. */
    bool LockWallet();
    /** Every failure leaves the wallet locked; a failed record write restores the record. */
    bool ChangePassphrase(const SecureString& old_passphrase, const SecureString& new_passphrase);
    /** Why a master key record is not used (it asks for more derivation rounds than any writer gives); none when it is. */
    static std::optional<std::string> MasterKeyRefusal(unsigned int id, const CMasterKey& master_key);
    /** Once per wallet: adds the last hardened keys to every descriptor cache, then sets the flag. */
    void UpgradeDescriptorCaches();

    // Descriptor setup and import. The caller holds cs_wallet. A set-up or import that fails or
    // throws leaves no manager of its own behind: memory holds only what the file holds.
    /** From a new seed, or from the external signer's descriptors; throws on failure. */
    void SetupDescriptorScriptPubKeyMans();
    void SetupDescriptorsFromNewSeed(WalletBatch& batch);
    /** Receiving then change, each in output-type order. */
    void SetupDescriptorsFromMasterKey(WalletBatch& batch, const CExtKey& master_key);
    /** Every record goes through the caller's batch. */
    DescriptorScriptPubKeyMan& SetupDescriptorScriptPubKeyMan(WalletBatch& batch, const CExtKey& master_key, OutputType type, bool internal);
    /** Adds a manager, or updates the one holding the same descriptor. */
    util::Result<std::reference_wrapper<DescriptorScriptPubKeyMan>> AddWalletDescriptor(WalletDescriptor& desc, const FlatSigningProvider& signing_provider, const std::string& label, bool internal);

    // Signing through the managers, in the set's order. The caller holds cs_wallet unless a
    // comment says otherwise.
    /** True once a manager reports the transaction complete; added signatures stay either way. */
    bool SignTxWithCoins(CMutableTransaction& tx, const std::map<COutPoint, Coin>& coins, int sighash, std::map<int, bilingual_str>& input_errors) const;
    /** The spent coins come from the wallet's records; an unknown one signs nothing. */
    bool SignTx(CMutableTransaction& tx) const;
    /** Signatures can be ground to low R: the wallet holds private keys. */
    bool CanGrindLowR() const;
    /** Takes cs_wallet. The first manager error is returned unchanged, later managers not asked. */
    std::optional<common::PSBTError> FillPSBT(PartiallySignedTransaction& psbt, bool& complete, std::optional<int> sighash_type = std::nullopt,
                                              bool sign = true, bool kep32derivs = false, size_t* n_signed = nullptr, bool finalize = true) const;
    /** Walks the managers without cs_wallet and takes it only around the signing call. */
    MessageSigningResult SignMessageByKeyHash(const std::string& message, const PKHash& key_hash, std::string& signature) const;
    util::Result<void> DisplayAddressOnSigner(const CTxDestination& dest);

    // The address book. The entry in memory changes before its records are written and keeps the
    // change when a write fails; listeners of AddressBookChanged may be called with cs_wallet held
    // or free. Unless a comment says "takes", the caller holds cs_wallet.
    struct AddrBookFilter {
        /** Absent: any label. */
        std::optional<std::string> m_label;
        bool m_ignore_change{true};
    };
    /** Takes. */
    bool StoreAddressBookEntry(const CTxDestination& dest, const std::string& label, std::optional<AddressPurpose> purpose);
    /** Takes; writes after releasing it. */
    bool StoreAddressBookEntryWithDB(WalletBatch& batch, const CTxDestination& dest, const std::string& label, std::optional<AddressPurpose> purpose);
    /** In one database transaction: all of the destination's records go, or none. Takes. */
    bool DelAddressBook(const CTxDestination& dest);
    /** Refuses the wallet's own destinations; the entry goes only after every erase worked. Takes. */
    bool DelAddressBookWithDB(WalletBatch& batch, const CTxDestination& dest);
    using AddressBookVisitor = std::function<void(const CTxDestination& dest, const std::string& label, bool is_change, const std::optional<AddressPurpose>& purpose)>;
    void VisitAddressBook(const AddressBookVisitor& visit) const;
    std::set<std::string> ListAddrBookLabels(std::optional<AddressPurpose> purpose) const;
    std::vector<CTxDestination> ListAddrBookAddresses(const std::optional<AddrBookFilter>& filter = std::nullopt) const;
    /** Null for a change entry unless allow_change. */
    const AddressBookEntry* LookupAddressBookEntry(const CTxDestination& dest, bool allow_change = false) const;
    bool IsScriptDestinationUsed(const CScript& script) const;
    /** Memory changes only once the record is written. */
    bool StoreReceiveRequest(WalletBatch& batch, const CTxDestination& dest, const std::string& id, const std::string& request);
    bool DropReceiveRequest(WalletBatch& batch, const CTxDestination& dest, const std::string& id);
    /** Entries in map order, each entry's requests in id order. */
    std::vector<std::string> AllReceiveRequests() const;
    // The loader's ways in; nothing is written. They take cs_wallet.
    void LoadReceiveRequest(const CTxDestination& dest, const std::string& id, const std::string& request);
    void LoadUsedFlag(const CTxDestination& dest);

    // Locked coins: never checked for ownership; temporary locks end with the wallet object. The
    // caller holds cs_wallet. A failed write or erase shows only in the result; memory changes anyway.
    bool LockOutpoint(const COutPoint& outpoint, bool persist);
    bool UnlockOutpoint(const COutPoint& outpoint);
    /** Stops erasing at the first failure, yet unlocks everything. */
    bool UnlockAllOutpoints();
    bool IsOutpointLocked(const COutPoint& outpoint) const;
    void ListLockedOutpoints(std::vector<COutPoint>& outpoints) const;
    /** The loader's way in; takes cs_wallet. */
    void LoadLockedOutpoint(const COutPoint& outpoint, bool persisted);

    // Records enter through AddToWallet (chain events, commits, imports) or LoadWalletTxRecord (the
    // database loader); both keep the spends, order and owned-output indexes in step with mapWallet.
    using UpdateWalletTxFn = std::function<bool(CWalletTx& wtx, bool new_tx)>;
    /**
     * Takes cs_wallet. Null when writing the record failed; the changes in memory stay. A state of
     * the stored kind but another stored form throws NonFatalCheckError and changes nothing.
     */
    CWalletTx* AddToWallet(CTransactionRef tx, const TxState& state, const UpdateWalletTxFn& update_wtx = nullptr, bool rescanning_old_block = false);
    /** The same, writing through the caller's batch; the caller decides the transaction. */
    CWalletTx* AddToWalletWithDB(WalletBatch& batch, CTransactionRef tx, const TxState& state, const UpdateWalletTxFn& update_wtx, bool rescanning_old_block);
    /** Whether output n of the record filled is the wallet's, where that was told beside the load. */
    using KnownOwnedFn = std::function<std::optional<bool>(uint32_t n)>;
    /** False when fill refuses; the entry then stays and the loader fails the load. */
    bool LoadWalletTxRecord(const Txid& hash, const UpdateWalletTxFn& fill_wtx, const KnownOwnedFn& known_owned = nullptr);
    /**
     * About count records come through LoadWalletTxRecord before EndTxRecords: the tables make room
     * once, and the records join the order index at the end in one sorted pass, each where a load
     * one by one would have put it. Nothing reads the order index in between. Under cs_wallet.
     */
    void BeginTxRecords(size_t count);
    void EndTxRecords();
    /** Takes cs_wallet; numbers the records loaded without a position. */
    DBErrors RenumberTxOrder();
    unsigned int ComputeTimeSmart(const CWalletTx& wtx, bool rescanning_old_block) const;
    /** The header time and the chain's greatest time up to it of the block this thread is connecting
     *  to this wallet, when block_hash is that block's; else nothing. */
    std::optional<std::pair<int64_t, int64_t>> ConnectingBlockTimes(const uint256& block_hash) const;
    void RecordSpends(const CWalletTx& wtx);
    void RecordSpend(const COutPoint& outpoint, const Txid& txid);
    using TxSpends = std::unordered_multimap<COutPoint, Txid, SaltedOutpointHasher>;
    void SyncSpendMetadata(std::pair<TxSpends::iterator, TxSpends::iterator> range);
    /** Adds the owned outputs not yet indexed; existing entries stay. */
    void RecordOwnedOutputs(const CWalletTx& wtx, const KnownOwnedFn& known_owned = nullptr);
    void RecordAllOwnedOutputs();
    void UpdateSpentDestinationState(WalletBatch& batch, const Txid& hash, unsigned int n, bool used, std::set<CTxDestination>& tx_destinations);
    bool SetDestinationUsed(WalletBatch& batch, const CTxDestination& dest, bool used);
    void MarkTxsPayingDestinationsDirty(const std::set<CTxDestination>& destinations);
    /** Invalidates the records whose outputs the transaction spends. */
    void MarkInputTxsDirty(const CTransaction& tx);

    // A record's fate carries over to the records spending its outputs. The caller holds cs_wallet
    // unless a comment says "takes".
    using TryUpdatingStateFn = std::function<TxUpdate(CWalletTx& wtx)>;
    /** Without a batch nothing is written. */
    void UpdateTxStateRecursively(WalletBatch* batch, const Txid& tx_hash, const TryUpdatingStateFn& try_updating_state);
    /** Writes every changed record through a batch of its own. */
    void UpdateTxStateRecursively(const Txid& tx_hash, const TryUpdatingStateFn& try_updating_state);
    /** Takes. */
    /** With batch, its writes join the database transaction the caller holds open. */
    void MarkConflicted(const uint256& hash_block, int conflicting_height, const Txid& hash_tx, WalletBatch* batch = nullptr);
    /** The record and its descendants, each with the cause unless block-conflicted or already
     *  abandoned (the user's cause still replaces a stale coinbase's, which a block would undo). */
    bool AbandonTransaction(CWalletTx& wtx, AbandonCause cause = AbandonCause::USER);
    /** Takes. */
    bool AbandonTransaction(const Txid& hash_tx, AbandonCause cause = AbandonCause::USER);
    /**
     * The coinbase (inactive) and every record spending from it abandoned for that cause, written;
     * records a block confirms or conflicts keep their state and shield their own spenders.
     */
    void AbandonSpendersOfStaleCoinbase(WalletBatch& batch, CWalletTx& coinbase);
    /**
     * The coinbase is confirmed again: the records abandoned only because of it, whose parents are
     * all live, return to inactive (written, notified). True when one did.
     */
    bool ReturnSpendersOfCoinbase(WalletBatch& batch, const CWalletTx& coinbase);
    /**
     * Takes. Once the chain has caught up (no blocks being loaded, no download), a coinbase loaded
     * without its block in the active chain is abandoned with its spenders when that block is
     * unknown to the node, known at a height the active chain has reached, or when the file named
     * no block at all; a known block beyond the tip is waited for.
     */
    void JudgeUnplacedCoinbases();
    void JudgeUnplacedCoinbasesLocked();
    /**
     * A coinbase loaded inactive because the block its record names was off the active chain at
     * that moment (a roll-back undone, a chain being rebuilt) is confirmed there again, in memory
     * only (the file holds that state), when the active chain holds that block now. True when it is.
     */
    bool PlaceUnplacedCoinbase(CWalletTx& coinbase);
    /** PlaceUnplacedCoinbase for each coinbase still unplaced. */
    void PlaceUnplacedCoinbases();
    /** Takes cs_wallet. Known, not abandoned, neither in a block nor in the pool. */
    bool CanAbandonTransaction(const Txid& txid) const;
    void UpdateTrucSiblingConflicts(const CWalletTx& parent_wtx, const Txid& child_txid, bool add_conflict);
    bool IsOutpointSpent(const COutPoint& outpoint) const;
    /** Sets the spent mark of outpoint's output, if its record is here, to the spends index's answer. */
    void RefreshSpentMark(const COutPoint& outpoint);
    /** After wtx's spends or its state changed: the marks of the outputs it spends. */
    void RefreshSpentMarksOfInputs(const CWalletTx& wtx);
    /** A record entering: the marks of its own outputs, from the spends already indexed. */
    void InitSpentMarks(CWalletTx& wtx);
    bool AnyOutputSpent(const CTransaction& tx) const;
    /** What tx brings (its outputs, and with inputs_freed the coins it no longer spends) may let
     *  records awaiting their inputs pass: they are offered again after the next block event. */
    void ReleaseAwaitingSpenders(const CTransaction& tx, bool inputs_freed);
    std::set<Txid> ConflictingTxids(const Txid& txid) const;
    std::set<Txid> TxConflicts(const CWalletTx& wtx) const;

    /** Memory changes only when the database transaction commits; on any error nothing is removed. */
    util::Result<void> RemoveTxs(std::vector<Txid>& txs_to_remove);
    util::Result<void> RemoveTxs(WalletBatch& batch, std::vector<Txid>& txs_to_remove);
    /**
     * A sender may replace its payment as often as it likes: of its unconfirmed replacements that
     * nothing holds, a coin's spenders beyond MAX_SENDER_REPLACEMENTS_KEPT are forgotten, oldest
     * first, so that what a replacement costs stays the same however many came before. The
     * wallet's own transactions and what a block holds are kept; a block holding a forgotten one
     * brings it back as any payment. False when an erase failed.
     */
    static constexpr size_t MAX_SENDER_REPLACEMENTS_KEPT{10};
    bool ForgetOldSenderReplacements(WalletBatch& batch, const CWalletTx& newcomer);
    /** The same for every coin of a loaded file, in one transaction; a failed write forgets nothing. */
    void ForgetStoredSenderReplacements();
    bool ForgetExcessSpenders(WalletBatch& batch, const COutPoint& outpoint, const CWalletTx* newcomer, std::vector<CWalletTx*>& forgotten,
                              std::unordered_set<const CWalletTx*>& forgotten_set);
    void DropForgottenRecords(const std::vector<CWalletTx*>& forgotten);
    void InvalidateAllTxCaches();

    template <typename... Args>
    void WalletLogPrintf(util::ConstevalFormatString<sizeof...(Args)> fmt, const Args&... args) const
    {
        LogInfo("[%s] %s", DisplayName(), tinyformat::FormatToString(fmt, args...));
    }

    CKeyingMaterial m_master_key_material;
    std::atomic<bool> m_abort_rescan{false};
    std::atomic<bool> m_scanning{false};
    std::atomic<bool> m_scanning_with_passphrase{false};
    std::atomic<std::chrono::steady_clock::time_point> m_scanning_start{std::chrono::steady_clock::time_point{}};
    std::atomic<double> m_scanning_progress{0.0};
    NodeClock::time_point m_next_rebroadcast;
    /** The node refused a record, or a disconnected block handed records back: the next block event
     *  offers them again, as the refused may become valid with the blocks that follow. */
    std::atomic<bool> m_resubmit_after_block{false};
    /** Registered while the node was loading or downloading: what it refused then may pass now. */
    std::atomic<bool> m_resubmit_when_ready{false};
    /** Under cs_wallet: records the node refused for a coin it lacks. None is offered again until a
     *  transaction it spends from reaches a block or the pool, or a coin it spends is freed. */
    std::set<Txid> m_awaiting_inputs;
    /** Under cs_wallet: records a disconnected block handed back since the load. The network mined
     *  them and may again, so a refusal by the node's own rules does not give them up. */
    std::set<Txid> m_left_a_block;
    bool fBroadcastTransactions{false};
    /** Seconds; when the chain tip last changed. */
    std::atomic<int64_t> m_best_block_time{0};
    /** Earliest time of any record or key; only ever lowered. */
    std::atomic<int64_t> m_birth_time{std::numeric_limits<int64_t>::max()};
    TxSpends mapTxSpends;
    std::atomic<uint64_t> m_wallet_flags{0};
    interfaces::Chain* m_chain;
    std::string m_name;
    std::unique_ptr<WalletDatabase> m_database;
    uint256 m_last_block_processed;
    /** -1 = no block processed yet. */
    int m_last_block_processed_height{-1};
    /** Under cs_wallet: the block PersistBestBlock last wrote (null: unknown, or written by other
     *  means), so that a block that leaves the wallet unchanged is written only at the node's next
     *  flush of its chain state or at the unload, and one already written is not written again. */
    uint256 m_best_block_stored;
    /** Under cs_wallet: while set, the stored best block is left where a running scan put it. */
    bool m_best_block_held{false};
    /** Set when a chain event failed; no best block is written after it. Guarded by cs_wallet. */
    bool m_chain_sync_failed{false};
    /** Under cs_wallet: blocks since the chain events' commit was first let wait (0: none waits), and when. */
    int m_commit_waiting_blocks{0};
    std::chrono::steady_clock::time_point m_commit_waiting_since;
    /** Under cs_wallet: while set, blocks pass with positions left out until the unlock; the unlock
     *  scans again from the block its locator's hashes name, and the stored best block stays there
     *  until then. */
    std::optional<std::vector<uint256>> m_left_out_since;
    /** Under cs_wallet: an unlock derived the positions left out; their blocks are still to be scanned.
     *  A locked top-up that fails again clears it, so a scan running then does not end the hold. */
    bool m_left_out_derived{false};
    /** Under cs_wallet: the blocks from this height on are to be read again at an unlock (a locked
     *  top-up could not derive positions they may pay, an unlock's scan did not finish, or found them
     *  pruned). Stored, as the positions may be in the file by the next load: every load and unlock
     *  says so while they are pruned, until a scan through the tip from there (after -reindex) reads them. */
    std::optional<int> m_unscanned_from;
    /** Under cs_wallet: the height the prune lock of the hold keeps blocks from; none while no lock stands. */
    std::optional<int> m_unlock_prune_lock;
    /** Under cs_wallet: detached from the chain, the wallet sets no prune lock again. */
    bool m_keeps_no_blocks{false};
    /** Under cs_wallet: the height the unlock's scan starts from; none when no block is recent enough to concern the wallet. */
    std::optional<int> LeftOutScanStart();
    /** Coinbases loaded inactive, not abandoned, with the block the file named (zero for none),
     *  until JudgeUnplacedCoinbases decides them. Guarded by cs_wallet. */
    std::map<Txid, uint256> m_unplaced_coinbases;
    /** Blocks that records named but the active chain did not hold while the records were read:
     *  a notification of one that returned before the wallet subscribed was never heard, so the
     *  attach scans again from the earliest of them that is back. Under cs_wallet. */
    std::set<uint256> m_blocks_left_while_read;
    /** 8 KiB, so the filter stays in the first-level cache. */
    static constexpr size_t SPENT_OUTPOINT_BITS{size_t{1} << 16};
    /** A bit per class of outpoints, set for each spends-index entry and never cleared: a clear bit
     *  proves no spender. Spares most inputs of a block the index lookup. Guarded by cs_wallet. */
    std::bitset<SPENT_OUTPOINT_BITS> m_spent_outpoint_bits;
    /** Whether any bit above is set: a wallet with no spends index entry asks no input. */
    bool m_any_spent_outpoint{false};
    std::map<OutputType, ScriptPubKeyMan*> m_external_spk_managers;
    std::map<OutputType, ScriptPubKeyMan*> m_internal_spk_managers;
    std::map<uint256, std::unique_ptr<ScriptPubKeyMan>> m_spk_managers;
    /** Almost every script has one manager, kept inline: a load fills an entry for each script of
     *  every range, and a heap block each would cost as much as the table. */
    using ScriptManagers = prevector<1, ScriptPubKeyMan*>;
    /** Reports of more scripts than this at once are a load's ranges, not top-ups. */
    static constexpr size_t SCRIPT_BATCH{1000};
    std::unordered_map<CScript, ScriptManagers, SaltedSipHasher> m_managers_by_script;
    /** A bit per class of scripts, set for each script the table above was given and cleared only
     *  when the filter is rebuilt larger (at least 16 bits a script): a clear bit proves the script
     *  is not in the table, so most outputs of a block cost a bit test, not the table's hashing.
     *  Guarded by cs_wallet. */
    std::vector<uint64_t> m_script_bits;
    bool MaybeOwnScript(const CScript& script) const;
    bool ScriptBitSet(const CScript& script) const;
    void NoteOwnScript(const CScript& script);
    /** Sized for the table's scripts and filled from them when it has grown past its share. */
    void FitScriptFilter();
    std::unordered_map<COutPoint, OwnedOutput, SaltedOutpointHasher> m_owned_outputs;
    mutable RecursiveMutex cs_wallet;
    std::map<unsigned int, CMasterKey> m_master_keys;
    unsigned int m_max_master_key_id{0};
    std::unordered_map<Txid, CWalletTx, SaltedTxidHasher> mapWallet;
    TxItems wtxOrdered;
    /** Between BeginTxRecords and EndTxRecords, the records loaded, in load order. Under cs_wallet. */
    std::optional<std::vector<CWalletTx*>> m_unindexed_order;
    /** During a load: the coins with more than one spender, synchronised once at its end rather
     *  than at every spender (a sender's replacements in an earlier build's file are thousands). */
    std::vector<COutPoint> m_spends_to_sync;
    int64_t nOrderPosNext{0};
    AddressBook m_address_book;
    /** The bool: the lock is stored in a record. */
    std::map<COutPoint, bool> m_locked_outpoints;
    std::unique_ptr<interfaces::Handler> m_chain_notifications;
    int64_t m_relock_time{0};
    std::mutex m_passphrase_mutex;
    /** Held for the whole of ScanBlocksPassedWhileLocked, taken with no other lock of the wallet. */
    std::mutex m_unlock_scan_mutex;
    mutable RecursiveMutex m_key_material_mutex;
    unsigned int m_tx_confirm_target{6};
    bool m_spend_unconfirmed_change{true};
    bool m_signal_replaceable{true};
    bool m_fallback_fee_allowed{true};
    CFeeRate m_min_tx_feerate{1000};
    CFeeRate m_fallback_feerate{0};
    CFeeRate m_discard_feerate{10000};
    CFeeRate m_consolidation_feerate{10000};
    CAmount m_max_partial_spend_avoidance_fee{0};
    OutputType m_address_type{OutputType::BECH32};
    std::optional<OutputType> m_change_type;
    CAmount m_default_max_tx_fee{10000000};
    int64_t m_address_pool_size{1000};
    std::string m_notify_tx_changed_script;

    kyxsignals::signal<void()> NotifyUnload;
    kyxsignals::signal<void(const CTxDestination& dest, const std::string& label, bool is_mine, AddressPurpose purpose, ChangeType status)> AddressBookChanged;
    kyxsignals::signal<void(const Txid& txid, ChangeType status)> NotifyTransactionChanged;
    kyxsignals::signal<void(const std::string& title, int progress)> NotifyProgress;
    kyxsignals::signal<void()> NotifyCanGetAddressesChanged;
    kyxsignals::signal<void(CWallet* wallet)> NotifyStatusChanged;

private:
    void WriteFlagWord(WalletBatch& batch, uint64_t word, const char* operation);
    static bool AttachToChainLocked(const std::shared_ptr<CWallet>& wallet, interfaces::Chain& chain, bool rescan_required, bilingual_str& error,
                                    std::vector<bilingual_str>& warnings);
    static bool AttachToChainUnderLock(const std::shared_ptr<CWallet>& wallet, interfaces::Chain& chain, bool rescan_required, bilingual_str& error,
                                       std::vector<bilingual_str>& warnings);
};

/**
 * A migration builds each new wallet file under this name in the wallet's directory; the main
 * wallet's file is renamed to the finished name once every file is complete, and over the legacy
 * file only after the extra wallets' files are in place.
 */
inline constexpr const char* MIGRATION_BUILDING_FILE_NAME{"wallet.dat.migrating"};
inline constexpr const char* MIGRATION_FINISHED_FILE_NAME{"wallet.dat.migrated"};
/**
 * A legacy file directly in the wallet directory becomes a directory of the same name: that one is
 * built under the file's name with this suffix and swapped with the file. The swap leaves the
 * legacy file under the suffixed name until it is deleted; wallet listings skip that ending.
 */
inline constexpr const char* MIGRATION_BUILDING_DIR_SUFFIX{".migrating.bak"};
/** A restore copies the backup under this name in the wallet's directory, then renames it to wallet.dat. */
inline constexpr const char* RESTORING_FILE_NAME{"wallet.dat.restoring"};

/** What a legacy migration leaves: the wallets it made and loaded, and the backup. */
struct MigrationResult {
    std::string wallet_name;
    std::shared_ptr<CWallet> wallet;
    std::shared_ptr<CWallet> watchonly_wallet;
    std::shared_ptr<CWallet> solvables_wallet;
    fs::path backup_path;
    /** The load-on-startup setting's warnings for the extra wallets. */
    std::vector<bilingual_str> warnings;
};
/** The name of an extra wallet a migration of wallet_name makes: the wallet's listing name, or "default_wallet", and the suffix. */
std::string MigrationExtraWalletName(const std::string& wallet_name, std::string_view suffix);
/**
 * The conversion step of a migration, on a wallet whose storage is already SQLite: makes the
 * watch-only and solvables wallets (into the result) and applies the data in one transaction of
 * the wallet's database. The caller holds the wallet's cs_wallet.
 */
bool DoMigration(CWallet& wallet, WalletContext& context, bilingual_str& error, MigrationResult& result);
/**
 * Migrates the named legacy wallet, opened privately, into one to three descriptor wallets loaded
 * in the context. After a failed conversion or reload every file the run made is removed and the
 * wallet is restored from the backup; the backup itself always stays. Takes no wallet lock of the
 * caller's; loads and unloads through the context's registry.
 */
util::Result<MigrationResult> MigrateLegacyToDescriptor(const std::string& wallet_name, const SecureString& passphrase, WalletContext& context);
/** The same for a wallet opened from a legacy file in an empty context; the run is its only holder. */
util::Result<MigrationResult> MigrateLegacyToDescriptor(std::shared_ptr<CWallet> wallet, const SecureString& passphrase, WalletContext& context);
/**
 * Removes what killed migrations left beside the legacy wallets in the wallet directory, by the
 * rules a new migration of each applies first; for the start, before any wallet is loaded.
 */
void DiscardInterruptedMigrations(WalletContext& context);

// The wallets of a node: creating, loading, restoring and unloading them, the registry in the
// context, and the four steps of the node's start-up and shutdown. The registry mutex is taken
// before any wallet's lock; load callbacks run under it and must not call back into the registry.

/** A shared pointer's deleter for every wallet: destroys it and wakes whoever waits for its release. */
void FreeWallet(CWallet* wallet);
/** Now + 12 h + uniform [0, 24 h), so wallets started together do not resend together. */
NodeClock::time_point NextResendTime();

std::shared_ptr<CWallet> CreateWallet(WalletContext& context, const std::string& name, std::optional<bool> load_on_start, DatabaseOptions& options,
                                      DatabaseStatus& status, bilingual_str& error, std::vector<bilingual_str>& warnings);
/**
 * A load while another call holds the wallet's claim fails at once with "Wallet already loading.";
 * a caller that holds the claim itself passes it as held_claim.
 */
std::shared_ptr<CWallet> LoadExistingWallet(WalletContext& context, const std::string& name, std::optional<bool> load_on_start, const DatabaseOptions& options,
                                            DatabaseStatus& status, bilingual_str& error, std::vector<bilingual_str>& warnings,
                                            const WalletClaim* held_claim = nullptr);
/** Whether a stop of the node ends a restore's copy. */
enum class RestoreCopy {
    STOPPABLE,
    /** The wallet's only file is the backup being put back: the copy finishes whatever comes. */
    WHOLE,
};
/**
 * Waits for another call's claim on the wallet. Without loading, nothing is returned and the
 * restored file stays for a later load; a caller that holds the claim itself passes it.
 */
std::shared_ptr<CWallet> RestoreWalletFromBackup(WalletContext& context, const fs::path& backup_file, const std::string& wallet_name, std::optional<bool> load_on_start,
                                                 DatabaseStatus& status, bilingual_str& error, std::vector<bilingual_str>& warnings, bool load_after_restore = true,
                                                 bool allow_unnamed = false, const WalletClaim* held_claim = nullptr, RestoreCopy copy = RestoreCopy::STOPPABLE);
std::unique_ptr<WalletDatabase> OpenWalletDatabase(const std::string& name, const DatabaseOptions& options, DatabaseStatus& status, bilingual_str& error);
/** The name against the wallet directory, not confined to it; an error text for a path no wallet can be at. */
util::Result<fs::path> ResolveWalletPath(const std::string& name);
/** The refusal of a -wallet or wallet name that names no place a wallet can be; shown_name as the user should see it. */
bilingual_str InvalidWalletPathText(const std::string& shown_name);

bool RegisterWallet(WalletContext& context, const std::shared_ptr<CWallet>& wallet);
/** Writes the best block and detaches even when the wallet turns out not to be registered. */
bool UnregisterWallet(WalletContext& context, const std::shared_ptr<CWallet>& wallet, std::optional<bool> load_on_start, std::vector<bilingual_str>& warnings);
bool UnregisterWallet(WalletContext& context, const std::shared_ptr<CWallet>& wallet, std::optional<bool> load_on_start);
std::shared_ptr<CWallet> FindLoadedWallet(WalletContext& context, const std::string& name);
/** The loaded wallet whose name, however spelt or reached, leads to place. */
std::shared_ptr<CWallet> FindLoadedWalletAt(WalletContext& context, const WalletPlace& place);
std::vector<std::shared_ptr<CWallet>> LoadedWallets(WalletContext& context);
/** The only wallet when exactly one is loaded, else null; count is set either way. */
std::shared_ptr<CWallet> DefaultWallet(WalletContext& context, size_t& count);
void AnnounceLoadedWallet(WalletContext& context, const std::shared_ptr<CWallet>& wallet);
std::unique_ptr<interfaces::Handler> HandleLoadWallet(WalletContext& context, LoadWalletFn load_wallet);
/**
 * Dropping the caller's reference, returns once the wallet is destroyed, by whoever held it last.
 * The caller holds no other reference to it, and nothing that a holder may be waiting for.
 */
void WaitForWalletRelease(std::shared_ptr<CWallet>&& wallet);
/** The same for several wallets at once, so that none is held while another one's release is awaited. */
void WaitForWalletRelease(std::vector<std::shared_ptr<CWallet>>&& wallets);
/** The wallet's handle for the rest of the program; null for a null wallet. */
std::unique_ptr<interfaces::Wallet> MakeWalletInterface(WalletContext& context, const std::shared_ptr<CWallet>& wallet);

void SetLoadOnStartup(interfaces::Chain& chain, const std::string& wallet_name, std::optional<bool> load_on_start, std::vector<bilingual_str>& warnings);
bool AddWalletSetting(interfaces::Chain& chain, const std::string& wallet_name);
bool RemoveWalletSetting(interfaces::Chain& chain, const std::string& wallet_name);

/** The scheduler's once-a-minute task. */
void ResendDueTransactions(WalletContext& context);
/** Checks -walletdir and every wallet named for loading; false ends the start-up, already reported. */
bool VerifyWallets(WalletContext& context);
bool LoadWallets(WalletContext& context);
/** Needs the context's scheduler. */
void StartWallets(WalletContext& context);
/** In reverse registration order, each destroyed before the next is unregistered. */
void UnloadWallets(WalletContext& context);

/**
 * The one scan a wallet may run at a time: a scan needs a held reservation, and a reservation fails
 * while another object holds one. The reservation ends with the object. Used by one thread.
 */
class WalletRescanReserver
{
public:
    using Clock = std::chrono::steady_clock;
    /** Tests give a clock of their own to drive the scan's once-a-minute steps. */
    explicit WalletRescanReserver(CWallet& wallet, std::function<Clock::time_point()> clock = {})
        : m_wallet{wallet}, m_clock{std::move(clock)} {}
    ~WalletRescanReserver();
    WalletRescanReserver(const WalletRescanReserver&) = delete;
    WalletRescanReserver& operator=(const WalletRescanReserver&) = delete;

    bool TryReserve(bool with_passphrase = false);
    bool isReserved() const { return m_could_reserve && m_wallet.m_scanning.load(); }
    Clock::time_point Now() const { return m_clock ? m_clock() : Clock::now(); }

private:
    CWallet& m_wallet;
    bool m_could_reserve{false};
    std::function<Clock::time_point()> m_clock;
};

/**
 * A change destination taken from the active manager of a type and held until it is kept or
 * given back; destroying it gives back what it still holds. Used by one thread, under cs_wallet.
 */
class DestinationReservation
{
public:
    DestinationReservation(CWallet* wallet, OutputType type) : m_wallet{wallet}, m_type{type} {}
    ~DestinationReservation() { Release(); }
    DestinationReservation(const DestinationReservation&) = delete;
    DestinationReservation& operator=(const DestinationReservation&) = delete;

    /** A second call while something is held returns the held destination without a new index. */
    util::Result<CTxDestination> Reserve(bool internal);
    void Keep();
    void Release();

private:
    CWallet* const m_wallet;
    /** The manager the held index came from. */
    ScriptPubKeyMan* m_manager{nullptr};
    OutputType m_type;
    /** -1: nothing held. */
    int64_t m_index{-1};
    CTxDestination m_destination;
    bool m_internal{false};
};

} // namespace wallet

#endif // ZELTAR_WALLET_WALLET_H
