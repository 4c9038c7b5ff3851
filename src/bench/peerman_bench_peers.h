// Connections for the peer-manager benchmarks: the node's end of a socket pair in the node list,
// known to the peer manager and past the handshake; the far ends stay open for the pairs' life.
#ifndef ZELTAR_BENCH_PEERMAN_BENCH_PEERS_H
#define ZELTAR_BENCH_PEERMAN_BENCH_PEERS_H

#include <net_processing_impl.h>

#include <test/util/peerman_setup.h>
#include <tinyformat.h>

#include <memory>
#include <string>
#include <vector>

#include <sys/socket.h>

/** A connection whose every send completes: a benchmark then measures the sender, not a reader. */
class DiscardingSock : public Sock
{
public:
    using Sock::Sock;
    ssize_t Send(const void*, size_t len, int) const override { return static_cast<ssize_t>(len); }
};

struct BenchPeerSetup {
    ConnectionType type{ConnectionType::OUTBOUND_FULL_RELAY};
    /** Sends complete at once instead of filling the socket buffer. */
    bool discard_sends{false};
    NetPermissionFlags permissions{NetPermissionFlags::None};
    ServiceFlags ours{TEST_LOCAL_SERVICES};
};

class BenchPeers
{
public:
    explicit BenchPeers(PeerManagerSetup& setup) : m_setup{setup} {}

    /** A distinct address for the i-th peer of a benchmark. */
    static std::string Address(int i, int first_octet = 20) { return tinyformat::FormatToString("%d.0.%d.%d", first_octet, i / 250, i % 250 + 1); }

    /** Null when no socket pair could be made. */
    CNode* Add(const std::string& ip, const BenchPeerSetup& options = {})
    {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return nullptr;
        m_far_ends.push_back(std::make_unique<Sock>(fds[1]));
        std::shared_ptr<Sock> ours{options.discard_sends ? std::make_shared<DiscardingSock>(fds[0]) : std::make_shared<Sock>(fds[0])};
        CNode* node{m_setup.AddNode(options.type, ip, std::move(ours), options.permissions)};
        m_setup.m_peerman->InitializeNode(*node, options.ours);
        node->m_handshake_done = true;
        Peer& peer{*m_setup.m_peerman->GetPeerRef(node->GetId())};
        peer.m_version_sent = true;
        peer.m_remote_services = TEST_LOCAL_SERVICES;
        return node;
    }

private:
    PeerManagerSetup& m_setup;
    std::vector<std::unique_ptr<Sock>> m_far_ends;
};

#endif // ZELTAR_BENCH_PEERMAN_BENCH_PEERS_H
