// The "ZLTE" public-key encryption envelope: one random content key per envelope, the content
// sealed once with ChaCha20-Poly1305 and the key wrapped for each recipient (version 1: ECDH on
// secp256k1; version 2: ECDH plus ML-KEM-768). Used by the envelope RPCs. Every function is pure
// apart from the process random sources, so any thread may call them at once; ECDH needs the
// signing context (ECC_Start).
#ifndef ZELTAR_ZLTE_H
#define ZELTAR_ZLTE_H

#include <key.h>
#include <pubkey.h>
#include <uint256.h>
#include <util/result.h>

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zlte {

inline constexpr size_t HEADER_SIZE{6};
inline constexpr size_t ENTRY_SIZE_V1{92};
inline constexpr size_t ENTRY_SIZE_V2{1180};
/** Bytes of an envelope besides its entries and plaintext: header, ephemeral key, nonce, tag. */
inline constexpr size_t FIXED_OVERHEAD{67};
inline constexpr size_t MAX_RECIPIENTS{255};
inline constexpr size_t ENCAPS_KEY_SIZE{1184};
inline constexpr size_t DECAPS_KEY_SIZE{2400};
inline constexpr size_t KEM_CIPHERTEXT_SIZE{1088};
inline constexpr size_t HYBRID_PUBKEY_SIZE{CPubKey::COMPRESSED_SIZE + ENCAPS_KEY_SIZE};
/** Where the decapsulation key holds its encapsulation key. */
inline constexpr size_t DECAPS_EK_OFFSET{1152};
inline constexpr size_t NONCE_SIZE{12};

/** A version-2 recipient: a compressed secp256k1 key and an ML-KEM-768 encapsulation key. */
struct HybridPubKey {
    CPubKey pubkey;
    std::vector<unsigned char> encaps_key;
};

/** The envelope or plaintext, or one of the fixed error texts. */
using EnvelopeResult = util::Result<std::vector<unsigned char>>;

EnvelopeResult EncryptV1(std::span<const unsigned char> plaintext, const std::vector<CPubKey>& recipients);
EnvelopeResult EncryptV2(std::span<const unsigned char> plaintext, const std::vector<HybridPubKey>& recipients);
/** Opens either version; decaps_key (2400 bytes) is used by version 2 only. */
EnvelopeResult Decrypt(std::span<const unsigned char> envelope, const CKey& key,
                       std::span<const unsigned char> decaps_key);
EnvelopeResult DecryptV1(std::span<const unsigned char> envelope, const CKey& key);

/** Longer than 4 bytes, "ZLTE" and a version byte of 1 or 2. */
bool IsEnvelope(std::span<const unsigned char> bytes);

std::optional<HybridPubKey> ParseHybridPubKey(std::span<const unsigned char> bytes);
std::vector<unsigned char> SerializeHybridPubKey(const HybridPubKey& key);
/** SHA-256 of the serialised hybrid key: the version-2 recipient id. */
uint256 HybridKeyId(const HybridPubKey& key);

/** libsecp256k1 ECDH hash function that keeps the raw x coordinate. */
int EcdhCopyX(unsigned char* output, const unsigned char* x32, const unsigned char* y32, void* data);
/** The x coordinate of key × pubkey; false when pubkey does not parse or the ECDH fails. */
bool Ecdh(const CKey& key, const CPubKey& pubkey, std::span<unsigned char, 32> out);

/** The ephemeral key bytes followed by the recipient id. */
std::string WrapInfoV1(const CPubKey& ephemeral, const uint256& id);
void DeriveWrapV1(std::span<const unsigned char, 32> secret, const std::string& info,
                  std::span<unsigned char, 32> wrap_key, std::span<unsigned char, NONCE_SIZE> wrap_nonce);
void DeriveWrapV2(std::span<const unsigned char, 32> ecdh_secret, std::span<const unsigned char, 32> kem_secret,
                  const CPubKey& ephemeral, const uint256& id, std::span<const unsigned char> kem_ciphertext,
                  std::span<unsigned char, 32> wrap_key, std::span<unsigned char, NONCE_SIZE> wrap_nonce);

} // namespace zlte

#endif // ZELTAR_ZLTE_H
