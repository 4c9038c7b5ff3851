// The wallet's records: every kind string, the byte layout of each record's key and value, and
// WalletBatch, through which the wallet and its key managers write, erase and read them, with the
// database transactions and their commit/abort listeners. Stored wallets depend on these bytes.
// A WalletBatch has no lock of its own and is used by one thread at a time; callers hold the
// wallet lock or their key manager's lock while they write.
#ifndef ZELTAR_WALLET_WALLETDB_H
#define ZELTAR_WALLET_WALLETDB_H

#include <addresstype.h>
#include <key.h>
#include <primitives/transaction.h>
#include <pubkey.h>
#include <script/descriptor.h>
#include <script/descriptor_cache.h>
#include <script/keyorigin.h>
#include <serialize.h>
#include <uint256.h>
#include <wallet/crypter.h>
#include <wallet/db.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

struct CBlockLocator;

namespace wallet {

class CWallet;
class CWalletTx;

/** The kind strings that open every record key. */
namespace DBKeys {
inline const std::string ACENTRY{"acentry"};
inline const std::string ACTIVEEXTERNALSPK{"activeexternalspk"};
inline const std::string ACTIVEINTERNALSPK{"activeinternalspk"};
inline const std::string BESTBLOCK_NOMERKLE{"bestblock_nomerkle"};
inline const std::string BESTBLOCK{"bestblock"};
inline const std::string CRYPTED_KEY{"ckey"};
inline const std::string CSCRIPT{"cscript"};
inline const std::string DEFAULTKEY{"defaultkey"};
inline const std::string DESTDATA{"destdata"};
inline const std::string FLAGS{"flags"};
inline const std::string HDCHAIN{"hdchain"};
inline const std::string KEYMETA{"keymeta"};
inline const std::string KEY{"key"};
inline const std::string LOCKED_UTXO{"lockedutxo"};
inline const std::string MASTER_KEY{"mkey"};
inline const std::string MINVERSION{"minversion"};
inline const std::string NAME{"name"};
inline const std::string OLD_KEY{"wkey"};
inline const std::string ORDERPOSNEXT{"orderposnext"};
inline const std::string POOL{"pool"};
inline const std::string PURPOSE{"purpose"};
inline const std::string SETTINGS{"settings"};
inline const std::string TX{"tx"};
/** The height from which blocks the unlock had to read again were pruned: read again before it goes. */
inline const std::string UNSCANNED_FROM{"unscannedfrom"};
inline const std::string VERSION{"version"};
inline const std::string WALLETDESCRIPTOR{"walletdescriptor"};
inline const std::string WALLETDESCRIPTORCACHE{"walletdescriptorcache"};
inline const std::string WALLETDESCRIPTORLHCACHE{"walletdescriptorlhcache"};
/** A block of a descriptor's positions with their output scripts and a digest; see wallet/stored_keys.h. */
inline const std::string WALLETDESCRIPTORSCRIPTS{"walletdescriptorscripts"};
inline const std::string WALLETDESCRIPTORCKEY{"walletdescriptorckey"};
inline const std::string WALLETDESCRIPTORKEY{"walletdescriptorkey"};
inline const std::string WATCHMETA{"watchmeta"};
inline const std::string WATCHS{"watchs"};
} // namespace DBKeys

/** The ten kinds only a legacy wallet holds; migration erases them. */
extern const std::unordered_set<std::string> LegacyRecordKinds;

/** Creation time and derivation origin of a legacy key or watched script ("keymeta", "watchmeta"). */
class KeyMetadata
{
public:
    static constexpr int32_t VERSION_BASIC{1};
    static constexpr int32_t VERSION_WITH_HDDATA{10};
    static constexpr int32_t VERSION_WITH_KEY_ORIGIN{12};
    static constexpr int32_t CURRENT_VERSION{VERSION_WITH_KEY_ORIGIN};

    int32_t nVersion{CURRENT_VERSION};
    int64_t nCreateTime{0};
    std::string hdKeypath;
    CKeyID hd_seed_id;
    KeyOrigin key_origin;
    bool has_key_origin{false};

    KeyMetadata() = default;
    explicit KeyMetadata(int64_t create_time) : nCreateTime{create_time} {}

    SERIALIZE_METHODS(KeyMetadata, obj)
    {
        READWRITE(obj.nVersion, obj.nCreateTime);
        if (obj.nVersion >= VERSION_WITH_HDDATA) READWRITE(obj.hdKeypath, obj.hd_seed_id);
        if (obj.nVersion >= VERSION_WITH_KEY_ORIGIN) READWRITE(obj.key_origin.fingerprint, obj.key_origin.path, obj.has_key_origin);
    }
};

/** A legacy HD chain ("hdchain"): version 1 has an external branch only. */
class HdChain
{
public:
    static constexpr int32_t VERSION_HD_BASE{1};
    static constexpr int32_t VERSION_HD_CHAIN_SPLIT{2};
    static constexpr int32_t CURRENT_VERSION{VERSION_HD_CHAIN_SPLIT};

    uint32_t nExternalChainCounter{0};
    uint32_t nInternalChainCounter{0};
    CKeyID seed_id;
    int32_t nVersion{CURRENT_VERSION};

    SERIALIZE_METHODS(HdChain, obj)
    {
        READWRITE(obj.nVersion, obj.nExternalChainCounter, obj.seed_id);
        if (obj.nVersion >= VERSION_HD_CHAIN_SPLIT) READWRITE(obj.nInternalChainCounter);
    }

    friend bool operator==(const HdChain&, const HdChain&) = default;
};

/** A descriptor as the wallet keeps it ("walletdescriptor"); the cache is stored in records of its own. */
class WalletDescriptor
{
public:
    std::shared_ptr<Descriptor> descriptor;
    uint256 id;
    int64_t creation_time{0};
    int32_t range_start{0};
    /** One past the last index whose scripts are derived and cached. */
    int32_t range_end{0};
    int32_t next_index{0};
    DescriptorCache cache;

    WalletDescriptor() = default;
    /** The id is computed from the descriptor. */
    WalletDescriptor(std::shared_ptr<Descriptor> descriptor, int64_t creation_time, int32_t range_start, int32_t range_end, int32_t next_index);

    /** The next index comes before the range in the record, though after it in memory. */
    template <typename Stream>
    void Serialize(Stream& s) const
    {
        ::Serialize(s, descriptor->ToString());
        ::Serialize(s, static_cast<uint64_t>(creation_time));
        ::Serialize(s, next_index);
        ::Serialize(s, range_start);
        ::Serialize(s, range_end);
    }

    /** A text that is not exactly one descriptor with a valid checksum is a StreamError. */
    template <typename Stream>
    void Unserialize(Stream& s)
    {
        std::string text;
        uint64_t time;
        ::Unserialize(s, text);
        ::Unserialize(s, time);
        ::Unserialize(s, next_index);
        ::Unserialize(s, range_start);
        ::Unserialize(s, range_end);
        creation_time = static_cast<int64_t>(time);
        SetDescriptorFromText(text);
    }

private:
    void SetDescriptorFromText(std::string_view text);
};

/** The outcome of a load; when results combine, the larger value wins. 2 is not used. */
enum class DBErrors : int32_t {
    OK = 0,
    RESCAN_REQUIRED = 1,
    SIGNER_SUPPORT_MISSING = 3,
    NONCRITICAL = 4,
    REQUIRES_NEWER_VERSION = 5,
    UNRECOGNIZED_DESCRIPTOR = 6,
    LOAD_REFUSED = 7,
    LEGACY_ENTRY_IN_DESCRIPTOR_WALLET = 8,
    MIGRATION_REQUIRED = 9,
    WALLET_CORRUPTED = 10,
    /** The integrity check the load ran failed: it outweighs whatever the records said. */
    FAILED_VERIFY = 11,
};

/** Callbacks bound to the open transaction: one runs when it commits, the other when it aborts. */
struct TxnListener {
    std::function<void()> after_commit;
    std::function<void()> after_abort;
};

/** The one writer of wallet records; lives for one unit of work. */
class WalletBatch
{
private:
    std::unique_ptr<DatabaseBatch> m_batch;
    /** Listeners of the transaction open on m_batch, in registration order. */
    std::vector<TxnListener> m_txn_listeners;

    template <typename K, typename T>
    bool WriteIC(const K& key, const T& value, bool overwrite = true)
    {
        return m_batch->Write(key, value, overwrite);
    }
    template <typename K>
    bool EraseIC(const K& key)
    {
        return m_batch->Erase(key);
    }
    bool ErasePrefixOf(const DataStream& prefix);

public:
    explicit WalletBatch(WalletDatabase& database) : m_batch{database.MakeBatch()} {}
    WalletBatch(const WalletBatch&) = delete;
    WalletBatch& operator=(const WalletBatch&) = delete;

    bool WriteNameRecord(const std::string& address, const std::string& label);
    bool EraseNameRecord(const std::string& address);
    bool WritePurposeRecord(const std::string& address, const std::string& purpose);
    bool ErasePurposeRecord(const std::string& address);

    /** True writes the "used" mark, false erases it. */
    bool WriteAddressUsedRecord(const CTxDestination& dest, bool used);
    bool WriteReceiveRequestRecord(const CTxDestination& dest, const std::string& id, const std::string& request);
    bool EraseReceiveRequestRecord(const CTxDestination& dest, const std::string& id);
    /** Every "destdata" record of the address, and of no address that merely starts with its text. */
    bool EraseAddressDataRecords(const CTxDestination& dest);

    bool WriteTxRecord(const CWalletTx& wtx);
    bool EraseTxRecord(const uint256& txid);
    bool WriteLockedCoinRecord(const COutPoint& output);
    bool EraseLockedCoinRecord(const COutPoint& output);
    bool WriteOrderPosNextRecord(int64_t order_pos_next);
    bool WriteUnscannedFromRecord(int32_t height);
    bool EraseUnscannedFromRecord();
    bool WriteVersionRecord(int32_t version);

    bool WriteWalletFlagsRecord(uint64_t flags);
    /** "bestblock" is always written empty; the answer is that of "bestblock_nomerkle". */
    bool WriteBestBlockRecords(const CBlockLocator& locator);
    /** From "bestblock" when it holds a hash, else from "bestblock_nomerkle". */
    bool ReadBestBlockRecord(CBlockLocator& locator);
    bool WriteActiveSpkmRecord(uint8_t type, const uint256& id, bool internal);
    bool EraseActiveSpkmRecord(uint8_t type, bool internal);

    bool WriteMasterKeyRecord(unsigned int id, const CMasterKey& master_key);
    bool EraseMasterKeyRecord(unsigned int id);
    bool HasMasterKeyRecords();

    bool WriteDescriptorRecord(const uint256& desc_id, const WalletDescriptor& descriptor);
    /** The descriptor, its plain and encrypted keys and its cache items; stops at the first failure. */
    bool EraseDescriptorRecords(const uint256& desc_id);
    /** Never replaces a stored key. */
    bool WriteDescriptorKeyRecord(const uint256& desc_id, const CPubKey& pubkey, const CPrivKey& privkey);
    /** Stores the encrypted key and removes the plain one; false when either step fails. */
    bool WriteCryptedDescriptorKeyRecord(const uint256& desc_id, const CPubKey& pubkey, const std::vector<unsigned char>& secret);
    bool WriteDescriptorParentCacheRecord(const CExtPubKey& xpub, const uint256& desc_id, uint32_t key_exp_index);
    bool WriteDescriptorDerivedCacheRecord(const CExtPubKey& xpub, const uint256& desc_id, uint32_t key_exp_index, uint32_t der_index);
    bool WriteDescriptorLastHardenedCacheRecord(const CExtPubKey& xpub, const uint256& desc_id, uint32_t key_exp_index);
    /** Stops at the first failed write; the records before it stay. */
    bool WriteDescriptorCacheRecords(const uint256& desc_id, const DescriptorCache& cache);
    bool WriteStoredKeysRecord(const uint256& desc_id, uint32_t block_index, const std::vector<unsigned char>& value);
    /** Erases the positions' extended keys under a parent, which follow from it; the parent's record is written again. */
    bool EraseDescriptorPositionKeyRecords(const uint256& desc_id, uint32_t key_exp_index, const CExtPubKey& parent);

    bool WriteKeyMetadataRecord(const KeyMetadata& meta, const CPubKey& pubkey, bool overwrite);
    /** Adds a checksum to a stored "ckey" that lacks one; the plain "key" is then erased. */
    bool WriteCryptedKeyRecord(const CPubKey& pubkey, const std::vector<unsigned char>& secret, const KeyMetadata& meta);
    /** One prefix erase per kind; stops at the first that fails. */
    bool EraseRecordsOfKinds(const std::unordered_set<std::string>& kinds);

    bool TxnBegin();
    /** On success runs every after_commit in order and drops the listeners; on failure keeps them. */
    bool TxnCommit();
    /** On success runs every after_abort in order and drops the listeners; on failure keeps them. */
    bool TxnAbort();
    bool HasActiveTxn() { return m_batch->HasActiveTxn(); }
    /** Only while a transaction is open. */
    void AddTxnListener(const TxnListener& listener);

    /**
     * Rebuilds a fresh wallet from the records, under its lock; the worst code of all records.
     * erased_old_records is set when an earlier build's records were converted and erased.
     */
    DBErrors LoadWalletRecords(CWallet* pwallet, std::vector<bilingual_str>* warnings = nullptr, bool* erased_old_records = nullptr);
};

/** Whether any legacy kind has a record; throws std::runtime_error when a cursor cannot be opened. */
bool HasLegacyKindRecords(DatabaseBatch& batch);
/** The same question on a fresh batch of the wallet's database. */
bool HasLegacyKindRecords(const CWallet& wallet);

/** Reads a "hdchain" value into the legacy data manager as its active chain, under the wallet lock. */
bool LoadHdChainRecord(CWallet* pwallet, DataStream& value, std::string& err);

/** Runs the work in one database transaction: committed when it answers true, rolled back otherwise. */
bool RunWithinTxn(WalletDatabase& database, std::string_view description, const std::function<bool(WalletBatch&)>& work);

} // namespace wallet

#endif // ZELTAR_WALLET_WALLETDB_H
