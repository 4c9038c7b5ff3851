#include <isoidreg.h>

#include <isoid.h>
#include <logging.h>
#include <tinyformat.h>

#include <algorithm>
#include <mutex>
#include <utility>

std::unique_ptr<CISOIDRegDB> g_isoidreg_db;

namespace {
using StoreKey = std::pair<uint8_t, std::string>;

// LEIs (20 bytes) and DTIs (9 bytes) share one range; their lengths keep them apart.
constexpr uint8_t DB_LEI_DTI{'L'};
constexpr uint8_t DB_BIC{'B'};
constexpr uint8_t DB_REVERSE{'P'};

constexpr uint8_t ID_LEI{1};
constexpr uint8_t ID_BIC{2};
constexpr uint8_t ID_DTI{3};

StoreKey ForwardKey(uint8_t id_type, const std::string& identifier)
{
    return {id_type == ID_BIC ? DB_BIC : DB_LEI_DTI, identifier};
}

StoreKey ReverseKey(const uint160& pubkeyhash)
{
    return {DB_REVERSE, std::string{reinterpret_cast<const char*>(pubkeyhash.data()), pubkeyhash.size()}};
}

/** The forward entry of an identifier, LEI/DTI range first, with the prefix it was found under. */
std::optional<std::pair<uint8_t, CISOIdentifierRecord>> FindForward(const CDBWrapper& db, const std::string& identifier)
{
    for (const uint8_t prefix : {DB_LEI_DTI, DB_BIC}) {
        CISOIdentifierRecord record;
        if (db.Read(StoreKey{prefix, identifier}, record)) return std::pair{prefix, std::move(record)};
    }
    return std::nullopt;
}

/** The text of the first failing check, or nothing when the record may be registered. */
std::optional<std::string> FirstValidationFailure(const CISOIdentifierRecord& record)
{
    if (record.id_type < ID_LEI || record.id_type > ID_DTI) return tinyformat::FormatToString("invalid id_type: %d", int{record.id_type});
    if (record.identifier.empty()) return std::string{"identifier is empty"};
    if (record.id_type == ID_LEI && !IsValidLEI(record.identifier)) return "invalid LEI: " + record.identifier;
    if (record.id_type == ID_BIC && !IsValidBIC(record.identifier)) return "invalid BIC: " + record.identifier;
    if (record.id_type == ID_DTI && !IsValidDTI(record.identifier)) return "invalid DTI format: " + record.identifier;
    if (record.legal_name.size() > ISOIDREG_MAX_LEGAL_NAME) return std::string{"legal_name too long"};
    if (!record.country.empty() && record.country.size() != 2) return std::string{"country must be 2 chars (ISO 3166-1 alpha-2)"};
    return std::nullopt;
}
} // namespace

CISOIDRegDB::CISOIDRegDB(const fs::path& path, size_t cache_size, bool in_memory)
    : CISOStoreDB{path, cache_size, in_memory}
{
    LogInfo("[ISOIDReg] database opened at %s", fs::PathToUtf8String(path));
}

bool CISOIDRegDB::Register(const CISOIdentifierRecord& record)
{
    if (const std::optional<std::string> failure{FirstValidationFailure(record)}) {
        LogInfo("[ISOIDReg] Register: validation failed — %s", *failure);
        return false;
    }
    const StoreKey key{ForwardKey(record.id_type, record.identifier)};
    std::lock_guard lock{m_write_mutex};
    // Present is enough, decodable or not: an entry is never replaced through here.
    if (Exists(key)) {
        LogInfo("[ISOIDReg] Register: %s already registered", record.identifier);
        return false;
    }
    CDBBatch batch{*this};
    batch.Write(key, record);
    // The hash's reverse entry follows the latest registration.
    batch.Write(ReverseKey(record.pubkeyhash), record.identifier);
    CommitBatch(batch);
    LogInfo("[ISOIDReg] registered %s (type=%d) → Zeltar addr", record.identifier, int{record.id_type});
    return true;
}

bool CISOIDRegDB::Unregister(const std::string& identifier)
{
    std::lock_guard lock{m_write_mutex};
    const auto found{FindForward(*this, identifier)};
    if (!found) return false;
    const auto& [prefix, record]{*found};
    CDBBatch batch{*this};
    // Where it was found, so a stored type that disagrees with its range cannot leave it behind.
    batch.Erase(StoreKey{prefix, identifier});
    // Another identifier registered later with the same hash keeps its reverse entry.
    const StoreKey reverse_key{ReverseKey(record.pubkeyhash)};
    std::string reverse_identifier;
    if (Read(reverse_key, reverse_identifier) && reverse_identifier == identifier) batch.Erase(reverse_key);
    CommitBatch(batch);
    LogInfo("[ISOIDReg] unregistered %s", identifier);
    return true;
}

std::optional<CISOIdentifierRecord> CISOIDRegDB::Resolve(const std::string& identifier) const
{
    auto found{FindForward(*this, identifier)};
    if (!found) return std::nullopt;
    return std::move(found->second);
}

std::optional<std::string> CISOIDRegDB::ReverseLookup(const uint160& pubkeyhash) const
{
    std::string identifier;
    if (!Read(ReverseKey(pubkeyhash), identifier)) return std::nullopt;
    return identifier;
}

template <typename Visit>
void CISOIDRegDB::ScanForwardRange(uint8_t prefix, Visit visit)
{
    const std::unique_ptr<CDBIterator> it{NewIterator()};
    for (it->Seek(StoreKey{prefix, ""}); it->Valid(); it->Next()) {
        StoreKey key;
        if (!it->GetKey(key) || key.first != prefix) break;
        visit(*it);
    }
}

size_t CISOIDRegDB::CountIdentifiers()
{
    size_t count{0};
    for (const uint8_t prefix : {DB_LEI_DTI, DB_BIC}) {
        ScanForwardRange(prefix, [&](CDBIterator&) { ++count; });
    }
    return count;
}

std::vector<CISOIdentifierRecord> CISOIDRegDB::ListIdentifiers(size_t limit, size_t offset)
{
    std::vector<CISOIdentifierRecord> records;
    for (const uint8_t prefix : {DB_LEI_DTI, DB_BIC}) {
        ScanForwardRange(prefix, [&](CDBIterator& it) {
            CISOIdentifierRecord record;
            if (it.GetValue(record)) records.push_back(std::move(record));
        });
    }
    if (offset >= records.size()) return {};
    const size_t wanted{limit == 0 ? records.size() - offset : std::min(limit, records.size() - offset)};
    const auto newest_first{[](const CISOIdentifierRecord& a, const CISOIdentifierRecord& b) { return a.registered_at > b.registered_at; }};
    // Only the records up to offset + limit need to be in order.
    const auto end{records.begin() + static_cast<std::ptrdiff_t>(offset + wanted)};
    std::partial_sort(records.begin(), end, records.end(), newest_first);
    records.erase(end, records.end());
    records.erase(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(offset));
    return records;
}

void InitISOIDRegDB(const fs::path& net_data_dir, bool in_memory)
{
    InstallStore(g_isoidreg_db, std::make_unique<CISOIDRegDB>(net_data_dir / "isoidreg", ISOIDREG_DB_CACHE_SIZE, in_memory));
}

CISOIDRegDB* GetISOIDRegDB() { return g_isoidreg_db.get(); }
