// Test helper: runs one method of a command table the way the server dispatches it (named
// parameters placed, type errors answered -3, other exceptions -1). Test-only.
#ifndef ZELTAR_TEST_UTIL_RPC_TABLE_CALL_H
#define ZELTAR_TEST_UTIL_RPC_TABLE_CALL_H

#include <rpc/request.h>
#include <rpc/server.h>
#include <univalue.h>

#include <any>
#include <span>
#include <stdexcept>
#include <string>

/** The answer to `params` (a JSON array or object text); a failure throws its error object. */
inline UniValue CallTableMethod(std::span<const CRPCCommand> commands, const std::string& method, const std::string& params,
                                const std::any& context)
{
    JSONRPCRequest request;
    request.context = context;
    request.method = method;
    if (!request.params.Read(params)) throw std::runtime_error{"bad params " + params};
    for (const CRPCCommand& command : commands) {
        if (command.name != method) continue;
        UniValue result;
        RunRPCCommand(command, request, result, /*last_handler=*/true);
        return result;
    }
    throw std::runtime_error{method + " is not in the table"};
}

#endif // ZELTAR_TEST_UTIL_RPC_TABLE_CALL_H
