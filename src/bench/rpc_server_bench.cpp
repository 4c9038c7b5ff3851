// RPC dispatch cost: a call of uptime, a ten-argument method called with named parameters (each
// call builds its definition afresh), and the full help listing over 300 commands.
#include <rpc/server.h>

#include <tinyformat.h>

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

// Other benchmarks in the same process may have ended the warm-up already.
void EndWarmupOnce()
{
    if (RPCWarmupActive(nullptr)) EndRPCWarmup();
}

// Parses the parameters once, ahead of the timed loop. A JSON array passes them by position, an
// object by name.
JSONRPCRequest Request(const std::string& method, const std::string& params_json)
{
    JSONRPCRequest request;
    request.method = method;
    request.params.Read(params_json);
    return request;
}

RPCMethod tenargs()
{
    std::vector<RPCArg> args;
    // Yields arg0 to arg9, the names that the request in DispatchTenNamedArguments uses as keys,
    // so the two change together.
    for (int i{0}; i < 10; ++i) {
        args.emplace_back(tinyformat::FormatToString("arg%d", i), RPCArg::Type::NUM, RPCArg::Presence::MAY_OMIT, "An argument");
    }
    return RPCMethod{"tenargs", "Takes ten arguments.", std::move(args), RPCResult{RPCResult::Type::NUM, "", "The count"},
                     RPCExamples{""}, [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
                         return static_cast<uint64_t>(request.params.Size());
                     }};
}

void DispatchUptime(benchmark::State& state)
{
    EndWarmupOnce();
    // Nothing is registered here: the row relies on uptime being in the global table already.
    const JSONRPCRequest request{Request("uptime", "[]")};
    for (auto _ : state) benchmark::DoNotOptimize(g_rpc_table.dispatch(request));
}
BENCHMARK(DispatchUptime)->Unit(benchmark::kMicrosecond);

void DispatchTenNamedArguments(benchmark::State& state)
{
    EndWarmupOnce();
    CRPCTable table;
    // Holds a pointer to the function, not a built definition. The table receives this object's
    // address, so it must outlive the dispatches.
    const CRPCCommand command{"bench", &tenargs};
    table.appendCommand("tenargs", &command);
    const JSONRPCRequest request{Request(
        "tenargs", R"({"arg0":0,"arg1":1,"arg2":2,"arg3":3,"arg4":4,"arg5":5,"arg6":6,"arg7":7,"arg8":8,"arg9":9})")};
    for (auto _ : state) benchmark::DoNotOptimize(table.dispatch(request));
}
BENCHMARK(DispatchTenNamedArguments)->Unit(benchmark::kMicrosecond);

void HelpListingOf300Commands(benchmark::State& state)
{
    CRPCTable table;
    std::vector<CRPCCommand> commands;
    commands.reserve(300);
    for (int i{0}; i < 300; ++i) {
        const std::string name{tinyformat::FormatToString("command%03d", i)};
        // Spreads the commands over 12 categories of 25 each: command013, for instance, falls in
        // group1.
        const std::string category{tinyformat::FormatToString("group%d", i % 12)};
        // Captures name by value, because the handler is called long after this iteration's string
        // is gone.
        CRPCCommand::Handler handler{[name](const JSONRPCRequest& request, UniValue& result, bool) {
            // Built inside the handler, so the listing pays for a definition at every handler
            // call, not once at set-up.
            const RPCMethod method{name, "A synthetic command.",
                                   {{"first", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The first"},
                                    {"second", RPCArg::Type::NUM, RPCArg::Default{1}, "The second"}},
                                   RPCResult{RPCResult::Type::STR, "", "A text"}, RPCExamples{""}};
            result = method.HandleRequest(request);
            return true;
        }};
        // The last argument runs from 1 to 300, so no two commands share a number.
        commands.emplace_back(category, name, std::move(handler), std::vector<std::pair<std::string, bool>>{}, i + 1);
    }
    // Addresses are taken only once the vector is complete, as growth could move the elements and
    // leave the table with dangling pointers.
    for (const CRPCCommand& command : commands) table.appendCommand(command.name, &command);
    const JSONRPCRequest request{Request("help", "[]")};
    // Calls helpText directly instead of going through dispatch, which is why this row, unlike the
    // other two, does not end the warm-up first.
    for (auto _ : state) benchmark::DoNotOptimize(table.helpText("", request));
}
BENCHMARK(HelpListingOf300Commands)->Unit(benchmark::kMillisecond);

} // namespace
