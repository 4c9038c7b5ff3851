// Test helper: runs one blockchain-group method the way the server dispatches it, with the result
// checked against its documentation; a failure throws its error object. Test-only.
#ifndef ZELTAR_TEST_UTIL_BLOCKCHAIN_RPC_CALL_H
#define ZELTAR_TEST_UTIL_BLOCKCHAIN_RPC_CALL_H

#include <rpc/blockchain.h>
#include <test/util/rpc_error.h>
#include <test/util/rpc_table_call.h>
#include <univalue.h>

#include <any>
#include <string>

inline UniValue CallBlockchainMethod(const std::string& method, const std::string& params, const std::any& context)
{
    return CallTableMethod(BlockchainRPCCommands(), method, params, context);
}

#endif // ZELTAR_TEST_UTIL_BLOCKCHAIN_RPC_CALL_H
