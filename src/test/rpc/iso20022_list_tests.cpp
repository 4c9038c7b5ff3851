// The ISO 20022 message listing, the store statistics and the iso1 commitment builder, called through
// the real JSON-RPC server (and the command table's dispatch for the tables of cases) with the
// message store opened in a temporary regtest data directory. Records are stored as a submission
// stores them and anchored the way a connected block anchors their CIDs.
#include <rpc/iso20022.h>

#include <crypto/hex_base.h>
#include <ipfscid.h>
#include <iso1commit.h>
#include <iso20022msg.h>
#include <rpc/register.h>
#include <rpc/server.h>
#include <uint256.h>
#include <test/util/hexbytes.h>
#include <test/util/iso20022_records.h>
#include <test/util/rpc_server_fixture.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

const std::string CID_V0{"QmYwAPJzv5CZsnA625s3Xf2nemtYgPpHdWEz79ojWnPbdG"};
const std::string CID_V0_BYTES{"12209d6c2be50f706953479ab9df2ce3edca90b68053c00b3004b7f0accbe1e8eedf"};
/** The same digest as a dag-pb CIDv1 in base32. */
const std::string CID_V1{"bafybeie5nqv6kd3qnfjupgvz34woh3oksc3iau6abmyajn7qvtf6d2ho34"};
const std::string NO_STORE{"-32603: ISO 20022 message database not initialised"};
const std::string BAD_TYPE{"-8: msg_type must be 1 (pacs.008), 2 (pacs.009), 3 (camt.053), or 4 (pain.001)"};
const std::string RESERVED_FLAGS{"-8: flags contains reserved bits (bits 4-7 must be 0)"};
const std::string INVALID_CID{"-8: Invalid IPFS CID. Must be a well-formed CIDv0 or CIDv1 with a recognised multihash. "
                              "For encrypted CIDs, set flag 0x01 to skip validation."};

/** "code: message" of a failed call, or the result's JSON text. */
std::string Answer(const UniValue& reply)
{
    const UniValue& error{reply["error"]};
    return error.IsNull() ? reply["result"].Write() : error["code"].Write() + ": " + error["message"].GetStr();
}

/** A text of n characters that no CID parser accepts (the underscore is in no CID alphabet). */
std::string NotACid(size_t n) { return std::string(n, '_'); }

/** Twenty characters of two UTF-8 bytes each. */
std::string TwentyTwoByteChars()
{
    std::string text;
    for (int i{0}; i < 20; ++i) text += "\xc3\xa9";
    return text;
}

std::string TextHex(const std::string& text) { return HexEncode(std::span{reinterpret_cast<const unsigned char*>(text.data()), text.size()}); }

/** One stored record: its name is its UETR number, its anchoring block time 0 when unanchored. */
struct Record {
    uint32_t name;
    uint8_t msg_type;
    uint8_t status;
    std::string sender;
    std::string receiver;
    int64_t time;
};

class ISO20022ListRPCTest : public RPCServerFixture
{
protected:
    ISO20022ListRPCTest() : RPCServerFixture{&RegisterISO20022RPCCommands, &ISO20022RPCCommands} {}

    void SetUp() override
    {
        RPCServerFixture::SetUp();
        InitISO20022MsgDB(NetDir(), /*in_memory=*/false);
    }
    void TearDown() override
    {
        g_iso20022msg_db.reset();
        RPCServerFixture::TearDown();
    }

    /** Stores the record with a CID of its own and, when it has a time, anchors that CID in a block of that time. */
    static void Put(const Record& record)
    {
        CISO20022Message msg;
        msg.uetr = TestUETR(record.name);
        msg.msg_type = record.msg_type;
        msg.sender_lei = record.sender;
        msg.receiver_lei = record.receiver;
        msg.currency = "EUR";
        msg.amount = 100 * record.name;
        msg.ipfs_cid = "cid-" + msg.uetr;
        msg.status = record.status;
        ASSERT_TRUE(GetISO20022MsgDB()->StoreMessage(msg));
        if (record.time == 0) return;
        CISO20022Anchor anchor;
        anchor.txid = FilledHash(static_cast<unsigned char>(record.name));
        anchor.block_hash = FilledHash(static_cast<unsigned char>(0x80 + record.name));
        anchor.height = static_cast<int32_t>(record.time);
        anchor.time = record.time;
        ASSERT_EQ(GetISO20022MsgDB()->RecordAnchor(msg.ipfs_cid, anchor, {}), 1u);
    }

    /**
     * Five records, newest first: 7 (settled pacs.008, A to B), 6 (pending pacs.009, B to A),
     * 5 (settled pacs.009, B to nobody), 3 (settled camt.053, nobody to B) and 0 (settled pacs.008,
     * A to A, unanchored), stored in an order that is not the listing order.
     */
    static void PutFive()
    {
        for (const Record& record : {Record{0, 1, 1, TEST_LEI_A, TEST_LEI_A, 0}, Record{5, 2, 1, TEST_LEI_B, "", 5}, Record{7, 1, 1, TEST_LEI_A, TEST_LEI_B, 7},
                                     Record{3, 3, 1, "", TEST_LEI_B, 3}, Record{6, 2, 0, TEST_LEI_B, TEST_LEI_A, 6}}) {
            Put(record);
        }
    }

    /** The UETR numbers of a listing, in order; the answer text for a failure. */
    static std::string Listed(const std::string& params)
    {
        const UniValue reply{Dispatch("listiso20022msgs", params)};
        if (!reply["error"].IsNull()) return Answer(reply);
        std::string names;
        for (const UniValue& element : reply["result"].GetValues()) {
            for (uint32_t n{0}; n < 8; ++n) {
                if (element["uetr"].GetStr() == TestUETR(n)) names += std::to_string(n);
            }
        }
        return names;
    }

    struct ListCase {
        std::string params;
        std::string listed;
    };
    static void ExpectListed(const std::vector<ListCase>& cases)
    {
        for (const ListCase& c : cases) EXPECT_EQ(Listed(c.params), c.listed) << c.params;
    }
};

TEST_F(ISO20022ListRPCTest, StoreClosedRefusesListingAndStatisticsButNotTheBuilder)
{
    g_iso20022msg_db.reset();
    for (const auto& [method, params] : std::vector<std::pair<std::string, std::string>>{
             {"listiso20022msgs", "[]"},
             {"listiso20022msgs", "[null]"},
             {"listiso20022msgs", R"(["x", 2147483648, null, 1.5, -1])"},
             {"getiso20022stats", "[]"},
         }) {
        EXPECT_EQ(Answer(Dispatch(method, params)), NO_STORE) << method << " " << params;
    }
    EXPECT_EQ(Answer(Wire("listiso20022msgs", R"([")" + TEST_LEI_A + R"(", 1])")), NO_STORE);
    EXPECT_EQ(Answer(Wire("getiso20022stats")), NO_STORE);
    EXPECT_EQ(Ok("buildisocommit", "[1, 0, \"" + CID_V0 + "\"]", /*wire=*/true)["payload_bytes"].GetInt<int>(), 40);
}

TEST_F(ISO20022ListRPCTest, ListsNewestFirstUnanchoredLastAndPagesAfterFiltering)
{
    PutFive();
    const UniValue all{Ok("listiso20022msgs", "[]", /*wire=*/true)};
    ASSERT_EQ(all.Size(), 5u);
    // The record's members without the three anchor members.
    std::vector<std::string> record_keys;
    for (const RPCResult& entry : ISO20022MessageResultDoc(/*with_anchor=*/false)) record_keys.push_back(entry.m_key);
    ASSERT_EQ(record_keys.size(), 15u);
    for (const UniValue& element : all.GetValues()) EXPECT_EQ(element.GetKeys(), record_keys);
    EXPECT_EQ(all[0]["timestamp"].GetInt<int64_t>(), 7);
    EXPECT_EQ(all[4]["timestamp"].GetInt<int64_t>(), 0);

    ExpectListed({
        {"[]", "76530"},
        {R"(["", 0, -1, 1])", "7"},
        {R"(["", 0, -1, 0])", "76530"},
        {R"(["", 0, -1, -5])", "76530"},
        {R"(["", 0, -1, 2, 1])", "65"},
        {R"(["", 0, -1, 0, 4])", "0"},
        {R"(["", 0, -1, 0, 5])", ""},
        {R"(["", 0, -1, 0, 6])", ""},
        {R"(["", 0, -1, 0, -1])", ""},
        // The settled ones are 7, 5, 3 and 0: the offset skips two of them, not the pending 6.
        {R"(["", 0, 1, 0, 2])", "30"},
        {R"(["", 0, 1, 1, 1])", "5"},
    });
}

TEST_F(ISO20022ListRPCTest, LeiListsSenderAndReceiverMatchesOnceNewestFirst)
{
    PutFive();
    ExpectListed({
        // 0 has A on both sides and is listed once; 6 comes from the receiver side but sorts before it.
        {"[\"" + TEST_LEI_A + "\"]", "760"},
        {"[\"" + TEST_LEI_B + "\"]", "7653"},
        {"[\"" + TEST_LEI_B + "\", 0, 1]", "753"},
        {"[\"" + TEST_LEI_B + "\", 0, -1, 2, 1]", "65"},
        // Not checked as an LEI and compared byte for byte.
        {R"(["ZZZZ00KORVX7QT4M9B79"])", ""},
        {R"(["zzzz00korvx7qt4m9b78"])", ""},
        {R"(["ZZZZ00KORVX7QT4M9B78 "])", ""},
        {R"(["not an lei"])", ""},
    });
}

TEST_F(ISO20022ListRPCTest, TypeAndStatusFiltersWithAndWithoutLei)
{
    PutFive();
    ExpectListed({
        {R"(["", 2])", "65"},
        {R"(["", 1])", "70"},
        {R"(["", 5])", ""},
        {R"(["", 0])", "76530"},
        {R"(["", -3])", "76530"},
        {R"(["", 0, 0])", "6"},
        {R"(["", 0, 4])", ""},
        {R"(["", 0, 256])", ""},
        {R"(["", 0, -7])", "76530"},
        {R"(["", 2, 1])", "5"},
        // The type filter also applies to an LEI listing, and a type past the four selects nothing.
        {"[\"" + TEST_LEI_A + "\", 2]", "6"},
        {"[\"" + TEST_LEI_B + "\", 2]", "65"},
        {"[\"" + TEST_LEI_B + "\", 3, 1]", "3"},
        {"[\"" + TEST_LEI_B + "\", -3]", "7653"},
        {R"(["", 257])", ""},
        {"[\"" + TEST_LEI_A + "\", 257]", ""},
        {"[\"" + TEST_LEI_A + "\", 5]", ""},
    });
}

TEST_F(ISO20022ListRPCTest, ReachedNullIsATypeErrorAndOversizedNumbersFail)
{
    PutFive();
    ExpectListed({
        {"[null]", "-3: JSON value of type null is not of expected type string"},
        {R"(["", null])", "-3: JSON value of type null is not of expected type number"},
        {R"(["", 0, null])", "-3: JSON value of type null is not of expected type number"},
        {R"(["", 0, -1, 0, null])", "-3: JSON value of type null is not of expected type number"},
        {R"(["", 2147483648])", "-1: JSON integer out of range"},
        {R"(["", 0, -2147483649])", "-1: JSON integer out of range"},
        {R"(["", 0, -1, 9223372036854775808])", "-1: JSON integer out of range"},
        {R"(["", 0, -1, 1.5])", "-1: JSON integer out of range"},
        // 64-bit paging values are taken as they are.
        {R"(["", 0, -1, 9223372036854775807, 1])", "6530"},
    });
}

TEST_F(ISO20022ListRPCTest, EmptyStoreListsNothingAndCountsZero)
{
    ExpectListed({{"[]", ""}, {"[\"" + TEST_LEI_A + "\"]", ""}, {R"(["", 2, 1, 10, 0])", ""}, {R"(["", -1, -1, -1, -1])", ""}});
    EXPECT_EQ(Ok("getiso20022stats", "[]").Write(),
              R"({"total":0,"by_type":{"pacs008":0,"pacs009":0,"camt053":0,"pain001":0},)"
              R"("by_status":{"pending":0,"settled":0,"rejected":0,"returned":0}})");
}

TEST_F(ISO20022ListRPCTest, StatisticsCountKnownCodesAndTotalEveryRecord)
{
    Put({1, 1, 1, TEST_LEI_A, TEST_LEI_B, 4});
    Put({2, 1, 0, TEST_LEI_A, TEST_LEI_B, 0});
    Put({3, 3, 2, "", "", 0});
    EXPECT_EQ(Ok("getiso20022stats", "[]", /*wire=*/true).Write(),
              R"({"total":3,"by_type":{"pacs008":2,"pacs009":0,"camt053":1,"pain001":0},)"
              R"("by_status":{"pending":1,"settled":1,"rejected":1,"returned":0}})");

    // Codes the store itself would refuse, written past it: they count in the total only.
    CISO20022Message odd_type{*GetISO20022MsgDB()->GetMessage(TestUETR(1))};
    odd_type.uetr = TestUETR(4);
    odd_type.msg_type = 7;
    CISO20022Message odd_status{odd_type};
    odd_status.uetr = TestUETR(5);
    odd_status.msg_type = 2;
    odd_status.status = 9;
    for (const CISO20022Message& msg : {odd_type, odd_status}) {
        GetISO20022MsgDB()->Write(std::pair<uint8_t, std::string>{'U', msg.uetr}, msg, /*sync=*/true);
    }
    EXPECT_EQ(Ok("getiso20022stats", "[]").Write(),
              R"({"total":5,"by_type":{"pacs008":2,"pacs009":1,"camt053":1,"pain001":0},)"
              R"("by_status":{"pending":1,"settled":2,"rejected":1,"returned":0}})");
}

struct BuildCase {
    std::string params;
    int msg_type;
    int flags;
    /** The committed CID bytes as hex. */
    std::string cid_bytes;
};

/** The script as the builder answers it, read back by the payload parser. */
void ExpectCommitment(const UniValue& result, const BuildCase& c, const std::string& cid_text)
{
    EXPECT_EQ(result.GetKeys(), (std::vector<std::string>{"script_hex", "msg_type", "flags", "cid", "payload_bytes"})) << c.params;
    const Bytes script{HexBytes(result["script_hex"].GetStr())};
    const Bytes cid{HexBytes(c.cid_bytes)};
    ASSERT_EQ(script.size(), 8 + cid.size()) << c.params;
    EXPECT_EQ(script[0], 0x6a);
    EXPECT_EQ(script[1], 6 + cid.size());
    EXPECT_EQ(result["payload_bytes"].GetInt<size_t>(), 6 + cid.size()) << c.params;
    EXPECT_EQ(result["msg_type"].GetInt<int>(), c.msg_type) << c.params;
    EXPECT_EQ(result["flags"].GetInt<int>(), c.flags) << c.params;
    EXPECT_EQ(result["cid"].GetStr(), cid_text) << c.params;
    const std::optional<ISO1Commitment> parsed{ParseISO1Payload(std::span{script}.subspan(2))};
    ASSERT_TRUE(parsed) << c.params;
    EXPECT_EQ(parsed->message_type, c.msg_type) << c.params;
    EXPECT_EQ(parsed->flags, c.flags) << c.params;
    EXPECT_EQ(HexEncode(parsed->cid), c.cid_bytes) << c.params;
}

TEST_F(ISO20022ListRPCTest, BuildsCommitmentScriptsThatParseBack)
{
    const UniValue known{Ok("buildisocommit", "[1, 0, " + Quoted(CID_V0) + "]", /*wire=*/true)};
    EXPECT_EQ(known["script_hex"].GetStr(), "6a2869736f31" "0100" + CID_V0_BYTES);
    EXPECT_EQ(known["payload_bytes"].GetInt<int>(), 40);

    const std::string forty{NotACid(40)};
    const std::string two_byte_chars{TwentyTwoByteChars()};
    const std::vector<std::pair<BuildCase, std::string>> cases{
        {{"[2, 0, " + Quoted(CID_V1) + "]", 2, 0, "0170" + CID_V0_BYTES}, CID_V1},
        // A text that parses is committed in byte form even when flagged encrypted.
        {{"[3, 1, " + Quoted(CID_V0) + "]", 3, 1, CID_V0_BYTES}, CID_V0},
        {{"[4, 15, " + Quoted(CID_V0) + "]", 4, 15, CID_V0_BYTES}, CID_V0},
        {{"[1, 256, " + Quoted(CID_V0) + "]", 1, 0, CID_V0_BYTES}, CID_V0},
        {{"[1, null, " + Quoted(CID_V0) + "]", 1, 0, CID_V0_BYTES}, CID_V0},
        {{R"({"msg_type": 2, "cid": )" + Quoted(CID_V0) + "}", 2, 0, CID_V0_BYTES}, CID_V0},
        {{"[1, 1, " + Quoted(forty) + "]", 1, 1, TextHex(forty)}, forty},
        {{"[2, 9, " + Quoted(two_byte_chars) + "]", 2, 9, TextHex(two_byte_chars)}, two_byte_chars},
        {{"[1, 1, " + Quoted(NotACid(34)) + "]", 1, 1, TextHex(NotACid(34))}, NotACid(34)},
        {{"[1, 1, " + Quoted(NotACid(44)) + "]", 1, 1, TextHex(NotACid(44))}, NotACid(44)},
    };
    for (const auto& [c, cid_text] : cases) {
        const UniValue reply{Dispatch("buildisocommit", c.params)};
        ASSERT_TRUE(reply["error"].IsNull()) << c.params << " " << Answer(reply);
        ExpectCommitment(reply["result"], c, cid_text);
    }
}

TEST_F(ISO20022ListRPCTest, BuilderRefusesTypeThenFlagsThenCid)
{
    const std::string cid{Quoted(CID_V0)};
    for (const auto& [params, answer] : std::vector<std::pair<std::string, std::string>>{
             {"[0, 0, " + cid + "]", BAD_TYPE},
             {"[5, 0, " + cid + "]", BAD_TYPE},
             {"[-1, 0, " + cid + "]", BAD_TYPE},
             {"[257, 0, " + cid + "]", BAD_TYPE},
             {R"([0, 16, ""])", BAD_TYPE},
             {"[1, 16, " + cid + "]", RESERVED_FLAGS},
             {"[1, -1, " + cid + "]", RESERVED_FLAGS},
             {R"([1, 17, ""])", RESERVED_FLAGS},
             {"[1, 1, " + Quoted(NotACid(33)) + "]", "-8: CID byte length 33 is outside the valid range [34, 44]"},
             {"[1, 1, " + Quoted(NotACid(45)) + "]", "-8: CID byte length 45 is outside the valid range [34, 44]"},
             {R"([1, 1, ""])", "-8: CID string is empty"},
             {"[1, 0, " + Quoted(NotACid(40)) + "]", INVALID_CID},
             {"[1, 0, " + Quoted(NotACid(33)) + "]", INVALID_CID},
             {"[1, 2, " + Quoted(TwentyTwoByteChars()) + "]", INVALID_CID},
             {R"([1, 0, ""])", INVALID_CID},
             {"[1.5, 0, " + cid + "]", "-1: JSON integer out of range"},
             {"[2147483648, 0, " + cid + "]", "-1: JSON integer out of range"},
         }) {
        EXPECT_EQ(Answer(Dispatch("buildisocommit", params)), answer) << params;
    }
    EXPECT_EQ(Answer(Wire("buildisocommit", "[1, 16, " + cid + "]")), RESERVED_FLAGS);
}

} // namespace
