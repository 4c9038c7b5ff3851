/*
 * Checks how a ban map is turned into a JSON array and read back, using the text form as the
 * reference. Small helpers build an onion host, parse text and assemble single array elements, so
 * a test can feed the reader well-formed and malformed input alike. Reading adds entries to a map
 * the caller supplies, skips a bad element with one log line, and throws when the top-level value
 * cannot be walked at all. Both directions follow the order of the map, which the round trip
 * compares element by element.
 */
#include <net_types.h>

#include <netbase.h>
#include <test/util/log_capture.h>
#include <univalue.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

CNetAddr OnionHost()
{
    CNetAddr onion;
    onion.m_net = NET_ONION;
    onion.m_addr.assign(ADDR_TORV3_SIZE, 0x5a);
    return onion;
}

// A parse failure is recorded together with the text but does not stop the test, so the caller
// still goes on with whatever value results.
UniValue ParseJson(const std::string& text)
{
    UniValue json;
    EXPECT_TRUE(json.Read(text)) << text;
    return json;
}

// Arguments are pasted in as raw JSON, so a string must bring its own quotes: 5 yields a number,
// while R"("5")" yields a string. That is how the cases below produce fields of the wrong type.
std::string Element(const std::string& version, const std::string& created, const std::string& until, const std::string& address)
{
    return R"({"version":)" + version + R"(,"ban_created":)" + created + R"(,"banned_until":)" + until + R"(,"address":)" + address + "}";
}

TEST(BanMapJson, EmptyMapIsEmptyArray)
{
    EXPECT_EQ(BanMapToJson({}).Write(), "[]");
    banmap_t bans;
    BanMapFromJson(UniValue{UniValue::VARR}, bans);
    EXPECT_TRUE(bans.empty());
}

TEST(BanMapJson, SingleHostEntryHasKeysInOrder)
{
    banmap_t bans;
    bans[LookupSubNet("1.2.3.4")] = CBanEntry{1700000000};
    bans.begin()->second.m_ban_until = 1700086400;
    EXPECT_EQ(BanMapToJson(bans).Write(),
              R"([{"version":1,"ban_created":1700000000,"banned_until":1700086400,"address":"1.2.3.4/32"}])");
}

TEST(BanMapJson, RoundTripKeepsEveryEntryInMapOrder)
{
    banmap_t bans;
    const std::vector<CSubNet> subnets{LookupSubNet("1.2.3.0/24"), LookupSubNet("2a00:1::/64"), CSubNet{OnionHost()}};
    int64_t time{1600000000};
    for (const CSubNet& subnet : subnets) {
        ASSERT_TRUE(subnet.IsValid());
        CBanEntry entry{time};
        // The 365LL factor moves the product to 64 bits, since 3153600000 would not fit a 32-bit
        // int. For the first entry the sum is 4753600000, above 4294967296, so a 32-bit field
        // anywhere on the way would break the comparison.
        entry.m_ban_until = time + 3600 * 24 * 365LL * 100; // beyond 2^32
        bans[subnet] = entry;
        time += 7;
    }
    const UniValue json{BanMapToJson(bans)};
    ASSERT_EQ(json.Size(), 3U);

    banmap_t read;
    BanMapFromJson(ParseJson(json.Write()), read);
    EXPECT_EQ(read, bans);
    std::vector<std::string> addresses;
    for (const UniValue& element : json.GetValues()) addresses.push_back(element["address"].GetStr());
    std::vector<std::string> in_map_order;
    for (const auto& [subnet, entry] : read) in_map_order.push_back(subnet.ToString());
    EXPECT_EQ(addresses, in_map_order);
    // The onion host sorts after the IPv4 and IPv6 subnets, and its address is written exactly as
    // the bare host's string.
    EXPECT_EQ(addresses[2], OnionHost().ToStringAddr());
}

TEST(BanMapJson, DropsOnlyTheBadElementsWithTheirLines)
{
    // The two range cases sit just past a type's limit. 4294967297 is 2^32 + 1, which would pass
    // as version 1 if cut to 32 bits, and 9223372036854775808 is one more than a signed 64-bit
    // integer holds. Good entries stand first and last, proving that reading continues after a bad
    // one.
    const struct {
        std::string element;
        std::string line; // empty: kept
    } cases[]{
        {Element("1", "10", "20", R"("1.1.1.1")"), ""},
        {Element("2", "10", "20", R"("2.2.2.2")"), "Dropping entry with unknown version (2) from ban list"},
        {Element("1", "10", "20", R"("not-an-address")"), "Dropping entry with unparseable address or subnet (not-an-address) from ban list"},
        {Element("1", R"("5")", "20", R"("3.3.3.3")"), "Dropping malformed entry from ban list: JSON value of type string is not of expected type number"},
        {R"({"version":1,"banned_until":20,"address":"4.4.4.4"})", "Dropping malformed entry from ban list: JSON value of type null is not of expected type number"},
        {Element("1", "10", "20", "5"), "Dropping malformed entry from ban list: JSON value of type number is not of expected type string"},
        {Element("4294967297", "10", "20", R"("5.5.5.5")"), "Dropping malformed entry from ban list: JSON integer out of range"},
        {Element("1", "10", "9223372036854775808", R"("6.6.6.6")"), "Dropping malformed entry from ban list: JSON integer out of range"},
        {R"("7.7.7.7")", "Dropping malformed entry from ban list: JSON value of type string is not of expected type object"},
        {Element("1", "30", "40", R"("8.8.8.8/32")"), ""},
    };
    std::string array{"["};
    for (const auto& c : cases) array += (array.size() > 1 ? "," : "") + c.element;
    array += "]";

    banmap_t bans;
    // Capture has to be running before the map is read, because the dropped elements show up only
    // as log lines.
    LogCapture log;
    ASSERT_TRUE(log.started());
    BanMapFromJson(ParseJson(array), bans);

    std::vector<std::string> expected_lines;
    for (const auto& c : cases) {
        if (!c.line.empty()) expected_lines.push_back(c.line + "\n");
    }
    EXPECT_EQ(log.lines(), expected_lines);
    ASSERT_EQ(bans.size(), 2U);
    EXPECT_EQ(bans.at(LookupSubNet("1.1.1.1")), CBanEntry{ParseJson(cases[0].element)});
    EXPECT_EQ(bans.at(LookupSubNet("8.8.8.8")).m_create_time, 30);
}

TEST(BanMapJson, LaterElementForOneSubnetWins)
{
    banmap_t bans;
    BanMapFromJson(ParseJson("[" + Element("1", "10", "20", R"("10.0.0.0/8")") + "," +
                             Element("1", "30", "40", R"("10.1.2.3/255.0.0.0")") + "]"),
                   bans);
    ASSERT_EQ(bans.size(), 1U);
    EXPECT_EQ(bans.begin()->first.ToString(), "10.0.0.0/8");
    EXPECT_EQ(bans.begin()->second.m_create_time, 30);
    EXPECT_EQ(bans.begin()->second.m_ban_until, 40);
}

TEST(BanMapJson, ValueThatIsNoContainerThrows)
{
    banmap_t bans;
    // EXPECT_THROW checks the type alone, so the inner handler compares the message and then
    // rethrows. Without the rethrow the macro would see no exception and fail.
    EXPECT_THROW(
        {
            try {
                BanMapFromJson(UniValue{"banned"}, bans);
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "JSON value is not an object or array as expected");
                throw;
            }
        },
        std::runtime_error);
    EXPECT_TRUE(bans.empty());
}

} // namespace
