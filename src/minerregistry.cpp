/*
 * Keeps two sets of miner records in one key-value store: registrations, which StoreMiner adds one
 * at a time, and chain state, which CommitBlock and DisconnectBlock move one block at a time. A
 * commit writes the changed records, their undo, the parent link and the new best block in one
 * batch, so a disconnect can put the earlier values back. Both calls compare the stored best block
 * first, so blocks have to be connected and undone in chain order. LookupMiner and ListMiners lay
 * the two sets over each other for display, while GetMiner reads the chain's record alone.
 */
#include <minerregistry.h>

#include <common/signmessage.h>
#include <logging.h>
#include <serialize.h>
#include <streams.h>
#include <util/string.h>
#include <util/time.h>

#include <algorithm>
#include <cstddef>
#include <ios>
#include <map>
#include <memory>
#include <span>
#include <utility>

namespace {

// These bytes lead the database keys and are stored on disk, so changing one orphans the records
// already written under it. A new kind of chain record also has to be added to IsChainStateKey, or
// a reset would leave it behind.
constexpr uint8_t DB_MINER{'M'};
constexpr uint8_t DB_AUTHORITY{'A'};
constexpr uint8_t DB_PQ_KEY{'Q'};
constexpr uint8_t DB_BEST_BLOCK{'B'};
constexpr uint8_t DB_UNDO{'U'};
constexpr uint8_t DB_PARENT{'L'};
constexpr uint8_t DB_PENDING{'P'};

using TextKey = std::pair<uint8_t, std::string>;
using Bytes = std::vector<unsigned char>;

// Kinds with a single record, such as the authority or the best block, use the prefix with an
// empty text.
TextKey Key(uint8_t prefix, std::string text = {}) { return {prefix, std::move(text)}; }
std::pair<uint8_t, uint256> UndoKey(const uint256& hash) { return {DB_UNDO, hash}; }
std::pair<uint8_t, uint256> ParentKey(const uint256& hash) { return {DB_PARENT, hash}; }

template <typename T>
Bytes ToBytes(const T& obj)
{
    Bytes bytes;
    ByteVectorWriter{bytes, 0, obj};
    return bytes;
}

template <typename T>
T FromBytes(const Bytes& bytes)
{
    SpanReader reader{std::span<const unsigned char>{bytes}};
    T obj{};
    reader >> obj;
    return obj;
}

/**
 * A block's undo as stored: a count, then per touched key its bytes, whether it was present and,
 * when it was, its prior value. Keys are whole database keys, so the record restores byte for byte.
 */
struct StoredUndo {
    MinerRegistryUndo undo;

    // The presence byte tells the reader whether a value follows. Key and value are each wrapped
    // as a byte vector, so their lengths are known before they are decoded.
    template <typename Stream, typename T>
    static void PutEntry(Stream& s, const TextKey& key, const MinerRegistrySlot<T>& prior)
    {
        ::Serialize(s, ToBytes(key));
        ::Serialize(s, static_cast<uint8_t>(prior.value.has_value()));
        if (prior.value) ::Serialize(s, ToBytes(*prior.value));
    }

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        // The count has to match the entries written below, because Unserialize loops exactly that
        // often: two miners and an authority change give 3.
        WriteCompactSize(s, undo.miners.size() + (undo.authority ? 1 : 0) + (undo.pq_key ? 1 : 0));
        for (const auto& [address, prior] : undo.miners) PutEntry(s, Key(DB_MINER, address), prior);
        if (undo.authority) PutEntry(s, Key(DB_AUTHORITY), *undo.authority);
        if (undo.pq_key) PutEntry(s, Key(DB_PQ_KEY), *undo.pq_key);
    }

    // An empty slot means the key did not exist before the block; PutSlot later turns it into an
    // erase.
    template <typename T>
    static MinerRegistrySlot<T> Prior(const std::optional<Bytes>& value)
    {
        if (!value) return {};
        return {FromBytes<T>(*value)};
    }

    template <typename Stream>
    void Unserialize(Stream& s)
    {
        // Drops earlier content, so the duplicate checks below see only what this read has added.
        undo = {};
        const uint64_t count{ReadCompactSize(s)};
        for (uint64_t i{0}; i < count; ++i) {
            Bytes key_bytes;
            uint8_t present{0};
            std::optional<Bytes> value;
            ::Unserialize(s, key_bytes);
            ::Unserialize(s, present);
            if (present > 1) throw std::ios_base::failure("bad registry undo flag");
            if (present) ::Unserialize(s, value.emplace());

            SpanReader key_reader{std::span<const unsigned char>{key_bytes}};
            TextKey key;
            key_reader >> key;
            // Bytes left over after the key would be lost on restoring, so the record is refused
            // instead.
            if (!key_reader.empty()) throw std::ios_base::failure("registry undo key too long");
            // Each key may occur once. A second entry for the same miner, authority or key falls
            // through to the final throw, since it would leave two candidates for the prior value.
            if (key.first == DB_MINER && !undo.miners.contains(key.second)) {
                undo.miners.emplace(key.second, Prior<CMinerRecord>(value));
            } else if (key.first == DB_AUTHORITY && key.second.empty() && !undo.authority) {
                undo.authority = Prior<MinerAuthorityEntry>(value);
            } else if (key.first == DB_PQ_KEY && key.second.empty() && !undo.pq_key) {
                undo.pq_key = Prior<MinerPQKeyEntry>(value);
            } else {
                throw std::ios_base::failure("unexpected registry undo key");
            }
        }
    }
};

// A slot with a value is written and one without is erased, so the same code serves new changes
// and undo data.
template <typename T>
void PutSlot(CDBBatch& batch, const TextKey& key, const MinerRegistrySlot<T>& slot)
{
    if (slot.value) {
        batch.Write(key, *slot.value);
    } else {
        batch.Erase(key);
    }
}

void PutChanges(CDBBatch& batch, const MinerRegistryChanges& changes)
{
    for (const auto& [address, slot] : changes.miners) PutSlot(batch, Key(DB_MINER, address), slot);
    if (changes.authority) PutSlot(batch, Key(DB_AUTHORITY), *changes.authority);
    if (changes.pq_key) PutSlot(batch, Key(DB_PQ_KEY), *changes.pq_key);
}

/** A whole database key as its bytes, so any key can be erased, even one that no longer decodes. */
struct RawKey {
    std::vector<std::byte> bytes;

    template <typename Stream>
    void Unserialize(Stream& s)
    {
        // Takes all the bytes the stream still holds, with no length prefix, since the key's own
        // extent is the only limit.
        bytes.resize(s.size());
        s.read(std::span<std::byte>{bytes});
    }
};

// Registrations under DB_PENDING are left out on purpose: they do not come from blocks, so
// replaying the chain could not bring them back.
bool IsChainStateKey(const RawKey& key)
{
    if (key.bytes.empty()) return false;
    const auto prefix{static_cast<uint8_t>(key.bytes.front())};
    return prefix == DB_MINER || prefix == DB_AUTHORITY || prefix == DB_PQ_KEY || prefix == DB_BEST_BLOCK || prefix == DB_UNDO || prefix == DB_PARENT;
}

/** The chain record shown with what its registration said about the miner. */
CMinerRecord Merge(CMinerRecord chain, const CMinerRecord& pending)
{
    // Status, approval, expiry and suspension stay as the chain has them; only these three fields
    // come from the registration.
    chain.kyc_id = pending.kyc_id;
    chain.display_name = pending.display_name;
    chain.registered_at = pending.registered_at;
    return chain;
}

} // namespace

CMinerRegistryDB::CMinerRegistryDB(const fs::path& path, size_t cache_size, bool in_memory)
    : CDBWrapper{DBParams{.path = path, .cache_size = cache_size, .in_memory = in_memory, .wipe_existing = false, .obfuscate = false}}
{
    LogInfo("[MinerRegistry] database opened at %s", fs::PathToUtf8String(path));
}

std::optional<CMinerRecord> CMinerRegistryDB::GetMiner(const std::string& address) const
{
    return ReadIfPresent<TextKey, CMinerRecord>(Key(DB_MINER, address));
}

std::optional<MinerAuthorityEntry> CMinerRegistryDB::GetAuthorityEntry() const
{
    return ReadIfPresent<TextKey, MinerAuthorityEntry>(Key(DB_AUTHORITY));
}

std::optional<MinerPQKeyEntry> CMinerRegistryDB::GetPQKeyEntry() const
{
    return ReadIfPresent<TextKey, MinerPQKeyEntry>(Key(DB_PQ_KEY));
}

// The null hash stands for a store without chain state, which is also what the first commit must
// name as its parent.
uint256 CMinerRegistryDB::GetBestBlock() const
{
    return ReadIfPresent<TextKey, uint256>(Key(DB_BEST_BLOCK)).value_or(uint256{});
}

bool CMinerRegistryDB::CommitBlock(const MinerRegistryChanges& changes, const MinerRegistryUndo& undo, const uint256& block_hash,
                                   const uint256& parent_hash)
{
    // With best block A, only a child of A is accepted; anything else returns false before a write
    // is prepared.
    if (GetBestBlock() != parent_hash) return false;
    CDBBatch batch{*this};
    PutChanges(batch, changes);
    // The undo goes into the same batch as the changes it reverses, so the best block can never
    // name a block that lacks one.
    batch.Write(UndoKey(block_hash), StoredUndo{undo});
    batch.Write(ParentKey(block_hash), parent_hash);
    batch.Write(Key(DB_BEST_BLOCK), block_hash);
    // Runs when the batch is complete but nothing has reached the database yet.
    if (m_before_commit_write_for_tests) m_before_commit_write_for_tests();
    WriteBatch(batch);
    return true;
}

bool CMinerRegistryDB::DisconnectBlock(const uint256& block_hash, const uint256& parent_hash)
{
    // Only the current best block can be undone, because its undo holds the values from just
    // before it and would overwrite the work of later blocks.
    if (GetBestBlock() != block_hash) return false;
    // Every committed block has an undo record, so a missing one is damage, never "nothing to undo".
    const auto undo{ReadUndo(block_hash)};
    if (!undo) return false;
    CDBBatch batch{*this};
    // Applies the undo as ordinary changes: a miner the block first added has an empty slot and is
    // erased, one it altered gets its prior record back.
    PutChanges(batch, *undo);
    batch.Erase(UndoKey(block_hash));
    batch.Erase(ParentKey(block_hash));
    batch.Write(Key(DB_BEST_BLOCK), parent_hash);
    WriteBatch(batch);
    return true;
}

std::optional<MinerRegistryUndo> CMinerRegistryDB::ReadUndo(const uint256& block_hash) const
{
    auto stored{ReadIfPresent<std::pair<uint8_t, uint256>, StoredUndo>(UndoKey(block_hash))};
    if (!stored) return std::nullopt;
    return std::move(stored->undo);
}

std::optional<uint256> CMinerRegistryDB::ReadParent(const uint256& block_hash) const
{
    return ReadIfPresent<std::pair<uint8_t, uint256>, uint256>(ParentKey(block_hash));
}

void CMinerRegistryDB::Sync()
{
    const uint256 best{GetBestBlock()};
    // Without a chain state there is no best block to restate, but registrations may still be
    // waiting for the disk.
    if (best.IsNull()) return CDBWrapper::Sync();
    // Rewriting the same best block changes no data; the synced write forces the log to disk, and
    // with it the earlier unsynced writes.
    CDBBatch batch{*this};
    batch.Write(Key(DB_BEST_BLOCK), best);
    WriteBatch(batch, /*sync=*/true);
}

void CMinerRegistryDB::ResetChainState()
{
    CDBBatch batch{*this};
    size_t erased{0};
    {
        const std::unique_ptr<CDBIterator> it{NewIterator()};
        for (it->SeekToFirst(); it->Valid(); it->Next()) {
            RawKey key;
            // Works on raw bytes, so a damaged chain key is still recognised by its first byte and
            // removed.
            if (!it->GetKey(key) || !IsChainStateKey(key)) continue;
            batch.Erase(std::span<const std::byte>{key.bytes});
            ++erased;
        }
    }
    // Erases are gathered during the scan and applied together, after the iterator is gone, so a
    // reset takes effect as a whole or not at all.
    WriteBatch(batch);
    LogInfo("[MinerRegistry] chain state reset, %u records erased", erased);
}

bool CMinerRegistryDB::StoreMiner(const CMinerRecord& record)
{
    const TextKey key{Key(DB_PENDING, record.address)};
    {
        // The lock covers both the check and the write; otherwise two simultaneous registrations
        // of one address could both find it free, and the later would overwrite the earlier.
        std::lock_guard lock{m_store_mutex};
        if (Exists(key)) {
            LogInfo("[MinerRegistry] StoreMiner: address %s already registered", record.address);
            return false;
        }
        Write(key, record);
    }
    LogInfo("[MinerRegistry] registered miner %s (kyc_id=%s)", record.address, record.kyc_id);
    return true;
}

std::vector<CMinerRecord> CMinerRegistryDB::ScanRecords(uint8_t prefix) const
{
    std::vector<CMinerRecord> records;
    // The iterator only reads; the wrapper hands it out from a non-const member.
    const std::unique_ptr<CDBIterator> it{const_cast<CMinerRegistryDB*>(this)->NewIterator()};
    // Keys sort by their prefix byte first, so one kind lies together, and the empty text sorts
    // ahead of every address. The first foreign key therefore ends the scan.
    for (it->Seek(Key(prefix)); it->Valid(); it->Next()) {
        TextKey key;
        if (!it->GetKey(key) || key.first != prefix) break;
        CMinerRecord record;
        // A value that does not decode is skipped, and the scan goes on with the next record.
        if (it->GetValue(record)) records.push_back(std::move(record));
    }
    return records;
}

std::optional<CMinerRecord> CMinerRegistryDB::LookupMiner(const std::string& address) const
{
    // The display path shows what it can: an undecodable value counts as no record here.
    CMinerRecord chain, pending;
    const bool has_chain{Read(Key(DB_MINER, address), chain)};
    const bool has_pending{Read(Key(DB_PENDING, address), pending)};
    if (has_chain && has_pending) return Merge(std::move(chain), pending);
    if (has_chain) return chain;
    if (has_pending) return pending;
    return std::nullopt;
}

std::vector<CMinerRecord> CMinerRegistryDB::ListMiners(int filter) const
{
    // One clock reading serves the whole list, so all records are judged at the same moment.
    const int64_t now{GetTimeSeconds()};
    std::map<std::string, CMinerRecord> merged;
    // Registrations go in first, so that the chain pass below finds them by address and can merge.
    // An address known to only one side is listed as it is.
    for (CMinerRecord& pending : ScanRecords(DB_PENDING)) {
        std::string address{pending.address};
        merged.emplace(std::move(address), std::move(pending));
    }
    for (CMinerRecord& chain : ScanRecords(DB_MINER)) {
        const auto it{merged.find(chain.address)};
        if (it != merged.end()) {
            it->second = Merge(std::move(chain), it->second);
        } else {
            std::string address{chain.address};
            merged.emplace(std::move(address), std::move(chain));
        }
    }

    std::vector<CMinerRecord> records;
    records.reserve(merged.size());
    for (auto& [address, record] : merged) {
        // A negative filter lists everyone. Otherwise the effective status is compared: an
        // approval with expires_at 1000 is listed under 2 (revoked), not 1, once now reaches 1000.
        if (filter >= 0 && static_cast<uint8_t>(record.EffectiveStatus(now)) != static_cast<uint8_t>(filter & 0xff)) continue;
        records.push_back(std::move(record));
    }
    // Newest registration first; records with equal times come in no particular order.
    std::sort(records.begin(), records.end(), [](const CMinerRecord& a, const CMinerRecord& b) { return a.registered_at > b.registered_at; });
    return records;
}

std::unique_ptr<CMinerRegistryDB> g_miner_registry;

void InitMinerRegistryDB(const fs::path& datadir, bool in_memory)
{
    auto db{std::make_unique<CMinerRegistryDB>(datadir / "minerregistry", MINER_REGISTRY_CACHE_SIZE, in_memory)};
    // The new store is in place before the old one closes, so the holder is never empty meanwhile.
    g_miner_registry.swap(db);
    db.reset();
}

// Null until InitMinerRegistryDB has run. The holder keeps ownership, and another init destroys
// the object an earlier pointer refers to.
CMinerRegistryDB* GetMinerRegistryDB() { return g_miner_registry.get(); }

// Signer and verifier must build identical text, so any change here invalidates existing
// signatures. Address abc, id K1 and time 5 give ZELTAR-MINER-abc:K1:5.
std::string BuildMinerRegistrationMessage(const std::string& address, const std::string& kyc_id, int64_t timestamp)
{
    return "ZELTAR-MINER-" + address + ":" + kyc_id + ":" + std::to_string(timestamp);
}

bool VerifyMinerRegistrationSignature(const std::string& address, const std::string& message, const std::string& signature)
{
    if (address.empty()) return false;
    // The callee takes the signature before the message, the reverse of this function's order. Any
    // outcome other than Ok counts as a failed check, with no reason passed on.
    return VerifySignedMessage(address, signature, message) == SignedMessageCheck::Ok;
}
