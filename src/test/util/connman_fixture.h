// A connection manager for socket tests: regtest, a fresh data directory, net and
// privatebroadcast log lines captured, and nodes whose sockets are one end of a loopback TCP
// pair (the other end is the test's "peer"). Not started: tests drive the socket passes.
#ifndef ZELTAR_TEST_UTIL_CONNMAN_FIXTURE_H
#define ZELTAR_TEST_UTIL_CONNMAN_FIXTURE_H

#include <addrman.h>
#include <chainparams.h>
#include <common/args.h>
#include <logging.h>
#include <net_node.h>
#include <net_transport.h>
#include <netbase.h>
#include <netgroup.h>
#include <test/util/connman_socket_access.h>
#include <test/util/file_helpers.h>
#include <test/util/log_capture.h>
#include <test/util/tcp_pair.h>
#include <util/chaintype.h>
#include <util/fs.h>
#include <util/threadinterrupt.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

/** Counts finalisations; processes nothing. */
class FinalizeRecorder : public NetEventsInterface
{
public:
    virtual ~FinalizeRecorder() = default;
    void InitializeNode(const CNode&, ServiceFlags) override {}
    void FinalizeNode(const CNode& node) override
    {
        const std::lock_guard lock{m_mutex};
        ++m_finalized[node.GetId()];
    }
    bool HasAllDesirableServiceFlags(ServiceFlags) const override { return true; }
    bool ProcessMessages(CNode*, std::atomic<bool>&) override { return false; }
    bool SendMessages(CNode*) override { return true; }

    std::map<NodeId, int> Finalized() const
    {
        const std::lock_guard lock{m_mutex};
        return m_finalized;
    }

private:
    mutable std::mutex m_mutex;
    std::map<NodeId, int> m_finalized;
};

/** The bytes a v1 peer would write for one message. */
inline std::vector<uint8_t> V1Frame(const std::string& type, std::vector<unsigned char> payload)
{
    V1Transport transport{0};
    CSerializedNetMsg msg{std::move(payload), type};
    EXPECT_TRUE(transport.SetMessageToSend(msg));
    std::vector<uint8_t> out;
    while (true) {
        const auto& [bytes, more, msg_type]{transport.GetBytesToSend(false)};
        if (bytes.empty()) break;
        out.insert(out.end(), bytes.begin(), bytes.end());
        transport.MarkBytesSent(bytes.size());
    }
    return out;
}

/** Writes everything, waiting for room; a failure is a test failure. */
inline void WriteAll(const Sock& sock, std::span<const uint8_t> bytes)
{
    using namespace std::chrono_literals;
    while (!bytes.empty()) {
        const ssize_t n{sock.Send(bytes.data(), bytes.size(), MSG_NOSIGNAL)};
        if (n > 0) {
            bytes = bytes.subspan(static_cast<size_t>(n));
            continue;
        }
        ASSERT_TRUE(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) << errno;
        ASSERT_TRUE(sock.Wait(10s, Sock::SEND));
    }
}

/** Reads until n bytes came, the peer closed, or ten seconds passed. */
inline std::vector<uint8_t> ReadUpTo(const Sock& sock, size_t n)
{
    using namespace std::chrono_literals;
    std::vector<uint8_t> out;
    const auto deadline{std::chrono::steady_clock::now() + 10s};
    std::vector<uint8_t> buf(65'536);
    while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
        Sock::Event occurred{0};
        if (!sock.Wait(100ms, Sock::RECV, &occurred) || occurred == 0) continue;
        const ssize_t got{sock.Recv(buf.data(), std::min(buf.size(), n - out.size()), 0)};
        if (got <= 0) break;
        out.insert(out.end(), buf.begin(), buf.begin() + got);
    }
    return out;
}

class ConnmanSocketFixture : public ::testing::Test
{
protected:
    ConnmanSocketFixture()
    {
        SelectChainParams(ChainType::REGTEST);
        globalArgs.ForceSetOption("-datadir", fs::PathToUtf8String(m_dir.path()));
        globalArgs.ForceSetOption("-dnsseed", "0");
        globalArgs.ForgetCachedPaths();
        fs::create_directories(globalArgs.GetNetDataDir());
        GetLogger().EnableCategoryFlags(KXLog::NET | KXLog::PRIVATEBROADCAST);
        m_addrman = std::make_unique<AddrMan>(m_netgroup, true, 0);
        m_options.m_automatic_limit = 125;
        m_options.m_msgproc = &m_events;
        m_options.m_send_buffer_limit = 5'000'000;
        m_options.m_use_addrman_outgoing = false;
        m_connman = std::make_unique<CConnman>(1, 2, *m_addrman, m_netgroup, GetChainParams(), true, m_interrupt);
        m_connman->ApplyOptions(m_options);
    }
    ~ConnmanSocketFixture() override
    {
        m_connman.reset();
        GetLogger().DisableCategoryFlags(KXLog::NET | KXLog::PRIVATEBROADCAST);
    }

    /** A node on one end of a fresh loopback pair, in the list with one reference; the other end in peer. */
    CNode* AddTcpNode(ConnectionType type, const std::string& ip, bool v2, std::unique_ptr<Sock>& peer,
                      const std::string& dest = "", bool inbound_onion = false)
    {
        auto [ours, theirs]{LoopbackTcpPair()};
        peer = std::move(theirs);
        return AddNodeWithSocket(std::shared_ptr<Sock>{std::move(ours)}, type, ip, v2, dest, inbound_onion);
    }

    CNode* AddNodeWithSocket(std::shared_ptr<Sock> sock, ConnectionType type, const std::string& ip, bool v2,
                             const std::string& dest = "", bool inbound_onion = false)
    {
        CNetAddr addr;
        if (!addr.SetSpecial(ip)) addr = LookupNumeric(ip);
        CNodeOptions node_options;
        node_options.recv_flood_size = 5'000'000;
        node_options.use_v2transport = v2;
        auto* node{new CNode(m_connman->GetNewNodeId(), std::move(sock), CAddress{CService{addr, 8333}, NODE_NETWORK, 0}, 0, 0,
                             CService{}, dest, type, inbound_onion, 0, std::move(node_options))};
        node->AddRef();
        m_connman->AddNode(node);
        return node;
    }

    /** Socket passes until the condition holds (ten seconds at most). */
    bool PassUntil(const std::function<bool()>& done)
    {
        const auto deadline{std::chrono::steady_clock::now() + std::chrono::seconds{10}};
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            ConnmanSocketTestAccess::ServiceSockets(*m_connman);
        }
        return true;
    }

    static std::string Peer(const CNode* node) { return tinyformat::FormatToString("peer=%d", node->GetId()); }

    TempDir m_dir;
    LogCapture m_log;
    NetGroupManager m_netgroup{{}, {}};
    std::unique_ptr<AddrMan> m_addrman;
    FinalizeRecorder m_events;
    CConnman::Options m_options;
    std::shared_ptr<CThreadInterrupt> m_interrupt{std::make_shared<CThreadInterrupt>()};
    std::unique_ptr<CConnman> m_connman;
};

#endif // ZELTAR_TEST_UTIL_CONNMAN_FIXTURE_H
