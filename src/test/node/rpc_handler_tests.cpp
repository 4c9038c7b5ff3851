// RPC commands registered by chain clients through the chain interface: several clients under one
// name, the wallet-not-found hand-over, the end of a registration; running a request as if it came
// over HTTP; and the external-signer object.
#include <interfaces/chain.h>
#include <interfaces/node.h>
#include <interfaces/rpc.h>

#include <external_signer.h>
#include <node/context.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/server_util.h>
#include <rpc/util.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

/**
 * A wallet's command: it serves requests for its own wallet and refuses others with -18. Each call
 * is logged as "<wallet> served", "<wallet> refused" or "<wallet> broken".
 */
CRPCCommand WalletCommand(const std::string& wallet, std::vector<std::string>* log = nullptr)
{
    // Each wallet's command uses the same name, which is how several come to stand behind one
    // method. The lambda owns a copy of wallet but holds only a pointer to the log, so the log has
    // to outlive the registration.
    return CRPCCommand{"wallet", "getbalance",
                       [wallet, log](const JSONRPCRequest& request, UniValue& result, bool /*last_handler*/) {
                           const auto note{[&](const std::string& what) {
                               if (log) log->push_back(wallet + " " + what);
                           }};
                           // Tested before the wallet's own path, so whichever command is asked
                           // first fails with a code other than -18.
                           if (request.uri == "/wallet/broken") {
                               note("broken");
                               throw MakeJSONRPCErrorObject(RPC_MISC_ERROR, "broken");
                           }
                           if (request.uri != "/wallet/" + wallet) {
                               note("refused");
                               // This code tells the dispatcher to try the next command of the
                               // name; other errors end the search.
                               throw MakeJSONRPCErrorObject(RPC_WALLET_NOT_FOUND, "Requested wallet does not exist or is not loaded");
                           }
                           note("served");
                           result = UniValue{wallet + " balance"};
                           return true;
                       },
                       {}, 0};
}

class RpcHandlers : public ::testing::Test
{
protected:
    // Declared before chain, which is built from it: members are constructed in this order and
    // destroyed in reverse.
    node::NodeContext node;
    std::unique_ptr<interfaces::Chain> chain{interfaces::MakeChain(node)};

    // Requests are served only once warmup is over. That state lives outside the fixture, so
    // TearDown puts it back for the tests that follow.
    void SetUp() override { EndRPCWarmup(); }
    void TearDown() override { BeginRPCWarmup(); }

    /** The result, or the error object's code. */
    static UniValue Call(const std::string& method, const std::string& uri)
    {
        JSONRPCRequest request;
        request.method = method;
        request.uri = uri;
        request.params = UniValue{UniValue::VARR};
        try {
            return g_rpc_table.dispatch(request);
        } catch (const UniValue& error) {
            // Errors arrive as thrown JSON objects. Returning just the code lets a test compare
            // success and failure in one way: results here are strings, codes are numbers.
            return error["code"];
        }
    }
};

TEST_F(RpcHandlers, WalletNotFoundPassesToTheNextCommandOfTheName)
{
    std::vector<std::string> log;
    const CRPCCommand first{WalletCommand("w1", &log)};
    const CRPCCommand second{WalletCommand("w2", &log)};
    // Registration order decides who is asked first, so w1 comes before w2 in the expected calls.
    // The handlers are declared after log and therefore end before it is destroyed.
    const std::unique_ptr<interfaces::Handler> first_handler{chain->registerRpc(first)};
    const std::unique_ptr<interfaces::Handler> second_handler{chain->registerRpc(second)};

    const struct {
        std::string uri;
        UniValue answer;
        std::vector<std::string> calls;
    } cases[]{
        {"/wallet/w1", UniValue{"w1 balance"}, {"w1 served"}},
        {"/wallet/w2", UniValue{"w2 balance"}, {"w1 refused", "w2 served"}},
        // The last command's -18 reaches the caller; any other error of the first one does too.
        {"/wallet/w3", UniValue{static_cast<int>(RPC_WALLET_NOT_FOUND)}, {"w1 refused", "w2 refused"}},
        {"/wallet/broken", UniValue{static_cast<int>(RPC_MISC_ERROR)}, {"w1 broken"}},
    };
    for (const auto& c : cases) {
        // The rows share one log, so each has to start with an empty one.
        log.clear();
        // Comparing the written JSON works for strings and numbers alike and also tells the two
        // types apart.
        EXPECT_EQ(Call("getbalance", c.uri).Write(), c.answer.Write()) << c.uri;
        EXPECT_EQ(log, c.calls) << c.uri;
    }
}

TEST_F(RpcHandlers, DisconnectRemovesTheCommandOnce)
{
    const CRPCCommand first{WalletCommand("w1")};
    const CRPCCommand second{WalletCommand("w2")};
    std::unique_ptr<interfaces::Handler> first_handler{chain->registerRpc(first)};
    std::unique_ptr<interfaces::Handler> second_handler{chain->registerRpc(second)};

    first_handler->disconnect();
    // Only w2 is left to ask, and it refuses the path of w1. The name itself still exists, so the
    // error is about the wallet, not the method.
    EXPECT_EQ(Call("getbalance", "/wallet/w1").GetInt<int>(), RPC_WALLET_NOT_FOUND);
    EXPECT_EQ(Call("getbalance", "/wallet/w2").GetStr(), "w2 balance");
    // The registration is ended a second time, and destruction follows. Neither may remove the
    // command of w2, which has the same name.
    first_handler->disconnect();
    first_handler.reset();
    EXPECT_EQ(Call("getbalance", "/wallet/w2").GetStr(), "w2 balance");

    // Destruction disconnects: nothing of the name is left.
    second_handler.reset();
    EXPECT_EQ(Call("getbalance", "/wallet/w2").GetInt<int>(), RPC_METHOD_NOT_FOUND);
}

TEST_F(RpcHandlers, DisconnectedCopyAnswersFalseToAWalkBegunBeforeTheDisconnect)
{
    // Requests only reach commands still in the table; the help listing, though, collects the
    // commands before it asks them, so a command dropped meanwhile is still asked.
    std::vector<std::string> asked;
    // Declared ahead of the commands because their lambda captures it by reference. It is filled
    // at registration, before help runs the lambda.
    std::unique_ptr<interfaces::Handler> later_handler;
    const auto command{[&](const std::string& name, intptr_t identity) {
        return CRPCCommand{"test", name,
                           [&asked, &later_handler, name](const JSONRPCRequest& request, UniValue&, bool) -> bool {
                               asked.push_back(name);
                               // The listing asks aaa first. By then zzz has been collected but
                               // not yet asked, which is the moment this test needs.
                               if (name == "aaa") later_handler->disconnect();
                               // In help mode a command delivers its text by throwing it, so a
                               // return of false adds nothing to the listing.
                               if (request.mode == JSONRPCRequest::HELP) throw HelpResult{name + " (help)"};
                               return false;
                           },
                           {}, identity};
    }};
    const CRPCCommand earlier{command("aaa", 1)};
    const CRPCCommand later{command("zzz", 2)};
    const std::unique_ptr<interfaces::Handler> earlier_handler{chain->registerRpc(earlier)};
    later_handler = chain->registerRpc(later);

    const std::string help{Call("help", "").GetStr()};
    EXPECT_NE(help.find("aaa (help)"), std::string::npos) << help;
    EXPECT_EQ(help.find("zzz (help)"), std::string::npos) << help;
    // The lambda of zzz never ran. The registered copy answers in its place once disconnected, so
    // the walk continues without an error.
    EXPECT_EQ(asked, std::vector<std::string>{"aaa"});
}

TEST_F(RpcHandlers, ExecuteRpcShowsUserUriAndContextToTheHandler)
{
    const CRPCCommand whoami{"test", "whoami",
                             [this](const JSONRPCRequest& request, UniValue& result, bool) {
                                 // Addresses are compared, because the handler has to see the very
                                 // context the fixture owns. The word "node" is in the reply only
                                 // if it does.
                                 const bool own_context{&EnsureAnyNodeContext(request.context) == &node};
                                 result = UniValue{request.auth_user + " " + request.uri + (own_context ? " node" : "")};
                                 return true;
                             },
                             {}, 0};
    const std::unique_ptr<interfaces::Handler> handler{chain->registerRpc(whoami)};
    UniValue request{UniValue::VOBJ};
    request.AppendKeyValue("method", UniValue{"whoami"});
    request.AppendKeyValue("params", UniValue{UniValue::VARR});
    request.AppendKeyValue("id", UniValue{1});
    // Unlike Call, this takes the request as a JSON object, with the path and the user passed
    // beside it, and hands back a whole reply object.
    const UniValue reply{interfaces::MakeRpc(node)->executeRpc(request, "/wallet/w1", "alice")};
    EXPECT_EQ(reply["result"].GetStr(), "alice /wallet/w1 node") << reply.Write();
}

TEST(ExternalSignerObject, NameIsTheModelName)
{
    // The name is the last constructor argument and differs from the command given first, so
    // mixing them up would show.
    EXPECT_EQ(interfaces::MakeExternalSigner(ExternalSigner{{"signer"}, "regtest", "00000001", "Trezor T"})->getName(), "Trezor T");
}

} // namespace
