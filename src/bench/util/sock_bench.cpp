// Socket waits and line reads against the bare system calls they are built on, measured in the
// benchmark thread's CPU time (kernel time included) over socket pairs and loopback TCP.
#include <util/sock.h>

#include <bench/cpu_ratio.h>

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {
/** Idle socket pairs of which exactly one has a byte waiting on its local end. */
struct IdleSockets {
    std::vector<std::shared_ptr<const Sock>> locals;
    // Kept so that the far ends stay open: a closed one would make its local end report a hang-up
    // and count as ready.
    std::vector<std::unique_ptr<Sock>> peers;
    std::vector<pollfd> pfds;
    Sock::EventsPerSock events;
};

// Raises the soft limit alone, and only as far as the hard limit allows; a limit that is already
// high enough is left as it is.
bool RaiseDescriptorLimit(rlim_t needed)
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    if (limit.rlim_cur >= needed) return true;
    if (limit.rlim_max < needed) return false;
    limit.rlim_cur = needed;
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

/** Built once per size and kept, so both rows of a size poll the very same descriptors. */
const IdleSockets* GetIdleSockets(size_t count)
{
    // Callers hold on to the returned pointer. When the vector grows, only the owning pointers
    // move, so the sets themselves stay where they are.
    static std::vector<std::unique_ptr<IdleSockets>> built;
    for (const auto& s : built) {
        if (s->locals.size() == count) return s.get();
    }
    // A pair takes two descriptors, and 256 are added on top: 1,000 pairs ask for a limit of
    // 2,256.
    if (!RaiseDescriptorLimit(2 * count + 256)) return nullptr;
    auto s{std::make_unique<IdleSockets>()};
    for (size_t i{0}; i < count; ++i) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) return nullptr;
        s->locals.push_back(std::make_shared<const Sock>(fds[0]));
        s->peers.push_back(std::make_unique<Sock>(fds[1]));
        s->pfds.push_back(pollfd{.fd = fds[0], .events = POLLIN, .revents = 0});
        s->events.emplace(s->locals.back(), Sock::Events{Sock::RECV});
    }
    const char ready{'!'};
    // One byte makes the middle socket readable, index 62 of 125 or 500 of 1,000. Nothing here
    // reads it, so each later wait finds the same socket ready.
    if (s->peers[count / 2]->Send(&ready, 1, 0) != 1) return nullptr;
    // Stored only once complete, so a set that failed half way is never handed out.
    built.push_back(std::move(s));
    return built.back().get();
}

// Gives keys such as poll/125. Both rows must build them from the same count, or the ratio finds
// no partner.
std::string WaitKey(const char* row, int64_t count) { return std::string{row} + "/" + std::to_string(count); }

// The yardstick first: a bare poll over a ready-made array of the same descriptors ...
void SockBarePollIdleSockets(benchmark::State& state)
{
    const IdleSockets* sockets{GetIdleSockets(static_cast<size_t>(state.range(0)))};
    if (sockets == nullptr) return state.SkipWithError("cannot open enough descriptors");
    // poll writes revents into the array, so the row works on a copy of the shared set.
    std::vector<pollfd> pfds{sockets->pfds};
    CpuRowTimer timer{state};
    for (auto _ : state) {
        // With a timeout of 0, poll returns at once with the number of ready descriptors.
        if (::poll(pfds.data(), pfds.size(), 0) != 1) return state.SkipWithError("poll did not see the one ready socket");
    }
    state.counters["us_per_call"] = timer.Finish(WaitKey("poll", state.range(0)), 1) / 1000;
}
BENCHMARK(SockBarePollIdleSockets)->Arg(125)->Arg(1000);

// ... then WaitMany over the same sockets, with its map walk, array and event translation.
void SockWaitManyIdleSockets(benchmark::State& state)
{
    const IdleSockets* sockets{GetIdleSockets(static_cast<size_t>(state.range(0)))};
    if (sockets == nullptr) return state.SkipWithError("cannot open enough descriptors");
    Sock::EventsPerSock events{sockets->events};
    const Sock& any{*sockets->locals.front()};
    CpuRowTimer timer{state};
    for (auto _ : state) {
        if (!any.WaitMany(0ms, events)) return state.SkipWithError("WaitMany failed");
    }
    const double best{timer.Finish(WaitKey("waitmany", state.range(0)), 1)};
    state.counters["us_per_call"] = best / 1000;
    // The ratio appears only if the bare row of the same size has already left a result, so that
    // row has to run first.
    if (const double bare{BestNsPerItem(WaitKey("poll", state.range(0)))}; bare > 0) state.counters["x_bare_poll"] = best / bare;
    // Looks at what the last call left in the map, after the timer has finished, so the check adds
    // nothing to the figures.
    size_t ready{0};
    for (const auto& [sock, ev] : events) ready += ev.occurred == Sock::RECV ? 1 : 0;
    if (ready != 1) state.SkipWithError("WaitMany did not report exactly the one ready socket");
}
BENCHMARK(SockWaitManyIdleSockets)->Arg(125)->Arg(1000);

constexpr size_t LINES{10'000};
constexpr size_t LINE_BYTES{100};

// Empty pointers mark a failed setup; callers test the client.
struct TcpConnection {
    std::unique_ptr<Sock> client;
    std::unique_ptr<Sock> server;
};

TcpConnection ConnectOverLoopback()
{
    auto listener{CreateSockOS(AF_INET, SOCK_STREAM, IPPROTO_TCP)};
    // The port stays 0, so the kernel picks a free one. GetSockName then writes the real address
    // back into addr, where the connect below finds it.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len{sizeof(addr)};
    if (!listener || listener->Bind(reinterpret_cast<sockaddr*>(&addr), len) != 0 || listener->Listen(1) != 0 ||
        listener->GetSockName(reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        return {};
    }
    auto client{CreateSockOS(AF_INET, SOCK_STREAM, IPPROTO_TCP)};
    // A non-blocking connect may report EINPROGRESS; the wait for SEND below lets it complete.
    if (!client || (client->Connect(reinterpret_cast<sockaddr*>(&addr), len) != 0 && errno != EINPROGRESS)) return {};
    // The connection must have reached the listener's queue before Accept can take it.
    if (!listener->Wait(10s, Sock::RECV)) return {};
    auto server{listener->Accept(nullptr, nullptr)};
    if (!server || !client->Wait(10s, Sock::SEND)) return {};
    return {std::move(client), std::move(server)};
}

/** Ten thousand lines of 99 letters and a line feed. */
const std::string& LineText()
{
    static const std::string text{[] {
        std::string line(LINE_BYTES - 1, 'x');
        line += '\n';
        std::string all;
        for (size_t i{0}; i < LINES; ++i) all += line;
        return all;
    }()};
    return text;
}

/** Runs one pass of a reader while another thread writes all the lines; false on any failure. */
template <typename Reader>
bool ReadLinesOverLoopback(const TcpConnection& connection, Reader&& read_lines)
{
    // A plain bool is enough: the writer sets it before it ends, and it is read only after the
    // join.
    bool sent{true};
    std::thread writer{[&] {
        CThreadInterrupt never;
        // An exception leaving the thread function would end the program, so a failed send is
        // passed on as a flag.
        try {
            connection.server->SendComplete(std::span<const char>{LineText()}, 60s, never);
        } catch (const std::runtime_error&) {
            sent = false;
        }
    }};
    // The reader runs in the calling thread, whose CPU time is the one measured, so the writer's
    // own work stays out of the figures.
    const bool read{read_lines()};
    writer.join();
    return sent && read;
}

// The yardstick first: a reader that takes one byte per recv and waits when none is there ...
void SockLinesOneBytePerRecv(benchmark::State& state)
{
    // One connection serves all passes, so a pass has to read all 1,000,000 bytes sent to it;
    // leftovers would be met by the next pass.
    const TcpConnection connection{ConnectOverLoopback()};
    if (!connection.client) return state.SkipWithError("no loopback connection");
    const Sock& reader{*connection.client};
    CpuRowTimer timer{state};
    for (auto _ : state) {
        const bool ok{ReadLinesOverLoopback(connection, [&] {
            size_t lines{0};
            std::string line;
            while (lines < LINES) {
                char c;
                // A result of 0 means the peer has closed and fails the pass. EAGAIN and EINTR
                // lead to a wait and another try; any other error fails.
                const ssize_t n{reader.Recv(&c, 1, 0)};
                if (n == 1) {
                    if (c == '\n') {
                        ++lines;
                        benchmark::DoNotOptimize(line);
                        line.clear();
                    } else {
                        line += c;
                    }
                } else if (n == 0 || (errno != EAGAIN && errno != EINTR) || !reader.Wait(MAX_WAIT_FOR_IO, Sock::RECV)) {
                    return false;
                }
            }
            return true;
        })};
        if (!ok) return state.SkipWithError("byte reader failed");
    }
    // The time is divided by the lines of a pass, so best is nanoseconds per line: 500 would give
    // 2,000,000 lines per second.
    const double best{timer.Finish("bytewise", LINES)};
    state.counters["lines_per_s"] = 1e9 / best;
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * LINES));
}
BENCHMARK(SockLinesOneBytePerRecv)->Unit(benchmark::kMillisecond);

// ... then RecvUntilTerminator, which peeks up to 512 bytes and takes a line in one read.
void SockRecvUntilTerminatorLines(benchmark::State& state)
{
    const TcpConnection connection{ConnectOverLoopback()};
    if (!connection.client) return state.SkipWithError("no loopback connection");
    const Sock& reader{*connection.client};
    CThreadInterrupt interrupt;
    CpuRowTimer timer{state};
    for (auto _ : state) {
        const bool ok{ReadLinesOverLoopback(connection, [&] {
            // An exception that escaped from here would unwind past the writer thread before its
            // join, which ends the program.
            try {
                for (size_t i{0}; i < LINES; ++i) {
                    // The terminator is not part of the result, so a line has 99 characters, far
                    // below the limit of 4096.
                    if (reader.RecvUntilTerminator('\n', 60s, interrupt, 4096).size() != LINE_BYTES - 1) return false;
                }
            } catch (const std::runtime_error&) {
                return false;
            }
            return true;
        })};
        if (!ok) return state.SkipWithError("line reader failed");
    }
    const double best{timer.Finish("lines", LINES)};
    state.counters["lines_per_s"] = 1e9 / best;
    // The other way up from x_bare_poll: a value above 1 means that this row is the faster one.
    if (const double bytewise{BestNsPerItem("bytewise")}; bytewise > 0) state.counters["x_faster_than_bytewise"] = bytewise / best;
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * LINES));
}
BENCHMARK(SockRecvUntilTerminatorLines)->Unit(benchmark::kMillisecond);
} // namespace
