// Keys and scripts for filling the legacy key data in tests: fixed keys, the output forms of a key
// or script, and a key's secret encrypted under a master key. Test-only.
#ifndef ZELTAR_TEST_UTIL_LEGACY_DATA_H
#define ZELTAR_TEST_UTIL_LEGACY_DATA_H

#include <addresstype.h>
#include <key.h>
#include <script/script.h>
#include <script/solver.h>
#include <test/script/signing_test_util.h>
#include <util/hasher.h>
#include <wallet/crypter.h>

#include <gtest/gtest.h>

#include <set>
#include <unordered_set>
#include <vector>

namespace wallet {

inline CScript P2pk(const CKey& key) { return GetScriptForRawPubKey(key.GetPubKey()); }
inline CScript P2pkh(const CKey& key) { return GetScriptForDestination(PKHash{key.GetPubKey()}); }
inline CScript P2wpkh(const CKey& key) { return GetScriptForDestination(WitnessV0KeyHash{key.GetPubKey()}); }
inline CScript P2sh(const CScript& script) { return GetScriptForDestination(ScriptHash{script}); }
inline CScript P2wsh(const CScript& script) { return GetScriptForDestination(WitnessV0ScriptHash{script}); }
inline CScript Multisig(const std::vector<CKey>& keys, int required = 1)
{
    std::vector<CPubKey> pubkeys;
    for (const CKey& key : keys) pubkeys.push_back(key.GetPubKey());
    return GetScriptForMultisig(required, pubkeys);
}

/** The secret as an encrypted legacy key record holds it. */
inline std::vector<unsigned char> Encrypted(const CKeyingMaterial& master_key, const CKey& key)
{
    const CKeyingMaterial plain{reinterpret_cast<const unsigned char*>(key.begin()), reinterpret_cast<const unsigned char*>(key.end())};
    std::vector<unsigned char> secret;
    EXPECT_TRUE(EncryptSecret(master_key, plain, key.GetPubKey().GetHash(), secret));
    return secret;
}

inline std::set<CScript> Ordered(const std::unordered_set<CScript, SaltedSipHasher>& scripts) { return {scripts.begin(), scripts.end()}; }

} // namespace wallet

#endif // ZELTAR_TEST_UTIL_LEGACY_DATA_H
