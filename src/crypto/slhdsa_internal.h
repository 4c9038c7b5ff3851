// The SLH-DSA building blocks behind SlhDsaParams: digest splitting, WOTS+, XMSS, the
// hypertree, FORS, and key generation, signing and verification on an encoded message M′.
// The functions carry the names of the standard's algorithms. Public so that tests can reach
// them; other callers use SlhDsaParams. Pure functions: any thread, no shared state.
#ifndef ZELTAR_CRYPTO_SLHDSA_INTERNAL_H
#define ZELTAR_CRYPTO_SLHDSA_INTERNAL_H

#include <crypto/slhdsa.h>
#include <crypto/slhdsa_hash.h>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace slhdsa {

/** Reads out.size() digits of b bits each from in, most significant bits first. */
void Base2b(std::span<const unsigned char> in, uint32_t b, std::span<uint32_t> out);

/** The three parts of H_msg's output. */
struct DigestParts {
    std::span<const unsigned char> md; //!< ceil(k·a / 8) bytes, the FORS message
    uint64_t tree;                     //!< low h − h′ bits only
    uint32_t leaf;                     //!< low h′ bits only
};

/** Splits an m-byte digest. */
DigestParts SplitDigest(const SlhDsaParams& params, std::span<const unsigned char> digest);

// Every function below takes its address by value: a callee's changes never reach its caller.
// Byte pointers refer to buffers of the sizes the standard gives (n bytes per node or value).

/** Applies F `steps` times to the n bytes at x in place, starting at hash index `start`. */
void Chain(const SlhDsaHashContext& ctx, unsigned char* x, uint32_t start, uint32_t steps, SlhDsaAddress adrs);
void WotsPkGen(const SlhDsaHashContext& ctx, SlhDsaAddress adrs, unsigned char* pk);
void WotsSign(const SlhDsaHashContext& ctx, const unsigned char* msg, SlhDsaAddress adrs, unsigned char* sig);
void WotsPkFromSig(const SlhDsaHashContext& ctx, const unsigned char* sig, const unsigned char* msg,
                   SlhDsaAddress adrs, unsigned char* pk);

/** Node i at height z of the XMSS tree at adrs, recomputed from its leaves. */
void XmssNode(const SlhDsaHashContext& ctx, uint32_t i, uint32_t z, SlhDsaAddress adrs, unsigned char* node);
void XmssSign(const SlhDsaHashContext& ctx, const unsigned char* msg, uint32_t idx, SlhDsaAddress adrs,
              unsigned char* sig);
void XmssPkFromSig(const SlhDsaHashContext& ctx, uint32_t idx, const unsigned char* sig, const unsigned char* msg,
                   SlhDsaAddress adrs, unsigned char* root);

void HtSign(const SlhDsaHashContext& ctx, const unsigned char* msg, uint64_t tree, uint32_t leaf, unsigned char* sig);
bool HtVerify(const SlhDsaHashContext& ctx, const unsigned char* msg, const unsigned char* sig, uint64_t tree,
              uint32_t leaf, const unsigned char* pk_root);

void ForsSkGen(const SlhDsaHashContext& ctx, SlhDsaAddress adrs, uint32_t idx, unsigned char* sk);
/** Node i at height z of the FORS trees at adrs, recomputed from its leaves. */
void ForsNode(const SlhDsaHashContext& ctx, uint32_t i, uint32_t z, SlhDsaAddress adrs, unsigned char* node);
void ForsSign(const SlhDsaHashContext& ctx, std::span<const unsigned char> md, SlhDsaAddress adrs, unsigned char* sig);
void ForsPkFromSig(const SlhDsaHashContext& ctx, const unsigned char* sig, std::span<const unsigned char> md,
                   SlhDsaAddress adrs, unsigned char* pk);

/** PK.root of the key with these n-byte seeds. */
void KeyGenInternal(const SlhDsaParams& params, std::span<const unsigned char> sk_seed,
                    std::span<const unsigned char> pk_seed, unsigned char* pk_root);

/** Signs the encoded message M′. No value unless secret_key is 4n bytes and addrnd is empty
 *  (deterministic: opt_rand = PK.seed) or n bytes. */
std::optional<std::vector<unsigned char>> SignInternal(const SlhDsaParams& params,
                                                       std::span<const unsigned char> m_prime,
                                                       std::span<const unsigned char> secret_key,
                                                       std::span<const unsigned char> addrnd);

/** False unless public_key and signature have the set's lengths and the signature is valid. */
bool VerifyInternal(const SlhDsaParams& params, std::span<const unsigned char> m_prime,
                    std::span<const unsigned char> signature, std::span<const unsigned char> public_key);

} // namespace slhdsa

#endif // ZELTAR_CRYPTO_SLHDSA_INTERNAL_H
