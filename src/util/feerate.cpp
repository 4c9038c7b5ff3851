#include <util/feerate.h>

#include <array>
#include <cstddef>

namespace {

/** A cumulative point of a diagram, wide enough that no sum or difference of chunk values overflows. */
struct Point {
    Int128 fee{0};
    int64_t size{0};
};

FeeRate ReadFeeRate(const void* chunks, size_t index)
{
    return static_cast<const FeeRate*>(chunks)[index];
}

Point Add(const Point& point, const FeeRate& chunk)
{
    return {point.fee + chunk.fee, point.size + chunk.size};
}

int Sign(Int128 value)
{
    return (value > 0) - (value < 0);
}

} // namespace

std::partial_ordering CompareChunkDiagrams(std::span<const FeeRate> dia0, std::span<const FeeRate> dia1)
{
    return feerate_detail::CompareChunkDiagrams(dia0.data(), dia0.size(), dia1.data(), dia1.size(), ReadFeeRate);
}

std::partial_ordering feerate_detail::CompareChunkDiagrams(const void* chunks0, size_t count0, const void* chunks1,
                                                           size_t count1, ChunkReader read)
{
    const std::array<const void*, 2> diagrams{chunks0, chunks1};
    const std::array<size_t, 2> counts{count0, count1};
    std::array<size_t, 2> next_chunk{0, 0};
    std::array<Point, 2> last_point{};
    std::array<bool, 2> better_somewhere{false, false};

    const auto finished{[&](int side) { return next_chunk[side] == counts[side]; }};
    const auto next_point{[&](int side) { return Add(last_point[side], read(diagrams[side], next_chunk[side])); }};

    while (!finished(0) || !finished(1)) {
        // Process the point at the smaller size next; on a tie diagram 0 goes first.
        int side;
        if (finished(0)) {
            side = 1;
        } else if (finished(1)) {
            side = 0;
        } else {
            side = next_point(0).size > next_point(1).size ? 1 : 0;
        }
        const int other{1 - side};

        const Point p{next_point(side)};
        const Point& a{last_point[other]};
        int cmp;
        if (finished(other)) {
            cmp = Sign(p.fee - a.fee);
        } else {
            // Is P above, on or below the segment AB of the other diagram? Exact cross products:
            // with full 64-bit fees they fit 128 bits for lists of up to 2^15 chunks, far more than
            // a cluster holds.
            const Point b{next_point(other)};
            cmp = Sign((p.fee - a.fee) * (b.size - a.size) - (b.fee - a.fee) * (p.size - a.size));
            if (b.size == p.size) {
                last_point[other] = b;
                ++next_chunk[other];
            }
        }
        last_point[side] = p;
        ++next_chunk[side];

        if (cmp > 0) better_somewhere[side] = true;
        if (cmp < 0) better_somewhere[other] = true;
        if (better_somewhere[0] && better_somewhere[1]) return std::partial_ordering::unordered;
    }
    if (better_somewhere[0]) return std::partial_ordering::greater;
    if (better_somewhere[1]) return std::partial_ordering::less;
    return std::partial_ordering::equivalent;
}
