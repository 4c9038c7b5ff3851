// The v1 and v2 transports receiving bytes from a stranger, and two v2 transports talking to each
// other through a channel that may damage one byte.
#include <chainparams.h>
#include <key.h>
#include <net_transport.h>
#include <protocol.h>
#include <test/fuzz/fuzz.h>
#include <test/fuzz/input.h>
#include <test/fuzz/util.h>
#include <test/util/transport_pump.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace {

/** Feeds the input in pieces whose lengths the input also chooses; stops at a protocol error. */
void FeedInPieces(Transport& receiver, fuzz::InputReader& in, std::vector<ReceivedMessage>& got)
{
    while (!in.Empty()) {
        const std::vector<uint8_t> piece{in.Bytes()};
        if (!FeedBytes(receiver, piece, got)) return;
    }
}

std::unique_ptr<V2Transport> MakeV2(bool initiating, fuzz::InputReader& in)
{
    std::array<unsigned char, 32> secret{};
    const std::vector<uint8_t> chosen{in.Bytes(32)};
    std::copy(chosen.begin(), chosen.end(), secret.begin());
    secret[31] |= 1; // never the zero key
    CKey key;
    key.Set(secret.begin(), secret.end(), true);
    if (!key.IsValid()) {
        secret.fill(0x42);
        key.Set(secret.begin(), secret.end(), true);
    }
    std::array<std::byte, 32> entropy{};
    const std::vector<uint8_t> ent{in.Bytes(32)};
    std::transform(ent.begin(), ent.end(), entropy.begin(), [](uint8_t b) { return std::byte{b}; });
    return std::make_unique<V2Transport>(0, initiating, key, entropy, in.Bytes(V2Transport::MAX_GARBAGE_LEN));
}

/** One end of the pair and what it sent, holds back and received. */
struct End {
    std::unique_ptr<V2Transport> transport;
    std::deque<CSerializedNetMsg> pending;
    std::vector<std::pair<std::string, std::vector<uint8_t>>> sent;
    std::vector<ReceivedMessage> received;
    size_t bytes_out{0};
    bool broken{false};
};

/** Where one byte of one direction is changed, if at all. */
struct Damage {
    bool on{false};
    size_t from{0};
    size_t at{0};
    uint8_t mask{1};

    bool Hit(size_t sender, size_t carried) const { return on && sender == from && at < carried; }
};

/** Hands the sender's queued messages to its transport and carries its bytes to the receiver. */
void Carry(End& sender, End& receiver, size_t sender_index, const Damage& damage)
{
    // A transport takes the next message once the bytes of the one before are out.
    std::vector<uint8_t> bytes{DrainBytes(*sender.transport)};
    while (!sender.pending.empty()) {
        CSerializedNetMsg copy{sender.pending.front().data, sender.pending.front().m_type};
        if (!sender.transport->SetMessageToSend(copy)) break;
        sender.sent.emplace_back(sender.pending.front().m_type, sender.pending.front().data);
        sender.pending.pop_front();
        const std::vector<uint8_t> more{DrainBytes(*sender.transport)};
        bytes.insert(bytes.end(), more.begin(), more.end());
    }
    if (damage.Hit(sender_index, sender.bytes_out + bytes.size()) && damage.at >= sender.bytes_out) {
        bytes[damage.at - sender.bytes_out] ^= damage.mask;
    }
    sender.bytes_out += bytes.size();
    if (!receiver.broken && !FeedBytes(*receiver.transport, bytes, receiver.received)) receiver.broken = true;
}

} // namespace

// Bytes from a peer, in pieces as the socket loop hands them over.
FUZZ_TARGET_SETUP(v1_transport_receive, fuzz::SetupMain)
{
    fuzz::InputReader in{input};
    V1Transport transport{0};
    std::vector<ReceivedMessage> got;
    FeedInPieces(transport, in, got);
    // Every message delivered was read whole: its announced wire size is its payload plus the header.
    for (const ReceivedMessage& msg : got) {
        FUZZ_CHECK(msg.wire_size == msg.payload.size() + MessageHeader::HEADER_SIZE);
    }
}

// The same for the v2 transport; the first input byte picks the side, the next ones its key.
FUZZ_TARGET_SETUP(v2_transport_receive, fuzz::SetupMain)
{
    fuzz::InputReader in{input};
    const bool initiating{in.Bool()};
    std::unique_ptr<V2Transport> transport{MakeV2(initiating, in)};
    std::vector<ReceivedMessage> got;
    FeedInPieces(*transport, in, got);
    (void)DrainBytes(*transport);
}

// Two v2 ends exchange messages both ways. Without damage every message arrives, whole and in
// order; with one byte of either stream changed, the ends may stop, but never deliver a message
// that was not sent.
FUZZ_TARGET_SETUP(v2_transport_pair, fuzz::SetupMain)
{
    fuzz::InputReader in{input};
    End ends[2];
    ends[0].transport = MakeV2(true, in);
    ends[1].transport = MakeV2(false, in);
    Damage damage;
    damage.on = in.Bool();
    damage.from = in.Range<size_t>(0, 1);
    damage.at = in.Integer<uint16_t>();
    damage.mask = static_cast<uint8_t>(in.Integer<uint8_t>() | 1);

    for (int step = 0; step < 64 && !in.Empty(); ++step) {
        const size_t from{in.Range<size_t>(0, 1)};
        if (in.Bool()) {
            CSerializedNetMsg msg;
            msg.m_type = ALL_MESSAGE_TYPES[in.Range<size_t>(0, ALL_MESSAGE_TYPES.size() - 1)];
            msg.data = in.Bytes(1000);
            ends[from].pending.push_back(std::move(msg));
        }
        Carry(ends[from], ends[1 - from], from, damage);
    }
    // Let the handshake finish and everything held back go through.
    for (int round = 0; round < 8; ++round) {
        for (size_t from : {0, 1}) Carry(ends[from], ends[1 - from], from, damage);
    }
    // A damaged key or garbage breaks the handshake, and with it both directions.
    const bool damaged{damage.Hit(0, ends[0].bytes_out) || damage.Hit(1, ends[1].bytes_out)};
    for (size_t to : {0, 1}) {
        const size_t from{1 - to};
        const End& sender{ends[from]};
        const End& receiver{ends[to]};
        FUZZ_CHECK(receiver.received.size() <= sender.sent.size());
        for (size_t i = 0; i < receiver.received.size(); ++i) {
            FUZZ_CHECK(!receiver.received[i].rejected);
            FUZZ_CHECK(receiver.received[i].type == sender.sent[i].first);
            FUZZ_CHECK(receiver.received[i].payload == sender.sent[i].second);
        }
        if (!damaged) {
            FUZZ_CHECK(!receiver.broken);
            FUZZ_CHECK(sender.pending.empty());
            FUZZ_CHECK(receiver.received.size() == sender.sent.size());
        }
    }
}
