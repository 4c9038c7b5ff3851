#include <wallet/wallet_claim.h>

#include <test/wallet/lifecycle_fixture.h>
#include <util/fs.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace wallet {
namespace {

using WalletClaimTest = LifecycleTest;

TEST_F(WalletClaimTest, EverySpellingOfOneWalletMeetsOneClaim)
{
    const fs::path dir{wallet_dir.path()};
    fs::create_directories(dir / "sub");
    const fs::path link{dir.parent_path() / fs::PathFromUtf8String(fs::PathToUtf8String(dir.filename()) + "_link")};
    fs::create_directory_symlink(dir, link);
    // Before the wallet exists and after: a creation and a load meet alike.
    for (const bool exists : {false, true}) {
        SCOPED_TRACE(exists ? "made" : "not made yet");
        if (exists) fs::create_directories(dir / "w");
        const std::vector<std::string> spellings{"w", "w/", "./w", "sub/../w", "w/.", "./w/.", "w/./", fs::PathToUtf8String(dir / "w"), fs::PathToUtf8String(link / "w")};
        const std::unique_ptr<WalletClaim> held{WalletClaim::TryTake(WalletLocation("w"))};
        ASSERT_TRUE(held);
        for (const std::string& spelling : spellings) {
            EXPECT_TRUE(WalletPlace{WalletLocation(spelling)}.SameAs(held->Place())) << spelling;
            EXPECT_FALSE(WalletClaim::TryTake(WalletLocation(spelling))) << spelling;
            EXPECT_EQ(WalletListingName(WalletLocation(spelling)), "w") << spelling;
        }
        // Another wallet, even one whose name starts alike, is free.
        EXPECT_TRUE(WalletClaim::TryTake(WalletLocation("w2")));
        EXPECT_TRUE(WalletClaim::TryTake(WalletLocation("sub/w")));
    }
    // Released, it can be taken again under any spelling.
    EXPECT_TRUE(WalletClaim::TryTake(WalletLocation("./w/")));
    fs::remove(link);
}

TEST_F(WalletClaimTest, AClaimTakenBeforeItsParentsWereMadeStillHoldsThePlace)
{
    // A creation claims "new/deeper/w" and then makes the directories on the way to it.
    const std::unique_ptr<WalletClaim> held{WalletClaim::TryTake(WalletLocation("new/deeper/w"))};
    ASSERT_TRUE(held);
    fs::create_directories(wallet_dir.path() / "new" / "deeper");
    EXPECT_FALSE(WalletClaim::TryTake(WalletLocation("new/deeper/w")));
    EXPECT_FALSE(WalletClaim::TryTake(WalletLocation("new/./deeper/w/")));
    EXPECT_TRUE(WalletClaim::TryTake(WalletLocation("new/deeper/w2")));
}

TEST_F(WalletClaimTest, TheListingNameIsTheDirectoryListingsName)
{
    const fs::path dir{wallet_dir.path()};
    fs::create_directories(dir / "sub");
    EXPECT_EQ(WalletListingName(WalletLocation("")), "");
    EXPECT_EQ(WalletListingName(WalletLocation(".")), "");
    EXPECT_EQ(WalletListingName(WalletLocation("sub/x/")), "sub/x");
    for (const std::string spelling : {"x/.", "./x/.", "x/./", "sub/../x"}) EXPECT_EQ(WalletListingName(WalletLocation(spelling)), "x") << spelling;
    // Outside the wallet directory: the resolved absolute path.
    const fs::path outside{dir.parent_path() / "elsewhere"};
    EXPECT_EQ(WalletListingName(WalletLocation("../elsewhere")), fs::PathToUtf8String(WalletLocationKey(outside)));
}

} // namespace
} // namespace wallet
