/*
 * Checks the steps the client goes through around an RPC call: choosing host and port, building
 * the request path, refusing unsupported -ipcconnect values, and turning libevent failures into
 * messages. Most tests parse a small command line into their own ArgsManager and pass it to the
 * function under test. The last one runs ExecuteRpcCall, which takes no ArgsManager, so it sets
 * the global options instead.
 */
#include <cli/rpc_call.h>

#include <chainparamsbase.h>
#include <cli/request_handler.h>
#include <cli/startup.h>
#include <common/args.h>

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

class CliRpcCall : public testing::Test
{
protected:
    // The tests select different chains, and that choice is global like the options, so both are
    // put back.
    void TearDown() override
    {
        globalArgs.ResetAll();
        SelectBaseChainParams(ChainType::MAIN);
    }

    /** A registry holding the client's options parsed from the given arguments. */
    void Parse(ArgsManager& args, const std::vector<std::string>& words)
    {
        // The options have to be registered before parsing, which would otherwise refuse them as
        // unknown.
        SetupCliArgs(args);
        std::vector<const char*> argv{"zeltar-cli"};
        for (const std::string& word : words) argv.push_back(word.c_str());
        std::string error;
        ASSERT_TRUE(args.ParseCommandLine(static_cast<int>(argv.size()), argv.data(), error)) << error;
    }
};

TEST_F(CliRpcCall, EndpointFollowsRpcportThenRpcconnectThenChain)
{
    // A port in -rpcport wins over one in -rpcconnect, and the chain's default applies when
    // neither gives one. The warning is expected just where both name a port. Brackets around an
    // IPv6 host are removed: [::1]:700 gives ::1 and 700.
    const struct {
        ChainType chain;
        std::vector<std::string> words;
        std::string host;
        uint16_t port;
        std::optional<std::string> warning;
    } cases[]{
        {ChainType::REGTEST, {}, "127.0.0.1", 41617, std::nullopt},
        {ChainType::MAIN, {}, "127.0.0.1", 1617, std::nullopt},
        {ChainType::TESTNET4, {}, "127.0.0.1", 21617, std::nullopt},
        {ChainType::MAIN, {"-rpcconnect=127.0.0.1:700"}, "127.0.0.1", 700, std::nullopt},
        {ChainType::MAIN, {"-rpcconnect=127.0.0.1:700", "-rpcport=800"}, "127.0.0.1", 800,
         "Warning: Port specified in both -rpcconnect and -rpcport. Using -rpcport 800\n"},
        {ChainType::REGTEST, {"-rpcport=800"}, "127.0.0.1", 800, std::nullopt},
        {ChainType::MAIN, {"-rpcconnect=[::1]:700"}, "::1", 700, std::nullopt},
        {ChainType::MAIN, {"-rpcconnect=localhost"}, "localhost", 1617, std::nullopt},
    };
    for (const auto& c : cases) {
        ArgsManager args;
        Parse(args, c.words);
        // Must come before the endpoint is resolved, because the default port depends on the
        // selected chain.
        SelectBaseChainParams(c.chain);
        const RpcEndpoint endpoint{ResolveRpcEndpoint(args)};
        EXPECT_EQ(endpoint.host, c.host) << c.words.size();
        EXPECT_EQ(endpoint.port, c.port) << (c.words.empty() ? "" : c.words[0]);
        EXPECT_EQ(endpoint.port_warning, c.warning);
    }
}

TEST_F(CliRpcCall, BadPortsAreRefusedWithTheGivenText)
{
    // Zero, text and numbers above 65535 are refused. For -rpcconnect the message repeats the
    // whole value, host included.
    const struct {
        std::vector<std::string> words;
        std::string message;
    } cases[]{
        {{"-rpcport=0"}, "Invalid port provided in -rpcport: 0"},
        {{"-rpcport=abc"}, "Invalid port provided in -rpcport: abc"},
        {{"-rpcport=65536"}, "Invalid port provided in -rpcport: 65536"},
        {{"-rpcconnect=127.0.0.1:99999"}, "Invalid port provided in -rpcconnect: 127.0.0.1:99999"},
    };
    SelectBaseChainParams(ChainType::MAIN);
    for (const auto& c : cases) {
        ArgsManager args;
        Parse(args, c.words);
        try {
            ResolveRpcEndpoint(args);
            ADD_FAILURE() << c.message;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string{e.what()}, c.message);
        }
    }
}

TEST_F(CliRpcCall, WalletPathIsPercentEncoded)
{
    // No wallet and a wallet with an empty name are different requests. A slash or question mark
    // in a name has to be encoded, or it would split the path or start a query.
    EXPECT_EQ(RpcRequestPath(std::nullopt), "/");
    EXPECT_EQ(RpcRequestPath(""), "/wallet/");
    EXPECT_EQ(RpcRequestPath("my wallet"), "/wallet/my%20wallet");
    EXPECT_EQ(RpcRequestPath("a/b?c~d_e.f-g"), "/wallet/a%2Fb%3Fc~d_e.f-g");
}

TEST_F(CliRpcCall, IpcConnectValuesOtherThanAutoAreRefused)
{
    // With -ipcconnect=unix the conflict with -rpcconnect is reported ahead of the missing IPC
    // support; auto and the negated form go together with -rpcconnect.
    const struct {
        std::vector<std::string> words;
        std::optional<std::string> message;
    } cases[]{
        {{}, std::nullopt},
        {{"-ipcconnect=auto"}, std::nullopt},
        {{"-noipcconnect"}, std::nullopt},
        {{"-noipcconnect", "-rpcconnect=127.0.0.1"}, std::nullopt},
        {{"-ipcconnect=auto", "-rpcconnect=127.0.0.1"}, std::nullopt},
        {{"-ipcconnect=unix"}, "zeltar-cli was not built with IPC support"},
        {{"-ipcconnect=unix:/tmp/x.sock"}, "zeltar-cli was not built with IPC support"},
        {{"-ipcconnect=unix", "-rpcconnect=127.0.0.1"}, "-rpcconnect and -ipcconnect options cannot both be enabled"},
    };
    for (const auto& c : cases) {
        ArgsManager args;
        Parse(args, c.words);
        try {
            CheckIpcConnect(args);
            // The message is dereferenced just when the check fails, which is when it holds a
            // value.
            EXPECT_FALSE(c.message) << *c.message;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::optional<std::string>{e.what()}, c.message);
        }
    }
}

TEST_F(CliRpcCall, HttpErrorTextsCoverLibeventCodes)
{
    EXPECT_EQ(HttpErrorText(0), "timeout reached");
    EXPECT_EQ(HttpErrorText(5), "response body is larger than allowed");
    EXPECT_EQ(HttpErrorText(6), "unknown");
    EXPECT_EQ(HttpErrorText(-1), "unknown");
}

TEST_F(CliRpcCall, LoggedLibeventErrorIsThrownByTheExchange)
{
    SetupCliArgs(globalArgs);
    SelectBaseChainParams(ChainType::REGTEST);
    globalArgs.ForceSetOption("-rpcpassword", "p");
    // Severity 2 is a warning in libevent and 3 an error. The warning is not kept, and of the two
    // errors the first one is.
    OnLibeventLog(2, "only a warning");
    OnLibeventLog(3, "first failure");
    OnLibeventLog(3, "second failure");
    DefaultRequestHandler handler;
    try {
        ExecuteRpcCall(handler, "uptime", {}, std::nullopt);
        ADD_FAILURE() << "no exception";
    } catch (const CConnectionFailed& e) {
        // Caught ahead of the general handler so that a plain connection failure is not compared
        // with the libevent text.
        ADD_FAILURE() << e.what();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string{e.what()}, "libevent error: first failure");
    }
    // The stored error is taken by the exchange that throws it, so a later call does not see it
    // again.
    EXPECT_EQ(TakeLibeventError(), std::nullopt);
}

} // namespace
