// Addresses and hash functions of the SHA-2 SLH-DSA sets: the 22-byte compressed address, the
// tweakable hashes F, H, T_l and PRF over a per-operation context, and PRF_msg and H_msg.
// Used by the SLH-DSA tree code. A context is built for one operation on one thread and only
// borrows its seeds, which must outlive it.
#ifndef ZELTAR_CRYPTO_SLHDSA_HASH_H
#define ZELTAR_CRYPTO_SLHDSA_HASH_H

#include <crypto/common.h>
#include <crypto/sha256.h>
#include <crypto/sha512.h>
#include <crypto/slhdsa.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

enum class SlhDsaAddressType : uint8_t {
    WOTS_HASH = 0,
    WOTS_PK = 1,
    TREE = 2,
    FORS_TREE = 3,
    FORS_ROOTS = 4,
    WOTS_PRF = 5,
    FORS_PRF = 6,
};

/** The compressed address (ADRSc) that the SHA-2 sets feed to every hash call. The 32-byte
 *  form is never needed, so only this one exists. All fields start at zero. */
class SlhDsaAddress
{
public:
    static constexpr size_t SIZE = 22;

    void SetLayer(uint32_t layer) { m_bytes[0] = static_cast<unsigned char>(layer); }
    void SetTree(uint64_t tree) { WriteBE64(&m_bytes[1], tree); }
    /** Changing the type clears key pair, chain/height and hash/index. */
    void SetTypeAndClear(SlhDsaAddressType type)
    {
        m_bytes[9] = static_cast<unsigned char>(type);
        std::fill(m_bytes.begin() + 10, m_bytes.end(), 0);
    }
    void SetKeyPair(uint32_t key_pair) { WriteBE32(&m_bytes[10], key_pair); }
    uint32_t GetKeyPair() const { return ReadBE32(&m_bytes[10]); }
    void SetChain(uint32_t chain) { WriteBE32(&m_bytes[14], chain); }
    void SetTreeHeight(uint32_t height) { WriteBE32(&m_bytes[14], height); }
    void SetHash(uint32_t hash) { WriteBE32(&m_bytes[18], hash); }
    void SetTreeIndex(uint32_t index) { WriteBE32(&m_bytes[18], index); }
    uint32_t GetTreeIndex() const { return ReadBE32(&m_bytes[18]); }

    const unsigned char* data() const { return m_bytes.data(); }
    std::span<const unsigned char, SIZE> Bytes() const { return m_bytes; }

private:
    std::array<unsigned char, SIZE> m_bytes{};
};

/** The hash state of one key generation, signing or verification: PK.seed padded to a whole
 *  block is absorbed once, and every call continues from a copy of that state. */
class SlhDsaHashContext
{
public:
    /** pk_seed and sk_seed (empty for verification) must be n bytes and outlive the context. */
    SlhDsaHashContext(const SlhDsaParams& params, std::span<const unsigned char> pk_seed,
                      std::span<const unsigned char> sk_seed = {});

    const SlhDsaParams& Params() const { return m_params; }
    std::span<const unsigned char> PkSeed() const { return m_pk_seed; }

    /** F over one n-byte input; out (n bytes) may alias in. */
    void F(const SlhDsaAddress& adrs, const unsigned char* in, unsigned char* out) const;
    /** H over two concatenated n-byte inputs. */
    void H(const SlhDsaAddress& adrs, const unsigned char* in, unsigned char* out) const
    {
        T(adrs, in, 2 * m_params.n, out);
    }
    /** T_l over len bytes (l = len / n). */
    void T(const SlhDsaAddress& adrs, const unsigned char* in, size_t len, unsigned char* out) const;
    /** The n-byte secret value at adrs, derived from SK.seed. */
    void PRF(const SlhDsaAddress& adrs, unsigned char* out) const;

private:
    const SlhDsaParams& m_params;
    std::span<const unsigned char> m_pk_seed;
    std::span<const unsigned char> m_sk_seed;
    CSHA256 m_sha256;
    CSHA512 m_sha512;
};

namespace slhdsa {

/** PRF_msg: the n-byte randomiser R from SK.prf, opt_rand and M′. */
void PrfMsg(const SlhDsaParams& params, std::span<const unsigned char> sk_prf,
            std::span<const unsigned char> opt_rand, std::span<const unsigned char> m_prime,
            unsigned char* out);

/** H_msg: the m-byte digest of M′ under R, PK.seed and PK.root (n bytes each). */
void HashMessage(const SlhDsaParams& params, std::span<const unsigned char> r,
                 std::span<const unsigned char> pk_seed, std::span<const unsigned char> pk_root,
                 std::span<const unsigned char> m_prime, unsigned char* out);

} // namespace slhdsa

#endif // ZELTAR_CRYPTO_SLHDSA_HASH_H
