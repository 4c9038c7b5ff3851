/*
 * Checks that CreateBaseChainParams gives each listed network its RPC port and data directory, and
 * that a value matching none of them ends the process.
 */
#include <chainparamsbase.h>

#include <gtest/gtest.h>

namespace {

TEST(CreateBaseChainParams, RowOfEachNetwork)
{
    const struct {
        ChainType chain;
        uint16_t rpc_port;
        const char* data_dir;
    } cases[] = {
        {ChainType::MAIN, 1617, ""},
        {ChainType::TESTNET, 11617, "testnet3"},
        {ChainType::TESTNET4, 21617, "testnet4"},
        {ChainType::SIGNET, 31617, "signet"},
        {ChainType::REGTEST, 41617, "regtest"},
    };
    for (const auto& c : cases) {
        const auto base{CreateBaseChainParams(c.chain)};
        EXPECT_EQ(base->rpcPort, c.rpc_port) << c.data_dir;
        EXPECT_EQ(base->dataDir, c.data_dir);
    }
}

TEST(CreateBaseChainParamsDeathTest, UnknownChainStops)
{
    // The death test runs the call in a child process, whose error output must match "false".
    EXPECT_DEATH(CreateBaseChainParams(static_cast<ChainType>(5)), "false");
}

} // namespace
