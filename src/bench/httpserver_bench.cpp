#include <httpserver.h>

#include <chainparamsbase.h>
#include <common/args.h>
#include <netaddress.h>
#include <util/signalinterrupt.h>

#include <benchmark/benchmark.h>

#include <event2/buffer.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/thread.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int REQUESTS_PER_CONNECTION{2000};

/** One keep-alive connection that sends GET / and reads the 2-byte answer, timing each round. */
void RunClient(uint16_t port, std::vector<double>& micros)
{
    const int fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    const int one{1};
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &sin.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) != 0) return;
    const std::string request{"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"};
    std::string buffer;
    char chunk[4096];
    for (int i{0}; i < REQUESTS_PER_CONNECTION; ++i) {
        const auto start{std::chrono::steady_clock::now()};
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) break;
        // Every answer ends with its 2-byte body "ok" after the header block.
        size_t end;
        while ((end = buffer.find("\r\n\r\nok")) == std::string::npos) {
            const ssize_t n{::recv(fd, chunk, sizeof(chunk), 0)};
            if (n <= 0) {
                ::close(fd);
                return;
            }
            buffer.append(chunk, static_cast<size_t>(n));
        }
        buffer.erase(0, end + 6);
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    ::close(fd);
}

void Measure(benchmark::State& state, uint16_t port)
{
    const int connections{static_cast<int>(state.range(0))};
    std::vector<double> all;
    for (auto _ : state) {
        std::vector<std::vector<double>> micros(connections);
        std::vector<std::thread> clients;
        for (int c{0}; c < connections; ++c) clients.emplace_back(RunClient, port, std::ref(micros[c]));
        for (auto& t : clients) t.join();
        for (const auto& m : micros) all.insert(all.end(), m.begin(), m.end());
    }
    std::sort(all.begin(), all.end());
    state.SetItemsProcessed(static_cast<int64_t>(all.size()));
    if (!all.empty()) {
        state.counters["p50_us"] = all[all.size() / 2];
        state.counters["p99_us"] = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    }
}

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
    Measure(state, port);
    InterruptHTTPServer();
    UnregisterHTTPHandler("/", true);
    StopHTTPServer();
    globalArgs.ResetAll();
}

// Reference: a bare libevent server answering from its general callback on the loop thread.
void HTTPServerLoopReplyReference(benchmark::State& state)
{
    event_base* base{event_base_new()};
    evhttp* http{evhttp_new(base)};
    evhttp_set_gencb(
        http, [](evhttp_request* req, void*) {
            evbuffer_add(evhttp_request_get_output_buffer(req), "ok", 2);
            evhttp_send_reply(req, HTTP_OK, nullptr, nullptr);
        },
        nullptr);
    evhttp_bound_socket* bound{evhttp_bind_socket_with_handle(http, "127.0.0.1", 0)};
    // As the node's server does, so both sides send small answers at once.
    const int one{1};
    ::setsockopt(evhttp_bound_socket_get_fd(bound), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    sockaddr_in sin{};
    socklen_t len{sizeof(sin)};
    ::getsockname(evhttp_bound_socket_get_fd(bound), reinterpret_cast<sockaddr*>(&sin), &len);
    std::thread loop{[base] { event_base_dispatch(base); }};
    Measure(state, ntohs(sin.sin_port));
    event_base_loopbreak(base);
    loop.join();
    evhttp_free(http);
    event_base_free(base);
}

} // namespace

BENCHMARK(HTTPServerWorkerReply)->Arg(1)->Arg(8)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(HTTPServerLoopReplyReference)->Arg(1)->Arg(8)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
