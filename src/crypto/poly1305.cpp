#include <crypto/poly1305.h>

#include <crypto/common.h>
#include <crypto/sha256_routines.h>
#include <support/cleanse.h>
#include <util/check.h>

#include <algorithm>
#include <cstring>

#if defined(__x86_64__) && defined(ENABLE_CHACHA20_AVX2)
// In poly1305_x86_lanes4.cpp, built with AVX2 enabled.
void Poly1305BlocksAvx2(uint64_t h[3], const uint64_t r[2], const unsigned char* data, size_t groups);
#endif

namespace {
using u128 = unsigned __int128;

/** Four blocks per step side by side (null: not installed); see Poly1305BlocksAvx2. */
using FourLanesFn = void (*)(uint64_t h[3], const uint64_t r[2], const unsigned char* data, size_t groups);
// Written only by Poly1305SelectImplementation, before other threads run.
FourLanesFn g_four_lanes{nullptr};
/** Below this many blocks the powers of r the lanes need cost more than they save. */
constexpr size_t MIN_LANE_BLOCKS{16};

/** Radix 2^64 with the low two limbs as one 128-bit value: GCC keeps that in registers. */
struct Accumulator {
    u128 low;
    uint64_t high; // the few bits from 2^128 up

    void Add(u128 x, uint64_t x_high)
    {
        low += x;
        high += x_high + (low < x);
    }

    /** Times r, partly reduced: high stays below 8 when it came in below 8. */
    void Multiply(uint64_t r0, uint64_t r1, uint64_t s1)
    {
        const uint64_t h0{static_cast<uint64_t>(low)}, h1{static_cast<uint64_t>(low >> 64)};
        // r1 is a multiple of 4 after clamping, so r1 * 2^128 = (r1 / 4) * 2^130 = 5 * (r1 / 4) = s1.
        const u128 d0{u128{h0} * r0 + u128{h1} * s1};
        const u128 d1{u128{h0} * r1 + u128{h1} * r0 + high * s1 + static_cast<uint64_t>(d0 >> 64)};
        const uint64_t d2{high * r0 + static_cast<uint64_t>(d1 >> 64)};
        low = (d1 << 64) | static_cast<uint64_t>(d0);
        high = d2 & 3;
        // Bits from 2^130 up come back times 5: (d2 & ~3) + (d2 >> 2).
        Add((d2 & ~uint64_t{3}) + (d2 >> 2), 0);
    }
};

u128 Read128(const unsigned char* p) { return (u128{ReadLE64(p + 8)} << 64) | ReadLE64(p); }
} // namespace

std::string Poly1305SelectImplementation(bool allow_avx2)
{
    g_four_lanes = nullptr;
    std::string text{"scalar"};
#if defined(__x86_64__) && defined(ENABLE_CHACHA20_AVX2)
    const Sha256CpuFeatures cpu{ProbeSha256CpuFeatures()};
    if (allow_avx2 && cpu.osxsave && cpu.avx && cpu.os_avx_state && cpu.avx2) {
        g_four_lanes = Poly1305BlocksAvx2;
        text = "avx2(4way)";
    }
#endif
    return text;
}

Poly1305::Poly1305(std::span<const std::byte> key) noexcept
{
    Assert(key.size() == KEYLEN);
    const auto* k = reinterpret_cast<const unsigned char*>(key.data());
    // Clamping per RFC 8439.
    m_r[0] = ReadLE64(k + 0) & 0x0ffffffc0fffffff;
    m_r[1] = ReadLE64(k + 8) & 0x0ffffffc0ffffffc;
    for (uint64_t& limb : m_h) limb = 0;
    m_pad[0] = ReadLE64(k + 16);
    m_pad[1] = ReadLE64(k + 24);
    std::memset(m_buffer, 0, sizeof(m_buffer));
}

Poly1305::~Poly1305()
{
    WipeMemory(this, sizeof(*this));
}

void Poly1305::ProcessBlocks(const unsigned char* data, size_t bytes)
{
    const uint64_t hibit{m_final ? 0u : 1u};
    const uint64_t r0{m_r[0]}, r1{m_r[1]}, s1{r1 + (r1 >> 2)};
    // Only whole message blocks go to the lanes, which always add the 2^128 bit.
    if (g_four_lanes != nullptr && !m_final && bytes >= 16 * MIN_LANE_BLOCKS) {
        const size_t groups{bytes / 64};
        g_four_lanes(m_h, m_r, data, groups);
        data += groups * 64;
        bytes -= groups * 64;
    }
    Accumulator h{(u128{m_h[1]} << 64) | m_h[0], m_h[2]};
    while (bytes >= 16) {
        h.Add(Read128(data), hibit);
        h.Multiply(r0, r1, s1);
        data += 16;
        bytes -= 16;
    }
    m_h[0] = static_cast<uint64_t>(h.low);
    m_h[1] = static_cast<uint64_t>(h.low >> 64);
    m_h[2] = h.high;
}

Poly1305& Poly1305::Update(std::span<const std::byte> data) noexcept
{
    const auto* in = reinterpret_cast<const unsigned char*>(data.data());
    size_t len{data.size()};
    if (m_leftover > 0) {
        const size_t n{std::min(16 - m_leftover, len)};
        std::memcpy(m_buffer + m_leftover, in, n);
        m_leftover += n;
        in += n;
        len -= n;
        if (m_leftover < 16) return *this;
        ProcessBlocks(m_buffer, 16);
        m_leftover = 0;
    }
    const size_t whole{len & ~size_t{15}};
    if (whole > 0) {
        ProcessBlocks(in, whole);
        in += whole;
        len -= whole;
    }
    if (len > 0) {
        std::memcpy(m_buffer, in, len);
        m_leftover = len;
    }
    return *this;
}

void Poly1305::Finalize(std::span<std::byte> out) noexcept
{
    Assert(out.size() == TAGLEN);
    if (m_leftover > 0) {
        m_buffer[m_leftover] = 1;
        std::memset(m_buffer + m_leftover + 1, 0, 16 - m_leftover - 1);
        m_final = 1;
        ProcessBlocks(m_buffer, 16);
    }

    Accumulator h{(u128{m_h[1]} << 64) | m_h[0], m_h[2]};
    // One more fold brings h below 2^130 + 2^64, under twice the modulus.
    const uint64_t fold{(h.high & ~uint64_t{3}) + (h.high >> 2)};
    h.high &= 3;
    h.Add(fold, 0);

    // g = h + 5 - 2^130; take it when it does not borrow, choosing by mask rather than branch.
    Accumulator g{h};
    g.Add(5, 0);
    const u128 take_g{u128{0} - (g.high >> 2)}; // all ones when h + 5 reaches 2^130
    // (h + pad) mod 2^128.
    const u128 tag_value{((h.low & ~take_g) | (g.low & take_g)) + ((u128{m_pad[1]} << 64) | m_pad[0])};

    auto* tag = reinterpret_cast<unsigned char*>(out.data());
    WriteLE64(tag + 0, static_cast<uint64_t>(tag_value));
    WriteLE64(tag + 8, static_cast<uint64_t>(tag_value >> 64));

    WipeMemory(this, sizeof(*this));
}
