// The DER form of a private key kept in stored wallets (SEC 1 ECPrivateKey with explicit secp256k1
// parameters): the writer, and the lax reader that takes only the secret from it. Used by CKey.
// Stateless functions over caller buffers; any thread.
#ifndef ZELTAR_KEY_DER_H
#define ZELTAR_KEY_DER_H

#include <secp256k1.h>

#include <cstddef>

/**
 * Reads the 32-byte secret from a stored DER private key into secret_out (zeroed first and again on
 * every failure). Checks only the sequence header, the version and the secret's header; what follows
 * the secret is not read. False also when the secret is no valid key (checked with context).
 */
bool ParsePrivateKeyDer(const secp256k1_context* context, unsigned char* secret_out, const unsigned char* input, size_t input_length);

/**
 * Writes the DER form of the secret key32 (its public key compressed or not) to out, whose capacity
 * *seckeylen must be at least 279; sets *seckeylen to 214 or 279. False, length 0, when the secret is
 * no valid key. context must be able to multiply the generator.
 */
bool ExportSecretKeyDer(const secp256k1_context* context, unsigned char* out, size_t* seckeylen, const unsigned char* key32, bool compressed);

#endif // ZELTAR_KEY_DER_H
