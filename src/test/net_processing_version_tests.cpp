/*
 * Checks the exact bytes of the version message that the peer manager sends, and the log line that
 * goes with it. VersionTo adds a node with a fixed nonce, has the manager push its version and
 * reads the frame from the peer's end of the socket; the tests then compare the whole payload or
 * fields at fixed offsets. Options, mock time and best block have to be set before that call,
 * since the message is built from them at once.
 */
#include <net_processing_impl.h>

#include <clientversion.h>
#include <logging.h>
#include <netbase.h>
#include <test/util/connman_fixture.h>
#include <test/util/mock_time.h>
#include <test/util/peerman_fixture.h>
#include <crypto/hex_base.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using CT = ConnectionType;

constexpr std::chrono::seconds NOW{1'700'000'000};
constexpr ServiceFlags OUR_SERVICES{static_cast<ServiceFlags>(NODE_NETWORK | NODE_WITNESS | NODE_NETWORK_LIMITED)};
constexpr uint64_t NONCE{0x1122334455667788};

std::vector<uint8_t> Bytes(std::string_view hex) { return ParseHex(hex); }

void Append(std::vector<uint8_t>& out, const std::vector<uint8_t>& more) { out.insert(out.end(), more.begin(), more.end()); }

/** A "version" frame as the peer reads it: the 24-byte header, then the payload. */
std::vector<uint8_t> ReadVersionPayload(const Sock& sock)
{
    // The header holds four bytes of network magic, the command name from offset 4, the payload
    // length from offset 16 and a checksum, which is not compared here.
    const std::vector<uint8_t> header{ReadUpTo(sock, 24)};
    EXPECT_EQ(header.size(), 24u);
    // EXPECT_EQ does not stop the function, so a short read has to leave here before the header is
    // indexed.
    if (header.size() != 24) return {};
    EXPECT_EQ(std::string(header.begin() + 4, header.begin() + 11), "version");
    // The length is little-endian: bytes d2 04 00 00 would mean 1234. The upper bytes are widened
    // before the shift so that it happens in unsigned 32-bit arithmetic.
    const uint32_t size{header[16] | uint32_t{header[17]} << 8 | uint32_t{header[18]} << 16 | uint32_t{header[19]} << 24};
    return ReadUpTo(sock, size);
}

// Sets the network and raw bytes directly, with no parsing or length check, so the caller has to
// pass the size the network uses: 32 bytes for onion and I2P, 16 for CJDNS.
CNetAddr Special(Network net, std::vector<uint8_t> bytes)
{
    CNetAddr addr;
    addr.m_net = net;
    addr.m_addr.assign(bytes.begin(), bytes.end());
    return addr;
}

class PeerManagerVersion : public PeerManagerTest
{
protected:
    // The flag is global and would otherwise stay on for later tests. Resetting it here also
    // covers a test that ends early on a failed assertion.
    void TearDown() override { g_log_ip_addresses = false; }

    /** The payload the peer at `addr` reads after PushNodeVersion. */
    std::vector<uint8_t> VersionTo(CT type, const CAddress& addr, NetPermissionFlags permissions = NetPermissionFlags::None)
    {
        CNode* node{AddNode(type, addr, permissions, NONCE)};
        // InitializeNode has to run first, because GetPeerRef on the next line needs the peer
        // record it creates.
        peerman().InitializeNode(*node, OUR_SERVICES);
        peerman().PushNodeVersion(*node, *peerman().GetPeerRef(node->GetId()));
        // The last socket belongs to the node just added, so no other node may be added in
        // between.
        return ReadVersionPayload(*m_peer_socks.back());
    }
};

TEST_F(PeerManagerVersion, OutboundIPv4PeerGetsEveryFieldInOrder)
{
    PeerManagerOptions opts;
    opts.user_agent = FormatUserAgent(CLIENT_NAME, CLIENT_VERSION, {"test"});
    // Reset comes before SetBestBlock, so that the height is set on the manager that sends the
    // message.
    Reset(opts);
    MockTimeScope time{NOW};
    peerman().SetBestBlock(1234, NOW);
    const CAddress addr{LookupNumeric("1.2.3.4", 1618), NODE_NETWORK | NODE_WITNESS, 0};

    // Integers are little-endian, so 70016, or 0x00011180, reads 80 11 01 00, and our services 1 +
    // 8 + 1024 = 0x0409 read 09 04. Only the two ports are big-endian.
    std::vector<uint8_t> expected{Bytes("80110100")};                        // 70016
    Append(expected, Bytes("0904000000000000"));                              // our services
    Append(expected, Bytes("00f1536500000000"));                              // the mock time
    Append(expected, Bytes("0900000000000000"));                              // the address's services
    // An IPv4 address takes the 16-byte mapped form: ten zero bytes, ff ff, then the four address
    // bytes.
    Append(expected, Bytes("00000000000000000000ffff01020304" "0652"));       // 1.2.3.4, port 1618 big-endian
    Append(expected, Bytes("0904000000000000"));                              // our services again
    Append(expected, Bytes("00000000000000000000000000000000" "0000"));       // no sender address
    Append(expected, Bytes("8877665544332211"));                              // the connection's nonce
    // A single length byte is enough while the user agent is shorter than 253 bytes; a longer one
    // would need the wider CompactSize form.
    expected.push_back(static_cast<uint8_t>(opts.user_agent.size()));
    expected.insert(expected.end(), opts.user_agent.begin(), opts.user_agent.end());
    Append(expected, Bytes("d2040000"));                                      // height 1234
    expected.push_back(1);                                                    // relay
    EXPECT_EQ(HexEncode(VersionTo(CT::OUTBOUND_FULL_RELAY, addr)), HexEncode(expected));
    EXPECT_EQ(opts.user_agent.substr(0, 15), "/Zlettin:0.3.2(");
    EXPECT_EQ(m_log.Count("send version message: version=70016, blocks=1234, txrelay=1, peer=0"), 1u);

    // With the flag on, the log line also names the peer's address; the line counted above shows
    // that it is left out by default.
    g_log_ip_addresses = true;
    VersionTo(CT::OUTBOUND_FULL_RELAY, addr);
    EXPECT_EQ(m_log.Count("send version message: version=70016, blocks=1234, them=1.2.3.4:1618, txrelay=1, peer=1"), 1u);
}

TEST_F(PeerManagerVersion, ReceiverAddressOnlyWhenRoutableLegacyAndNoProxy)
{
    MockTimeScope time{NOW};
    struct Case {
        std::string name;
        CAddress addr;
        bool sent;
    };
    const std::vector<Case> cases{
        {"ipv4", CAddress{LookupNumeric("1.2.3.4", 1618), NODE_NETWORK, 0}, true},
        {"ipv6", CAddress{LookupNumeric("2001:4860::1", 1618), NODE_NETWORK, 0}, true},
        {"onion", CAddress{CService{Special(NET_ONION, std::vector<uint8_t>(32, 0xab)), 1618}, NODE_NETWORK, 0}, false},
        {"i2p", CAddress{CService{Special(NET_I2P, std::vector<uint8_t>(32, 0xcd)), 0}, NODE_NETWORK, 0}, false},
        {"cjdns", CAddress{CService{Special(NET_CJDNS, Bytes("fc000000000000000000000000000001")), 1618}, NODE_NETWORK, 0}, false},
        {"unroutable", CAddress{LookupNumeric("10.0.0.1", 1618), NODE_NETWORK, 0}, false},
    };
    for (const Case& c : cases) {
        const std::vector<uint8_t> payload{VersionTo(CT::OUTBOUND_FULL_RELAY, c.addr)};
        // The receiver's services start at 4 + 8 + 8 = 20, its address at 28 and its port at 44,
        // so the fields read below end at byte 46.
        ASSERT_GT(payload.size(), 46u) << c.name;
        // Stays all zero for an address that must not be sent, so one comparison serves both
        // outcomes.
        std::array<uint8_t, 16> legacy{};
        if (c.sent) c.addr.ToV1Array(legacy);
        EXPECT_EQ(HexEncode(std::span{payload}.subspan(20, 8)), "0100000000000000") << c.name << ": services stay";
        EXPECT_EQ(HexEncode(std::span{payload}.subspan(28, 16)), HexEncode(legacy)) << c.name;
        EXPECT_EQ(HexEncode(std::span{payload}.subspan(44, 2)), c.sent ? "0652" : "0000") << c.name;
    }
}

TEST_F(PeerManagerVersion, RelayFlagFollowsConnectionTypeAndBlocksOnlyMode)
{
    struct Case {
        bool blocks_only;
        CT type;
        NetPermissionFlags permissions;
        uint8_t relay;
    };
    // Feelers and block-relay peers get 0 whatever their permissions. In blocks-only mode the
    // inbound peer with the Relay permission gets 1, while the full-relay peer without it gets 0.
    const std::vector<Case> cases{
        {false, CT::OUTBOUND_FULL_RELAY, NetPermissionFlags::None, 1},
        {false, CT::INBOUND, NetPermissionFlags::None, 1},
        {false, CT::FEELER, NetPermissionFlags::Relay, 0},
        {false, CT::BLOCK_RELAY, NetPermissionFlags::Relay, 0},
        {true, CT::OUTBOUND_FULL_RELAY, NetPermissionFlags::None, 0},
        {true, CT::INBOUND, NetPermissionFlags::Relay, 1},
        {true, CT::FEELER, NetPermissionFlags::Relay, 0},
        {true, CT::BLOCK_RELAY, NetPermissionFlags::Relay, 0},
    };
    for (const Case& c : cases) {
        PeerManagerOptions opts;
        opts.ignore_incoming_txs = c.blocks_only;
        Reset(opts);
        const std::vector<uint8_t> payload{VersionTo(c.type, CAddress{LookupNumeric("1.2.3.4", 1618), NODE_NETWORK, 0}, c.permissions)};
        // Calling back() on an empty payload would be undefined, so a failed read has to stop the
        // test here.
        ASSERT_FALSE(payload.empty());
        // The relay flag is the last byte of the message, so it can be read without parsing the
        // variable-length user agent.
        EXPECT_EQ(payload.back(), c.relay) << ConnectionTypeName(c.type) << " blocks_only=" << c.blocks_only;
    }
}

TEST_F(PeerManagerVersion, PrivateBroadcastVersionIsAnonymous)
{
    PeerManagerOptions opts;
    opts.user_agent = "/Zlettin:0.3.2/";
    Reset(opts);
    MockTimeScope time{NOW};
    // Real time, height and user agent are set so that the zeros and the fixed agent expected
    // below prove that none of them is sent.
    peerman().SetBestBlock(1234, NOW);
    std::vector<uint8_t> expected{Bytes("80110100")};
    // These 68 zero bytes cover our services, the time, the receiver's services, address and port,
    // and then our services, address and port again.
    Append(expected, std::vector<uint8_t>(8 + 8 + 8 + 16 + 2 + 8 + 16 + 2, 0));
    // The nonce is the one field that still carries the connection's own value.
    Append(expected, Bytes("8877665544332211"));
    // The length of the fixed agent string on the next line; the two have to change together.
    expected.push_back(14);
    const std::string agent{"/zudaza:0.0.1/"};
    expected.insert(expected.end(), agent.begin(), agent.end());
    Append(expected, Bytes("00000000" "00"));
    EXPECT_EQ(HexEncode(VersionTo(CT::PRIVATE_BROADCAST, CAddress{LookupNumeric("1.2.3.4", 1618), NODE_NETWORK, 0})), HexEncode(expected));
    EXPECT_EQ(m_log.Count("send version message: version=70016, blocks=0, txrelay=0, peer=0"), 1u);
}

// Sets a process-wide proxy that is never taken back: a suite of its own, kept out of the
// one-process sanitizer pass.
class PeerManagerVersionProxy : public PeerManagerVersion
{
};

TEST_F(PeerManagerVersionProxy, ProxyAddressIsNeverToldToThePeer)
{
    MockTimeScope time{NOW};
    Proxy proxy;
    proxy.proxy = LookupNumeric("1.2.3.5", 9050);
    // The proxy is set for CJDNS and listens on port 9050, while the peer is an IPv4 address on
    // port 1618. Only the host is the same, and that is enough to blank the address.
    ASSERT_TRUE(SetProxy(NET_CJDNS, proxy));
    const std::vector<uint8_t> payload{VersionTo(CT::OUTBOUND_FULL_RELAY, CAddress{LookupNumeric("1.2.3.5", 1618), NODE_NETWORK, 0})};
    ASSERT_GT(payload.size(), 46u);
    // Address and port together are 16 + 2 = 18 bytes, or 36 hex digits.
    EXPECT_EQ(HexEncode(std::span{payload}.subspan(28, 18)), std::string(36, '0'));
}

} // namespace
