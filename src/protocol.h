// Fixed records of the peer-to-peer message layer: the 24-byte header of a version-1 message, the
// message-type texts, inventory records, and the names of the service bits. Plain values; every
// operation touches only its arguments, on the caller's thread.
#ifndef ZELTAR_PROTOCOL_H
#define ZELTAR_PROTOCOL_H

#include <netaddress.h>
#include <primitives/transaction_identifier.h>
#include <serialize.h>
#include <uint256.h>

#include <array>
#include <cassert>
#include <cstdint>
#include <string>
#include <vector>

/** The peer-to-peer protocol version this node speaks. */
inline constexpr int PROTOCOL_VERSION{70016};

/** The network's four message-start bytes, which open every version-1 message. */
using MessageStartChars = std::array<uint8_t, 4>;

/** Message start, type, payload size and checksum; the same 24 bytes in memory and on the wire. */
class MessageHeader
{
public:
    static constexpr size_t MESSAGE_TYPE_SIZE = 12;
    static constexpr size_t CHECKSUM_SIZE = 4;
    static constexpr size_t HEADER_SIZE = 4 + MESSAGE_TYPE_SIZE + 4 + CHECKSUM_SIZE;

    MessageStartChars m_message_start{};
    /** ASCII, left-aligned, zero-filled; a 12-character type has no terminating zero. */
    std::array<char, MESSAGE_TYPE_SIZE> m_type{};
    uint32_t m_payload_size{0};
    /** First four bytes of the payload's double SHA-256; zero until the sender fills it in. */
    std::array<uint8_t, CHECKSUM_SIZE> m_checksum{};

    MessageHeader() = default;

    /** msg_type must have at most 12 characters; a longer one is a programming error that stops the program. */
    MessageHeader(const MessageStartChars& message_start, const char* msg_type, uint32_t payload_size);

    /** The type bytes up to the first zero, at most 12; unchecked. */
    std::string GetMessageType() const;

    /** Printable ASCII (0x20 to 0x7e) followed only by zeros; the run may be empty or fill all 12 bytes. */
    bool IsMessageTypeValid() const;

    SERIALIZE_METHODS(MessageHeader, obj) { READWRITE(obj.m_message_start, obj.m_type, obj.m_payload_size, obj.m_checksum); }
};

/** The protocol's message types; none is longer than the header's 12-byte type field. */
namespace NetMsgType {
inline constexpr const char* VERSION{"version"};
inline constexpr const char* VERACK{"verack"};
inline constexpr const char* ADDR{"addr"};
inline constexpr const char* ADDRV2{"addrv2"};
inline constexpr const char* SENDADDRV2{"sendaddrv2"};
inline constexpr const char* INV{"inv"};
inline constexpr const char* GETDATA{"getdata"};
inline constexpr const char* MERKLEBLOCK{"merkleblock"};
inline constexpr const char* GETBLOCKS{"getblocks"};
inline constexpr const char* GETHEADERS{"getheaders"};
inline constexpr const char* TX{"tx"};
inline constexpr const char* HEADERS{"headers"};
inline constexpr const char* BLOCK{"block"};
inline constexpr const char* GETADDR{"getaddr"};
inline constexpr const char* MEMPOOL{"mempool"};
inline constexpr const char* PING{"ping"};
inline constexpr const char* PONG{"pong"};
inline constexpr const char* NOTFOUND{"notfound"};
inline constexpr const char* FILTERLOAD{"filterload"};
inline constexpr const char* FILTERADD{"filteradd"};
inline constexpr const char* FILTERCLEAR{"filterclear"};
inline constexpr const char* SENDHEADERS{"sendheaders"};
inline constexpr const char* FEEFILTER{"feefilter"};
inline constexpr const char* SENDCMPCT{"sendcmpct"};
inline constexpr const char* CMPCTBLOCK{"cmpctblock"};
inline constexpr const char* GETBLOCKTXN{"getblocktxn"};
inline constexpr const char* BLOCKTXN{"blocktxn"};
inline constexpr const char* GETCFILTERS{"getcfilters"};
inline constexpr const char* CFILTER{"cfilter"};
inline constexpr const char* GETCFHEADERS{"getcfheaders"};
inline constexpr const char* CFHEADERS{"cfheaders"};
inline constexpr const char* GETCFCHECKPT{"getcfcheckpt"};
inline constexpr const char* CFCHECKPT{"cfcheckpt"};
inline constexpr const char* WTXIDRELAY{"wtxidrelay"};
inline constexpr const char* SENDTXRCNCL{"sendtxrcncl"};
} // namespace NetMsgType

/** Every message type, in the order of the protocol's table. */
inline constexpr std::array ALL_MESSAGE_TYPES{
    NetMsgType::VERSION, NetMsgType::VERACK, NetMsgType::ADDR, NetMsgType::ADDRV2, NetMsgType::SENDADDRV2,
    NetMsgType::INV, NetMsgType::GETDATA, NetMsgType::MERKLEBLOCK, NetMsgType::GETBLOCKS, NetMsgType::GETHEADERS,
    NetMsgType::TX, NetMsgType::HEADERS, NetMsgType::BLOCK, NetMsgType::GETADDR, NetMsgType::MEMPOOL,
    NetMsgType::PING, NetMsgType::PONG, NetMsgType::NOTFOUND, NetMsgType::FILTERLOAD, NetMsgType::FILTERADD,
    NetMsgType::FILTERCLEAR, NetMsgType::SENDHEADERS, NetMsgType::FEEFILTER, NetMsgType::SENDCMPCT, NetMsgType::CMPCTBLOCK,
    NetMsgType::GETBLOCKTXN, NetMsgType::BLOCKTXN, NetMsgType::GETCFILTERS, NetMsgType::CFILTER, NetMsgType::GETCFHEADERS,
    NetMsgType::CFHEADERS, NetMsgType::GETCFCHECKPT, NetMsgType::CFCHECKPT, NetMsgType::WTXIDRELAY, NetMsgType::SENDTXRCNCL,
};

/** Service bits a node advertises; unnamed bits carry no meaning here. */
enum ServiceFlags : uint64_t {
    NODE_NONE = 0,
    NODE_NETWORK = (1 << 0),
    NODE_BLOOM = (1 << 2),
    NODE_WITNESS = (1 << 3),
    NODE_COMPACT_FILTERS = (1 << 6),
    NODE_NETWORK_LIMITED = (1 << 10),
    NODE_P2P_V2 = (1 << 11),
};

/** One entry per set bit, lowest first: the bit's name, or "UNKNOWN[2^n]". */
std::vector<std::string> ServiceFlagsToStrings(uint64_t flags);

/** Bit 30 marks the witness form of a base type; bits 0 to 29 are the base type. */
inline constexpr uint32_t INV_WITNESS_FLAG = 1 << 30;
inline constexpr uint32_t INV_TYPE_MASK = 0x3fffffff;

enum GetDataMsg : uint32_t {
    MSG_TX = 1,
    MSG_BLOCK = 2,
    /** Asks for the block filtered through the peer's bloom filter. */
    MSG_FILTERED_BLOCK = 3,
    MSG_CMPCT_BLOCK = 4,
    /** A transaction named by its wtxid. */
    MSG_WTX = 5,
    MSG_WITNESS_BLOCK = MSG_BLOCK | INV_WITNESS_FLAG,
    MSG_WITNESS_TX = MSG_TX | INV_WITNESS_FLAG,
};

/** An inventory record: what is announced or asked for, and its hash. */
class CInv
{
public:
    uint32_t type{0};
    uint256 hash;

    CInv() = default;
    CInv(uint32_t type_in, const uint256& hash_in) : type{type_in}, hash{hash_in} {}

    SERIALIZE_METHODS(CInv, obj) { READWRITE(obj.type, obj.hash); }

    /** By type, then by the hash bytes in storage order. */
    friend bool operator<(const CInv& a, const CInv& b)
    {
        return a.type < b.type || (a.type == b.type && a.hash < b.hash);
    }

    /** The type's name ("witness-" first for the witness form); throws std::out_of_range for an unnamed base type. */
    std::string GetMessageType() const;

    /** The type's name and the hash, or the type as eight hex digits when it has no name. */
    std::string ToString() const;

    /** Types that name a transaction by an id: 1, its witness form and 5. */
    bool IsGenTxMsg() const { return type == MSG_TX || type == MSG_WITNESS_TX || type == MSG_WTX; }
};

/** The id an inventory record names; only for records that pass CInv::IsGenTxMsg (else the program stops). */
GenTxid ToGenTxid(const CInv& inv);

/** A peer address as relayed and stored: the address with port, when it was last seen, its services. */
class CAddress : public CService
{
    static constexpr uint32_t DISK_VERSION_INIT{220000};
    static constexpr uint32_t DISK_VERSION_IGNORE_MASK{0b00000000'00000111'11111111'11111111};
    /** Set in the disk version word when the version 2 address form follows. */
    static constexpr uint32_t DISK_VERSION_ADDRV2{1 << 29};
    static_assert((DISK_VERSION_INIT & ~DISK_VERSION_IGNORE_MASK) == 0);
    static_assert((DISK_VERSION_ADDRV2 & DISK_VERSION_IGNORE_MASK) == 0);

public:
    enum class Format {
        Disk,
        Network,
    };
    struct SerParams : CNetAddr::SerParams {
        const Format fmt;
        SER_PARAMS_OPFUNC
    };

    /** Seconds since the Unix epoch; 32 bits on the wire. */
    int64_t nTime{0};
    uint64_t nServices{0};

    CAddress() = default;
    CAddress(const CService& service, uint64_t services, int64_t time) : CService{service}, nTime{time}, nServices{services} {}

    friend bool operator==(const CAddress& a, const CAddress& b)
    {
        return a.nTime == b.nTime && a.nServices == b.nServices && static_cast<const CService&>(a) == static_cast<const CService&>(b);
    }

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        const SerParams& params{s.template GetParams<SerParams>()};
        const bool v2{params.enc == Encoding::V2};
        if (params.fmt == Format::Disk) {
            ser_writedata32(s, v2 ? (DISK_VERSION_INIT | DISK_VERSION_ADDRV2) : DISK_VERSION_INIT);
        } else {
            assert(params.fmt == Format::Network);
        }
        ser_writedata32(s, static_cast<uint32_t>(nTime));
        if (v2) {
            WriteCompactSize(s, nServices);
        } else {
            ser_writedata64(s, nServices);
        }
        const CNetAddr::SerParams inner_params{params.enc};
        SerParamsStream inner{s, inner_params};
        static_cast<const CService&>(*this).Serialize(inner);
    }

    template <typename Stream>
    void Unserialize(Stream& s)
    {
        const SerParams& params{s.template GetParams<SerParams>()};
        Encoding enc{params.enc};
        if (params.fmt == Format::Disk) {
            const uint32_t stored_format_version{ser_readdata32(s) & ~DISK_VERSION_IGNORE_MASK};
            if (stored_format_version == 0) {
                enc = Encoding::V1;
            } else if (stored_format_version == DISK_VERSION_ADDRV2 && params.enc == Encoding::V2) {
                enc = Encoding::V2;
            } else {
                throw StreamError("Unsupported CAddress disk format version");
            }
        } else {
            assert(params.fmt == Format::Network);
        }
        nTime = ser_readdata32(s);
        if (enc == Encoding::V2) {
            nServices = ReadCompactSize(s, /*range_check=*/false);
        } else {
            nServices = ser_readdata64(s);
        }
        const CNetAddr::SerParams inner_params{enc};
        SerParamsStream inner{s, inner_params};
        static_cast<CService&>(*this).Unserialize(inner);
    }

    static constexpr SerParams V1_NETWORK{{CNetAddr::Encoding::V1}, Format::Network};
    static constexpr SerParams V2_NETWORK{{CNetAddr::Encoding::V2}, Format::Network};
    static constexpr SerParams V1_DISK{{CNetAddr::Encoding::V1}, Format::Disk};
    static constexpr SerParams V2_DISK{{CNetAddr::Encoding::V2}, Format::Disk};
};

#endif // ZELTAR_PROTOCOL_H
