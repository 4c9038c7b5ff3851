/*
 * Derives a miner's status from its stored byte and the given time; each limit already counts when
 * reached exactly.
 */
#include <minerrecord.h>

MinerStatus CMinerRecord::EffectiveStatus(int64_t now) const
{
    const auto stored{static_cast<MinerStatus>(status)};
    if (stored == MinerStatus::APPROVED && expires_at > 0 && now >= expires_at) return MinerStatus::REVOKED;
    if (stored == MinerStatus::SUSPENDED && suspended_until > 0 && now >= suspended_until) return MinerStatus::APPROVED;
    return stored;
}
