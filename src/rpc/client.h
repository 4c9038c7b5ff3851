// The client's side of RPC arguments: which command-line words travel as JSON and which as
// strings, and the positional and named parameter builders. The client knows nothing of the
// server's method definitions; one fixed table, compiled in, decides. zeltar-cli and the GUI
// console use it. The table is immutable after static initialisation: safe from any thread.
#ifndef ZELTAR_RPC_CLIENT_H
#define ZELTAR_RPC_CLIENT_H

#include <univalue.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

enum class ConversionMode : uint32_t {
    //! The text must be exactly one JSON value.
    ParseJson = 0,
    //! Sent unchanged as a string; matters only to the named-argument rule.
    KeepString = 1,
    //! Parsed as JSON when it parses, else sent as a string (a height or a block hash).
    JsonElseString = 2,
};

struct RPCParamConversion {
    std::string_view method;
    int32_t position;
    std::string_view name;
    ConversionMode mode;
};

/** Every row, in table order; a method's rows are contiguous. */
std::span<const RPCParamConversion> RPCParamConversionTable();

/** The first row of this method at this position; null when none matches. */
const RPCParamConversion* FindConversionByIndex(std::string_view method, int position);
/** The first row of this method with this parameter name; null when none matches. */
const RPCParamConversion* FindConversionByName(std::string_view method, std::string_view name);

/** One argument's JSON value; throws std::runtime_error "Error parsing JSON: <text>" for a ParseJson row. */
UniValue ConvertArgument(const RPCParamConversion* row, std::string_view text);
/** The "params" array of a positional call. */
UniValue ConvertPositionalArgs(const std::string& method, const std::vector<std::string>& args);
/** The "params" object of a named call: name=value members, the rest under a last "args" member. */
UniValue ConvertNamedArgs(const std::string& method, const std::vector<std::string>& args);

#endif // ZELTAR_RPC_CLIENT_H
