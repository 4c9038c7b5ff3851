/*
 * Computes the SHA-2 hash calls of the signature scheme. The context constructor absorbs the
 * padded PK.seed into one SHA-256 and one SHA-512 state; F, T and PRF copy one of these, append
 * the address and their input, and keep the first n digest bytes. PrfMsg and HashMessage take the
 * whole encoded message and work without a context. F and PRF use SHA-256 for every set, while the
 * others switch to SHA-512 when n is not 16.
 */
#include <crypto/slhdsa_hash.h>

#include <crypto/hmac_sha256.h>
#include <crypto/hmac_sha512.h>
#include <support/cleanse.h>
#include <util/check.h>

#include <cstring>

namespace {

// The longest run taken from it is 128 - 16 = 112 bytes, the SHA-512 padding for n = 16.
constexpr unsigned char ZERO_BLOCK[128]{};

/** Finalizes hasher and keeps the first n bytes of its digest. */
template <typename Hasher, size_t DIGEST_SIZE>
void FinalizeTruncated(Hasher& hasher, unsigned char* out, size_t n)
{
    // Finalize writes a full digest, so it may go straight to out only when all of it is wanted;
    // otherwise out could be too short.
    if (n == DIGEST_SIZE) {
        hasher.Finalize(out);
        return;
    }
    unsigned char digest[DIGEST_SIZE];
    hasher.Finalize(digest);
    std::memcpy(out, digest, n);
}

/** MGF1 with Hasher: fills out_len bytes from Hash(seed ‖ counter), counter 0, 1, 2, ... */
template <typename Hasher, size_t DIGEST_SIZE>
void Mgf1(std::span<const unsigned char> seed, unsigned char* out, size_t out_len)
{
    // The last block is cut to what is still needed. For SLH-DSA-SHA2-128f, out_len is 34: counter
    // 0 gives 32 bytes and counter 1 the remaining 2.
    for (uint32_t counter = 0; out_len > 0; ++counter) {
        unsigned char counter_bytes[4];
        WriteBE32(counter_bytes, counter);
        Hasher hasher;
        hasher.Write(seed.data(), seed.size()).Write(counter_bytes, sizeof(counter_bytes));
        const size_t take = std::min(out_len, DIGEST_SIZE);
        FinalizeTruncated<Hasher, DIGEST_SIZE>(hasher, out, take);
        out += take;
        out_len -= take;
    }
}

template <typename Hasher, size_t DIGEST_SIZE>
void HashMessageWith(std::span<const unsigned char> r, std::span<const unsigned char> pk_seed,
                     std::span<const unsigned char> pk_root, std::span<const unsigned char> m_prime,
                     unsigned char* out, size_t out_len)
{
    // MGF1 seed: R ‖ PK.seed ‖ Hash(R ‖ PK.seed ‖ PK.root ‖ M′).
    unsigned char seed[2 * 32 + DIGEST_SIZE];
    // The other two parts are read at this same length, which HashMessage asserts; n is at most
    // 32, so they fit in seed.
    const size_t n = r.size();
    std::memcpy(seed, r.data(), n);
    std::memcpy(seed + n, pk_seed.data(), n);
    Hasher hasher;
    hasher.Write(r.data(), n).Write(pk_seed.data(), n).Write(pk_root.data(), n);
    hasher.Write(m_prime.data(), m_prime.size());
    // The digest follows the two n-byte parts directly. For n = 24 it starts at offset 48, and the
    // span below covers 112 of the 128 bytes, leaving the unused tail out of the hash.
    hasher.Finalize(seed + 2 * n);
    Mgf1<Hasher, DIGEST_SIZE>(std::span{seed, 2 * n + DIGEST_SIZE}, out, out_len);
}

} // namespace

SlhDsaHashContext::SlhDsaHashContext(const SlhDsaParams& params, std::span<const unsigned char> pk_seed,
                                     std::span<const unsigned char> sk_seed)
    : m_params{params}, m_pk_seed{pk_seed}, m_sk_seed{sk_seed}
{
    Assert(pk_seed.size() == params.n);
    Assert(sk_seed.empty() || sk_seed.size() == params.n);
    // The zeros complete exactly one block, 16 + 48 = 64 bytes here and 16 + 112 = 128 below for n
    // = 16, so copies start on a block boundary with the seed already processed.
    m_sha256.Write(pk_seed.data(), pk_seed.size()).Write(ZERO_BLOCK, 64 - params.n);
    m_sha512.Write(pk_seed.data(), pk_seed.size()).Write(ZERO_BLOCK, 128 - params.n);
}

void SlhDsaHashContext::F(const SlhDsaAddress& adrs, const unsigned char* in, unsigned char* out) const
{
    // Working on a copy leaves the shared state ready for the next call. The input is fully
    // absorbed before out is written, which is what allows the two to alias.
    CSHA256 hasher{m_sha256};
    hasher.Write(adrs.data(), SlhDsaAddress::SIZE).Write(in, m_params.n);
    FinalizeTruncated<CSHA256, 32>(hasher, out, m_params.n);
}

void SlhDsaHashContext::T(const SlhDsaAddress& adrs, const unsigned char* in, size_t len, unsigned char* out) const
{
    // H arrives here too, with len = 2 * n. F does not: for n = 24 or 32, T over a single n-byte
    // input gives a different value from F.
    if (m_params.n == 16) {
        CSHA256 hasher{m_sha256};
        hasher.Write(adrs.data(), SlhDsaAddress::SIZE).Write(in, len);
        FinalizeTruncated<CSHA256, 32>(hasher, out, m_params.n);
    } else {
        CSHA512 hasher{m_sha512};
        hasher.Write(adrs.data(), SlhDsaAddress::SIZE).Write(in, len);
        FinalizeTruncated<CSHA512, 64>(hasher, out, m_params.n);
    }
}

void SlhDsaHashContext::PRF(const SlhDsaAddress& adrs, unsigned char* out) const
{
    // A context built without SK.seed cannot derive secrets; the check comes before n bytes are
    // read from that span.
    Assert(m_sk_seed.size() == m_params.n);
    CSHA256 hasher{m_sha256};
    hasher.Write(adrs.data(), SlhDsaAddress::SIZE).Write(m_sk_seed.data(), m_params.n);
    // Finalizing into a local buffer lets the whole digest be wiped once its first n bytes are
    // copied out.
    unsigned char digest[32];
    hasher.Finalize(digest);
    std::memcpy(out, digest, m_params.n);
    // The copy's block buffer still holds SK.seed.
    WipeMemory(&hasher, sizeof(hasher));
    WipeMemory(digest, sizeof(digest));
}

namespace slhdsa {

void PrfMsg(const SlhDsaParams& params, std::span<const unsigned char> sk_prf,
            std::span<const unsigned char> opt_rand, std::span<const unsigned char> m_prime,
            unsigned char* out)
{
    // opt_rand must already be n bytes, so an empty addrnd has to be replaced by a full-length
    // value before this call.
    Assert(sk_prf.size() == params.n && opt_rand.size() == params.n);
    // The HMAC objects wipe their key-derived states when they go out of scope.
    if (params.n == 16) {
        unsigned char tag[32];
        HmacSha256 hmac{sk_prf.data(), sk_prf.size()};
        hmac.Write(opt_rand.data(), opt_rand.size()).Write(m_prime.data(), m_prime.size());
        hmac.Finalize(tag);
        std::memcpy(out, tag, params.n);
        WipeMemory(tag, sizeof(tag));
    } else {
        unsigned char tag[64];
        HmacSha512 hmac{sk_prf.data(), sk_prf.size()};
        hmac.Write(opt_rand.data(), opt_rand.size()).Write(m_prime.data(), m_prime.size());
        hmac.Finalize(tag);
        // Only the first n bytes become R: 24 or 32 of the 64.
        std::memcpy(out, tag, params.n);
        WipeMemory(tag, sizeof(tag));
    }
}

void HashMessage(const SlhDsaParams& params, std::span<const unsigned char> r,
                 std::span<const unsigned char> pk_seed, std::span<const unsigned char> pk_root,
                 std::span<const unsigned char> m_prime, unsigned char* out)
{
    Assert(r.size() == params.n && pk_seed.size() == params.n && pk_root.size() == params.n);
    if (params.n == 16) {
        HashMessageWith<CSHA256, 32>(r, pk_seed, pk_root, m_prime, out, params.m);
    } else {
        // These sets need 39 to 49 digest bytes, so a single 64-byte MGF1 block covers them.
        HashMessageWith<CSHA512, 64>(r, pk_seed, pk_root, m_prime, out, params.m);
    }
}

} // namespace slhdsa
