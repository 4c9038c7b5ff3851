// Two connection managers on the two ends of one loopback TCP connection, each with its "net"
// thread: 32-byte messages one way and as ping-pong, 1 MB messages one way, with v1 and v2; for
// comparison plain loopback send/recv of 1 MB and one SHA-256 or AEAD pass over 1 MB. The
// receiving manager runs its message handler; the sending one (a process has only one message
// handler) is drained by the benchmark thread.
#include <net_node.h>

#include <addrman.h>
#include <bench/signing_context.h>
#include <chainparams.h>
#include <common/args.h>
#include <crypto/chacha20poly1305.h>
#include <crypto/sha256.h>
#include <netbase.h>
#include <netgroup.h>
#include <scheduler.h>
#include <test/util/connman_socket_access.h>
#include <util/chaintype.h>
#include <util/fs.h>
#include <util/sock.h>
#include <util/threadinterrupt.h>

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;

/** Both ends of a fresh loopback TCP connection, non-blocking. */
std::pair<std::unique_ptr<Sock>, std::unique_ptr<Sock>> TcpPair()
{
    // The port in addr starts as zero, so the kernel picks a free one at Bind; GetSockName then
    // reads it back for the client to connect to.
    auto listener{CreateSockOS(AF_INET, SOCK_STREAM, IPPROTO_TCP)};
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len{sizeof(addr)};
    listener->Bind(reinterpret_cast<sockaddr*>(&addr), len);
    listener->Listen(1);
    listener->GetSockName(reinterpret_cast<sockaddr*>(&addr), &len);
    auto client{CreateSockOS(AF_INET, SOCK_STREAM, IPPROTO_TCP)};
    // A non-blocking connect usually returns while still in progress. The two waits settle it: a
    // readable listener has a connection to accept, and a writable client has finished connecting.
    // Each wait is limited to ten seconds.
    client->Connect(reinterpret_cast<sockaddr*>(&addr), len);
    listener->Wait(10s, Sock::RECV);
    client->Wait(10s, Sock::SEND);
    // The connecting end comes first and the accepted end second; callers rely on this order. The
    // listener closes on return, which leaves the established connection untouched.
    return {std::move(client), listener->Accept(nullptr, nullptr)};
}

/** Counts what arrives and, when asked, answers every message with a copy. */
class CountingEvents final : public NetEventsInterface
{
public:
    void InitializeNode(const CNode&, ServiceFlags) override {}
    void FinalizeNode(const CNode&) override {}
    bool HasAllDesirableServiceFlags(ServiceFlags) const override { return true; }
    bool ProcessMessages(CNode* pnode, std::atomic<bool>&) override
    {
        // Empties the node's queue in one call, so a single wake-up may count many messages.
        while (auto polled{pnode->PollMessage()}) {
            if (m_echo) {
                const auto* bytes{reinterpret_cast<const unsigned char*>(polled->first.m_recv.data())};
                // The reply is queued before the message is counted, and always goes out as a
                // pong, whatever type came in.
                m_connman->PushMessage(pnode, CSerializedNetMsg{{bytes, bytes + polled->first.m_recv.size()}, NetMsgType::PONG});
            }
            // Pairs with the acquire load in WaitReceived, which runs on the benchmark thread.
            m_received.fetch_add(1, std::memory_order_release);
        }
        // Tells the message handler that nothing is left to do for this node, so it may sleep
        // until new data arrives.
        return false;
    }
    bool SendMessages(CNode*) override { return true; }

    std::atomic<uint64_t> m_received{0};
    // This flag and the pointer below are plain members read by the handler thread, so they must
    // be set before that thread starts and left alone afterwards.
    bool m_echo{false};
    CConnman* m_connman{nullptr};
};

struct LoopbackManagers {
    // The process id keeps benchmarks running side by side out of each other's directory.
    const fs::path dir{std::filesystem::temp_directory_path() / ("zeltar_bench_sockethandler_" + std::to_string(::getpid()))};
    NetGroupManager netgroup{{}, {}};
    AddrMan addrman{netgroup, true, 0};
    CountingEvents events_a;
    CountingEvents events_b;
    CScheduler scheduler;
    // Both managers are declared after the address manager, event sinks and scheduler they use, so
    // those outlive them.
    std::unique_ptr<CConnman> a;
    std::unique_ptr<CConnman> b;
    CNode* node_a{nullptr};
    CNode* node_b{nullptr};

    LoopbackManagers(bool v2, bool echo)
    {
        // The v2 key exchange signs nothing, but it does use the signing context.
        EnsureSigningContext();
        SelectChainParams(ChainType::REGTEST);
        // Clears what an earlier process with the same id may have left behind; a missing
        // directory is no error.
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        globalArgs.ForceSetOption("-datadir", fs::PathToUtf8String(dir));
        globalArgs.ForceSetOption("-dnsseed", "0");
        // Without this, a data directory path cached earlier would be used in place of the new
        // one.
        globalArgs.ForgetCachedPaths();
        CConnman::Options options;
        options.m_automatic_limit = 125;
        options.m_use_addrman_outgoing = false;
        options.m_send_buffer_limit = 5'000'000;
        // Long enough that no peer is dropped for inactivity during a run.
        options.m_peer_timeout = 3600s;
        a = std::make_unique<CConnman>(1, 2, addrman, netgroup, GetChainParams(), true, std::make_shared<CThreadInterrupt>());
        b = std::make_unique<CConnman>(3, 4, addrman, netgroup, GetChainParams(), true, std::make_shared<CThreadInterrupt>());
        events_b.m_echo = echo;
        events_b.m_connman = b.get();
        options.m_msgproc = &events_a;
        a->ApplyOptions(options);
        // Manager a gets just its options and the socket thread. Its incoming messages therefore
        // stay in node_a's queue until the benchmark thread polls them.
        ConnmanSocketTestAccess::StartSocketThread(*a);
        options.m_msgproc = &events_b;
        // The full start, message handler included, so events_b has to be completely configured by
        // now.
        b->Start(scheduler, options);

        auto [sock_a, sock_b]{TcpPair()};
        // The outbound end opens the v2 key exchange and the inbound end answers it, so the two
        // need opposite directions and the same v2 setting.
        node_a = Add(*a, std::move(sock_a), ConnectionType::OUTBOUND_FULL_RELAY, v2);
        node_b = Add(*b, std::move(sock_b), ConnectionType::INBOUND, v2);
    }
    ~LoopbackManagers()
    {
        // Threads are interrupted and joined before the nodes are stopped, so no thread can still
        // be using a node as it is torn down.
        for (CConnman* connman : {a.get(), b.get()}) {
            connman->InterruptThreads();
            connman->JoinThreads();
            connman->StopNodes();
        }
        // The managers go before the directory is removed, so nothing they do while being
        // destroyed finds it missing.
        a.reset();
        b.reset();
        std::filesystem::remove_all(dir);
    }

    static CNode* Add(CConnman& connman, std::unique_ptr<Sock> sock, ConnectionType type, bool v2)
    {
        CNodeOptions node_options;
        // Room for five of the 1 MB messages, fewer than the 16 of one batch, so the receiving
        // handler has to keep draining while a batch is under way.
        node_options.recv_flood_size = 5'000'000;
        node_options.use_v2transport = v2;
        // The address given here is a label for the node; the socket is already connected and
        // nothing is dialled.
        auto* node{new CNode(connman.GetNewNodeId(), std::move(sock), CAddress{LookupNumeric("127.0.0.1", 8333), NODE_NETWORK, 0}, 0, 0,
                             CService{}, "", type, false, 0, std::move(node_options))};
        // There is no version handshake, so the node is marked as past it. This and the extra
        // reference come before AddNode, which makes the node visible to the running socket
        // thread.
        node->m_handshake_done = true;
        node->AddRef();
        connman.AddNode(node);
        return node;
    }

    // The target is a running total since construction, not a count for one batch. Yields in a
    // loop and returns only once the total is reached.
    void WaitReceived(uint64_t target) const
    {
        while (events_b.m_received.load(std::memory_order_acquire) < target) std::this_thread::yield();
    }
};

void OneWay(benchmark::State& state, bool v2, size_t size, size_t batch)
{
    LoopbackManagers managers{v2, /*echo=*/false};
    const std::vector<unsigned char> payload(size, 0x5a);
    uint64_t sent{0};
    // The v2 handshake is not part of the figure.
    managers.a->PushMessage(managers.node_a, CSerializedNetMsg{payload, NetMsgType::TX});
    // The warm-up message counts too: sent becomes 1 here, so the first batch of 1,000 waits for
    // 1,001.
    managers.WaitReceived(++sent);
    for (auto _ : state) {
        // Every message is built from a new copy of the payload, and that copying is timed along
        // with the transfer.
        for (size_t i{0}; i < batch; ++i) managers.a->PushMessage(managers.node_a, CSerializedNetMsg{payload, NetMsgType::TX});
        sent += batch;
        managers.WaitReceived(sent);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * batch));
    // Payload bytes only, without message headers or encryption overhead: 16 messages of 1 MB
    // count as 16,000,000 per iteration.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * batch * size));
}

void PingPong(benchmark::State& state, bool v2)
{
    LoopbackManagers managers{v2, /*echo=*/true};
    const std::vector<unsigned char> payload(32, 0x5a);
    // Only one message is in flight at a time, so whatever node_a receives is the answer to the
    // ping just sent. The benchmark thread polls for it itself because manager a runs no message
    // handler.
    const auto round_trip{[&] {
        managers.a->PushMessage(managers.node_a, CSerializedNetMsg{payload, NetMsgType::PING});
        while (!managers.node_a->PollMessage()) std::this_thread::yield();
    }};
    // One untimed exchange, which completes the v2 handshake before measuring begins.
    round_trip();
    for (auto _ : state) round_trip();
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// The reported time covers a whole batch: 1,000 messages or 32,000 bytes for the small size, 16
// messages or 16 MB for the large one.
void OneWay32V1(benchmark::State& state) { OneWay(state, false, 32, 1000); }
void OneWay32V2(benchmark::State& state) { OneWay(state, true, 32, 1000); }
void PingPong32V1(benchmark::State& state) { PingPong(state, false); }
void PingPong32V2(benchmark::State& state) { PingPong(state, true); }
void OneWay1MBV1(benchmark::State& state) { OneWay(state, false, 1'000'000, 16); }
void OneWay1MBV2(benchmark::State& state) { OneWay(state, true, 1'000'000, 16); }

/** The same 1 MB chunks through plain blocking send and recv, one thread each way. */
void OneWay1MBRawLoopback(benchmark::State& state)
{
    constexpr size_t SIZE{1'000'000};
    constexpr size_t BATCH{16};
    auto [writer_sock, reader_sock]{TcpPair()};
    std::atomic<uint64_t> received{0};
    std::atomic<bool> stop{false};
    // The thread borrows the socket through a raw pointer, which stays valid because the thread is
    // joined before reader_sock goes out of scope.
    std::thread reader{[&, sock = reader_sock.get()] {
        std::vector<uint8_t> buffer(65'536);
        while (!stop) {
            const ssize_t n{sock->Recv(buffer.data(), buffer.size(), 0)};
            if (n > 0) {
                received.fetch_add(static_cast<uint64_t>(n), std::memory_order_release);
            } else {
                // Reached when nothing can be read yet. The 10 ms limit also bounds how long the
                // thread takes to notice the stop flag.
                sock->Wait(10ms, Sock::RECV);
            }
        }
    }};
    const std::vector<uint8_t> chunk(SIZE, 0x5a);
    uint64_t sent{0};
    for (auto _ : state) {
        for (size_t i{0}; i < BATCH; ++i) {
            size_t offset{0};
            while (offset < SIZE) {
                // A send may take only part of the chunk: if 400,000 bytes are accepted, the next
                // call offers the remaining 600,000. MSG_NOSIGNAL turns a closed connection into
                // an error return instead of a signal that ends the process.
                const ssize_t n{writer_sock->Send(chunk.data() + offset, SIZE - offset, MSG_NOSIGNAL)};
                if (n > 0) {
                    offset += static_cast<size_t>(n);
                } else {
                    writer_sock->Wait(10ms, Sock::SEND);
                }
            }
        }
        // Progress is counted in bytes, since a TCP stream keeps no chunk boundaries; one
        // iteration adds 16,000,000.
        sent += SIZE * BATCH;
        while (received.load(std::memory_order_acquire) < sent) std::this_thread::yield();
    }
    // The flag has to be set before the join, as the reader leaves its loop on nothing else.
    stop = true;
    reader.join();
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * BATCH));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * BATCH * SIZE));
}

/** The references for the 1 MB rows: what one pass over the same bytes costs the receiving side of
 *  each protocol (v1 checks a SHA-256 checksum, v2 opens an AEAD packet). */
void OneWay1MBSha256Reference(benchmark::State& state)
{
    constexpr size_t SIZE{1'000'000};
    constexpr size_t BATCH{16};
    const std::vector<unsigned char> payload(SIZE, 0x5a);
    unsigned char digest[CSHA256::OUTPUT_SIZE];
    for (auto _ : state) {
        // A fresh hasher per chunk gives 16 separate digests, as 16 messages would need, rather
        // than one over 16 MB.
        for (size_t i{0}; i < BATCH; ++i) CSHA256{}.Write(payload.data(), payload.size()).Finalize(digest);
        benchmark::DoNotOptimize(digest);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * BATCH));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * BATCH * SIZE));
}

void OneWay1MBAeadReference(benchmark::State& state)
{
    constexpr size_t SIZE{1'000'000};
    constexpr size_t BATCH{16};
    const std::array<std::byte, 32> key{std::byte{0x11}};
    // The key is replaced after every 224 packets, that is every 14 iterations of 16, so the cost
    // of rekeying is part of the figure.
    ForwardSecureChaCha20Poly1305 sealer{key, 224};
    const std::vector<std::byte> plain(SIZE, std::byte{0x5a});
    // The sealed packet is longer than its contents by a fixed amount, and the output must have
    // exactly that size.
    std::vector<std::byte> sealed(SIZE + ForwardSecureChaCha20Poly1305::EXPANSION);
    for (auto _ : state) {
        // Sealing stands in for opening: both run the cipher and the authenticator over the same
        // bytes, and sealing can be repeated without preparing a matching sequence of packets.
        for (size_t i{0}; i < BATCH; ++i) sealer.Encrypt(plain, {}, {}, sealed);
        benchmark::DoNotOptimize(sealed.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * BATCH));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * BATCH * SIZE));
}

// Wall-clock time, because much of the work happens on the managers' own threads, which the CPU
// time of the benchmark thread would leave out.
BENCHMARK(OneWay32V1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(OneWay32V2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(PingPong32V1)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(PingPong32V2)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(OneWay1MBV1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(OneWay1MBV2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(OneWay1MBRawLoopback)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(OneWay1MBSha256Reference)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(OneWay1MBAeadReference)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
