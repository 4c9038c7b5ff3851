/*
 * Derives a key and IV from a passphrase, and encrypts and decrypts secrets with AES-256-CBC. A
 * CCrypter must first get its key from SetKeyFromPassphrase or SetKey; until then Encrypt and
 * Decrypt return false. The free functions build a local CCrypter for one call, keyed with the
 * master key and an IV cut from iv_source, and its destructor wipes both. DecryptKey adds checks
 * on top of DecryptSecret, because successful decryption alone does not prove the key was right.
 */
#include <wallet/crypter.h>

#include <crypto/aes.h>
#include <crypto/sha512.h>
#include <support/cleanse.h>

#include <algorithm>
#include <array>

namespace wallet {

CCrypter::CCrypter() : vchKey(WALLET_CRYPTO_KEY_SIZE), vchIV(WALLET_CRYPTO_IV_SIZE) {}

CCrypter::~CCrypter() { CleanKey(); }

// Overwrites the bytes but keeps both buffers at full size, so a later derivation can still write
// through their data pointers.
void CCrypter::CleanKey()
{
    WipeMemory(vchKey.data(), vchKey.size());
    WipeMemory(vchIV.data(), vchIV.size());
}

int CCrypter::DeriveKeySHA512(std::span<const unsigned char> salt, const SecureString& key_data, unsigned int rounds, unsigned char* key, unsigned char* iv) const
{
    if (key == nullptr || iv == nullptr || rounds == 0) return 0;
    // The digest is a derived secret: it lives in locked memory like the key it becomes.
    auto digest{make_secure_unique<std::array<unsigned char, CSHA512::OUTPUT_SIZE>>()};
    CSHA512 sha;
    sha.Write(reinterpret_cast<const unsigned char*>(key_data.data()), key_data.size());
    sha.Write(salt.data(), salt.size());
    sha.Finalize(digest->data());
    // The hash above counts as the first round: with rounds = 3 this loop runs twice, with 1 not
    // at all.
    for (unsigned int i = 0; i + 1 < rounds; ++i) {
        // Hashing in place works because Write absorbs the old digest before Finalize overwrites
        // it.
        sha.Reset().Write(digest->data(), digest->size()).Finalize(digest->data());
    }
    // Of the 64 digest bytes, 0 to 31 become the key and 32 to 47 the IV; the last 16 are dropped.
    std::copy_n(digest->begin(), WALLET_CRYPTO_KEY_SIZE, key);
    std::copy_n(digest->begin() + WALLET_CRYPTO_KEY_SIZE, WALLET_CRYPTO_IV_SIZE, iv);
    WipeMemory(digest->data(), digest->size());
    return WALLET_CRYPTO_KEY_SIZE;
}

bool CCrypter::SetKeyFromPassphrase(const SecureString& key_data, std::span<const unsigned char> salt, unsigned int rounds, unsigned int derivation_method)
{
    if (rounds < 1 || rounds > MAX_DERIVE_ITERATIONS || salt.size() != WALLET_CRYPTO_SALT_SIZE) return false;
    int key_size{0};
    if (derivation_method == 0) {
        key_size = DeriveKeySHA512(salt, key_data, rounds, vchKey.data(), vchIV.data());
    }
    if (key_size != static_cast<int>(WALLET_CRYPTO_KEY_SIZE)) {
        CleanKey();
        return false;
    }
    fKeySet = true;
    return true;
}

bool CCrypter::SetKey(const CKeyingMaterial& new_key, std::span<const unsigned char> new_iv)
{
    if (new_key.size() != WALLET_CRYPTO_KEY_SIZE || new_iv.size() != WALLET_CRYPTO_IV_SIZE) return false;
    std::copy(new_key.begin(), new_key.end(), vchKey.begin());
    std::copy(new_iv.begin(), new_iv.end(), vchIV.begin());
    fKeySet = true;
    return true;
}

bool CCrypter::Encrypt(const CKeyingMaterial& plaintext, std::vector<unsigned char>& ciphertext) const
{
    if (!fKeySet) return false;
    // Padding adds at most one block: 33 bytes get a 49-byte buffer, 48 are written, and the final
    // resize trims the rest.
    ciphertext.resize(plaintext.size() + AES_BLOCKSIZE);
    int written{0};
    if (plaintext.empty()) {
        // The cipher refuses an empty message; its PKCS#7 form is one block of sixteen 0x10 bytes.
        const std::array<unsigned char, AES_BLOCKSIZE> padding_block{[] { std::array<unsigned char, AES_BLOCKSIZE> b; b.fill(AES_BLOCKSIZE); return b; }()};
        // Padding is off because the block already is the padding; otherwise a second block would
        // follow.
        const Aes256CbcEncryptor enc{vchKey.data(), vchIV.data(), false};
        written = enc.Encrypt(padding_block.data(), AES_BLOCKSIZE, ciphertext.data());
    } else {
        const Aes256CbcEncryptor enc{vchKey.data(), vchIV.data(), true};
        written = enc.Encrypt(plaintext.data(), static_cast<int>(plaintext.size()), ciphertext.data());
    }
    if (written < static_cast<int>(plaintext.size())) return false;
    ciphertext.resize(static_cast<size_t>(written));
    return true;
}

bool CCrypter::Decrypt(std::span<const unsigned char> ciphertext, CKeyingMaterial& plaintext) const
{
    if (!fKeySet) return false;
    plaintext.resize(ciphertext.size());
    const Aes256CbcDecryptor dec{vchKey.data(), vchIV.data(), true};
    const int written{dec.Decrypt(ciphertext.data(), static_cast<int>(ciphertext.size()), plaintext.data())};
    // On failure plaintext keeps the ciphertext's length, and its contents must not be used.
    if (written == 0) return false;
    plaintext.resize(static_cast<size_t>(written));
    return true;
}

bool EncryptSecret(const CKeyingMaterial& master_key, const CKeyingMaterial& plaintext, const uint256& iv_source, std::vector<unsigned char>& ciphertext)
{
    CCrypter crypter;
    if (!crypter.SetKey(master_key, std::span{iv_source.begin(), WALLET_CRYPTO_IV_SIZE})) return false;
    return crypter.Encrypt(plaintext, ciphertext);
}

// Needs the iv_source used for encryption: a different IV garbles only the first 16 bytes and
// leaves the padding valid, so the call can still succeed.
bool DecryptSecret(const CKeyingMaterial& master_key, std::span<const unsigned char> ciphertext, const uint256& iv_source, CKeyingMaterial& plaintext)
{
    CCrypter crypter;
    if (!crypter.SetKey(master_key, std::span{iv_source.begin(), WALLET_CRYPTO_IV_SIZE})) return false;
    return crypter.Decrypt(ciphertext, plaintext);
}

bool DecryptKey(const CKeyingMaterial& master_key, std::span<const unsigned char> crypted_secret, const CPubKey& pubkey, CKey& key)
{
    CKeyingMaterial secret;
    if (!DecryptSecret(master_key, crypted_secret, pubkey.GetHash(), secret)) return false;
    if (secret.size() != 32) return false;
    // The stored secret carries no compression flag, so it comes from the public key. The key is
    // set before verification; use it only after true.
    key.Set(secret.begin(), secret.end(), pubkey.IsCompressed());
    return key.VerifyPubKey(pubkey);
}

} // namespace wallet
