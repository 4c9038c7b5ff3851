// The node-local registry of ISO identifiers ("isoidreg"): LEIs, BICs and DTIs bound to the
// 20-byte public-key hash of an address, with a reverse entry from the hash to an identifier.
// Used by start-up and the identifier RPCs through the process-wide handle. Thread-safe: reads
// go straight to LevelDB; Register and Unregister hold the registry's mutex, one synced batch each.
#ifndef ZELTAR_ISOIDREG_H
#define ZELTAR_ISOIDREG_H

#include <dbwrapper.h>
#include <isostoredb.h>
#include <serialize.h>
#include <uint256.h>
#include <util/fs.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

/** One registered identifier; the fields are stored in declaration order. */
class CISOIdentifierRecord
{
public:
    /** Exactly as registered: never normalised or case-folded. */
    std::string identifier;
    /** 1 LEI, 2 BIC, 3 DTI. */
    uint8_t id_type{0};
    /** HASH160 of the address's public key, in the byte order of its hex text. */
    uint160 pubkeyhash;
    /** Unix seconds, set by the caller and not validated. */
    int64_t registered_at{0};
    std::string legal_name;
    /** Empty or two bytes. */
    std::string country;

    SERIALIZE_METHODS(CISOIdentifierRecord, obj)
    {
        READWRITE(obj.identifier, obj.id_type, obj.pubkeyhash, obj.registered_at, obj.legal_name, obj.country);
    }

    friend bool operator==(const CISOIdentifierRecord&, const CISOIdentifierRecord&) = default;
};

/** Database cache of the process-wide registry. */
static constexpr size_t ISOIDREG_DB_CACHE_SIZE{1 << 20};
static constexpr size_t ISOIDREG_MAX_LEGAL_NAME{128};

class CISOIDRegDB : public CISOStoreDB
{
public:
    /** LevelDB failures throw dbwrapper_error. */
    CISOIDRegDB(const fs::path& path, size_t cache_size, bool in_memory);

    /** Checks and stores a new identifier and points its hash's reverse entry at it; never overwrites. */
    bool Register(const CISOIdentifierRecord& record);
    /** Removes a decodable record; its hash's reverse entry goes only when it names this identifier. */
    bool Unregister(const std::string& identifier);
    /** The LEI/DTI range first, then the BIC range; undecodable records count as absent. */
    std::optional<CISOIdentifierRecord> Resolve(const std::string& identifier) const;
    std::optional<std::string> ReverseLookup(const uint160& pubkeyhash) const;
    /** Forward entries of both ranges, decodable or not. */
    size_t CountIdentifiers();
    /** Newest registered_at first; limit 0 means all. Undecodable records are skipped. */
    std::vector<CISOIdentifierRecord> ListIdentifiers(size_t limit, size_t offset);

private:
    /** Calls visit(iterator) on each forward entry of one range, up to a key that does not decode. */
    template <typename Visit>
    void ScanForwardRange(uint8_t prefix, Visit visit);
};

/** The registry opened at start-up; empty until InitISOIDRegDB ran. */
extern std::unique_ptr<CISOIDRegDB> g_isoidreg_db;

/**
 * Opens "isoidreg" under the network data directory with a 1 MiB cache, installs it, then
 * destroys the previous registry. A failure to open throws and leaves the handle as it was.
 */
void InitISOIDRegDB(const fs::path& net_data_dir, bool in_memory);

/** The installed registry, or null; takes no lock (written only during start-up). */
CISOIDRegDB* GetISOIDRegDB();

#endif // ZELTAR_ISOIDREG_H
