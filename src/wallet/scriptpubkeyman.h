// The wallet's key managers: ScriptPubKeyMan, the abstract owner of a set of output scripts with
// their keys and metadata, which the wallet asks every question about scripts, keys and signing;
// and WalletStorage, the narrow view of the wallet a manager gets instead of the wallet itself.
// The base class answers "cannot" to everything; derived managers replace what they support.
//
// Locks. The interface takes none. Each derived manager guards its state with a lock of its own
// and, holding it, calls RunWithEncryptionKey and IsEncryptedAndLocked, which take the wallet lock
// (cs_wallet, recursive). The order is therefore the wallet lock before any manager lock: whoever
// calls a manager operation that may reach those two holds cs_wallet already, so the inner take is
// a re-entry and never waits. A thread holding a manager lock without cs_wallet must not wait for it.
#ifndef ZELTAR_WALLET_SCRIPTPUBKEYMAN_H
#define ZELTAR_WALLET_SCRIPTPUBKEYMAN_H

#include <addresstype.h>
#include <common/signmessage.h>
#include <common/types.h>
#include <key.h>
#include <kyxsignals.h>
#include <logging.h>
#include <outputtype.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <script/sign.h>
#include <script/signingprovider.h>
#include <tinyformat.h>
#include <uint256.h>
#include <util/hasher.h>
#include <util/result.h>
#include <util/string.h>
#include <util/translation.h>
#include <sync.h>
#include <wallet/crypter.h>
#include <wallet/stored_keys.h>
#include <wallet/walletdb.h>
#include <wallet/walletutil.h>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

class Coin;
struct PartiallySignedTransaction;
struct PrecomputedTransactionData;
struct SignatureData;

namespace wallet {
class StoredKeysLoader;
struct StoredKeysProgress;

class CWallet;
class ScriptPubKeyMan;

/**
 * What a key manager may ask of its wallet. The wallet implements it as its primary base; the
 * slot order after the destructors is part of the contract.
 */
class WalletStorage
{
public:
    virtual ~WalletStorage() = default;
    /** The wallet's name, or "default wallet" for the one whose name is empty. */
    virtual std::string DisplayName() const = 0;
    /** A wallet always has a database. */
    virtual WalletDatabase& Database() const = 0;
    /** True when any bit of the mask is set in the flag word. */
    virtual bool IsWalletFlagSet(uint64_t mask) const = 0;
    /**
     * Under the wallet lock, clears WALLET_FLAG_BLANK and writes the "flags" record through the
     * batch; a failed write throws std::runtime_error "UnsetWalletFlagWithDB: writing wallet flags failed".
     */
    virtual void ClearBlankFlag(WalletBatch& batch) = 0;
    /** Under the wallet lock, hands the in-memory master key to the function and returns its answer. */
    virtual bool RunWithEncryptionKey(const std::function<bool(const CKeyingMaterial&)>& use_key) const = 0;
    /** The wallet is encrypted: it holds at least one master key. */
    virtual bool HasMasterKeys() const = 0;
    /** Encrypted and its master key not in memory; never true for an unencrypted wallet. Takes the wallet lock. */
    virtual bool IsEncryptedAndLocked() const = 0;
    /** Records the manager as an owner of each script, so the wallet finds the managers of an output. */
    virtual void OnScriptsToppedUp(std::span<const CScript> scripts, ScriptPubKeyMan* manager) = 0;
    /** The node is stopping: a long top-up ends early and keeps what it derived. */
    virtual bool IsShuttingDown() const { return false; }
    /** Where signed inputs are checked while signing goes on; none checks them in place. */
    virtual std::unique_ptr<SignedInputVerifier> MakeSignedInputVerifier() const { return nullptr; }
    /** Scripts the manager serves again after it left them out: what the wallet worked out about their coins is stale. */
    virtual void OnScriptsRecovered(std::span<const CScript>) {}
};

/** An address that a transaction used up; internal is empty when the manager cannot tell the side. */
struct UsedDestination {
    CTxDestination dest;
    std::optional<bool> internal;
};

/**
 * The abstract key manager. RunWithEncryptionKey is called only while HasMasterKeys is true and
 * IsEncryptedAndLocked false. Operations may be called from any thread; see the lock order above.
 */
class ScriptPubKeyMan
{
protected:
    /** Not owned: the wallet outlives its managers. */
    WalletStorage& m_storage;

public:
    explicit ScriptPubKeyMan(WalletStorage& storage) : m_storage{storage} {}
    virtual ~ScriptPubKeyMan() = default;
    ScriptPubKeyMan(const ScriptPubKeyMan&) = delete;
    ScriptPubKeyMan& operator=(const ScriptPubKeyMan&) = delete;

    /** The next address of the type not handed out before, now marked used. */
    virtual util::Result<CTxDestination> GetNewDestination(OutputType type);
    virtual bool IsMine(const CScript& script) const;
    /** Whether the master key decrypts the manager's encrypted keys. */
    virtual bool CheckDecryptionKey(const CKeyingMaterial& master_key);
    /** Encrypts every plain private key and writes the encrypted records through the batch. */
    virtual bool EncryptAllKeys(const CKeyingMaterial& master_key, WalletBatch& batch);

    // A reserved address: reserve it and learn its index, then keep it or return it. Keep and
    // return are only called with an index that ReserveDestination handed out.
    virtual util::Result<CTxDestination> ReserveDestination(OutputType type, bool internal, int64_t& index);
    virtual void KeepDestination(int64_t index, const OutputType& type);
    virtual void ReturnDestination(int64_t index, bool internal, const CTxDestination& destination);

    /** At least size addresses derived ahead of the next one to hand out; 0 means the configured pool size. */
    virtual bool TopUp(unsigned int size = 0);
    /** The script appeared in a transaction: moves past it and returns the addresses thereby used up. */
    virtual std::vector<UsedDestination> MarkUnusedAddresses(const CScript& script);
    /**
     * The same, writing through the caller's batch (the caller decides the transaction), except the
     * manager's own records (its descriptor, its last stored block): those wait for
     * WriteDeferredRecords, so that many scripts of one commit write them once.
     */
    virtual std::vector<UsedDestination> MarkUnusedAddressesDeferred(WalletBatch& batch, const CScript& script);
    /** Whether a top-up after a marking failed since the last call (a locked wallet cannot derive hardened positions). */
    virtual bool TakeFailedTopUp() { return false; }

    /** Derives a range of addresses (one descriptor with a wildcard) rather than a fixed set. */
    virtual bool IsRangedDescriptor() const;
    /** Whether GetNewDestination can succeed in principle. */
    virtual bool CanProvideAddresses(bool internal = false) const;
    virtual bool HasPrivateKeys() const;
    virtual bool HasEncryptedKeys() const;
    /** Derived addresses from the next one to hand out on, that one included. */
    virtual unsigned int UnusedPoolSize() const;
    /** Seconds since the epoch. */
    virtual int64_t CreationTime() const;

    virtual std::unique_ptr<KeyMetadata> KeyMetadataFor(const CTxDestination& destination) const;
    /** Public data only (scripts, public keys, origins), never private keys. */
    virtual std::unique_ptr<SigningProvider> SolvingProviderFor(const CScript& script) const;
    virtual bool CanProvideScript(const CScript& script, SignatureData& sigdata) const;

    /** Per-input failures go into input_errors. */
    virtual bool SignTx(CMutableTransaction& tx, const std::map<COutPoint, Coin>& coins, int sighash,
                        std::map<int, bilingual_str>& input_errors) const;
    /** The Base64 signature text goes into signature. */
    virtual MessageSigningResult SignMessageWithKey(const std::string& message, const PKHash& key_hash, std::string& signature) const;
    /** Adds what the manager knows, optionally signs and finalises; counts signed inputs when n_signed is given. */
    virtual std::optional<common::PSBTError> FillPSBT(PartiallySignedTransaction& psbt, const PrecomputedTransactionData& txdata,
                                                      std::optional<int> sighash_type = std::nullopt, bool sign = true,
                                                      bool kep32derivs = false, int* n_signed = nullptr,
                                                      bool finalize = true) const;

    /** The id the wallet registers the manager and keys its records under. */
    virtual uint256 Id() const;
    /** Every output script the manager serves. */
    virtual std::unordered_set<CScript, SaltedSipHasher> ScriptPubKeys() const;

    /**
     * Writes what MarkUnusedAddressesDeferred left: the descriptor when it changed, and with
     * stored_keys (always, when the keys are encrypted) the last stored block, which the load of a
     * wallet without encrypted keys derives again when it is missing. False when the descriptor could
     * not be written.
     */
    virtual bool WriteDeferredRecords(WalletBatch& batch, bool stored_keys);

    /** The manager's ability to hand out addresses may have changed (after a top-up, a returned address). */
    kyxsignals::signal<void()> CanProvideAddressesChanged;
    /** The manager's descriptor was replaced; carries the manager and a creation time in seconds. */
    kyxsignals::signal<void(const ScriptPubKeyMan*, int64_t)> CreationTimeChanged;

    /** An info line "[<wallet display name>] <message>" of the catch-all category, rate limited. */
    template <typename... Params>
    void WalletLogPrintf(util::ConstevalFormatString<sizeof...(Params)> fmt, const Params&... params) const
    {
        LogInfo("[%s] %s", m_storage.DisplayName(), tinyformat::FormatToString(fmt, params...));
    }
};

/**
 * What collecting a coin of one script works out from the script's solving data: the signed
 * input's virtual size (-1: not solvable), the output type the coin is filed under, and whether a
 * pay-to-script-hash script lacks its redeem script (its coin is then no candidate).
 */
struct ScriptSpendFacts {
    int input_bytes{-1};
    OutputType type{OutputType::UNKNOWN};
    bool redeem_script_missing{false};

    bool operator==(const ScriptSpendFacts&) const = default;
};

/**
 * The key manager of one output descriptor: its scripts by derivation index, its private keys
 * (plain, or encrypted once the wallet is), and the window of addresses derived ahead of the next
 * one to hand out. m_desc_mutex guards everything; it is recursive because operations call one
 * another (GetNewDestination runs TopUp) while holding it.
 */
class DescriptorScriptPubKeyMan : public ScriptPubKeyMan
{
public:
    /** A manager without a descriptor, to be given one by SetupDescriptorGeneration. */
    DescriptorScriptPubKeyMan(WalletStorage& storage, int64_t pool_size);
    /** Its record is written at the first top-up unless MarkDescriptorStored says the file holds it. */
    DescriptorScriptPubKeyMan(WalletStorage& storage, const WalletDescriptor& descriptor, int64_t pool_size);
    /** The descriptor is the one the file's record holds: a top-up that changes nothing rewrites nothing. */
    void MarkDescriptorStored();

    util::Result<CTxDestination> GetNewDestination(OutputType type) override;
    bool IsMine(const CScript& script) const override;
    bool CheckDecryptionKey(const CKeyingMaterial& master_key) override;
    bool EncryptAllKeys(const CKeyingMaterial& master_key, WalletBatch& batch) override;
    util::Result<CTxDestination> ReserveDestination(OutputType type, bool internal, int64_t& index) override;
    void ReturnDestination(int64_t index, bool internal, const CTxDestination& destination) override;
    bool TopUp(unsigned int size = 0) override;
    std::vector<UsedDestination> MarkUnusedAddresses(const CScript& script) override;
    std::vector<UsedDestination> MarkUnusedAddressesDeferred(WalletBatch& batch, const CScript& script) override;
    bool TakeFailedTopUp() override;
    bool WriteDeferredRecords(WalletBatch& batch, bool stored_keys) override;
    bool IsRangedDescriptor() const override;
    bool CanProvideAddresses(bool internal = false) const override;
    bool HasPrivateKeys() const override;
    bool HasEncryptedKeys() const override;
    unsigned int UnusedPoolSize() const override;
    int64_t CreationTime() const override;
    uint256 Id() const override;
    std::unordered_set<CScript, SaltedSipHasher> ScriptPubKeys() const override;
    std::unique_ptr<KeyMetadata> KeyMetadataFor(const CTxDestination& destination) const override;
    std::unique_ptr<SigningProvider> SolvingProviderFor(const CScript& script) const override;
    bool CanProvideScript(const CScript& script, SignatureData& sigdata) const override;
    bool SignTx(CMutableTransaction& tx, const std::map<COutPoint, Coin>& coins, int sighash,
                std::map<int, bilingual_str>& input_errors) const override;
    MessageSigningResult SignMessageWithKey(const std::string& message, const PKHash& key_hash, std::string& signature) const override;
    std::optional<common::PSBTError> FillPSBT(PartiallySignedTransaction& psbt, const PrecomputedTransactionData& txdata,
                                              std::optional<int> sighash_type = std::nullopt, bool sign = true,
                                              bool kep32derivs = false, int* n_signed = nullptr,
                                              bool finalize = true) const override;

    /** The provider of one derivation index; null when the cache cannot expand it. The caller holds m_desc_mutex. */
    std::unique_ptr<FlatSigningProvider> SigningProviderAt(int32_t index, bool include_private) const;
    /** The same without private keys, from the kept expansion. The caller holds m_desc_mutex. */
    std::unique_ptr<FlatSigningProvider> PublicProviderAt(int32_t index) const;
    /** Null for a script the manager does not serve. */
    std::unique_ptr<FlatSigningProvider> SigningProviderForScript(const CScript& script, bool include_private) const;
    /**
     * Null unless the manager derives the key and holds its private key (the wallet unlocked). The
     * origin, where given, names the position of a key of a range.
     */
    std::unique_ptr<FlatSigningProvider> SigningProviderForKey(const CPubKey& pubkey, const KeyOrigin* origin = nullptr) const;

    /** The scripts whose index is at least minimum_index. */
    std::unordered_set<CScript, SaltedSipHasher> ScriptPubKeys(int32_t minimum_index) const;
    /** The top-up itself, writing through the caller's batch; the caller decides the transaction. */
    bool TopUpWithDB(WalletBatch& batch, unsigned int size = 0);
    /**
     * Rebuilds the maps from a loaded cache; throws when it cannot reproduce the stored range. False,
     * with the maps partly filled, when the node began stopping meanwhile: the load is to be given up.
     */
    bool LoadCache(const DescriptorCache& cache);
    /**
     * LoadCache in two halves, so that a wallet's load reads on while pool's workers take the range
     * from the stored blocks (by block index) and derive what they lack or what fails its check:
     * nothing of the manager changes before FinishLoadCache, which answers as LoadCache does. pool
     * (null: the work is done here) must live until then. drop_position_records: the file holds
     * positions' extended keys that follow from a parent, which the next write of the keys removes.
     */
    void BeginLoadCache(DescriptorCache cache, std::vector<std::pair<uint32_t, std::vector<unsigned char>>> stored_blocks,
                        bool drop_position_records, ThreadPool* pool, StoredKeysProgress* progress);
    bool FinishLoadCache(ThreadPool* pool);
    /** The positions of the range a load under way brings, each with its scripts; 0 without one. */
    size_t PendingLoadPositions() const;
    /**
     * Writes, in one transaction, the stored blocks the load derived or repaired. A failure only
     * leaves the next load doing the same again. Whether it erased an earlier build's records of
     * the positions' keys.
     */
    bool StoreDerivedKeys();
    /**
     * What the load repaired or left out, as warnings for the user; emptied by the call. With
     * name_missing_private_key, a range that cannot sign is named so, in place of the stored keys
     * its missing key leaves unchecked.
     */
    std::vector<bilingual_str> TakeLoadWarnings(bool name_missing_private_key);
    /** Whether positions of the range are left out until an unlock derives them. */
    bool HasLeftOutPositions() const;
    /** Adds the last hardened extended public keys to a cache written before they were kept. */
    void UpgradeDescriptorCache();
    /** Gives a manager without descriptor the default one of the type and side; false when it has one. */
    bool SetupDescriptorGeneration(WalletBatch& batch, const CExtKey& master_key, OutputType type, bool internal);

    /** The caller holds m_desc_mutex. */
    bool HasPrivateKeyFor(const CKeyID& key_id) const;
    /** Why the range cannot sign in a wallet that holds private keys (none of its keys has one); none when it can. */
    std::optional<std::string> MissingPrivateKeyText() const;
    /** None when absent or the wallet is encrypted and locked. The caller holds m_desc_mutex. */
    std::optional<CKey> GetKey(const CKeyID& key_id) const;
    /** Every private key in plain form; an encrypted one that does not decrypt is left out. The caller holds m_desc_mutex. */
    std::map<CKeyID, CKey> GetKeys() const;
    bool LoadPlainKey(const CKeyID& key_id, const CKey& key);
    /** Refused while plain keys are held: a manager never holds both kinds. */
    bool LoadEncryptedKey(const CKeyID& key_id, const CPubKey& pubkey, const std::vector<unsigned char>& secret);
    /** A key whose record cannot be written is not kept. The caller holds m_desc_mutex. */
    bool AddDescriptorKeyWithDB(WalletBatch& batch, const CKey& key, const CPubKey& pubkey);
    void AddDescriptorKey(const CKey& key, const CPubKey& pubkey);
    void WriteDescriptor();
    /** Never true when either id is all zero. */
    bool MatchesDescriptorId(const WalletDescriptor& other) const;
    bool CanUpdateDescriptor(const WalletDescriptor& other, std::string& error) const;
    /** Writes nothing and keeps the keys; the maps are rebuilt by the next top-up. */
    util::Result<void> UpdateDescriptor(WalletDescriptor& other);
    bool GetDescriptorString(std::string& out, bool priv) const;

    /** Kept per served script and grinding setting until the descriptor or the script's index changes. */
    std::optional<ScriptSpendFacts> KeptSpendFacts(const CScript& script, bool can_grind_r) const;
    /** Ignored for a script the manager does not serve. */
    void KeepSpendFacts(const CScript& script, bool can_grind_r, const ScriptSpendFacts& facts) const;
    size_t KeptSpendFactsCount() const;
    /** The descriptor inferred from the script and this manager's solving data, kept as the facts are. */
    std::optional<std::string> KeptInferredDescriptor(const CScript& script) const;
    /** Ignored for a script the manager does not serve. */
    void KeepInferredDescriptor(const CScript& script, const std::string& text) const;

    /** A copy, for callers that need the stored form. */
    WalletDescriptor GetWalletDescriptor() const;
    int32_t MaxCachedIndex() const;
    bool KeysVerified() const;

    mutable RecursiveMutex m_desc_mutex;

protected:
    /** For a derived manager that installs a descriptor of its own. The caller holds m_desc_mutex. */
    void ReplaceWalletDescriptor(WalletDescriptor descriptor);

private:
    /** Moves the next index past the script's and returns the addresses passed over. The caller holds m_desc_mutex. */
    std::vector<UsedDestination> MarkUsedUpTo(const CScript& script);
    /** TopUpWithDB; without write_records the descriptor and the last stored block are left to WriteDeferredRecords. */
    bool TopUpLocked(WalletBatch& batch, unsigned int size, bool write_records);
    /** The first script of the position, null when it is not known without deriving. The caller holds m_desc_mutex. */
    const CScript* FirstScriptAt(int32_t pos);

    /** Hashes the key's bytes. */
    struct PubKeyHasher {
        SaltedSipHasher hasher;
        size_t operator()(const CPubKey& pubkey) const { return hasher(std::span<const unsigned char>{pubkey.data(), pubkey.size()}); }
    };

    std::unordered_map<CScript, int32_t, SaltedSipHasher> m_script_indexes;
    // Per position, its first script as held in m_script_indexes (null: derive it), listed once a
    // used address first passes over others and then kept by the top-ups.
    std::vector<const CScript*> m_first_scripts;
    bool m_first_scripts_listed{false};
    // Changed since the descriptor record was last written.
    bool m_descriptor_unwritten{false};
    // A marking's top-up failed since TakeFailedTopUp last asked.
    bool m_top_up_failed{false};
    // A load takes the positions' scripts only: the keys of positions it did not derive are listed
    // here when a lookup first needs them (IndexKeysUntil).
    mutable std::unordered_map<CPubKey, int32_t, PubKeyHasher> m_pubkey_indexes;
    // Positions from here on may be missing from m_pubkey_indexes.
    mutable int32_t m_unindexed_from{0};
    // Whether each key of a position is shown by one of its scripts (its key hash, say), which then find it.
    mutable std::optional<bool> m_keys_shown_by_scripts;
    /** The position one of whose scripts shows the key or its id. The caller holds m_desc_mutex. */
    std::optional<int32_t> PositionShowingKey(const CPubKey& pubkey) const;
    /** The caller holds m_desc_mutex. */
    bool ScriptsShowEveryKey() const;
    /**
     * Lists the keys of the positions not yet listed, up to the key's; its position, or none when no
     * position holds it. Nothing is derived from a cache its check has not vouched for. The caller
     * holds m_desc_mutex.
     */
    std::optional<int32_t> IndexKeysUntil(const CPubKey& pubkey) const;
    /** Writes the last stored block when it changed and holds no position left out. */
    void WriteStoredTail(WalletBatch& batch);
    // Between BeginLoadCache and FinishLoadCache.
    std::unique_ptr<StoredKeysLoader> m_pending_load;
    bool m_drop_position_records{false};
    // The blocks the last load derived or repaired, written once by StoreDerivedKeys.
    std::map<uint32_t, StoredKeysBlock> m_unstored_blocks;
    // Blocks with positions left out at load (no position entry for them), derived again once the
    // wallet is unlocked.
    std::map<uint32_t, StoredKeysBlock> m_left_out_blocks;
    /** Derives the left-out positions from the private keys the master key decrypts. The caller holds m_desc_mutex. */
    void DeriveLeftOutPositions(const CKeyingMaterial& master_key);
    DescriptorCache m_unstored_rederived;
    // Parents the load derived again: those that differed from the stored ones, and those to write.
    std::vector<uint32_t> m_repaired_parents;
    std::vector<uint32_t> m_repaired_last_hardened;
    DescriptorCache m_unstored_parents;
    // The load could not check the stored parents and last hardened keys (a locked wallet): kept as
    // read for the unlock, which checks them, and nothing is derived from them until then.
    bool m_keys_unchecked{false};
    DescriptorCache m_keys_as_read;
    // Last hardened keys of a wallet without the private keys they come from.
    std::vector<uint32_t> m_unverifiable_last_hardened;
    std::vector<bilingual_str> m_load_warnings;
    // The scripts of the last stored block, which a top-up extends and writes again.
    StoredKeysBlock m_stored_tail;
    bool m_stored_tail_dirty{false};
    int32_t m_max_cached_index{-1};
    std::map<CKeyID, CKey> m_keys;
    std::map<CKeyID, std::pair<CPubKey, std::vector<unsigned char>>> m_encrypted_keys;
    bool m_keys_verified{false};
    int64_t m_pool_size;
    WalletDescriptor m_wallet_descriptor;
    // Public parts only: private keys are added per request, so a cached entry can be handed to
    // any caller. Filled on first use and never invalidated (an index's scripts never change).
    mutable std::map<int32_t, FlatSigningProvider> m_provider_cache;
    // Working these out infers a descriptor from the script, a curve check of its key, for every
    // coin a payment looks at; they follow from the descriptor alone. Indexed by the grinding setting.
    // The inferred descriptor a listing shows beside a coin follows from the same, at the cost of
    // the same curve check and a checksum.
    struct KeptScriptFacts {
        std::array<std::optional<ScriptSpendFacts>, 2> spend;
        std::optional<std::string> inferred_descriptor;
    };
    mutable std::unordered_map<CScript, KeptScriptFacts, SaltedSipHasher> m_spend_facts;
    // Signing providers point here so that MuSig2 nonces outlive the provider of one request.
    mutable MuSig2SessionStore m_musig2_nonces;
};

/** How far a legacy wallet owns a script. */
enum class OwnershipLevel {
    NONE = 0,
    WATCHED = 1,
    SPENDABLE = 2,
    /** A nesting that can never be spent (an uncompressed key in a witness, P2SH inside P2SH). */
    INVALID = 3,
};

/** Where an evaluated script stands. */
enum class ScriptContext {
    TOP_LEVEL = 0,
    IN_P2SH = 1,
    /** A witness script, or the key-hash script a P2WPKH program stands for. */
    IN_WITNESS_V0 = 2,
};

/** What migrating a legacy wallet yields: spendable managers and descriptor texts for two side wallets. */
struct MigrationData {
    CExtKey master_xkey;
    /** Descriptor texts with checksum and their creation times. */
    std::vector<std::pair<std::string, int64_t>> watched_descriptors;
    std::vector<std::pair<std::string, int64_t>> solvable_descriptors;
    std::vector<std::unique_ptr<DescriptorScriptPubKeyMan>> managers;
    std::shared_ptr<CWallet> watch_wallet;
    std::shared_ptr<CWallet> solvables_wallet;

    MigrationData() = default;
    MigrationData(MigrationData&&) = default;
    MigrationData& operator=(MigrationData&&) = default;
    ~MigrationData();
};

/**
 * The key data of a legacy (key-based) wallet, kept only so that the wallet can be migrated:
 * plain and encrypted keys, redeem and witness scripts, watched scripts, metadata and HD chains,
 * as the legacy record loader hands them over. It answers ownership by the legacy rules and never
 * derives, hands out addresses or signs. Everything is guarded by cs_keys (recursive), which is
 * taken before the wallet lock that the storage operations take.
 */
class LegacyDataSPKM : public ScriptPubKeyMan, public FillableSigningProvider
{
public:
    explicit LegacyDataSPKM(WalletStorage& storage) : ScriptPubKeyMan{storage} {}

    bool IsMine(const CScript& script) const override;
    /** False while plain keys are held: a master key is accepted only once tried on encrypted keys. */
    bool CheckDecryptionKey(const CKeyingMaterial& master_key) override;
    /** A LegacySigningProvider over this manager, whatever the script. */
    std::unique_ptr<SigningProvider> SolvingProviderFor(const CScript& script) const override;
    bool CanProvideScript(const CScript& script, SignatureData& sigdata) const override;
    /** The fixed id one, under which the wallet registers its legacy manager. */
    uint256 Id() const override;
    /** The candidate scripts that IsMine accepts. */
    std::unordered_set<CScript, SaltedSipHasher> ScriptPubKeys() const override;

    virtual bool AddPlainKey(const CKey& key, const CPubKey& pubkey);
    /** With master keys only the encrypted keys count. */
    bool HaveKey(const CKeyID& key_id) const override;
    bool GetKey(const CKeyID& key_id, CKey& key) const override;
    bool GetPubKey(const CKeyID& key_id, CPubKey& pubkey) const override;
    /** From the key's metadata; without a stored origin the fingerprint is the key id's first four bytes. */
    bool GetKeyOrigin(const CKeyID& key_id, KeyOrigin& origin) const override;
    virtual void LoadKeyMeta(const CKeyID& key_id, const KeyMetadata& meta);
    virtual void LoadScriptMeta(const CScriptID& script_id, const KeyMetadata& meta);

    // The loader's operations, one per record.
    bool LoadKey(const CKey& key, const CPubKey& pubkey);
    /** A key whose record checksum did not match makes the next successful check rewrite every key. */
    bool LoadCryptedKey(const CPubKey& pubkey, const std::vector<unsigned char>& secret, bool checksum_valid);
    /** Refused while plain keys are held: a store never holds both kinds. */
    bool AddEncryptedKey(const CPubKey& pubkey, const std::vector<unsigned char>& secret);
    /** A script over 520 bytes is dropped with a warning; the load goes on (true). */
    bool LoadCScript(const CScript& script);
    bool LoadWatchScript(const CScript& script);
    void LoadActiveChain(const HdChain& chain);
    /** The chain's seed id must not be null. */
    void AddInactiveChain(const HdChain& chain);
    HdChain ActiveChain() const;
    /** None for a seed without an inactive chain. */
    std::optional<HdChain> InactiveChain(const CKeyID& seed_id) const;

    bool WatchedPubKey(const CKeyID& key_id, CPubKey& pubkey) const;
    bool IsWatchedScript(const CScript& script) const;
    /** Every script the held keys and scripts could stand for, invalid nestings included. */
    std::unordered_set<CScript, SaltedSipHasher> CandidateScripts() const;
    /** The watched scripts that IsMine does not accept. */
    std::unordered_set<CScript, SaltedSipHasher> UnownedWatchScripts() const;
    /** Erases the ten legacy record kinds through the batch; stops at the first failure. */
    bool EraseLegacyRecords(WalletBatch& batch) const;
    /**
     * Descriptor managers for the keys, HD chains and owned imports, and texts for the watched and
     * solvable scripts; the managers' records are written in one transaction. The legacy data is
     * left as it was. Empty when the wallet is locked or anything does not add up.
     */
    std::optional<MigrationData> MigrateToDescriptor() const;

private:
    /** Hashes the id's 20 bytes. */
    struct KeyIDHasher {
        SaltedSipHasher hasher;
        size_t operator()(const CKeyID& id) const { return hasher(std::span<const unsigned char>{id.begin(), id.end()}); }
    };

    std::map<CKeyID, std::pair<CPubKey, std::vector<unsigned char>>> m_encrypted_keys;
    /** Shorter scripts first, then bytewise: CScript's own order. */
    std::set<CScript> m_watch_scripts;
    std::map<CKeyID, CPubKey> m_watch_pubkeys;
    HdChain m_active_chain;
    std::unordered_map<CKeyID, HdChain, KeyIDHasher> m_inactive_chains;
    bool m_keys_verified{true};
    std::map<CKeyID, KeyMetadata> m_key_meta;
    std::map<CScriptID, KeyMetadata> m_script_meta;
};

/** Scripts, public keys and origins of a legacy manager, never its private keys. The manager outlives it. */
class LegacySigningProvider : public SigningProvider
{
public:
    explicit LegacySigningProvider(const LegacyDataSPKM& manager) : m_manager{manager} {}

    bool GetCScript(const CScriptID& script_id, CScript& script) const override { return m_manager.GetCScript(script_id, script); }
    bool HaveCScript(const CScriptID& script_id) const override { return m_manager.HaveCScript(script_id); }
    bool GetPubKey(const CKeyID& key_id, CPubKey& pubkey) const override { return m_manager.GetPubKey(key_id, pubkey); }
    bool GetKey(const CKeyID&, CKey&) const override { return false; }
    bool HaveKey(const CKeyID&) const override { return false; }
    bool GetKeyOrigin(const CKeyID& key_id, KeyOrigin& origin) const override { return m_manager.GetKeyOrigin(key_id, origin); }

private:
    const LegacyDataSPKM& m_manager;
};

/** The legacy ownership of script standing in ctx; with recurse, nested scripts are judged too. */
OwnershipLevel LegacyOwnership(const LegacyDataSPKM& manager, const CScript& script, ScriptContext ctx, bool recurse);

} // namespace wallet

#endif // ZELTAR_WALLET_SCRIPTPUBKEYMAN_H
