#include <crypto/poly1305.h>

#include <crypto/common.h>
#include <support/cleanse.h>
#include <util/check.h>

#include <algorithm>
#include <cstring>

namespace {
constexpr uint32_t LIMB_MASK{0x3ffffff};
} // namespace

Poly1305::Poly1305(std::span<const std::byte> key) noexcept
{
    Assert(key.size() == KEYLEN);
    const auto* k = reinterpret_cast<const unsigned char*>(key.data());
    // Clamping per RFC 8439, folded into the limb masks.
    m_r[0] = ReadLE32(k + 0) & 0x3ffffff;
    m_r[1] = (ReadLE32(k + 3) >> 2) & 0x3ffff03;
    m_r[2] = (ReadLE32(k + 6) >> 4) & 0x3ffc0ff;
    m_r[3] = (ReadLE32(k + 9) >> 6) & 0x3f03fff;
    m_r[4] = (ReadLE32(k + 12) >> 8) & 0x00fffff;
    for (uint32_t& limb : m_h) limb = 0;
    for (int i = 0; i < 4; ++i) m_pad[i] = ReadLE32(k + 16 + 4 * i);
    std::memset(m_buffer, 0, sizeof(m_buffer));
}

Poly1305::~Poly1305()
{
    WipeMemory(this, sizeof(*this));
}

void Poly1305::ProcessBlocks(const unsigned char* data, size_t bytes)
{
    const uint32_t hibit{m_final ? 0U : (1U << 24)};
    const uint64_t r0 = m_r[0], r1 = m_r[1], r2 = m_r[2], r3 = m_r[3], r4 = m_r[4];
    // Products that wrap past 2^130 come back multiplied by 5 (2^130 = 5 mod 2^130 - 5).
    const uint64_t s1 = r1 * 5, s2 = r2 * 5, s3 = r3 * 5, s4 = r4 * 5;
    uint32_t h0 = m_h[0], h1 = m_h[1], h2 = m_h[2], h3 = m_h[3], h4 = m_h[4];

    while (bytes >= 16) {
        h0 += ReadLE32(data + 0) & LIMB_MASK;
        h1 += (ReadLE32(data + 3) >> 2) & LIMB_MASK;
        h2 += (ReadLE32(data + 6) >> 4) & LIMB_MASK;
        h3 += (ReadLE32(data + 9) >> 6) & LIMB_MASK;
        h4 += (ReadLE32(data + 12) >> 8) | hibit;

        const uint64_t d0 = uint64_t{h0} * r0 + uint64_t{h1} * s4 + uint64_t{h2} * s3 + uint64_t{h3} * s2 + uint64_t{h4} * s1;
        uint64_t d1 = uint64_t{h0} * r1 + uint64_t{h1} * r0 + uint64_t{h2} * s4 + uint64_t{h3} * s3 + uint64_t{h4} * s2;
        uint64_t d2 = uint64_t{h0} * r2 + uint64_t{h1} * r1 + uint64_t{h2} * r0 + uint64_t{h3} * s4 + uint64_t{h4} * s3;
        uint64_t d3 = uint64_t{h0} * r3 + uint64_t{h1} * r2 + uint64_t{h2} * r1 + uint64_t{h3} * r0 + uint64_t{h4} * s4;
        uint64_t d4 = uint64_t{h0} * r4 + uint64_t{h1} * r3 + uint64_t{h2} * r2 + uint64_t{h3} * r1 + uint64_t{h4} * r0;

        h0 = static_cast<uint32_t>(d0) & LIMB_MASK;
        d1 += d0 >> 26;
        h1 = static_cast<uint32_t>(d1) & LIMB_MASK;
        d2 += d1 >> 26;
        h2 = static_cast<uint32_t>(d2) & LIMB_MASK;
        d3 += d2 >> 26;
        h3 = static_cast<uint32_t>(d3) & LIMB_MASK;
        d4 += d3 >> 26;
        h4 = static_cast<uint32_t>(d4) & LIMB_MASK;
        h0 += static_cast<uint32_t>(d4 >> 26) * 5;
        h1 += h0 >> 26;
        h0 &= LIMB_MASK;

        data += 16;
        bytes -= 16;
    }
    m_h[0] = h0;
    m_h[1] = h1;
    m_h[2] = h2;
    m_h[3] = h3;
    m_h[4] = h4;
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

    uint32_t h0 = m_h[0], h1 = m_h[1], h2 = m_h[2], h3 = m_h[3], h4 = m_h[4];
    h2 += h1 >> 26;
    h1 &= LIMB_MASK;
    h3 += h2 >> 26;
    h2 &= LIMB_MASK;
    h4 += h3 >> 26;
    h3 &= LIMB_MASK;
    h0 += (h4 >> 26) * 5;
    h4 &= LIMB_MASK;
    h1 += h0 >> 26;
    h0 &= LIMB_MASK;

    // g = h + 5 - 2^130; take it when it does not borrow, choosing by mask rather than branch.
    uint32_t g0 = h0 + 5;
    uint32_t g1 = h1 + (g0 >> 26);
    g0 &= LIMB_MASK;
    uint32_t g2 = h2 + (g1 >> 26);
    g1 &= LIMB_MASK;
    uint32_t g3 = h3 + (g2 >> 26);
    g2 &= LIMB_MASK;
    uint32_t g4 = h4 + (g3 >> 26) - (1U << 26);
    g3 &= LIMB_MASK;
    const uint32_t take_g{(g4 >> 31) - 1}; // all ones when no borrow
    h0 = (h0 & ~take_g) | (g0 & take_g);
    h1 = (h1 & ~take_g) | (g1 & take_g);
    h2 = (h2 & ~take_g) | (g2 & take_g);
    h3 = (h3 & ~take_g) | (g3 & take_g);
    h4 = (h4 & ~take_g) | (g4 & take_g);

    const uint32_t w0 = h0 | (h1 << 26);
    const uint32_t w1 = (h1 >> 6) | (h2 << 20);
    const uint32_t w2 = (h2 >> 12) | (h3 << 14);
    const uint32_t w3 = (h3 >> 18) | (h4 << 8);

    auto* tag = reinterpret_cast<unsigned char*>(out.data());
    uint64_t f = uint64_t{w0} + m_pad[0];
    WriteLE32(tag + 0, static_cast<uint32_t>(f));
    f = uint64_t{w1} + m_pad[1] + (f >> 32);
    WriteLE32(tag + 4, static_cast<uint32_t>(f));
    f = uint64_t{w2} + m_pad[2] + (f >> 32);
    WriteLE32(tag + 8, static_cast<uint32_t>(f));
    f = uint64_t{w3} + m_pad[3] + (f >> 32);
    WriteLE32(tag + 12, static_cast<uint32_t>(f));

    WipeMemory(this, sizeof(*this));
}
