// The ban list's records: one ban (CBanEntry), the map of banned subnets (banmap_t) and their JSON
// form, which the ban database writes to and reads from the ban list file. Plain values and pure
// functions: no locks; the ban manager guards its own map.
#ifndef ZELTAR_NET_TYPES_H
#define ZELTAR_NET_TYPES_H

#include <netaddress.h>

#include <cstdint>
#include <map>

class UniValue;

class CBanEntry
{
public:
    static constexpr int CURRENT_VERSION{1};

    int m_version{CURRENT_VERSION};
    /** Seconds since the Unix epoch. */
    int64_t m_create_time{0};
    /** Seconds since the Unix epoch. */
    int64_t m_ban_until{0};

    CBanEntry() = default;
    explicit CBanEntry(int64_t create_time) : m_create_time{create_time} {}
    /** Reads "version", "ban_created" and "banned_until"; throws std::runtime_error when one is missing, mistyped or out of range. */
    explicit CBanEntry(const UniValue& json);

    /** "version", "ban_created" and "banned_until", in that order. */
    UniValue AsJson() const;

    bool operator==(const CBanEntry&) const = default;
};

using banmap_t = std::map<CSubNet, CBanEntry>;

/** One object per ban in map order: the entry's AsJson with "address" appended last. */
UniValue BanMapToJson(const banmap_t& bans);

/**
 * Adds the bans of the array to the map; a later element for the same subnet wins. An element of
 * another version, with an unparseable subnet or with a malformed field is dropped with a log line,
 * so one damaged element never costs the others. Throws std::runtime_error only when the value is
 * neither an array nor an object.
 */
void BanMapFromJson(const UniValue& bans_json, banmap_t& bans);

#endif // ZELTAR_NET_TYPES_H
