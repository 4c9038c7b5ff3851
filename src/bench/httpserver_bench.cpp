#include <httpserver.h>

#include <bench/http_load.h>
#include <chainparamsbase.h>
#include <common/args.h>
#include <netaddress.h>
#include <util/signalinterrupt.h>

#include <benchmark/benchmark.h>

#include <string>

namespace {

// The node's server: a handler on a worker answers two bytes.
void HTTPServerWorkerReply(benchmark::State& state)
{
    SelectBaseChainParams(ChainType::REGTEST);
    globalArgs.ResetAll();
    globalArgs.ForceSetOption("-rpcport", "0");
    globalArgs.ForceSetOption("-rpcworkqueue", "1000");
    util::SignalInterrupt interrupt;
    if (!InitHTTPServer(interrupt)) {
        state.SkipWithError("server did not start");
        return;
    }
    RegisterHTTPHandler("/", true, [](HTTPRequest* req, const std::string&) { req->WriteReply(HTTP_OK, "ok"); });
    StartHTTPServer();
    uint16_t port{0};
    for (const CService& s : GetHTTPBoundAddresses()) {
        if (s.IsIPv4()) port = s.GetPort();
    }
    MeasureHttpLoad(state, port, HttpRound{"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "\r\n\r\nok"});
    InterruptHTTPServer();
    UnregisterHTTPHandler("/", true);
    StopHTTPServer();
    globalArgs.ResetAll();
}

// Reference: a bare libevent server answering from its general callback on the loop thread.
void HTTPServerLoopReplyReference(benchmark::State& state)
{
    MeasureLoopReplyReference(state);
}

} // namespace

BENCHMARK(HTTPServerWorkerReply)->Arg(1)->Arg(8)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(HTTPServerLoopReplyReference)->Arg(1)->Arg(8)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
