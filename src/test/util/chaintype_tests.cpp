#include <util/chaintype.h>

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ChainType, NamesRoundTrip)
{
    const std::pair<ChainType, std::string> chains[]{
        {ChainType::MAIN, "main"}, {ChainType::TESTNET, "test"}, {ChainType::SIGNET, "signet"},
        {ChainType::REGTEST, "regtest"}, {ChainType::TESTNET4, "testnet4"},
    };
    for (const auto& [chain, name] : chains) {
        EXPECT_EQ(ChainTypeName(chain), name);
        EXPECT_EQ(ChainTypeFromName(name), chain) << name;
    }
}

TEST(ChainType, OtherSpellingsNameNoChain)
{
    for (const char* name : {"Main", "MAIN", "testnet", "test4", "testnet3", "", "main ", "regtest\n"}) {
        EXPECT_EQ(ChainTypeFromName(name), std::nullopt) << name;
    }
}

} // namespace
