// Signs, once, the post-quantum registry proofs the tests read from src/test/data/zltq_proofs.txt:
// two deterministic SLH-DSA-SHA2-256s test keys (fixed seeds, never used anywhere else) and four
// signatures over the regtest proof messages of the fixture in src/test/util/zltm_fixture.h.
// Every proof is checked with VerifyZLTQProof before it is printed. Build and run from the
// repository root after building the libraries (see README.md in this folder):
//   g++ -std=c++20 -O2 -Isrc -Ibuild/src contrib/testgen/zltq_proofs.cpp build/src/libzeltar_node.a \
//       build/src/libzeltar_common.a build/src/libzeltar_consensus.a build/src/libzeltar_util.a \
//       build/src/libzeltar_crypto.a build/src/libzeltar_base.a -o /tmp/zltq_proofs
//   /tmp/zltq_proofs > src/test/data/zltq_proofs.txt
#include <crypto/hex_base.h>
#include <crypto/slhdsa.h>
#include <kernel/chainparams.h>
#include <primitives/transaction.h>
#include <test/util/zltm_fixture.h>
#include <zltqproof.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct TestKey {
    SlhDsaSecretKey secret;
    std::vector<unsigned char> pub;
};

// SK.seed, SK.prf and PK.seed are 32 bytes of `first`, `first` + 1 and `first` + 2.
TestKey MakeTestKey(unsigned char first)
{
    const std::vector<unsigned char> sk_seed(32, first), sk_prf(32, first + 1), pk_seed(32, first + 2);
    TestKey key;
    if (!SLH_DSA_SHA2_256s.KeyGen(sk_seed, sk_prf, pk_seed, key.secret, key.pub)) std::abort();
    return key;
}

// Deterministic signature of the proof message of zltm_script, checked before it is returned.
std::vector<unsigned char> Prove(const TestKey& key, const CScript& zltm_script, const Consensus::Params& params)
{
    CMutableTransaction tx{ZLTMFixtureTx(zltm_script)};
    const std::vector<unsigned char> message{BuildZLTMProofMessage(CTransaction{tx}, zltm_script, params)};
    const std::string context{"zeltar/zltm-pq"};
    const auto signature{SLH_DSA_SHA2_256s.Sign(message, std::span{reinterpret_cast<const unsigned char*>(context.data()), context.size()}, key.secret, {})};
    if (!signature) std::abort();
    tx.vout.emplace_back(0, MakeZLTQScript(*signature));
    if (!VerifyZLTQProof(CTransaction{tx}, zltm_script, params, key.pub)) {
        std::fprintf(stderr, "self-check failed\n");
        std::exit(1);
    }
    return *signature;
}

} // namespace

int main()
{
    const auto regtest{CChainParams::RegTest({})};
    const Consensus::Params& params{regtest->consensus};
    const TestKey key1{MakeTestKey(0x11)};
    const TestKey key2{MakeTestKey(0x21)};
    const CScript approve{ZLTMScript(ZLTM_APPROVE, ZLTM_FIXTURE_MINER)};

    std::printf("# Made by contrib/testgen/zltq_proofs.cpp; do not edit. name hex\n");
    std::printf("key1 %s\n", HexEncode(key1.pub).c_str());
    std::printf("key2 %s\n", HexEncode(key2.pub).c_str());
    std::printf("approve_by_key1 %s\n", HexEncode(Prove(key1, approve, params)).c_str());
    std::printf("pqkey_by_key1 %s\n", HexEncode(Prove(key1, ZLTMPQKeyScript(key2.pub), params)).c_str());
    std::printf("approve_by_key2 %s\n", HexEncode(Prove(key2, approve, params)).c_str());
    std::vector<unsigned char> long_key{key2.pub};
    long_key.push_back(0);
    std::printf("pqkey_long_by_key1 %s\n", HexEncode(Prove(key1, ZLTMPQKeyScript(long_key), params)).c_str());
    return 0;
}
