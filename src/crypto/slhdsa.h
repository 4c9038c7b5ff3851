// Stateless hash-based signatures (SLH-DSA, FIPS 205) for the six SHA-2 parameter sets, pure
// mode only. The miner registry's post-quantum authority key signs and verifies through
// SLH_DSA_SHA2_256s. Records are constants and every operation is a pure function of its
// arguments, so all of them may run on any number of threads at once.
#ifndef ZELTAR_CRYPTO_SLHDSA_H
#define ZELTAR_CRYPTO_SLHDSA_H

#include <support/allocators/secure.h>
#include <support/cleanse.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

/** Byte vector that holds an SLH-DSA secret key: SK.seed ‖ SK.prf ‖ PK.seed ‖ PK.root; locked
 *  memory, wiped when freed. */
using SlhDsaSecretKey = std::vector<unsigned char, secure_allocator<unsigned char>>;

/** One SHA-2 parameter set. Field values are those of the standard's parameter table. */
struct SlhDsaParams {
    const char* name;
    uint32_t n;        //!< bytes of seeds, tree nodes and truncated hash outputs
    uint32_t h;        //!< hypertree height
    uint32_t d;        //!< hypertree layers
    uint32_t h_prime;  //!< height of one XMSS tree
    uint32_t a;        //!< height of one FORS tree
    uint32_t k;        //!< number of FORS trees
    uint32_t lg_w;     //!< log2 of the Winternitz parameter
    uint32_t m;        //!< message digest bytes
    uint32_t public_key_size;
    uint32_t signature_size;

    /** The set whose name equals name exactly (case-sensitive), or null. */
    static const SlhDsaParams* Find(std::string_view name);

    uint32_t W() const { return 1U << lg_w; }
    uint32_t Len1() const { return (lg_w + 8 * n - 1) / lg_w; }
    /** len2 is 3 for every set here. */
    uint32_t Len() const { return Len1() + 3; }
    uint32_t SecretKeySize() const { return 4 * n; }
    uint32_t XmssSignatureSize() const { return (Len() + h_prime) * n; }
    uint32_t ForsSignatureSize() const { return k * (1 + a) * n; }

    /** Derives the key pair from three n-byte seeds. Any seed of another length gives false
     *  and leaves both outputs untouched. */
    bool KeyGen(std::span<const unsigned char> sk_seed, std::span<const unsigned char> sk_prf,
                std::span<const unsigned char> pk_seed, SlhDsaSecretKey& secret_key,
                std::vector<unsigned char>& public_key) const;

    /** Pure-mode signature of message under context (at most 255 bytes). An empty addrnd signs
     *  deterministically, an n-byte addrnd is hedged; any wrong size gives no value. */
    std::optional<std::vector<unsigned char>> Sign(std::span<const unsigned char> message,
                                                   std::span<const unsigned char> context,
                                                   std::span<const unsigned char> secret_key,
                                                   std::span<const unsigned char> addrnd) const;

    /** True only for a well-formed signature of message under context by public_key. */
    bool Verify(std::span<const unsigned char> message, std::span<const unsigned char> signature,
                std::span<const unsigned char> context, std::span<const unsigned char> public_key) const;
};

inline constexpr SlhDsaParams SLH_DSA_SHA2_128s{"SLH-DSA-SHA2-128s", 16, 63, 7, 9, 12, 14, 4, 30, 32, 7856};
inline constexpr SlhDsaParams SLH_DSA_SHA2_128f{"SLH-DSA-SHA2-128f", 16, 66, 22, 3, 6, 33, 4, 34, 32, 17088};
inline constexpr SlhDsaParams SLH_DSA_SHA2_192s{"SLH-DSA-SHA2-192s", 24, 63, 7, 9, 14, 17, 4, 39, 48, 16224};
inline constexpr SlhDsaParams SLH_DSA_SHA2_192f{"SLH-DSA-SHA2-192f", 24, 66, 22, 3, 8, 33, 4, 42, 48, 35664};
inline constexpr SlhDsaParams SLH_DSA_SHA2_256s{"SLH-DSA-SHA2-256s", 32, 64, 8, 8, 14, 22, 4, 47, 64, 29792};
inline constexpr SlhDsaParams SLH_DSA_SHA2_256f{"SLH-DSA-SHA2-256f", 32, 68, 17, 4, 9, 35, 4, 49, 64, 49856};

#endif // ZELTAR_CRYPTO_SLHDSA_H
