// getipfsstatus and listipfspins through the command table's dispatch against a loopback responder,
// beside the bare client calls on the same responders: the difference is what the RPC layer adds to
// one daemon request (definition, argument checks, reading the reply, building the answer).
#include <rpc/ipfs.h>

#include <ipfsapi.h>
#include <rpc/register.h>
#include <rpc/server.h>
#include <test/util/scripted_http_responder.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

std::string HttpReply(const std::string& body)
{
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

/** A pin listing of 20 recursive pins, the shape the daemon sends. */
std::string PinListing()
{
    std::string body{R"({"Keys":{)"};
    for (int i = 0; i < 20; ++i) {
        if (i > 0) body += ',';
        body += R"("bafkreigh2akiscaildcqabsyg3dfr6chu3fgpregiymsck7e7aqa4s5)" + std::to_string(100 + i) + R"(":{"Type":"recursive"})";
    }
    return body + "}}\n";
}

/** The group registered once, warm-up over, and the process endpoint on the responder. */
void PrepareDispatch(uint16_t port)
{
    const std::vector<std::string> names{g_rpc_table.commandNames()};
    if (std::find(names.begin(), names.end(), "getipfsstatus") == names.end()) RegisterIPFSRPCCommands(g_rpc_table);
    if (RPCWarmupActive(nullptr)) EndRPCWarmup();
    SetIPFSApiEndpoint("127.0.0.1", port, 8000);
}

void DispatchCall(benchmark::State& state, const std::string& reply, const char* method, const char* member)
{
    ScriptedHttpResponder responder{ScriptedHttpResponder::Reply(HttpReply(reply))};
    PrepareDispatch(responder.Port());
    JSONRPCRequest request;
    request.method = method;
    request.params.SetArray();
    for (auto _ : state) {
        const UniValue answer{g_rpc_table.dispatch(request)};
        if (!answer[member].IsTrue()) state.SkipWithError(answer.Write().c_str());
        benchmark::DoNotOptimize(answer);
    }
}

void IPFSRPCGetStatusLoopback(benchmark::State& state)
{
    DispatchCall(state, R"({"Version":"0.18.1","Commit":""})" "\n", "getipfsstatus", "connected");
}

void IPFSRPCListPinsLoopback(benchmark::State& state) { DispatchCall(state, PinListing(), "listipfspins", "ok"); }

void IPFSPinLsLoopback(benchmark::State& state)
{
    ScriptedHttpResponder responder{ScriptedHttpResponder::Reply(HttpReply(PinListing()))};
    const IPFSApiEndpoint endpoint{.host = "127.0.0.1", .port = responder.Port(), .timeout_ms = 8000};
    for (auto _ : state) {
        IPFSApiResult result{IPFSPinLs(endpoint, "recursive")};
        if (!result.ok) state.SkipWithError(result.error.c_str());
        benchmark::DoNotOptimize(result);
    }
}

} // namespace

BENCHMARK(IPFSRPCGetStatusLoopback)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(IPFSPinLsLoopback)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(IPFSRPCListPinsLoopback)->Unit(benchmark::kMicrosecond)->UseRealTime();
