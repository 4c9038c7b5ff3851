/*
 * Checks how JSON-RPC requests are parsed, how replies and requests are built, and how the replies
 * of a batch are put in order. Most cases are rows of JSON text, which Json() turns into values
 * and whose results are compared as compact text, so the order of members counts too. Parsing
 * fills a request step by step and may throw midway, so the tests also look at which fields were
 * set by then and which kept their earlier values. The logging test switches a global flag that it
 * has to put back itself.
 */
#include <rpc/request.h>

#include <logging.h>
#include <test/util/error_text.h>
#include <test/util/log_capture.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

UniValue Json(const std::string& text)
{
    UniValue value;
    // A fatal ASSERT can't be used in a function that returns a value, so after bad text the test
    // is marked as failed but runs on.
    EXPECT_TRUE(value.Read(text)) << text;
    return value;
}

// The error object parse threw, written compactly, or "" when it succeeded.
std::string ParseError(JSONRPCRequest& request, const std::string& text)
{
    // Only a thrown UniValue is turned into text. An exception of another type leaves this helper
    // and fails the test.
    try {
        request.parse(Json(text));
    } catch (const UniValue& error) {
        return error.Write();
    }
    return "";
}

std::string IdText(const JSONRPCRequest& request)
{
    // Keeps a request without an id apart from one whose id is null, which reads "null". A string
    // id is written with its quotes, so it can't be mistaken for "absent".
    return request.id ? request.id->Write() : "absent";
}

TEST(JSONRPCRequestParse, ReadsBothDialectsAndRefusesMalformedRequests)
{
    struct Case {
        std::string json;
        std::string error; // message of the -32600 error, "" for success
        std::string id;
        JSONRPCDialect dialect;
        bool notification;
        std::string params;
        // An empty text means the method is not compared. Likewise, params are compared only for
        // requests that succeed.
        std::string method;
    };
    using enum JSONRPCDialect;
    // A request is a notification only in the 2.0 dialect and only without an id; a null id still
    // asks for a reply. The id is read before the method is checked, so id 7 survives a bad or
    // missing method, and the method is set before params are refused. The version must match
    // exactly, without trimming, while null counts as not given. When a key appears twice, the
    // first one is used.
    const std::vector<Case> cases{
        {R"({"method":"m"})", "", "absent", Legacy, false, "[]", "m"},
        {R"({"method":"m","jsonrpc":"2.0"})", "", "absent", V2, true, "[]", "m"},
        {R"({"method":"m","jsonrpc":"2.0","id":null})", "", "null", V2, false, "[]", "m"},
        {R"({"method":"m","jsonrpc":"1.0","id":1})", "", "1", Legacy, false, "[]", "m"},
        {R"({"method":"m","jsonrpc":null})", "", "absent", Legacy, false, "[]", "m"},
        {R"({"method":"m","jsonrpc":2})", "jsonrpc field must be a string", "absent", Legacy, false, "", ""},
        {R"({"method":"m","jsonrpc":"3.0"})", "JSON-RPC version not supported", "absent", Legacy, false, "", ""},
        {R"({"method":"m","jsonrpc":" 2.0"})", "JSON-RPC version not supported", "absent", Legacy, false, "", ""},
        {R"({"id":7,"method":5})", "Method must be a string", "7", Legacy, false, "", ""},
        {R"({"id":7})", "Missing method", "7", Legacy, false, "", ""},
        {R"({"id":7,"method":null})", "Missing method", "7", Legacy, false, "", ""},
        {R"({"method":"m","params":"x"})", "Params must be an array or object", "absent", Legacy, false, "", "m"},
        {R"({"method":"m","params":{}})", "", "absent", Legacy, false, "{}", "m"},
        {R"({"method":"m","params":null})", "", "absent", Legacy, false, "[]", "m"},
        {R"({"method":"m","params":[1,"a"]})", "", "absent", Legacy, false, R"([1,"a"])", "m"},
        {R"({"method":"m","id":{"a":[1]}})", "", R"({"a":[1]})", Legacy, false, "[]", "m"},
        {R"({"method":"m","id":[1,2]})", "", "[1,2]", Legacy, false, "[]", "m"},
        {R"({"method":"first","method":"second","id":1,"id":2})", "", "1", Legacy, false, "[]", "first"},
    };
    for (const Case& c : cases) {
        JSONRPCRequest request;
        // None of these fields comes from the JSON text, so they must hold the same values after
        // parsing, whether it succeeds or throws.
        request.uri = "/wallet/w";
        request.auth_user = "alice";
        request.peer_address = "127.0.0.1:5";
        request.context = 42;
        request.mode = JSONRPCRequest::HELP;
        const std::string error{ParseError(request, c.json)};
        if (c.error.empty()) {
            EXPECT_EQ(error, "") << c.json;
            EXPECT_EQ(request.params.Write(), c.params) << c.json;
            EXPECT_EQ(request.IsNotification(), c.notification) << c.json;
        } else {
            EXPECT_EQ(error, R"({"code":-32600,"message":")" + c.error + R"("})") << c.json;
        }
        if (!c.method.empty()) {
            EXPECT_EQ(request.method, c.method) << c.json;
        }
        EXPECT_EQ(IdText(request), c.id) << c.json;
        EXPECT_EQ(request.dialect, c.dialect) << c.json;
        EXPECT_EQ(request.uri, "/wallet/w");
        EXPECT_EQ(request.auth_user, "alice");
        EXPECT_EQ(request.peer_address, "127.0.0.1:5");
        EXPECT_EQ(std::any_cast<int>(request.context), 42);
        EXPECT_EQ(request.mode, JSONRPCRequest::HELP);
    }
}

TEST(JSONRPCRequestParse, NonObjectKeepsTheEarlierIdAndDialect)
{
    // The request is reused for the failing inputs: a value that isn't an object is refused before
    // the id and the dialect are reset, so "x" and V2 must remain.
    JSONRPCRequest request;
    ASSERT_EQ(ParseError(request, R"({"method":"m","jsonrpc":"2.0","id":"x"})"), "");
    for (const std::string text : {"[]", "5", R"("s")", "null"}) {
        EXPECT_EQ(ParseError(request, text), R"({"code":-32600,"message":"Invalid Request object"})");
        EXPECT_EQ(IdText(request), R"("x")");
        EXPECT_EQ(request.dialect, JSONRPCDialect::V2);
    }
}

TEST(JSONRPCRequestParse, LogsTheSafeMethodNameOnlyWithTheCategoryOn)
{
    const auto parse_as_alice{[](const std::string& method_json) {
        JSONRPCRequest request;
        request.auth_user = "alice";
        request.peer_address = "127.0.0.1:8332";
        request.parse(Json(R"({"method":)" + method_json + "}"));
    }};
    {
        LogCapture log;
        parse_as_alice(R"("getblockcount")");
        EXPECT_EQ(log.Count("ThreadRPCServer"), 0U);
    }
    LogCapture log;
    // The guard needs a name: an unnamed one would be destroyed at the end of its statement,
    // before the first request is parsed.
    LogCategoryOn rpc{KXLog::RPC};
    parse_as_alice(R"("getblockcount")");
    // Inside the raw string, \n is a JSON escape, so the parsed name contains a real line break.
    // It is dropped in the log, which makes this call the second of the two lines counted without
    // an address.
    parse_as_alice(R"("getblock\ncount")");
    g_log_ip_addresses = true;
    parse_as_alice(R"("getblockcount")");
    // The flag is global, so leaving it on would change the log lines of tests that run later.
    g_log_ip_addresses = false;
    EXPECT_EQ(log.Count("ThreadRPCServer method=getblockcount user=alice\n"), 2U);
    EXPECT_EQ(log.Count("ThreadRPCServer method=getblockcount user=alice peeraddr=127.0.0.1:8332\n"), 1U);
    EXPECT_EQ(log.Count("getblock\n"), 0U);
}

TEST(JSONRPCReply, BuildsEachDialectsMembersInOrder)
{
    const UniValue result{"R"};
    const UniValue error{MakeJSONRPCErrorObject(-8, "x")};
    EXPECT_EQ(error.Write(), R"({"code":-8,"message":"x"})");
    using enum JSONRPCDialect;
    struct Case {
        UniValue error;
        // An unset id leaves the member out of the reply, while a null UniValue is written as
        // "id":null.
        std::optional<UniValue> id;
        JSONRPCDialect dialect;
        std::string expected;
    };
    // The 2.0 dialect writes either result or error, while the older one writes both and sets the
    // unused one to null. With an error, the result "R" passed in does not appear in the reply.
    const std::vector<Case> cases{
        {UniValue{}, UniValue{1}, V2, R"({"jsonrpc":"2.0","result":"R","id":1})"},
        {error, UniValue{1}, V2, R"({"jsonrpc":"2.0","error":{"code":-8,"message":"x"},"id":1})"},
        {UniValue{}, UniValue{1}, Legacy, R"({"result":"R","error":null,"id":1})"},
        {error, UniValue{1}, Legacy, R"({"result":null,"error":{"code":-8,"message":"x"},"id":1})"},
        {UniValue{}, std::nullopt, Legacy, R"({"result":"R","error":null})"},
        {error, std::nullopt, V2, R"({"jsonrpc":"2.0","error":{"code":-8,"message":"x"}})"},
        {UniValue{}, UniValue{}, V2, R"({"jsonrpc":"2.0","result":"R","id":null})"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MakeJSONRPCReply(result, c.error, c.id, c.dialect).Write(), c.expected);
    }
    EXPECT_EQ(MakeJSONRPCRequestObject("getblockcount", UniValue{UniValue::VARR}, UniValue{1}).Write(),
              R"({"method":"getblockcount","params":[],"id":1,"jsonrpc":"2.0"})");
}

TEST(OrderBatchReplies, PlacesRepliesByIdAndRefusesMalformedBatches)
{
    // Each reply ends with a semicolon, so an empty list gives "" and an unfilled place shows up
    // as null;.
    const auto write{[](const std::vector<UniValue>& replies) {
        std::string text;
        for (const UniValue& reply : replies) text += reply.Write() + ";";
        return text;
    }};
    EXPECT_EQ(write(OrderBatchReplies(Json(R"([{"id":1,"r":"b"},{"id":0,"r":"a"}])"))), R"({"id":0,"r":"a"};{"id":1,"r":"b"};)");
    // The list is as long as the batch and the id is the position in it. With id 0 twice, the
    // later reply wins and place 1 stays null.
    EXPECT_EQ(write(OrderBatchReplies(Json(R"([{"id":0,"r":"a"},{"id":0,"r":"b"}])"))), R"({"id":0,"r":"b"};null;)");
    EXPECT_EQ(write(OrderBatchReplies(Json("[]"))), "");

    // In a batch of one, only id 0 is valid. A negative id gets the same message as one that is
    // too large, but 4294967296 already fails as an integer. So does 1e2, because an exponent
    // isn't accepted even for a whole number.
    const std::vector<std::pair<std::string, std::string>> failures{
        {R"([{"id":2}])", "Batch member id is larger than batch size"},
        {R"([{"id":-1}])", "Batch member id is larger than batch size"},
        {R"("x")", "Batch must be an array"},
        {R"({"id":0})", "Batch must be an array"},
        {"[5]", "Batch member must be an object"},
        {R"([{"id":1.5}])", "JSON integer out of range"},
        {R"([{"id":1e2}])", "JSON integer out of range"},
        {R"([{"id":4294967296}])", "JSON integer out of range"},
        {R"([{"r":1}])", "JSON value of type null is not of expected type number"},
        {R"([{"id":"0"}])", "JSON value of type string is not of expected type number"},
    };
    for (const auto& [json, message] : failures) {
        const UniValue batch{Json(json)};
        EXPECT_EQ(ErrorText([&] { OrderBatchReplies(batch); }), message) << json;
    }
}

} // namespace
