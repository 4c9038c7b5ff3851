// Two connection managers, each with its own "net" and "msghand" threads, on the two ends of one
// loopback TCP connection: whole messages in order both ways, under concurrent pushes.
#include <net_node.h>

#include <crypto/common.h>
#include <hash.h>
#include <random.h>
#include <scheduler.h>
#include <test/util/connman_fixture.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Stream 0 runs in both directions; streams 1 to PUSHER_THREADS run only from a to b.
constexpr uint32_t MAIN_STREAM{0};
constexpr int MAIN_MESSAGES{1000};
constexpr int PUSHER_THREADS{8};
constexpr int PUSHER_MESSAGES{50};

/** Payload of one message of a stream: its stream and sequence number, then bytes derived from both. */
std::vector<unsigned char> Payload(uint32_t stream, uint32_t seq)
{
    std::array<unsigned char, 8> seed;
    WriteLE32(seed.data(), stream);
    WriteLE32(seed.data() + 4, seq);
    // The generator is seeded from stream and sequence number alone, so the receiver can rebuild
    // the expected bytes without sharing anything with the sender.
    FastRandomContext rng{Hash(seed)};
    size_t size;
    if (stream == MAIN_STREAM) {
        // Sizes spread over every order of magnitude up to 1 MB; the first message is the largest.
        size = seq == 0 ? 1'000'000 : 8 + rng.Below<size_t>(std::min<size_t>(size_t{1} << rng.Below(21), 1'000'000 - 8) + 1);
    } else {
        // Gives 8 to 65,543 bytes, so the two numbers at the front always fit.
        size = 8 + rng.Below<size_t>(65'536);
    }
    std::vector<unsigned char> payload(size);
    WriteLE32(payload.data(), stream);
    WriteLE32(payload.data() + 4, seq);
    rng.FillBytes(std::span{payload}.subspan(8));
    return payload;
}

/** On the message-handler thread: takes every message and checks it is the next one of its stream. */
class StreamChecker final : public NetEventsInterface
{
public:
    void InitializeNode(const CNode&, ServiceFlags) override {}
    void FinalizeNode(const CNode&) override {}
    bool HasAllDesirableServiceFlags(ServiceFlags) const override { return true; }
    bool ProcessMessages(CNode* pnode, std::atomic<bool>&) override
    {
        // Empties the node's queue in one call, which is why the function can return false for no
        // work left.
        while (auto polled{pnode->PollMessage()}) {
            const CNetMessage& msg{polled->first};
            const auto* bytes{reinterpret_cast<const unsigned char*>(msg.m_recv.data())};
            const std::lock_guard lock{m_mutex};
            // The stream and sequence number are read from the first 8 bytes, so a shorter message
            // is counted as an error before they are touched.
            if (msg.m_recv.size() < 8) {
                ++m_errors;
                continue;
            }
            const uint32_t stream{ReadLE32(bytes)};
            const uint32_t seq{ReadLE32(bytes + 4)};
            const std::vector<unsigned char> expected{Payload(stream, seq)};
            // The order of these tests matters: the stream is checked before it indexes m_next,
            // and the size before memcmp reads that many bytes. A message that fails does not
            // advance its stream, so a lost one also turns its successors into errors.
            if (stream > PUSHER_THREADS || seq != m_next[stream] || msg.m_recv.size() != expected.size() ||
                std::memcmp(bytes, expected.data(), expected.size()) != 0) {
                ++m_errors;
                continue;
            }
            ++m_next[stream];
            m_cv.notify_all();
        }
        return false;
    }
    bool SendMessages(CNode*) override { return true; }

    /** Waits until each stream got its count; false at the deadline. */
    bool WaitFor(const std::array<uint32_t, PUSHER_THREADS + 1>& counts)
    {
        std::unique_lock lock{m_mutex};
        // An error ends the wait as well, so a broken stream need not run to the deadline. The
        // counts must match exactly; a surplus message would leave the condition unmet.
        return m_cv.wait_for(lock, 120s, [&] { return m_next == counts || m_errors > 0; }) && m_errors == 0;
    }
    std::string State()
    {
        const std::lock_guard lock{m_mutex};
        std::string text{tinyformat::FormatToString("errors %d, next", m_errors)};
        for (uint32_t next : m_next) text += tinyformat::FormatToString(" %d", next);
        return text;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    // The sequence number expected next in each stream, which is also the number of good messages
    // received so far.
    std::array<uint32_t, PUSHER_THREADS + 1> m_next{};
    int m_errors{0};
};

// The parameter selects the transport: false for v1, true for v2.
class ConnmanLoopback : public ConnmanSocketFixture, public ::testing::WithParamInterface<bool>
{
};

TEST_P(ConnmanLoopback, MessagesArriveWholeAndInOrderBothWays)
{
    const bool v2{GetParam()};
    // The checkers are declared before the managers that point to them, so they are destroyed
    // after them.
    StreamChecker checker_a;
    StreamChecker checker_b;
    CScheduler scheduler;
    const auto make{[&](StreamChecker& checker) {
        CConnman::Options options{m_options};
        options.m_msgproc = &checker;
        options.m_peer_timeout = 3600s;
        return std::make_unique<CConnman>(1, 2, *m_addrman, m_netgroup, GetChainParams(), true, std::make_shared<CThreadInterrupt>());
    }};
    // One message handler per process: b runs its own, a only its "net" thread and a stand-in.
    auto a{make(checker_a)};
    auto b{make(checker_b)};
    CConnman::Options options_b{m_options};
    options_b.m_msgproc = &checker_b;
    options_b.m_peer_timeout = 3600s;
    ASSERT_TRUE(b->Start(scheduler, options_b));
    CConnman::Options options_a{options_b};
    options_a.m_msgproc = &checker_a;
    // Manager a gets its options without Start, so no message-handler thread of its own runs; the
    // drainer thread below takes that part.
    a->ApplyOptions(options_a);
    ConnmanSocketTestAccess::StartSocketThread(*a);

    auto [sock_a, sock_b]{LoopbackTcpPair()};
    const auto add{[&](CConnman& connman, std::unique_ptr<Sock> sock, ConnectionType type) {
        CNodeOptions node_options;
        // Leaves room for several of the largest messages, which are 1 MB each, before receiving
        // is paused.
        node_options.recv_flood_size = 5'000'000;
        node_options.use_v2transport = v2;
        auto* node{new CNode(connman.GetNewNodeId(), std::move(sock), CAddress{LookupNumeric("127.0.0.1", 8333), NODE_NETWORK, 0}, 0, 0,
                             CService{}, "", type, false, 0, std::move(node_options))};
        // No version messages are exchanged in this test, so the handshake is declared finished by
        // hand.
        node->m_handshake_done = true;
        // The reference is taken before AddNode, because the socket threads are already running
        // and can use the node as soon as it is listed.
        node->AddRef();
        connman.AddNode(node);
        return node;
    }};
    CNode* node_a{add(*a, std::move(sock_a), ConnectionType::OUTBOUND_FULL_RELAY)};
    CNode* node_b{add(*b, std::move(sock_b), ConnectionType::INBOUND)};
    std::atomic<bool> stop_draining{false};
    std::thread drainer{[&] {
        while (!stop_draining) {
            checker_a.ProcessMessages(node_a, stop_draining);
            std::this_thread::sleep_for(1ms);
        }
    }};

    // One thread per main stream and direction plus eight more from a, all pushing at once. Each
    // stream has a single pushing thread, so its order is fixed even though the streams mix
    // freely.
    std::vector<std::thread> pushers;
    pushers.emplace_back([&] {
        for (uint32_t seq{0}; seq < MAIN_MESSAGES; ++seq) a->PushMessage(node_a, CSerializedNetMsg{Payload(MAIN_STREAM, seq), NetMsgType::TX});
    });
    pushers.emplace_back([&] {
        for (uint32_t seq{0}; seq < MAIN_MESSAGES; ++seq) b->PushMessage(node_b, CSerializedNetMsg{Payload(MAIN_STREAM, seq), NetMsgType::TX});
    });
    for (uint32_t stream{1}; stream <= PUSHER_THREADS; ++stream) {
        // The stream number is captured by value, since the loop changes it while the thread runs.
        pushers.emplace_back([&, stream] {
            for (uint32_t seq{0}; seq < PUSHER_MESSAGES; ++seq) a->PushMessage(node_a, CSerializedNetMsg{Payload(stream, seq), NetMsgType::INV});
        });
    }
    for (std::thread& pusher : pushers) pusher.join();

    // In total b expects 1000 + 8 * 50 = 1400 messages, while a expects only the 1000 of the main
    // stream and zero for the others.
    std::array<uint32_t, PUSHER_THREADS + 1> to_b;
    to_b.fill(PUSHER_MESSAGES);
    to_b[MAIN_STREAM] = MAIN_MESSAGES;
    std::array<uint32_t, PUSHER_THREADS + 1> to_a{};
    to_a[MAIN_STREAM] = MAIN_MESSAGES;
    const auto state{[&] {
        return tinyformat::FormatToString("a sent %d recv %d, b sent %d recv %d, pause a %d/%d b %d/%d", node_a->m_send_bytes_total,
                                          node_a->m_recv_bytes_total, node_b->m_send_bytes_total, node_b->m_recv_bytes_total,
                                          node_a->m_pause_send.load(), node_a->m_pause_recv.load(), node_b->m_pause_send.load(),
                                          node_b->m_pause_recv.load());
    }};
    EXPECT_TRUE(checker_b.WaitFor(to_b)) << checker_b.State() << "; " << state();
    EXPECT_TRUE(checker_a.WaitFor(to_a)) << checker_a.State() << "; " << state();
    // Delivery alone would not show which transport carried the messages, so the type is checked
    // separately.
    EXPECT_EQ(node_a->m_transport->GetInfo().transport_type, v2 ? TransportProtocolType::V2 : TransportProtocolType::V1);
    EXPECT_FALSE(node_a->m_disconnect_requested);
    EXPECT_FALSE(node_b->m_disconnect_requested);
    // The drainer uses node_a and has to finish before StopNodes below gives the nodes up.
    stop_draining = true;
    drainer.join();

    // The threads are interrupted and joined before StopNodes, so none of them is still using a
    // node when it goes.
    for (CConnman* connman : {a.get(), b.get()}) {
        connman->InterruptThreads();
        connman->JoinThreads();
        connman->StopNodes();
    }
}

INSTANTIATE_TEST_SUITE_P(Transports, ConnmanLoopback, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& param_info) { return param_info.param ? "V2" : "V1"; });

} // namespace
