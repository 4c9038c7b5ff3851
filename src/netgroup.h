// Network groups: the byte string that is equal for addresses the node treats as close (one AS
// when an asmap is in use, else one IPv4 /16, one IPv6 /32 and so on). The address manager buckets
// by it; outbound selection and eviction keep peers in distinct groups. Built once at start-up,
// immutable afterwards: every method may run on any thread without a lock.
#ifndef ZELTAR_NETGROUP_H
#define ZELTAR_NETGROUP_H

#include <netaddress.h>
#include <uint256.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

class NetGroupManager
{
public:
    /**
     * asmap is the data in use (empty: none). loaded_asmap holds the bytes of a file asmap, which
     * the manager then owns; asmap must view exactly them. For embedded data it is empty and the
     * data must outlive the manager. A view over other bytes stops the program.
     */
    NetGroupManager(std::span<const std::byte> asmap, std::vector<std::byte> loaded_asmap);

    NetGroupManager(const NetGroupManager&) = delete;
    NetGroupManager& operator=(const NetGroupManager&) = delete;

    /** Opaque key: the first byte is a Network value, the rest depends on the kind of address. */
    std::vector<unsigned char> GetGroup(const CNetAddr& address) const;

    /** The AS of an IPv4 or IPv6 address; 0 without asmap, for other networks and for unmapped space. */
    uint32_t GetMappedAS(const CNetAddr& address) const;

    /** Identifies the asmap data (all zero without one); the address manager re-buckets when it changes. */
    uint256 GetAsmapVersion() const;

    bool HasAsmap() const { return !m_asmap.empty(); }

    /** Logs how many of the addresses map to how many distinct AS numbers, and how many map to none. */
    void ASMapHealthCheck(const std::vector<CNetAddr>& addresses) const;

private:
    /** The asmap data in use; empty when none. */
    const std::span<const std::byte> m_asmap;
    /**
     * The bytes of an asmap loaded from a file, which m_asmap views; empty for embedded data or
     * none. Its heap buffer never moves after construction, so the view stays valid.
     */
    const std::vector<std::byte> m_loaded_asmap;
};

#endif // ZELTAR_NETGROUP_H
