// Sets of small positions held in one machine word, for the dependency graphs of transaction
// clusters (at most 64 members). Plain values with constant-time operations: thread-safe.
#ifndef ZELTAR_UTIL_BITSET_H
#define ZELTAR_UTIL_BITSET_H

#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>

namespace bitset_detail {

/** A set of positions 0 .. bits-of-I − 1; bit i stands for position i, iteration is ascending. */
template <std::unsigned_integral I>
class IntBitSet
{
    I m_word{0};

    constexpr explicit IntBitSet(I word, int) noexcept : m_word{word} {}
    static constexpr I Bit(unsigned pos) noexcept { return I{1} << pos; }

public:
    static constexpr unsigned MAX_SIZE{std::numeric_limits<I>::digits};

    /** Visits the members from the lowest position up. */
    class Iterator
    {
        I m_rest{0};

    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = unsigned;
        using difference_type = std::ptrdiff_t;
        using pointer = const unsigned*;
        using reference = unsigned;

        constexpr Iterator() noexcept = default;
        constexpr explicit Iterator(I rest) noexcept : m_rest{rest} {}
        constexpr unsigned operator*() const noexcept { return static_cast<unsigned>(std::countr_zero(m_rest)); }
        constexpr Iterator& operator++() noexcept
        {
            m_rest &= m_rest - 1;
            return *this;
        }
        constexpr Iterator operator++(int) noexcept
        {
            const Iterator before{*this};
            ++*this;
            return before;
        }
        constexpr bool operator==(const Iterator&) const noexcept = default;
    };

    constexpr IntBitSet() noexcept = default;

    /** The set {0, ..., count − 1}. */
    static constexpr IntBitSet Fill(unsigned count) noexcept
    {
        return IntBitSet{count >= MAX_SIZE ? ~I{0} : Bit(count) - 1, 0};
    }
    static constexpr IntBitSet Singleton(unsigned pos) noexcept { return IntBitSet{Bit(pos), 0}; }

    constexpr void Set(unsigned pos) noexcept { m_word |= Bit(pos); }
    constexpr void Reset(unsigned pos) noexcept { m_word &= ~Bit(pos); }
    constexpr bool operator[](unsigned pos) const noexcept { return (m_word >> pos) & 1; }

    constexpr unsigned Count() const noexcept
    {
#ifdef __POPCNT__
        return static_cast<unsigned>(std::popcount(m_word));
#else
        // Without the instruction std::popcount is a library call; the same bit-slicing inline is
        // several times faster in the linearizer's inner loops.
        if constexpr (sizeof(I) == 8) {
            uint64_t word{m_word};
            word -= (word >> 1) & 0x5555555555555555;
            word = (word & 0x3333333333333333) + ((word >> 2) & 0x3333333333333333);
            word = (word + (word >> 4)) & 0x0f0f0f0f0f0f0f0f;
            return static_cast<unsigned>((word * 0x0101010101010101) >> 56);
        } else {
            return static_cast<unsigned>(std::popcount(m_word));
        }
#endif
    }
    constexpr bool Any() const noexcept { return m_word != 0; }
    constexpr bool None() const noexcept { return m_word == 0; }
    /** The lowest member; the set must not be empty. */
    constexpr unsigned First() const noexcept { return static_cast<unsigned>(std::countr_zero(m_word)); }
    /** The highest member; the set must not be empty. */
    constexpr unsigned Last() const noexcept { return MAX_SIZE - 1 - static_cast<unsigned>(std::countl_zero(m_word)); }
    /** The member with index k counting from the lowest (k < Count()). */
    constexpr unsigned Nth(unsigned k) const noexcept
    {
        I rest{m_word};
        while (k-- > 0) rest &= rest - 1;
        return static_cast<unsigned>(std::countr_zero(rest));
    }

    constexpr bool IsSupersetOf(const IntBitSet& other) const noexcept { return (other.m_word & ~m_word) == 0; }
    constexpr bool IsSubsetOf(const IntBitSet& other) const noexcept { return other.IsSupersetOf(*this); }
    constexpr bool Overlaps(const IntBitSet& other) const noexcept { return (m_word & other.m_word) != 0; }

    constexpr IntBitSet& operator|=(const IntBitSet& other) noexcept { m_word |= other.m_word; return *this; }
    constexpr IntBitSet& operator&=(const IntBitSet& other) noexcept { m_word &= other.m_word; return *this; }
    constexpr IntBitSet& operator-=(const IntBitSet& other) noexcept { m_word &= ~other.m_word; return *this; }
    constexpr IntBitSet& operator^=(const IntBitSet& other) noexcept { m_word ^= other.m_word; return *this; }
    friend constexpr IntBitSet operator|(IntBitSet a, const IntBitSet& b) noexcept { return a |= b; }
    friend constexpr IntBitSet operator&(IntBitSet a, const IntBitSet& b) noexcept { return a &= b; }
    friend constexpr IntBitSet operator-(IntBitSet a, const IntBitSet& b) noexcept { return a -= b; }
    friend constexpr IntBitSet operator^(IntBitSet a, const IntBitSet& b) noexcept { return a ^= b; }
    friend constexpr bool operator==(const IntBitSet&, const IntBitSet&) noexcept = default;

    constexpr Iterator begin() const noexcept { return Iterator{m_word}; }
    constexpr Iterator end() const noexcept { return Iterator{}; }
};

} // namespace bitset_detail

#endif // ZELTAR_UTIL_BITSET_H
