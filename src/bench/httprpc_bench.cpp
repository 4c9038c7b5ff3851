// The JSON-RPC endpoint over loopback with cookie authentication: uptime on 1 and 8 keep-alive
// connections (requests per second, p50/p99), as a multiple of the bare loop-thread server measured
// just before in the same run ("x_loop", target at least 0.5); one request holding a batch of
// 1,000 uptime calls (per member); and CheckRPCAuthorization over 1 and 10 entries (per call).
#include <httprpc.h>

#include <bench/http_load.h>
#include <chainparamsbase.h>
#include <common/args.h>
#include <crypto/hex_base.h>
#include <crypto/hmac_sha256.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <span.h>
#include <test/util/file_helpers.h>
#include <util/signalinterrupt.h>
#include <util/strencodings.h>

#include <benchmark/benchmark.h>

#include <map>
#include <string>

namespace {

std::string HexHmac(const std::string& key, const std::string& message)
{
    unsigned char hash[HmacSha256::OUTPUT_SIZE];
    HmacSha256{MakeUCharSpan(key).data(), key.size()}.Write(MakeUCharSpan(message).data(), message.size()).Finalize(hash);
    return HexEncode(hash);
}

/** Requests per second of the reference, by connection count. */
std::map<int64_t, double> g_reference_rate;

/** The node's server with the endpoint, cookie authentication and the warm-up ended, for one row. */
class CookieServer
{
public:
    CookieServer()
    {
        SelectBaseChainParams(ChainType::REGTEST);
        globalArgs.ResetAll();
        globalArgs.ForgetCachedPaths();
        globalArgs.ForceSetOption("-rpcport", "0");
        globalArgs.ForceSetOption("-rpcworkqueue", "1000");
        globalArgs.ForceSetOption("-datadir", fs::PathToUtf8String(m_dir.path()));
        fs::create_directories(m_dir.path() / "regtest");
        if (RPCWarmupActive(nullptr)) {
            EndRPCWarmup();
            m_ended_warmup = true;
        }
        m_running = InitHTTPServer(m_interrupt) && StartHTTPRPC(std::any{});
        if (!m_running) return;
        StartHTTPServer();
        std::string cookie;
        ReadAuthCookie(cookie);
        m_authorization = "Authorization: Basic " + Base64Encode(MakeUCharSpan(cookie)) + "\r\n";
        for (const CService& s : GetHTTPBoundAddresses()) {
            if (s.IsIPv4()) m_port = s.GetPort();
        }
    }
    ~CookieServer()
    {
        InterruptHTTPServer();
        StopHTTPRPC();
        StopHTTPServer();
        DeleteAuthCookie();
        g_rpc_credentials.clear();
        if (m_ended_warmup) BeginRPCWarmup();
        globalArgs.ResetAll();
        globalArgs.ForgetCachedPaths();
    }
    CookieServer(const CookieServer&) = delete;
    CookieServer& operator=(const CookieServer&) = delete;

    bool Running() const { return m_running && m_port != 0; }
    uint16_t Port() const { return m_port; }
    std::string Post(const std::string& body) const
    {
        return "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + m_authorization + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }

private:
    TempDir m_dir;
    util::SignalInterrupt m_interrupt;
    bool m_ended_warmup{false};
    bool m_running{false};
    std::string m_authorization;
    uint16_t m_port{0};
};

void HTTPRPCReferenceLoopReply(benchmark::State& state)
{
    g_reference_rate[state.range(0)] = MeasureLoopReplyReference(state);
}

void HTTPRPCUptimeCookie(benchmark::State& state)
{
    const CookieServer server;
    if (!server.Running()) {
        state.SkipWithError("server did not start");
        return;
    }
    // The reply ends with the id and the line feed every JSON body carries.
    const double rate{MeasureHttpLoad(state, server.Port(), HttpRound{server.Post(R"({"method":"uptime","id":1})"), "\"id\":1}\n"})};
    state.counters["requests_per_s"] = rate;
    if (const double reference{g_reference_rate[state.range(0)]}; reference > 0) state.counters["x_loop"] = rate / reference;
}

void HTTPRPCBatchOf1000Uptime(benchmark::State& state)
{
    const CookieServer server;
    if (!server.Running()) {
        state.SkipWithError("server did not start");
        return;
    }
    std::string batch{"["};
    for (int i{0}; i < 1000; ++i) batch += std::string{i == 0 ? "" : ","} + R"({"method":"uptime","id":)" + std::to_string(i) + "}";
    batch += "]";
    MeasureHttpLoad(state, server.Port(), HttpRound{server.Post(batch), "\"id\":999}]\n", 50});
    // Items are the batch's members.
    state.SetItemsProcessed(state.items_processed() * 1000);
}

void CheckRPCAuthorizationEntries(benchmark::State& state)
{
    // Entries for user0..userN-1, each password "pw<i>"; the header names the last, so every entry is computed.
    const int64_t entries{state.range(0)};
    g_rpc_credentials.clear();
    for (int64_t i{0}; i < entries; ++i) {
        const std::string salt{"00112233445566778899aabbccddeeff"};
        g_rpc_credentials.push_back({"user" + std::to_string(i), salt, HexHmac(salt, "pw" + std::to_string(i))});
    }
    const std::string last{"user" + std::to_string(entries - 1) + ":pw" + std::to_string(entries - 1)};
    const std::string header{"Basic " + Base64Encode(MakeUCharSpan(last))};
    std::string user;
    for (auto _ : state) {
        if (!CheckRPCAuthorization(header, user)) state.SkipWithError("the header should be accepted");
    }
    g_rpc_credentials.clear();
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

} // namespace

BENCHMARK(HTTPRPCReferenceLoopReply)->Arg(1)->Arg(8)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(HTTPRPCUptimeCookie)->Arg(1)->Arg(8)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(HTTPRPCBatchOf1000Uptime)->Arg(1)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(CheckRPCAuthorizationEntries)->Arg(1)->Arg(10)->Unit(benchmark::kMicrosecond);
