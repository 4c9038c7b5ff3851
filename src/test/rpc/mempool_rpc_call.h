// Test helper: runs one mempool-group command as the server dispatches it (named parameters
// placed, type errors answered -3, other exceptions -1) with -rpcdoccheck on, so every answer
// must also match the command's documented results. Test-only; not for concurrent tests.
#ifndef ZELTAR_TEST_RPC_MEMPOOL_RPC_CALL_H
#define ZELTAR_TEST_RPC_MEMPOOL_RPC_CALL_H

#include <rpc/mempool.h>
#include <test/util/rpc_doc_check.h>
#include <test/util/rpc_error.h>
#include <test/util/rpc_table_call.h>
#include <univalue.h>

#include <any>
#include <string>

/** The answer to `params` (a JSON array or object text); a failure throws its error object. */
inline UniValue CallMempoolMethod(const std::string& method, const std::string& params, const std::any& context)
{
    const DocCheckOn doc_check;
    return CallTableMethod(MempoolRPCCommands(), method, params, context);
}

/** "code: message" of the call's failure, or "no error". */
inline std::string MempoolMethodFailure(const std::string& method, const std::string& params, const std::any& context)
{
    return RPCErrorText([&] { CallMempoolMethod(method, params, context); });
}

#endif // ZELTAR_TEST_RPC_MEMPOOL_RPC_CALL_H
