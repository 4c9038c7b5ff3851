// Cuckoo-set keys with chosen slot positions, so tests can aim inserts at a known slot. Test-only.
#ifndef ZELTAR_TEST_UTIL_CUCKOO_KEYS_H
#define ZELTAR_TEST_UTIL_CUCKOO_KEYS_H

#include <uint256.h>

#include <cstdint>
#include <vector>

/** A key whose eight slot positions in a table of size slots are the given ones. */
inline uint256 KeyAt(const std::vector<uint32_t>& slots, uint32_t size, unsigned char tag)
{
    uint256 key;
    unsigned char* p = key.begin();
    for (size_t i = 0; i < 8; ++i) {
        const uint64_t word = ((uint64_t{slots[i % slots.size()]} << 32) + size - 1) / size + tag;
        for (int b = 0; b < 4; ++b) p[4 * i + b] = static_cast<unsigned char>(word >> (8 * b));
    }
    return key;
}

/** The first slot a key takes in an empty table of size slots. */
inline uint32_t FirstSlotOf(const uint256& key, uint32_t size)
{
    const unsigned char* p = key.begin();
    const uint32_t word = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
    return static_cast<uint32_t>((uint64_t{word} * size) >> 32);
}

#endif // ZELTAR_TEST_UTIL_CUCKOO_KEYS_H
