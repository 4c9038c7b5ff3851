// What a test peer over loopback reads from the node: whole v1 messages, and the addresses inside
// "addr" and "addrv2". Test-only; each socket read by one thread.
#ifndef ZELTAR_TEST_UTIL_PEER_MESSAGES_H
#define ZELTAR_TEST_UTIL_PEER_MESSAGES_H

#include <crypto/common.h>
#include <protocol.h>
#include <streams.h>
#include <test/util/connman_fixture.h>
#include <util/sock.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

struct PeerMessage {
    std::string type;
    std::vector<uint8_t> payload;
};

/** The next message, or an empty type when none came within ten seconds. */
inline PeerMessage ReadPeerMessage(const Sock& sock)
{
    const std::vector<uint8_t> header{ReadUpTo(sock, 24)};
    EXPECT_EQ(header.size(), 24u);
    if (header.size() != 24) return {};
    std::string type(header.begin() + 4, header.begin() + 16);
    type.erase(type.find('\0') == std::string::npos ? type.size() : type.find('\0'));
    const uint32_t size{ReadLE32(header.data() + 16)};
    return {type, size == 0 ? std::vector<uint8_t>{} : ReadUpTo(sock, size)};
}

/** The address list of an "addr" (legacy form) or "addrv2" message. */
inline std::vector<CAddress> DecodeAddresses(const PeerMessage& message)
{
    EXPECT_TRUE(message.type == "addr" || message.type == "addrv2") << message.type;
    std::vector<CAddress> addrs;
    DataStream stream{message.payload};
    stream >> (message.type == "addrv2" ? CAddress::V2_NETWORK : CAddress::V1_NETWORK)(addrs);
    EXPECT_TRUE(stream.empty());
    return addrs;
}

#endif // ZELTAR_TEST_UTIL_PEER_MESSAGES_H
