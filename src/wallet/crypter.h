// Encryption of wallet secrets: a master key in locked memory protects every private key with
// AES-256-CBC, and each stored copy of the master key is protected by a key derived from the
// passphrase with iterated SHA-512. A CCrypter is a short-lived local object of one call; the free
// functions hold no state and may run on any thread.
#ifndef ZELTAR_WALLET_CRYPTER_H
#define ZELTAR_WALLET_CRYPTER_H

#include <key.h>
#include <pubkey.h>
#include <serialize.h>
#include <support/allocators/secure.h>
#include <uint256.h>

#include <cstdint>
#include <span>
#include <vector>

namespace wallet {

inline constexpr unsigned int WALLET_CRYPTO_KEY_SIZE = 32;
inline constexpr unsigned int WALLET_CRYPTO_IV_SIZE = 16;
inline constexpr unsigned int WALLET_CRYPTO_SALT_SIZE = 8;
/**
 * The most passphrase derivation rounds a master key may ask for: about 20 times what a tenth of a
 * second gives on today's machines, which is what encryption writes. A record above it is damaged;
 * deriving it would hold the wallet for minutes.
 */
inline constexpr unsigned int MAX_DERIVE_ITERATIONS = 10'000'000;

/** Plain master keys and decrypted secrets: never swapped out, wiped when released. */
using CKeyingMaterial = std::vector<unsigned char, secure_allocator<unsigned char>>;

/** One copy of the master key, encrypted under a passphrase-derived key ("mkey" record value). */
class CMasterKey
{
public:
    std::vector<unsigned char> vchCryptedKey;
    std::vector<unsigned char> vchSalt;
    /** 0 is iterated SHA-512, the only method; any other value makes derivation fail. */
    unsigned int nDerivationMethod{0};
    unsigned int nDeriveIterations{25000};
    std::vector<unsigned char> vchOtherDerivationParameters;

    SERIALIZE_METHODS(CMasterKey, obj)
    {
        READWRITE(obj.vchCryptedKey, obj.vchSalt, obj.nDerivationMethod, obj.nDeriveIterations, obj.vchOtherDerivationParameters);
    }
};

/** One AES-256 key and IV, set from a passphrase or directly. Not copyable: the key must not spread. */
class CCrypter
{
private:
    std::vector<unsigned char, secure_allocator<unsigned char>> vchKey;
    std::vector<unsigned char, secure_allocator<unsigned char>> vchIV;
    bool fKeySet{false};

    void CleanKey();

public:
    CCrypter();
    ~CCrypter();
    CCrypter(const CCrypter&) = delete;
    CCrypter& operator=(const CCrypter&) = delete;

    /** SHA-512 of passphrase || salt, rehashed to `rounds` digests in all; key and IV are its first 48 bytes. 32, or 0 on failure. */
    int DeriveKeySHA512(std::span<const unsigned char> salt, const SecureString& key_data, unsigned int rounds, unsigned char* key, unsigned char* iv) const;

    /** False for a salt of another size than 8, no rounds or an unknown method (the latter two wipe key and IV). */
    bool SetKeyFromPassphrase(const SecureString& key_data, std::span<const unsigned char> salt, unsigned int rounds, unsigned int derivation_method);
    /** False, nothing changed, unless the key has 32 bytes and the IV 16. */
    bool SetKey(const CKeyingMaterial& new_key, std::span<const unsigned char> new_iv);
    /** PKCS#7 padding: the ciphertext is always 1 to 16 bytes longer than the plaintext. */
    bool Encrypt(const CKeyingMaterial& plaintext, std::vector<unsigned char>& ciphertext) const;
    /** False when nothing decrypts (empty, unaligned, bad padding); a wrong key may still pass. */
    bool Decrypt(std::span<const unsigned char> ciphertext, CKeyingMaterial& plaintext) const;
};

/** The IV is the first 16 bytes of iv_source. */
bool EncryptSecret(const CKeyingMaterial& master_key, const CKeyingMaterial& plaintext, const uint256& iv_source, std::vector<unsigned char>& ciphertext);
bool DecryptSecret(const CKeyingMaterial& master_key, std::span<const unsigned char> ciphertext, const uint256& iv_source, CKeyingMaterial& plaintext);
/** Decrypts a private key stored under its public key's hash and checks that it belongs to that public key. */
bool DecryptKey(const CKeyingMaterial& master_key, std::span<const unsigned char> crypted_secret, const CPubKey& pubkey, CKey& key);

} // namespace wallet

#endif // ZELTAR_WALLET_CRYPTER_H
