/*
 * Keeps IPFS links per transaction id in one CDBWrapper database, as two independent families of
 * records: plain CIDs and encrypted ones. Both store methods validate their input and then write
 * only if the txid has no record in that family, so the first link stays until it is removed. Each
 * family has its own mutex, shared by its store and remove methods; reads and listings take
 * neither. InitIPFSLinkDB has to run before GetIPFSLinkDB can hand out the global store.
 */
#include <ipfslink.h>

#include <ipfscid.h>
#include <isostoredb.h>
#include <logging.h>
#include <util/time.h>

#include <algorithm>
#include <chrono>
#include <utility>

std::unique_ptr<CIPFSLinkDB> g_ipfs_link_db;

namespace {

// These bytes lead the stored keys, so changing one would cut off the records already on disk.
// They also keep the families apart: one txid may have a plain and an encrypted record at once.
constexpr uint8_t PLAIN_PREFIX{'I'};
constexpr uint8_t ENCRYPTED_PREFIX{'E'};
constexpr size_t MAX_DESCRIPTION_BYTES{256};
constexpr size_t LINK_DB_CACHE_SIZE{1 << 20};

using LinkKey = std::pair<uint8_t, uint256>;

bool IsContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

/** Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF, no cut-off sequence. */
bool IsStrictUtf8(const std::string& text)
{
    size_t i{0};
    while (i < text.size()) {
        const auto lead{static_cast<unsigned char>(text[i])};
        size_t extra;
        uint32_t code;
        uint32_t min_code;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if (lead >= 0xC0 && lead <= 0xDF) {
            extra = 1, code = lead & 0x1F, min_code = 0x80;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            extra = 2, code = lead & 0x0F, min_code = 0x800;
        } else if (lead >= 0xF0 && lead <= 0xF7) {
            extra = 3, code = lead & 0x07, min_code = 0x10000;
        } else {
            return false;
        }
        if (text.size() - i - 1 < extra) return false;
        for (size_t k = 1; k <= extra; ++k) {
            const auto b{static_cast<unsigned char>(text[i + k])};
            if (!IsContinuation(b)) return false;
            code = (code << 6) | (b & 0x3F);
        }
        // Comparing with the smallest code of each length catches overlong forms: C0 80 decodes to
        // 0, below 0x80, while E2 82 AC gives 0x20AC, above 0x800, and passes. Leads F5 to F7 are
        // caught by the upper bound.
        if (code < min_code || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        i += extra + 1;
    }
    return true;
}

int64_t NowSeconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(NodeClock::now().time_since_epoch()).count();
}

/** The existence test and the unsynced write as one step towards other writers holding mutex;
 *  false, writing nothing, when the key is present (whatever its value). */
template <typename Record>
bool WriteIfAbsent(CDBWrapper& db, std::mutex& mutex, const LinkKey& key, const Record& record)
{
    const std::lock_guard lock{mutex};
    if (db.Exists(key)) return false;
    CDBBatch batch{db};
    batch.Write(key, record);
    db.WriteBatch(batch, /*sync=*/false);
    return true;
}

template <typename Record>
std::vector<Record> ListRecords(CDBWrapper& db, uint8_t prefix, uint64_t limit, uint64_t offset)
{
    std::vector<Record> records;
    {
        const std::unique_ptr<CDBIterator> it{db.NewIterator()};
        it->Seek(LinkKey{prefix, uint256{}});
        for (; it->Valid(); it->Next()) {
            LinkKey key;
            // Keys sort by their first byte, so a family lies in one run and the first other
            // prefix ends it.
            if (!it->GetKey(key) || key.first != prefix) break;
            Record record;
            if (it->GetValue(record)) records.push_back(std::move(record));
        }
    }
    // Keys come in txid order, so the whole family has to be loaded before the newest can be
    // picked, however small limit is. Records of the same second come in no promised order.
    std::sort(records.begin(), records.end(), [](const Record& a, const Record& b) { return a.timestamp > b.timestamp; });
    if (offset >= records.size()) return {};
    records.erase(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(offset));
    // Of five records, offset 1 and limit 2 give the second and third newest; limit 0 means no
    // limit.
    if (limit != 0 && limit < records.size()) records.resize(static_cast<size_t>(limit));
    return records;
}

} // namespace

bool IsValidLinkDescription(const std::string& description)
{
    // Counts bytes, not characters: 85 three-byte characters (255) fit, 86 (258) do not.
    if (description.size() > MAX_DESCRIPTION_BYTES) return false;
    for (const char c : description) {
        const auto b{static_cast<unsigned char>(c)};
        if ((b < 0x20 && b != '\t') || b == 0x7F) return false;
    }
    return IsStrictUtf8(description);
}

CIPFSLinkDB::CIPFSLinkDB(const fs::path& path, size_t cache_size, bool memory_only)
    : m_db{DBParams{.path = path, .cache_size = cache_size, .in_memory = memory_only, .wipe_existing = false, .obfuscate = false}}
{
    LogInfo("[IPFSLink] database opened at %s", fs::PathToUtf8String(path));
}

bool CIPFSLinkDB::StoreLinkForTx(const uint256& txid, const std::string& cid, const std::string& description)
{
    // Only validity is tested here; the text is stored as given, so one CID written in base58 and
    // in base32 stays two different strings.
    if (!ParseCidText(cid)) {
        LogInfo("[IPFSLink] StoreLinkForTx: invalid CID '%s'", cid);
        return false;
    }
    if (!IsValidLinkDescription(description)) {
        LogInfo("[IPFSLink] StoreLinkForTx: invalid description for txid %s", txid.ToString());
        return false;
    }
    if (!WriteIfAbsent(m_db, m_plain_mutex, LinkKey{PLAIN_PREFIX, txid}, CIPFSLinkRecord{txid, cid, description, NowSeconds()})) {
        LogInfo("[IPFSLink] StoreLinkForTx: record already exists for txid %s", txid.ToString());
        return false;
    }
    LogInfo("[IPFSLink] stored CID %s for txid %s", cid, txid.ToString());
    return true;
}

bool CIPFSLinkDB::StoreEncryptedLinkForTx(const uint256& txid, const otp::PadID& pad_id, const std::vector<unsigned char>& encrypted_cid, const std::string& description)
{
    // The length is all that can be checked on ciphertext. XOR with a pad keeps the length, so the
    // bounds for plain CIDs apply.
    if (encrypted_cid.size() < MIN_CID_BYTES || encrypted_cid.size() > MAX_CID_BYTES) {
        LogInfo("[IPFSLink] StoreEncryptedLinkForTx: bad ciphertext size %u for txid %s", encrypted_cid.size(), txid.ToString());
        return false;
    }
    if (!IsValidLinkDescription(description)) {
        LogInfo("[IPFSLink] StoreEncryptedLinkForTx: invalid description for txid %s", txid.ToString());
        return false;
    }
    if (!WriteIfAbsent(m_db, m_encrypted_mutex, LinkKey{ENCRYPTED_PREFIX, txid}, CIPFSEncryptedLinkRecord{txid, pad_id, encrypted_cid, description, NowSeconds()})) {
        LogInfo("[IPFSLink] StoreEncryptedLinkForTx: record already exists for txid %s", txid.ToString());
        return false;
    }
    LogInfo("[IPFSLink] stored encrypted CID (pad-id %s) for txid %s", otp::PadIDToHex(pad_id), txid.ToString());
    return true;
}

std::optional<CIPFSLinkRecord> CIPFSLinkDB::GetLinkForTx(const uint256& txid) const
{
    CIPFSLinkRecord record;
    if (!m_db.Read(LinkKey{PLAIN_PREFIX, txid}, record)) return std::nullopt;
    return record;
}

std::optional<CIPFSEncryptedLinkRecord> CIPFSLinkDB::GetEncryptedLinkForTx(const uint256& txid) const
{
    CIPFSEncryptedLinkRecord record;
    if (!m_db.Read(LinkKey{ENCRYPTED_PREFIX, txid}, record)) return std::nullopt;
    return record;
}

// The mutex must be the one the store method of the same prefix uses, or a removal could
// interleave with a write.
bool CIPFSLinkDB::RemoveRecord(uint8_t prefix, const uint256& txid, std::mutex& mutex)
{
    const LinkKey key{prefix, txid};
    const std::lock_guard lock{mutex};
    // Erasing a missing key would not fail, so this test is what tells the caller that nothing was
    // there.
    if (!m_db.Exists(key)) return false;
    CDBBatch batch{m_db};
    batch.Erase(key);
    m_db.WriteBatch(batch, /*sync=*/false);
    return true;
}

bool CIPFSLinkDB::RemoveLinkForTx(const uint256& txid) { return RemoveRecord(PLAIN_PREFIX, txid, m_plain_mutex); }

bool CIPFSLinkDB::RemoveEncryptedLinkForTx(const uint256& txid) { return RemoveRecord(ENCRYPTED_PREFIX, txid, m_encrypted_mutex); }

std::vector<CIPFSLinkRecord> CIPFSLinkDB::ListLinks(uint64_t limit, uint64_t offset) const
{
    return ListRecords<CIPFSLinkRecord>(m_db, PLAIN_PREFIX, limit, offset);
}

std::vector<CIPFSEncryptedLinkRecord> CIPFSLinkDB::ListEncryptedLinks(uint64_t limit, uint64_t offset) const
{
    return ListRecords<CIPFSEncryptedLinkRecord>(m_db, ENCRYPTED_PREFIX, limit, offset);
}

void InitIPFSLinkDB(const fs::path& datadir, bool memory_only)
{
    // The new store is opened before InstallStore is entered, so an exception while opening leaves
    // g_ipfs_link_db as it was.
    InstallStore(g_ipfs_link_db, std::make_unique<CIPFSLinkDB>(datadir / "ipfslinks", LINK_DB_CACHE_SIZE, memory_only));
}

CIPFSLinkDB* GetIPFSLinkDB() { return g_ipfs_link_db.get(); }
