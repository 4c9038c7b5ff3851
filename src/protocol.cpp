/*
 * Turns the message layer's raw fields into text and typed values: the fixed type field, service
 * bits and inventory types into names, and an inventory record into a tagged transaction id.
 * Unknown inventory types raise an exception or print as a number, while misuse by the caller
 * stops the program through Assert.
 */
#include <protocol.h>

#include <tinyformat.h>
#include <util/check.h>

#include <stdexcept>

MessageHeader::MessageHeader(const MessageStartChars& message_start, const char* msg_type, uint32_t payload_size)
    : m_message_start{message_start}, m_payload_size{payload_size}
{
    size_t i = 0;
    // m_type starts zeroed, so the padding is already there. A 12-character name ends the loop at
    // i = 12, where msg_type[12] is its terminator.
    for (; i < MESSAGE_TYPE_SIZE && msg_type[i] != 0; i++) m_type[i] = msg_type[i];
    // A thirteenth character would not fit the field.
    Assert(msg_type[i] == 0);
}

std::string MessageHeader::GetMessageType() const
{
    size_t length = 0;
    while (length < MESSAGE_TYPE_SIZE && m_type[length] != 0) length++;
    return std::string(m_type.data(), length);
}

bool MessageHeader::IsMessageTypeValid() const
{
    size_t i = 0;
    for (; i < MESSAGE_TYPE_SIZE && m_type[i] != 0; i++) {
        const auto c = static_cast<unsigned char>(m_type[i]);
        if (c < 0x20 || c > 0x7e) return false;
    }
    // Zero padding only: bytes hidden behind a terminator would make two headers read alike.
    for (; i < MESSAGE_TYPE_SIZE; i++) {
        if (m_type[i] != 0) return false;
    }
    return true;
}

std::vector<std::string> ServiceFlagsToStrings(uint64_t flags)
{
    std::vector<std::string> names;
    for (unsigned int bit = 0; bit < 64; bit++) {
        // The one is 64 bits wide so the shift can reach bit 63. Flags 0x409 give NETWORK,
        // WITNESS, NETWORK_LIMITED; flags 0x2 give UNKNOWN[2^1].
        const uint64_t flag = uint64_t{1} << bit;
        if (!(flags & flag)) continue;
        switch (flag) {
        case NODE_NETWORK: names.emplace_back("NETWORK"); break;
        case NODE_BLOOM: names.emplace_back("BLOOM"); break;
        case NODE_WITNESS: names.emplace_back("WITNESS"); break;
        case NODE_COMPACT_FILTERS: names.emplace_back("COMPACT_FILTERS"); break;
        case NODE_NETWORK_LIMITED: names.emplace_back("NETWORK_LIMITED"); break;
        case NODE_P2P_V2: names.emplace_back("P2P_V2"); break;
        default: names.push_back(tinyformat::FormatToString("UNKNOWN[2^%u]", bit)); break;
        }
    }
    return names;
}

std::string CInv::GetMessageType() const
{
    // Bit 31 carries no meaning and is ignored here.
    const std::string prefix = (type & INV_WITNESS_FLAG) ? "witness-" : "";
    // 0x40000001 masks to 1 and gives "witness-tx".
    switch (type & INV_TYPE_MASK) {
    case MSG_TX: return prefix + NetMsgType::TX;
    case MSG_BLOCK: return prefix + NetMsgType::BLOCK;
    case MSG_FILTERED_BLOCK: return prefix + NetMsgType::MERKLEBLOCK;
    case MSG_CMPCT_BLOCK: return prefix + NetMsgType::CMPCTBLOCK;
    case MSG_WTX: return prefix + "wtx";
    default: throw std::out_of_range(tinyformat::FormatToString("CInv::GetMessageType(): type=%d unknown type", type));
    }
}

std::string CInv::ToString() const
{
    try {
        return tinyformat::FormatToString("%s %s", GetMessageType(), hash.ToString());
    } catch (const std::out_of_range&) {
        return tinyformat::FormatToString("0x%08x %s", type, hash.ToString());
    }
}

GenTxid ToGenTxid(const CInv& inv)
{
    // This check compares the whole type, so 0x80000001 stops here although GetMessageType names
    // it "tx".
    Assert(inv.IsGenTxMsg());
    if (inv.type == MSG_WTX) return Wtxid::FromUint256(inv.hash);
    // MSG_WITNESS_TX ends up here too: its flag concerns the form of the transaction, and the hash
    // is still a txid.
    return Txid::FromUint256(inv.hash);
}
