// Test helper: runs one blockchain-group method the way the server dispatches it, with the result
// checked against its documentation; a failure throws its error object. Test-only.
#ifndef ZELTAR_TEST_UTIL_BLOCKCHAIN_RPC_CALL_H
#define ZELTAR_TEST_UTIL_BLOCKCHAIN_RPC_CALL_H

#include <rpc/blockchain.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <test/util/rpc_error.h>
#include <univalue.h>

#include <any>
#include <stdexcept>
#include <string>

inline UniValue CallBlockchainMethod(const std::string& method, const std::string& params, const std::any& context)
{
    JSONRPCRequest request;
    request.context = context;
    request.method = method;
    if (!request.params.Read(params)) throw std::runtime_error{"bad params " + params};
    for (const CRPCCommand& command : BlockchainRPCCommands()) {
        if (command.name != method) continue;
        UniValue result;
        RunRPCCommand(command, request, result, /*last_handler=*/true);
        return result;
    }
    throw std::runtime_error{method + " is not served"};
}

#endif // ZELTAR_TEST_UTIL_BLOCKCHAIN_RPC_CALL_H
