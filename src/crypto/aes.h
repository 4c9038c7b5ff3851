// AES (FIPS 197) as a constant-time bit-sliced cipher without tables, AES-256 single-block classes,
// and AES-256-CBC with optional PKCS#7 padding, which the wallet uses to encrypt its keys.
// The core functions are pure. The classes keep key schedules and IVs in the process-wide locked
// pool and wipe them when destroyed; their operations are const and need no locking of their own.
#ifndef ZELTAR_CRYPTO_AES_H
#define ZELTAR_CRYPTO_AES_H

#include <cstddef>
#include <cstdint>

static constexpr int AES_BLOCKSIZE{16};
static constexpr int AES256_KEYSIZE{32};

/** Bit plane j of every state byte in w[j]; the byte of row r, column c (block byte 4c + r) is
 *  bit 4r + c of each plane. Round keys use the same form. */
struct AesBitslicedState {
    uint16_t w[8];
};

/** ORs the 16 bytes into state, which the caller has zeroed. */
void AesStateFromBytes(AesBitslicedState& state, const unsigned char in[16]);
/** The exact inverse of AesStateFromBytes; out must not overlap state. */
void AesStateToBytes(unsigned char out[16], const AesBitslicedState& state);
/** One block with nr rounds (10, 12 or 14) under round_keys[0..nr]. */
void AesEncryptBlock(const AesBitslicedState* round_keys, int nr, unsigned char out[16], const unsigned char in[16]);
void AesDecryptBlock(const AesBitslicedState* round_keys, int nr, unsigned char out[16], const unsigned char in[16]);

struct Aes128Schedule {
    AesBitslicedState round_keys[11];
};
struct Aes192Schedule {
    AesBitslicedState round_keys[13];
};
struct Aes256Schedule {
    AesBitslicedState round_keys[15];
};

void Aes128KeySetup(Aes128Schedule& schedule, const unsigned char key[16]);
void Aes192KeySetup(Aes192Schedule& schedule, const unsigned char key[24]);
void Aes256KeySetup(Aes256Schedule& schedule, const unsigned char key[32]);

/** Independent 16-byte blocks (no chaining); out may equal in. */
void Aes128EncryptBlocks(const Aes128Schedule& schedule, size_t blocks, unsigned char* out, const unsigned char* in);
void Aes128DecryptBlocks(const Aes128Schedule& schedule, size_t blocks, unsigned char* out, const unsigned char* in);
void Aes192EncryptBlocks(const Aes192Schedule& schedule, size_t blocks, unsigned char* out, const unsigned char* in);
void Aes192DecryptBlocks(const Aes192Schedule& schedule, size_t blocks, unsigned char* out, const unsigned char* in);
void Aes256EncryptBlocks(const Aes256Schedule& schedule, size_t blocks, unsigned char* out, const unsigned char* in);
void Aes256DecryptBlocks(const Aes256Schedule& schedule, size_t blocks, unsigned char* out, const unsigned char* in);

#endif // ZELTAR_CRYPTO_AES_H
