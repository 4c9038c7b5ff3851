// Test signer that calls the curve library directly, so the script code is checked against an
// independent signer; plus the taproot tagged hash and key tweak computed from first principles.
// Test-only; one signer per thread.
#ifndef ZELTAR_TEST_SCRIPT_RAW_SIGNER_H
#define ZELTAR_TEST_SCRIPT_RAW_SIGNER_H

#include <crypto/sha256.h>
#include <uint256.h>

#include <gtest/gtest.h>

#include <secp256k1.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

#include <array>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

/** SHA-256(SHA-256(tag) || SHA-256(tag) || data), written out without the primed hashers. */
inline uint256 RawTaggedHash(std::string_view tag, const std::vector<unsigned char>& data)
{
    // The tag is hashed once and its 32-byte digest is written twice, filling one 64-byte SHA-256
    // block before the data starts.
    uint256 tag_hash;
    CSHA256().Write(reinterpret_cast<const unsigned char*>(tag.data()), tag.size()).Finalize(tag_hash.begin());
    uint256 out;
    CSHA256().Write(tag_hash.begin(), 32).Write(tag_hash.begin(), 32).Write(data.data(), data.size()).Finalize(out.begin());
    return out;
}

class RawSigner
{
public:
    explicit RawSigner(unsigned char secret_byte = 0x11) : m_ctx(secp256k1_context_create(SECP256K1_CONTEXT_NONE))
    {
        // The secret is this one byte repeated 32 times. It must lie from 1 to n - 1, so 0x00 and
        // 0xff fail the expectations below. It has to be filled before either key is derived from
        // it.
        m_secret.fill(secret_byte);
        secp256k1_pubkey pub;
        EXPECT_TRUE(secp256k1_ec_pubkey_create(m_ctx, &pub, m_secret.data()));
        // The length is in and out: the buffer's capacity going in, the bytes written coming out.
        // A compressed key takes 33, one parity byte and the 32-byte x coordinate.
        size_t len = 33;
        m_pubkey.resize(33);
        secp256k1_ec_pubkey_serialize(m_ctx, m_pubkey.data(), &len, &pub, SECP256K1_EC_COMPRESSED);
        EXPECT_TRUE(secp256k1_keypair_create(m_ctx, &m_keypair, m_secret.data()));
        secp256k1_xonly_pubkey xonly;
        // The null argument drops the parity of y, since an x-only key is the x coordinate alone.
        secp256k1_keypair_xonly_pub(m_ctx, &xonly, nullptr, &m_keypair);
        m_xonly.resize(32);
        secp256k1_xonly_pubkey_serialize(m_ctx, m_xonly.data(), &xonly);
    }
    ~RawSigner() { secp256k1_context_destroy(m_ctx); }
    // The context is a raw owned pointer, so a copy would make two destructors free it.
    RawSigner(const RawSigner&) = delete;
    RawSigner& operator=(const RawSigner&) = delete;

    /** DER signature with the hash type appended; high_s gives the negated-S twin. */
    std::vector<unsigned char> SignECDSA(const uint256& hash, uint8_t hash_type, bool high_s = false) const
    {
        secp256k1_ecdsa_signature sig;
        // With no nonce function given, the library derives the nonce from the key and hash, so
        // equal inputs give equal signatures. It returns the lower of the two possible S values.
        EXPECT_TRUE(secp256k1_ecdsa_sign(m_ctx, &sig, hash.begin(), m_secret.data(), nullptr, nullptr));
        if (high_s) {
            // The compact form is R then S, 32 bytes each, so S starts at offset 32. Since signing
            // gave a low S, n - S is the high one, and the pair still satisfies the ECDSA
            // equation.
            std::array<unsigned char, 64> compact;
            secp256k1_ecdsa_signature_serialize_compact(m_ctx, compact.data(), &sig);
            NegateScalar(compact.data() + 32);
            secp256k1_ecdsa_signature_parse_compact(m_ctx, &sig, compact.data());
        }
        // 72 bytes is the largest DER encoding: 6 bytes of headers and two 33-byte integers, each
        // with a leading zero. The serializer sets len to the real size, and the vector must be
        // cut to it before the hash type is appended.
        std::vector<unsigned char> der(72);
        size_t len = der.size();
        secp256k1_ecdsa_signature_serialize_der(m_ctx, der.data(), &len, &sig);
        der.resize(len);
        der.push_back(hash_type);
        return der;
    }

    /** 64-byte signature by the untweaked key. */
    std::vector<unsigned char> SignSchnorr(const uint256& hash) const { return SignSchnorrWith(m_keypair, hash); }

    /** The taproot output key of this internal key committing to merkle_root (none: key path only), and its parity. */
    std::pair<std::vector<unsigned char>, bool> OutputKey(const std::optional<uint256>& merkle_root) const
    {
        secp256k1_keypair tweaked = Tweaked(merkle_root);
        secp256k1_xonly_pubkey xonly;
        int parity = 0;
        secp256k1_keypair_xonly_pub(m_ctx, &xonly, &parity, &tweaked);
        std::vector<unsigned char> out(32);
        secp256k1_xonly_pubkey_serialize(m_ctx, out.data(), &xonly);
        return {out, parity != 0};
    }

    /** 64-byte key-path signature by the output key. */
    std::vector<unsigned char> SignSchnorrTweaked(const uint256& hash, const std::optional<uint256>& merkle_root) const
    {
        return SignSchnorrWith(Tweaked(merkle_root), hash);
    }

    const std::vector<unsigned char>& PubKey() const { return m_pubkey; }
    const std::vector<unsigned char>& XOnly() const { return m_xonly; }

private:
    std::vector<unsigned char> SignSchnorrWith(const secp256k1_keypair& keypair, const uint256& hash) const
    {
        std::vector<unsigned char> sig(64);
        // No auxiliary randomness is passed, so a given key and hash always yield the same
        // signature.
        EXPECT_TRUE(secp256k1_schnorrsig_sign32(m_ctx, sig.data(), hash.begin(), &keypair, nullptr));
        return sig;
    }

    secp256k1_keypair Tweaked(const std::optional<uint256>& merkle_root) const
    {
        // The tweak commits to the 32-byte x-only key, followed by the 32-byte root if there is
        // one. No root means hashing 32 bytes, which differs from hashing a root of zeros.
        std::vector<unsigned char> data = m_xonly;
        if (merkle_root) data.insert(data.end(), merkle_root->begin(), merkle_root->end());
        const uint256 tweak = RawTaggedHash("TapTweak", data);
        // The tweak is added in place, so it works on a copy and m_keypair stays the untweaked
        // key. The library first negates the secret if its public key has an odd y, to match the
        // x-only form.
        secp256k1_keypair tweaked = m_keypair;
        EXPECT_TRUE(secp256k1_keypair_xonly_tweak_add(m_ctx, &tweaked, tweak.begin()));
        return tweaked;
    }

    /** s := n - s over 32 big-endian bytes. */
    static void NegateScalar(unsigned char* s)
    {
        static constexpr std::array<unsigned char, 32> N{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                         0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xBA, 0xAE, 0xDC, 0xE6, 0xAF, 0x48,
                                                         0xA0, 0x3B, 0xBF, 0xD2, 0x5E, 0x8C, 0xD0, 0x36, 0x41, 0x41};
        int borrow = 0;
        // Subtracts from the last byte upwards, as in long subtraction. If the last byte of s is
        // 0x42, 0x41 - 0x42 is -1: 255 is stored and 1 is borrowed from the next byte. s must be
        // from 1 to n - 1, so the final borrow is zero.
        for (int i = 31; i >= 0; --i) {
            int d = N[i] - s[i] - borrow;
            borrow = d < 0;
            s[i] = static_cast<unsigned char>(d + (borrow ? 256 : 0));
        }
    }

    secp256k1_context* m_ctx;
    // Used for ECDSA; m_keypair holds the same secret in the form the Schnorr calls take.
    std::array<unsigned char, 32> m_secret{};
    secp256k1_keypair m_keypair{};
    std::vector<unsigned char> m_pubkey;
    std::vector<unsigned char> m_xonly;
};

#endif // ZELTAR_TEST_SCRIPT_RAW_SIGNER_H
