// The v1 framing first, then the short-id table and the v2 transport that falls back to it.
#include <net_transport.h>

#include <chainparams.h>
#include <crypto/common.h>
#include <crypto/hex_base.h>
#include <logging.h>
#include <memusage.h>
#include <random.h>
#include <util/check.h>
#include <util/strencodings.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace {

/** What a string owns on the heap: nothing while its text sits in the inline buffer. */
size_t StringHeapUsage(const std::string& s) noexcept
{
    const char* const inside_begin{reinterpret_cast<const char*>(&s)};
    const char* const inside_end{inside_begin + sizeof(s)};
    // The heap is recognised by address: text stored inside the string object itself, as a short
    // "ping" may be, costs nothing beyond sizeof. Any other address means a separate block,
    // charged by capacity rather than length.
    if (s.data() >= inside_begin && s.data() < inside_end) return 0;
    return HeapAllocationUsage(s.capacity());
}

/** Empties a vector and frees its block, so an idle connection holds no large buffer. */
template <typename T>
void ClearShrink(T& buffer) noexcept
{
    // clear() alone would keep the capacity. The swap hands the old block to a temporary that is
    // destroyed at the end of this statement.
    T{}.swap(buffer);
}

} // namespace

namespace {

/** Appends by one bulk copy: the vector's allocator has no bulk construction of its own, so
 *  inserting would copy byte by byte; resizing clears only the bytes about to be written. */
void AppendBytes(DataStream::vector_type& whole, const void* bytes, size_t n)
{
    const size_t old_size{whole.size()};
    whole.resize(old_size + n);
    std::memcpy(whole.data() + old_size, bytes, n);
}

} // namespace

// A body of up to LOOK_AHEAD (262,144) bytes is reserved at once and filled in place; a larger one
// starts in blocks. An expected size of 0 also sets m_in_place, so an empty payload is complete at
// once and Take() accepts it.
void ReceiveBuffer::Start(size_t expected)
{
    Clear();
    m_expected = expected;
    if (expected <= LOOK_AHEAD) {
        m_whole.reserve(expected);
        m_in_place = true;
    }
}

// For a body of 600,000 bytes, the first block ends at 262,144 with 337,856 missing, so a second
// block is needed. That one ends at 524,288 with 75,712 missing, which fits LOOK_AHEAD, and the
// body moves into m_whole. A body larger than LOOK_AHEAD reaches this switch at its last block
// boundary before the end, so it is in place by the time it completes.
void ReceiveBuffer::Append(std::span<const uint8_t> bytes)
{
    // Written as a subtraction because m_size never exceeds m_expected, so it cannot wrap, whereas
    // a sum with a huge span could.
    Assert(bytes.size() <= m_expected - m_size);
    while (!bytes.empty()) {
        if (m_in_place) {
            AppendBytes(m_whole, bytes.data(), bytes.size());
            m_size += bytes.size();
            return;
        }
        const size_t in_block{m_size % LOOK_AHEAD};
        if (in_block == 0) m_blocks.emplace_back(new std::byte[LOOK_AHEAD]);
        const size_t n{std::min(bytes.size(), LOOK_AHEAD - in_block)};
        std::memcpy(m_blocks.back().get() + in_block, bytes.data(), n);
        m_size += n;
        bytes = bytes.subspan(n);
        if (m_expected - m_size <= LOOK_AHEAD && m_size % LOOK_AHEAD == 0) {
            // The rest fits the look-ahead: the whole body may be taken now.
            m_whole.reserve(m_expected);
            for (const auto& block : m_blocks) AppendBytes(m_whole, block.get(), LOOK_AHEAD);
            m_blocks.clear();
            m_in_place = true;
        }
    }
}

DataStream::vector_type ReceiveBuffer::Take()
{
    // Complete() is also true for a cleared buffer, where 0 equals 0. Testing m_in_place as well
    // refuses a Take() that no Start() came before.
    Assert(Complete() && m_in_place);
    DataStream::vector_type whole{std::move(m_whole)};
    Clear();
    return whole;
}

void ReceiveBuffer::Clear() noexcept
{
    m_blocks.clear();
    ClearShrink(m_whole);
    m_expected = 0;
    m_size = 0;
    m_in_place = false;
}

size_t ReceiveBuffer::Committed() const noexcept
{
    return m_blocks.size() * LOOK_AHEAD + m_whole.capacity();
}

size_t CNetMessage::GetMemoryUsage() const noexcept
{
    // sizeof(*this) already contains the stream object, so its own size is taken off the stream's
    // estimate to avoid charging it twice.
    return sizeof(*this) + (m_recv.EstimatedMemoryUsage() - sizeof(m_recv)) + StringHeapUsage(m_type);
}

size_t CSerializedNetMsg::GetMemoryUsage() const noexcept
{
    return sizeof(*this) + StringHeapUsage(m_type) + HeapAllocationUsage(data.capacity());
}

V1Transport::V1Transport(NodeId node_id) noexcept
    : m_magic_bytes{GetChainParams().messageStart}, m_node_id{node_id}
{
    std::lock_guard lock{m_recv_mutex};
    ResetReceiveState();
}

void V1Transport::ResetReceiveState()
{
    // hdrbuf is brought back to its full length because readHeader copies into it by offset and
    // never grows it. hdr keeps its old values, which is harmless while in_data is false:
    // CompleteInternal tests that flag before it looks at the payload size.
    m_payload.Clear();
    hdrbuf.clear();
    hdrbuf.resize(MessageHeader::HEADER_SIZE);
    in_data = false;
    nHdrPos = 0;
    nDataPos = 0;
    data_hash.SetNull();
    m_hasher.Reset();
}

TransportInfo V1Transport::GetInfo() const noexcept
{
    return {.transport_type = TransportProtocolType::V1, .session_id = {}};
}

bool V1Transport::ReceivedMessageComplete() const
{
    std::lock_guard lock{m_recv_mutex};
    return CompleteInternal();
}

// One call does one step, either header bytes or payload bytes, and advances msg_bytes by what
// that step used. The caller therefore loops while bytes remain and collects a message once it is
// complete, since a finished payload consumes nothing more. On an error msg_bytes is not advanced.
bool V1Transport::ReceivedBytes(std::span<const uint8_t>& msg_bytes)
{
    std::lock_guard lock{m_recv_mutex};
    const int ret{in_data ? readPayload(msg_bytes) : readHeader(msg_bytes)};
    if (ret < 0) {
        ResetReceiveState();
        return false;
    }
    msg_bytes = msg_bytes.subspan(static_cast<size_t>(ret));
    return true;
}

int V1Transport::readHeader(std::span<const uint8_t> msg_bytes)
{
    // With 10 header bytes held, at most 14 more are taken, even if the span goes on into the
    // payload. A shorter piece just moves nHdrPos forward, and parsing waits for byte 24.
    const uint32_t remaining{static_cast<uint32_t>(MessageHeader::HEADER_SIZE - nHdrPos)};
    const uint32_t copy_bytes{static_cast<uint32_t>(std::min<size_t>(remaining, msg_bytes.size()))};
    std::memcpy(&hdrbuf[nHdrPos], msg_bytes.data(), copy_bytes);
    nHdrPos += copy_bytes;
    if (nHdrPos < MessageHeader::HEADER_SIZE) return static_cast<int>(copy_bytes);

    try {
        DataStream header_stream{std::span<const std::byte>{hdrbuf.data(), MessageHeader::HEADER_SIZE}};
        header_stream >> hdr;
    } catch (const std::exception&) {
        LogDebug(KXLog::NET, "Header error: Unable to deserialize, peer=%d\n", m_node_id);
        return -1;
    }
    // The magic is checked first: a peer of another network learns nothing from a size error.
    if (hdr.m_message_start != m_magic_bytes) {
        LogDebug(KXLog::NET, "Header error: Wrong MessageStart %s received, peer=%d\n", HexEncode(hdr.m_message_start), m_node_id);
        return -1;
    }
    // This must come before m_payload.Start, which reserves memory according to the announced
    // size. It also keeps the later sum of payload and header size well inside 32 bits.
    if (hdr.m_payload_size > MAX_PROTOCOL_MESSAGE_LENGTH) {
        LogDebug(KXLog::NET, "Header error: Size too large (%s, %u bytes), peer=%d\n",
                 FilterToSafeChars(hdr.GetMessageType()), hdr.m_payload_size, m_node_id);
        return -1;
    }
    in_data = true;
    m_payload.Start(hdr.m_payload_size);
    return static_cast<int>(copy_bytes);
}

int V1Transport::readPayload(std::span<const uint8_t> msg_bytes)
{
    // Stops at the end of this payload: with 100 bytes announced, 60 in and 70 offered, 40 are
    // taken and 30 stay with the caller as the start of the next header. Hashing the bytes as they
    // arrive saves a second pass over the payload.
    const uint32_t remaining{hdr.m_payload_size - nDataPos};
    const uint32_t n_copy{static_cast<uint32_t>(std::min<size_t>(remaining, msg_bytes.size()))};
    m_hasher.Write(msg_bytes.data(), n_copy);
    m_payload.Append(msg_bytes.first(n_copy));
    nDataPos += n_copy;
    return static_cast<int>(n_copy);
}

// Finishes the double SHA-256 whose first round readPayload has been feeding. A null data_hash
// means "not computed yet", so repeated calls do not finalize m_hasher again. The caller must hold
// m_recv_mutex.
const uint256& V1Transport::GetPayloadHash() const
{
    Assert(CompleteInternal());
    if (data_hash.IsNull()) {
        unsigned char first[CSHA256::OUTPUT_SIZE];
        m_hasher.Finalize(first);
        CSHA256().Write(first, sizeof(first)).Finalize(data_hash.begin());
    }
    return data_hash;
}

CNetMessage V1Transport::GetReceivedMessage(std::chrono::microseconds time, bool& reject_message)
{
    std::lock_guard lock{m_recv_mutex};
    reject_message = false;
    // Taking the payload leaves in_data and nDataPos alone, so the completeness check inside
    // GetPayloadHash still holds afterwards.
    CNetMessage msg(DataStream{m_payload.Take()});
    msg.m_type = hdr.GetMessageType();
    msg.m_message_size = hdr.m_payload_size;
    msg.m_raw_message_size = hdr.m_payload_size + MessageHeader::HEADER_SIZE;
    msg.m_time = time;

    // This refers to the member data_hash, which ResetReceiveState clears, so the reset has to
    // wait until the comparison and the logging are done.
    const uint256& hash{GetPayloadHash()};
    AddRngEvent(ReadLE32(hash.begin()));
    if (std::memcmp(hash.begin(), hdr.m_checksum.data(), MessageHeader::CHECKSUM_SIZE) != 0) {
        LogDebug(KXLog::NET, "Header error: Wrong checksum (%s, %u bytes), expected %s was %s, peer=%d\n",
                 FilterToSafeChars(msg.m_type), msg.m_message_size,
                 HexEncode(std::span{hash.begin(), MessageHeader::CHECKSUM_SIZE}), HexEncode(hdr.m_checksum), m_node_id);
        reject_message = true;
    } else if (!hdr.IsMessageTypeValid()) {
        LogDebug(KXLog::NET, "Header error: Invalid message type (%s, %u bytes), peer=%d\n",
                 FilterToSafeChars(msg.m_type), msg.m_message_size, m_node_id);
        reject_message = true;
    }
    ResetReceiveState();
    return msg;
}

bool V1Transport::SetMessageToSend(CSerializedNetMsg& msg) noexcept
{
    std::lock_guard lock{m_send_mutex};
    // One message is held at a time. A refusal covers both a header still going out and a payload
    // partly sent; when a payload is finished MarkBytesSent empties it, so both sides of the
    // comparison are 0 and the next message is accepted.
    if (m_sending_header || m_bytes_sent < m_message_to_send.data.size()) return false;

    const uint256 hash{Hash(msg.data)};
    MessageHeader header(m_magic_bytes, msg.m_type.c_str(), static_cast<uint32_t>(msg.data.size()));
    std::memcpy(header.m_checksum.data(), hash.begin(), MessageHeader::CHECKSUM_SIZE);
    m_header_to_send.clear();
    ByteVectorWriter{m_header_to_send, 0, header};

    m_message_to_send = std::move(msg);
    // A moved-from vector or string has unspecified contents; clearing both gives the caller a
    // message that is definitely empty.
    msg.data.clear();
    msg.m_type.clear();
    m_sending_header = true;
    m_bytes_sent = 0;
    return true;
}

// Header and payload are offered as two separate spans, so the payload is never copied behind its
// header. While the header is going out, a non-empty payload already counts as "more to come". The
// spans point into members and outlive the lock taken here.
Transport::BytesToSend V1Transport::GetBytesToSend(bool have_next_message) const noexcept
{
    std::lock_guard lock{m_send_mutex};
    if (m_sending_header) {
        return {std::span{m_header_to_send}.subspan(m_bytes_sent),
                have_next_message || !m_message_to_send.data.empty(), m_message_to_send.m_type};
    }
    return {std::span{m_message_to_send.data}.subspan(m_bytes_sent), have_next_message, m_message_to_send.m_type};
}

void V1Transport::MarkBytesSent(size_t bytes_sent) noexcept
{
    std::lock_guard lock{m_send_mutex};
    m_bytes_sent += bytes_sent;
    // m_bytes_sent counts within the current part, so it restarts at 0 when the header is done.
    // With an empty payload that also ends the message: nothing is left to send and
    // SetMessageToSend accepts again. m_type is kept, because GetBytesToSend hands out a reference
    // to it.
    if (m_sending_header && m_bytes_sent == m_header_to_send.size()) {
        m_sending_header = false;
        m_bytes_sent = 0;
    } else if (!m_sending_header && m_bytes_sent == m_message_to_send.data.size()) {
        ClearShrink(m_message_to_send.data);
        m_bytes_sent = 0;
    }
}

size_t V1Transport::GetSendMemoryUsage() const noexcept
{
    std::lock_guard lock{m_send_mutex};
    return m_message_to_send.GetMemoryUsage();
}

// The position in this array is the number on the wire, so "ping" is sent as 18. Inserting,
// removing or reordering entries would change the meaning of ids for peers.
const std::array<std::string, 33> V2_SHORT_ID_NAMES{
    "",
    NetMsgType::ADDR, NetMsgType::BLOCK, NetMsgType::BLOCKTXN, NetMsgType::CMPCTBLOCK, NetMsgType::FEEFILTER,
    NetMsgType::FILTERADD, NetMsgType::FILTERCLEAR, NetMsgType::FILTERLOAD, NetMsgType::GETBLOCKS, NetMsgType::GETBLOCKTXN,
    NetMsgType::GETDATA, NetMsgType::GETHEADERS, NetMsgType::HEADERS, NetMsgType::INV, NetMsgType::MEMPOOL,
    NetMsgType::MERKLEBLOCK, NetMsgType::NOTFOUND, NetMsgType::PING, NetMsgType::PONG, NetMsgType::SENDCMPCT,
    NetMsgType::TX, NetMsgType::GETCFILTERS, NetMsgType::CFILTER, NetMsgType::GETCFHEADERS, NetMsgType::CFHEADERS,
    NetMsgType::GETCFCHECKPT, NetMsgType::CFCHECKPT, NetMsgType::ADDRV2,
    // Unassigned ids, received as an empty type.
    "", "", "", "",
};

// Must stay below V2_SHORT_ID_NAMES: within one source file globals are initialized in order of
// definition, and this initializer reads the array. Starting at 1 keeps 0 out of the map, since
// that value announces the long form.
const std::unordered_map<std::string, uint8_t> V2_SHORT_ID_BY_NAME{[] {
    std::unordered_map<std::string, uint8_t> ret;
    for (size_t id{1}; id < V2_SHORT_ID_NAMES.size(); ++id) ret.emplace(V2_SHORT_ID_NAMES[id], static_cast<uint8_t>(id));
    return ret;
}()};

namespace {

/** 0 to 4,095 random bytes, both the length and the bytes from a fresh fast generator. */
std::vector<uint8_t> MakeGarbage() noexcept
{
    FastRandomContext rng;
    // Twelve random bits give 0 to 4,095, which matches MAX_GARBAGE_LEN and so passes the check in
    // the constructor.
    std::vector<uint8_t> garbage(rng.Bits(12));
    rng.FillBytes(garbage);
    return garbage;
}

std::array<std::byte, 32> MakeKeyEntropy() noexcept
{
    std::array<std::byte, 32> ent;
    FillRandomBytes(ent);
    return ent;
}

} // namespace

V2Transport::V2Transport(NodeId node_id, bool initiating) noexcept
    : V2Transport{node_id, initiating, GenerateRandomKey(), MakeKeyEntropy(), MakeGarbage()}
{
}

// The initiator speaks first: it queues its key and garbage here and expects a key in return. The
// responder stays silent in UNDECIDED until the first bytes show which protocol the peer speaks,
// because a v1 peer must not receive v2 handshake bytes.
V2Transport::V2Transport(NodeId node_id, bool initiating, const CKey& key, std::span<const std::byte> ent32,
                         std::vector<uint8_t> garbage) noexcept
    : m_cipher{key, ent32},
      m_initiating{initiating},
      m_nodeid{node_id},
      m_magic_bytes{GetChainParams().messageStart},
      m_v1_fallback{node_id},
      m_recv_state{initiating ? V2RecvState::KEY : V2RecvState::PREFIX},
      m_send_garbage{std::move(garbage)},
      m_send_state{initiating ? V2SendState::HANDSHAKE : V2SendState::UNDECIDED}
{
    Assert(m_send_garbage.size() <= MAX_GARBAGE_LEN);
    if (initiating) {
        std::lock_guard lock{m_send_mutex};
        QueueKeyAndGarbage();
    }
}

std::array<uint8_t, V2Transport::V1_PREFIX_LEN> V2Transport::V1Prefix() const noexcept
{
    // The zero fill supplies the padding of the type field: 4 magic bytes and the 7 letters of
    // "version" make 11, and the remaining 5 stay zero.
    std::array<uint8_t, V1_PREFIX_LEN> prefix{};
    const MessageStartChars& magic{m_magic_bytes};
    std::copy(magic.begin(), magic.end(), prefix.begin());
    const std::string_view version{NetMsgType::VERSION};
    std::copy(version.begin(), version.end(), prefix.begin() + magic.size());
    return prefix;
}

// Runs once per v2 connection, from the constructor or when the prefix turns out not to be v1. The
// caller holds m_send_mutex.
void V2Transport::QueueKeyAndGarbage() noexcept
{
    Assert(m_send_buffer.empty());
    const EllSwiftPubKey& our_pubkey{m_cipher.GetOurPubKey()};
    m_send_buffer.resize(EllSwiftPubKey::size() + m_send_garbage.size());
    std::memcpy(m_send_buffer.data(), our_pubkey.data(), EllSwiftPubKey::size());
    std::copy(m_send_garbage.begin(), m_send_garbage.end(), m_send_buffer.begin() + EllSwiftPubKey::size());
    // Our garbage stays: it is the associated data of our version packet.
}

TransportInfo V2Transport::GetInfo() const noexcept
{
    std::lock_guard lock{m_recv_mutex};
    if (m_recv_state == V2RecvState::V1_FALLBACK) return m_v1_fallback.GetInfo();
    // Keys exist as soon as the peer's key is in, but the session is reported only after the
    // version packet has authenticated. Until then the answer is DETECTING.
    if (m_recv_state == V2RecvState::PACKETS || m_recv_state == V2RecvState::MESSAGE_READY) {
        const auto session_id{m_cipher.GetSessionID()};
        return {.transport_type = TransportProtocolType::V2,
                .session_id = uint256{std::span{reinterpret_cast<const unsigned char*>(session_id.data()), session_id.size()}}};
    }
    return {.transport_type = TransportProtocolType::DETECTING, .session_id = {}};
}

bool V2Transport::ReceivedMessageComplete() const noexcept
{
    std::lock_guard lock{m_recv_mutex};
    if (m_recv_state == V2RecvState::V1_FALLBACK) return m_v1_fallback.ReceivedMessageComplete();
    return m_recv_state == V2RecvState::MESSAGE_READY;
}

// Limits a read to the end of the current handshake field or packet part, so bytes of the next one
// are never stored under the wrong state. In the states ReceivedBytes reads in, the result is
// above zero, which keeps its loop moving. A packet with empty contents still expects header and
// tag bytes, so Expected() being 0 reliably means the length is awaited.
size_t V2Transport::MaxBytesToTake() const noexcept
{
    switch (m_recv_state) {
    case V2RecvState::PREFIX: return V1_PREFIX_LEN - m_recv_buffer.size();
    case V2RecvState::KEY: return EllSwiftPubKey::size() - m_recv_buffer.size();
    // The terminator can end at any byte, so garbage is looked at one byte at a time.
    case V2RecvState::GARBAGE: return 1;
    case V2RecvState::VERSION_PACKET:
    case V2RecvState::PACKETS:
        if (m_recv_packet.Expected() == 0) return V2PacketCipher::LENGTH_LEN - m_recv_buffer.size();
        return m_recv_packet.Expected() - m_recv_packet.size();
    case V2RecvState::MESSAGE_READY:
    case V2RecvState::V1_FALLBACK:
        return 0;
    }
    return 0;
}

bool V2Transport::ReceivedBytes(std::span<const uint8_t>& msg_bytes) noexcept
{
    std::lock_guard lock{m_recv_mutex};
    if (m_recv_state == V2RecvState::V1_FALLBACK) return m_v1_fallback.ReceivedBytes(msg_bytes);

    while (!msg_bytes.empty()) {
        // A finished message stops the intake and the remaining bytes stay with the caller.
        // GetReceivedMessage must collect it before more can be read, so one connection holds at
        // most one decrypted message here.
        if (m_recv_state == V2RecvState::MESSAGE_READY) return true;
        const size_t max_read{MaxBytesToTake()};
        const size_t take{std::min(msg_bytes.size(), max_read)};
        // Decided before the bytes are processed, because the processing below may start or empty
        // m_recv_packet and so change Expected().
        const bool in_packet{(m_recv_state == V2RecvState::VERSION_PACKET || m_recv_state == V2RecvState::PACKETS) &&
                             m_recv_packet.Expected() > 0};
        if (in_packet) {
            m_recv_packet.Append(msg_bytes.first(take));
        } else {
            // Once for the whole handshake: the largest garbage with its terminator.
            if (m_recv_buffer.size() + take > m_recv_buffer.capacity()) {
                const bool handshake{m_recv_state == V2RecvState::PREFIX || m_recv_state == V2RecvState::KEY ||
                                     m_recv_state == V2RecvState::GARBAGE};
                m_recv_buffer.reserve(handshake ? MAX_GARBAGE_LEN + V2PacketCipher::GARBAGE_TERMINATOR_LEN : V2PacketCipher::LENGTH_LEN);
            }
            m_recv_buffer.insert(m_recv_buffer.end(), msg_bytes.begin(), msg_bytes.begin() + take);
        }
        msg_bytes = msg_bytes.subspan(take);

        switch (m_recv_state) {
        case V2RecvState::PREFIX:
            ProcessReceivedPrefixBytes();
            // Bytes after the prefix are left in msg_bytes. The next call passes them straight to
            // the v1 transport, so the caller has to call again while any remain.
            if (m_recv_state == V2RecvState::V1_FALLBACK) return true;
            // A mismatch leaves the bytes as the start of the key; look at them at once, so a v1
            // header of another network is refused as soon as its 16 bytes are in.
            if (m_recv_state == V2RecvState::KEY && !ProcessReceivedKeyBytes()) return false;
            break;
        case V2RecvState::KEY:
            if (!ProcessReceivedKeyBytes()) return false;
            break;
        case V2RecvState::GARBAGE:
            if (!ProcessReceivedGarbageBytes()) return false;
            break;
        case V2RecvState::VERSION_PACKET:
        case V2RecvState::PACKETS:
            if (!ProcessReceivedPacketBytes()) return false;
            break;
        case V2RecvState::MESSAGE_READY:
        case V2RecvState::V1_FALLBACK:
            return true;
        }
    }
    return true;
}

void V2Transport::ProcessReceivedPrefixBytes() noexcept
{
    Assert(m_recv_state == V2RecvState::PREFIX);
    const auto prefix{V1Prefix()};
    // Compares just the bytes received so far, so one differing byte is enough to choose v2, while
    // a matching but incomplete prefix keeps waiting and sends nothing. On a mismatch
    // m_recv_buffer is left as it is, because those bytes open the peer's key.
    if (!std::equal(m_recv_buffer.begin(), m_recv_buffer.end(), prefix.begin())) {
        m_recv_state = V2RecvState::KEY;
        std::lock_guard lock{m_send_mutex};
        m_send_state = V2SendState::HANDSHAKE;
        QueueKeyAndGarbage();
    } else if (m_recv_buffer.size() == V1_PREFIX_LEN) {
        std::lock_guard lock{m_send_mutex};
        // The 16 prefix bytes were consumed during detection, so they are replayed into the v1
        // transport, which then needs 8 more to finish its header. Receive and send state change
        // together under both locks, so no sender sees the fallback half made.
        std::span<const uint8_t> feed{m_recv_buffer};
        // Less than a header and the first bytes it sees: the v1 transport always takes them.
        const bool ret{m_v1_fallback.ReceivedBytes(feed)};
        Assert(ret && feed.empty());
        m_recv_state = V2RecvState::V1_FALLBACK;
        m_send_state = V2SendState::V1_FALLBACK;
        ClearShrink(m_recv_buffer);
        ClearShrink(m_send_buffer);
    }
}

bool V2Transport::ProcessReceivedKeyBytes() noexcept
{
    Assert(m_recv_state == V2RecvState::KEY);
    // The responder gets here only after the full v1 prefix failed to match. If bytes 4 to 15
    // still spell the padded "version", the difference lies in the magic, and the peer speaks v1
    // on another network. The initiator skips this test, since it has already committed to v2.
    if (!m_initiating && m_recv_buffer.size() >= V1_PREFIX_LEN) {
        const auto prefix{V1Prefix()};
        constexpr size_t magic_len{MessageStartChars{}.size()};
        if (std::equal(m_recv_buffer.begin() + magic_len, m_recv_buffer.begin() + V1_PREFIX_LEN, prefix.begin() + magic_len)) {
            LogDebug(KXLog::NET, "V2 transport error: V1 peer with wrong MessageStart %s\n",
                     HexEncode(std::span{m_recv_buffer}.first(magic_len)));
            return false;
        }
    }
    if (m_recv_buffer.size() == EllSwiftPubKey::size()) {
        std::lock_guard lock{m_send_mutex};
        m_cipher.DeriveKeys(EllSwiftPubKey{std::as_bytes(std::span{m_recv_buffer})}, m_initiating);
        m_recv_state = V2RecvState::GARBAGE;
        // clear() keeps the allocation, which was sized for the garbage that follows, so the
        // byte-by-byte garbage phase does not reallocate.
        m_recv_buffer.clear();
        m_send_state = V2SendState::READY;

        const auto terminator{m_cipher.GetSendGarbageTerminator()};
        // Appended behind whatever part of our key and garbage is still unsent; m_send_pos stays
        // valid because it counts from the front. If that part has already gone out, the buffer is
        // empty and start is 0. READY does not yet admit messages: SetMessageToSend also waits for
        // this buffer to drain.
        const size_t start{m_send_buffer.size()};
        m_send_buffer.resize(start + terminator.size() + V2PacketCipher::EXPANSION);
        std::memcpy(m_send_buffer.data() + start, terminator.data(), terminator.size());
        // The version packet: empty contents, authenticated together with our garbage.
        m_cipher.SealPacket({}, std::as_bytes(std::span{m_send_garbage}), /*ignore=*/false,
                            std::as_writable_bytes(std::span{m_send_buffer}).subspan(start + terminator.size()));
        // Freed only after sealing, which reads the garbage as associated data.
        ClearShrink(m_send_garbage);
    }
    return true;
}

bool V2Transport::ProcessReceivedGarbageBytes() noexcept
{
    Assert(m_recv_state == V2RecvState::GARBAGE);
    constexpr size_t terminator_len{V2PacketCipher::GARBAGE_TERMINATOR_LEN};
    if (m_recv_buffer.size() >= terminator_len) {
        const auto terminator{m_cipher.GetReceiveGarbageTerminator()};
        const auto tail{std::as_bytes(std::span{m_recv_buffer}).last(terminator_len)};
        // The match is tested before the length limit. Garbage of the full 4,095 bytes has its
        // terminator end exactly at the limit, and the reverse order would refuse it.
        if (std::equal(tail.begin(), tail.end(), terminator.begin())) {
            m_recv_aad.assign(m_recv_buffer.begin(), m_recv_buffer.end() - terminator_len);
            ClearShrink(m_recv_buffer);
            m_recv_state = V2RecvState::VERSION_PACKET;
            return true;
        }
    }
    if (m_recv_buffer.size() >= MAX_GARBAGE_LEN + terminator_len) {
        LogDebug(KXLog::NET, "V2 transport error: missing garbage terminator, peer=%d\n", m_nodeid);
        return false;
    }
    return true;
}

// Handles a packet in two phases told apart by Expected(): first the encrypted length, then the
// remainder once it is complete. An unfinished phase returns true and waits for more bytes.
bool V2Transport::ProcessReceivedPacketBytes() noexcept
{
    Assert(m_recv_state == V2RecvState::VERSION_PACKET || m_recv_state == V2RecvState::PACKETS);
    if (m_recv_packet.Expected() == 0) {
        if (m_recv_buffer.size() < V2PacketCipher::LENGTH_LEN) return true;
        m_recv_len = m_cipher.OpenLength(std::as_bytes(std::span{m_recv_buffer}));
        // Checked before Start() so an oversized length reserves nothing. The limit is 4,000,013:
        // one id byte, the 12-byte type and the largest payload.
        if (m_recv_len > MAX_CONTENTS_LEN) {
            LogDebug(KXLog::NET, "V2 transport error: packet too large (%u bytes), peer=%d\n", m_recv_len, m_nodeid);
            return false;
        }
        m_recv_buffer.clear();
        // EXPANSION counts the length bytes too, but those are already consumed, so they are
        // subtracted; what remains is header, contents and tag.
        m_recv_packet.Start(m_recv_len + V2PacketCipher::EXPANSION - V2PacketCipher::LENGTH_LEN);
    } else if (m_recv_packet.Complete()) {
        // Decrypted in place: the contents follow the header byte, the tag stays behind them.
        DataStream::vector_type packet{m_recv_packet.Take()};
        const std::span<std::byte> sealed{packet};
        bool ignore{false};
        const bool ok{m_cipher.OpenPacket(sealed, std::as_bytes(std::span{m_recv_aad}), ignore,
                                          sealed.subspan(V2PacketCipher::HEADER_LEN, m_recv_len))};
        if (!ok) {
            LogDebug(KXLog::NET, "V2 transport error: packet decryption failure (%u bytes), peer=%d\n", m_recv_len, m_nodeid);
            return false;
        }
        // Only the first packet, decoy or not, is bound to the peer's garbage.
        ClearShrink(m_recv_aad);
        // Feeds the last four bytes of the tag to the random number generator. This has to precede
        // the resize, which cuts the tag off.
        AddRngEvent(ReadLE32(reinterpret_cast<const unsigned char*>(packet.data() + packet.size() - 4)));
        packet.resize(V2PacketCipher::HEADER_LEN + m_recv_len);
        m_recv_decode_buffer = DataStream{std::move(packet)};
        m_recv_decode_buffer.ignore(V2PacketCipher::HEADER_LEN);
        // A packet marked ignore is a decoy: it is authenticated and dropped without a change of
        // state. Decoys may therefore also arrive before the version packet, and the first packet
        // not marked ignore is the one taken as the version.
        if (!ignore) {
            switch (m_recv_state) {
            case V2RecvState::VERSION_PACKET:
                // The version packet's contents are reserved for later protocol extensions.
                m_recv_state = V2RecvState::PACKETS;
                break;
            case V2RecvState::PACKETS:
                m_recv_state = V2RecvState::MESSAGE_READY;
                break;
            default:
                break;
            }
        }
        if (m_recv_state != V2RecvState::MESSAGE_READY) m_recv_decode_buffer = DataStream{};
    }
    return true;
}

// Accepts one id byte, such as 18 for "ping", or a zero byte followed by a 12-byte name. Ids from
// 33 up are refused. The span may already have moved by one byte when nothing is returned, so
// callers use it only on success.
std::optional<std::string> V2Transport::DecodeMessageType(std::span<const uint8_t>& contents) noexcept
{
    if (contents.empty()) return std::nullopt;
    const uint8_t first_byte{contents[0]};
    contents = contents.subspan(1);

    if (first_byte != 0) {
        if (first_byte < V2_SHORT_ID_NAMES.size()) return V2_SHORT_ID_NAMES[first_byte];
        return std::nullopt;
    }

    if (contents.size() < MessageHeader::MESSAGE_TYPE_SIZE) return std::nullopt;
    size_t type_len{0};
    while (type_len < MessageHeader::MESSAGE_TYPE_SIZE && contents[type_len] != 0) {
        if (contents[type_len] < ' ' || contents[type_len] > 0x7F) return std::nullopt;
        ++type_len;
    }
    // After the first zero the rest of the field must be zero as well: for "version" positions 7
    // to 11 are checked. This leaves a single valid padding for a name; a full 12-character name
    // has none.
    for (size_t pos{type_len}; pos < MessageHeader::MESSAGE_TYPE_SIZE; ++pos) {
        if (contents[pos] != 0) return std::nullopt;
    }
    std::string ret{reinterpret_cast<const char*>(contents.data()), type_len};
    contents = contents.subspan(MessageHeader::MESSAGE_TYPE_SIZE);
    return ret;
}

CNetMessage V2Transport::GetReceivedMessage(std::chrono::microseconds time, bool& reject_message) noexcept
{
    std::lock_guard lock{m_recv_mutex};
    if (m_recv_state == V2RecvState::V1_FALLBACK) return m_v1_fallback.GetReceivedMessage(time, reject_message);
    Assert(m_recv_state == V2RecvState::MESSAGE_READY);

    // The header byte was skipped when the packet was opened, so this is the contents alone. A
    // "ping" with 8 payload bytes has 9 here, giving a raw size of 29 and a message size of 8.
    const size_t contents_len{m_recv_decode_buffer.size()};
    std::span<const uint8_t> contents{reinterpret_cast<const uint8_t*>(m_recv_decode_buffer.data()), contents_len};
    std::optional<std::string> msg_type{DecodeMessageType(contents)};
    CNetMessage msg{DataStream{}};
    msg.m_raw_message_size = static_cast<uint32_t>(contents_len + V2PacketCipher::EXPANSION);
    if (msg_type) {
        reject_message = false;
        msg.m_type = std::move(*msg_type);
        msg.m_time = time;
        msg.m_message_size = static_cast<uint32_t>(contents.size());
        // The payload keeps its buffer: the type bytes in front are skipped, not copied away.
        const size_t type_bytes{contents_len - contents.size()};
        msg.m_recv = std::move(m_recv_decode_buffer);
        msg.m_recv.ignore(type_bytes);
    } else {
        LogDebug(KXLog::NET, "V2 transport error: invalid message type (%u bytes contents), peer=%d\n", contents_len, m_nodeid);
        reject_message = true;
    }
    m_recv_decode_buffer = DataStream{};
    // Done for rejected messages too, so a bad type costs one message and the connection goes on.
    // ReceivedBytes can read again from here.
    m_recv_state = V2RecvState::PACKETS;
    return msg;
}

bool V2Transport::SetMessageToSend(CSerializedNetMsg& msg) noexcept
{
    std::lock_guard lock{m_send_mutex};
    if (m_send_state == V2SendState::V1_FALLBACK) return m_v1_fallback.SetMessageToSend(msg);
    if (m_send_state != V2SendState::READY || !m_send_buffer.empty()) return false;

    // The contents are laid out where their ciphertext goes (the cipher works in place), so a large
    // payload is copied once.
    const auto short_id{V2_SHORT_ID_BY_NAME.find(msg.m_type)};
    const size_t type_len{short_id != V2_SHORT_ID_BY_NAME.end() ? 1 : 1 + MessageHeader::MESSAGE_TYPE_SIZE};
    const size_t contents_len{type_len + msg.data.size()};
    // The zero fill does real work in the long form: contents[0] stays 0 to announce it, and a
    // name shorter than 12 bytes is already padded.
    m_send_buffer.assign(contents_len + V2PacketCipher::EXPANSION, 0);
    uint8_t* const contents{m_send_buffer.data() + V2PacketCipher::LENGTH_LEN + V2PacketCipher::HEADER_LEN};
    if (short_id != V2_SHORT_ID_BY_NAME.end()) {
        contents[0] = short_id->second;
    } else {
        // Only protocol types are sent, and none is longer than the 12-byte field.
        Assert(msg.m_type.size() <= MessageHeader::MESSAGE_TYPE_SIZE);
        std::memcpy(contents + 1, msg.m_type.data(), msg.m_type.size());
    }
    if (!msg.data.empty()) std::memcpy(contents + type_len, msg.data.data(), msg.data.size());
    m_cipher.SealPacket(std::as_bytes(std::span{contents, contents_len}), {}, /*ignore=*/false,
                        std::as_writable_bytes(std::span{m_send_buffer}));
    m_send_type = msg.m_type;
    ClearShrink(msg.data);
    return true;
}

Transport::BytesToSend V2Transport::GetBytesToSend(bool have_next_message) const noexcept
{
    std::lock_guard lock{m_send_mutex};
    if (m_send_state == V2SendState::V1_FALLBACK) return m_v1_fallback.GetBytesToSend(have_next_message);
    // "More" is reported only in READY, because during the handshake a waiting message could not
    // be accepted next. While undecided the buffer is empty, so the span is empty too.
    return {std::span{m_send_buffer}.subspan(m_send_pos), have_next_message && m_send_state == V2SendState::READY, m_send_type};
}

void V2Transport::MarkBytesSent(size_t bytes_sent) noexcept
{
    std::lock_guard lock{m_send_mutex};
    if (m_send_state == V2SendState::V1_FALLBACK) return m_v1_fallback.MarkBytesSent(bytes_sent);
    if (m_send_state == V2SendState::HANDSHAKE && m_send_pos == 0 && bytes_sent > 0) {
        LogDebug(KXLog::NET, "start sending v2 handshake to peer=%d\n", m_nodeid);
    }
    m_send_pos += static_cast<uint32_t>(bytes_sent);
    Assert(m_send_pos <= m_send_buffer.size());
    // A v1 peer reads 24 bytes as a header, finds them invalid and closes: worth retrying with v1.
    if (m_send_pos >= MessageHeader::HEADER_SIZE) m_sent_v1_header_worth = true;
    // Emptying the buffer is what lets SetMessageToSend accept the next message. Resetting the
    // position with it matters in the handshake as well, where the terminator and version packet
    // may be added to an already drained buffer.
    if (m_send_pos == m_send_buffer.size()) {
        m_send_pos = 0;
        ClearShrink(m_send_buffer);
    }
}

size_t V2Transport::GetSendMemoryUsage() const noexcept
{
    std::lock_guard lock{m_send_mutex};
    if (m_send_state == V2SendState::V1_FALLBACK) return m_v1_fallback.GetSendMemoryUsage();
    return sizeof(m_send_buffer) + HeapAllocationUsage(m_send_buffer.capacity());
}

bool V2Transport::ShouldReconnectV1() const noexcept
{
    if (!m_initiating) return false;
    std::lock_guard recv_lock{m_recv_mutex};
    // Retrying makes sense only if the peer sent not one byte: an initiator starts in KEY, and any
    // received byte would sit in m_recv_buffer or have moved the state on. The locks are taken
    // receive first, then send, as in the handshake, since the opposite order could deadlock.
    if (m_recv_state != V2RecvState::KEY || !m_recv_buffer.empty()) return false;
    std::lock_guard send_lock{m_send_mutex};
    return m_sent_v1_header_worth;
}
