// Test helper: runs one RPC method definition on a request built from a JSON parameter text and a
// node context, as the server would (argument type checks, then the handler). Test-only.
#ifndef ZELTAR_TEST_UTIL_RPC_CALL_H
#define ZELTAR_TEST_UTIL_RPC_CALL_H

#include <rpc/request.h>
#include <rpc/util.h>
#include <univalue.h>

#include <any>
#include <stdexcept>
#include <string>

/** The method's answer to `params` (a JSON array text); thrown errors pass through. */
inline UniValue CallRPC(RPCMethod (*definition)(), const std::string& params, const std::any& context)
{
    JSONRPCRequest request;
    request.context = context;
    if (!request.params.Read(params) || !request.params.IsArray()) throw std::invalid_argument{"not a JSON array: " + params};
    return definition().HandleRequest(request);
}

#endif // ZELTAR_TEST_UTIL_RPC_CALL_H
