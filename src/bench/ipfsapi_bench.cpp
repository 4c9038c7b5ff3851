#include <ipfsapi.h>

#include <test/util/scripted_http_responder.h>

#include <benchmark/benchmark.h>

namespace {
// One whole call against a loopback responder: resolution, connection, request, reply and parse.
void IPFSVersionLoopback(benchmark::State& state)
{
    ScriptedHttpResponder responder{ScriptedHttpResponder::Reply(
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 36\r\n\r\n{\"Version\":\"0.18.1\",\"Commit\":\"\"}\n   ")};
    const IPFSApiEndpoint endpoint{.host = "127.0.0.1", .port = responder.Port(), .timeout_ms = 8000};
    for (auto _ : state) {
        IPFSApiResult result{IPFSVersion(endpoint)};
        if (!result.ok) state.SkipWithError(result.error.c_str());
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(IPFSVersionLoopback)->Unit(benchmark::kMicrosecond)->UseRealTime();
} // namespace
