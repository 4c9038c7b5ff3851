// Record writers of WalletBatch, its transactions and RunWithinTxn, and the loader that rebuilds a
// wallet from the records; the "tx" record's value is the wallet transaction's own serializer.
#include <wallet/walletdb.h>

#include <chain.h>
#include <coins.h>
#include <common/system.h>
#include <hash.h>
#include <interfaces/chain.h>
#include <key_io.h>
#include <logging.h>
#include <script/signingprovider.h>
#include <util/check.h>
#include <util/keypath.h>
#include <util/thread.h>
#include <util/threadpool.h>
#include <wallet/record_snapshot.h>
#include <wallet/stored_keys.h>
#include <wallet/transaction.h>
#include <wallet/wallet.h>
#include <wallet/walletutil.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <utility>

namespace wallet {

const std::unordered_set<std::string> LegacyRecordKinds{
    DBKeys::CRYPTED_KEY, DBKeys::CSCRIPT, DBKeys::DEFAULTKEY, DBKeys::HDCHAIN, DBKeys::KEYMETA,
    DBKeys::KEY, DBKeys::OLD_KEY, DBKeys::POOL, DBKeys::WATCHMETA, DBKeys::WATCHS,
};

WalletDescriptor::WalletDescriptor(std::shared_ptr<Descriptor> descriptor_in, int64_t creation_time_in, int32_t range_start_in, int32_t range_end_in, int32_t next_index_in)
    : descriptor{std::move(descriptor_in)},
      id{DescriptorID(*descriptor)},
      creation_time{creation_time_in},
      range_start{range_start_in},
      range_end{range_end_in},
      next_index{next_index_in}
{
}

void WalletDescriptor::SetDescriptorFromText(std::string_view text)
{
    // The private keys a text could carry are not wanted here.
    FlatSigningProvider keys;
    std::string error;
    std::vector<std::unique_ptr<Descriptor>> parsed{ParseDescriptor(text, keys, error, /*require_checksum=*/true)};
    if (parsed.empty()) throw StreamError("Invalid descriptor: " + error);
    if (parsed.size() > 1) throw StreamError("Can't load a multipath descriptor from databases");
    descriptor = std::move(parsed.front());
    id = DescriptorID(*descriptor);
}

namespace {

/** The version field every stored locator carries; readers ignore it. */
constexpr int32_t LOCATOR_VERSION{70016};

/** A block locator as a record value: the fixed version, then the hashes. */
struct LocatorValue {
    const CBlockLocator& locator;
    template <typename Stream>
    void Serialize(Stream& s) const
    {
        ::Serialize(s, LOCATOR_VERSION);
        ::Serialize(s, locator.vHave);
    }
};
struct LocatorReader {
    CBlockLocator& locator;
    template <typename Stream>
    void Unserialize(Stream& s)
    {
        int32_t version;
        ::Unserialize(s, version);
        ::Unserialize(s, locator.vHave);
    }
};

/** The 74-byte extended key encoding, stored as a byte vector. */
std::vector<unsigned char> CacheValue(const CExtPubKey& xpub)
{
    std::vector<unsigned char> value(EXTKEY_SIZE);
    xpub.Encode(value.data());
    return value;
}

DataStream KindPrefix(const std::string& kind)
{
    DataStream prefix;
    prefix << kind;
    return prefix;
}

} // namespace

bool WalletBatch::ErasePrefixOf(const DataStream& prefix)
{
    return m_batch->ErasePrefix(std::span<const std::byte>{prefix.data(), prefix.size()});
}

bool WalletBatch::WriteNameRecord(const std::string& address, const std::string& label)
{
    return WriteIC(std::make_pair(DBKeys::NAME, address), label);
}

bool WalletBatch::EraseNameRecord(const std::string& address)
{
    return EraseIC(std::make_pair(DBKeys::NAME, address));
}

bool WalletBatch::WritePurposeRecord(const std::string& address, const std::string& purpose)
{
    return WriteIC(std::make_pair(DBKeys::PURPOSE, address), purpose);
}

bool WalletBatch::ErasePurposeRecord(const std::string& address)
{
    return EraseIC(std::make_pair(DBKeys::PURPOSE, address));
}

bool WalletBatch::WriteAddressUsedRecord(const CTxDestination& dest, bool used)
{
    const auto key{std::make_pair(DBKeys::DESTDATA, std::make_pair(EncodeDestination(dest), std::string{"used"}))};
    return used ? WriteIC(key, std::string{"1"}) : EraseIC(key);
}

bool WalletBatch::WriteReceiveRequestRecord(const CTxDestination& dest, const std::string& id, const std::string& request)
{
    return WriteIC(std::make_pair(DBKeys::DESTDATA, std::make_pair(EncodeDestination(dest), "rr" + id)), request);
}

bool WalletBatch::EraseReceiveRequestRecord(const CTxDestination& dest, const std::string& id)
{
    return EraseIC(std::make_pair(DBKeys::DESTDATA, std::make_pair(EncodeDestination(dest), "rr" + id)));
}

bool WalletBatch::EraseAddressDataRecords(const CTxDestination& dest)
{
    // The address text's own length byte keeps "abc" from matching "abcd".
    DataStream prefix{KindPrefix(DBKeys::DESTDATA)};
    prefix << EncodeDestination(dest);
    return ErasePrefixOf(prefix);
}

bool WalletBatch::WriteTxRecord(const CWalletTx& wtx)
{
    return WriteIC(std::make_pair(DBKeys::TX, wtx.GetHash().ToUint256()), wtx);
}

bool WalletBatch::EraseTxRecord(const uint256& txid)
{
    return EraseIC(std::make_pair(DBKeys::TX, txid));
}

bool WalletBatch::WriteLockedCoinRecord(const COutPoint& output)
{
    return WriteIC(std::make_pair(DBKeys::LOCKED_UTXO, std::make_pair(output.hash, output.n)), uint8_t{'1'});
}

bool WalletBatch::EraseLockedCoinRecord(const COutPoint& output)
{
    return EraseIC(std::make_pair(DBKeys::LOCKED_UTXO, std::make_pair(output.hash, output.n)));
}

bool WalletBatch::WriteOrderPosNextRecord(int64_t order_pos_next)
{
    return WriteIC(DBKeys::ORDERPOSNEXT, order_pos_next);
}

bool WalletBatch::WriteUnscannedFromRecord(int32_t height)
{
    return WriteIC(DBKeys::UNSCANNED_FROM, height);
}

bool WalletBatch::EraseUnscannedFromRecord()
{
    return EraseIC(DBKeys::UNSCANNED_FROM);
}

bool WalletBatch::WriteVersionRecord(int32_t version)
{
    return WriteIC(DBKeys::VERSION, version);
}

bool WalletBatch::WriteWalletFlagsRecord(uint64_t flags)
{
    return WriteIC(DBKeys::FLAGS, flags);
}

bool WalletBatch::WriteBestBlockRecords(const CBlockLocator& locator)
{
    const CBlockLocator empty;
    WriteIC(DBKeys::BESTBLOCK, LocatorValue{empty});
    return WriteIC(DBKeys::BESTBLOCK_NOMERKLE, LocatorValue{locator});
}

bool WalletBatch::ReadBestBlockRecord(CBlockLocator& locator)
{
    LocatorReader reader{locator};
    if (m_batch->Read(DBKeys::BESTBLOCK, reader) && !locator.vHave.empty()) return true;
    return m_batch->Read(DBKeys::BESTBLOCK_NOMERKLE, reader);
}

bool WalletBatch::WriteActiveSpkmRecord(uint8_t type, const uint256& id, bool internal)
{
    const std::string& kind{internal ? DBKeys::ACTIVEINTERNALSPK : DBKeys::ACTIVEEXTERNALSPK};
    return WriteIC(std::make_pair(kind, type), id);
}

bool WalletBatch::EraseActiveSpkmRecord(uint8_t type, bool internal)
{
    const std::string& kind{internal ? DBKeys::ACTIVEINTERNALSPK : DBKeys::ACTIVEEXTERNALSPK};
    return EraseIC(std::make_pair(kind, type));
}

bool WalletBatch::WriteMasterKeyRecord(unsigned int id, const CMasterKey& master_key)
{
    return WriteIC(std::make_pair(DBKeys::MASTER_KEY, id), master_key);
}

bool WalletBatch::EraseMasterKeyRecord(unsigned int id)
{
    return EraseIC(std::make_pair(DBKeys::MASTER_KEY, id));
}

bool WalletBatch::HasMasterKeyRecords()
{
    const DataStream prefix{KindPrefix(DBKeys::MASTER_KEY)};
    std::unique_ptr<DatabaseCursor> cursor{m_batch->GetNewPrefixCursor(std::span<const std::byte>{prefix.data(), prefix.size()})};
    if (!cursor) return false;
    DataStream key, value;
    return cursor->Next(key, value) == DatabaseCursor::Status::MORE;
}

bool WalletBatch::WriteDescriptorRecord(const uint256& desc_id, const WalletDescriptor& descriptor)
{
    return WriteIC(std::make_pair(DBKeys::WALLETDESCRIPTOR, desc_id), descriptor);
}

bool WalletBatch::EraseDescriptorRecords(const uint256& desc_id)
{
    if (!EraseIC(std::make_pair(DBKeys::WALLETDESCRIPTOR, desc_id))) return false;
    for (const std::string& kind : {DBKeys::WALLETDESCRIPTORKEY, DBKeys::WALLETDESCRIPTORCKEY, DBKeys::WALLETDESCRIPTORCACHE, DBKeys::WALLETDESCRIPTORLHCACHE,
                                    DBKeys::WALLETDESCRIPTORSCRIPTS}) {
        DataStream prefix{KindPrefix(kind)};
        prefix << desc_id;
        if (!ErasePrefixOf(prefix)) return false;
    }
    return true;
}

bool WalletBatch::WriteDescriptorKeyRecord(const uint256& desc_id, const CPubKey& pubkey, const CPrivKey& privkey)
{
    // The checksum's input holds the private key, so it stays in locked memory.
    CKeyingMaterial checksum_input(pubkey.begin(), pubkey.end());
    checksum_input.insert(checksum_input.end(), privkey.begin(), privkey.end());
    const uint256 checksum{Hash(checksum_input)};
    return WriteIC(std::make_pair(DBKeys::WALLETDESCRIPTORKEY, std::make_pair(desc_id, pubkey)), std::make_pair(privkey, checksum), false);
}

bool WalletBatch::WriteCryptedDescriptorKeyRecord(const uint256& desc_id, const CPubKey& pubkey, const std::vector<unsigned char>& secret)
{
    if (!WriteIC(std::make_pair(DBKeys::WALLETDESCRIPTORCKEY, std::make_pair(desc_id, pubkey)), secret, false)) return false;
    // A plain key left behind would sit in the file of a wallet that calls itself encrypted.
    return EraseIC(std::make_pair(DBKeys::WALLETDESCRIPTORKEY, std::make_pair(desc_id, pubkey)));
}

bool WalletBatch::WriteDescriptorParentCacheRecord(const CExtPubKey& xpub, const uint256& desc_id, uint32_t key_exp_index)
{
    return WriteIC(std::make_pair(DBKeys::WALLETDESCRIPTORCACHE, std::make_pair(desc_id, key_exp_index)), CacheValue(xpub));
}

bool WalletBatch::WriteDescriptorDerivedCacheRecord(const CExtPubKey& xpub, const uint256& desc_id, uint32_t key_exp_index, uint32_t der_index)
{
    return WriteIC(std::make_pair(DBKeys::WALLETDESCRIPTORCACHE, std::make_pair(std::make_pair(desc_id, key_exp_index), der_index)), CacheValue(xpub));
}

bool WalletBatch::WriteDescriptorLastHardenedCacheRecord(const CExtPubKey& xpub, const uint256& desc_id, uint32_t key_exp_index)
{
    return WriteIC(std::make_pair(DBKeys::WALLETDESCRIPTORLHCACHE, std::make_pair(desc_id, key_exp_index)), CacheValue(xpub));
}

bool WalletBatch::WriteStoredKeysRecord(const uint256& desc_id, uint32_t block_index, const std::vector<unsigned char>& value)
{
    return WriteIC(std::make_pair(DBKeys::WALLETDESCRIPTORSCRIPTS, std::make_pair(desc_id, block_index)), value);
}

bool WalletBatch::EraseDescriptorPositionKeyRecords(const uint256& desc_id, uint32_t key_exp_index, const CExtPubKey& parent)
{
    // The parent's key is the prefix of its positions' keys.
    DataStream prefix{KindPrefix(DBKeys::WALLETDESCRIPTORCACHE)};
    prefix << desc_id << key_exp_index;
    return ErasePrefixOf(prefix) && WriteDescriptorParentCacheRecord(parent, desc_id, key_exp_index);
}

namespace {
/** Orders indexes as their little-endian encodings in a record's key sort: by the lowest byte first. */
bool EncodedBefore(uint32_t a, uint32_t b)
{
    const auto reversed{[](uint32_t x) { return (x << 24) | ((x & 0xff00U) << 8) | ((x >> 8) & 0xff00U) | (x >> 24); }};
    return reversed(a) < reversed(b);
}
} // namespace

bool WalletBatch::WriteDescriptorCacheRecords(const uint256& desc_id, const DescriptorCache& cache)
{
    // Written in the order of their keys: the database then keeps the records in the order a load
    // reads them, instead of taking a table page for each one it reads.
    const ExtPubKeyMap& parents{cache.GetCachedParentExtPubKeys()};
    const auto& derived{cache.GetCachedDerivedExtPubKeys()};
    std::vector<uint32_t> key_exps;
    for (const auto& [key_exp_index, xpub] : parents) key_exps.push_back(key_exp_index);
    for (const auto& [key_exp_index, positions] : derived) {
        if (!parents.contains(key_exp_index)) key_exps.push_back(key_exp_index);
    }
    std::ranges::sort(key_exps, EncodedBefore);
    for (const uint32_t key_exp_index : key_exps) {
        if (const auto parent{parents.find(key_exp_index)}; parent != parents.end()) {
            if (!WriteDescriptorParentCacheRecord(parent->second, desc_id, key_exp_index)) return false;
        }
        const auto positions{derived.find(key_exp_index)};
        if (positions == derived.end()) continue;
        std::vector<std::pair<uint32_t, const CExtPubKey*>> ordered;
        ordered.reserve(positions->second.size());
        for (const auto& [der_index, xpub] : positions->second) ordered.emplace_back(der_index, &xpub);
        std::ranges::sort(ordered, EncodedBefore, &std::pair<uint32_t, const CExtPubKey*>::first);
        for (const auto& [der_index, xpub] : ordered) {
            if (!WriteDescriptorDerivedCacheRecord(*xpub, desc_id, key_exp_index, der_index)) return false;
        }
    }
    for (const auto& [key_exp_index, xpub] : cache.GetCachedLastHardenedExtPubKeys()) {
        if (!WriteDescriptorLastHardenedCacheRecord(xpub, desc_id, key_exp_index)) return false;
    }
    return true;
}

bool WalletBatch::WriteKeyMetadataRecord(const KeyMetadata& meta, const CPubKey& pubkey, bool overwrite)
{
    return WriteIC(std::make_pair(DBKeys::KEYMETA, pubkey), meta, overwrite);
}

bool WalletBatch::WriteCryptedKeyRecord(const CPubKey& pubkey, const std::vector<unsigned char>& secret, const KeyMetadata& meta)
{
    if (!WriteKeyMetadataRecord(meta, pubkey, true)) return false;
    const uint256 checksum{Hash(secret)};
    const auto key{std::make_pair(DBKeys::CRYPTED_KEY, pubkey)};
    if (!WriteIC(key, std::make_pair(secret, checksum), false)) {
        // An older record without a checksum: keep its secret, add the checksum.
        std::vector<unsigned char> stored_secret;
        if (!m_batch->Read(key, stored_secret)) return false;
        if (!WriteIC(key, std::make_pair(stored_secret, checksum), true)) return false;
    }
    // Legacy data sits in a read-only store that refuses every erase, so the result is not looked at.
    EraseIC(std::make_pair(DBKeys::KEY, pubkey));
    return true;
}

bool WalletBatch::EraseRecordsOfKinds(const std::unordered_set<std::string>& kinds)
{
    for (const std::string& kind : kinds) {
        if (!ErasePrefixOf(KindPrefix(kind))) return false;
    }
    return true;
}

bool WalletBatch::TxnBegin()
{
    return m_batch->TxnBegin();
}

bool WalletBatch::TxnCommit()
{
    if (!m_batch->TxnCommit()) return false;
    for (const TxnListener& listener : m_txn_listeners) listener.after_commit();
    m_txn_listeners.clear();
    return true;
}

bool WalletBatch::TxnAbort()
{
    if (!m_batch->TxnAbort()) return false;
    for (const TxnListener& listener : m_txn_listeners) listener.after_abort();
    m_txn_listeners.clear();
    return true;
}

void WalletBatch::AddTxnListener(const TxnListener& listener)
{
    Assert(m_batch->HasActiveTxn());
    m_txn_listeners.push_back(listener);
}

bool HasLegacyKindRecords(DatabaseBatch& batch)
{
    for (const std::string& kind : LegacyRecordKinds) {
        const DataStream prefix{KindPrefix(kind)};
        std::unique_ptr<DatabaseCursor> cursor{batch.GetNewPrefixCursor(std::span<const std::byte>{prefix.data(), prefix.size()})};
        if (!cursor) throw std::runtime_error(tinyformat::FormatToString("Error getting database cursor for '%s' records", kind));
        DataStream key, value;
        if (cursor->Next(key, value) != DatabaseCursor::Status::DONE) return true;
    }
    return false;
}

bool HasLegacyKindRecords(const CWallet& wallet)
{
    const std::unique_ptr<DatabaseBatch> batch{wallet.Database().MakeBatch()};
    return HasLegacyKindRecords(*batch);
}

bool LoadHdChainRecord(CWallet* pwallet, DataStream& value, std::string& err)
{
    std::lock_guard lock{pwallet->cs_wallet};
    try {
        HdChain chain;
        value >> chain;
        CHECK_NONFATAL(pwallet->EnsureLegacyDataManager())->LoadActiveChain(chain);
    } catch (const std::exception& e) {
        if (err.empty()) err = e.what();
        return false;
    }
    return true;
}

bool RunWithinTxn(WalletDatabase& database, std::string_view description, const std::function<bool(WalletBatch&)>& work)
{
    WalletBatch batch{database};
    if (!batch.TxnBegin()) {
        LogDebug(KXLog::WALLETDB, "Error: cannot create db txn for %s\n", description);
        return false;
    }
    if (!work(batch)) {
        LogDebug(KXLog::WALLETDB, "Error: %s failed\n", description);
        batch.TxnAbort();
        return false;
    }
    if (!batch.TxnCommit()) {
        LogDebug(KXLog::WALLETDB, "Error: cannot commit db txn for %s\n", description);
        // Left open, the transaction would hold the write lock until the batch goes, and its
        // rollback then would not tell the listeners; abort it here so they hear of it.
        batch.TxnAbort();
        return false;
    }
    return true;
}

namespace {

/** The client version this build writes into "version". */
constexpr int32_t CLIENT_VERSION_RECORD{302};

struct RecordGroupResult {
    DBErrors m_code{DBErrors::OK};
    uint32_t m_count{0};
};

/** The key stream stands just after the kind string. */
using RecordLoader = std::function<DBErrors(CWallet* pwallet, DataStream& key, DataStream& value, std::string& err)>;

DBErrors Worst(DBErrors a, DBErrors b) { return std::max(a, b); }

/** Records read between two looks at whether the node is stopping. */
constexpr uint32_t SHUTDOWN_CHECK_INTERVAL{4096};

/** A stopping node gives up a long load; the wallet file is left as it was and loads whole next time. */
bool LoadInterrupted(const CWallet* pwallet) { return pwallet->IsShuttingDown(); }

// Catches nothing: an exception from the cursor or a loader ends the whole load.
RecordGroupResult LoadRecordGroup(CWallet* pwallet, DatabaseBatch& batch, const std::string& kind, const DataStream& prefix, const RecordLoader& load_record)
{
    RecordGroupResult result;
    if (LoadInterrupted(pwallet)) {
        result.m_code = DBErrors::LOAD_REFUSED;
        return result;
    }
    std::unique_ptr<DatabaseCursor> cursor{batch.GetNewPrefixCursor(std::span<const std::byte>{prefix.data(), prefix.size()})};
    if (!cursor) {
        pwallet->WalletLogPrintf("Error getting database cursor for '%s' records\n", kind);
        result.m_code = DBErrors::WALLET_CORRUPTED;
        return result;
    }
    while (true) {
        DataStream key, value;
        const DatabaseCursor::Status status{cursor->Next(key, value)};
        if (status == DatabaseCursor::Status::DONE) break;
        if (status == DatabaseCursor::Status::FAIL) {
            pwallet->WalletLogPrintf("Error reading next '%s' record for wallet database\n", kind);
            result.m_code = DBErrors::WALLET_CORRUPTED;
            break;
        }
        std::string read_kind;
        key >> read_kind;
        CHECK_NONFATAL(read_kind == kind);
        std::string err;
        const DBErrors code{load_record(pwallet, key, value, err)};
        if (code != DBErrors::OK) pwallet->WalletLogPrintf("%s\n", err);
        result.m_code = Worst(result.m_code, code);
        ++result.m_count;
        if (result.m_count % SHUTDOWN_CHECK_INTERVAL == 0 && LoadInterrupted(pwallet)) {
            result.m_code = Worst(result.m_code, DBErrors::LOAD_REFUSED);
            break;
        }
    }
    return result;
}

RecordGroupResult LoadRecordGroup(CWallet* pwallet, DatabaseBatch& batch, const std::string& kind, const RecordLoader& load_record)
{
    return LoadRecordGroup(pwallet, batch, kind, KindPrefix(kind), load_record);
}

DataStream DescriptorPrefix(const std::string& kind, const uint256& id)
{
    DataStream prefix{KindPrefix(kind)};
    prefix << id;
    return prefix;
}

/**
 * A value shorter than one encoding fails as a stream that ends early; bytes after it are ignored.
 * The key is not checked to be on the curve: the caller does that where it matters.
 */
CExtPubKey ReadCacheValue(DataStream& value)
{
    std::vector<unsigned char> bytes;
    value >> bytes;
    DataStream encoded{bytes};
    std::array<std::byte, EXTKEY_SIZE> code;
    encoded.read(code);
    CExtPubKey xpub;
    xpub.DecodeUnchecked(reinterpret_cast<const unsigned char*>(code.data()));
    return xpub;
}

const std::string CACHE_KEY_CORRUPT{"Error reading wallet database: descriptor cache key corrupt"};

struct DescriptorStats {
    uint32_t descriptors{0};
    uint32_t plain_keys{0};
    uint32_t encrypted_keys{0};
};

/** What the load set right in records that contradict the rest of the file: warnings, and the descriptors to write again. */
struct RecordNotices {
    std::vector<std::string> warnings;
    std::vector<uint256> rewrite_descriptors;
};

/** The HD chains that key metadata names, by seed id; the active one is among them when named. */
using HdChainMap = std::map<CKeyID, HdChain>;

/** Raises the counters of the chain the metadata's path lies on; the metadata itself is already stored. */
DBErrors AddToHdChain(HdChainMap& chains, const KeyMetadata& meta, std::string& err)
{
    if (meta.nVersion < KeyMetadata::VERSION_WITH_HDDATA || meta.hd_seed_id.IsNull() || meta.hdKeypath.empty()) return DBErrors::OK;
    bool internal{false};
    uint32_t index{0};
    if (meta.hdKeypath != "s" && meta.hdKeypath != "m") {
        std::vector<uint32_t> path;
        if (meta.has_key_origin) {
            path = meta.key_origin.path;
        } else if (!ParseKeyPath(meta.hdKeypath, path)) {
            err = "Error reading wallet database: keymeta with invalid HD keypath";
            return DBErrors::NONCRITICAL;
        }
        if (path.size() != 3) {
            err = "Error reading wallet database: keymeta found with unexpected path";
            return DBErrors::NONCRITICAL;
        }
        if (path[0] != HARDENED_KEY_BIT) {
            err = tinyformat::FormatToString("Unexpected path index of 0x%08x (expected 0x80000000) for the element at index 0", path[0]);
            return DBErrors::NONCRITICAL;
        }
        if (path[1] != HARDENED_KEY_BIT && path[1] != (HARDENED_KEY_BIT | 1)) {
            err = tinyformat::FormatToString("Unexpected path index of 0x%08x (expected 0x80000000 or 0x80000001) for the element at index 1", path[1]);
            return DBErrors::NONCRITICAL;
        }
        if ((path[2] & HARDENED_KEY_BIT) == 0) {
            err = tinyformat::FormatToString("Unexpected path index of 0x%08x (expected to be greater than or equal to 0x80000000)", path[2]);
            return DBErrors::NONCRITICAL;
        }
        internal = path[1] == (HARDENED_KEY_BIT | 1);
        index = path[2] & ~HARDENED_KEY_BIT;
    }
    auto [it, added]{chains.try_emplace(meta.hd_seed_id)};
    HdChain& chain{it->second};
    if (added) {
        chain.nVersion = HdChain::VERSION_HD_BASE;
        chain.seed_id = meta.hd_seed_id;
    }
    if (internal) {
        chain.nVersion = HdChain::VERSION_HD_CHAIN_SPLIT;
        chain.nInternalChainCounter = std::max(chain.nInternalChainCounter, index + 1);
    } else {
        chain.nExternalChainCounter = std::max(chain.nExternalChainCounter, index + 1);
    }
    return DBErrors::OK;
}

using LegacyKeyLoad = std::function<DBErrors(LegacyDataSPKM& spk_man, const CPubKey& pubkey, DataStream& value, std::string& err)>;

/** The two key kinds retake the wallet lock, check the key's public key, and catch what they throw. */
RecordLoader LegacyKeyLoader(LegacyKeyLoad load)
{
    return [load = std::move(load)](CWallet* wallet, DataStream& key, DataStream& value, std::string& err) {
        std::lock_guard lock{wallet->cs_wallet};
        try {
            CPubKey pubkey;
            key >> pubkey;
            if (!pubkey.IsValid()) {
                err = "Error reading wallet database: CPubKey corrupt";
                return DBErrors::WALLET_CORRUPTED;
            }
            return load(*CHECK_NONFATAL(wallet->EnsureLegacyDataManager()), pubkey, value, err);
        } catch (const std::exception& e) {
            if (err.empty()) err = e.what();
            return DBErrors::WALLET_CORRUPTED;
        }
    };
}

DBErrors LoadLegacyWalletRecords(CWallet* pwallet, DatabaseBatch& batch, int last_client)
{
    (void)last_client;
    // Only the read-only reader of legacy files may bring legacy key data into a wallet.
    if (pwallet->Database().Format() != "bdb_ro" && HasLegacyKindRecords(batch)) {
        pwallet->WalletLogPrintf("Error reading wallet database: legacy record in a database that is not a legacy wallet file\n");
        return DBErrors::WALLET_CORRUPTED;
    }

    const RecordGroupResult hd_chain{LoadRecordGroup(pwallet, batch, DBKeys::HDCHAIN,
        [](CWallet* wallet, DataStream&, DataStream& value, std::string& err) {
            return LoadHdChainRecord(wallet, value, err) ? DBErrors::OK : DBErrors::WALLET_CORRUPTED;
        })};

    const RecordGroupResult plain_keys{LoadRecordGroup(pwallet, batch, DBKeys::KEY,
        LegacyKeyLoader([](LegacyDataSPKM& spk_man, const CPubKey& pubkey, DataStream& value, std::string& err) {
            CPrivKey privkey;
            value >> privkey;
            uint256 checksum;
            try {
                value >> checksum;
            } catch (const std::ios_base::failure&) {
                // Records older than the checksum end after the private key.
                checksum.SetNull();
            }
            bool checked{false};
            if (!checksum.IsNull()) {
                CKeyingMaterial checksum_input(pubkey.begin(), pubkey.end());
                checksum_input.insert(checksum_input.end(), privkey.begin(), privkey.end());
                if (Hash(checksum_input) != checksum) {
                    err = "Error reading wallet database: CPubKey/CPrivKey corrupt";
                    return DBErrors::WALLET_CORRUPTED;
                }
                checked = true;
            }
            CKey plain_key;
            if (!plain_key.Load(privkey, pubkey, /*skip_check=*/checked)) {
                err = "Error reading wallet database: CPrivKey corrupt";
                return DBErrors::WALLET_CORRUPTED;
            }
            if (!spk_man.LoadKey(plain_key, pubkey)) {
                err = "Error reading wallet database: LegacyDataSPKM::LoadKey failed";
                return DBErrors::WALLET_CORRUPTED;
            }
            return DBErrors::OK;
        }))};

    const RecordGroupResult encrypted_keys{LoadRecordGroup(pwallet, batch, DBKeys::CRYPTED_KEY,
        LegacyKeyLoader([](LegacyDataSPKM& spk_man, const CPubKey& pubkey, DataStream& value, std::string& err) {
            std::vector<unsigned char> secret;
            value >> secret;
            bool checksum_valid{false};
            if (!value.empty()) {
                uint256 checksum;
                value >> checksum;
                if (Hash(secret) != checksum) {
                    err = "Error reading wallet database: Encrypted key corrupt";
                    return DBErrors::WALLET_CORRUPTED;
                }
                checksum_valid = true;
            }
            if (!spk_man.LoadCryptedKey(pubkey, secret, checksum_valid)) {
                err = "Error reading wallet database: LegacyDataSPKM::LoadCryptedKey failed";
                return DBErrors::WALLET_CORRUPTED;
            }
            return DBErrors::OK;
        }))};

    const RecordGroupResult scripts{LoadRecordGroup(pwallet, batch, DBKeys::CSCRIPT,
        [](CWallet* wallet, DataStream& key, DataStream& value, std::string& err) {
            uint160 script_id;
            key >> script_id;
            CScript script;
            value >> script;
            if (!CHECK_NONFATAL(wallet->EnsureLegacyDataManager())->LoadCScript(script)) {
                err = "Error reading wallet database: LegacyDataSPKM::LoadCScript failed";
                return DBErrors::NONCRITICAL;
            }
            return DBErrors::OK;
        })};

    HdChainMap hd_chains;
    const RecordGroupResult key_meta{LoadRecordGroup(pwallet, batch, DBKeys::KEYMETA,
        [&hd_chains](CWallet* wallet, DataStream& key, DataStream& value, std::string& err) {
            CPubKey pubkey;
            key >> pubkey;
            KeyMetadata meta;
            value >> meta;
            CHECK_NONFATAL(wallet->EnsureLegacyDataManager())->LoadKeyMeta(pubkey.GetID(), meta);
            return AddToHdChain(hd_chains, meta, err);
        })};

    DBErrors code{Worst(Worst(hd_chain.m_code, plain_keys.m_code), Worst(Worst(encrypted_keys.m_code, scripts.m_code), key_meta.m_code))};
    if (!hd_chains.empty()) {
        LegacyDataSPKM* spk_man{pwallet->LegacyDataManager()};
        if (!spk_man) {
            pwallet->WalletLogPrintf("Inactive HD Chains found but no Legacy ScriptPubKeyMan\n");
            code = DBErrors::WALLET_CORRUPTED;
        } else {
            const CKeyID active_seed{spk_man->ActiveChain().seed_id};
            for (const auto& [seed_id, chain] : hd_chains) {
                if (seed_id != active_seed) spk_man->AddInactiveChain(chain);
            }
        }
    }

    const RecordGroupResult watched{LoadRecordGroup(pwallet, batch, DBKeys::WATCHS,
        [](CWallet* wallet, DataStream& key, DataStream& value, std::string&) {
            CScript script;
            key >> script;
            uint8_t mark;
            value >> mark;
            if (mark == '1') CHECK_NONFATAL(wallet->EnsureLegacyDataManager())->LoadWatchScript(script);
            return DBErrors::OK;
        })};

    const RecordGroupResult watch_meta{LoadRecordGroup(pwallet, batch, DBKeys::WATCHMETA,
        [](CWallet* wallet, DataStream& key, DataStream& value, std::string&) {
            CScript script;
            key >> script;
            KeyMetadata meta;
            value >> meta;
            CHECK_NONFATAL(wallet->EnsureLegacyDataManager())->LoadScriptMeta(CScriptID{script}, meta);
            return DBErrors::OK;
        })};

    const RecordGroupResult default_key{LoadRecordGroup(pwallet, batch, DBKeys::DEFAULTKEY,
        [](CWallet*, DataStream&, DataStream& value, std::string& err) {
            CPubKey pubkey;
            try {
                value >> pubkey;
            } catch (const std::exception& e) {
                err = e.what();
                return DBErrors::WALLET_CORRUPTED;
            }
            if (!pubkey.IsValid()) {
                err = "Error reading wallet database: Default Key corrupt";
                return DBErrors::WALLET_CORRUPTED;
            }
            return DBErrors::OK;
        })};

    const RecordGroupResult old_keys{LoadRecordGroup(pwallet, batch, DBKeys::OLD_KEY,
        [](CWallet*, DataStream&, DataStream&, std::string& err) {
            err = "Found unsupported 'wkey' record, try loading with version 0.18";
            return DBErrors::LOAD_REFUSED;
        })};

    code = Worst(code, Worst(Worst(watched.m_code, watch_meta.m_code), Worst(default_key.m_code, old_keys.m_code)));
    if (code <= DBErrors::NONCRITICAL) {
        pwallet->WalletLogPrintf("Legacy Wallet Keys: %u plaintext, %u encrypted, %u w/ metadata, %u total.\n",
                                 plain_keys.m_count, encrypted_keys.m_count, key_meta.m_count, plain_keys.m_count + encrypted_keys.m_count);
    }
    return code;
}

DBErrors LoadDescriptorWalletRecords(CWallet* loading_wallet, DatabaseBatch& batch, int last_client, DescriptorStats& stats, ThreadPool* pool,
                                     StoredKeysProgress& progress, std::vector<DescriptorScriptPubKeyMan*>& expanding, RecordNotices& notices)
{
    const RecordGroupResult result{LoadRecordGroup(loading_wallet, batch, DBKeys::WALLETDESCRIPTOR,
        [&batch, last_client, &stats, pool, &progress, &expanding, &notices](CWallet* pwallet, DataStream& desc_key, DataStream& desc_value, std::string& desc_err) {
            uint256 id;
            desc_key >> id;
            WalletDescriptor desc;
            try {
                desc_value >> desc;
            } catch (const StreamError& e) {
                desc_err = tinyformat::FormatToString("Error: Unrecognized descriptor found in wallet %s. ", pwallet->m_name);
                desc_err += last_client > CLIENT_VERSION_RECORD ? "The wallet might have been created on a newer version. "
                                                           : "The database might be corrupted or the software version is not compatible with one of your wallet descriptors. ";
                desc_err += "Please try running the latest software version";
                desc_err = tinyformat::FormatToString("%s\nDetails: %s", desc_err, e.what());
                return DBErrors::UNRECOGNIZED_DESCRIPTOR;
            }
            // Derivation takes the indexes as child numbers: a negative one would be a hardened step.
            // No import or top-up makes a range wider than the range limit plus the largest key pool.
            if (desc.range_start < 0 || desc.next_index < 0 || desc.range_end < desc.range_start ||
                int64_t{desc.range_end} - desc.range_start > DESCRIPTOR_RANGE_LIMIT + MAX_KEYPOOL_SIZE) {
                desc_err = "Error reading wallet database: descriptor range corrupt";
                return DBErrors::WALLET_CORRUPTED;
            }
            DescriptorCache cache;
            const RecordGroupResult parent_and_derived{LoadRecordGroup(pwallet, batch, DBKeys::WALLETDESCRIPTORCACHE, DescriptorPrefix(DBKeys::WALLETDESCRIPTORCACHE, id),
                [&cache](CWallet*, DataStream& key, DataStream& value, std::string&) {
                    uint256 desc_id;
                    uint32_t key_exp_index;
                    key >> desc_id >> key_exp_index;
                    std::optional<uint32_t> der_index;
                    try {
                        uint32_t index;
                        key >> index;
                        der_index = index;
                    } catch (...) {
                    }
                    CExtPubKey xpub;
                    try {
                        xpub = ReadCacheValue(value);
                    } catch (const std::ios_base::failure&) {
                        // Kept as an invalid key: the descriptor's load takes it as a damaged one.
                    }
                    // A damaged key is dropped by the descriptor's load, which derives it again or leaves its positions out.
                    if (der_index) {
                        cache.CacheDerivedExtPubKey(key_exp_index, *der_index, xpub);
                    } else {
                        cache.CacheParentExtPubKey(key_exp_index, xpub);
                    }
                    return DBErrors::OK;
                })};
            // Positions' keys without a parent are all there is to derive from: they take the full check.
            const ExtPubKeyMap& parents{cache.GetCachedParentExtPubKeys()};
            DBErrors positions_code{DBErrors::OK};
            for (const auto& [key_exp_index, positions] : cache.GetCachedDerivedExtPubKeys()) {
                if (parents.contains(key_exp_index)) continue;
                for (const auto& [pos, xpub] : positions) {
                    if (!xpub.pubkey.IsFullyValid()) positions_code = DBErrors::WALLET_CORRUPTED;
                }
            }
            const RecordGroupResult last_hardened{LoadRecordGroup(pwallet, batch, DBKeys::WALLETDESCRIPTORLHCACHE, DescriptorPrefix(DBKeys::WALLETDESCRIPTORLHCACHE, id),
                [&cache](CWallet*, DataStream& key, DataStream& value, std::string&) {
                    uint256 desc_id;
                    uint32_t key_exp_index;
                    key >> desc_id >> key_exp_index;
                    CExtPubKey xpub;
                    try {
                        xpub = ReadCacheValue(value);
                    } catch (const std::ios_base::failure&) {
                    }
                    cache.CacheLastHardenedExtPubKey(key_exp_index, xpub);
                    return DBErrors::OK;
                })};
            // A group whose records did not all read refuses the load.
            const DBErrors cache_code{Worst(parent_and_derived.m_code, last_hardened.m_code)};
            if (cache_code != DBErrors::OK) return cache_code;
            // An earlier build kept the keys of positions under a parent; they follow from it.
            bool drop_position_records{false};
            for (const auto& [key_exp_index, positions] : cache.GetCachedDerivedExtPubKeys()) {
                if (parents.contains(key_exp_index) && !positions.empty()) drop_position_records = true;
            }
            std::vector<std::pair<uint32_t, std::vector<unsigned char>>> stored_blocks;
            const RecordGroupResult blocks{LoadRecordGroup(pwallet, batch, DBKeys::WALLETDESCRIPTORSCRIPTS, DescriptorPrefix(DBKeys::WALLETDESCRIPTORSCRIPTS, id),
                [&stored_blocks](CWallet*, DataStream& key, DataStream& value, std::string&) {
                    uint256 desc_id;
                    uint32_t block_index;
                    std::vector<unsigned char> block;
                    try {
                        key >> desc_id >> block_index;
                        value >> block;
                    } catch (const std::ios_base::failure&) {
                        // A block that does not read is derived again like a missing one.
                        return DBErrors::OK;
                    }
                    stored_blocks.emplace_back(block_index, std::move(block));
                    return DBErrors::OK;
                })};
            if (blocks.m_code != DBErrors::OK) return blocks.m_code;
            // A file with the positions' blocks checks those keys against them; without, one off the
            // curve refuses the load.
            if (positions_code != DBErrors::OK && stored_blocks.empty()) {
                pwallet->WalletLogPrintf("%s\n", CACHE_KEY_CORRUPT);
                return positions_code;
            }
            // The file's own keys show where the range began; the range is attached from there.
            if (const std::optional<int32_t> lowest{LowestStoredPositionBelow(id, cache, stored_blocks, desc.range_start)}) {
                const std::string message{tinyformat::FormatToString(
                    "The range start %d of descriptor %s lies above position %d, which the wallet holds keys for: it was lowered back to %d",
                    desc.range_start, desc.descriptor->ToString(), *lowest, *lowest)};
                pwallet->WalletLogPrintf("Warning: %s\n", message);
                notices.warnings.push_back(message);
                notices.rewrite_descriptors.push_back(id);
                desc.range_start = *lowest;
            }
            DescriptorScriptPubKeyMan& spk_man{pwallet->AttachStoredDescriptor(id, desc)};
            if (spk_man.Id() != id) {
                desc_err = "The descriptor ID calculated by the wallet differs from the one in DB";
                return DBErrors::WALLET_CORRUPTED;
            }
            auto* manager{&spk_man};
            const RecordGroupResult plain{LoadRecordGroup(pwallet, batch, DBKeys::WALLETDESCRIPTORKEY, DescriptorPrefix(DBKeys::WALLETDESCRIPTORKEY, id),
                [manager](CWallet*, DataStream& key, DataStream& value, std::string& err) {
                    uint256 desc_id;
                    CPubKey pubkey;
                    key >> desc_id >> pubkey;
                    if (!pubkey.IsValid()) {
                        err = "Error reading wallet database: descriptor unencrypted key CPubKey corrupt";
                        return DBErrors::WALLET_CORRUPTED;
                    }
                    CPrivKey privkey;
                    uint256 checksum;
                    value >> privkey >> checksum;
                    CKeyingMaterial checksum_input(pubkey.begin(), pubkey.end());
                    checksum_input.insert(checksum_input.end(), privkey.begin(), privkey.end());
                    if (Hash(checksum_input) != checksum) {
                        err = "Error reading wallet database: descriptor unencrypted key CPubKey/CPrivKey corrupt";
                        return DBErrors::WALLET_CORRUPTED;
                    }
                    // The checksum vouches for the pair, so the signing test is skipped.
                    CKey plain_key;
                    if (!plain_key.Load(privkey, pubkey, /*skip_check=*/true)) {
                        err = "Error reading wallet database: descriptor unencrypted key CPrivKey corrupt";
                        return DBErrors::WALLET_CORRUPTED;
                    }
                    manager->LoadPlainKey(pubkey.GetID(), plain_key);
                    return DBErrors::OK;
                })};
            const RecordGroupResult encrypted{LoadRecordGroup(pwallet, batch, DBKeys::WALLETDESCRIPTORCKEY, DescriptorPrefix(DBKeys::WALLETDESCRIPTORCKEY, id),
                [manager](CWallet*, DataStream& key, DataStream& value, std::string& err) {
                    uint256 desc_id;
                    CPubKey pubkey;
                    key >> desc_id >> pubkey;
                    if (!pubkey.IsValid()) {
                        err = "Error reading wallet database: descriptor encrypted key CPubKey corrupt";
                        return DBErrors::WALLET_CORRUPTED;
                    }
                    std::vector<unsigned char> secret;
                    value >> secret;
                    // Refused once plain keys are held; the load goes on either way.
                    manager->LoadEncryptedKey(pubkey.GetID(), pubkey, secret);
                    return DBErrors::OK;
                })};
            stats.plain_keys += plain.m_count;
            stats.encrypted_keys += encrypted.m_count;
            // The range is taken while the next records are read; the load waits for it before it
            // needs it. The keys came first: a parent is checked against the private keys it follows from.
            manager->BeginLoadCache(std::move(cache), std::move(stored_blocks), drop_position_records, pool, &progress);
            expanding.push_back(manager);
            return Worst(plain.m_code, encrypted.m_code);
        })};
    stats.descriptors = result.m_count;
    return result.m_code;
}

/** Serialized strings in key order: the shorter first, then by bytes. */
bool KeyStringBefore(const std::string& a, const std::string& b)
{
    return a.size() != b.size() ? a.size() < b.size() : a < b;
}

DBErrors LoadAddressBookRecords(CWallet* loading_wallet, DatabaseBatch& batch)
{
    // An address's purpose record comes in the order of its name record: the entry the name found
    // is met again without decoding the address and looking it up a second time.
    std::vector<std::pair<std::string, AddressBookEntry*>> named;
    const RecordGroupResult names{LoadRecordGroup(loading_wallet, batch, DBKeys::NAME,
        [&named](CWallet* pwallet, DataStream& key, DataStream& value, std::string&) {
            std::string address, label;
            key >> address;
            value >> label;
            AddressBookEntry& entry{pwallet->m_address_book[DecodeDestination(address)]};
            entry.m_label = label;
            named.emplace_back(std::move(address), &entry);
            return DBErrors::OK;
        })};
    size_t next_named{0};
    const RecordGroupResult purposes{LoadRecordGroup(loading_wallet, batch, DBKeys::PURPOSE,
        [&named, &next_named](CWallet* pwallet, DataStream& key, DataStream& value, std::string&) {
            std::string address, purpose_text;
            key >> address;
            value >> purpose_text;
            const std::optional<AddressPurpose> purpose{PurposeFromText(purpose_text)};
            if (!purpose) pwallet->WalletLogPrintf("Warning: nonstandard purpose string '%s' for address '%s'\n", purpose_text, address);
            while (next_named < named.size() && KeyStringBefore(named[next_named].first, address)) ++next_named;
            const bool was_named{next_named < named.size() && named[next_named].first == address};
            (was_named ? *named[next_named].second : pwallet->m_address_book[DecodeDestination(address)]).m_purpose = purpose;
            return DBErrors::OK;
        })};
    const RecordGroupResult data{LoadRecordGroup(loading_wallet, batch, DBKeys::DESTDATA,
        [](CWallet* pwallet, DataStream& key, DataStream& value, std::string&) {
            std::string address, data_key, data_text;
            key >> address >> data_key;
            value >> data_text;
            const CTxDestination dest{DecodeDestination(address)};
            if (data_key == "used") {
                pwallet->LoadUsedFlag(dest);
            } else if (data_key.starts_with("rr")) {
                pwallet->LoadReceiveRequest(dest, data_key.substr(2), data_text);
            }
            return DBErrors::OK;
        })};
    return Worst(names.m_code, Worst(purposes.m_code, data.m_code));
}

DBErrors LoadActiveSPKMs(CWallet* loading_wallet, DatabaseBatch& batch, RecordNotices& notices)
{
    std::set<std::pair<OutputType, bool>> seen;
    DBErrors code{DBErrors::OK};
    for (const bool internal : {false, true}) {
        const std::string& kind{internal ? DBKeys::ACTIVEINTERNALSPK : DBKeys::ACTIVEEXTERNALSPK};
        const RecordGroupResult result{LoadRecordGroup(loading_wallet, batch, kind,
            [&seen, &notices, internal](CWallet* pwallet, DataStream& key, DataStream& value, std::string& err) {
                uint8_t type;
                uint256 id;
                key >> type;
                value >> id;
                // Activation is for descriptor managers only; a legacy wallet holding it is damaged.
                if (!pwallet->IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS)) {
                    err = "Error reading wallet database: active ScriptPubKeyMan record in a non-descriptor wallet";
                    return DBErrors::WALLET_CORRUPTED;
                }
                if (type > static_cast<uint8_t>(OutputType::BECH32M)) {
                    err = tinyformat::FormatToString("Error reading wallet database: active ScriptPubKeyMan record with an unknown output type %u", type);
                    return DBErrors::WALLET_CORRUPTED;
                }
                const OutputType output_type{static_cast<OutputType>(type)};
                if (!seen.emplace(output_type, internal).second) {
                    err = "Multiple ScriptpubKeyMans specified for a single type";
                    return DBErrors::WALLET_CORRUPTED;
                }
                // A range hands out addresses of its own type only: a record naming another is damaged.
                const auto* manager{dynamic_cast<const DescriptorScriptPubKeyMan*>(pwallet->FindScriptPubKeyManById(id))};
                const std::optional<OutputType> range_type{manager ? manager->GetWalletDescriptor().descriptor->GetOutputType() : std::nullopt};
                if (manager && range_type != output_type) {
                    const std::string message{tinyformat::FormatToString(
                        "The wallet's active %s range for %s addresses names descriptor %s, whose addresses are %s: the record is ignored and no range is active for them",
                        internal ? "change" : "receiving", FormatOutputType(output_type), manager->GetWalletDescriptor().descriptor->ToString(),
                        range_type ? FormatOutputType(*range_type) : "of several types")};
                    pwallet->WalletLogPrintf("Warning: %s\n", message);
                    notices.warnings.push_back(message);
                    return DBErrors::OK;
                }
                pwallet->LoadActiveScriptPubKeyMan(id, output_type, internal);
                return DBErrors::OK;
            })};
        code = Worst(code, result.m_code);
    }
    return code;
}

DBErrors LoadDecryptionKeys(CWallet* loading_wallet, DatabaseBatch& batch, RecordNotices& notices)
{
    return LoadRecordGroup(loading_wallet, batch, DBKeys::MASTER_KEY,
        [&notices](CWallet* pwallet, DataStream& key, DataStream& value, std::string& err) {
            std::lock_guard lock{pwallet->cs_wallet};
            try {
                uint32_t id;
                key >> id;
                CMasterKey master_key;
                value >> master_key;
                if (!pwallet->m_master_keys.emplace(id, master_key).second) {
                    err = tinyformat::FormatToString("Error reading wallet database: duplicate CMasterKey id %u", id);
                    return DBErrors::WALLET_CORRUPTED;
                }
                pwallet->m_max_master_key_id = std::max(pwallet->m_max_master_key_id, static_cast<unsigned int>(id));
                // Kept as it is, so the wallet stays encrypted; the unlock never derives it.
                if (const std::optional<std::string> refused{CWallet::MasterKeyRefusal(id, master_key)}) {
                    pwallet->WalletLogPrintf("Warning: %s\n", *refused);
                    notices.warnings.push_back(*refused);
                }
            } catch (const std::exception& e) {
                err = e.what();
                return DBErrors::WALLET_CORRUPTED;
            }
            return DBErrors::OK;
        }).m_code;
}

/**
 * The transaction records of a snapshot, read on a thread of their own while the loading thread
 * takes the keys, the addresses and the scripts: reading them, and hashing each transaction, needs
 * nothing of the wallet. Once the scripts are all in, the thread tells the records' owned outputs
 * apart too, which needs the script table but not the loader's order. The loader takes each record
 * in record order, and reads (or tells apart) the rest itself once it gets ahead.
 */
class TxRecordReader
{
public:
    explicit TxRecordReader(RecordSnapshot& snapshot) : m_snapshot{snapshot}
    {
        m_thread = std::thread{[this] { util::TraceThread("walletread", [this] { Run(); }); }};
    }
    ~TxRecordReader()
    {
        {
            std::lock_guard lock{m_mutex};
            m_stop = true;
        }
        m_scripts_ready.notify_all();
        m_thread.join();
        std::destroy_n(m_read, m_made);
        if (m_read) FallibleAllocator<Read>{}.deallocate(m_read, m_room);
        if (m_owned) FallibleAllocator<uint64_t>{}.deallocate(m_owned, m_owned_words);
    }
    TxRecordReader(const TxRecordReader&) = delete;
    TxRecordReader& operator=(const TxRecordReader&) = delete;

    /**
     * Fills wtx as the value of the index-th transaction record (whose key named txid) reads, or
     * throws what reading it threw; false where the thread has not read it: the caller reads it.
     * Where the thread told the record's outputs apart, known_owned answers for them.
     */
    bool Take(size_t index, const uint256& txid, CWalletTx& wtx, CWallet::KnownOwnedFn& known_owned)
    {
        Read* read{nullptr};
        bool told{false};
        {
            std::unique_lock lock{m_mutex};
            if (index < m_filled) read = &m_read[index];
            if (read) {
                // The thread has begun this one: waiting for it costs less than doing it again. It
                // never waits for what this thread holds.
                m_told_changed.wait(lock, [&] { return read->told || m_telling != index; });
                told = read->told;
                m_loader_next = index + 1;
            }
        }
        // Elements stay where they are while the thread adds more: it never outgrows its room.
        if (!read || read->txid != txid) {
            m_stop = true;
            return false;
        }
        if (read->error) std::rethrow_exception(read->error);
        wtx = read->wtx;
        read->wtx = CWalletTx{nullptr, TxStateInactive{}};
        if (told) {
            known_owned = [this, first{read->first_output}](uint32_t n) -> std::optional<bool> {
                const size_t bit{first + n};
                return (m_owned[bit / 64] >> (bit % 64)) & 1;
            };
        }
        return true;
    }

    /**
     * The script table and every manager's scripts are whole and stay so until this reader ends:
     * the thread may tell the read records' outputs apart with is_mine.
     */
    void ScriptsReady(std::function<bool(const CScript&)> is_mine)
    {
        {
            std::lock_guard lock{m_mutex};
            m_is_mine = std::move(is_mine);
        }
        m_scripts_ready.notify_all();
    }

private:
    struct Read {
        uint256 txid;
        std::exception_ptr error;
        CWalletTx wtx{nullptr, TxStateInactive{}};
        /** Kept for telling the outputs apart, as the loader may take wtx meanwhile. */
        CTransactionRef tx;
        /** The bit of output 0 among m_owned, the first of a word. */
        size_t first_output{0};
        /** Whether its bits among m_owned are set; under m_mutex. */
        bool told{false};
    };
    static constexpr size_t NOT_TELLING{std::numeric_limits<size_t>::max()};

    /** Until the loader gets ahead, or a record does not read (the load ends there). */
    void Run()
    {
        if (ReadRecords()) TellOwnedOutputs();
    }

    /** Whether every record was read. */
    bool ReadRecords()
    {
        const DataStream prefix{KindPrefix(DBKeys::TX)};
        const std::span<const std::byte> records{prefix.data(), prefix.size()};
        // The reads lie in one block, which goes back whole once the load is done: an allocation
        // each would leave holes among the transactions the wallet keeps.
        const size_t count{m_snapshot.CountPrefix(records)};
        if (count == 0) return false;
        try {
            Read* const room{FallibleAllocator<Read>{}.allocate(count)};
            std::lock_guard lock{m_mutex};
            m_read = room;
            m_room = count;
        } catch (const std::bad_alloc&) {
            // The loader reads them all itself.
            return false;
        }
        const std::unique_ptr<DatabaseCursor> cursor{m_snapshot.GetNewPrefixCursor(records)};
        if (!cursor) return false;
        while (!m_stop && m_made < m_room) {
            DataStream key, value;
            if (cursor->Next(key, value) != DatabaseCursor::Status::MORE) return false;
            // Past what the loader sees until published below.
            Read* const read{std::construct_at(m_read + m_made)};
            ++m_made;
            // Published only once filled: the loader looks at what the lock shows.
            try {
                std::string kind;
                key >> kind >> read->txid;
                value >> read->wtx;
                read->tx = read->wtx.tx;
                // Each record's bits begin a word of their own: the loader reads a record's
                // while the thread sets the next one's.
                read->first_output = m_outputs;
                if (read->tx) m_outputs += (read->tx->vout.size() + 63) / 64 * 64;
            } catch (...) {
                read->error = std::current_exception();
            }
            {
                std::lock_guard lock{m_mutex};
                ++m_filled;
            }
            if (read->error) return false;
        }
        return m_made == m_room;
    }

    /** Until the loader gets ahead: the bits of the outputs, in one block freed whole. */
    void TellOwnedOutputs()
    {
        std::function<bool(const CScript&)> is_mine;
        {
            std::unique_lock lock{m_mutex};
            m_scripts_ready.wait(lock, [&] { return m_stop || m_is_mine; });
            if (m_stop) return;
            is_mine = m_is_mine;
        }
        const size_t words{m_outputs / 64};
        try {
            m_owned = FallibleAllocator<uint64_t>{}.allocate(std::max<size_t>(words, 1));
            m_owned_words = std::max<size_t>(words, 1);
        } catch (const std::bad_alloc&) {
            return;
        }
        std::fill_n(m_owned, m_owned_words, uint64_t{0});
        for (size_t index = 0;; ++index) {
            {
                std::lock_guard lock{m_mutex};
                // What the loader has passed it did itself.
                index = std::max(index, m_loader_next);
                if (m_stop || index >= m_made) break;
                m_telling = index;
            }
            Read& read{m_read[index]};
            if (read.tx) {
                for (uint32_t n = 0; n < read.tx->vout.size(); ++n) {
                    if (!is_mine(read.tx->vout[n].scriptPubKey)) continue;
                    const size_t bit{read.first_output + n};
                    m_owned[bit / 64] |= uint64_t{1} << (bit % 64);
                }
            }
            {
                std::lock_guard lock{m_mutex};
                read.told = true;
                m_telling = NOT_TELLING;
            }
            m_told_changed.notify_all();
        }
        {
            std::lock_guard lock{m_mutex};
            m_telling = NOT_TELLING;
        }
        m_told_changed.notify_all();
    }

    RecordSnapshot& m_snapshot;
    std::mutex m_mutex;
    std::condition_variable m_scripts_ready;
    /** Room for every record, m_made of them begun by the thread and m_filled of those published. */
    Read* m_read{nullptr};
    size_t m_room{0};
    size_t m_made{0};
    size_t m_filled{0};
    /** Bits for the outputs of the records read, set for the owned ones of the records told. */
    size_t m_outputs{0};
    uint64_t* m_owned{nullptr};
    size_t m_owned_words{0};
    /** The record the thread is telling apart, and the first the loader has not taken. */
    size_t m_telling{NOT_TELLING};
    size_t m_loader_next{0};
    std::condition_variable m_told_changed;
    std::function<bool(const CScript&)> m_is_mine;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

/** The coinbases a confirmed or pooled wallet transaction spends, or whose outputs the chain's coin set holds. */
std::set<Txid> CoinbasesInChain(const CWallet& wallet, const std::map<Txid, CWalletTx*>& coinbases)
{
    std::set<Txid> found;
    if (coinbases.empty()) return found;
    for (const auto& [txid, wtx] : wallet.mapWallet) {
        if (!wtx.isConfirmed() && !wtx.InMempool()) continue;
        for (const CTxIn& input : wtx.tx->vin) {
            if (coinbases.contains(input.prevout.hash)) found.insert(input.prevout.hash);
        }
    }
    if (!wallet.m_chain) return found;
    std::map<COutPoint, Coin> coins;
    for (const auto& [txid, wtx] : coinbases) {
        if (found.contains(txid)) continue;
        for (uint32_t i{0}; i < wtx->tx->vout.size(); ++i) coins.emplace(COutPoint{txid, i}, Coin{});
    }
    if (coins.empty()) return found;
    wallet.m_chain->lookupCoins(coins);
    for (const auto& [outpoint, coin] : coins) {
        if (!coin.IsSpent()) found.insert(outpoint.hash);
    }
    return found;
}

/**
 * Waits for the descriptors' ranges in the order their records were read, so that the wallet's maps
 * are filled as a load one range at a time fills them. Throws what a range's load throws.
 */
DBErrors FinishExpandingRanges(CWallet& wallet, std::vector<DescriptorScriptPubKeyMan*>& expanding, ThreadPool* pool)
{
    size_t positions{0};
    for (const DescriptorScriptPubKeyMan* manager : expanding) positions += manager->PendingLoadPositions();
    wallet.ExpectScripts(positions);
    for (DescriptorScriptPubKeyMan* manager : std::exchange(expanding, {})) {
        if (!manager->FinishLoadCache(pool)) return DBErrors::LOAD_REFUSED;
    }
    return DBErrors::OK;
}

DBErrors LoadTxRecords(CWallet* loading_wallet, DatabaseBatch& batch, size_t expected, bool& any_unordered, TxRecordReader* reader)
{
    loading_wallet->BeginTxRecords(expected);
    // The order index is whole on every way out, a throw included.
    const struct EndTxRecords {
        CWallet& wallet;
        ~EndTxRecords() { wallet.EndTxRecords(); }
    } end_tx_records{*loading_wallet};
    size_t tx_index{0};
    const RecordGroupResult txs{LoadRecordGroup(loading_wallet, batch, DBKeys::TX,
        [&any_unordered, reader, &tx_index](CWallet* pwallet, DataStream& key, DataStream& value, std::string& err) {
            DBErrors code{DBErrors::OK};
            uint256 txid;
            key >> txid;
            const size_t record{tx_index++};
            bool created{false};
            CWallet::KnownOwnedFn known_owned;
            const bool taken{pwallet->LoadWalletTxRecord(Txid::FromUint256(txid), [&](CWalletTx& wtx, bool new_tx) {
                created = new_tx;
                if (!new_tx) {
                    err = "Error: Corrupt transaction found. This can be fixed by removing transactions from wallet and rescanning.";
                    code = DBErrors::WALLET_CORRUPTED;
                    return false;
                }
                if (!reader || !reader->Take(record, txid, wtx, known_owned)) value >> wtx;
                if (wtx.GetHash().ToUint256() != txid) return false;
                if (wtx.nOrderPos == -1) any_unordered = true;
                // No block can conflict with a coinbase; only a damaged file says so, and its depth
                // would be taken for a negative age.
                if (wtx.IsCoinBase() && wtx.isBlockConflicted()) {
                    pwallet->WalletLogPrintf("Warning: coinbase transaction %s stored as conflicted by a block, loaded as inactive\n", wtx.GetHash().ToString());
                    wtx.m_state = TxStateInactive{};
                }
                return true;
            }, known_owned)};
            if (!taken) {
                // A record the wallet refused must not stay under a key that is not its txid.
                if (created) pwallet->mapWallet.erase(Txid::FromUint256(txid));
                code = Worst(code, DBErrors::RESCAN_REQUIRED);
            }
            return code;
        })};
    const RecordGroupResult locked{LoadRecordGroup(loading_wallet, batch, DBKeys::LOCKED_UTXO,
        [](CWallet* pwallet, DataStream& key, DataStream&, std::string&) {
            Txid txid;
            uint32_t index;
            key >> txid >> index;
            pwallet->LoadLockedOutpoint(COutPoint{txid, index}, /*persisted=*/true);
            return DBErrors::OK;
        })};
    const RecordGroupResult order{LoadRecordGroup(loading_wallet, batch, DBKeys::ORDERPOSNEXT,
        [](CWallet* pwallet, DataStream&, DataStream& value, std::string& err) {
            try {
                value >> pwallet->nOrderPosNext;
            } catch (const std::exception& e) {
                err = e.what();
                return DBErrors::NONCRITICAL;
            }
            return DBErrors::OK;
        })};
    const RecordGroupResult unscanned{LoadRecordGroup(loading_wallet, batch, DBKeys::UNSCANNED_FROM,
        [](CWallet* pwallet, DataStream&, DataStream& value, std::string& err) {
            int32_t height;
            try {
                value >> height;
            } catch (const std::exception& e) {
                err = e.what();
                return DBErrors::NONCRITICAL;
            }
            std::lock_guard lock{pwallet->cs_wallet};
            pwallet->m_unscanned_from = std::max(height, int32_t{0});
            return DBErrors::OK;
        })};

    // A coinbase whose block the active chain does not hold may be in a chain still being rebuilt,
    // downloaded or rolled back for a moment: the wallet decides once the chain has caught up.
    std::map<Txid, CWalletTx*> stale_coinbases;
    for (auto& [txid, wtx] : loading_wallet->mapWallet) {
        if (wtx.IsCoinBase() && wtx.isInactive() && !wtx.isAbandoned()) stale_coinbases.emplace(txid, &wtx);
    }
    // One the chain shows to be in it after all has a damaged record, and only a rescan tells its
    // true state.
    const std::set<Txid> in_chain{CoinbasesInChain(*loading_wallet, stale_coinbases)};
    DBErrors damaged{DBErrors::OK};
    for (const auto& [txid, wtx] : stale_coinbases) {
        if (!in_chain.contains(txid)) continue;
        // Its block left the chain for a moment while the records were read, and is back.
        if (loading_wallet->PlaceUnplacedCoinbase(*wtx)) continue;
        loading_wallet->WalletLogPrintf("Warning: coinbase transaction %s stored as inactive is in the chain; the wallet is rescanned\n", txid.ToString());
        damaged = DBErrors::RESCAN_REQUIRED;
    }

    return Worst(damaged, Worst(txs.m_code, Worst(locked.m_code, Worst(order.m_code, unscanned.m_code))));
}

/** Whether an output of the wallet's records that no record spends pays one of the range's scripts. */
bool HoldsUnspentCoins(const CWallet& wallet, const DescriptorScriptPubKeyMan& spk_man)
{
    AssertLockHeld(wallet.cs_wallet);
    for (const auto& [txid, wtx] : wallet.mapWallet) {
        for (uint32_t n{0}; n < wtx.tx->vout.size(); ++n) {
            if (spk_man.IsMine(wtx.tx->vout[n].scriptPubKey) && !wallet.IsOutpointSpent(COutPoint{txid, n})) return true;
        }
    }
    return false;
}

} // namespace

DBErrors WalletBatch::LoadWalletRecords(CWallet* pwallet, std::vector<bilingual_str>* warnings, bool* erased_old_records)
{
    std::lock_guard lock{pwallet->cs_wallet};
    DBErrors result{DBErrors::OK};
    // The positions a file lacks (every one of an earlier build's file, once) are derived while the
    // next records are read; the progress of that is logged and shown every tenth.
    const std::string progress_title{tinyformat::FormatToString("[%s] Deriving the wallet's keys", pwallet->DisplayName())};
    StoredKeysProgress progress;
    progress.report = [pwallet, &progress_title](int percent) {
        pwallet->WalletLogPrintf("Deriving the keys the wallet file lacks: %d%%\n", percent);
        if (pwallet->m_chain) pwallet->m_chain->showProgress(progress_title, percent, false);
    };
    // The loading thread keeps a core of its own for the reading and helps once it waits. The
    // pool's work refers to the managers: it ends before they go, as the loaders wait for it.
    std::optional<ThreadPool> pool;
    pool.emplace("walletload");
    try {
        pool->Start(std::max(1, GetProcessorCount() - 1));
    } catch (const std::system_error&) {
        pool.reset();
    }
    // Declared after the pool, so it is set before the pool runs down what is queued.
    const struct Abandon {
        StoredKeysProgress& progress;
        ~Abandon() { progress.abandoned = true; }
    } abandon{progress};
    std::vector<DescriptorScriptPubKeyMan*> expanding;
    RecordNotices notices;
    bool any_unordered{false};

    // The records are read once, in the order cheapest for the file, and loaded from memory; a file
    // that cannot be read so is read record by record, which reports where it fails.
    std::unique_ptr<RecordSnapshot> snapshot{m_batch->ReadAllRecords()};
    DatabaseBatch& records{snapshot ? *snapshot : *m_batch};
    // Declared after the snapshot it reads, so it ends first.
    std::optional<TxRecordReader> reader;
    if (snapshot) {
        try {
            reader.emplace(*snapshot);
        } catch (const std::system_error&) {
            reader.reset();
        }
    }
    // An integrity check the open left to the load runs beside it once nothing more is read from
    // the file; otherwise before the first record is read, as at the open.
    if (snapshot) {
        pwallet->Database().StartIntegrityCheck();
    } else if (bilingual_str unused; !pwallet->Database().AwaitIntegrityCheck(unused)) {
        return DBErrors::FAILED_VERIFY;
    }

    int last_client{CLIENT_VERSION_RECORD};
    int32_t stored_version;
    const bool has_version{records.Read(DBKeys::VERSION, stored_version)};
    if (has_version) {
        last_client = stored_version;
        pwallet->WalletLogPrintf("Last client version = %d\n", last_client);
    }

    try {
        uint64_t flags;
        if (records.Read(DBKeys::FLAGS, flags)) {
            if (!pwallet->LoadFlagWord(flags)) {
                pwallet->WalletLogPrintf("Error reading wallet database: Unknown non-tolerable wallet flags found\n");
                return DBErrors::REQUIRES_NEWER_VERSION;
            }
            if (pwallet->Database().Format() != "bdb_ro" && !pwallet->IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS)) {
                return DBErrors::MIGRATION_REQUIRED;
            }
        }

        DBErrors legacy_code{DBErrors::OK};
        if (pwallet->IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS)) {
            if (HasLegacyKindRecords(records)) {
                pwallet->WalletLogPrintf("Error: Unexpected legacy entry found in descriptor wallet %s. The wallet might have been tampered with or created with malicious intent.\n", pwallet->m_name);
                legacy_code = DBErrors::LEGACY_ENTRY_IN_DESCRIPTOR_WALLET;
            }
        } else {
            legacy_code = LoadLegacyWalletRecords(pwallet, records, last_client);
        }

        DescriptorStats stats;
        const DBErrors descriptor_code{LoadDescriptorWalletRecords(pwallet, records, last_client, stats, pool ? &*pool : nullptr, progress, expanding, notices)};
        progress.Seal();
        if (descriptor_code <= DBErrors::NONCRITICAL) {
            pwallet->WalletLogPrintf("Descriptors: %u, Descriptor Keys: %u plaintext, %u encrypted, %u total.\n",
                                     stats.descriptors, stats.plain_keys, stats.encrypted_keys, stats.plain_keys + stats.encrypted_keys);
        }
        result = Worst(legacy_code, descriptor_code);
        // The ranges under way are given up with the pool; the managers go with the wallet.
        if (result == DBErrors::UNRECOGNIZED_DESCRIPTOR) return result;

        result = Worst(result, LoadAddressBookRecords(pwallet, records));
        result = Worst(result, LoadActiveSPKMs(pwallet, records, notices));
        result = Worst(result, LoadDecryptionKeys(pwallet, records, notices));
        // Without its master key an encrypted wallet would pass for an unencrypted, unlocked one.
        if (pwallet->HasEncryptedKeys() && !pwallet->HasMasterKeys()) {
            pwallet->WalletLogPrintf("Error reading wallet database: encrypted keys found but no master key\n");
            result = Worst(result, DBErrors::WALLET_CORRUPTED);
        }
        // Telling the wallet's own outputs apart takes every range's scripts.
        result = Worst(result, FinishExpandingRanges(*pwallet, expanding, pool ? &*pool : nullptr));
        // From here to the reader's end the loader adds no script. Other kinds of manager are not
        // asked from two threads.
        if (reader && result == DBErrors::OK && pwallet->IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS)) {
            reader->ScriptsReady([pwallet](const CScript& script) { return pwallet->IsMineBesideLoad(script); });
        }
        // A load cut short closes the progress it showed without claiming it finished.
        if (progress.total > 0 && !progress.Finished() && pwallet->m_chain) pwallet->m_chain->showProgress(progress_title, 100, false);
        const DataStream tx_prefix{KindPrefix(DBKeys::TX)};
        const size_t tx_records{snapshot ? snapshot->CountPrefix({tx_prefix.data(), tx_prefix.size()}) : 0};
        result = Worst(result, LoadTxRecords(pwallet, records, tx_records, any_unordered, reader ? &*reader : nullptr));
        reader.reset();
    } catch (const std::runtime_error& e) {
        pwallet->WalletLogPrintf("%s\n", e.what());
        return DBErrors::WALLET_CORRUPTED;
    } catch (...) {
        return DBErrors::WALLET_CORRUPTED;
    }

    snapshot.reset();

    if (result == DBErrors::LOAD_REFUSED && LoadInterrupted(pwallet)) {
        pwallet->WalletLogPrintf("Loading stopped: the node is shutting down\n");
    }
    // Blocks that pass before the unlock derives the left-out positions are read again then (from
    // the start where the load asks for a full scan); the stored best block stays before them, so
    // a stop first leaves the next load to read them too.
    if (pwallet->HasMasterKeys() && std::ranges::any_of(pwallet->AllScriptPubKeyMans(), [](ScriptPubKeyMan* spk_man) {
            const auto* desc_spk_man{dynamic_cast<DescriptorScriptPubKeyMan*>(spk_man)};
            return desc_spk_man && desc_spk_man->HasLeftOutPositions();
        })) {
        CBlockLocator since;
        if (result == DBErrors::RESCAN_REQUIRED || !ReadBestBlockRecord(since)) since.vHave.clear();
        pwallet->HoldBestBlockForUnlock(since);
    }
    if (result != DBErrors::OK) return result;

    if (!has_version || last_client != CLIENT_VERSION_RECORD) {
        m_batch->Write(DBKeys::VERSION, CLIENT_VERSION_RECORD);
    }

    if (warnings) {
        for (const std::string& warning : notices.warnings) warnings->push_back(UntranslatedText(warning));
    }
    // A failed write leaves the next load setting the same right again.
    for (const uint256& id : notices.rewrite_descriptors) {
        if (const auto* manager{dynamic_cast<const DescriptorScriptPubKeyMan*>(pwallet->FindScriptPubKeyManById(id))}) {
            WriteDescriptorRecord(id, manager->GetWalletDescriptor());
        }
    }
    // What this load had to derive or repair is written once, so the next load reads it.
    const std::set<ScriptPubKeyMan*> active{pwallet->ActiveScriptPubKeyMans()};
    for (ScriptPubKeyMan* spk_man : pwallet->AllScriptPubKeyMans()) {
        auto* desc_spk_man{dynamic_cast<DescriptorScriptPubKeyMan*>(spk_man)};
        if (!desc_spk_man) continue;
        // A key record that names no descriptor of the file (a damaged id) leaves its range unable to
        // sign: said of a range that hands out addresses or holds coins.
        const bool name_missing{active.contains(spk_man) || (desc_spk_man->MissingPrivateKeyText() && HoldsUnspentCoins(*pwallet, *desc_spk_man))};
        std::vector<bilingual_str> spk_warnings{desc_spk_man->TakeLoadWarnings(name_missing)};
        if (warnings) {
            for (bilingual_str& warning : spk_warnings) warnings->push_back(std::move(warning));
        }
        if (!pwallet->IsShuttingDown() && desc_spk_man->StoreDerivedKeys() && erased_old_records) *erased_old_records = true;
    }

    if (any_unordered) result = pwallet->RenumberTxOrder();

    try {
        pwallet->UpgradeDescriptorCaches();
    } catch (...) {
        result = DBErrors::WALLET_CORRUPTED;
    }

    if (pwallet->IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS) && pwallet->HasMasterKeys() && !pwallet->HasEncryptedKeys()) {
        pwallet->WalletLogPrintf("Detected extraneous encryption keys in this wallet without private keys. Removing extraneous encryption keys.\n");
        for (const auto& [id, master_key] : pwallet->m_master_keys) {
            if (!EraseMasterKeyRecord(id)) {
                pwallet->WalletLogPrintf("Error: Unable to remove extraneous encryption key '%u'. Wallet corrupt.\n", id);
                return DBErrors::WALLET_CORRUPTED;
            }
        }
        pwallet->m_master_keys.clear();
    }

    return result;
}

} // namespace wallet
