// Makes a descriptor wallet with the node's own creation code for the functional test that damages
// wallet files (test/functional/wallet_damaged_files.py); an ordinary run skips it. The variable
// ZELTAR_TEST_MAKE_WALLET_DIR names the wallet directory; the wallet is "base" and its first
// receiving address goes into "base.address" beside it.
#include <key_io.h>
#include <outputtype.h>
#include <test/wallet/lifecycle_fixture.h>
#include <wallet/wallet.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

namespace wallet {
namespace {

TEST_F(LifecycleTest, MakesAWalletForTheFunctionalTests)
{
    const char* dir{std::getenv("ZELTAR_TEST_MAKE_WALLET_DIR")};
    if (dir == nullptr) GTEST_SKIP() << "run by the functional tests";
    globalArgs.ForceSetOption("-walletdir", dir);
    std::shared_ptr<CWallet> wallet{Create("base")};
    ASSERT_TRUE(wallet) << error.original;
    const auto dest{wallet->GetNewDestination(OutputType::BECH32, "")};
    ASSERT_TRUE(dest) << dest.error().original;
    std::ofstream{fs::path{std::filesystem::path{dir}} / "base.address"} << EncodeDestination(*dest) << "\n";
    Unload(std::move(wallet));
}

} // namespace
} // namespace wallet
