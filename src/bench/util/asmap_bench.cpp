/*
 * Times the checking and searching of a large map from addresses to AS numbers, generated on first
 * use as a bit-packed program. The generator numbers tree nodes from 1, with children 2n and 2n +
 * 1, and walks the tree twice: first to add up the bits of each subtree, then to write them. Both
 * walks use the same coding functions, so the computed sizes fit the output. The two benchmarks
 * share the one finished map.
 */
#include <util/asmap.h>

#include <benchmark/benchmark.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace {

// The result depends on x alone, so the second walk draws exactly the same leaf for a node as the
// first.
uint64_t SplitMix(uint64_t x)
{
    x += 0x9e3779b97f4a7c15;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9;
    x = (x ^ (x >> 27)) * 0x94d049bb133111eb;
    return x ^ (x >> 31);
}

/**
 * A complete jump tree over the first DEPTH address bits; each leaf returns a pseudo-random AS
 * number, every other one after a default and an 8-bit match. Sizes are computed first so each
 * jump offset is known before its branch is written, in one pass without copying bits around.
 */
class SyntheticAsmap
{
public:
    static constexpr int DEPTH{18};

    // 2 << 18 = 524,288 slots cover the node numbers 1 to 524,287; the last 262,144 of them are
    // the leaves.
    SyntheticAsmap() : m_sizes(size_t{2} << DEPTH)
    {
        ComputeSize(1, DEPTH);
        // The bit count is rounded up to whole bytes. The new bytes are zero, which Bit relies on
        // because it only sets bits.
        m_data.resize((m_sizes[1] + 7) / 8);
        Emit(1, DEPTH);
    }
    std::span<const std::byte> Data() const { return m_data; }

private:
    static constexpr std::array<uint8_t, 3> TYPE{0, 0, 1};
    static constexpr std::array<uint8_t, 10> ASN{15, 16, 17, 18, 19, 20, 21, 22, 23, 24};
    static constexpr std::array<uint8_t, 8> MATCH{1, 2, 3, 4, 5, 6, 7, 8};
    static constexpr std::array<uint8_t, 26> JUMP{5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30};

    std::vector<uint64_t> m_sizes;
    std::vector<std::byte> m_data;
    size_t m_pos{0};

    /** The code's class and bit count for a value, or the bits written when emit is set. */
    uint64_t Code(uint32_t value, uint32_t base, std::span<const uint8_t> widths, bool emit)
    {
        value -= base;
        uint64_t bits{0};
        // A class too small for the value costs a one bit and takes its range off the value; the
        // class that fits writes a zero and then its bits, high bit first. The last class needs no
        // zero, as none follows it. With JUMP and base 17, 50 becomes 33, passes the 5-bit class
        // of 32 values and is written as 1, 0, 000001: eight bits.
        for (size_t k{0}; k < widths.size(); ++k) {
            const bool last{k + 1 == widths.size()};
            if (last || value < (uint32_t{1} << widths[k])) {
                if (!last) bits += Bit(false, emit);
                for (int b{widths[k] - 1}; b >= 0; --b) bits += Bit(((value >> b) & 1) != 0, emit);
                return bits;
            }
            bits += Bit(true, emit);
            value -= uint32_t{1} << widths[k];
        }
        return bits;
    }
    uint64_t Bit(bool bit, bool emit)
    {
        if (emit) {
            if (bit) m_data[m_pos / 8] |= std::byte(1u << (m_pos % 8));
            ++m_pos;
        }
        // The count is the same whether or not the bit is written, so a dry run gives the true
        // size.
        return 1;
    }
    uint64_t Leaf(size_t node, bool emit)
    {
        const uint64_t r{SplitMix(node)};
        uint64_t bits{0};
        if (r & 1) {
            bits += Code(3, 0, TYPE, emit) + Code(1 + (r >> 8) % 200000, 1, ASN, emit);
            bits += Code(2, 0, TYPE, emit) + Code(256 + ((r >> 40) & 0xff), 2, MATCH, emit);
        }
        bits += Code(0, 0, TYPE, emit) + Code(1 + (r >> 20) % 1000000, 1, ASN, emit);
        return bits;
    }
    uint64_t ComputeSize(size_t node, int depth)
    {
        if (depth == 0) return m_sizes[node] = Leaf(node, false);
        const uint64_t zero{ComputeSize(2 * node, depth - 1)};
        const uint64_t one{ComputeSize(2 * node + 1, depth - 1)};
        // The jump skips the zero branch, so its operand is that branch's size. The shortest leaf
        // has 1 type bit and 16 number bits, hence the base of 17; a smaller value would wrap
        // around in Code.
        return m_sizes[node] = Code(1, 0, TYPE, false) + Code(static_cast<uint32_t>(zero), 17, JUMP, false) + zero + one;
    }
    void Emit(size_t node, int depth)
    {
        if (depth == 0) {
            Leaf(node, true);
            return;
        }
        Code(1, 0, TYPE, true);
        Code(static_cast<uint32_t>(m_sizes[2 * node]), 17, JUMP, true);
        // The zero branch must directly follow its jump, with the one branch after it, because the
        // jump distance counts just the zero branch.
        Emit(2 * node, depth - 1);
        Emit(2 * node + 1, depth - 1);
    }
};

const SyntheticAsmap& LargeAsmap()
{
    // Built on the first call and kept until the program ends, so spans into it stay valid.
    static const SyntheticAsmap asmap;
    return asmap;
}

void ValidateLargeAsmap(benchmark::State& state)
{
    const std::span<const std::byte> data{LargeAsmap().Data()};
    // 128 is the number of address bits, 16 bytes of 8. An error set before the loop keeps the
    // loop from running.
    if (!ValidateAsmap(data, 128)) state.SkipWithError("synthetic asmap does not validate");
    for (auto _ : state) {
        benchmark::DoNotOptimize(ValidateAsmap(data, 128));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
    state.counters["program_bytes"] = static_cast<double>(data.size());
}
BENCHMARK(ValidateLargeAsmap)->Unit(benchmark::kMillisecond);

void LookupLargeAsmap(benchmark::State& state)
{
    const std::span<const std::byte> data{LargeAsmap().Data()};
    std::vector<std::array<std::byte, 16>> addresses(1024);
    for (size_t i{0}; i < addresses.size(); ++i) {
        for (size_t j{0}; j < 16; ++j) addresses[i][j] = std::byte(SplitMix(i * 16 + j + 12345) & 0xff);
    }
    size_t i{0};
    for (auto _ : state) {
        benchmark::DoNotOptimize(AsmapLookup(data, addresses[i++ % addresses.size()]));
    }
}
BENCHMARK(LookupLargeAsmap);

} // namespace
