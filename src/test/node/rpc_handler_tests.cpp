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

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

/** A wallet's command: it serves requests for its own wallet and refuses others with -18. */
CRPCCommand WalletCommand(const std::string& wallet)
{
    return CRPCCommand{"wallet", "getbalance",
                       [wallet](const JSONRPCRequest& request, UniValue& result, bool /*last_handler*/) {
                           if (request.uri == "/wallet/broken") throw MakeJSONRPCErrorObject(RPC_MISC_ERROR, "broken");
                           if (request.uri != "/wallet/" + wallet) {
                               throw MakeJSONRPCErrorObject(RPC_WALLET_NOT_FOUND, "Requested wallet does not exist or is not loaded");
                           }
                           result = UniValue{wallet + " balance"};
                           return true;
                       },
                       {}, 0};
}

class RpcHandlers : public ::testing::Test
{
protected:
    node::NodeContext node;
    std::unique_ptr<interfaces::Chain> chain{interfaces::MakeChain(node)};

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
            return error["code"];
        }
    }
};

TEST_F(RpcHandlers, WalletNotFoundPassesToTheNextCommandOfTheName)
{
    const CRPCCommand first{WalletCommand("w1")};
    const CRPCCommand second{WalletCommand("w2")};
    const std::unique_ptr<interfaces::Handler> first_handler{chain->registerRpc(first)};
    const std::unique_ptr<interfaces::Handler> second_handler{chain->registerRpc(second)};

    EXPECT_EQ(Call("getbalance", "/wallet/w1").GetStr(), "w1 balance");
    EXPECT_EQ(Call("getbalance", "/wallet/w2").GetStr(), "w2 balance");
    // The last command's -18 reaches the caller; any other error of the first one does too.
    EXPECT_EQ(Call("getbalance", "/wallet/w3").GetInt<int>(), RPC_WALLET_NOT_FOUND);
    EXPECT_EQ(Call("getbalance", "/wallet/broken").GetInt<int>(), RPC_MISC_ERROR);
}

TEST_F(RpcHandlers, DisconnectRemovesTheCommandOnce)
{
    const CRPCCommand first{WalletCommand("w1")};
    const CRPCCommand second{WalletCommand("w2")};
    std::unique_ptr<interfaces::Handler> first_handler{chain->registerRpc(first)};
    std::unique_ptr<interfaces::Handler> second_handler{chain->registerRpc(second)};

    first_handler->disconnect();
    EXPECT_EQ(Call("getbalance", "/wallet/w1").GetInt<int>(), RPC_WALLET_NOT_FOUND);
    EXPECT_EQ(Call("getbalance", "/wallet/w2").GetStr(), "w2 balance");
    first_handler->disconnect();
    first_handler.reset();
    EXPECT_EQ(Call("getbalance", "/wallet/w2").GetStr(), "w2 balance");

    // Destruction disconnects: nothing of the name is left.
    second_handler.reset();
    EXPECT_EQ(Call("getbalance", "/wallet/w2").GetInt<int>(), RPC_METHOD_NOT_FOUND);
}

TEST_F(RpcHandlers, ExecuteRpcShowsUserUriAndContextToTheHandler)
{
    const CRPCCommand whoami{"test", "whoami",
                             [this](const JSONRPCRequest& request, UniValue& result, bool) {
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
    const UniValue reply{interfaces::MakeRpc(node)->executeRpc(request, "/wallet/w1", "alice")};
    EXPECT_EQ(reply["result"].GetStr(), "alice /wallet/w1 node") << reply.Write();
}

TEST(ExternalSignerObject, NameIsTheModelName)
{
    EXPECT_EQ(interfaces::MakeExternalSigner(ExternalSigner{{"signer"}, "regtest", "00000001", "Trezor T"})->getName(), "Trezor T");
}

} // namespace
