// Public keys and the ECDSA signature reader that script checks use. CPubKey holds the 33-byte
// compressed and 65-byte uncompressed or hybrid secp256k1 encodings in one 65-byte buffer whose first
// byte gives the length in use. Every curve operation goes through libsecp256k1's static context,
// which needs no set-up. Plain values and pure functions: any thread, share read-only.
#ifndef ZELTAR_PUBKEY_H
#define ZELTAR_PUBKEY_H

#include <secp256k1.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <span>

/**
 * Parses a DER-like signature that may have negative or zero-padded integers, long-form lengths
 * with leading zero bytes, a wrong sequence length and trailing bytes. Returns 0 when the structure
 * cannot be read, else 1; with 1, *sig holds (r, s), or the all-zero signature (which no
 * verification accepts) when r or s is not below the group order. *sig is set on every return.
 */
int ParseLaxDerSignature(secp256k1_ecdsa_signature* sig, const unsigned char* input, size_t inputlen);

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

#endif // ZELTAR_PUBKEY_H
