// Moves bytes between transports in memory for tests: feeds a byte stream to a receiver in random
// pieces and collects what it completes, and drains what a sender has queued. Single-threaded.
#ifndef ZELTAR_TEST_UTIL_TRANSPORT_PUMP_H
#define ZELTAR_TEST_UTIL_TRANSPORT_PUMP_H

#include <net_transport.h>
#include <random.h>

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

/** Private state the transport tests look at. */
struct TransportTestAccess {
    static uint64_t V1PayloadBufferUsage(const V1Transport& t) { return sizeof(DataStream) + HeapAllocationUsage(t.m_payload.Committed()); }
    static size_t V2ReceiveBufferSize(const V2Transport& t) { return t.m_recv_packet.size(); }
    static size_t V2ReceiveBufferCapacity(const V2Transport& t) { return t.m_recv_packet.Committed(); }
};

struct ReceivedMessage {
    std::string type;
    std::vector<uint8_t> payload;
    bool rejected{false};
    uint32_t wire_size{0};
};

/** Feeds bytes in pieces of random length (whole when rng is null), taking each completed message.
 *  False when the receiver reports a protocol error or stops making progress. */
inline bool FeedBytes(Transport& receiver, std::span<const uint8_t> bytes, std::vector<ReceivedMessage>& out,
                      FastRandomContext* rng = nullptr)
{
    while (!bytes.empty()) {
        const size_t chunk{rng ? 1 + rng->Below(bytes.size()) : bytes.size()};
        std::span<const uint8_t> piece{bytes.first(chunk)};
        bytes = bytes.subspan(chunk);
        while (!piece.empty()) {
            const size_t before{piece.size()};
            if (!receiver.ReceivedBytes(piece)) return false;
            bool progressed{piece.size() < before};
            if (receiver.ReceivedMessageComplete()) {
                bool reject{false};
                CNetMessage msg{receiver.GetReceivedMessage(std::chrono::microseconds{1}, reject)};
                const auto* begin{reinterpret_cast<const uint8_t*>(msg.m_recv.data())};
                out.push_back({msg.m_type, {begin, begin + msg.m_recv.size()}, reject, msg.m_raw_message_size});
                progressed = true;
            }
            if (!progressed) return false;
        }
    }
    return true;
}

/** Everything the sender has queued now, marked sent. */
inline std::vector<uint8_t> DrainBytes(Transport& sender)
{
    std::vector<uint8_t> out;
    while (true) {
        const auto& [bytes, more, type] = sender.GetBytesToSend(false);
        if (bytes.empty()) break;
        out.insert(out.end(), bytes.begin(), bytes.end());
        sender.MarkBytesSent(bytes.size());
    }
    return out;
}

/** Offers one message and drains its bytes; empty when the sender refused it. */
inline std::vector<uint8_t> SendMessage(Transport& sender, const std::string& type, std::vector<uint8_t> payload)
{
    CSerializedNetMsg msg;
    msg.m_type = type;
    msg.data = std::move(payload);
    if (!sender.SetMessageToSend(msg)) return {};
    return DrainBytes(sender);
}

#endif // ZELTAR_TEST_UTIL_TRANSPORT_PUMP_H
