// Private keys and everything that needs a secret: ECDSA (low-R grinding, compact recoverable),
// Schnorr with the taproot tweak, child derivation and extended private keys, the DER form of stored
// wallets, the ElligatorSwift transport secret, and the process-wide signing context. Secrets live in
// locked memory and are wiped on release. Keys are values owned by one thread at a time; signing may
// run on any thread between ECC_Start and ECC_Stop.
#ifndef ZELTAR_KEY_H
#define ZELTAR_KEY_H

#include <pubkey.h>
#include <support/allocators/secure.h>
#include <uint256.h>

#include <secp256k1.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

/** The DER form of a private key, in locked memory. */
using CPrivKey = std::vector<unsigned char, secure_allocator<unsigned char>>;

/** The shared secret of the encrypted transport handshake. */
using ECDHSecret = std::array<std::byte, 32>;

/** The context for operations that multiply the generator by a secret; null outside ECC_Start..ECC_Stop. */
extern secp256k1_context* secp256k1_context_sign;

class KeyPair;
class MuSig2SecNonce;

/** The low-R test of grinding: R's first big-endian byte is below 0x80, so its DER form needs no zero byte. */
bool SigHasLowR(const secp256k1_ecdsa_signature* sig);

class CKey
{
public:
    /** Lengths of the DER form for an uncompressed and a compressed key. */
    static constexpr unsigned int SIZE = 279;
    static constexpr unsigned int COMPRESSED_SIZE = 214;

    CKey() noexcept = default;
    CKey(CKey&&) noexcept = default;
    CKey& operator=(CKey&&) noexcept = default;
    CKey(const CKey& other) { *this = other; }
    CKey& operator=(const CKey& other);

    friend bool operator==(const CKey& a, const CKey& b);

    /** Exactly 32 bytes that form a valid secret: taken, with the flag. Anything else clears the key (the flag stays). */
    template <typename T>
    void Set(const T pbegin, const T pend, bool compressed)
    {
        const auto len = static_cast<std::size_t>(pend - pbegin);
        if (len != 32 || !Check(reinterpret_cast<const unsigned char*>(&pbegin[0]))) {
            ClearKeyData();
            return;
        }
        MakeKeyData();
        std::copy(reinterpret_cast<const unsigned char*>(&pbegin[0]), reinterpret_cast<const unsigned char*>(&pbegin[0]) + 32, keydata->begin());
        fCompressed = compressed;
    }

    unsigned int size() const { return keydata ? 32 : 0; }
    const std::byte* data() const { return keydata ? reinterpret_cast<const std::byte*>(keydata->data()) : nullptr; }
    const std::byte* begin() const { return data(); }
    const std::byte* end() const { return data() + size(); }

    bool IsValid() const { return !!keydata; }
    bool IsCompressed() const { return fCompressed; }

    /** A fresh secret from the strong random source. */
    void MakeNewKey(bool compressed);

    /** The DER form (214 or 279 bytes); the key must be valid. */
    CPrivKey GetPrivKey() const;
    /** The key must be valid. */
    CPubKey GetPubKey() const;

    /**
     * DER ECDSA signature over hash; false without a valid key. grind: retry until R is low. A non-zero
     * test_case without grind is extra entropy for the nonce (little-endian, 28 zero bytes after it).
     */
    bool Sign(const uint256& hash, std::vector<unsigned char>& sig, bool grind = true, uint32_t test_case = 0) const;
    /**
     * The same, checking the signature against pubkey, the key's public key as the caller knows it,
     * which saves computing it; should the check fail, it is made against the computed key as above.
     */
    bool Sign(const uint256& hash, std::vector<unsigned char>& sig, bool grind, uint32_t test_case, const CPubKey& pubkey) const;
    /**
     * The same without the signer's own check that the signature verifies: only for a caller that
     * verifies every signature before anything uses it (a transaction signer that checks each input).
     */
    bool SignVerifiedByCaller(const uint256& hash, std::vector<unsigned char>& sig, bool grind) const;

    /** 65-byte recoverable signature: header 27 + recovery id (+ 4 when compressed), then R and S. */
    bool SignCompact(const uint256& hash, std::vector<unsigned char>& sig) const;

    /**
     * Schnorr signature into exactly 64 bytes. merkle_root null: the key itself; pointing to zeros: the
     * key tweaked with its own hash alone; else tweaked with that root.
     */
    bool SignSchnorr(const uint256& hash, std::span<unsigned char> sig, const uint256* merkle_root, const uint256& aux) const;

    /** Child key and chain code; the key must be valid and compressed. False when the step gives no valid key. */
    bool Derive(CKey& child, ChainCode& child_chain, unsigned int child_number, const ChainCode& chain) const;
    /** The same with this key's public key passed in (it must be GetPubKey()), which saves computing it. */
    bool Derive(CKey& child, ChainCode& child_chain, unsigned int child_number, const ChainCode& chain, const CPubKey& pubkey) const;

    /** Signs a random message and checks it under pubkey; false also when the forms (compressed or not) differ. */
    bool VerifyPubKey(const CPubKey& pubkey) const;

    /**
     * Loads the secret of a DER private key; the form comes from pubkey. With skip_check false the
     * result is VerifyPubKey(pubkey), and the secret stays loaded even when that fails.
     */
    bool Load(const CPrivKey& privkey, const CPubKey& pubkey, bool skip_check = false);

    /** Our ElligatorSwift encoding; entropy must be exactly 32 bytes and the key valid. */
    EllSwiftPubKey EllSwiftCreate(std::span<const std::byte> entropy) const;

    /** The transport's shared secret: both sides get the same bytes when each passes its own role. */
    ECDHSecret ComputeEllSwiftECDHSecret(const EllSwiftPubKey& their_ellswift, const EllSwiftPubKey& our_ellswift, bool initiating) const;

    /**
     * Round one of MuSig2 signing for sighash: fills secnonce and returns the 66-byte public
     * nonce; empty when a participant key does not parse or the participants do not aggregate to
     * aggregate_pubkey. The session randomness lives in locked memory, wiped on every path.
     */
    std::vector<uint8_t> CreateMuSig2Nonce(MuSig2SecNonce& secnonce, const uint256& sighash, const CPubKey& aggregate_pubkey,
                                           const std::vector<CPubKey>& pubkeys) const;

    /**
     * Round two: the 32-byte partial signature, verified before it is returned, or none. Needs one
     * 66-byte public nonce per participant and this key among them; tweaks (true: x-only) apply in
     * order. secnonce is wiped after the library saw it, whatever the outcome, so it signs once.
     */
    std::optional<uint256> CreateMuSig2PartialSig(const uint256& sighash, const CPubKey& aggregate_pubkey, const std::vector<CPubKey>& pubkeys,
                                                  const std::map<CPubKey, std::vector<uint8_t>>& pubnonces, MuSig2SecNonce& secnonce,
                                                  const std::vector<std::pair<uint256, bool>>& tweaks) const;

    /** A keypair for Schnorr signing, tweaked as for SignSchnorr. */
    KeyPair ComputeKeyPair(const uint256* merkle_root) const;

    /** The 32 bytes are a valid secret: non-zero and below the group order. */
    static bool Check(const unsigned char* vch);

private:
    /** The signature; known_pubkey null skips the signer's own check, else as Sign with that key. */
    bool SignDer(const uint256& hash, std::vector<unsigned char>& sig, bool grind, uint32_t test_case, const CPubKey* known_pubkey) const;
    using KeyType = std::array<unsigned char, 32>;

    void MakeKeyData()
    {
        if (!keydata) keydata = make_secure_unique<KeyType>();
    }
    void ClearKeyData() { keydata.reset(); }

    bool fCompressed{false};
    secure_unique_ptr<KeyType> keydata;
};

/** A new key made as by CKey::MakeNewKey. */
CKey GenerateRandomKey(bool compressed = true);

/** The library's keypair in locked memory, possibly taproot-tweaked; invalid when empty. Not copyable. */
class KeyPair
{
public:
    KeyPair() noexcept = default;
    KeyPair(KeyPair&&) noexcept = default;
    KeyPair& operator=(KeyPair&&) noexcept = default;
    KeyPair(const KeyPair&) = delete;
    KeyPair& operator=(const KeyPair&) = delete;

    /** key must be valid; the tweak rule of CKey::SignSchnorr. Invalid when creation or the tweak fails. */
    KeyPair(const CKey& key, const uint256* merkle_root);

    /** sig must be exactly 64 bytes. False, sig untouched, when invalid; false, sig wiped, when signing fails. */
    bool SignSchnorr(const uint256& hash, std::span<unsigned char> sig, const uint256& aux) const;

    bool IsValid() const { return !!m_keypair; }

private:
    using KeyType = std::array<unsigned char, 96>;
    secure_unique_ptr<KeyType> m_keypair;
};

/** An extended private key; key is always compressed. */
struct CExtKey {
    unsigned char nDepth = 0;
    unsigned char vchFingerprint[4] = {};
    unsigned int nChild = 0;
    ChainCode chaincode;
    CKey key;

    friend bool operator==(const CExtKey& a, const CExtKey& b)
    {
        return a.nDepth == b.nDepth && std::memcmp(a.vchFingerprint, b.vchFingerprint, 4) == 0 && a.nChild == b.nChild &&
               a.chaincode == b.chaincode && a.key == b.key;
    }

    /** The key must be valid. */
    void Encode(unsigned char code[EXTKEY_SIZE]) const;
    /** The key is cleared when byte 41 is not 00, the secret is invalid, or a depth-0 key names a parent or child. */
    void Decode(const unsigned char code[EXTKEY_SIZE]);
    /** False, out untouched, at depth 255. */
    bool Derive(CExtKey& out, unsigned int child_number) const;
    /** The public side; the version bytes stay unset. */
    CExtPubKey Neuter() const;
    /** The master key of a seed: HMAC-SHA512 keyed "Kyxa seed". */
    void SetSeed(std::span<const std::byte> seed);
};

/** Creates and randomises the signing context; a second call without ECC_Stop stops the program. */
void ECC_Start();
/** Destroys the signing context, if any. */
void ECC_Stop();
/** Start-up check that keys made here sign and verify. */
bool ECC_InitSanityCheck();

/** Holds the signing context for its lifetime: ECC_Start on construction, ECC_Stop on destruction. */
class SigningContextGuard
{
public:
    SigningContextGuard() { ECC_Start(); }
    ~SigningContextGuard() { ECC_Stop(); }
    SigningContextGuard(const SigningContextGuard&) = delete;
    SigningContextGuard& operator=(const SigningContextGuard&) = delete;
};

#endif // ZELTAR_KEY_H
