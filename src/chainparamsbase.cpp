#include <chainparamsbase.h>

#include <common/args.h>
#include <util/check.h>

namespace {
std::unique_ptr<const BaseChainParams> globalChainBaseParams;
} // namespace

std::unique_ptr<const BaseChainParams> CreateBaseChainParams(ChainType chain)
{
    switch (chain) {
    case ChainType::MAIN: return std::make_unique<const BaseChainParams>(BaseChainParams{1617, ""});
    case ChainType::TESTNET: return std::make_unique<const BaseChainParams>(BaseChainParams{11617, "testnet3"});
    case ChainType::TESTNET4: return std::make_unique<const BaseChainParams>(BaseChainParams{21617, "testnet4"});
    case ChainType::SIGNET: return std::make_unique<const BaseChainParams>(BaseChainParams{31617, "signet"});
    case ChainType::REGTEST: return std::make_unique<const BaseChainParams>(BaseChainParams{41617, "regtest"});
    }
    Assert(false);
    return nullptr;
}

void SelectBaseChainParams(ChainType chain)
{
    globalChainBaseParams = CreateBaseChainParams(chain);
    globalArgs.SelectNetworkSection(ChainTypeName(chain));
}

const BaseChainParams& GetBaseChainParams()
{
    Assert(globalChainBaseParams);
    return *globalChainBaseParams;
}
