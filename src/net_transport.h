// Transports turn one connection's byte stream into whole protocol messages and back: the
// interface the connection record drives, the plaintext v1 framing, and the encrypted v2 transport
// with v1 detection for inbound peers. Pure byte processing, no socket. Each transport guards its
// receive side with one mutex and its send side with another (the v2 transport takes receive
// before send), so the socket thread and the message thread may share one object.
#ifndef ZELTAR_NET_TRANSPORT_H
#define ZELTAR_NET_TRANSPORT_H

#include <crypto/sha256.h>
#include <kep324.h>
#include <key.h>
#include <net.h>
#include <node/connection_types.h>
#include <protocol.h>
#include <pubkey.h>
#include <streams.h>
#include <uint256.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

/** The largest payload one message may announce or carry. */
inline constexpr uint32_t MAX_PROTOCOL_MESSAGE_LENGTH{4'000'000};

/** The short message ids of the v2 transport, indexed by id; 0 selects the 12-byte long form. */
extern const std::array<std::string, 33> V2_SHORT_ID_NAMES;
/** Type text to short id, built from ids 1 to 32 in order keeping the first id of a repeated text. */
extern const std::unordered_map<std::string, uint8_t> V2_SHORT_ID_BY_NAME;

/** The protocol a transport speaks and, once a v2 session is established, its id. */
struct TransportInfo {
    TransportProtocolType transport_type;
    std::optional<uint256> session_id;
};

/** One received message as the message handler sees it. */
class CNetMessage
{
public:
    DataStream m_recv;
    std::chrono::microseconds m_time{0};
    uint32_t m_message_size{0};
    /** Bytes on the wire with the framing (v1: payload + 24; v2: contents + 20). */
    uint32_t m_raw_message_size{0};
    std::string m_type;

    explicit CNetMessage(DataStream&& recv_in) : m_recv(std::move(recv_in)) {}
    CNetMessage(CNetMessage&&) = default;
    CNetMessage& operator=(CNetMessage&&) = default;
    CNetMessage(const CNetMessage&) = delete;
    CNetMessage& operator=(const CNetMessage&) = delete;

    /** What the receive queue is charged for this record and the heap blocks it owns. */
    size_t GetMemoryUsage() const noexcept;
};

/** One message to send: its payload bytes and type text. */
struct CSerializedNetMsg {
    std::vector<unsigned char> data;
    std::string m_type;

    /** What the send queue is charged for this record and the heap blocks it owns. */
    size_t GetMemoryUsage() const noexcept;
};

/**
 * The body of one message or packet whose size was announced, arriving in pieces. Memory is taken
 * at most LOOK_AHEAD beyond the bytes in, so an announced size alone cannot make the node allocate
 * it: while more than that is missing the bytes go into blocks of LOOK_AHEAD; then the whole body
 * is allocated once, the blocks are copied into it and the rest arrives in place. Nothing is
 * zero-filled ahead of the bytes and nothing is copied on growth. Owned by one transport, under
 * its receive mutex.
 */
class ReceiveBuffer
{
public:
    static constexpr size_t LOOK_AHEAD{256 * 1024};

    /** Drops what is held and waits for expected bytes. */
    void Start(size_t expected);
    /** bytes must not pass the announced size. */
    void Append(std::span<const uint8_t> bytes);
    size_t size() const noexcept { return m_size; }
    size_t Expected() const noexcept { return m_expected; }
    bool Complete() const noexcept { return m_size == m_expected; }
    /** The whole body, only when complete; the buffer is left empty. */
    DataStream::vector_type Take();
    /** Frees everything. */
    void Clear() noexcept;
    /** Bytes of storage held for the body. */
    size_t Committed() const noexcept;

private:
    size_t m_expected{0};
    size_t m_size{0};
    /** Full blocks but the last; unused while the body is in place. */
    std::vector<std::unique_ptr<std::byte[]>> m_blocks;
    DataStream::vector_type m_whole;
    bool m_in_place{false};
};

/** The framing of one connection; every protocol failure is a result, never an exception. */
class Transport
{
public:
    virtual ~Transport() = default;

    virtual TransportInfo GetInfo() const noexcept = 0;
    virtual bool ReceivedMessageComplete() const = 0;
    /** Takes a prefix of msg_bytes and advances it; false on a protocol error (drop the connection). */
    virtual bool ReceivedBytes(std::span<const uint8_t>& msg_bytes) = 0;
    /** Only when a message is complete; reject_message set means drop the message, keep the peer. */
    virtual CNetMessage GetReceivedMessage(std::chrono::microseconds time, bool& reject_message) = 0;

    /** False, with msg untouched, when the transport cannot take a message now. */
    virtual bool SetMessageToSend(CSerializedNetMsg& msg) noexcept = 0;
    /** The bytes to write, whether more follow, and the type they belong to (valid until the next
     *  SetMessageToSend). */
    using BytesToSend = std::tuple<std::span<const uint8_t>, bool, const std::string&>;
    virtual BytesToSend GetBytesToSend(bool have_next_message) const noexcept = 0;
    virtual void MarkBytesSent(size_t bytes_sent) noexcept = 0;
    virtual size_t GetSendMemoryUsage() const noexcept = 0;

    /** Whether a dropped connection should be retried with v1. */
    virtual bool ShouldReconnectV1() const noexcept = 0;
};

/** The plaintext framing: a 24-byte header (magic, type, size, checksum) before each payload. */
class V1Transport final : public Transport
{
public:
    explicit V1Transport(NodeId node_id) noexcept;

    TransportInfo GetInfo() const noexcept override;
    bool ReceivedMessageComplete() const override;
    bool ReceivedBytes(std::span<const uint8_t>& msg_bytes) override;
    CNetMessage GetReceivedMessage(std::chrono::microseconds time, bool& reject_message) override;

    bool SetMessageToSend(CSerializedNetMsg& msg) noexcept override;
    BytesToSend GetBytesToSend(bool have_next_message) const noexcept override;
    void MarkBytesSent(size_t bytes_sent) noexcept override;
    size_t GetSendMemoryUsage() const noexcept override;

    bool ShouldReconnectV1() const noexcept override { return false; }

private:
    friend struct TransportTestAccess;

    const MessageStartChars m_magic_bytes;
    const NodeId m_node_id;

    mutable std::mutex m_recv_mutex;
    mutable CSHA256 m_hasher;
    mutable uint256 data_hash;
    bool in_data{false};
    DataStream hdrbuf;
    MessageHeader hdr;
    ReceiveBuffer m_payload;
    uint32_t nHdrPos{0};
    uint32_t nDataPos{0};

    mutable std::mutex m_send_mutex;
    std::vector<uint8_t> m_header_to_send;
    CSerializedNetMsg m_message_to_send;
    bool m_sending_header{false};
    size_t m_bytes_sent{0};

    /** Bytes consumed, or -1 on a protocol error. */
    int readHeader(std::span<const uint8_t> msg_bytes);
    int readPayload(std::span<const uint8_t> msg_bytes);
    bool CompleteInternal() const noexcept { return in_data && nDataPos == hdr.m_payload_size; }
    const uint256& GetPayloadHash() const;
    void ResetReceiveState();
};

/** The encrypted framing: key exchange, garbage, then authenticated length-prefixed packets. */
class V2Transport final : public Transport
{
public:
    static constexpr uint32_t MAX_GARBAGE_LEN{4095};
    static constexpr uint32_t MAX_CONTENTS_LEN{1 + MessageHeader::MESSAGE_TYPE_SIZE + MAX_PROTOCOL_MESSAGE_LENGTH};
    /** The first 16 bytes of a v1 "version" header: magic, then the type padded with zeros. */
    static constexpr size_t V1_PREFIX_LEN{16};

    V2Transport(NodeId node_id, bool initiating) noexcept;
    /** With a chosen key, key-encoding entropy and garbage: for known answers and garbage edge cases. */
    V2Transport(NodeId node_id, bool initiating, const CKey& key, std::span<const std::byte> ent32,
                std::vector<uint8_t> garbage) noexcept;

    TransportInfo GetInfo() const noexcept override;
    bool ReceivedMessageComplete() const noexcept override;
    bool ReceivedBytes(std::span<const uint8_t>& msg_bytes) noexcept override;
    CNetMessage GetReceivedMessage(std::chrono::microseconds time, bool& reject_message) noexcept override;

    bool SetMessageToSend(CSerializedNetMsg& msg) noexcept override;
    BytesToSend GetBytesToSend(bool have_next_message) const noexcept override;
    void MarkBytesSent(size_t bytes_sent) noexcept override;
    size_t GetSendMemoryUsage() const noexcept override;

    bool ShouldReconnectV1() const noexcept override;

private:
    friend struct TransportTestAccess;

    enum class V2RecvState : uint8_t {
        PREFIX,
        KEY,
        GARBAGE,
        VERSION_PACKET,
        PACKETS,
        MESSAGE_READY,
        V1_FALLBACK,
    };
    enum class V2SendState : uint8_t {
        UNDECIDED,
        HANDSHAKE,
        READY,
        V1_FALLBACK,
    };

    V2PacketCipher m_cipher;
    const bool m_initiating;
    const NodeId m_nodeid;
    const MessageStartChars m_magic_bytes;
    V1Transport m_v1_fallback;

    mutable std::mutex m_recv_mutex;
    uint32_t m_recv_len{0};
    /** Handshake bytes, then each packet's length bytes. */
    std::vector<uint8_t> m_recv_buffer;
    /** The packet after its length, once the length is known. */
    ReceiveBuffer m_recv_packet;
    std::vector<uint8_t> m_recv_aad;
    DataStream m_recv_decode_buffer;
    V2RecvState m_recv_state;

    mutable std::mutex m_send_mutex;
    std::vector<uint8_t> m_send_buffer;
    uint32_t m_send_pos{0};
    std::vector<uint8_t> m_send_garbage;
    std::string m_send_type;
    V2SendState m_send_state;
    bool m_sent_v1_header_worth{false};

    size_t MaxBytesToTake() const noexcept;
    void ProcessReceivedPrefixBytes() noexcept;
    bool ProcessReceivedKeyBytes() noexcept;
    bool ProcessReceivedGarbageBytes() noexcept;
    bool ProcessReceivedPacketBytes() noexcept;
    void QueueKeyAndGarbage() noexcept;
    /** The type of the contents, advancing past its bytes; none when the contents carry no valid type. */
    static std::optional<std::string> DecodeMessageType(std::span<const uint8_t>& contents) noexcept;
    /** The magic and padded "version" that open a v1 version message on this network. */
    std::array<uint8_t, V1_PREFIX_LEN> V1Prefix() const noexcept;
};

#endif // ZELTAR_NET_TRANSPORT_H
