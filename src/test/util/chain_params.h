// The built-in parameters of any chain type for tests, signet with its default challenge.
// A fresh object per call, owned by the caller.
#ifndef ZELTAR_TEST_UTIL_CHAIN_PARAMS_H
#define ZELTAR_TEST_UTIL_CHAIN_PARAMS_H

#include <kernel/chainparams.h>
#include <util/chaintype.h>

#include <memory>

inline std::unique_ptr<const CChainParams> BuildChainParams(ChainType chain)
{
    switch (chain) {
    case ChainType::MAIN: return CChainParams::Main();
    case ChainType::TESTNET: return CChainParams::TestNet();
    case ChainType::TESTNET4: return CChainParams::TestNet4();
    case ChainType::SIGNET: return CChainParams::SigNet({});
    case ChainType::REGTEST: return CChainParams::RegTest({});
    }
    return nullptr;
}

#endif // ZELTAR_TEST_UTIL_CHAIN_PARAMS_H
