#include <util/chaintype.h>

#include <util/check.h>

std::string ChainTypeName(ChainType chain)
{
    switch (chain) {
    case ChainType::MAIN: return "main";
    case ChainType::TESTNET: return "test";
    case ChainType::SIGNET: return "signet";
    case ChainType::REGTEST: return "regtest";
    case ChainType::TESTNET4: return "testnet4";
    }
    Assert(false);
    return {};
}

std::optional<ChainType> ChainTypeFromName(std::string_view name)
{
    for (const ChainType chain : {ChainType::MAIN, ChainType::TESTNET, ChainType::SIGNET, ChainType::REGTEST, ChainType::TESTNET4}) {
        if (name == ChainTypeName(chain)) return chain;
    }
    return std::nullopt;
}
