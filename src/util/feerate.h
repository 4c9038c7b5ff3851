// Fee-and-size pairs, the exact fee-rate fraction the transaction graph and its linearizer compare,
// and the comparison of fee-rate diagrams that the replacement policy uses to decide whether a
// replacement improves the mempool. Plain values and pure functions: safe on any thread.
#ifndef ZELTAR_UTIL_FEERATE_H
#define ZELTAR_UTIL_FEERATE_H

#include <util/int128.h>

#include <compare>
#include <cstdint>
#include <span>
#include <vector>

/** A fee (in zlettins) together with the size it pays for; also one chunk of a fee-rate diagram. */
struct FeeRate {
    int64_t fee{0};
    int32_t size{0};
};

/** Tags what the size of a FeePerUnit counts; the transaction graph counts weight units. */
struct WeightTag {};

/**
 * A fee over a size in units of Tag, compared as a fraction by exact 128-bit cross products. The
 * empty value {0, 0} compares equal to every fraction: the graph uses it only as a neutral start
 * for sums, never as a rate of its own. Sums and differences add and subtract both parts.
 */
template <typename Tag>
struct FeePerUnit : FeeRate {
    constexpr FeePerUnit() noexcept = default;
    constexpr FeePerUnit(int64_t fee_in, int32_t size_in) noexcept : FeeRate{fee_in, size_in} {}
    constexpr explicit FeePerUnit(const FeeRate& base) noexcept : FeeRate{base} {}

    bool IsEmpty() const noexcept { return size == 0; }

    FeePerUnit& operator+=(const FeePerUnit& other) noexcept
    {
        fee += other.fee;
        size += other.size;
        return *this;
    }
    FeePerUnit& operator-=(const FeePerUnit& other) noexcept
    {
        fee -= other.fee;
        size -= other.size;
        return *this;
    }
    friend FeePerUnit operator+(FeePerUnit a, const FeePerUnit& b) noexcept { return a += b; }
    friend FeePerUnit operator-(FeePerUnit a, const FeePerUnit& b) noexcept { return a -= b; }
    friend FeePerUnit operator-(const FeePerUnit& a) noexcept { return {-a.fee, -a.size}; }

    /** Fee rates compared: a.fee × b.size against b.fee × a.size. */
    friend std::weak_ordering operator<=>(const FeePerUnit& a, const FeePerUnit& b) noexcept
    {
        return Int128{a.fee} * b.size <=> Int128{b.fee} * a.size;
    }
    friend bool operator==(const FeePerUnit& a, const FeePerUnit& b) noexcept { return (a <=> b) == 0; }

    /** Fee rate first, then the smaller size counts as greater (preferred at equal rate). */
    friend std::weak_ordering CompareRateThenSmaller(const FeePerUnit& a, const FeePerUnit& b) noexcept
    {
        if (const auto cmp{a <=> b}; cmp != 0) return cmp;
        return b.size <=> a.size;
    }

    /** Identical fee and size (not just the same rate). */
    bool SameAs(const FeePerUnit& other) const noexcept { return fee == other.fee && size == other.size; }
};

/**
 * Compares the diagrams (cumulative fee over cumulative size, from the origin) of two chunk lists:
 * greater when diagram 0 is nowhere below diagram 1 and somewhere above it, less for the reverse,
 * equivalent when they coincide at every size, unordered when each is above the other somewhere.
 * A diagram that ends first continues at fee rate zero.
 */
std::partial_ordering CompareChunkDiagrams(std::span<const FeeRate> dia0, std::span<const FeeRate> dia1);

namespace feerate_detail {
/** Reads chunk i of either kind of diagram as a plain fee-and-size pair. */
using ChunkReader = FeeRate (*)(const void* chunks, size_t index);
std::partial_ordering CompareChunkDiagrams(const void* chunks0, size_t count0, const void* chunks1, size_t count1,
                                           ChunkReader read);
} // namespace feerate_detail

/** The same comparison over the graph's own fractions, without copying them. */
template <typename Tag>
std::partial_ordering CompareChunkDiagrams(std::span<const FeePerUnit<Tag>> dia0, std::span<const FeePerUnit<Tag>> dia1)
{
    const feerate_detail::ChunkReader read{[](const void* chunks, size_t index) -> FeeRate {
        return static_cast<const FeePerUnit<Tag>*>(chunks)[index];
    }};
    return feerate_detail::CompareChunkDiagrams(dia0.data(), dia0.size(), dia1.data(), dia1.size(), read);
}
template <typename Tag>
std::partial_ordering CompareChunkDiagrams(const std::vector<FeePerUnit<Tag>>& dia0, const std::vector<FeePerUnit<Tag>>& dia1)
{
    return CompareChunkDiagrams(std::span<const FeePerUnit<Tag>>{dia0}, std::span<const FeePerUnit<Tag>>{dia1});
}

#endif // ZELTAR_UTIL_FEERATE_H
