/*
 * Tests the two wire formats that carry peer messages: v1, a plain 24-byte header with a checksum,
 * and v2, a key exchange followed by encrypted packets. Bytes come either from a sending transport
 * or from a frame or packet built by hand, so both valid and broken streams can be made. They are
 * fed to a receiving transport, whole or split at random, and finished messages are gathered in a
 * vector with a rejected flag. Refused streams are also checked by the log line they leave. The
 * transports depend on the globally selected chain, since its message start tells v1 from v2.
 */
#include <net_transport.h>

#include <chainparams.h>
#include <hash.h>
#include <logging.h>
#include <coins.h>
#include <test/util/log_capture.h>
#include <test/util/transport_pump.h>

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

/** A v1 frame with the type bytes taken as given (so invalid types can be built) and an optional bad checksum. */
std::vector<uint8_t> V1Frame(const MessageStartChars& magic, const std::string& type_bytes, const std::vector<uint8_t>& payload,
                             bool good_checksum = true, uint32_t announced_size = UINT32_MAX)
{
    // The header is laid out as 4 bytes of magic, 12 of type, 4 of size and 4 of checksum, 24 in
    // all, with the payload behind it.
    std::vector<uint8_t> frame(magic.begin(), magic.end());
    std::string type{type_bytes};
    // Shorter types are padded with zeros to 12 bytes and longer ones would be cut. Bytes after an
    // embedded zero are kept, which the invalid type cases need.
    type.resize(MessageHeader::MESSAGE_TYPE_SIZE, '\0');
    frame.insert(frame.end(), type.begin(), type.end());
    // UINT32_MAX means "use the real payload size". Another value lets a header announce bytes
    // that are not there, such as 4,000,000 with an empty payload.
    const uint32_t size{announced_size == UINT32_MAX ? static_cast<uint32_t>(payload.size()) : announced_size};
    // Low byte first: a size of 5 goes out as 05 00 00 00.
    for (int i{0}; i < 4; ++i) frame.push_back(static_cast<uint8_t>(size >> (8 * i)));
    const uint256 hash{Hash(payload)};
    frame.insert(frame.end(), hash.begin(), hash.begin() + 4);
    // The last byte is still the checksum's fourth one here. Were this done after the payload is
    // appended, it would damage the payload instead.
    if (!good_checksum) frame.back() ^= 1;
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

class V1TransportTest : public ::testing::Test
{
protected:
    // The selected chain is global to the test program, so TearDown puts the main chain back for
    // whatever test runs next.
    void SetUp() override { SelectChainParams(ChainType::REGTEST); }
    void TearDown() override { SelectChainParams(ChainType::MAIN); }
    MessageStartChars Magic() const { return GetChainParams().messageStart; }
};

TEST_F(V1TransportTest, ReceivingTakesOnePieceOfTheFramePerCall)
{
    const std::vector<uint8_t> payload{1, 2, 3, 4, 5};
    const std::vector<uint8_t> frame{V1Frame(Magic(), "ping", payload)};

    // A header fed one byte per call: every call takes exactly its byte.
    V1Transport bytewise{0};
    for (size_t i{0}; i < MessageHeader::HEADER_SIZE; ++i) {
        std::span<const uint8_t> one{&frame[i], 1};
        ASSERT_TRUE(bytewise.ReceivedBytes(one)) << i;
        EXPECT_TRUE(one.empty()) << i;
        EXPECT_FALSE(bytewise.ReceivedMessageComplete()) << i;
    }
    std::vector<ReceivedMessage> got;
    // FeedBytes goes on with the transport in the state the loop left it, its header complete and
    // five payload bytes due.
    ASSERT_TRUE(FeedBytes(bytewise, std::span{frame}.subspan(MessageHeader::HEADER_SIZE), got));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].type, "ping");
    EXPECT_EQ(got[0].payload, payload);
    EXPECT_FALSE(got[0].rejected);
    EXPECT_EQ(got[0].wire_size, payload.size() + 24);

    // Header and payload in one chunk: the first call stops at the end of the header.
    V1Transport whole{0};
    std::span<const uint8_t> chunk{frame};
    ASSERT_TRUE(whole.ReceivedBytes(chunk));
    // ReceivedBytes advances the caller's span past what it took: 24 of the 29 bytes are gone and
    // the 5 of the payload remain for the second call.
    EXPECT_EQ(chunk.size(), payload.size());
    EXPECT_FALSE(whole.ReceivedMessageComplete());
    ASSERT_TRUE(whole.ReceivedBytes(chunk));
    EXPECT_TRUE(chunk.empty());
    EXPECT_TRUE(whole.ReceivedMessageComplete());
}

TEST_F(V1TransportTest, BadHeadersDropTheConnectionAndLeaveTheSpanUnchanged)
{
    const LogCapture capture;
    const LogCategoryOn net{KXLog::NET};
    MessageStartChars other{Magic()};
    other[0] ^= 0xff;
    const std::string other_hex{"a54c5254"}; // the regtest start with its first byte inverted, in lower case
    struct Case {
        std::string name;
        MessageStartChars magic;
        uint32_t size;
        bool accepted;
        std::string log;
    };
    // The frames are bare headers, with the size merely announced. The last case breaks both rules
    // and expects the magic message, which pins the order of the checks: magic first, then size.
    const std::vector<Case> cases{
        {"largest size", Magic(), 4'000'000, true, ""},
        {"one byte too large", Magic(), 4'000'001, false, "Header error: Size too large (block, 4000001 bytes), peer=7"},
        {"wrong magic", other, 10, false, "Header error: Wrong MessageStart " + other_hex + " received, peer=7"},
        {"wrong magic and too large", other, 4'000'001, false, "Header error: Wrong MessageStart " + other_hex + " received, peer=7"},
    };
    // Counts how often each text is expected so far. The two wrong-magic cases log the same line,
    // so the second one must find it twice in the shared capture.
    std::map<std::string, size_t> logged;
    for (const Case& c : cases) {
        V1Transport transport{7};
        const std::vector<uint8_t> header{V1Frame(c.magic, "block", {}, true, c.size)};
        std::span<const uint8_t> span{header};
        EXPECT_EQ(transport.ReceivedBytes(span), c.accepted) << c.name;
        if (c.accepted) {
            EXPECT_TRUE(span.empty()) << c.name;
            continue;
        }
        // A refused header is not consumed: the span still holds all 24 bytes, unlike the accepted
        // case, where it is emptied.
        EXPECT_EQ(span.size(), header.size()) << c.name;
        EXPECT_EQ(capture.Count(c.log), ++logged[c.log]) << c.name;
        // The next header is read from scratch.
        const std::vector<uint8_t> good{V1Frame(Magic(), "pong", {9, 9})};
        std::vector<ReceivedMessage> got;
        ASSERT_TRUE(FeedBytes(transport, good, got)) << c.name;
        ASSERT_EQ(got.size(), 1u) << c.name;
        EXPECT_EQ(got[0].type, "pong") << c.name;
    }
}

TEST_F(V1TransportTest, EmptyPayloadIsCompleteRightAfterItsHeader)
{
    V1Transport sender{0};
    const std::vector<uint8_t> bytes{SendMessage(sender, "verack", {})};
    ASSERT_EQ(bytes.size(), 24u);
    // Bytes 20 to 23 are the checksum field, the first four bytes of the hash of an empty payload.
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 20, bytes.end()), (std::vector<uint8_t>{0x5d, 0xf6, 0xe0, 0xe2}));

    V1Transport receiver{0};
    std::span<const uint8_t> span{bytes};
    ASSERT_TRUE(receiver.ReceivedBytes(span));
    EXPECT_TRUE(span.empty());
    ASSERT_TRUE(receiver.ReceivedMessageComplete());
    // Starts as true so that the check below proves the call wrote false, and did not merely leave
    // the variable alone.
    bool reject{true};
    const CNetMessage msg{receiver.GetReceivedMessage(std::chrono::microseconds{5}, reject)};
    EXPECT_FALSE(reject);
    EXPECT_EQ(msg.m_type, "verack");
    EXPECT_EQ(msg.m_message_size, 0u);
    EXPECT_EQ(msg.m_raw_message_size, 24u);
    EXPECT_EQ(msg.m_time, std::chrono::microseconds{5});
}

TEST_F(V1TransportTest, PayloadBufferRunsAtMostALookAheadBeyondTheBytesReceived)
{
    V1Transport transport{0};
    // The header promises 4,000,000 bytes, but just 10 follow. A buffer sized from the
    // announcement would let a peer claim megabytes of memory with 24 bytes.
    std::vector<uint8_t> bytes{V1Frame(Magic(), "block", {}, true, 4'000'000)};
    bytes.resize(bytes.size() + 10, 0x42);
    std::span<const uint8_t> span{bytes};
    // Two calls are needed, as the first one stops at the end of the header and the second takes
    // the 10 payload bytes.
    ASSERT_TRUE(transport.ReceivedBytes(span));
    ASSERT_TRUE(transport.ReceivedBytes(span));
    EXPECT_TRUE(span.empty());
    // 262,154 is a look-ahead of 262,144 plus the 10 bytes received. The lower bound below shows
    // that those 10 bytes are really charged.
    EXPECT_LE(TransportTestAccess::V1PayloadBufferUsage(transport), sizeof(DataStream) + HeapAllocationUsage(262'154));
    EXPECT_GE(TransportTestAccess::V1PayloadBufferUsage(transport), sizeof(DataStream) + HeapAllocationUsage(10));
}

TEST_F(V1TransportTest, CorruptMessagesAreRejectedAndTheNextOneIsRead)
{
    const LogCapture capture;
    const LogCategoryOn net{KXLog::NET};
    const std::vector<uint8_t> payload{7, 7, 7};
    const uint256 hash{Hash(payload)};
    const std::string good_sum{HexEncode(std::span{hash.begin(), 4})};
    std::array<uint8_t, 4> bad{};
    std::copy_n(hash.begin(), 4, bad.begin());
    // Mirrors the flip V1Frame makes in the fourth checksum byte, so the log can be compared with
    // both sums: the expected one computed from the payload and the one found in the header.
    bad[3] ^= 1;
    struct Case {
        std::string name;
        std::string type_bytes;
        bool good_checksum;
        std::string log;
    };
    // The three invalid types are all logged as "tx": the byte outside the range 32 to 126 is left
    // out, and the type ends at its first zero. The explicit length 4 in the last case keeps the
    // zero and the "q" in the string, which a plain literal would lose.
    const std::vector<Case> cases{
        {"wrong checksum", "tx", false, "Header error: Wrong checksum (tx, 3 bytes), expected " + good_sum + " was " + HexEncode(bad) + ", peer=3"},
        {"byte below 32", std::string{"t\x1fx"}, true, "Header error: Invalid message type (tx, 3 bytes), peer=3"},
        {"byte above 126", std::string{"t\x7fx"}, true, "Header error: Invalid message type (tx, 3 bytes), peer=3"},
        {"non-zero after zero", std::string{"tx\0q", 4}, true, "Header error: Invalid message type (tx, 3 bytes), peer=3"},
    };
    std::map<std::string, size_t> logged;
    for (const Case& c : cases) {
        V1Transport transport{3};
        // A bad frame and a good one share a stream. Unlike a bad header, a bad checksum or type
        // costs just its own message: its 3 + 24 bytes are consumed and the "inv" frame behind it
        // is read normally.
        std::vector<uint8_t> stream{V1Frame(Magic(), c.type_bytes, payload, c.good_checksum)};
        const std::vector<uint8_t> next{V1Frame(Magic(), "inv", {1})};
        stream.insert(stream.end(), next.begin(), next.end());
        std::vector<ReceivedMessage> got;
        ASSERT_TRUE(FeedBytes(transport, stream, got)) << c.name;
        ASSERT_EQ(got.size(), 2u) << c.name;
        EXPECT_TRUE(got[0].rejected) << c.name;
        EXPECT_EQ(got[0].wire_size, payload.size() + 24) << c.name;
        // The invalid type cases share one text, so its expected count climbs from 1 to 3 over the
        // loop.
        EXPECT_EQ(capture.Count(c.log), ++logged[c.log]) << c.name << ": " << c.log;
        EXPECT_FALSE(got[1].rejected) << c.name;
        EXPECT_EQ(got[1].type, "inv") << c.name;
        EXPECT_EQ(got[1].payload, std::vector<uint8_t>{1}) << c.name;
    }
}

TEST_F(V1TransportTest, SendingTakesOneMessageAtATime)
{
    V1Transport sender{0};
    CSerializedNetMsg first{.data = {1, 2, 3}, .m_type = "ping"};
    // Acceptance moves the message out of the caller's record, so both fields are empty
    // afterwards. A refused record keeps its data, and the same one can be offered again later, as
    // is done with the second message below.
    ASSERT_TRUE(sender.SetMessageToSend(first));
    EXPECT_TRUE(first.data.empty());
    EXPECT_TRUE(first.m_type.empty());

    CSerializedNetMsg second{.data = {4}, .m_type = "pong"};
    EXPECT_FALSE(sender.SetMessageToSend(second)) << "header unsent";
    EXPECT_EQ(second.data.size(), 1u);
    {
        // The argument tells whether the caller has another message waiting. With false, "more"
        // can still be true, because this message's payload has yet to follow its header.
        const auto& [bytes, more, type] = sender.GetBytesToSend(false);
        EXPECT_EQ(bytes.size(), 24u);
        EXPECT_TRUE(more) << "the payload follows";
        EXPECT_EQ(type, "ping");
    }
    sender.MarkBytesSent(24);
    EXPECT_FALSE(sender.SetMessageToSend(second)) << "payload unsent";
    {
        // These are the last bytes of this message, so "more" is true here just because the caller
        // said that another message waits.
        const auto& [bytes, more, type] = sender.GetBytesToSend(true);
        EXPECT_EQ(bytes.size(), 3u);
        EXPECT_TRUE(more);
    }
    sender.MarkBytesSent(2);
    EXPECT_FALSE(sender.SetMessageToSend(second)) << "one payload byte unsent";
    sender.MarkBytesSent(1);
    // Once the last byte is marked sent, the payload's heap block is gone and the bare record is
    // all that is charged. "ping" is short enough to live inside the string object.
    EXPECT_EQ(sender.GetSendMemoryUsage(), sizeof(CSerializedNetMsg)) << "sent payload released, type inline";
    ASSERT_TRUE(sender.SetMessageToSend(second));

    // A message without payload is taken again as soon as its header is out.
    V1Transport empty_sender{0};
    CSerializedNetMsg verack{.data = {}, .m_type = "verack"};
    ASSERT_TRUE(empty_sender.SetMessageToSend(verack));
    {
        const auto& [bytes, more, type] = empty_sender.GetBytesToSend(false);
        EXPECT_EQ(bytes.size(), 24u);
        EXPECT_FALSE(more);
    }
    empty_sender.MarkBytesSent(24);
    CSerializedNetMsg again{.data = {}, .m_type = "verack"};
    EXPECT_TRUE(empty_sender.SetMessageToSend(again));
}

TEST_F(V1TransportTest, MessagesRoundTripThroughRandomSplits)
{
    FastRandomContext rng{/*deterministic=*/true};
    V1Transport sender{0};
    V1Transport receiver{0};
    std::vector<uint8_t> stream;
    std::vector<std::vector<uint8_t>> payloads;
    for (int i{0}; i < 50; ++i) {
        // Lengths run from 0 to 2,999, so empty payloads may occur among the fifty.
        std::vector<uint8_t> payload(rng.Below(3000));
        rng.FillBytes(payload);
        payloads.push_back(payload);
        const std::vector<uint8_t> bytes{SendMessage(sender, "block", payload)};
        ASSERT_EQ(bytes.size(), payload.size() + 24);
        stream.insert(stream.end(), bytes.begin(), bytes.end());
    }
    std::vector<ReceivedMessage> got;
    // All frames lie in one stream, so a random split can fall inside a header, inside a payload
    // or across two messages.
    ASSERT_TRUE(FeedBytes(receiver, stream, got, &rng));
    ASSERT_EQ(got.size(), payloads.size());
    for (size_t i{0}; i < got.size(); ++i) {
        EXPECT_FALSE(got[i].rejected);
        EXPECT_EQ(got[i].payload, payloads[i]) << i;
    }
}

TEST_F(V1TransportTest, ThirteenCharacterTypeStopsTheProgram)
{
    // The type field holds 12 bytes and this type has 13, which trips an assertion. The death test
    // runs the block in a separate process and matches its error output as a regular expression,
    // hence the escaped brackets.
    EXPECT_DEATH(
        {
            V1Transport sender{0};
            CSerializedNetMsg msg;
            msg.m_type = "thirteenchars";
            sender.SetMessageToSend(msg);
        },
        "msg_type\\[i\\] == 0");
}

TEST(TransportMemory, RecordsAreChargedTheirOwnSizeAndHeapBlocks)
{
    EXPECT_EQ(HeapAllocationUsage(0), 0u);
    // Heap blocks are charged at their rounded size with overhead: 1 byte costs 32 and 100 bytes
    // cost 128. Zero means no allocation and costs nothing.
    EXPECT_EQ(HeapAllocationUsage(1), 32u);
    EXPECT_EQ(HeapAllocationUsage(100), 128u);

    CSerializedNetMsg inline_type{.data = {}, .m_type = "tx"};
    EXPECT_EQ(inline_type.GetMemoryUsage(), sizeof(CSerializedNetMsg));
    CSerializedNetMsg sized{.data = {}, .m_type = std::string(40, 'x')};
    // The vector stays empty yet costs 128, because reserved capacity is charged and not the
    // number of elements.
    sized.data.reserve(100);
    EXPECT_EQ(sized.GetMemoryUsage(), sizeof(CSerializedNetMsg) + HeapAllocationUsage(sized.m_type.capacity()) + 128);

    DataStream one;
    one.reserve(1);
    CNetMessage small{std::move(one)};
    small.m_type = "ping";
    EXPECT_EQ(small.GetMemoryUsage(), sizeof(CNetMessage) + 32);
    DataStream hundred;
    hundred.reserve(100);
    CNetMessage big{std::move(hundred)};
    big.m_type = std::string(20, 'y');
    EXPECT_EQ(big.GetMemoryUsage(), sizeof(CNetMessage) + 128 + HeapAllocationUsage(big.m_type.capacity()));
    EXPECT_EQ(CNetMessage{DataStream{}}.GetMemoryUsage(), sizeof(CNetMessage));
}


// ---- the v2 transport ----

/** A v2 transport with a key, entropy and garbage made from a seed, so runs repeat exactly. */
std::unique_ptr<V2Transport> MakeV2(NodeId id, bool initiating, uint8_t seed, size_t garbage_len)
{
    // Secret, entropy and garbage are filled with seed, seed + 1 and seed + 2. Two ends of one
    // connection are given different seeds, so their keys differ.
    std::array<unsigned char, 32> secret;
    secret.fill(seed);
    CKey key;
    key.Set(secret.begin(), secret.end(), true);
    std::array<std::byte, 32> entropy;
    entropy.fill(std::byte(seed + 1));
    return std::make_unique<V2Transport>(id, initiating, key, entropy, std::vector<uint8_t>(garbage_len, static_cast<uint8_t>(seed + 2)));
}

/** Moves queued bytes both ways until both sides are quiet; false on a receive error. */
bool Exchange(Transport& a, Transport& b, std::vector<ReceivedMessage>& at_a, std::vector<ReceivedMessage>& at_b,
              FastRandomContext* rng = nullptr)
{
    // Both sides are drained before either is fed, so an answer provoked in one round travels in
    // the next. Ten rounds bound the loop, and false is also returned when the two are still
    // sending after them.
    for (int round{0}; round < 10; ++round) {
        const std::vector<uint8_t> a_to_b{DrainBytes(a)};
        const std::vector<uint8_t> b_to_a{DrainBytes(b)};
        if (a_to_b.empty() && b_to_a.empty()) return true;
        if (!FeedBytes(b, a_to_b, at_b, rng) || !FeedBytes(a, b_to_a, at_a, rng)) return false;
    }
    return false;
}

std::vector<uint8_t> AsBytes(std::span<const std::byte> bytes)
{
    const auto* p{reinterpret_cast<const uint8_t*>(bytes.data())};
    return {p, p + bytes.size()};
}

/** The far end of an outbound transport, made from the packet cipher alone. */
struct ManualResponder {
    // Keeps the state of both directions, so it belongs to one transport and one connection.
    V2PacketCipher cipher;
    explicit ManualResponder(V2Transport& transport)
        : cipher{GenerateRandomKey(), std::vector<std::byte>(32, std::byte{9})}
    {
        // The transport must still have its opening bytes queued. Draining them here yields its
        // 64-byte key, which the shared secret is derived from, and the garbage behind it is
        // ignored. The false marks this end as the responder.
        const std::vector<uint8_t> sent{DrainBytes(transport)};
        cipher.DeriveKeys(EllSwiftPubKey{std::as_bytes(std::span{sent}.first(64))}, false);
    }
    /** Our key, the garbage and the terminator. */
    std::vector<uint8_t> Handshake(const std::vector<uint8_t>& garbage) const
    {
        // Leaves the cipher state as it was, unlike Packet, so a handshake can be built without
        // shifting the packets that follow.
        std::vector<uint8_t> out{AsBytes(std::span{cipher.GetOurPubKey().begin(), cipher.GetOurPubKey().end()})};
        out.insert(out.end(), garbage.begin(), garbage.end());
        const std::vector<uint8_t> terminator{AsBytes(cipher.GetSendGarbageTerminator())};
        out.insert(out.end(), terminator.begin(), terminator.end());
        return out;
    }
    std::vector<uint8_t> Packet(const std::vector<uint8_t>& contents, const std::vector<uint8_t>& aad, bool decoy)
    {
        // EXPANSION is the room for the encrypted length, the header byte and the authentication
        // tag, 20 bytes beyond the contents. Each sealed packet moves the cipher on, so packets
        // must reach the transport in the order they were made.
        std::vector<std::byte> packet(contents.size() + V2PacketCipher::EXPANSION);
        cipher.SealPacket(std::as_bytes(std::span{contents}), std::as_bytes(std::span{aad}), decoy, packet);
        return AsBytes(packet);
    }
};

std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> out;
    // Callers seal packets right inside the braced list. C++ evaluates such a list from left to
    // right, so the sealing order equals the order in the stream; with ordinary function arguments
    // that would not be guaranteed.
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// One byte of short id, 18 for "ping", and eight bytes of payload: nine bytes of contents.
const std::vector<uint8_t> PING_CONTENTS{18, 1, 2, 3, 4, 5, 6, 7, 8};

class V2TransportTest : public V1TransportTest
{
};

TEST_F(V2TransportTest, HandshakeReachesApplicationPacketsOnBothSides)
{
    const LogCapture capture;
    const LogCategoryOn net{KXLog::NET};
    auto out{MakeV2(1, true, 0x11, 10)};
    auto in{MakeV2(2, false, 0x22, 0)};

    // The outbound side queues key and garbage at once; the inbound side waits for the peer.
    const auto [out_first, out_more, out_type] = out->GetBytesToSend(true);
    ASSERT_EQ(out_first.size(), 64u + 10u);
    EXPECT_FALSE(out_more) << "no message can follow during the handshake";
    EXPECT_TRUE(out_type.empty());
    EXPECT_TRUE(std::get<0>(in->GetBytesToSend(false)).empty());
    // The view points into the transport's send queue, which is released once everything is marked
    // sent, so the bytes are copied first.
    const std::vector<uint8_t> out_hello{out_first.begin(), out_first.end()};
    // With an equal first byte the inbound side could not yet rule out v1 and would stay silent
    // after one byte, which would break the next step.
    ASSERT_NE(out_hello[0], Magic()[0]) << "the seed must give a key that does not start like a v1 header";
    out->MarkBytesSent(out_hello.size());
    EXPECT_EQ(capture.Count("start sending v2 handshake to peer=1"), 1u);

    // One byte that differs from a v1 header makes the inbound side answer with key and garbage.
    std::vector<ReceivedMessage> at_in, at_out;
    ASSERT_TRUE(FeedBytes(*in, std::span{out_hello}.first(1), at_in));
    EXPECT_EQ(std::get<0>(in->GetBytesToSend(false)).size(), 64u);
    // With the whole key in, terminator and version packet follow.
    ASSERT_TRUE(FeedBytes(*in, std::span{out_hello}.subspan(1, 63), at_in));
    // Nothing has been drained from this side yet: 64 bytes of key, no garbage, a 16-byte
    // terminator and an empty version packet of 20 bytes make 100.
    EXPECT_EQ(std::get<0>(in->GetBytesToSend(false)).size(), 64u + 16u + 20u);
    EXPECT_EQ(in->GetInfo().transport_type, TransportProtocolType::DETECTING);
    ASSERT_TRUE(FeedBytes(*in, std::span{out_hello}.subspan(64), at_in));

    const std::vector<uint8_t> in_hello{DrainBytes(*in)};
    ASSERT_TRUE(FeedBytes(*out, in_hello, at_out));
    // The key and the 10 bytes of garbage were marked sent earlier, so just the terminator and the
    // version packet are queued, 36 bytes.
    EXPECT_EQ(std::get<0>(out->GetBytesToSend(false)).size(), 16u + 20u);
    EXPECT_EQ(out->GetInfo().transport_type, TransportProtocolType::V2) << "the peer's version packet is in";
    // The two sides settle at different moments. This one still lacks the outbound side's version
    // packet, which the exchange below delivers.
    EXPECT_EQ(in->GetInfo().transport_type, TransportProtocolType::DETECTING);
    ASSERT_TRUE(Exchange(*out, *in, at_out, at_in));
    const TransportInfo out_info{out->GetInfo()};
    const TransportInfo in_info{in->GetInfo()};
    EXPECT_EQ(in_info.transport_type, TransportProtocolType::V2);
    ASSERT_TRUE(out_info.session_id && in_info.session_id);
    EXPECT_EQ(*out_info.session_id, *in_info.session_id);
    // Garbage and version packets belong to the handshake and are not reported as messages.
    EXPECT_TRUE(at_in.empty() && at_out.empty());

    // Application messages both ways through random splits.
    FastRandomContext rng{/*deterministic=*/true};
    std::vector<uint8_t> big(100'000);
    rng.FillBytes(big);
    const std::vector<uint8_t> ping_bytes{SendMessage(*out, "ping", {1, 2, 3})};
    // "ping" has a short id: 1 byte of type, 3 of payload and 20 of packet overhead.
    EXPECT_EQ(ping_bytes.size(), 1u + 3u + 20u);
    ASSERT_TRUE(FeedBytes(*in, ping_bytes, at_in, &rng));
    const std::vector<uint8_t> version_bytes{SendMessage(*in, "version", big)};
    ASSERT_TRUE(FeedBytes(*out, version_bytes, at_out, &rng));
    ASSERT_EQ(at_in.size(), 1u);
    EXPECT_EQ(at_in[0].type, "ping");
    EXPECT_EQ(at_in[0].payload, (std::vector<uint8_t>{1, 2, 3}));
    ASSERT_EQ(at_out.size(), 1u);
    EXPECT_EQ(at_out[0].type, "version");
    EXPECT_EQ(at_out[0].payload, big);
    // "version" has no short id, so its type takes 13 bytes: a zero and the 12-byte name. 100,000
    // + 13 + 20 = 100,033.
    EXPECT_EQ(at_out[0].wire_size, big.size() + 13 + 20);
}

TEST_F(V2TransportTest, InboundV1PeerIsServedByTheEmbeddedTransport)
{
    FastRandomContext rng{/*deterministic=*/true};
    std::vector<uint8_t> payload(300);
    rng.FillBytes(payload);
    const std::vector<uint8_t> version{V1Frame(Magic(), "version", payload)};
    // One generator runs through all twenty rounds, so each round cuts the 324 bytes from a new
    // random state. The opening bytes read while v1 is still in doubt must reach the embedded
    // transport too, wherever the cuts fall.
    for (int split_seed{0}; split_seed < 20; ++split_seed) {
        auto in{MakeV2(2, false, 0x22, 5)};
        std::vector<ReceivedMessage> got;
        ASSERT_TRUE(FeedBytes(*in, version, got, &rng));
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].type, "version");
        EXPECT_EQ(got[0].payload, payload) << "no byte lost";
        EXPECT_EQ(in->GetInfo().transport_type, TransportProtocolType::V1);
        // Key bytes sent before the protocol was known would be noise to a v1 peer, so the queue
        // has to be empty here.
        EXPECT_TRUE(std::get<0>(in->GetBytesToSend(false)).empty()) << "nothing of ours was sent";
        EXPECT_EQ(SendMessage(*in, "verack", {}).size(), 24u) << "answers in v1 framing";
        EXPECT_FALSE(in->ShouldReconnectV1());
    }

    auto v2_peer{MakeV2(2, false, 0x22, 5)};
    // A single bit of difference in the first byte is enough to rule out v1 on this network and to
    // queue the 64-byte key and 5 bytes of garbage.
    const std::vector<uint8_t> differs{static_cast<uint8_t>(Magic()[0] ^ 1)};
    std::vector<ReceivedMessage> got;
    ASSERT_TRUE(FeedBytes(*v2_peer, differs, got));
    EXPECT_EQ(std::get<0>(v2_peer->GetBytesToSend(false)).size(), 64u + 5u);
    EXPECT_EQ(v2_peer->GetInfo().transport_type, TransportProtocolType::DETECTING);

    // A v1 peer of another network is refused once its 16 bytes are in.
    const LogCapture capture;
    const LogCategoryOn net{KXLog::NET};
    MessageStartChars other{Magic()};
    // 5a becomes da, the first byte of the logged value. The differing byte already turns the
    // transport to v2, so a foreign v1 peer has to be recognised later, from the "version" type
    // behind the magic.
    other[0] ^= 0x80;
    const std::vector<uint8_t> foreign{V1Frame(other, "version", payload)};
    for (const bool bytewise : {true, false}) {
        auto in{MakeV2(2, false, 0x22, 5)};
        if (bytewise) {
            // The 16 bytes are 4 of magic and 12 of padded type. Fifteen of them leave the
            // question open and the sixteenth settles it, whether they come singly or together.
            for (size_t i{0}; i < 15; ++i) ASSERT_TRUE(FeedBytes(*in, std::span{foreign}.subspan(i, 1), got)) << i;
            EXPECT_FALSE(FeedBytes(*in, std::span{foreign}.subspan(15, 1), got));
        } else {
            EXPECT_FALSE(FeedBytes(*in, std::span{foreign}.first(16), got));
        }
    }
    EXPECT_EQ(capture.Count("V2 transport error: V1 peer with wrong MessageStart da4c5254"), 2u);
}

TEST_F(V2TransportTest, GarbageUpToItsLimitIsAcceptedAndNoMore)
{
    for (const size_t garbage_len : {size_t{0}, size_t{4095}}) {
        auto out{MakeV2(1, true, 0x31, garbage_len)};
        auto in{MakeV2(2, false, 0x42, garbage_len)};
        std::vector<ReceivedMessage> at_out, at_in;
        FastRandomContext rng{/*deterministic=*/true};
        ASSERT_TRUE(Exchange(*out, *in, at_out, at_in, &rng)) << garbage_len;
        EXPECT_EQ(out->GetInfo().transport_type, TransportProtocolType::V2) << garbage_len;
        EXPECT_EQ(in->GetInfo().transport_type, TransportProtocolType::V2) << garbage_len;
    }

    const LogCapture capture;
    const LogCategoryOn net{KXLog::NET};
    auto out{MakeV2(5, true, 0x31, 0)};
    const ManualResponder peer{*out};
    std::vector<uint8_t> stream{AsBytes(std::span{peer.cipher.GetOurPubKey().begin(), peer.cipher.GetOurPubKey().end()})};
    // 4,110 is the 4,095 bytes of garbage allowed plus 15 bytes of a terminator that might still
    // be completed. One byte more fills the 16 without a match, and the connection fails.
    stream.resize(64 + 4110, 0x00);
    std::vector<ReceivedMessage> got;
    ASSERT_TRUE(FeedBytes(*out, stream, got));
    const std::vector<uint8_t> one_more{0x00};
    EXPECT_FALSE(FeedBytes(*out, one_more, got));
    EXPECT_EQ(capture.Count("V2 transport error: missing garbage terminator, peer=5"), 1u);
}

TEST_F(V2TransportTest, DecoyBeforeTheVersionPacketTakesTheGarbage)
{
    const std::vector<uint8_t> garbage{1, 2, 3, 4, 5, 6, 7};
    {
        auto out{MakeV2(1, true, 0x31, 3)};
        ManualResponder peer{*out};
        // The first packet after the terminator authenticates the garbage, even if it is a decoy,
        // so the decoy is sealed with the garbage as associated data and the version packet with
        // none. The decoy is dropped without being reported, leaving "ping" as the one message.
        const std::vector<uint8_t> stream{Concat({peer.Handshake(garbage), peer.Packet({0xaa}, garbage, true),
                                                  peer.Packet({}, {}, false), peer.Packet(PING_CONTENTS, {}, false)})};
        std::vector<ReceivedMessage> got;
        ASSERT_TRUE(FeedBytes(*out, stream, got));
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].type, "ping");
        EXPECT_EQ(out->GetInfo().transport_type, TransportProtocolType::V2);
    }
    const LogCapture capture;
    const LogCategoryOn net{KXLog::NET};
    auto out{MakeV2(4, true, 0x31, 3)};
    ManualResponder peer{*out};
    // Same stream, except that the version packet is bound to the garbage a second time. The
    // receiver checks it against empty data, so authentication fails; the 0 bytes in the log are
    // the version packet's empty contents.
    const std::vector<uint8_t> stream{Concat({peer.Handshake(garbage), peer.Packet({0xaa}, garbage, true), peer.Packet({}, garbage, false)})};
    std::vector<ReceivedMessage> got;
    EXPECT_FALSE(FeedBytes(*out, stream, got)) << "the version packet after a decoy has empty associated data";
    EXPECT_EQ(capture.Count("V2 transport error: packet decryption failure (0 bytes), peer=4"), 1u);
}

/** An outbound transport that has taken the peer's handshake and version packet. */
struct ReadyOutbound {
    // The two members form a pair: packets sealed by this peer can be opened by this transport and
    // by no other.
    std::unique_ptr<V2Transport> transport;
    std::unique_ptr<ManualResponder> peer;
    ReadyOutbound()
    {
        transport = MakeV2(6, true, 0x31, 0);
        peer = std::make_unique<ManualResponder>(*transport);
        std::vector<ReceivedMessage> got;
        // With no garbage in the handshake, the version packet's associated data is empty as well.
        const std::vector<uint8_t> hello{Concat({peer->Handshake({}), peer->Packet({}, {}, false)})};
        Assert(FeedBytes(*transport, hello, got) && got.empty());
        // Takes out the terminator and version packet queued in reply, leaving the send queue
        // empty.
        DrainBytes(*transport);
    }
};

TEST_F(V2TransportTest, PacketSizeAndAuthenticationLimits)
{
    const LogCapture capture;
    const LogCategoryOn net{KXLog::NET};
    {
        ReadyOutbound ready;
        // The largest contents allowed: 13 bytes of long-form type plus 4,000,000 of payload. With
        // a one-byte id the payload can therefore be 4,000,012 bytes long.
        std::vector<uint8_t> contents(4'000'013, 0x5a);
        contents[0] = 2; // "block"
        const std::vector<uint8_t> packet{ready.peer->Packet(contents, {}, false)};
        std::vector<ReceivedMessage> got;
        std::span<const uint8_t> rest{packet};
        size_t worst_ahead{0};
        // Fed in pieces so that the buffer can be measured as it grows. The largest gap between
        // capacity and size must stay within 262,144 bytes, whatever length the packet announced.
        while (!rest.empty()) {
            std::span<const uint8_t> piece{rest.first(std::min<size_t>(rest.size(), 65'537))};
            rest = rest.subspan(piece.size());
            ASSERT_TRUE(FeedBytes(*ready.transport, piece, got));
            if (got.empty()) {
                worst_ahead = std::max(worst_ahead, TransportTestAccess::V2ReceiveBufferCapacity(*ready.transport) -
                                                        TransportTestAccess::V2ReceiveBufferSize(*ready.transport));
            }
        }
        EXPECT_LE(worst_ahead, 262'144u);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].type, "block");
        EXPECT_EQ(got[0].payload.size(), 4'000'012u);
        EXPECT_EQ(got[0].wire_size, 4'000'013u + 20u);
    }
    {
        ReadyOutbound ready;
        std::vector<uint8_t> contents(4'000'014, 0x5a);
        contents[0] = 2;
        const std::vector<uint8_t> packet{ready.peer->Packet(contents, {}, false)};
        std::vector<ReceivedMessage> got;
        // The encrypted length takes three bytes. Two give no verdict, and the third reveals
        // 4,000,014, one above the limit, so no body has to be buffered.
        ASSERT_TRUE(FeedBytes(*ready.transport, std::span{packet}.first(2), got));
        EXPECT_FALSE(FeedBytes(*ready.transport, std::span{packet}.subspan(2, 1), got)) << "refused before the body";
        EXPECT_EQ(capture.Count("V2 transport error: packet too large (4000014 bytes), peer=6"), 1u);
    }
    {
        ReadyOutbound ready;
        std::vector<uint8_t> packet{ready.peer->Packet(PING_CONTENTS, {}, false)};
        // Byte 5 lies behind the three length bytes, inside the encrypted contents. The length
        // still reads as 9, and the failure comes from the authentication tag.
        packet[5] ^= 0x04;
        std::vector<ReceivedMessage> got;
        EXPECT_FALSE(FeedBytes(*ready.transport, packet, got));
        EXPECT_EQ(capture.Count("V2 transport error: packet decryption failure (9 bytes), peer=6"), 1u);
    }
}

TEST_F(V2TransportTest, MessageTypesTravelAsShortIdsOrTheLongForm)
{
    EXPECT_EQ(V2_SHORT_ID_NAMES[1], "addr");
    EXPECT_EQ(V2_SHORT_ID_NAMES[21], "tx");
    EXPECT_EQ(V2_SHORT_ID_NAMES[28], "addrv2");
    // Ids 29 to 32 have a table entry but a blank name, so a message using one is delivered with
    // an empty type and not rejected, as the cases below show.
    for (size_t id{29}; id <= 32; ++id) EXPECT_EQ(V2_SHORT_ID_NAMES[id], "") << id;
    // 28 names plus one entry for the blank name. The four blank ids share that key, and it maps
    // to the first of them, 29.
    EXPECT_EQ(V2_SHORT_ID_BY_NAME.size(), 29u);
    EXPECT_EQ(V2_SHORT_ID_BY_NAME.at(""), 29);
    EXPECT_EQ(V2_SHORT_ID_BY_NAME.at("addr"), 1);
    EXPECT_EQ(V2_SHORT_ID_BY_NAME.at("addrv2"), 28);
    EXPECT_EQ(V2_SHORT_ID_BY_NAME.count("version"), 0u);

    // On the wire: "tx" takes one byte of type, a type without id thirteen.
    auto out{MakeV2(1, true, 0x11, 0)};
    auto in{MakeV2(2, false, 0x22, 0)};
    std::vector<ReceivedMessage> at_out, at_in;
    ASSERT_TRUE(Exchange(*out, *in, at_out, at_in));
    EXPECT_EQ(SendMessage(*out, "tx", std::vector<uint8_t>(50, 1)).size(), 50u + 21u);
    EXPECT_EQ(SendMessage(*in, "verack", {}).size(), 13u + 20u);

    const LogCapture capture;
    const LogCategoryOn net{KXLog::NET};
    // The long form is a zero byte and 12 bytes of type. Byte 127 is accepted here although v1
    // rejects it, while a non-zero byte after the first zero is refused in both.
    std::vector<uint8_t> long_127{0, 'a', 'b', 0x7f};
    long_127.resize(13, 0);
    std::vector<uint8_t> after_zero{0, 't', 'x', 0, 'q'};
    after_zero.resize(13, 0);
    struct Case {
        std::string name;
        std::vector<uint8_t> contents;
        // No value means the message must come out rejected, which differs from an accepted
        // message with an empty type.
        std::optional<std::string> type;
    };
    const std::vector<Case> cases{
        {"short id 21", {21, 9, 9}, "tx"},
        {"short id 29", {29, 9}, ""},
        {"short id 32", {32}, ""},
        {"short id 33", {33, 1, 2}, std::nullopt},
        {"short id 255", {255}, std::nullopt},
        {"long form with byte 127", long_127, std::string{"ab\x7f"}},
        {"long form, non-zero after zero", after_zero, std::nullopt},
        {"long form cut short", {0, 'p', 'i', 'n', 'g'}, std::nullopt},
        {"empty contents", {}, std::nullopt},
    };
    // One connection serves all the cases. A rejected type leaves the ciphers in step, so the
    // "ping" after each case, and the whole next case, can still be opened.
    ReadyOutbound ready;
    for (const Case& c : cases) {
        const std::vector<uint8_t> stream{Concat({ready.peer->Packet(c.contents, {}, false), ready.peer->Packet(PING_CONTENTS, {}, false)})};
        std::vector<ReceivedMessage> got;
        ASSERT_TRUE(FeedBytes(*ready.transport, stream, got)) << c.name << ": the connection stays";
        ASSERT_EQ(got.size(), 2u) << c.name;
        EXPECT_EQ(got[0].rejected, !c.type) << c.name;
        if (c.type) {
            EXPECT_EQ(got[0].type, *c.type) << c.name;
        }
        EXPECT_EQ(got[0].wire_size, c.contents.size() + 20) << c.name;
        EXPECT_FALSE(got[1].rejected) << c.name;
        EXPECT_EQ(got[1].type, "ping") << c.name;
    }
    // Of the rejected cases, id 33 alone has 3 bytes of contents and the empty packet alone has 0,
    // so each text is logged once.
    EXPECT_EQ(capture.Count("V2 transport error: invalid message type (3 bytes contents), peer=6"), 1u);
    EXPECT_EQ(capture.Count("V2 transport error: invalid message type (0 bytes contents), peer=6"), 1u);
}

TEST_F(V2TransportTest, SendingWaitsForTheHandshakeAndOnePacketAtATime)
{
    auto out{MakeV2(1, true, 0x11, 30)};
    auto in{MakeV2(2, false, 0x22, 0)};
    CSerializedNetMsg early{.data = {1}, .m_type = "ping"};
    EXPECT_FALSE(out->SetMessageToSend(early)) << "during the handshake";
    EXPECT_FALSE(in->SetMessageToSend(early)) << "protocol not yet known";
    EXPECT_EQ(early.data.size(), 1u);

    std::vector<ReceivedMessage> at_out, at_in;
    ASSERT_TRUE(Exchange(*out, *in, at_out, at_in));
    // The queue's capacity is given back after the handshake, not merely its contents, so the bare
    // vector object is all that remains charged.
    EXPECT_EQ(out->GetSendMemoryUsage(), sizeof(std::vector<uint8_t>)) << "sent handshake released";
    ASSERT_TRUE(out->SetMessageToSend(early));
    EXPECT_TRUE(early.data.empty());
    // Unlike v1, which empties both fields, acceptance here takes the data and leaves the type in
    // place.
    EXPECT_EQ(early.m_type, "ping") << "the caller's record keeps its type";
    CSerializedNetMsg second{.data = {2}, .m_type = "pong"};
    EXPECT_FALSE(out->SetMessageToSend(second)) << "a packet is unsent";
    const auto [bytes, more, type] = out->GetBytesToSend(true);
    EXPECT_TRUE(more);
    EXPECT_EQ(type, "ping");
    EXPECT_GT(out->GetSendMemoryUsage(), sizeof(std::vector<uint8_t>));
    // One byte short of the end the packet still counts as unsent. The next message is accepted
    // after that byte is marked too.
    out->MarkBytesSent(bytes.size() - 1);
    EXPECT_FALSE(out->SetMessageToSend(second));
    out->MarkBytesSent(1);
    EXPECT_EQ(out->GetSendMemoryUsage(), sizeof(std::vector<uint8_t>));
    EXPECT_TRUE(out->SetMessageToSend(second));
}

TEST_F(V2TransportTest, RetryWithV1OnlyForASilentOutboundPeer)
{
    struct Case {
        std::string name;
        bool initiating;
        size_t sent;
        size_t received;
        bool reconnect;
    };
    // The threshold is 24 bytes sent, the length of a v1 header, and a single byte received rules
    // the retry out. The second case sends all 104 bytes queued, 64 of key and 40 of garbage.
    const std::vector<Case> cases{
        {"outbound, a header's worth sent, nothing received", true, 24, 0, true},
        {"outbound, all sent, nothing received", true, 64 + 40, 0, true},
        {"outbound, below a header's worth", true, 23, 0, false},
        {"outbound, one byte received", true, 24, 1, false},
        {"inbound", false, 64, 1, false},
    };
    for (const Case& c : cases) {
        auto t{MakeV2(1, c.initiating, 0x11, 40)};
        // An inbound transport has nothing queued until a byte rules out v1, so it must be fed
        // before 64 bytes can be marked sent. That byte is the one the case lists as received.
        if (!c.initiating) {
            const std::vector<uint8_t> first{static_cast<uint8_t>(Magic()[0] ^ 1)};
            std::vector<ReceivedMessage> got;
            ASSERT_TRUE(FeedBytes(*t, first, got));
        }
        t->MarkBytesSent(c.sent);
        // For the outbound side the byte arrives after the send, as an answer would. It could be
        // any value, because that side reads whatever comes first as part of the peer's key.
        if (c.initiating && c.received) {
            const std::vector<uint8_t> one{0x42};
            std::vector<ReceivedMessage> got;
            ASSERT_TRUE(FeedBytes(*t, one, got));
        }
        EXPECT_EQ(t->ShouldReconnectV1(), c.reconnect) << c.name;
    }
}

TEST(TransportRobustness, RandomStreamsNeverCrashAndTakeEveryByteOffered)
{
    // This test uses no fixture, so it selects the chain itself and restores it at the end.
    SelectChainParams(ChainType::REGTEST);
    FastRandomContext rng{/*deterministic=*/true};
    const MessageStartChars magic{GetChainParams().messageStart};
    std::array<std::byte, 32> entropy{};
    CKey key;
    std::array<unsigned char, 32> secret;
    secret.fill(0x77);
    key.Set(secret.begin(), secret.end(), true);
    size_t failures{0};
    for (int stream_no{0}; stream_no < 100'000; ++stream_no) {
        std::vector<uint8_t> stream(rng.Below(200));
        rng.FillBytes(stream);
        // Some streams open like a v1 header, so the deeper states are reached too.
        if (!stream.empty() && rng.Below(4) == 0) std::copy_n(magic.begin(), std::min<size_t>(4, stream.size()), stream.begin());
        V1Transport v1{0};
        // The role is drawn at random: an initiator reads the stream as a key at once, while a
        // responder first looks for a v1 header.
        V2Transport v2{0, rng.Below(2) == 0, key, entropy, {}};
        for (Transport* t : std::initializer_list<Transport*>{&v1, &v2}) {
            std::span<const uint8_t> rest{stream};
            while (!rest.empty()) {
                // At least one byte and at most all that remain, so the loop always moves forward.
                std::span<const uint8_t> piece{rest.first(1 + rng.Below(rest.size()))};
                rest = rest.subspan(piece.size());
                bool ok{true};
                while (!piece.empty()) {
                    const size_t before{piece.size()};
                    if (!t->ReceivedBytes(piece)) {
                        ok = false;
                        break;
                    }
                    // A call has to take bytes or leave a finished message to collect. If neither
                    // happened, a caller that loops until its bytes are gone would never end.
                    bool progressed{piece.size() < before};
                    // A finished message must be fetched before the transport can go on with the
                    // rest of the piece.
                    if (t->ReceivedMessageComplete()) {
                        bool reject;
                        (void)t->GetReceivedMessage(std::chrono::microseconds{0}, reject);
                        progressed = true;
                    }
                    ASSERT_TRUE(progressed) << "stream " << stream_no;
                    ASSERT_LE(piece.size(), before);
                }
                if (!ok) {
                    // A refusal ends the stream for this transport alone; the other one still gets
                    // the same bytes from the start.
                    ++failures;
                    break;
                }
            }
        }
    }
    // Without a single refusal the loop would have missed the error paths, and its passing would
    // say little.
    EXPECT_GT(failures, 0u) << "random streams do break the protocol";
    SelectChainParams(ChainType::MAIN);
}

} // namespace
