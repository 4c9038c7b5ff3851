/*
 * Tests the -addrinfo handler in both directions: the request it builds and the way it rewrites a
 * getaddrmaninfo reply. A good reply is reduced to one total per network. Errors either become an
 * exception or pass through, depending on their code.
 */
#include <cli/addrinfo.h>
#include <test/util/json_text.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

std::string ErrorText(const std::string& reply)
{
    try {
        AddrinfoRequestHandler{}.HandleReply(Json(reply));
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    // Returned when nothing was thrown, so a missing exception shows up as a text mismatch.
    return "(no error)";
}

TEST(Addrinfo, OneRequestAndNoArguments)
{
    AddrinfoRequestHandler handler;
    EXPECT_EQ(handler.BuildRequest("", {}).Write(), R"({"method":"getaddrmaninfo","params":null,"id":1,"jsonrpc":"2.0"})");
    EXPECT_THROW(
        {
            try {
                handler.BuildRequest("", {"x"});
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "-addrinfo takes no arguments");
                throw;
            }
        },
        std::runtime_error);
}

TEST(Addrinfo, TotalsPerNetworkInTheServersOrder)
{
    // Only each entry's total is used, and all_networks is renamed to total at the place where it
    // stood. Without it no sum is computed, as the third row shows.
    const struct {
        std::string result;
        std::string addresses;
    } cases[]{
        {R"({"ipv4":{"new":1,"tried":2,"total":3},"ipv6":{"new":0,"tried":0,"total":0},"onion":{"new":4,"tried":0,"total":4},)"
         R"("i2p":{"new":0,"tried":1,"total":1},"cjdns":{"new":0,"tried":0,"total":0},"all_networks":{"new":5,"tried":3,"total":8}})",
         R"({"ipv4":3,"ipv6":0,"onion":4,"i2p":1,"cjdns":0,"total":8})"},
        {R"({"all_networks":{"total":2},"ipv4":{"total":2}})", R"({"total":2,"ipv4":2})"},
        {R"({"ipv4":{"total":2}})", R"({"ipv4":2})"},
        {"{}", "{}"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AddrinfoRequestHandler{}.HandleReply(Json(R"({"result":)" + c.result + R"(,"error":null,"id":1})")).Write(),
                  R"({"jsonrpc":"2.0","result":{"addresses_known":)" + c.addresses + R"(},"id":1})");
    }
}

TEST(Addrinfo, ErrorsAndBadCounts)
{
    // This error code alone is turned into an exception with advice; the reply with code -1 below
    // comes back unchanged.
    EXPECT_EQ(ErrorText(R"({"result":null,"error":{"code":-32601,"message":"Method not found"},"id":1})"),
              "-addrinfo requires zeltard which supports getaddrmaninfo RPC. Please upgrade your node or use zeltar-cli from the same version.");
    const std::string other{R"({"result":null,"error":{"code":-1,"message":"m"},"id":1})"};
    EXPECT_EQ(AddrinfoRequestHandler{}.HandleReply(Json(other)).Write(), other);
    // 2147483648 is one more than a signed 32-bit integer can hold.
    EXPECT_EQ(ErrorText(R"({"result":{"ipv4":{"total":2147483648}},"error":null,"id":1})"), "JSON integer out of range");
    // A network entry without total is a type error, not a zero.
    EXPECT_THROW(AddrinfoRequestHandler{}.HandleReply(Json(R"({"result":{"ipv4":{"new":1}},"error":null,"id":1})")), UniValue::type_error);
    EXPECT_THROW(AddrinfoRequestHandler{}.HandleReply(Json(R"({"result":[1],"error":null,"id":1})")), UniValue::type_error);
}

} // namespace
