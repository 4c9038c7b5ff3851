/*
 * Absorbs bytes as little-endian 64-bit words into four state words and mixes them with add,
 * rotate and xor rounds. The incremental class and the two fixed-length functions share Compress
 * and Finish, so equal bytes under an equal starting state give equal hashes. The last word
 * compressed holds the zero to seven leftover bytes below a length byte.
 */
#include <crypto/siphash.h>

#include <crypto/common.h>
#include <util/check.h>

#include <bit>

namespace {

// The rotation distances and step order define the hash; several lines read a word that an earlier
// line has just changed.
[[gnu::always_inline]] inline void SipRound(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3)
{
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
}

/** Two rounds per message word (the "2" of SipHash-2-4). */
[[gnu::always_inline]] inline void Compress(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3, uint64_t m)
{
    v3 ^= m;
    SipRound(v0, v1, v2, v3);
    SipRound(v0, v1, v2, v3);
    v0 ^= m;
}

/** Four finishing rounds (the "4"). */
[[gnu::always_inline]] inline uint64_t Finish(uint64_t v0, uint64_t v1, uint64_t v2, uint64_t v3)
{
    // Sets the finishing rounds apart from rounds that absorb a word.
    v2 ^= 0xff;
    SipRound(v0, v1, v2, v3);
    SipRound(v0, v1, v2, v3);
    SipRound(v0, v1, v2, v3);
    SipRound(v0, v1, v2, v3);
    return v0 ^ v1 ^ v2 ^ v3;
}

} // namespace

SipHasher::SipHasher(uint64_t k0, uint64_t k1)
{
    // The initialisation constants spell "somepseudorandomlygeneratedbytes".
    v[0] = 0x736f6d6570736575ULL ^ k0;
    v[1] = 0x646f72616e646f6dULL ^ k1;
    v[2] = 0x6c7967656e657261ULL ^ k0;
    v[3] = 0x7465646279746573ULL ^ k1;
}

// Splitting the input differently does not change the hash, because an unfinished word carries
// over: writing 01 02 03 leaves tmp = 0x030201 and m_count = 3.
SipHasher& SipHasher::Write(std::span<const unsigned char> data)
{
    uint64_t v0{v[0]}, v1{v[1]}, v2{v[2]}, v3{v[3]};
    uint64_t t{tmp};
    uint8_t c{m_count};
    for (const unsigned char b : data) {
        t |= uint64_t{b} << (8 * (c % 8));
        // Wraps from 255 to 0, which keeps c % 8 right because 256 is a multiple of 8.
        ++c;
        if (c % 8 == 0) {
            Compress(v0, v1, v2, v3, t);
            t = 0;
        }
    }
    v[0] = v0;
    v[1] = v1;
    v[2] = v2;
    v[3] = v3;
    tmp = t;
    m_count = c;
    return *this;
}

SipHasher& SipHasher::WriteUint64(uint64_t data)
{
    // With bytes still pending in tmp, this word would be compressed ahead of them.
    Assert(m_count % 8 == 0);
    m_count += 8;
    Compress(v[0], v[1], v[2], v[3], data);
    return *this;
}

uint64_t SipHasher::Finalize() const
{
    uint64_t v0{v[0]}, v1{v[1]}, v2{v[2]}, v3{v[3]};
    // At most seven bytes are pending, so the top byte is free for the count: after 01 02 03 the
    // word is 0x0300000000030201.
    Compress(v0, v1, v2, v3, tmp | (uint64_t{m_count} << 56));
    return Finish(v0, v1, v2, v3);
}

uint64_t SipHashUint256Salted(const uint64_t state[4], std::span<const unsigned char, 32> val)
{
    uint64_t v0{state[0]}, v1{state[1]}, v2{state[2]}, v3{state[3]};
    Compress(v0, v1, v2, v3, ReadLE64(val.data()));
    Compress(v0, v1, v2, v3, ReadLE64(val.data() + 8));
    Compress(v0, v1, v2, v3, ReadLE64(val.data() + 16));
    Compress(v0, v1, v2, v3, ReadLE64(val.data() + 24));
    // The 32 bytes fill four words exactly, leaving only the length for the last one.
    Compress(v0, v1, v2, v3, uint64_t{32} << 56);
    return Finish(v0, v1, v2, v3);
}

uint64_t SipHashUint256ExtraSalted(const uint64_t state[4], std::span<const unsigned char, 32> val, uint32_t extra)
{
    uint64_t v0{state[0]}, v1{state[1]}, v2{state[2]}, v3{state[3]};
    Compress(v0, v1, v2, v3, ReadLE64(val.data()));
    Compress(v0, v1, v2, v3, ReadLE64(val.data() + 8));
    Compress(v0, v1, v2, v3, ReadLE64(val.data() + 16));
    Compress(v0, v1, v2, v3, ReadLE64(val.data() + 24));
    // extra takes the low four bytes and the length 36 (0x24) the top one: extra = 5 gives
    // 0x2400000000000005.
    Compress(v0, v1, v2, v3, (uint64_t{36} << 56) | extra);
    return Finish(v0, v1, v2, v3);
}
