// A lifecycle fixture for the wallet method tests that call a handler as the "/wallet/w" endpoint
// would and mine on the real regtest chain, the wallets learning of each block, and the call itself
// for fixtures of their own. Used by the coin, rescan and balance handler tests; one test thread.
#ifndef ZELTAR_TEST_WALLET_RPC_CALL_FIXTURE_H
#define ZELTAR_TEST_WALLET_RPC_CALL_FIXTURE_H

#include <rpc/request.h>
#include <rpc/util.h>
#include <test/wallet/lifecycle_fixture.h>
#include <univalue.h>
#include <wallet/context.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

namespace wallet {

/** Serves the method with the JSON array params as a request to "/wallet/w" carrying the context. */
inline UniValue CallForWalletW(RPCMethod (*definition)(), WalletContext& context, const std::string& params)
{
    JSONRPCRequest request;
    request.uri = "/wallet/w";
    request.context = &context;
    if (!request.params.Read(params)) throw std::invalid_argument{params};
    return definition().HandleRequest(request);
}

class RpcCallTest : public LifecycleTest
{
protected:
    UniValue Call(RPCMethod (*definition)(), const std::string& params) { return CallForWalletW(definition, context, params); }
    /** The code and message of the call's JSON-RPC error; {0, ""} when it succeeded. */
    std::pair<int, std::string> CallError(RPCMethod (*definition)(), const std::string& params)
    {
        try {
            Call(definition, params);
        } catch (const UniValue& error) {
            return {error["code"].GetInt<int>(), error["message"].GetStr()};
        }
        return {0, ""};
    }
    CBlock Mine(const CScript& payout = TestChain::AnyoneCanSpendScript())
    {
        CBlock block{rescan_chain.chain.MakeBlock(rescan_chain.Tip(), {}, payout)};
        if (!rescan_chain.chain.ConnectToTip(block).IsValid()) throw std::runtime_error{"block not connected"};
        rescan_chain.signals.BlockConnected({}, std::make_shared<const CBlock>(block), rescan_chain.Tip());
        return block;
    }
};

} // namespace wallet

#endif // ZELTAR_TEST_WALLET_RPC_CALL_FIXTURE_H
