// The node-local store of ISO 20022 schema CIDs ("iso20022schema"): one IPFS CID per message
// type, naming the document that describes that type's envelope. Used by start-up and the schema
// RPCs through the process-wide handle. Thread-safe: reads go straight to LevelDB; writes hold
// the store's mutex and each is one synced batch.
#ifndef ZELTAR_ISO20022SCHEMA_H
#define ZELTAR_ISO20022SCHEMA_H

#include <dbwrapper.h>
#include <isostoredb.h>
#include <util/fs.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

/** Database cache of the process-wide store. */
static constexpr size_t ISO20022SCHEMA_DB_CACHE_SIZE{1 << 20};
/** Counted in bytes, not characters. */
static constexpr size_t ISO20022_MAX_SCHEMA_CID{64};

class CISO20022SchemaDB : public CISOStoreDB
{
public:
    /** LevelDB failures throw dbwrapper_error. */
    CISO20022SchemaDB(const fs::path& path, size_t cache_size, bool in_memory);

    /** Stores or replaces the CID of a message type (1 to 4); no history is kept. */
    bool RegisterSchema(uint8_t msg_type, const std::string& schema_cid);
    bool UnregisterSchema(uint8_t msg_type);
    /** Nothing for an invalid type (the database is not read), an absent or an undecodable record. */
    std::optional<std::string> GetSchema(uint8_t msg_type) const;
    /** Ascending by message type; records that do not decode are skipped. */
    std::vector<std::pair<uint8_t, std::string>> ListSchemas();
};

/** The store opened at start-up; empty until InitISO20022SchemaDB ran. */
extern std::unique_ptr<CISO20022SchemaDB> g_iso20022schema_db;

/**
 * Opens "iso20022schema" under the network data directory with a 1 MiB cache, installs it, then
 * destroys the previous store. A failure to open throws and leaves the handle as it was.
 */
void InitISO20022SchemaDB(const fs::path& net_data_dir, bool in_memory);

/** The installed store, or null; takes no lock (written only during start-up). */
CISO20022SchemaDB* GetISO20022SchemaDB();

#endif // ZELTAR_ISO20022SCHEMA_H
