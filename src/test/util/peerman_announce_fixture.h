// What the announcement tests share: the send loop's announcement steps run as the pass runs them
// (cs_main held), and a connection that records every byte the node sends, for messages larger
// than a loopback socket buffers without a reader. Test-only; one thread.
#ifndef ZELTAR_TEST_UTIL_PEERMAN_ANNOUNCE_FIXTURE_H
#define ZELTAR_TEST_UTIL_PEERMAN_ANNOUNCE_FIXTURE_H

#include <crypto/common.h>
#include <net_processing_impl.h>
#include <util/time.h>
#include <test/util/header_chain.h>
#include <util/sock.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

/** The node clock as a pass reads it. */
inline std::chrono::microseconds NowMicros() { return std::chrono::duration_cast<std::chrono::microseconds>(NodeClock::now().time_since_epoch()); }

/** Steps 14 and 15 of a pass: block announcements, then block and transaction inventory. */
inline void RunAnnouncementSteps(PeerManagerImpl& peerman, CNode& node, std::chrono::microseconds now)
{
    const std::lock_guard lock{cs_main};
    Peer& peer{*peerman.GetPeerRef(node.GetId())};
    CNodeState& state{*peerman.State(node.GetId())};
    peerman.SendBlockAnnouncements(node, peer, state);
    peerman.SendInventory(node, peer, state, now);
}

/** Every send completes and is kept; the socket is one end of a pair nobody reads. */
class RecordingSock : public Sock
{
public:
    RecordingSock() : Sock{MakeSocket()} {}

    ssize_t Send(const void* data, size_t len, int) const override
    {
        const auto* bytes{static_cast<const uint8_t*>(data)};
        m_sent.insert(m_sent.end(), bytes, bytes + len);
        return static_cast<ssize_t>(len);
    }

    /** The v1 messages sent so far, in order. */
    std::vector<V1Message> Messages() const
    {
        std::vector<V1Message> messages;
        for (size_t at{0}; at + 24 <= m_sent.size();) {
            V1Message& message{messages.emplace_back()};
            message.type.assign(m_sent.begin() + at + 4, m_sent.begin() + at + 16);
            message.type.erase(message.type.find('\0') == std::string::npos ? message.type.size() : message.type.find('\0'));
            const uint32_t size{ReadLE32(m_sent.data() + at + 16)};
            EXPECT_LE(at + 24 + size, m_sent.size());
            message.payload.assign(m_sent.begin() + at + 24, m_sent.begin() + at + 24 + size);
            at += 24 + size;
        }
        return messages;
    }

private:
    static SOCKET MakeSocket()
    {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        ::close(fds[1]);
        return fds[0];
    }

    mutable std::vector<uint8_t> m_sent;
};

#endif // ZELTAR_TEST_UTIL_PEERMAN_ANNOUNCE_FIXTURE_H
