/*
 * Keeps payment records in LevelDB under one-byte key prefixes, beside their index entries, CID
 * anchors and txid chains. An operation that reads before it writes holds m_record_mutex, gathers
 * its changes in one batch and passes it to CommitBatch; the in-memory CID map changes only after
 * that call returns. Anchoring goes through PendingWrites, so later steps of a block see values
 * the database does not hold yet. The helpers ending in Locked expect the caller to hold the
 * mutex, which is not recursive. Listings scan the records themselves, not the index entries.
 */
#include <iso20022msg.h>

#include <iso1commit.h>

#include <crypto/common.h>
#include <isoid.h>
#include <logging.h>
#include <span.h>
#include <streams.h>
#include <tinyformat.h>

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

std::unique_ptr<CISO20022MsgDB> g_iso20022msg_db;

namespace {
// Every key but the marker is a prefix byte and a string with a CompactSize length.
using StoreKey = std::pair<uint8_t, std::string>;

// The prefixes must stay distinct, since a record scan ends at the first key with another one. The
// marker starts with 'M', which none of them uses.
constexpr uint8_t DB_MESSAGE{'U'};
constexpr uint8_t DB_CHAIN{'C'};
constexpr uint8_t DB_ANCHOR{'P'};
constexpr uint8_t DB_BY_SENDER{'S'};
constexpr uint8_t DB_BY_RECEIVER{'R'};
constexpr uint8_t DB_BY_TYPE{'T'};
constexpr uint8_t DB_BY_TIME{'A'};
// Written raw, without prefix or length: 18 characters and the terminating zero byte.
constexpr char DB_BUILT_THROUGH[19]{"META:built_through"};

constexpr size_t TXID_SIZE{32};

StoreKey MessageKey(const std::string& uetr) { return {DB_MESSAGE, uetr}; }

StoreKey TimeIndexKey(const CISO20022Message& msg)
{
    // Big-endian two's complement, so the keys of non-negative times sort by time.
    unsigned char time_bytes[8];
    // Time 255 ends in 00 FF and time 256 in 01 00, so byte order matches number order;
    // little-endian bytes would swap the two. A negative time has its top bit set and sorts after
    // the others.
    WriteBE64(time_bytes, static_cast<uint64_t>(msg.timestamp));
    std::string key_text{reinterpret_cast<const char*>(time_bytes), sizeof(time_bytes)};
    key_text += msg.uetr;
    return {DB_BY_TIME, std::move(key_text)};
}

/** The text of the first failing check, or nothing when the record may be stored. */
std::optional<std::string> FirstValidationFailure(const CISO20022Message& msg)
{
    // The UETR is mandatory because it is part of the record key and the index keys. The LEIs and
    // the currency may be empty and are checked only when given.
    if (!IsValidUETR(msg.uetr)) return "invalid UETR: " + msg.uetr;
    if (msg.msg_type < 1 || msg.msg_type > 4) return tinyformat::FormatToString("invalid msg_type: %d", int{msg.msg_type});
    if (!msg.sender_lei.empty() && !IsValidLEI(msg.sender_lei)) return "invalid sender LEI: " + msg.sender_lei;
    if (!msg.receiver_lei.empty() && !IsValidLEI(msg.receiver_lei)) return "invalid receiver LEI: " + msg.receiver_lei;
    if (!msg.currency.empty() && !IsValidCurrencyCode(msg.currency)) return "invalid currency: " + msg.currency;
    if (msg.status > ISO20022_MAX_STATUS) return tinyformat::FormatToString("invalid status: %d", int{msg.status});
    if (msg.status_details.size() > ISO20022_MAX_STATUS_DETAILS) {
        return tinyformat::FormatToString("status_details too long: %u", msg.status_details.size());
    }
    if (msg.ipfs_cid.size() > ISO20022_MAX_IPFS_CID) return std::string{"ipfs_cid too long"};
    return std::nullopt;
}

// Gives the bytes of a key or value in serialized form, so that PendingWrites can match keys of
// different types in one map.
template <typename T>
std::string SerializedBytes(const T& object)
{
    DataStream stream;
    stream << object;
    return stream.str();
}

/** Sorts the records of one filter newest anchor first, then pages them. */
std::vector<CISO20022Message> Page(std::vector<CISO20022Message> kept, size_t limit, size_t offset)
{
    std::sort(kept.begin(), kept.end(), [](const CISO20022Message& a, const CISO20022Message& b) { return a.timestamp > b.timestamp; });
    if (offset != 0) {
        // Erasing past the end would be undefined, so an offset at or beyond the size returns an
        // empty page. With five records, offset 3 and limit 1 yield the fourth newest.
        if (offset >= kept.size()) return {};
        kept.erase(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(offset));
    }
    if (limit != 0 && limit < kept.size()) kept.resize(limit);
    return kept;
}
} // namespace

// A batch cannot be looked up by key, so the values are mirrored in a map. Index entries go
// straight to the batch and are not mirrored; callers decide whether to commit by testing the map,
// so a step that touches indexes must also Put its record.
struct CISO20022MsgDB::PendingWrites {
    explicit PendingWrites(const CDBWrapper& db) : batch{db} {}

    CDBBatch batch;
    /** The serialized value of every key this operation wrote, by serialized key. */
    std::unordered_map<std::string, std::string> written;

    template <typename K, typename V>
    void Put(const K& key, const V& value)
    {
        batch.Write(key, value);
        // A second Put of the same key replaces the mirrored value, just as the later write wins
        // when the batch is applied.
        written[SerializedBytes(key)] = SerializedBytes(value);
    }

    /** What the key holds once the batch is written: this operation's value, else the database's. */
    template <typename K, typename V>
    bool Read(const CDBWrapper& db, const K& key, V& value) const
    {
        const auto it{written.find(SerializedBytes(key))};
        // False covers both an absent key and a value that does not decode; a caller that must
        // tell them apart also asks Exists.
        if (it == written.end()) return db.Read(key, value);
        SpanReader reader{MakeByteSpan(it->second)};
        reader >> value;
        return true;
    }
};

// The set must sort as LevelDB does, or the map and a record scan would return UETRs in different
// orders. The length is compared first, so "b" sorts before "aa". Comparing sizes as numbers would
// not do: 255 is encoded as FD FF 00 and 256 as FD 00 01, so the longer text sorts first.
bool CISO20022MsgDB::RecordKeyLess::operator()(const std::string& a, const std::string& b) const
{
    // Equal lengths share the CompactSize bytes; unequal ones are rare enough to serialize.
    if (a.size() == b.size()) return a < b;
    const DataStream key_a{SerializeKey(MessageKey(a))};
    const DataStream key_b{SerializeKey(MessageKey(b))};
    return std::lexicographical_compare(key_a.begin(), key_a.end(), key_b.begin(), key_b.end());
}

CISO20022MsgDB::CISO20022MsgDB(const fs::path& path, size_t cache_size, bool in_memory)
    : CDBWrapper{DBParams{.path = path, .cache_size = cache_size, .in_memory = in_memory, .wipe_existing = false, .obfuscate = false}}
{
    LogInfo("[ISO20022] database opened at %s", fs::PathToUtf8String(path));
    // Rebuilds the CID map from the stored records. No lock is needed, since no other thread can
    // reach the object during construction; returning true keeps the walk going.
    ForEachMessage([this](const CISO20022Message& msg) {
        if (!msg.ipfs_cid.empty()) m_uetrs_by_cid[msg.ipfs_cid].insert(msg.uetr);
        return true;
    });
}

void CISO20022MsgDB::CommitBatch(CDBBatch& batch)
{
    // Runs before the write, so an observer that throws leaves the database unchanged and the
    // caller never reaches its update of the CID map.
    if (m_batch_observer) m_batch_observer(batch);
    WriteBatch(batch, /*sync=*/true);
}

// The entries carry the anchor txid as their value, so they must be rewritten when a record's
// anchor changes, even where the key stays the same. The UETR at the end of the key keeps records
// with the same LEI, type or time apart.
void CISO20022MsgDB::WriteIndexes(CDBBatch& batch, const CISO20022Message& msg) const
{
    if (!msg.sender_lei.empty()) batch.Write(StoreKey{DB_BY_SENDER, msg.sender_lei + msg.uetr}, msg.anchor_txid);
    if (!msg.receiver_lei.empty()) batch.Write(StoreKey{DB_BY_RECEIVER, msg.receiver_lei + msg.uetr}, msg.anchor_txid);
    batch.Write(StoreKey{DB_BY_TYPE, static_cast<char>(msg.msg_type) + msg.uetr}, msg.anchor_txid);
    batch.Write(TimeIndexKey(msg), msg.anchor_txid);
}

// Must be given the record as it is stored: the keys are rebuilt from its fields, and a timestamp
// changed beforehand would leave the old time entry behind.
void CISO20022MsgDB::EraseIndexes(CDBBatch& batch, const CISO20022Message& msg) const
{
    if (!msg.sender_lei.empty()) batch.Erase(StoreKey{DB_BY_SENDER, msg.sender_lei + msg.uetr});
    if (!msg.receiver_lei.empty()) batch.Erase(StoreKey{DB_BY_RECEIVER, msg.receiver_lei + msg.uetr});
    batch.Erase(StoreKey{DB_BY_TYPE, static_cast<char>(msg.msg_type) + msg.uetr});
    batch.Erase(TimeIndexKey(msg));
}

bool CISO20022MsgDB::StoreMessage(const CISO20022Message& msg)
{
    // Held from the anchor lookup on, so an anchor recorded meanwhile is never missed.
    std::lock_guard lock{m_record_mutex};
    // Works on a copy, because the anchor lookup may replace the caller's txid, height and time
    // before the record is checked and written.
    CISO20022Message record{msg};
    if (record.anchor_txid.IsNull() && !record.ipfs_cid.empty()) {
        // A message submitted after its commitment was mined takes the anchor already recorded.
        if (const std::optional<CISO20022Anchor> anchor{GetAnchorForCID(record.ipfs_cid)}) {
            record.anchor_txid = anchor->txid;
            record.height = anchor->height;
            record.timestamp = anchor->time;
        }
    }
    if (const std::optional<std::string> failure{FirstValidationFailure(record)}) {
        LogInfo("[ISO20022] StoreMessage: validation failed — %s", *failure);
        return false;
    }
    // Looks for the key alone, so a stored record that no longer decodes also blocks the UETR
    // until its key is gone.
    if (Exists(MessageKey(record.uetr))) {
        LogInfo("[ISO20022] StoreMessage: record already exists for UETR %s", record.uetr);
        return false;
    }
    CDBBatch batch{*this};
    batch.Write(MessageKey(record.uetr), record);
    WriteIndexes(batch, record);
    CommitBatch(batch);
    // Done after the commit: if the write throws, the map does not name a record that was not
    // stored.
    if (!record.ipfs_cid.empty()) m_uetrs_by_cid[record.ipfs_cid].insert(record.uetr);
    LogInfo("[ISO20022] stored message UETR=%s type=%d status=%d", record.uetr, int{record.msg_type}, int{record.status});
    return true;
}

std::optional<CISO20022Message> CISO20022MsgDB::GetMessage(const std::string& uetr) const
{
    CISO20022Message msg;
    if (!Read(MessageKey(uetr), msg)) return std::nullopt;
    return msg;
}

bool CISO20022MsgDB::UpdateStatus(const std::string& uetr, uint8_t status, const std::string& details)
{
    // Both limits are inclusive: status 3 with 256 bytes of details passes, status 4 or 257 bytes
    // is refused before the lock is taken.
    if (status > ISO20022_MAX_STATUS || details.size() > ISO20022_MAX_STATUS_DETAILS) return false;

    std::lock_guard lock{m_record_mutex};
    std::optional<CISO20022Message> msg{GetMessage(uetr)};
    if (!msg) {
        LogInfo("[ISO20022] UpdateStatus: UETR %s not found", uetr);
        return false;
    }
    msg->status = status;
    msg->status_details = details;
    CDBBatch batch{*this};
    // Only the record is rewritten; neither status nor details appear in an index key or value.
    batch.Write(MessageKey(msg->uetr), *msg);
    CommitBatch(batch);
    LogInfo("[ISO20022] updated status for UETR %s → %d", uetr, int{status});
    return true;
}

bool CISO20022MsgDB::RemoveMessage(const std::string& uetr)
{
    std::lock_guard lock{m_record_mutex};
    const std::optional<CISO20022Message> msg{GetMessage(uetr)};
    if (!msg) return false;
    CDBBatch batch{*this};
    // Uses the record just read under the lock, so the erased keys are the ones its current fields
    // produced.
    EraseIndexes(batch, *msg);
    batch.Erase(MessageKey(msg->uetr));
    CommitBatch(batch);
    // Records with an empty CID were never put in the map, so the lookup misses for them. A set
    // left empty is dropped, so the map holds no CID without carriers.
    if (const auto carriers{m_uetrs_by_cid.find(msg->ipfs_cid)}; carriers != m_uetrs_by_cid.end()) {
        carriers->second.erase(msg->uetr);
        if (carriers->second.empty()) m_uetrs_by_cid.erase(carriers);
    }
    LogInfo("[ISO20022] removed message UETR=%s", uetr);
    return true;
}

std::optional<CISO20022Anchor> CISO20022MsgDB::GetAnchorForCID(const std::string& cid) const
{
    if (cid.empty()) return std::nullopt;
    CISO20022Anchor anchor;
    if (!Read(StoreKey{DB_ANCHOR, cid}, anchor)) return std::nullopt;
    return anchor;
}

bool CISO20022MsgDB::AppendToChain(const std::string& uetr, const uint256& txid)
{
    std::lock_guard lock{m_record_mutex};
    PendingWrites pending{*this};
    // A refused UETR, a corrupt chain or a txid already present leaves nothing pending, and the
    // synced write is skipped.
    const bool in_chain{AppendToChainLocked(pending, uetr, txid)};
    if (!pending.written.empty()) CommitBatch(pending.batch);
    return in_chain;
}

bool CISO20022MsgDB::AppendToChainLocked(PendingWrites& pending, const std::string& uetr, const uint256& txid)
{
    if (!IsValidUETR(uetr)) {
        LogInfo("[ISO20022Chain] AppendToChain: invalid UETR %s", uetr);
        return false;
    }
    const StoreKey key{DB_CHAIN, uetr};
    // Read through pending, so a chain extended earlier in the same block is seen with its new
    // entry.
    std::vector<unsigned char> chain;
    // Only an absent value is an empty chain: rewriting one that does not decode would lose the history.
    if ((!pending.Read(*this, key, chain) && Exists(key)) || chain.size() % TXID_SIZE != 0) {
        LogInfo("[ISO20022Chain] AppendToChain: corrupt chain data for UETR %s", uetr);
        return false;
    }
    // The chain is plain 32-byte txids end to end: 96 bytes hold three, at 0, 32 and 64. Finding
    // the txid counts as success, so connecting the same block again does not add it twice.
    for (size_t pos = 0; pos < chain.size(); pos += TXID_SIZE) {
        if (std::equal(txid.begin(), txid.end(), chain.begin() + pos)) {
            LogInfo("[ISO20022Chain] AppendToChain: txid %s already in chain for UETR %s", txid.ToString(), uetr);
            return true;
        }
    }
    // Appending at the end keeps the order in which transactions joined, which GetMessageChain
    // returns. The whole chain value is written back each time.
    chain.insert(chain.end(), txid.begin(), txid.end());
    pending.Put(key, chain);
    LogInfo("[ISO20022Chain] appended txid %s to chain for UETR %s (now %d entries)", txid.ToString(), uetr, chain.size() / TXID_SIZE);
    return true;
}

void CISO20022MsgDB::SetBuiltThrough(int32_t height)
{
    // Takes no mutex, since it replaces the marker without reading anything first.
    CDBBatch batch{*this};
    batch.Write(DB_BUILT_THROUGH, height);
    CommitBatch(batch);
}

int32_t CISO20022MsgDB::GetBuiltThrough() const
{
    int32_t height{0};
    // A caller cannot tell a missing marker from a stored height of 0.
    if (!Read(DB_BUILT_THROUGH, height)) return 0;
    return height;
}

void CISO20022MsgDB::ForEachMessage(const std::function<bool(const CISO20022Message&)>& handle)
{
    const std::unique_ptr<CDBIterator> it{NewIterator()};
    // The empty UETR gives 'U' and a zero length byte, which sorts before the other record keys.
    // The iterator reads a LevelDB snapshot, so writes made during the walk are not seen. No lock
    // is taken here, which lets anchoring scan while it holds the mutex.
    for (it->Seek(MessageKey({})); it->Valid(); it->Next()) {
        StoreKey key;
        if (!it->GetKey(key) || key.first != DB_MESSAGE) break;
        CISO20022Message msg;
        // A value that does not decode is skipped without calling handle; only a false from handle
        // ends the walk here.
        if (it->GetValue(msg) && !handle(msg)) break;
    }
}

std::vector<CISO20022Message> CISO20022MsgDB::ListFiltered(const std::function<bool(const CISO20022Message&)>& keep, size_t limit, size_t offset)
{
    std::vector<CISO20022Message> kept;
    ForEachMessage([&](const CISO20022Message& msg) {
        if (keep(msg)) kept.push_back(msg);
        return true;
    });
    // Sorting needs the full set of matches, so limit and offset shorten the result but not the
    // scan or the memory it takes.
    return Page(std::move(kept), limit, offset);
}

std::vector<CISO20022Message> CISO20022MsgDB::ListMessages(size_t limit, size_t offset)
{
    return ListFiltered([](const CISO20022Message&) { return true; }, limit, offset);
}

std::vector<CISO20022Message> CISO20022MsgDB::ListMessagesByType(uint8_t msg_type, size_t limit, size_t offset)
{
    return ListFiltered([msg_type](const CISO20022Message& msg) { return msg.msg_type == msg_type; }, limit, offset);
}

std::vector<CISO20022Message> CISO20022MsgDB::ListMessagesBySender(const std::string& lei, size_t limit, size_t offset)
{
    return ListFiltered([&lei](const CISO20022Message& msg) { return msg.sender_lei == lei; }, limit, offset);
}

std::vector<CISO20022Message> CISO20022MsgDB::ListMessagesByReceiver(const std::string& lei, size_t limit, size_t offset)
{
    return ListFiltered([&lei](const CISO20022Message& msg) { return msg.receiver_lei == lei; }, limit, offset);
}

size_t CISO20022MsgDB::CountMessages()
{
    size_t count{0};
    const std::unique_ptr<CDBIterator> it{NewIterator()};
    // Walks the keys itself because ForEachMessage would leave out records that do not decode.
    for (it->Seek(MessageKey({})); it->Valid(); it->Next()) {
        StoreKey key;
        if (!it->GetKey(key) || key.first != DB_MESSAGE) break;
        ++count;
    }
    return count;
}

std::optional<CISO20022Message> CISO20022MsgDB::FindMessageByAnchorTxid(const uint256& txid)
{
    std::optional<CISO20022Message> found;
    ForEachMessage([&](const CISO20022Message& msg) {
        if (msg.anchor_txid == txid) found = msg;
        // Stops the walk as soon as a record has been taken, which makes it the first in key
        // order.
        return !found;
    });
    return found;
}

std::vector<CISO20022Message> CISO20022MsgDB::GetMessageChain(const std::string& uetr)
{
    if (!IsValidUETR(uetr)) return {};
    std::vector<unsigned char> chain;
    if (!Read(StoreKey{DB_CHAIN, uetr}, chain)) return {};
    if (chain.size() % TXID_SIZE != 0) {
        LogInfo("[ISO20022Chain] GetMessageChain: corrupt chain data for UETR %s", uetr);
        return {};
    }
    std::vector<uint256> txids;
    // Safe to cut in 32-byte steps only because the size was checked to be a multiple of 32 above.
    for (size_t pos = 0; pos < chain.size(); pos += TXID_SIZE) txids.emplace_back(std::span{chain}.subspan(pos, TXID_SIZE));
    if (txids.empty()) return {};
    // One walk finds the first record of every chain txid.
    std::map<uint256, CISO20022Message> first_record;
    // As a set it counts a txid once, so its size is the number of records to find and the walk
    // can stop early when they are all there.
    const std::set<uint256> wanted(txids.begin(), txids.end());
    ForEachMessage([&](const CISO20022Message& msg) {
        if (wanted.contains(msg.anchor_txid)) first_record.try_emplace(msg.anchor_txid, msg);
        return first_record.size() < wanted.size();
    });
    std::vector<CISO20022Message> records;
    // Goes by txids, not by the map, which is sorted by hash. A record holds one anchor, so a txid
    // whose record has since moved to another transaction adds nothing unless another record still
    // carries it.
    for (const uint256& txid : txids) {
        if (const auto it{first_record.find(txid)}; it != first_record.end()) records.push_back(it->second);
    }
    return records;
}

std::vector<std::string> CISO20022MsgDB::FindUETRsByCID(const std::string& cid) const
{
    std::lock_guard lock{m_record_mutex};
    return CarriersOf(cid);
}

// Takes no lock, so that anchoring can call it with the mutex already held; FindUETRsByCID is the
// locking entry point.
std::vector<std::string> CISO20022MsgDB::CarriersOf(const std::string& cid) const
{
    if (cid.empty()) return {};
    const auto carriers{m_uetrs_by_cid.find(cid)};
    if (carriers == m_uetrs_by_cid.end()) return {};
    return {carriers->second.begin(), carriers->second.end()};
}

std::vector<std::string> CISO20022MsgDB::ScanUETRsByCID(const std::string& cid)
{
    if (cid.empty()) return {};
    std::vector<std::string> uetrs;
    // Sees the database and not pending writes, which is enough during anchoring: relinking
    // changes a record's txid, height and time but not its CID.
    ForEachMessage([&](const CISO20022Message& msg) {
        if (msg.ipfs_cid == cid) uetrs.push_back(msg.uetr);
        return true;
    });
    return uetrs;
}

std::vector<std::string> CISO20022MsgDB::FindUETRsByCIDLocked(const std::string& cid)
{
    return m_cid_lookup_by_scan ? ScanUETRsByCID(cid) : CarriersOf(cid);
}

std::optional<CISO20022Message> CISO20022MsgDB::ReadMessage(const PendingWrites& pending, const std::string& uetr) const
{
    CISO20022Message msg;
    // A record relinked earlier in the same block comes back with its new time, which EraseIndexes
    // needs to find the right key.
    if (!pending.Read(*this, MessageKey(uetr), msg)) return std::nullopt;
    return msg;
}

size_t CISO20022MsgDB::RecordAnchor(const std::string& cid, const CISO20022Anchor& anchor, const InChainFn& in_chain)
{
    std::lock_guard lock{m_record_mutex};
    PendingWrites pending{*this};
    const size_t linked{RecordAnchorLocked(pending, cid, anchor, in_chain).size()};
    if (!pending.written.empty()) CommitBatch(pending.batch);
    return linked;
}

std::vector<std::string> CISO20022MsgDB::RecordAnchorLocked(PendingWrites& pending, const std::string& cid, const CISO20022Anchor& anchor,
                                                            const InChainFn& in_chain)
{
    if (cid.empty()) return {};
    const StoreKey anchor_key{DB_ANCHOR, cid};
    // Suppose transaction A anchored the CID in block 100. If B commits it in block 105 while 100
    // is still an ancestor, A stays and the empty result keeps B out of the message chains. If 100
    // was reorganized away, in_chain refuses it and B takes over. A itself mined again in another
    // block also replaces the entry, which updates its block hash, height and time.
    CISO20022Anchor current;
    // The first anchor stands while its block lies below the one being connected; any other is replaced.
    if (pending.Read(*this, anchor_key, current) && in_chain && current.txid != anchor.txid && in_chain(current.block_hash)) {
        LogInfo("[ISO20022] CID %s already anchored by tx %s at height %d — keeping it (later tx %s ignored)", cid, current.txid.ToString(),
                current.height, anchor.txid.ToString());
        return {};
    }
    pending.Put(anchor_key, anchor);
    std::vector<std::string> linked;
    for (const std::string& uetr : FindUETRsByCIDLocked(cid)) {
        std::optional<CISO20022Message> msg{ReadMessage(pending, uetr)};
        if (!msg) continue;
        // The time-ordered index key moves with the anchor's time.
        EraseIndexes(pending.batch, *msg);
        // The old index keys are already erased at this point, so the fields may change now.
        msg->anchor_txid = anchor.txid;
        msg->height = anchor.height;
        msg->timestamp = anchor.time;
        pending.Put(MessageKey(uetr), *msg);
        // Batch operations apply in order, so a key that did not change is erased and then written
        // again, and survives. When the time moves from 1000 to 2000, the entry for 1000 goes and
        // one for 2000 appears.
        WriteIndexes(pending.batch, *msg);
        LogInfo("[ISO20022] anchored UETR %s: tx=%s height=%d", uetr, anchor.txid.ToString(), anchor.height);
        linked.push_back(uetr);
    }
    return linked;
}

void CISO20022MsgDB::UpdateISO20022IndexForBlock(const uint256& block_hash, int32_t height, int64_t time,
                                                  const std::vector<ISO20022BlockCommitment>& commitments, const InChainFn& in_chain)
{
    // Held for the whole block, so a status update never meets a half-anchored record.
    std::lock_guard lock{m_record_mutex};
    // Shared by all commitments of the block and written once at the end, so an exception on the
    // way leaves the database as it was before the block.
    PendingWrites pending{*this};
    for (const ISO20022BlockCommitment& commitment : commitments) {
        const std::string txid_text{commitment.txid.ToString()};
        if (!commitment.parse_error.empty()) {
            LogInfo("[ISO20022] block %d tx %s: iso1 parse error — %s", height, txid_text, commitment.parse_error);
            continue;
        }
        const CISO20022Anchor anchor{.txid = commitment.txid, .block_hash = block_hash, .height = height, .time = time};
        const std::vector<std::string> linked{RecordAnchorLocked(pending, commitment.cid, anchor, in_chain)};
        LogInfo("[ISO20022] iso1 commitment at height %d tx=%s type=%d cid=%s — %d record(s) linked", height, txid_text, int{commitment.msg_type},
                commitment.cid, linked.size());
        // Without the update flag the records are anchored but their chains stay as they are. With
        // it, linked is still empty when an earlier anchor was kept or no record carries the CID,
        // and no chain grows.
        if ((commitment.flags & ISO1_FLAG_UPDATE) == 0) continue;
        for (const std::string& uetr : linked) AppendToChainLocked(pending, uetr, commitment.txid);
    }
    // A block whose commitments all failed to parse leaves nothing pending and causes no disk
    // write.
    if (!pending.written.empty()) CommitBatch(pending.batch);
}

void InitISO20022MsgDB(const fs::path& net_data_dir, bool in_memory)
{
    // Opened before the handle is touched, so a failure leaves the old store installed. Both
    // stores are open for a moment, and LevelDB locks its directory, so a repeated call on disk
    // needs another directory.
    auto store{std::make_unique<CISO20022MsgDB>(net_data_dir / "iso20022msg", ISO20022MSG_DB_CACHE_SIZE, in_memory)};
    // The previous store closes only after the new one is installed.
    std::unique_ptr<CISO20022MsgDB> previous{std::exchange(g_iso20022msg_db, std::move(store))};
    previous.reset();
}

// The pointer is borrowed: it stays valid only until InitISO20022MsgDB installs another store or
// the handle is reset.
CISO20022MsgDB* GetISO20022MsgDB() { return g_iso20022msg_db.get(); }
