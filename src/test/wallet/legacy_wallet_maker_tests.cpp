// Makes the legacy wallet files of the functional migration test (test/functional/wallet_migration.py);
// an ordinary run skips it. ZELTAR_TEST_MAKE_LEGACY_WALLETS_DIR names the directory that receives
// <name>/wallet.dat for "plain" (an HD seed and a key), "three" (also a script it can only solve and
// a watched script) and "encrypted" (one key under the passphrase "correct horse").
#include <chainparams.h>
#include <test/util/legacy_data.h>
#include <test/wallet/legacy_wallet_file.h>
#include <wallet/crypter.h>
#include <wallet/walletdb.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace wallet {
namespace {

TEST(LegacyWalletMaker, MakesTheFilesOfTheFunctionalTests)
{
    const char* dir_text{std::getenv("ZELTAR_TEST_MAKE_LEGACY_WALLETS_DIR")};
    if (dir_text == nullptr) GTEST_SKIP() << "run by the functional tests";
    const fs::path dir{fs::PathFromUtf8String(dir_text)};

    // The regtest genesis block as the last block each file processed.
    LegacyWalletFile base;
    base.Add(DBKeys::BESTBLOCK_NOMERKLE, std::make_pair(int32_t{70016}, std::vector<uint256>{CChainParams::RegTest({})->genesis.GetHash()}));

    LegacyWalletFile plain{base};
    plain.AddHdSeed(FixedKey(0x81), 500);
    plain.AddKey(FixedKey(0x82));

    // The key's P2SH form is spendable, its P2WSH form only solvable; the watched script has no key.
    LegacyWalletFile three{plain};
    const CScript witness_script{P2pk(FixedKey(0x82))};
    three.Add(std::make_pair(DBKeys::CSCRIPT, ScriptHash{witness_script}), witness_script);
    const CScript watched{P2pkh(FixedKey(0x83))};
    three.Add(std::make_pair(DBKeys::WATCHS, watched), uint8_t{'1'});
    three.Add(std::make_pair(DBKeys::WATCHMETA, watched), KeyMetadata{4444});

    const CKeyingMaterial master_key(WALLET_CRYPTO_KEY_SIZE, 0x5a);
    CMasterKey stored;
    stored.vchSalt = std::vector<unsigned char>(WALLET_CRYPTO_SALT_SIZE, 0x02);
    stored.nDeriveIterations = 1000;
    CCrypter crypter;
    ASSERT_TRUE(crypter.SetKeyFromPassphrase(SecureString{"correct horse"}, stored.vchSalt, stored.nDeriveIterations, stored.nDerivationMethod));
    ASSERT_TRUE(crypter.Encrypt(master_key, stored.vchCryptedKey));
    LegacyWalletFile encrypted{base};
    encrypted.Add(std::make_pair(DBKeys::MASTER_KEY, uint32_t{1}), stored);
    encrypted.Add(std::make_pair(DBKeys::CRYPTED_KEY, FixedKey(0x84).GetPubKey()), Encrypted(master_key, FixedKey(0x84)));

    for (const auto& [name, file] : {std::pair{"plain", &plain}, std::pair{"three", &three}, std::pair{"encrypted", &encrypted}}) {
        file->Open(dir, name).reset();
        fs::remove(dir / (std::string{name} + ".json"));
    }
}

} // namespace
} // namespace wallet
