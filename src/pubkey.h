// Public keys and the signature checks that script verification uses: CPubKey (33-byte compressed,
// 65-byte uncompressed or hybrid, in one buffer whose first byte gives the length in use), the x-only
// keys of Schnorr signatures and taproot, extended public keys and ElligatorSwift encodings. Every
// curve operation uses libsecp256k1's static context, which needs no set-up. Plain values and pure
// functions: any thread, share read-only.
#ifndef ZELTAR_PUBKEY_H
#define ZELTAR_PUBKEY_H

#include <hash.h>
#include <uint256.h>

#include <secp256k1.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <utility>
#include <vector>

/** The primed hasher of the taproot tweak hash; copy it, never write to it. */
extern const HashWriter TAPTWEAK_HASHER;

/**
 * Parses a DER-like signature that may have negative or zero-padded integers, long-form lengths
 * with leading zero bytes, a wrong sequence length and trailing bytes. Returns 0 when the structure
 * cannot be read, else 1; with 1, *sig holds (r, s), or the all-zero signature (which no
 * verification accepts) when r or s is not below the group order. *sig is set on every return.
 */
int ParseLaxDerSignature(secp256k1_ecdsa_signature* sig, const unsigned char* input, size_t inputlen);

/** Hash160 of a public key's bytes in use: the id under which keys are looked up and paid to. */
class CKeyID : public uint160
{
public:
    constexpr CKeyID() = default;
    explicit CKeyID(const uint160& in) : uint160(in) {}
};

class CPubKey
{
public:
    static constexpr unsigned int SIZE = 65;
    static constexpr unsigned int COMPRESSED_SIZE = 33;
    /** Largest DER-encoded ECDSA signature. */
    static constexpr unsigned int SIGNATURE_SIZE = 72;
    static constexpr unsigned int COMPACT_SIGNATURE_SIZE = 65;

    /** Length of the encoding that starts with this header byte; 0 when no encoding does. */
    static constexpr unsigned int SizeFromHeader(unsigned char header)
    {
        if (header == 2 || header == 3) return COMPRESSED_SIZE;
        if (header == 4 || header == 6 || header == 7) return SIZE;
        return 0;
    }

    /** Invalid until set. */
    CPubKey() { Invalidate(); }

    /** Takes the bytes when their length is the one their header asks for; otherwise the key is invalid. */
    explicit CPubKey(std::span<const unsigned char> bytes) { Set(bytes.begin(), bytes.end()); }

    template <typename It>
    void Set(It first, It last)
    {
        const auto len = static_cast<std::size_t>(last - first);
        if (len > 0 && len == SizeFromHeader(static_cast<unsigned char>(*first))) {
            std::copy(first, last, vch);
        } else {
            Invalidate();
        }
    }

    /** Marks the key invalid by a header byte no encoding uses. */
    void Invalidate() { vch[0] = 0xFF; }

    unsigned int size() const { return SizeFromHeader(vch[0]); }
    const unsigned char* data() const { return vch; }
    const unsigned char* begin() const { return vch; }
    const unsigned char* end() const { return vch + size(); }
    const unsigned char& operator[](unsigned int pos) const { return vch[pos]; }

    /** The header names a length; says nothing about the curve. */
    bool IsValid() const { return size() > 0; }
    bool IsCompressed() const { return size() == COMPRESSED_SIZE; }

    /** The bytes in use encode a point on the curve. */
    bool IsFullyValid() const;

    /** Rewrites the key as its 65-byte 04 encoding; false, key unchanged, when it does not parse. */
    bool Decompress();

    /** Hash160 of the bytes in use (of no bytes for an invalid header). */
    CKeyID GetID() const { return CKeyID(Hash160(std::span<const unsigned char>{vch, size()})); }

    /**
     * ECDSA check of a lax-DER signature over hash. S is normalised first, so a high-S signature
     * verifies too; the interpreter enforces low S on its own where its rules ask for it.
     */
    bool Verify(const uint256& hash, std::span<const unsigned char> sig) const;

    /** True when the lax-DER signature parses and its S is already in the lower half of the order. */
    static bool CheckLowS(std::span<const unsigned char> sig);

    /**
     * Sets this key to the signer of a 65-byte compact signature over hash, in the form its header byte
     * names (recovery id and compression from byte 0 - 27, modulo 256); false for any other length or
     * a signature that recovers no key.
     */
    bool RecoverCompact(const uint256& hash, std::span<const unsigned char> sig);

    /**
     * Public child derivation: non-hardened children of a compressed key only (callers check; anything
     * else stops the program). tweak, when given, receives the 32 bytes added to the key.
     */
    bool Derive(CPubKey& child, ChainCode& child_chain, unsigned int child_number, const ChainCode& chain, uint256* tweak = nullptr) const;

    /** The length in use, then those bytes: an invalid key is the single byte 00. */
    template <typename Stream>
    void Serialize(Stream& s) const
    {
        const unsigned int len = size();
        WriteCompactSize(s, len);
        s.write(std::as_bytes(std::span{vch, len}));
    }

    /**
     * A length, then that many bytes. The key is invalid unless the length is the one its header
     * asks for; a length beyond any key is skipped rather than read.
     */
    template <typename Stream>
    void Unserialize(Stream& s)
    {
        const uint64_t len{ReadCompactSize(s)};
        if (len <= SIZE) {
            s.read(std::as_writable_bytes(std::span{vch, static_cast<std::size_t>(len)}));
            if (len != size()) Invalidate();
        } else {
            s.ignore(static_cast<std::size_t>(len));
            Invalidate();
        }
    }

    /** Double SHA-256 of the bytes in use: the IV source of the key's encrypted secret. */
    uint256 GetHash() const { return Hash(std::span<const unsigned char>{vch, size()}); }

    /** Same header and the same bytes in use; two invalid keys with one header are equal. */
    friend bool operator==(const CPubKey& a, const CPubKey& b)
    {
        return a.vch[0] == b.vch[0] && std::memcmp(a.vch, b.vch, a.size()) == 0;
    }
    /** By header, then byte-wise over the bytes in use; fixes the order of maps keyed by keys. */
    friend bool operator<(const CPubKey& a, const CPubKey& b)
    {
        return a.vch[0] < b.vch[0] || (a.vch[0] == b.vch[0] && std::memcmp(a.vch, b.vch, a.size()) < 0);
    }

private:
    unsigned char vch[SIZE];
};

/** The 32-byte x coordinate of a point whose y is taken even, as Schnorr signatures and taproot use it. */
class XOnlyPubKey
{
public:
    static constexpr size_t SIZE = 32;

    /** The x of no point (all zero); never verifies. */
    XOnlyPubKey() = default;
    /** Exactly 32 bytes; another length stops the program. */
    explicit XOnlyPubKey(std::span<const unsigned char> bytes);
    /** Bytes 1..32 of the key's encoding: its header is dropped. */
    explicit XOnlyPubKey(const CPubKey& pubkey) : XOnlyPubKey(std::span<const unsigned char>{pubkey.begin() + 1, SIZE}) {}

    /** All 32 bytes zero: the key that stands for none. */
    bool IsNull() const { return m_keydata.IsNull(); }

    /** The bytes are the x of a point on the curve. */
    bool IsFullyValid() const;

    /** sig must be exactly 64 bytes (callers check first); false when this key is no point. */
    bool VerifySchnorr(const uint256& msg, std::span<const unsigned char> sig) const;

    /** The taproot tweak hash of this key, with the merkle root when one is given (a zero root counts). */
    uint256 ComputeTapTweakHash(const uint256* merkle_root) const;

    /** On the output key: it is internal tweaked with merkle_root, with y odd exactly when parity. */
    bool CheckTapTweak(const XOnlyPubKey& internal, const uint256& merkle_root, bool parity) const;

    /** This key tweaked with the merkle root (or with the key alone) and whether the result's y is odd. */
    std::optional<std::pair<XOnlyPubKey, bool>> CreateTapTweak(const uint256* merkle_root) const;

    /** 02 followed by the 32 bytes. */
    CPubKey ToEvenCPubKey() const;
    /** The two full keys with this x: the even one (02) first, then the odd one (03). */
    std::vector<CPubKey> CandidatePubKeys() const;
    /** The ids of CandidatePubKeys, in the same order. */
    std::vector<CKeyID> CandidateKeyIDs() const;

    const unsigned char* data() const { return m_keydata.begin(); }
    const unsigned char* begin() const { return m_keydata.begin(); }
    const unsigned char* end() const { return m_keydata.end(); }
    static constexpr size_t size() { return SIZE; }

    friend bool operator==(const XOnlyPubKey& a, const XOnlyPubKey& b) { return a.m_keydata == b.m_keydata; }
    friend bool operator<(const XOnlyPubKey& a, const XOnlyPubKey& b) { return a.m_keydata < b.m_keydata; }

private:
    uint256 m_keydata;
};

/** Byte length of the 74-byte extended-key encoding, and of the 78-byte form with its version. */
constexpr unsigned int EXTKEY_SIZE = 74;
constexpr unsigned int EXTKEY_WITH_VERSION_SIZE = 78;

/** The 41 bytes that open both 74-byte extended-key forms: depth, fingerprint, child number (big-endian), chain code. */
void WriteExtKeyHead(unsigned char code[41], unsigned char depth, const unsigned char fingerprint[4], unsigned int child, const ChainCode& chaincode);
/** Reads those 41 bytes; returns true for a master key (depth 0) that names a parent or a child number, which no valid key does. */
bool ReadExtKeyHead(const unsigned char code[41], unsigned char& depth, unsigned char fingerprint[4], unsigned int& child, ChainCode& chaincode);

/** An extended public key: a compressed key with the chain code and position that child derivation needs. */
struct CExtPubKey {
    unsigned char version[4] = {};
    unsigned char nDepth = 0;
    unsigned char vchFingerprint[4] = {};
    unsigned int nChild = 0;
    ChainCode chaincode;
    CPubKey pubkey;

    /** The key must be compressed; anything else stops the program. */
    void Encode(unsigned char code[EXTKEY_SIZE]) const;
    /** The key is left invalid when it is not compressed, not a point, or a depth-0 key names a parent or child. */
    void Decode(const unsigned char code[EXTKEY_SIZE]);
    /** The same without the curve check (a square root): for a caller that checks the key itself. */
    void DecodeUnchecked(const unsigned char code[EXTKEY_SIZE]);
    void EncodeWithVersion(unsigned char code[EXTKEY_WITH_VERSION_SIZE]) const;
    void DecodeWithVersion(const unsigned char code[EXTKEY_WITH_VERSION_SIZE]);

    /** False, out untouched, at depth 255; hardened children stop the program (callers refuse them). */
    bool Derive(CExtPubKey& out, unsigned int child_number, uint256* tweak = nullptr) const;

    friend bool operator==(const CExtPubKey& a, const CExtPubKey& b)
    {
        return a.nDepth == b.nDepth && std::memcmp(a.vchFingerprint, b.vchFingerprint, 4) == 0 && a.nChild == b.nChild &&
               a.chaincode == b.chaincode && a.pubkey == b.pubkey;
    }
    /** Sets of extended keys keep one element per key and chain code, whatever the other fields. */
    friend bool operator<(const CExtPubKey& a, const CExtPubKey& b)
    {
        if (a.pubkey < b.pubkey) return true;
        if (b.pubkey < a.pubkey) return false;
        return a.chaincode < b.chaincode;
    }
};

/** The 64-byte ElligatorSwift encoding of a public key, as the encrypted transport sends it. */
class EllSwiftPubKey
{
public:
    static constexpr size_t SIZE = 64;

    EllSwiftPubKey() = default;
    /** Exactly 64 bytes; another length stops the program. */
    explicit EllSwiftPubKey(std::span<const std::byte> ellswift);

    /** Every 64-byte string encodes a point; this is its compressed key. */
    CPubKey Decode() const;

    const std::byte* data() const { return m_pubkey.data(); }
    static constexpr size_t size() { return SIZE; }
    auto begin() const { return m_pubkey.begin(); }
    auto end() const { return m_pubkey.end(); }

    friend bool operator==(const EllSwiftPubKey& a, const EllSwiftPubKey& b) { return a.m_pubkey == b.m_pubkey; }

private:
    std::array<std::byte, SIZE> m_pubkey{};
};

#endif // ZELTAR_PUBKEY_H
