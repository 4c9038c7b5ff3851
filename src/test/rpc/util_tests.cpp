#include <rpc/util.h>

#include <chainparams.h>
#include <key_io.h>

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(RpcExampleAddresses, LookLikeMainKeyHashAddressesButNeverDecode)
{
    EXPECT_NE(RPC_EXAMPLE_ADDRESSES[0], RPC_EXAMPLE_ADDRESSES[1]);
    for (const auto chain : {ChainType::MAIN, ChainType::TESTNET, ChainType::TESTNET4, ChainType::SIGNET, ChainType::REGTEST}) {
        SelectChainParams(chain);
        for (const std::string_view address : RPC_EXAMPLE_ADDRESSES) {
            EXPECT_EQ(address.size(), 42u);
            EXPECT_TRUE(address.starts_with("zt1q"));
            EXPECT_FALSE(IsValidDestination(DecodeDestination(std::string{address}))) << address;
        }
    }
}

} // namespace
