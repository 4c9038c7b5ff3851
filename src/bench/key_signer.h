// The node's own key as the signer of the test chain's P2WPKH spends (TestChain::SpendP2wpkh) in
// benchmarks, which cannot use the test suite's signer. One fixed key; const methods from any thread.
#ifndef ZELTAR_BENCH_KEY_SIGNER_H
#define ZELTAR_BENCH_KEY_SIGNER_H

#include <bench/signing_context.h>
#include <key.h>
#include <pubkey.h>
#include <uint256.h>

#include <cstdint>
#include <vector>

struct KeySigner {
    CKey key;
    KeySigner()
    {
        EnsureSigningContext();
        const std::vector<unsigned char> secret(32, 0x5a);
        key.Set(secret.begin(), secret.end(), true);
    }
    std::vector<unsigned char> PubKey() const
    {
        const CPubKey pubkey{key.GetPubKey()};
        return {pubkey.begin(), pubkey.end()};
    }
    std::vector<unsigned char> SignECDSA(const uint256& hash, uint8_t hash_type) const
    {
        std::vector<unsigned char> sig;
        key.Sign(hash, sig);
        sig.push_back(hash_type);
        return sig;
    }
};

#endif // ZELTAR_BENCH_KEY_SIGNER_H
