/*
 * Checks how a command line becomes a JSON-RPC request, how the reply is passed on or reshaped,
 * and how an error object becomes text and an exit code. The handlers read -named from the global
 * options, which is why the fixture clears them around each test. FormatRpcError needs no options
 * and is tested without the fixture.
 */
#include <cli/request_handler.h>

#include <common/args.h>
#include <test/util/json_text.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

class RequestHandlers : public testing::Test
{
protected:
    void SetUp() override { globalArgs.ResetAll(); }
    void TearDown() override { globalArgs.ResetAll(); }
};

TEST_F(RequestHandlers, DefaultHandlerSendsPositionalOrNamedParams)
{
    DefaultRequestHandler handler;
    EXPECT_EQ(handler.BuildRequest("getblock", {"h", "1"}).Write(),
              R"({"method":"getblock","params":["h",1],"id":1,"jsonrpc":"2.0"})");
    // The same handler is used again, which shows that the option is read when a request is built
    // and not when the handler is constructed.
    globalArgs.ForceSetOption("-named", "1");
    EXPECT_EQ(handler.BuildRequest("getblock", {"blockhash=h", "verbosity=2"}).Write(),
              R"({"method":"getblock","params":{"blockhash":"h","verbosity":2},"id":1,"jsonrpc":"2.0"})");
}

TEST_F(RequestHandlers, DefaultHandlerPassesObjectsAndRefusesOtherReplies)
{
    DefaultRequestHandler handler;
    const std::string reply{R"({"result":5,"error":null,"id":1})"};
    EXPECT_EQ(handler.HandleReply(Json(reply)).Write(), reply);
    EXPECT_THROW(handler.HandleReply(Json("[]")), UniValue::type_error);
    EXPECT_THROW(handler.HandleReply(Json(R"("x")")), UniValue::type_error);
}

TEST_F(RequestHandlers, GenerateHandlerStaysPositionalAndNamesTheAddress)
{
    globalArgs.ForceSetOption("-named", "1");
    // BuildRequest has to come before HandleReply on the same object: the address put into the
    // result is the one remembered from the arguments, as the server's reply holds block hashes
    // alone. The method name passed in is not used.
    GenerateToAddressRequestHandler handler;
    EXPECT_EQ(handler.BuildRequest("ignored", {"3", "addr"}).Write(),
              R"({"method":"generatetoaddress","params":[3,"addr"],"id":1,"jsonrpc":"2.0"})");
    EXPECT_EQ(handler.HandleReply(Json(R"({"result":["h1"],"error":null,"id":1})")).Write(),
              R"({"jsonrpc":"2.0","result":{"address":"addr","blocks":["h1"]},"id":1})");
    // A failure keeps the server's error, so the client prints it and exits with its code.
    EXPECT_EQ(handler.HandleReply(Json(R"({"result":null,"error":{"code":-5,"message":"m"},"id":1})")).Write(),
              R"({"jsonrpc":"2.0","error":{"code":-5,"message":"m"},"id":1})");
    EXPECT_THROW(handler.HandleReply(Json("[]")), UniValue::type_error);
    // A new handler holds no address from the call above, so the missing second argument shows up
    // as the exception.
    GenerateToAddressRequestHandler fresh;
    EXPECT_THROW(fresh.BuildRequest("generatetoaddress", {"3"}), std::out_of_range);
}

TEST(FormatRpcError, PrintsCodeAndMessageAndNeverExitsWithZero)
{
    const std::string wallet_hint{
        " Or for the CLI, specify the \"-rpcwallet=<walletname>\" option before the command"
        " (run \"zeltar-cli -h\" for help or \"zeltar-cli listwallets\" to see which wallets are currently loaded)."};
    struct Case {
        std::string error;
        std::string text;
        int exit_code;
    };
    // The exit code is the absolute value of the error code, or 1 where that would not work: no
    // integer code, 0, -2147483648, whose absolute value does not fit an int, and -256, because
    // POSIX systems keep the low eight bits of an exit status and 256 would end up as 0. 257
    // leaves 1 in those bits and is kept.
    for (const auto& c : std::vector<Case>{
             {R"({"code":-32601,"message":"Method not found"})", "error code: -32601\nerror message:\nMethod not found", 32601},
             {R"({"code":-28,"message":"Loading"})", "error code: -28\nerror message:\nLoading", 28},
             {R"({"code":-1.0e1,"message":"m"})", "error code: -1.0e1\nerror message:\nm", 1},
             {R"({"code":-8,"message":5})", "error code: -8\n", 8},
             {R"({"code":-19,"message":"Wallet file not specified"})", "error code: -19\nerror message:\nWallet file not specified" + wallet_hint, 19},
             {R"({"code":-2147483648,"message":"m"})", "error code: -2147483648\nerror message:\nm", 1},
             {R"({"code":0,"message":"m"})", "error code: 0\nerror message:\nm", 1},
             {R"({"code":-256,"message":"m"})", "error code: -256\nerror message:\nm", 1},
             {R"({"code":-257,"message":"m"})", "error code: -257\nerror message:\nm", 257},
             {R"({"code":"x","message":"m"})", "error code: x\nerror message:\nm", 1},
             {R"({"message":"m"})", "error message:\nm", 1},
             {R"("oops")", R"(error: "oops")", 1},
         }) {
        std::string text;
        // No case expects -1, so an exit code that was not written is noticed.
        int exit_code{-1};
        FormatRpcError(Json(c.error), text, exit_code);
        EXPECT_EQ(text, c.text) << c.error;
        EXPECT_EQ(exit_code, c.exit_code) << c.error;
    }
}

} // namespace
