// TEMPORARY stand-ins for helpers that other branches are building; removed before finishing.
#ifndef ZELTAR_COMMON_PENDING_STANDINS_H
#define ZELTAR_COMMON_PENDING_STANDINS_H

#include <util/check.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

// Gives each chain type its short text name and finds the type again from that name. The reverse
// lookup compares against the forward switch, so a name is written in one place only.
enum class ChainType {
    MAIN = 0,
    TESTNET = 1,
    SIGNET = 2,
    REGTEST = 3,
    TESTNET4 = 4,
};

inline std::string ChainTypeName(ChainType chain)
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

inline std::optional<ChainType> ChainTypeFromName(std::string_view name)
{
    // A chain type added to the enumeration must join this list too, or its name would never be
    // found.
    for (const ChainType chain : {ChainType::MAIN, ChainType::TESTNET, ChainType::SIGNET, ChainType::REGTEST, ChainType::TESTNET4}) {
        if (name == ChainTypeName(chain)) return chain;
    }
    return std::nullopt;
}

#endif
