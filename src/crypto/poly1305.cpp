#include <crypto/poly1305.h>

#include <crypto/common.h>
#include <support/cleanse.h>
#include <util/check.h>

#include <algorithm>
#include <cstring>

namespace {
constexpr uint64_t MASK44{0xfffffffffff};
constexpr uint64_t MASK42{0x3ffffffffff};
using u128 = unsigned __int128;
} // namespace

Poly1305::Poly1305(std::span<const std::byte> key) noexcept
{
    Assert(key.size() == KEYLEN);
    const auto* k = reinterpret_cast<const unsigned char*>(key.data());
    const uint64_t t0{ReadLE64(k + 0)};
    const uint64_t t1{ReadLE64(k + 8)};
    // Clamping per RFC 8439, folded into the limb masks.
    m_r[0] = t0 & 0xffc0fffffff;
    m_r[1] = ((t0 >> 44) | (t1 << 20)) & 0xfffffc0ffff;
    m_r[2] = (t1 >> 24) & 0x00ffffffc0f;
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
    const uint64_t hibit{m_final ? 0 : (uint64_t{1} << 40)};
    const uint64_t r0 = m_r[0], r1 = m_r[1], r2 = m_r[2];
    // Products that wrap past 2^130 come back multiplied by 5; the limbs above the first carry a
    // further 4 (2^132 = 20 mod 2^130 - 5).
    const uint64_t s1 = r1 * 20, s2 = r2 * 20;
    uint64_t h0 = m_h[0], h1 = m_h[1], h2 = m_h[2];

    while (bytes >= 16) {
        const uint64_t t0{ReadLE64(data + 0)};
        const uint64_t t1{ReadLE64(data + 8)};
        h0 += t0 & MASK44;
        h1 += ((t0 >> 44) | (t1 << 20)) & MASK44;
        h2 += ((t1 >> 24) & MASK42) | hibit;

        const u128 d0{u128{h0} * r0 + u128{h1} * s2 + u128{h2} * s1};
        u128 d1{u128{h0} * r1 + u128{h1} * r0 + u128{h2} * s2};
        u128 d2{u128{h0} * r2 + u128{h1} * r1 + u128{h2} * r0};

        h0 = static_cast<uint64_t>(d0) & MASK44;
        d1 += static_cast<uint64_t>(d0 >> 44);
        h1 = static_cast<uint64_t>(d1) & MASK44;
        d2 += static_cast<uint64_t>(d1 >> 44);
        h2 = static_cast<uint64_t>(d2) & MASK42;
        h0 += static_cast<uint64_t>(d2 >> 42) * 5;
        h1 += h0 >> 44;
        h0 &= MASK44;

        data += 16;
        bytes -= 16;
    }
    m_h[0] = h0;
    m_h[1] = h1;
    m_h[2] = h2;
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

    uint64_t h0 = m_h[0], h1 = m_h[1], h2 = m_h[2];
    // Two rounds of carries bring h below 2^130 + a little.
    for (int round = 0; round < 2; ++round) {
        h2 += h1 >> 44;
        h1 &= MASK44;
        h0 += (h2 >> 42) * 5;
        h2 &= MASK42;
        h1 += h0 >> 44;
        h0 &= MASK44;
    }

    // g = h + 5 - 2^130; take it when it does not borrow, choosing by mask rather than branch.
    uint64_t g0 = h0 + 5;
    uint64_t g1 = h1 + (g0 >> 44);
    g0 &= MASK44;
    const uint64_t g2 = h2 + (g1 >> 44) - (uint64_t{1} << 42);
    g1 &= MASK44;
    const uint64_t take_g{(g2 >> 63) - 1}; // all ones when no borrow
    h0 = (h0 & ~take_g) | (g0 & take_g);
    h1 = (h1 & ~take_g) | (g1 & take_g);
    h2 = (h2 & ~take_g) | (g2 & take_g);

    // h + pad mod 2^128.
    const uint64_t p0{m_pad[0]}, p1{m_pad[1]};
    h0 += p0 & MASK44;
    h1 += ((p0 >> 44) | (p1 << 20)) & MASK44;
    h1 += h0 >> 44;
    h0 &= MASK44;
    h2 += (p1 >> 24) + (h1 >> 44);
    h1 &= MASK44;

    auto* tag = reinterpret_cast<unsigned char*>(out.data());
    WriteLE64(tag + 0, h0 | (h1 << 44));
    WriteLE64(tag + 8, (h1 >> 20) | (h2 << 24));

    WipeMemory(this, sizeof(*this));
}
