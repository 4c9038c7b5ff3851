// BlockBitDeque: a sequence of bits appended at the back and consumed from the front, stored in
// 4,096-byte blocks that are freed whole as the front advances, so memory follows the current
// length rather than everything ever pushed. Not thread-safe: one owner at a time.
#ifndef ZELTAR_UTIL_BITDEQUE_H
#define ZELTAR_UTIL_BITDEQUE_H

#include <util/check.h>

#include <bitset>
#include <cstddef>
#include <deque>

class BlockBitDeque
{
public:
    static constexpr size_t BLOCK_BITS{32768};
    using Block = std::bitset<BLOCK_BITS>;

    size_t size() const noexcept { return m_blocks.size() * BLOCK_BITS - m_front_gap - m_back_gap; }
    bool empty() const noexcept { return size() == 0; }

    bool operator[](size_t i) const
    {
        const size_t pos{m_front_gap + i};
        return m_blocks[pos / BLOCK_BITS][pos % BLOCK_BITS];
    }
    Block::reference operator[](size_t i)
    {
        const size_t pos{m_front_gap + i};
        return m_blocks[pos / BLOCK_BITS][pos % BLOCK_BITS];
    }

    void push_back(bool bit)
    {
        GrowBack(1);
        (*this)[size() - 1] = bit;
    }

    /** Appends n zero bits. */
    void GrowBack(size_t n)
    {
        if (n > m_back_gap) {
            n -= m_back_gap + 1;
            m_back_gap = BLOCK_BITS - 1;
            m_blocks.resize(m_blocks.size() + 1 + n / BLOCK_BITS);
            n %= BLOCK_BITS;
        }
        m_back_gap -= n;
    }

    /** Removes n bits from the front; n must not exceed size(). */
    void DropFront(size_t n)
    {
        Assert(n <= size());
        if (n >= BLOCK_BITS - m_front_gap) {
            n -= BLOCK_BITS - m_front_gap;
            m_front_gap = 0;
            const size_t whole{1 + n / BLOCK_BITS};
            m_blocks.erase(m_blocks.begin(), m_blocks.begin() + static_cast<std::ptrdiff_t>(whole));
            n %= BLOCK_BITS;
        }
        // Spare bits stay zero, so a later GrowBack into them needs no clearing.
        for (; n > 0; --n) m_blocks.front().reset(m_front_gap++);
    }

    /** Empties the sequence and gives its memory back. */
    void clear() noexcept { *this = BlockBitDeque{}; }

    size_t front_gap() const noexcept { return m_front_gap; }
    size_t back_gap() const noexcept { return m_back_gap; }
    size_t block_count() const noexcept { return m_blocks.size(); }

private:
    std::deque<Block> m_blocks;
    size_t m_front_gap{0}; //!< spare bits before bit 0, in the first block
    size_t m_back_gap{0};  //!< spare bits after the last bit, in the last block
};

#endif // ZELTAR_UTIL_BITDEQUE_H
