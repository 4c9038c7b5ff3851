/*
 * Checks how a wallet secret is locked with a passphrase or a master key. A passphrase, salt and
 * round count are derived into a 32-byte key and a 16-byte IV, which CCrypter then uses to encrypt
 * and decrypt, while EncryptSecret and DecryptKey take the master key directly and draw the IV
 * from the public key's hash. Fixed vectors pin the derived bytes and ciphertexts, and round trips
 * cover freshly made keys. The remaining cases pin what is refused, and what state a refusal
 * leaves behind in a crypter.
 */
#include <wallet/crypter.h>

#include <key.h>
#include <test/data/wallet_crypter_vectors.h>
#include <test/util/hexbytes.h>

#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <vector>

namespace wallet {
namespace {

namespace vec = wallet_crypter_vectors;

// Copies bytes decoded from hex into the container Encrypt takes as its plaintext.
CKeyingMaterial Material(const std::vector<unsigned char>& bytes)
{
    return CKeyingMaterial(bytes.begin(), bytes.end());
}

CKeyingMaterial Filled(size_t size, unsigned char value)
{
    // Parentheses pick the constructor taking a count and a value; braces would ask for a list of
    // two bytes.
    return CKeyingMaterial(size, value);
}

std::vector<unsigned char> Salt() { return HexBytes(vec::SALT); }

TEST(CCrypterTest, DerivationMatchesTheIndependentVectors)
{
    const CCrypter crypter;
    // Each row is checked along two routes: the raw derivation, then a crypter keyed from the same
    // passphrase, salt and rounds. If the first passes and the second fails, the fault lies in how
    // the crypter uses the key and IV.
    for (const vec::Derivation& d : vec::DERIVATIONS) {
        SCOPED_TRACE(d.rounds);
        std::array<unsigned char, 32> key{};
        std::array<unsigned char, 16> iv{};
        // The return value is the key length in bytes, 32 on success; a refusal returns 0, as the
        // calls after the loop show.
        ASSERT_EQ(crypter.DeriveKeySHA512(Salt(), SecureString{vec::PASSPHRASE}, d.rounds, key.data(), iv.data()), 32);
        EXPECT_EQ(ToHexText(key), d.key);
        EXPECT_EQ(ToHexText(iv), d.iv);

        // The same key set from the passphrase reproduces the independent ciphertext exactly, and opens it.
        CCrypter from_passphrase;
        ASSERT_TRUE(from_passphrase.SetKeyFromPassphrase(SecureString{vec::PASSPHRASE}, Salt(), d.rounds, 0));
        std::vector<unsigned char> ciphertext;
        ASSERT_TRUE(from_passphrase.Encrypt(Material(HexBytes(vec::SECRET)), ciphertext));
        EXPECT_EQ(ToHexText(ciphertext), d.ciphertext);
        CKeyingMaterial plaintext;
        ASSERT_TRUE(from_passphrase.Decrypt(ciphertext, plaintext));
        EXPECT_EQ(ToHexText(plaintext), vec::SECRET);
    }
    std::array<unsigned char, 32> key{};
    // Zero rounds and a missing IV buffer are both refused by returning 0. The first call can pass
    // one buffer for both outputs because nothing but the return value is looked at.
    EXPECT_EQ(crypter.DeriveKeySHA512(Salt(), SecureString{vec::PASSPHRASE}, 0, key.data(), key.data()), 0);
    EXPECT_EQ(crypter.DeriveKeySHA512(Salt(), SecureString{vec::PASSPHRASE}, 1, key.data(), nullptr), 0);
}

TEST(CCrypterTest, RefusedPassphraseSettings)
{
    // One byte below and one above 8, so a check that merely set a minimum or a maximum would let
    // one of them through.
    const std::vector<unsigned char> salt7(7, 1), salt9(9, 1);
    struct Case {
        const char* name;
        std::vector<unsigned char> salt;
        unsigned int rounds;
        unsigned int method;
    };
    // Each row spoils one setting and keeps the others acceptable, so a refusal can be put down to
    // the setting the row is named after.
    const Case cases[]{
        {"7-byte salt", salt7, 1, 0},
        {"9-byte salt", salt9, 1, 0},
        {"no rounds", Salt(), 0, 0},
        {"unknown method", Salt(), 1, 1},
        // Refused at once: deriving it would take minutes.
        {"rounds past the bound", Salt(), MAX_DERIVE_ITERATIONS + 1, 0},
        {"the largest count", Salt(), std::numeric_limits<unsigned int>::max(), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new crypter for each row: had an earlier key been left in it, the Encrypt below could
        // succeed and hide a half-done refusal.
        CCrypter crypter;
        EXPECT_FALSE(crypter.SetKeyFromPassphrase(SecureString{vec::PASSPHRASE}, c.salt, c.rounds, c.method));
        std::vector<unsigned char> ciphertext;
        EXPECT_FALSE(crypter.Encrypt(Filled(32, 7), ciphertext)) << "no key may be set";
    }

    // An unknown method wipes a key set earlier: the crypter then encrypts under a zero key and IV.
    CCrypter wiped;
    ASSERT_TRUE(wiped.SetKeyFromPassphrase(SecureString{vec::PASSPHRASE}, Salt(), 2, 0));
    EXPECT_FALSE(wiped.SetKeyFromPassphrase(SecureString{vec::PASSPHRASE}, Salt(), 2, 1));
    CCrypter zero;
    const std::array<unsigned char, 16> zero_iv{};
    ASSERT_TRUE(zero.SetKey(Filled(32, 0), zero_iv));
    std::vector<unsigned char> from_wiped, from_zero;
    ASSERT_TRUE(wiped.Encrypt(Filled(32, 7), from_wiped));
    ASSERT_TRUE(zero.Encrypt(Filled(32, 7), from_zero));
    EXPECT_EQ(from_wiped, from_zero);
}

TEST(CCrypterTest, SetKeyTakesOnlyExactSizes)
{
    const std::vector<unsigned char> iv16(16, 3), iv15(15, 3);
    CCrypter fresh;
    // The first call has a key one byte short with a good IV, the second a good key with an IV one
    // byte short.
    EXPECT_FALSE(fresh.SetKey(Filled(31, 5), iv16));
    EXPECT_FALSE(fresh.SetKey(Filled(32, 5), iv15));
    std::vector<unsigned char> ciphertext;
    EXPECT_FALSE(fresh.Encrypt(Filled(32, 7), ciphertext)) << "a refused key leaves the crypter without one";

    // Refusals leave an earlier key in place.
    CCrypter keyed;
    ASSERT_TRUE(keyed.SetKey(Filled(32, 5), iv16));
    std::vector<unsigned char> before, after;
    ASSERT_TRUE(keyed.Encrypt(Filled(32, 7), before));
    // The refused keys are filled with 9 and the accepted one with 5, so if a refusal copied any
    // of its key, the second ciphertext would differ from the first.
    EXPECT_FALSE(keyed.SetKey(Filled(31, 9), iv16));
    EXPECT_FALSE(keyed.SetKey(Filled(32, 9), iv15));
    ASSERT_TRUE(keyed.Encrypt(Filled(32, 7), after));
    EXPECT_EQ(before, after);
}

TEST(CCrypterTest, CiphertextSizesAndRefusedCiphertexts)
{
    CCrypter crypter;
    const std::vector<unsigned char> iv(16, 3);
    ASSERT_TRUE(crypter.SetKey(Filled(32, 5), iv));
    // Padding adds 1 to 16 bytes to reach a full 16-byte block: 31 bytes grow to 32, while 32
    // already fill two blocks and get a third, making 48. An empty message becomes one block of
    // padding.
    for (const auto& [plain, cipher] : {std::pair{32, 48}, {16, 32}, {0, 16}, {31, 32}}) {
        SCOPED_TRACE(plain);
        std::vector<unsigned char> ciphertext;
        ASSERT_TRUE(crypter.Encrypt(Filled(plain, 7), ciphertext));
        EXPECT_EQ(ciphertext.size(), static_cast<size_t>(cipher));
        CKeyingMaterial plaintext;
        // The padding of an empty message decrypts to nothing, which counts as failure.
        EXPECT_EQ(crypter.Decrypt(ciphertext, plaintext), plain > 0);
        if (plain > 0) {
            EXPECT_EQ(plaintext, Filled(plain, 7));
        }
    }
    CKeyingMaterial plaintext;
    // 47 bytes are not a whole number of blocks, and an empty ciphertext lacks even the block that
    // must hold the padding.
    EXPECT_FALSE(crypter.Decrypt(std::vector<unsigned char>(47, 1), plaintext));
    EXPECT_FALSE(crypter.Decrypt(std::vector<unsigned char>{}, plaintext));
}

TEST(CryptedKeyTest, EncryptSecretThenDecryptKeyRoundTrips)
{
    const CKeyingMaterial master{Filled(32, 0x42)};
    // The secret is 32 bytes either way and carries no compression flag, so DecryptKey has to take
    // the flag from the public key.
    for (const bool compressed : {true, false}) {
        SCOPED_TRACE(compressed ? "compressed" : "uncompressed");
        CKey key;
        key.MakeNewKey(compressed);
        const CPubKey pubkey{key.GetPubKey()};
        const CKeyingMaterial secret(reinterpret_cast<const unsigned char*>(key.begin()), reinterpret_cast<const unsigned char*>(key.end()));
        std::vector<unsigned char> crypted;
        ASSERT_TRUE(EncryptSecret(master, secret, pubkey.GetHash(), crypted));
        // 32 secret bytes plus a full block of padding.
        EXPECT_EQ(crypted.size(), 48u);

        // The IV is the first 16 bytes of the public key's hash.
        CCrypter direct;
        ASSERT_TRUE(direct.SetKey(master, std::span{pubkey.GetHash().begin(), 16}));
        std::vector<unsigned char> direct_crypted;
        ASSERT_TRUE(direct.Encrypt(secret, direct_crypted));
        EXPECT_EQ(direct_crypted, crypted);

        CKey opened;
        ASSERT_TRUE(DecryptKey(master, crypted, pubkey, opened));
        EXPECT_EQ(opened, key);
        EXPECT_EQ(opened.IsCompressed(), compressed);

        CKey wrong;
        // A wrong master key mostly yields broken padding, but now and then the padding passes by
        // chance; the result must then still be refused because it does not match the public key.
        // The 31-byte master key has the right bytes but the wrong length.
        EXPECT_FALSE(DecryptKey(Filled(32, 0x43), crypted, pubkey, wrong));
        EXPECT_FALSE(DecryptKey(Filled(31, 0x42), crypted, pubkey, wrong));
    }
}

TEST(CryptedKeyTest, DecryptKeyRefusesSecretsThatAreNotTheKey)
{
    const CKeyingMaterial master{Filled(32, 0x42)};
    CKey key;
    key.MakeNewKey(true);
    const CPubKey pubkey{key.GetPubKey()};
    CKey other;
    other.MakeNewKey(true);
    const CKeyingMaterial other_secret(reinterpret_cast<const unsigned char*>(other.begin()), reinterpret_cast<const unsigned char*>(other.end()));
    struct Case {
        const char* name;
        CKeyingMaterial secret;
    };
    // The first two fail on length. The third has the right length and is a valid key, so it can
    // be told apart just by comparing its public key. All are encrypted under the right master key
    // and IV, so decryption itself is not what fails.
    const Case cases[]{{"31 bytes", Filled(31, 9)}, {"33 bytes", Filled(33, 9)}, {"another key", other_secret}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<unsigned char> crypted;
        ASSERT_TRUE(EncryptSecret(master, c.secret, pubkey.GetHash(), crypted));
        CKey out;
        EXPECT_FALSE(DecryptKey(master, crypted, pubkey, out));
    }

    // A header no key uses: the IV comes from the hash of no bytes, decryption succeeds, the check fails.
    std::vector<unsigned char> bytes(pubkey.begin(), pubkey.end());
    bytes[0] = 0x05;
    const CPubKey bad_header{bytes};
    ASSERT_FALSE(bad_header.IsValid());
    const CKeyingMaterial secret(reinterpret_cast<const unsigned char*>(key.begin()), reinterpret_cast<const unsigned char*>(key.end()));
    std::vector<unsigned char> crypted;
    ASSERT_TRUE(EncryptSecret(master, secret, bad_header.GetHash(), crypted));
    CKeyingMaterial decrypted;
    // Success here shows that master key, IV and ciphertext agree, which leaves the public key as
    // the reason for the refusal below.
    ASSERT_TRUE(DecryptSecret(master, crypted, bad_header.GetHash(), decrypted));
    CKey out;
    EXPECT_FALSE(DecryptKey(master, crypted, bad_header, out));
}

TEST(CMasterKeyTest, DefaultsToIteratedSha512With25000Rounds)
{
    const CMasterKey master_key;
    // Method 0 is the one SetKeyFromPassphrase accepts in the tests above.
    EXPECT_EQ(master_key.nDerivationMethod, 0u);
    EXPECT_EQ(master_key.nDeriveIterations, 25000u);
    EXPECT_TRUE(master_key.vchCryptedKey.empty());
    EXPECT_TRUE(master_key.vchSalt.empty());
    EXPECT_TRUE(master_key.vchOtherDerivationParameters.empty());
}

} // namespace
} // namespace wallet
