// One miner's entry in the miner registry, as stored and as read by the active-miner rule.
#ifndef ZELTAR_MINERRECORD_H
#define ZELTAR_MINERRECORD_H

#include <serialize.h>

#include <cstdint>
#include <string>

enum class MinerStatus : uint8_t {
    PENDING = 0,
    APPROVED = 1,
    REVOKED = 2,
    SUSPENDED = 3,
};

class CMinerRecord
{
public:
    std::string address;
    std::string kyc_id;
    std::string display_name;
    uint8_t status{static_cast<uint8_t>(MinerStatus::PENDING)};
    int64_t registered_at{0};
    int64_t approved_at{0};
    /** End of the approval; not above 0 means none. */
    int64_t expires_at{0};
    int64_t suspended_until{0};
    /** Left empty by every writer; a read value is carried along. */
    std::string reserved;

    SERIALIZE_METHODS(CMinerRecord, obj)
    {
        READWRITE(obj.address, obj.kyc_id, obj.display_name, obj.status, obj.registered_at, obj.approved_at,
                  obj.expires_at, obj.suspended_until, obj.reserved);
    }

    /** The status as it reads at now: an expired approval reads as revoked, an ended suspension as approved. */
    MinerStatus EffectiveStatus(int64_t now) const;

    friend bool operator==(const CMinerRecord&, const CMinerRecord&) = default;
};

#endif // ZELTAR_MINERRECORD_H
