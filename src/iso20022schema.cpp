#include <iso20022schema.h>

#include <logging.h>

#include <algorithm>
#include <mutex>
#include <memory>

std::unique_ptr<CISO20022SchemaDB> g_iso20022schema_db;

namespace {
using StoreKey = std::pair<uint8_t, std::string>;

constexpr uint8_t DB_SCHEMA{'M'};

bool IsSchemaType(uint8_t msg_type) { return msg_type >= 1 && msg_type <= 4; }

StoreKey SchemaKey(uint8_t msg_type) { return {DB_SCHEMA, std::string(1, static_cast<char>(msg_type))}; }
} // namespace

CISO20022SchemaDB::CISO20022SchemaDB(const fs::path& path, size_t cache_size, bool in_memory)
    : CISOStoreDB{path, cache_size, in_memory}
{
    LogInfo("[ISO20022Schema] database opened at %s", fs::PathToUtf8String(path));
}

bool CISO20022SchemaDB::RegisterSchema(uint8_t msg_type, const std::string& schema_cid)
{
    if (!IsSchemaType(msg_type)) {
        LogInfo("[ISO20022Schema] RegisterSchema: invalid msg_type %d", int{msg_type});
        return false;
    }
    if (schema_cid.empty()) {
        LogInfo("[ISO20022Schema] RegisterSchema: schema_cid is empty");
        return false;
    }
    if (schema_cid.size() > ISO20022_MAX_SCHEMA_CID) {
        LogInfo("[ISO20022Schema] RegisterSchema: schema_cid too long (%d > %d)", schema_cid.size(), ISO20022_MAX_SCHEMA_CID);
        return false;
    }
    std::lock_guard lock{m_write_mutex};
    CDBBatch batch{*this};
    batch.Write(SchemaKey(msg_type), schema_cid);
    CommitBatch(batch);
    LogInfo("[ISO20022Schema] registered schema for msg_type %d → %s", int{msg_type}, schema_cid);
    return true;
}

bool CISO20022SchemaDB::UnregisterSchema(uint8_t msg_type)
{
    if (!IsSchemaType(msg_type)) return false;
    std::lock_guard lock{m_write_mutex};
    const StoreKey key{SchemaKey(msg_type)};
    if (!Exists(key)) {
        LogInfo("[ISO20022Schema] UnregisterSchema: no schema for msg_type %d", int{msg_type});
        return false;
    }
    CDBBatch batch{*this};
    batch.Erase(key);
    CommitBatch(batch);
    LogInfo("[ISO20022Schema] unregistered schema for msg_type %d", int{msg_type});
    return true;
}

std::optional<std::string> CISO20022SchemaDB::GetSchema(uint8_t msg_type) const
{
    if (!IsSchemaType(msg_type)) return std::nullopt;
    std::string cid;
    if (!Read(SchemaKey(msg_type), cid)) return std::nullopt;
    return cid;
}

std::vector<std::pair<uint8_t, std::string>> CISO20022SchemaDB::ListSchemas()
{
    std::vector<std::pair<uint8_t, std::string>> schemas;
    const std::unique_ptr<CDBIterator> it{NewIterator()};
    for (it->Seek(StoreKey{DB_SCHEMA, ""}); it->Valid(); it->Next()) {
        StoreKey key;
        if (!it->GetKey(key) || key.first != DB_SCHEMA) break;
        if (key.second.empty()) continue;
        std::string cid;
        if (!it->GetValue(cid)) continue;
        schemas.emplace_back(static_cast<uint8_t>(key.second[0]), std::move(cid));
    }
    // Keys already sort by type unless a longer key text shares its first byte.
    std::stable_sort(schemas.begin(), schemas.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return schemas;
}

void InitISO20022SchemaDB(const fs::path& net_data_dir, bool in_memory)
{
    InstallStore(g_iso20022schema_db, std::make_unique<CISO20022SchemaDB>(net_data_dir / "iso20022schema", ISO20022SCHEMA_DB_CACHE_SIZE, in_memory));
}

CISO20022SchemaDB* GetISO20022SchemaDB() { return g_iso20022schema_db.get(); }
