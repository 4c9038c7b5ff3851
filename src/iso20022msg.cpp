#include <iso20022msg.h>

#include <crypto/common.h>
#include <isoid.h>
#include <logging.h>
#include <tinyformat.h>

#include <algorithm>
#include <utility>
#include <vector>

std::unique_ptr<CISO20022MsgDB> g_iso20022msg_db;

namespace {
// Every key but the marker is a prefix byte and a string with a CompactSize length.
using StoreKey = std::pair<uint8_t, std::string>;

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
    WriteBE64(time_bytes, static_cast<uint64_t>(msg.timestamp));
    std::string key_text{reinterpret_cast<const char*>(time_bytes), sizeof(time_bytes)};
    key_text += msg.uetr;
    return {DB_BY_TIME, std::move(key_text)};
}

/** The text of the first failing check, or nothing when the record may be stored. */
std::optional<std::string> FirstValidationFailure(const CISO20022Message& msg)
{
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
} // namespace

CISO20022MsgDB::CISO20022MsgDB(const fs::path& path, size_t cache_size, bool in_memory)
    : CDBWrapper{DBParams{.path = path, .cache_size = cache_size, .in_memory = in_memory, .wipe_existing = false, .obfuscate = false}}
{
    LogInfo("[ISO20022] database opened at %s", fs::PathToUtf8String(path));
}

void CISO20022MsgDB::CommitBatch(CDBBatch& batch)
{
    if (m_batch_observer) m_batch_observer(batch);
    WriteBatch(batch, /*sync=*/true);
}

void CISO20022MsgDB::WriteIndexes(CDBBatch& batch, const CISO20022Message& msg) const
{
    if (!msg.sender_lei.empty()) batch.Write(StoreKey{DB_BY_SENDER, msg.sender_lei + msg.uetr}, msg.anchor_txid);
    if (!msg.receiver_lei.empty()) batch.Write(StoreKey{DB_BY_RECEIVER, msg.receiver_lei + msg.uetr}, msg.anchor_txid);
    batch.Write(StoreKey{DB_BY_TYPE, static_cast<char>(msg.msg_type) + msg.uetr}, msg.anchor_txid);
    batch.Write(TimeIndexKey(msg), msg.anchor_txid);
}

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
    if (Exists(MessageKey(record.uetr))) {
        LogInfo("[ISO20022] StoreMessage: record already exists for UETR %s", record.uetr);
        return false;
    }
    CDBBatch batch{*this};
    batch.Write(MessageKey(record.uetr), record);
    WriteIndexes(batch, record);
    CommitBatch(batch);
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
    EraseIndexes(batch, *msg);
    batch.Erase(MessageKey(msg->uetr));
    CommitBatch(batch);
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
    if (!IsValidUETR(uetr)) {
        LogInfo("[ISO20022Chain] AppendToChain: invalid UETR %s", uetr);
        return false;
    }

    std::lock_guard lock{m_record_mutex};
    const StoreKey key{DB_CHAIN, uetr};
    std::vector<unsigned char> chain;
    // Only an absent value is an empty chain: rewriting one that does not decode would lose the history.
    if ((!Read(key, chain) && Exists(key)) || chain.size() % TXID_SIZE != 0) {
        LogInfo("[ISO20022Chain] AppendToChain: corrupt chain data for UETR %s", uetr);
        return false;
    }
    for (size_t pos = 0; pos < chain.size(); pos += TXID_SIZE) {
        if (std::equal(txid.begin(), txid.end(), chain.begin() + pos)) {
            LogInfo("[ISO20022Chain] AppendToChain: txid %s already in chain for UETR %s", txid.ToString(), uetr);
            return true;
        }
    }
    chain.insert(chain.end(), txid.begin(), txid.end());
    CDBBatch batch{*this};
    batch.Write(key, chain);
    CommitBatch(batch);
    LogInfo("[ISO20022Chain] appended txid %s to chain for UETR %s (now %d entries)", txid.ToString(), uetr, chain.size() / TXID_SIZE);
    return true;
}

void CISO20022MsgDB::SetBuiltThrough(int32_t height)
{
    CDBBatch batch{*this};
    batch.Write(DB_BUILT_THROUGH, height);
    CommitBatch(batch);
}

int32_t CISO20022MsgDB::GetBuiltThrough() const
{
    int32_t height{0};
    if (!Read(DB_BUILT_THROUGH, height)) return 0;
    return height;
}

void InitISO20022MsgDB(const fs::path& net_data_dir, bool in_memory)
{
    auto store{std::make_unique<CISO20022MsgDB>(net_data_dir / "iso20022msg", ISO20022MSG_DB_CACHE_SIZE, in_memory)};
    // The previous store closes only after the new one is installed.
    std::unique_ptr<CISO20022MsgDB> previous{std::exchange(g_iso20022msg_db, std::move(store))};
    previous.reset();
}

CISO20022MsgDB* GetISO20022MsgDB() { return g_iso20022msg_db.get(); }
