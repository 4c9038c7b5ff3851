// Reading ECDSA signatures as they appear in scripts: DER with the departures that old signatures
// carry, handed to libsecp256k1 as a compact (r, s) pair. Pure function over the caller's bytes;
// any thread.
#ifndef ZELTAR_PUBKEY_H
#define ZELTAR_PUBKEY_H

#include <secp256k1.h>

#include <cstddef>

/**
 * Parses a DER-like signature that may have negative or zero-padded integers, long-form lengths
 * with leading zero bytes, a wrong sequence length and trailing bytes. Returns 0 when the structure
 * cannot be read, else 1; with 1, *sig holds (r, s), or the all-zero signature (which no
 * verification accepts) when r or s is not below the group order. *sig is set on every return.
 */
int ParseLaxDerSignature(secp256k1_ecdsa_signature* sig, const unsigned char* input, size_t inputlen);

#endif // ZELTAR_PUBKEY_H
