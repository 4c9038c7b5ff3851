/*
 * Pins the text for each numeric value of the two enums, 0 to 6 and 0 to 2, and checks that the
 * next value up aborts instead of returning a string.
 */
#include <node/connection_types.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

TEST(ConnectionTypeName, NamesEveryType)
{
    // Raw integers, cast in the loop, tie the text to the value itself, so swapping two
    // enumerators fails here.
    const std::vector<std::pair<int, std::string>> cases{
        {0, "inbound"}, {1, "outbound-full-relay"}, {2, "manual"}, {3, "feeler"},
        {4, "block-relay-only"}, {5, "addr-fetch"}, {6, "private-broadcast"},
    };
    for (const auto& [value, text] : cases) {
        EXPECT_EQ(ConnectionTypeName(static_cast<ConnectionType>(value)), text) << value;
    }
}

TEST(TransportTypeName, NamesEveryType)
{
    const std::vector<std::pair<int, std::string>> cases{{0, "detecting"}, {1, "v1"}, {2, "v2"}};
    for (const auto& [value, text] : cases) {
        EXPECT_EQ(TransportTypeName(static_cast<TransportProtocolType>(value)), text) << value;
    }
}

TEST(ConnectionTypeNameDeathTest, ValueOutsideTheTypesStopsTheProgram)
{
    EXPECT_DEATH(ConnectionTypeName(static_cast<ConnectionType>(7)), "Assertion");
}

TEST(TransportTypeNameDeathTest, ValueOutsideTheTypesStopsTheProgram)
{
    // 3 is the first value past v2.
    EXPECT_DEATH(TransportTypeName(static_cast<TransportProtocolType>(3)), "Assertion");
}
