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

/** One AES-256 key, one block per call. */
class Aes256Encryptor
{
    Aes256Schedule* m_schedule; // in locked memory

public:
    /** Throws std::bad_alloc when the locked pool has no room. */
    explicit Aes256Encryptor(const unsigned char key[32]);
    ~Aes256Encryptor();
    Aes256Encryptor(const Aes256Encryptor&) = delete;
    Aes256Encryptor& operator=(const Aes256Encryptor&) = delete;

    void Encrypt(unsigned char out[16], const unsigned char in[16]) const;
};

class Aes256Decryptor
{
    Aes256Schedule* m_schedule; // in locked memory

public:
    /** Throws std::bad_alloc when the locked pool has no room. */
    explicit Aes256Decryptor(const unsigned char key[32]);
    ~Aes256Decryptor();
    Aes256Decryptor(const Aes256Decryptor&) = delete;
    Aes256Decryptor& operator=(const Aes256Decryptor&) = delete;

    void Decrypt(unsigned char out[16], const unsigned char in[16]) const;
};

/** AES-256-CBC; every call is a message of its own, starting from the stored IV. */
class Aes256CbcEncryptor
{
    Aes256Schedule* m_schedule; // in locked memory
    const bool m_pad;
    unsigned char* m_iv; // AES_BLOCKSIZE bytes of locked memory

public:
    /** Throws std::bad_alloc when the locked pool has no room. */
    Aes256CbcEncryptor(const unsigned char key[32], const unsigned char iv[16], bool pad);
    ~Aes256CbcEncryptor();
    Aes256CbcEncryptor(const Aes256CbcEncryptor&) = delete;
    Aes256CbcEncryptor& operator=(const Aes256CbcEncryptor&) = delete;

    /** Bytes written to out, or 0 when refused (empty, negative or unaligned without padding, or
     *  too long to pad). out needs 16 * (size / 16 + 1) bytes with padding, size bytes without. */
    int Encrypt(const unsigned char* data, int size, unsigned char* out) const;
};

class Aes256CbcDecryptor
{
    Aes256Schedule* m_schedule; // in locked memory
    const bool m_pad;
    unsigned char* m_iv; // AES_BLOCKSIZE bytes of locked memory

public:
    /** Throws std::bad_alloc when the locked pool has no room. */
    Aes256CbcDecryptor(const unsigned char key[32], const unsigned char iv[16], bool pad);
    ~Aes256CbcDecryptor();
    Aes256CbcDecryptor(const Aes256CbcDecryptor&) = delete;
    Aes256CbcDecryptor& operator=(const Aes256CbcDecryptor&) = delete;

    /** Plaintext bytes, or 0 when refused or the padding is bad; then out (size bytes) is zeroed.
     *  out needs size bytes. */
    int Decrypt(const unsigned char* data, int size, unsigned char* out) const;
};

#endif // ZELTAR_CRYPTO_AES_H
