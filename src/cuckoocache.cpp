/*
 * Keeps hashes in a table where a key may sit in up to eight slots computed from the key itself.
 * An insert first lets EpochCheck age entries, then refreshes a stored key, takes a collectable
 * slot or displaces other keys. Erasing and ageing just set a slot's collectable bit, and a later
 * insert overwrites it. Setup must run first, as the table has no slots before it.
 */
#include <cuckoocache.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <utility>

uint32_t CuckooCache::Setup(uint32_t requested)
{
    m_size = std::max<uint32_t>(2, requested);
    m_depth_limit = static_cast<uint8_t>(std::log2(static_cast<float>(m_size)));
    m_table.assign(m_size, uint256{});
    const size_t bytes = (size_t{m_size} + 7) / 8;
    m_collectable = std::make_unique<uint8_t[]>(bytes);
    // Collectable means free to overwrite, so an empty table starts with all bits set.
    std::fill_n(m_collectable.get(), bytes, uint8_t{0xff});
    m_epoch_marks.assign((size_t{m_size} + 31) / 32, 0);
    m_epoch_size = EpochSizeFor(m_size);
    m_epoch_countdown = m_epoch_size;
    return m_size;
}

uint32_t CuckooCache::EpochSizeFor(uint32_t slots)
{
    // In 64 bits: 45 * slots overflows 32 bits above 95,443,717 slots.
    return static_cast<uint32_t>(std::max<uint64_t>(1, uint64_t{45} * slots / 100));
}

uint32_t CuckooCache::SetupBytes(size_t bytes)
{
    return Setup(static_cast<uint32_t>(std::min<size_t>(bytes / 32, std::numeric_limits<uint32_t>::max())));
}

std::array<uint32_t, 8> CuckooCache::Positions(const uint256& key) const
{
    std::array<uint32_t, 8> positions;
    const unsigned char* p = key.begin();
    for (size_t i = 0; i < 8; ++i) {
        const uint32_t word = uint32_t{p[4 * i]} | uint32_t{p[4 * i + 1]} << 8 | uint32_t{p[4 * i + 2]} << 16 | uint32_t{p[4 * i + 3]} << 24;
        // Scales the word into 0 to m_size − 1 without a division: 0x80000000 with 100 slots gives
        // 50.
        positions[i] = static_cast<uint32_t>((uint64_t{word} * m_size) >> 32);
    }
    return positions;
}

bool CuckooCache::IsCollectable(uint32_t slot) const
{
    return (std::atomic_ref<uint8_t>{m_collectable[slot / 8]}.load(std::memory_order_relaxed) >> (slot % 8)) & 1;
}

void CuckooCache::SetCollectable(uint32_t slot) const
{
    // Eight slots share a byte, so a plain read and write could lose a bit set by a concurrent
    // contains.
    std::atomic_ref<uint8_t>{m_collectable[slot / 8]}.fetch_or(static_cast<uint8_t>(1U << (slot % 8)), std::memory_order_relaxed);
}

void CuckooCache::ClearCollectable(uint32_t slot) const
{
    std::atomic_ref<uint8_t>{m_collectable[slot / 8]}.fetch_and(static_cast<uint8_t>(~(1U << (slot % 8))), std::memory_order_relaxed);
}

void CuckooCache::SetEpochMark(uint32_t slot, bool mark)
{
    const uint32_t bit = 1U << (slot % 32);
    if (mark) {
        m_epoch_marks[slot / 32] |= bit;
    } else {
        m_epoch_marks[slot / 32] &= ~bit;
    }
}

void CuckooCache::EpochCheck()
{
    if (m_epoch_countdown != 0) {
        --m_epoch_countdown;
        return;
    }
    uint32_t live = 0;
    for (uint32_t slot = 0; slot < m_size; ++slot) {
        live += EpochMark(slot) && !IsCollectable(slot);
    }
    if (live >= m_epoch_size) {
        for (uint32_t slot = 0; slot < m_size; ++slot) {
            if (EpochMark(slot)) {
                SetEpochMark(slot, false);
            } else {
                SetCollectable(slot);
            }
        }
        m_epoch_countdown = m_epoch_size;
    } else {
        // With an epoch size of 45 and 30 live entries the next scan waits max(2, 15) = 15 further
        // inserts. The sixteenth keeps scans of the whole table from following each other closely.
        m_epoch_countdown = std::max(m_epoch_size / 16, m_epoch_size - live);
    }
}

void CuckooCache::insert(const uint256& key)
{
    EpochCheck();
    uint256 e = key;
    std::array<uint32_t, 8> positions = Positions(e);
    for (uint32_t slot : positions) {
        // Checking all eight slots first avoids a second copy, and also revives a key that was
        // erased but not yet overwritten.
        if (m_table[slot] == e) {
            ClearCollectable(slot);
            SetEpochMark(slot, true);
            return;
        }
    }
    bool carried_mark = true;
    uint32_t last_victim = positions[1];
    bool first = true;
    // When the rounds run out, the key still in hand is dropped, so a miss never proves that a key
    // was not inserted.
    for (uint8_t depth = 0; depth < m_depth_limit; ++depth) {
        for (uint32_t slot : positions) {
            if (IsCollectable(slot)) {
                m_table[slot] = e;
                ClearCollectable(slot);
                SetEpochMark(slot, carried_mark);
                return;
            }
        }
        if (!first) {
            const auto it = std::find(positions.begin(), positions.end(), last_victim);
            const size_t index = it == positions.end() ? 0 : static_cast<size_t>(it - positions.begin()) + 1;
            last_victim = positions[index % 8];
        }
        first = false;
        std::swap(m_table[last_victim], e);
        const bool old_mark = EpochMark(last_victim);
        SetEpochMark(last_victim, carried_mark);
        // A displaced key keeps its own mark, so moving does not make an old entry young.
        carried_mark = old_mark;
        positions = Positions(e);
    }
}

bool CuckooCache::contains(const uint256& key, bool erase) const
{
    for (uint32_t slot : Positions(key)) {
        if (m_table[slot] == key) {
            if (erase) SetCollectable(slot);
            return true;
        }
    }
    return false;
}
