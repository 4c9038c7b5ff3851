// The fixture of the received-message tests of the peer manager: the serving fixture's stored chain
// and peers, made ready as the handshake leaves them (agreed version, download manager told), and
// messages handed to ProcessMessage as the message handler does. Test-only; one thread.
#ifndef ZELTAR_TEST_UTIL_PEERMAN_RECEIVED_FIXTURE_H
#define ZELTAR_TEST_UTIL_PEERMAN_RECEIVED_FIXTURE_H

#include <net_processing_impl.h>
#include <node/txdownloadman.h>
#include <protocol.h>
#include <streams.h>
#include <test/util/peerman_serving_fixture.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

class PeerManagerReceivedTest : public PeerManagerServingTest
{
protected:
    /** A peer past the handshake; `wtxid` is whether it negotiated relay by wtxid. */
    CNode* Ready(ConnectionType type, const std::string& ip, NetPermissionFlags permissions = NetPermissionFlags::None,
                 ServiceFlags ours = TEST_LOCAL_SERVICES, bool wtxid = true)
    {
        CNode* node{Serving(type, ip, ours, permissions)};
        m_socket_of[node->GetId()] = m_peer_socks.size() - 1;
        node->m_version = PROTOCOL_VERSION;
        node->m_common_version = PROTOCOL_VERSION;
        Peer& peer{PeerOf(node)};
        if (wtxid) {
            peer.m_uses_wtxid = true;
            ++peerman().m_wtxid_relay_peers;
        }
        if (type != ConnectionType::BLOCK_RELAY && type != ConnectionType::FEELER) m_setup->StartTxRelay(node->GetId());
        const std::lock_guard lock{peerman().m_tx_download_mutex};
        peerman().m_txdownload.ConnectedPeer(node->GetId(), node::TxDownloadConnectionInfo{
                                                                .m_preferred = !node->IsInboundConn(),
                                                                .m_relay_permissions = node->HasPermission(NetPermissionFlags::Relay),
                                                                .m_wtxid_relay = wtxid});
        return node;
    }

    /** The message with the arguments' serialisations as its payload, handled as the message handler would. */
    template <typename... Args>
    void Receive(CNode* node, const std::string& type, const Args&... args)
    {
        DataStream payload{Bytes(args...)};
        peerman().ProcessMessage(PeerOf(node), *node, type, payload, Now(), m_interrupt);
    }

    /** A "getblocks" or "getheaders" body. */
    void ReceiveLocator(CNode* node, const std::string& type, const std::vector<uint256>& locator, const uint256& stop = {})
    {
        Receive(node, type, int32_t{PROTOCOL_VERSION}, locator, stop);
    }

    std::chrono::microseconds Now() const
    {
        return std::chrono::duration_cast<std::chrono::microseconds>(NodeClock::now().time_since_epoch());
    }

    /** The next message the node sent this peer, which must come. */
    V1Message NextTo(const CNode* node) { return Next(m_socket_of.at(node->GetId())); }

    bool Discouraged(const CNode* node)
    {
        Peer& peer{PeerOf(node)};
        const std::lock_guard lock{peer.m_misbehaviour_mutex};
        return peer.m_discourage_pending;
    }

    void LeaveInitialDownload()
    {
        const std::lock_guard lock{cs_main};
        m_setup->m_chain.chain.chainman().UpdateIBDStatus();
        ASSERT_FALSE(m_setup->m_chain.chain.chainman().IsInitialBlockDownload());
    }

    std::map<NodeId, size_t> m_socket_of;
};

#endif // ZELTAR_TEST_UTIL_PEERMAN_RECEIVED_FIXTURE_H
