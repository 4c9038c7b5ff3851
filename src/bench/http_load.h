// Keep-alive load on a local HTTP server for the server benchmarks: each client thread sends one
// request text over its own connection again and again and times every round trip; and the bare
// libevent server (answering "ok" from its loop thread) that the node's servers are measured against.
#ifndef ZELTAR_BENCH_HTTP_LOAD_H
#define ZELTAR_BENCH_HTTP_LOAD_H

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
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

/** What one client sends and how it knows an answer has fully arrived. */
struct HttpRound {
    std::string request;
    /** The last bytes of every answer. */
    std::string answer_end;
    int rounds{2000};
};

/** A TCP connection to 127.0.0.1:port without Nagle's delay, or -1. */
inline int ConnectLoopbackNoDelay(uint16_t port)
{
    const int fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    const int one{1};
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &sin.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

/** One keep-alive connection sending round.request round.rounds times; appends each round's microseconds. */
inline void RunHttpClient(uint16_t port, const HttpRound& round, std::vector<double>& micros)
{
    const int fd{ConnectLoopbackNoDelay(port)};
    if (fd < 0) return;
    std::string buffer;
    char chunk[16384];
    for (int i{0}; i < round.rounds; ++i) {
        const auto start{std::chrono::steady_clock::now()};
        if (::send(fd, round.request.data(), round.request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(round.request.size())) break;
        size_t end;
        while ((end = buffer.find(round.answer_end)) == std::string::npos) {
            const ssize_t n{::recv(fd, chunk, sizeof(chunk), 0)};
            if (n <= 0) {
                ::close(fd);
                return;
            }
            buffer.append(chunk, static_cast<size_t>(n));
        }
        buffer.erase(0, end + round.answer_end.size());
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    ::close(fd);
}

/**
 * state.range(0) clients at once per iteration; items are answered requests, with the p50_us and
 * p99_us counters. Returns answered requests per second of wall time.
 */
inline double MeasureHttpLoad(benchmark::State& state, uint16_t port, const HttpRound& round)
{
    const int connections{static_cast<int>(state.range(0))};
    std::vector<double> all;
    double seconds{0};
    for (auto _ : state) {
        const auto start{std::chrono::steady_clock::now()};
        std::vector<std::vector<double>> micros(connections);
        std::vector<std::thread> clients;
        for (int c{0}; c < connections; ++c) clients.emplace_back(RunHttpClient, port, std::cref(round), std::ref(micros[c]));
        for (auto& t : clients) t.join();
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        for (const auto& m : micros) all.insert(all.end(), m.begin(), m.end());
    }
    std::sort(all.begin(), all.end());
    state.SetItemsProcessed(static_cast<int64_t>(all.size()));
    if (all.empty()) return 0;
    state.counters["p50_us"] = all[all.size() / 2];
    state.counters["p99_us"] = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    return seconds > 0 ? static_cast<double>(all.size()) / seconds : 0;
}

/** A bare libevent server answering "ok" from its general callback on the loop thread; returns requests per second. */
inline double MeasureLoopReplyReference(benchmark::State& state)
{
    // The loop is stopped from this thread, which needs libevent's locking on.
    evthread_use_pthreads();
    event_base* base{event_base_new()};
    evhttp* http{evhttp_new(base)};
    evhttp_set_gencb(
        http, [](evhttp_request* req, void*) {
            evbuffer_add(evhttp_request_get_output_buffer(req), "ok", 2);
            evhttp_send_reply(req, 200, nullptr, nullptr);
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
    // Every answer ends with its 2-byte body "ok" after the header block.
    const double rate{MeasureHttpLoad(state, ntohs(sin.sin_port), HttpRound{"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "\r\n\r\nok"})};
    event_base_loopbreak(base);
    loop.join();
    evhttp_free(http);
    event_base_free(base);
    return rate;
}

#endif // ZELTAR_BENCH_HTTP_LOAD_H
