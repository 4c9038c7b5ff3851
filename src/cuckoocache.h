// Fixed-size set of 32-byte salted hashes with cuckoo displacement and epoch ageing; behind the
// signature cache and the script-execution cache. No lock of its own: inserts must be exclusive,
// contains may run concurrently with other contains (collectable bits change atomically).
#ifndef ZELTAR_CUCKOOCACHE_H
#define ZELTAR_CUCKOOCACHE_H

#include <uint256.h>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

class CuckooCache
{
public:
    /** Sizes the table for max(2, requested) slots, all empty; returns the slot count. */
    uint32_t Setup(uint32_t requested);
    /** Setup for as many 32-byte slots as fit in bytes. */
    uint32_t SetupBytes(size_t bytes);

    void insert(const uint256& key);
    /** True when the key is stored; with erase its slot becomes reusable (the key stays findable until reused). */
    bool contains(const uint256& key, bool erase) const;

    /** Live entries after which the older generation ages out: 45% of the slots, at least 1. */
    static uint32_t EpochSizeFor(uint32_t slots);

    uint32_t size() const { return m_size; }
    uint8_t depth_limit() const { return m_depth_limit; }
    uint32_t epoch_size() const { return m_epoch_size; }

private:
    std::array<uint32_t, 8> Positions(const uint256& key) const;
    bool IsCollectable(uint32_t slot) const;
    void SetCollectable(uint32_t slot) const;
    void ClearCollectable(uint32_t slot) const;
    bool EpochMark(uint32_t slot) const { return (m_epoch_marks[slot / 32] >> (slot % 32)) & 1; }
    void SetEpochMark(uint32_t slot, bool mark);
    void EpochCheck();

    std::vector<uint256> m_table;
    uint32_t m_size{0};
    mutable std::unique_ptr<uint8_t[]> m_collectable;
    std::vector<uint32_t> m_epoch_marks;
    uint32_t m_epoch_countdown{0};
    uint32_t m_epoch_size{0};
    uint8_t m_depth_limit{0};
};

#endif // ZELTAR_CUCKOOCACHE_H
