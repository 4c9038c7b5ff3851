#include <net_processing_impl.h>

#include <addrman.h>
#include <netbase.h>
#include <node/connection_types.h>
#include <protocol.h>
#include <test/util/peerman_received_fixture.h>
#include <tinyformat.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using CT = ConnectionType;
using tinyformat::FormatToString;

/** n distinct routable IPv4 addresses seen now, spread over many /16 groups, numbered from `first`. */
std::vector<CAddress> RoutableAddrs(size_t n, uint32_t first = 0)
{
    std::vector<CAddress> addrs;
    for (uint32_t i{first}; i < first + n; ++i) {
        addrs.emplace_back(LookupNumeric(FormatToString("%d.%d.%d.1", 20 + (i >> 16), i & 0xff, i >> 8 & 0xff), 8333), NODE_NETWORK,
                           GetTimeSeconds());
    }
    return addrs;
}

CAddress OnionAddr(uint8_t fill)
{
    CNetAddr onion;
    onion.m_net = NET_ONION;
    onion.m_addr.assign(size_t{32}, fill);
    return CAddress{CService{onion, 9050}, NODE_NETWORK, GetTimeSeconds()};
}

class PeerManagerAddrMessages : public PeerManagerReceivedTest
{
protected:
    std::vector<CAddress>& Queue(const CNode* node) { return PeerOf(node).m_addr_send_queue; }

    /** Fills the address manager from many sources, so that the table keeps nearly all of them. */
    void FillAddrMan(size_t n, uint32_t first)
    {
        for (size_t done{0}; done < n; done += 50) {
            const uint32_t from{first + static_cast<uint32_t>(done)};
            m_setup->m_addrman->Add(RoutableAddrs(std::min<size_t>(50, n - done), from),
                                    LookupHost(FormatToString("%d.%d.0.9", 100 + (from >> 16 & 0x3f), from >> 8 & 0xff), false).value());
        }
    }
};

TEST_F(PeerManagerAddrMessages, AThousandAddressesAreProcessedOneMoreIsMisbehaviour)
{
    int n{0};
    for (const size_t count : {size_t{1000}, size_t{1001}}) {
        // With the addr permission no token bucket interferes.
        CNode* node{Ready(CT::INBOUND, FormatToString("1.2.3.%d", ++n), NetPermissionFlags::Addr)};
        const size_t before{m_setup->m_addrman->Count()};
        Receive(node, "addr", CAddress::V1_NETWORK(RoutableAddrs(count, 100'000 * n)));
        const bool oversized{count > 1000};
        EXPECT_EQ(Discouraged(node), oversized) << count;
        EXPECT_EQ(m_log.Count(FormatToString("Misbehaving: peer=%d: addr message size = %u", node->GetId(), count)), oversized ? 1u : 0u);
        EXPECT_EQ(m_log.Count(FormatToString("Received addr: %u addresses (%u processed, 0 rate-limited) from peer=%d", count, count,
                                             node->GetId())),
                  oversized ? 0u : 1u);
        EXPECT_EQ(m_setup->m_addrman->Count() > before, !oversized) << count;
    }
}

TEST_F(PeerManagerAddrMessages, AnAddrv2OnionAddressIsReadAndRelayedOnlyToAddrv2Peers)
{
    CNode* sender{Ready(CT::INBOUND, "1.2.3.1")};
    CNode* v1_peer{Ready(CT::INBOUND, "1.2.3.2")};
    CNode* v2_peer{Ready(CT::INBOUND, "1.2.3.3")};
    PeerOf(v2_peer).m_prefers_addrv2 = true;
    peerman().SetupAddressRelay(PeerOf(v1_peer));
    peerman().SetupAddressRelay(PeerOf(v2_peer));

    const CAddress onion{OnionAddr(7)};
    Receive(sender, "addrv2", CAddress::V2_NETWORK(std::vector{onion}));
    EXPECT_EQ(m_log.Count(FormatToString("Received addr: 1 addresses (1 processed, 0 rate-limited) from peer=%d", sender->GetId())), 1u);
    EXPECT_TRUE(Queue(v1_peer).empty()) << "a peer without addrv2 cannot decode it";
    ASSERT_EQ(Queue(v2_peer).size(), 1u);
    EXPECT_EQ(CService{Queue(v2_peer).front()}, CService{onion});
    EXPECT_FALSE(Discouraged(sender));
}

TEST_F(PeerManagerAddrMessages, GetaddrFromAnOutboundConnectionIsIgnored)
{
    FillAddrMan(100, 0);
    int n{0};
    for (const CT type : {CT::OUTBOUND_FULL_RELAY, CT::BLOCK_RELAY, CT::MANUAL, CT::FEELER, CT::ADDR_FETCH}) {
        CNode* node{Ready(type, FormatToString("1.2.3.%d", ++n))};
        Receive(node, "getaddr");
        EXPECT_EQ(m_log.Count(FormatToString("Ignoring \"getaddr\" from %s connection. peer=%d", ConnectionTypeName(type), node->GetId())), 1u);
        EXPECT_FALSE(PeerOf(node).m_getaddr_received);
        EXPECT_TRUE(Queue(node).empty());
    }
}

TEST_F(PeerManagerAddrMessages, OneGetaddrAnswerPerInboundPeerFromTheCacheUnlessPermitted)
{
    FillAddrMan(200, 0);
    const size_t first_count{m_setup->m_addrman->Count()};
    ASSERT_GT(first_count, 150u);

    CNode* first{Ready(CT::INBOUND, "1.2.3.1")};
    Receive(first, "getaddr");
    EXPECT_TRUE(PeerOf(first).m_addr_relay);
    EXPECT_EQ(Queue(first).size(), first_count * 23 / 100) << "23 % of the address manager";
    const std::vector<CAddress> answer{Queue(first)};

    Receive(first, "getaddr");
    EXPECT_EQ(m_log.Count(FormatToString("Ignoring repeated \"getaddr\". peer=%d", first->GetId())), 1u);
    EXPECT_EQ(Queue(first), answer) << "the second changes nothing";

    FillAddrMan(200, 1'000);
    const size_t second_count{m_setup->m_addrman->Count()};
    ASSERT_GT(second_count * 23 / 100, answer.size());
    CNode* cached{Ready(CT::INBOUND, "1.2.3.2")};
    Receive(cached, "getaddr");
    EXPECT_EQ(Queue(cached).size(), answer.size()) << "a plain peer gets the cached answer";
    CNode* permitted{Ready(CT::INBOUND, "1.2.3.3", NetPermissionFlags::Addr)};
    Receive(permitted, "getaddr");
    EXPECT_EQ(Queue(permitted).size(), second_count * 23 / 100) << "the addr permission samples the address manager itself";
}

TEST_F(PeerManagerAddrMessages, AGetaddrAnswerHoldsAtMostAThousand)
{
    FillAddrMan(6'000, 0);
    ASSERT_GT(m_setup->m_addrman->Count() * 23 / 100, 1000u);
    CNode* node{Ready(CT::INBOUND, "1.2.3.1", NetPermissionFlags::Addr)};
    Receive(node, "getaddr");
    EXPECT_EQ(Queue(node).size(), 1000u);
}

} // namespace
