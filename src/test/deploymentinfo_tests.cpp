/*
 * Checks the buried deployment mapping in both directions, text to value and value to text, and
 * the contents of the one-entry DeploymentTable. Each test stands alone, with no shared state.
 */
#include <deploymentinfo.h>
#include <versionbits.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

TEST(GetBuriedDeployment, AcceptsExactNamesAndTheTwoAliases)
{
    const struct {
        std::string name;
        std::optional<uint16_t> value;
    } cases[] = {
        {"kep34", 0x8000}, {"cltv", 0x8001}, {"dersig", 0x8002}, {"csv", 0x8003}, {"segwit", 0x8004}, {"taproot", 0x8005},
        // The aliases replace the deployments' own names, and matching is case-sensitive.
        {"kep65", std::nullopt}, {"kep66", std::nullopt}, {"Segwit", std::nullopt}, {"", std::nullopt}, {"segwit ", std::nullopt},
    };
    for (const auto& c : cases) {
        // Presence is asserted first, and fatally, because the dereference of c.value below relies
        // on both optionals agreeing.
        const auto dep{GetBuriedDeployment(c.name)};
        ASSERT_EQ(dep.has_value(), c.value.has_value()) << c.name;
        if (dep) {
            EXPECT_EQ(static_cast<uint16_t>(*dep), *c.value) << c.name;
        }
    }
}

TEST(DeploymentName, NamesEveryBuriedDeployment)
{
    const char* names[] = {"kep34", "kep65", "kep66", "csv", "segwit", "taproot"};
    // The array must follow the numeric order, as value - 0x8000 is the index: 0x8003 picks
    // names[3], "csv".
    for (uint16_t value = 0x8000; value <= 0x8005; ++value) {
        EXPECT_EQ(DeploymentName(static_cast<Consensus::BuriedDeployment>(value)), names[value - 0x8000]);
    }
    EXPECT_EQ(DeploymentName(static_cast<Consensus::BuriedDeployment>(0x8003)), "csv");
}

TEST(DeploymentNameDeathTest, OtherValuesStop)
{
    // 0x7fff and 0x8006 lie just outside the range on either side. Each call runs in a child
    // process, so the test survives the abort.
    for (const uint16_t value : {0x7fff, 0x8006, 0x0000}) {
        EXPECT_DEATH(DeploymentName(static_cast<Consensus::BuriedDeployment>(value)), "ValidDeployment\\(dep\\)") << value;
    }
}

TEST(DeploymentTable, HoldsTheTestDeploymentAtPositionZero)
{
    ASSERT_EQ(DeploymentTable.size(), 1U);
    EXPECT_EQ(DeploymentTable[Consensus::DEPLOYMENT_TESTDUMMY].name, "testdummy");
    EXPECT_TRUE(DeploymentTable[Consensus::DEPLOYMENT_TESTDUMMY].gbt_optional_rule);
}

} // namespace
