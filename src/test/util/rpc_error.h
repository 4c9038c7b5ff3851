// Test helper: the JSON-RPC error object a call throws (RPC failures are thrown as the object
// itself), or JSON null when it throws none. Other exceptions pass through. Test-only.
#ifndef ZELTAR_TEST_UTIL_RPC_ERROR_H
#define ZELTAR_TEST_UTIL_RPC_ERROR_H

#include <univalue.h>

#include <string>

template <typename F>
UniValue RPCErrorOf(F&& call)
{
    try {
        call();
    } catch (const UniValue& error) {
        return error;
    }
    return UniValue{};
}

/** "code: message" of the thrown error object, or "no error". */
template <typename F>
std::string RPCErrorText(F&& call)
{
    const UniValue error{RPCErrorOf(call)};
    if (error.IsNull()) return "no error";
    return error["code"].Write() + ": " + error["message"].GetStr();
}

#endif // ZELTAR_TEST_UTIL_RPC_ERROR_H
