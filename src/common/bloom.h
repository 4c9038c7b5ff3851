// The bloom filter a peer loads with "filterload" to receive only matching transactions. For now
// the record and its byte form; peer processing owns each filter under the peer's lock.
// Plain value; no shared state.
#ifndef ZELTAR_COMMON_BLOOM_H
#define ZELTAR_COMMON_BLOOM_H

#include <serialize.h>

#include <cstdint>
#include <vector>

class PeerBloomFilter
{
public:
    /** Bit k is bit (k mod 8) of byte k / 8. */
    std::vector<unsigned char> vData;
    uint32_t nHashFuncs{0};
    uint32_t nTweak{0};
    /** Update mode in the low two bits. */
    uint8_t nFlags{0};

    friend bool operator==(const PeerBloomFilter&, const PeerBloomFilter&) = default;

    SERIALIZE_METHODS(PeerBloomFilter, obj) { READWRITE(obj.vData, obj.nHashFuncs, obj.nTweak, obj.nFlags); }
};

#endif // ZELTAR_COMMON_BLOOM_H
