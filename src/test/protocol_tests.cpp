/*
 * Pins the byte layout of the message header and inventory record, and the text and errors derived
 * from them. Header tests go two ways: through the constructor, which pads the type name, and by
 * writing raw bytes into the type field to reach states the constructor refuses. Inventory tests
 * cover names, ordering, serialized form and conversion to a tagged transaction id. Broken
 * preconditions stop the process instead of throwing, so those cases run as death tests.
 */
#include <protocol.h>

#include <streams.h>
#include <test/util/hexbytes.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

const MessageStartChars kStart{0xf9, 0xbe, 0xb4, 0xd9};

// Overwrites the start of the type field directly, so a test can hold bytes that the constructor
// would not produce. std::copy checks no bound, so the string must not exceed the 12-byte field;
// whatever it does not cover keeps the default header's value.
MessageHeader WithTypeBytes(const std::string& bytes)
{
    MessageHeader header;
    std::copy(bytes.begin(), bytes.end(), header.m_type.begin());
    return header;
}

TEST(MessageHeader, TwelveCharacterTypeFillsTheField)
{
    const MessageHeader header{kStart, "getcfheaders", 7};
    // A twelve-character name leaves no room for a terminating zero, so the length is passed
    // explicitly; reading the field as a C string would run past its end.
    EXPECT_EQ(std::string(header.m_type.data(), 12), "getcfheaders");
    EXPECT_EQ(header.GetMessageType(), "getcfheaders");
    EXPECT_TRUE(header.IsMessageTypeValid());
}

TEST(MessageHeader, ShortTypeIsZeroPaddedWithZeroChecksum)
{
    const MessageHeader header{kStart, "verack", 0x01020304};
    DataStream ds;
    ds << header;
    // Layout is 4 start bytes, 12 type bytes, 4 size bytes and 4 checksum bytes, 24 in total. The
    // size is little-endian, so 0x01020304 appears as 04030201.
    EXPECT_EQ(ToHexText(ds), "f9beb4d9" "76657261636b" "000000000000" "04030201" "00000000");
    EXPECT_EQ(ds.size(), MessageHeader::HEADER_SIZE);

    MessageHeader back;
    ds >> back;
    EXPECT_EQ(back.GetMessageType(), "verack");
    EXPECT_EQ(back.m_payload_size, 0x01020304u);
    EXPECT_EQ(back.m_message_start, kStart);
}

TEST(MessageHeader, ValidTypeIsPrintableAsciiThenZeros)
{
    struct Case {
        std::string bytes;
        bool valid;
    };
    // Space (0x20) and tilde (0x7e) are the ends of the accepted range; 0x1f and 0x7f lie just
    // outside. Once a zero is seen the rest must be zero, so "ver\0ack" and a lone letter in the
    // twelfth byte both fail. The explicit length 7 keeps std::string from stopping at the
    // embedded zero.
    const Case cases[] = {
        {"", true},
        {" ", true},
        {"~tx", true},
        {std::string("ver\0ack", 7), false},
        {"tx\x7f", false},
        {"tx\x80", false},
        {"tx\x1f", false},
        {std::string(11, '\0') + "a", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(WithTypeBytes(c.bytes).IsMessageTypeValid(), c.valid) << c.bytes;
    }
    EXPECT_EQ(WithTypeBytes("").GetMessageType(), "");
    // Reading the name stops at the first zero even when the field as a whole is invalid, so
    // callers need the validity check as well.
    EXPECT_EQ(WithTypeBytes(std::string("ver\0ack", 7)).GetMessageType(), "ver");
}

TEST(MessageHeaderDeathTest, TypeLongerThanTheFieldStopsTheProgram)
{
    // Thirteen characters, one more than fits. The pattern is a regular expression matched against
    // the dying process's error output, hence the escaped brackets.
    EXPECT_DEATH(MessageHeader(kStart, "getcfheadersx", 0), "msg_type\\[i\\] == 0");
}

TEST(MessageHeader, EveryProtocolTypeFitsAndReadsBack)
{
    const std::vector<std::string> expected{
        "version", "verack", "addr", "addrv2", "sendaddrv2", "inv", "getdata", "merkleblock", "getblocks",
        "getheaders", "tx", "headers", "block", "getaddr", "mempool", "ping", "pong", "notfound", "filterload",
        "filteradd", "filterclear", "sendheaders", "feefilter", "sendcmpct", "cmpctblock", "getblocktxn",
        "blocktxn", "getcfilters", "cfilter", "getcfheaders", "cfheaders", "getcfcheckpt", "cfcheckpt",
        "wtxidrelay", "sendtxrcncl"};
    // The loop indexes both lists by the same counter, so a size difference has to end the test
    // here.
    ASSERT_EQ(ALL_MESSAGE_TYPES.size(), expected.size());
    for (size_t i = 0; i < expected.size(); i++) {
        EXPECT_EQ(ALL_MESSAGE_TYPES[i], expected[i]);
        const MessageHeader header{kStart, ALL_MESSAGE_TYPES[i], 0};
        EXPECT_EQ(header.GetMessageType(), expected[i]);
        EXPECT_TRUE(header.IsMessageTypeValid());
    }
}

uint256 HashWithFirstByte(unsigned char first, unsigned char last = 0)
{
    std::vector<unsigned char> bytes(32, 0);
    bytes[0] = first;
    bytes[31] = last;
    return uint256{bytes};
}

TEST(CInv, NamesIgnoreBit31AndPrefixWitnessForms)
{
    struct Case {
        uint32_t type;
        const char* name;
    };
    // Bit 30 adds the "witness-" prefix and bit 31 is dropped: 0xC0000005 has both set over type 5
    // and reads "witness-wtx".
    const Case cases[] = {
        {1, "tx"},
        {2, "block"},
        {3, "merkleblock"},
        {4, "cmpctblock"},
        {5, "wtx"},
        {0x40000001, "witness-tx"},
        {0x40000002, "witness-block"},
        {0x80000002, "block"},
        {0xC0000005, "witness-wtx"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CInv(c.type, uint256{}).GetMessageType(), c.name) << std::hex << c.type;
    }
}

TEST(CInv, UnnamedTypesThrowAndPrintAsHex)
{
    const uint256 hash = HashWithFirstByte(0, 0xab);
    struct Case {
        uint32_t type;
        const char* error;
        const char* hex_prefix;
    };
    // The error shows the whole type in decimal with its flag bits kept, so 0xC0000006 becomes
    // 3221225478, while ToString falls back to eight hex digits instead of throwing.
    const Case cases[] = {
        {0, "CInv::GetMessageType(): type=0 unknown type", "0x00000000 "},
        {6, "CInv::GetMessageType(): type=6 unknown type", "0x00000006 "},
        {0xC0000006, "CInv::GetMessageType(): type=3221225478 unknown type", "0xc0000006 "},
    };
    for (const Case& c : cases) {
        const CInv inv{c.type, hash};
        try {
            inv.GetMessageType();
            ADD_FAILURE() << "no exception for " << c.type;
        } catch (const std::out_of_range& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
        EXPECT_EQ(inv.ToString(), c.hex_prefix + hash.ToString());
    }
    EXPECT_EQ(CInv(MSG_TX, hash).ToString(), "tx " + hash.ToString());
}

TEST(CInv, OrdersByTypeThenStoredHashBytes)
{
    // The last bytes are ordered the opposite way to the first, so a comparison that started from
    // the far end of the hash would swap the result.
    const CInv low_hash{2, HashWithFirstByte(0x01, 0xff)};
    const CInv high_hash{2, HashWithFirstByte(0x02, 0x00)};
    EXPECT_TRUE(low_hash < high_hash);
    EXPECT_FALSE(high_hash < low_hash);
    EXPECT_TRUE(CInv(1, HashWithFirstByte(0xff)) < CInv(2, HashWithFirstByte(0x00)));
    EXPECT_FALSE(CInv(2, uint256{}) < CInv(2, uint256{}));

    DataStream ds;
    ds << CInv(0x40000001, HashWithFirstByte(0xee));
    // Four type bytes plus 32 hash bytes. The type is little-endian, then the hash follows in
    // stored order, starting with ee.
    EXPECT_EQ(ds.size(), 36u);
    EXPECT_EQ(ToHexText(ds).substr(0, 10), "01000040ee");
}

TEST(CInv, TransactionRecordsGiveTaggedIds)
{
    const uint256 hash = HashWithFirstByte(0x42);
    EXPECT_TRUE(CInv(MSG_TX, hash).IsGenTxMsg());
    EXPECT_FALSE(CInv(MSG_BLOCK, hash).IsGenTxMsg());
    EXPECT_FALSE(CInv(MSG_WTX | INV_WITNESS_FLAG, hash).IsGenTxMsg());

    // A witness-tx record still identifies its transaction by txid; the flag concerns the form
    // requested, not the kind of hash.
    const GenTxid by_txid = ToGenTxid(CInv(MSG_WITNESS_TX, hash));
    EXPECT_FALSE(by_txid.IsWtxid());
    EXPECT_EQ(by_txid.ToUint256(), hash);
    const GenTxid by_wtxid = ToGenTxid(CInv(MSG_WTX, hash));
    EXPECT_TRUE(by_wtxid.IsWtxid());
    EXPECT_EQ(by_wtxid.ToUint256(), hash);
    // Both hold the same 32 bytes, so equality has to take the tag into account.
    EXPECT_FALSE(by_txid == by_wtxid);
}

TEST(CInvDeathTest, ToGenTxidOfABlockStopsTheProgram)
{
    EXPECT_DEATH(ToGenTxid(CInv(MSG_BLOCK, uint256{})), "inv.IsGenTxMsg\\(\\)");
}

TEST(ServiceFlags, NamesEachSetBitLowestFirst)
{
    EXPECT_EQ(ServiceFlagsToStrings(0), std::vector<std::string>{});
    // Bit 1 has no name and is reported by its position, in its place between the named bits.
    EXPECT_EQ(ServiceFlagsToStrings(NODE_NETWORK | (1 << 1) | NODE_NETWORK_LIMITED),
              (std::vector<std::string>{"NETWORK", "UNKNOWN[2^1]", "NETWORK_LIMITED"}));
    // The top bit checks that the scan covers all 64 positions; the 64-bit literal is needed
    // because shifting a plain int by 63 is undefined.
    EXPECT_EQ(ServiceFlagsToStrings(uint64_t{1} << 63), std::vector<std::string>{"UNKNOWN[2^63]"});
    EXPECT_EQ(ServiceFlagsToStrings(NODE_BLOOM | NODE_WITNESS | NODE_COMPACT_FILTERS | NODE_P2P_V2),
              (std::vector<std::string>{"BLOOM", "WITNESS", "COMPACT_FILTERS", "P2P_V2"}));
}

} // namespace
