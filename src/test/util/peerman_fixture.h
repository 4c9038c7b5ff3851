// The peer manager test fixture: a PeerManagerSetup, nodes over loopback TCP, the log captured
// with the net category on. Test-only; one thread at a time.
#ifndef ZELTAR_TEST_UTIL_PEERMAN_FIXTURE_H
#define ZELTAR_TEST_UTIL_PEERMAN_FIXTURE_H

#include <logging.h>
#include <net_processing_impl.h>
#include <test/util/log_capture.h>
#include <test/util/peerman_setup.h>
#include <test/util/tcp_pair.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

/** Distinct transactions spending made-up coins. */
inline CTransactionRef NumberedTx(uint32_t n)
{
    CMutableTransaction tx;
    // Each n spends a different output of one made-up txid, so transactions with different n do
    // not conflict, while the same n gives an identical transaction.
    tx.vin.emplace_back(COutPoint{Txid::FromUint256(TaggedHash(1)), n});
    tx.vout.emplace_back(1000, CScript{} << OP_TRUE);
    tx.nLockTime = n;
    return MakeTransactionRef(std::move(tx));
}

class PeerManagerTest : public ::testing::Test
{
protected:
    PeerManagerTest() { Reset({}); }

    void Reset(const PeerManagerOptions& opts, bool with_banman = false)
    {
        // The old setup is destroyed before the new one is built; assigning alone would have both
        // alive at once. References obtained through the old peerman() end here, but m_peer_socks
        // keeps its earlier entries, so positions in it continue across a reset.
        m_setup.reset();
        m_setup = std::make_unique<PeerManagerSetup>(opts, with_banman);
    }

    PeerManagerImpl& peerman() { return *m_setup->m_peerman; }

    /** A node over loopback in the node list, not yet initialised. */
    CNode* AddNode(ConnectionType type, const std::string& ip, NetPermissionFlags permissions = NetPermissionFlags::None)
    {
        auto [ours, theirs]{LoopbackTcpPair()};
        // Holding the far end keeps the connection open. It is appended at each call, so the
        // newest node's peer is at the back.
        m_peer_socks.push_back(std::move(theirs));
        return m_setup->AddNode(type, ip, std::shared_ptr<Sock>{std::move(ours)}, permissions);
    }

    // Takes the whole address, services included, and like the overload above leaves
    // InitializeNode to the caller.
    CNode* AddNode(ConnectionType type, const CAddress& addr, NetPermissionFlags permissions, uint64_t local_nonce = 0,
                   bool inbound_onion = false)
    {
        auto [ours, theirs]{LoopbackTcpPair()};
        m_peer_socks.push_back(std::move(theirs));
        return m_setup->AddNode(type, addr, std::shared_ptr<Sock>{std::move(ours)}, permissions, false, local_nonce, inbound_onion);
    }

    CNode* Connect(ConnectionType type, const std::string& ip, NetPermissionFlags permissions = NetPermissionFlags::None)
    {
        CNode* node{AddNode(type, ip, permissions)};
        peerman().InitializeNode(*node, TEST_LOCAL_SERVICES);
        return node;
    }

    // The node must have been through InitializeNode, since the lookup result is dereferenced
    // unchecked. The lock covers only the lookup, not later use of the reference.
    CNodeState& State(const CNode* node)
    {
        std::lock_guard lock{cs_main};
        return *peerman().State(node->GetId());
    }

    CBlockIndex* Tip() { return m_setup->m_chain.Tip(); }

    // Member order matters: the capture and the log category exist before the constructor body
    // builds the setup and outlast its destruction, so messages from both are caught. The far-end
    // sockets, declared last, are destroyed first.
    LogCapture m_log;
    LogCategoryOn m_net{KXLog::NET};
    std::unique_ptr<PeerManagerSetup> m_setup;
    std::vector<std::unique_ptr<Sock>> m_peer_socks;
};

#endif // ZELTAR_TEST_UTIL_PEERMAN_FIXTURE_H
