// The JSON parser, the JSON-RPC request reader and the command-line parameter converter: the
// texts an RPC client sends. Parsed JSON writes text that parses to the same value.
#include <rpc/client.h>
#include <rpc/request.h>
#include <test/fuzz/fuzz.h>
#include <test/fuzz/input.h>
#include <test/fuzz/util.h>
#include <univalue.h>

#include <stdexcept>
#include <string>
#include <vector>

FUZZ_TARGET(json)
{
    const std::string text{input.begin(), input.end()};
    UniValue value;
    if (!value.Read(text)) return;
    const std::string compact{value.Write()};
    UniValue again;
    FUZZ_CHECK(again.Read(compact));
    FUZZ_CHECK(again.Write() == compact);
    UniValue indented;
    FUZZ_CHECK(indented.Read(value.Write(2)));
    FUZZ_CHECK(indented.Write() == compact);
}

// A request body: one object or a batch, each read as the HTTP handler reads it. The reader
// either fills the request or throws the JSON-RPC error object, never anything else.
FUZZ_TARGET_SETUP(rpc_request, fuzz::SetupMain)
{
    const std::string text{input.begin(), input.end()};
    UniValue body;
    if (!body.Read(text)) return;
    const std::vector<UniValue> requests{body.IsArray() ? body.GetValues() : std::vector<UniValue>{body}};
    for (const UniValue& one : requests) {
        JSONRPCRequest request;
        try {
            request.parse(one);
        } catch (const UniValue& error) {
            FUZZ_CHECK(error.IsObject());
            FUZZ_CHECK(error.FindValue("code").IsNum());
            continue;
        }
        FUZZ_CHECK(request.params.IsArray() || request.params.IsObject() || request.params.IsNull());
    }
}

// zeltar-cli's arguments: a method, then positional or name=value arguments converted by the
// parameter table. A refusal is a runtime_error with a text, never a crash.
FUZZ_TARGET_SETUP(rpc_params, fuzz::SetupMain)
{
    fuzz::InputReader in{input};
    const std::span<const RPCParamConversion> table{RPCParamConversionTable()};
    const bool known{in.Bool()};
    const std::string method{known && !table.empty() ? std::string{table[in.Range<size_t>(0, table.size() - 1)].method} : in.Text(40)};
    const bool named{in.Bool()};
    std::vector<std::string> args;
    while (!in.Empty() && args.size() < 16) args.push_back(in.Text());
    try {
        const UniValue params{named ? ConvertNamedArgs(method, args) : ConvertPositionalArgs(method, args)};
        FUZZ_CHECK(named ? params.IsObject() : params.IsArray());
        if (!named) FUZZ_CHECK(params.Size() == args.size());
    } catch (const std::runtime_error& error) {
        FUZZ_CHECK(std::string{error.what()}.size() > 0);
    }
}
