// Record writers of WalletBatch, its transactions and RunWithinTxn. Loading a wallet from these
// records lives with its users; the "tx" record's value is the wallet transaction's own serializer.
#include <wallet/walletdb.h>

#include <chain.h>
#include <hash.h>
#include <key_io.h>
#include <logging.h>
#include <script/signingprovider.h>
#include <util/check.h>
#include <wallet/transaction.h>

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
    for (const std::string& kind : {DBKeys::WALLETDESCRIPTORKEY, DBKeys::WALLETDESCRIPTORCKEY, DBKeys::WALLETDESCRIPTORCACHE, DBKeys::WALLETDESCRIPTORLHCACHE}) {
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

bool WalletBatch::WriteDescriptorCacheRecords(const uint256& desc_id, const DescriptorCache& cache)
{
    for (const auto& [key_exp_index, xpub] : cache.GetCachedParentExtPubKeys()) {
        if (!WriteDescriptorParentCacheRecord(xpub, desc_id, key_exp_index)) return false;
    }
    for (const auto& [key_exp_index, derived] : cache.GetCachedDerivedExtPubKeys()) {
        for (const auto& [der_index, xpub] : derived) {
            if (!WriteDescriptorDerivedCacheRecord(xpub, desc_id, key_exp_index, der_index)) return false;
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

} // namespace wallet
