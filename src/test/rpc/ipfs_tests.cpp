// The "ipfs" RPC group's link commands, called over HTTP through the real JSON-RPC endpoint with
// cookie authentication on loopback; the table-heavy cases go through the command table's dispatch.
#include <rpc/ipfs.h>

#include <chainparamsbase.h>
#include <common/args.h>
#include <crypto/hex_base.h>
#include <crypto/sha256.h>
#include <httprpc.h>
#include <httpserver.h>
#include <ipfscid.h>
#include <ipfslink.h>
#include <ipfspadstore.h>
#include <otp.h>
#include <rpc/register.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <util/check.h>
#include <util/signalinterrupt.h>
#include <util/strencodings.h>
#include <base58.h>
#include <test/util/file_helpers.h>
#include <test/util/http_client.h>
#include <test/util/mock_time.h>
#include <test/util/rpc_doc_check.h>
#include <test/util/rpc_server_fixture.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<unsigned char>;

// Decodes to 34 bytes, so its ciphertext is 68 hex digits wherever the tests check encrypted_cid.
constexpr const char* kCidV0{"QmYwAPJzv5CZsnA625s3Xf2nemtYgPpHdWEz79ojWnPbdG"};
// Seconds for the mocked clock. Expected replies spell the value out as 1700000000, or 1700000005
// after a five second step, so changing it breaks those literals too.
constexpr int64_t kMockNow{1'700'000'000};

// Kept in the order of the command table, which is compared entry by entry. A new command has to
// be inserted here at the same position as in the table, and also in the expected help listing.
const std::vector<std::string> kGroupCommands{"storeipfslink", "getipfslink", "listipfslinks", "removeipfslink",
                                              "storeipfslinkencrypted", "getipfslinkencrypted", "listipfslinksencrypted",
                                              "removeipfslinkencrypted", "exportipfspad", "importipfspad", "getipfsstatus",
                                              "verifyipfscontent", "pinipfscontent", "unpinipfscontent", "listipfspins",
                                              "repinzltsites", "ipfsfindproviders", "listipfspending", "buildipfscommit",
                                              "buildipfscommitencrypted", "buildipfspertxcommit"};

// Used for storeipfslink only; storeipfslinkencrypted answers with a shorter text of its own,
// spelled out in its test.
const std::string kCidMessage{"Invalid IPFS CID. Must be a well-formed CIDv0 (Qm…, 46 base58 chars) or CIDv1 (multibase-prefixed: "
                              "b/B=base32, z=base58, f=base16) with a recognised codec and multihash function."};
// Also for the plain command alone: the encrypted one's message lacks the "(tab allowed)" part,
// although it accepts a tab as well.
const std::string kDescriptionMessage{"Invalid description: must be valid UTF-8, max 256 bytes, no control characters (tab allowed)."};
const std::string kPadExists{"A pad already exists for this txid in the local store."};

/** 64 hex digits ending in the two of n. */
std::string TxidHex(unsigned n)
{
    // Only the low eight bits of n count: 0xab gives 62 times 'a' followed by "ab", and 256 would
    // give the same txid as 0. Tests therefore keep their numbers below 256.
    static constexpr char kDigits[]{"0123456789abcdef"};
    return std::string(62, 'a') + kDigits[(n >> 4) & 15] + kDigits[n & 15];
}

// The dereference relies on TxidHex yielding exactly 64 hex digits, for which FromHex returns a
// value.
uint256 TxidHash(unsigned n) { return *uint256::FromHex(TxidHex(n)); }

/** A dag-pb CIDv1 with a sha2-256 digest of `fill` bytes, in byte form. */
Bytes CidV1Bytes(unsigned char fill)
{
    // Four header bytes come first: version 1, the dag-pb codec, the sha2-256 function and the
    // digest length 0x20 = 32. Resizing to 36 then appends exactly 32 copies of `fill`.
    Bytes bytes{0x01, 0x70, 0x12, 0x20};
    bytes.resize(36, fill);
    return bytes;
}

std::string UpperBase32Text(const Bytes& cid)
{
    // Upper-casing the whole text also turns the multibase prefix 'b' into 'B', which stands for
    // upper-case base32, so the result is still a well-formed CID of the same bytes.
    std::string text{CidBytesToText(cid)};
    // The parameter is unsigned char because std::toupper is undefined for negative values, which
    // a plain char may hold.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

/** The text a JSON type error carries when a null is read as a string. */
std::string NullAsStringError()
{
    // The text is fetched from UniValue itself, so tests that expect it do not depend on the
    // library's wording.
    try {
        (void)UniValue{}.GetStr();
    } catch (const UniValue::type_error& e) {
        return e.what();
    }
    // Reached only if reading a null stops throwing; the comparisons built on this text then fail
    // visibly instead of matching by accident.
    return "no error";
}

/** "code: message" of a reply's error, or the result's JSON text. */
std::string Outcome(const UniValue& reply)
{
    // One string covers both cases, so a test that expects a result shows the error text when the
    // call fails, for example "-8: ..." where "true" was expected.
    const UniValue& error{reply["error"]};
    if (!error.IsNull()) return error["code"].Write() + ": " + error["message"].GetStr();
    return reply["result"].Write();
}

/** The group on the real server; the stores are opened by each test in the temporary data directory. */
class IPFSRPCTest : public RPCServerFixture
{
protected:
    // Hands the group's registration function and its command table to the base fixture; no store
    // is opened here, so every test starts with both handles empty.
    IPFSRPCTest() : RPCServerFixture{&RegisterIPFSRPCCommands, &IPFSRPCCommands} {}

    // The stores are released after the base class has finished its own teardown, so they outlive
    // whatever it still does. Resetting both globals keeps one test's stores out of the next,
    // which matters to the test that expects them to be uninitialised.
    void TearDown() override
    {
        RPCServerFixture::TearDown();
        g_ipfs_link_db.reset();
        g_ipfs_pad_store.reset();
    }

    // Opened on demand rather than in SetUp, because one test needs the calls to run with no store
    // and then with the link store alone.
    void OpenLinkStore() { InitIPFSLinkDB(NetDir(), false); }
    void OpenPadStore() { OpenIPFSPadStore(NetDir()); }
    void OpenStores()
    {
        OpenLinkStore();
        OpenPadStore();
    }
    // Dereferences the global store, so OpenPadStore must have run before.
    CIPFSPadStore& Pads() { return *GetIPFSPadStore(); }
    // The raw bytes of the store's file, compared before and after a refused call to prove that
    // nothing on disk changed.
    std::string PadFile() const { return ReadRaw(NetDir() / "ipfs_pads.dat"); }

    /** The pad store's record of a stored encrypted link, re-put under another txid or shape. */
    void ReplacePad(unsigned owner, const IPFSPadRecord& replacement)
    {
        // The old record goes first, so a replacement under the same txid meets no existing pad. A
        // failing ASSERT here returns from this helper only; the calling test carries on.
        ASSERT_TRUE(Pads().Erase(TxidHash(owner)));
        ASSERT_EQ(Pads().Put(replacement), CIPFSPadStore::PutResult::Stored);
    }
};

TEST(IPFSRPCGroup, CommandsInTableOrderUnderTheGroupsCategory)
{
    std::vector<std::string> names;
    for (const CRPCCommand& command : IPFSRPCCommands()) {
        EXPECT_EQ(command.category, "ipfs");
        names.push_back(command.name);
    }
    // Compares order as well as content, so moving an entry within the table fails here.
    EXPECT_EQ(names, kGroupCommands);

    CRPCTable table;
    RegisterIPFSRPCCommands(table);
    // A fresh table already holds the four control commands, so the expected names are the group
    // plus those four. Both sides must be sorted alike, which is why the copy is sorted and
    // kGroupCommands is left in table order.
    std::vector<std::string> expected{kGroupCommands};
    for (const char* control : {"getrpcinfo", "help", "stop", "uptime"}) expected.emplace_back(control);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(table.commandNames(), expected);
}

// Runs in the child process of the death test, because StartRPC changes process-wide state that
// other tests must not see. The verdict travels through the exit status.
void ExitIfRegisteringWhileRunningIsRefused()
{
    CRPCTable table;
    // Must come before the registration attempt: it is the running server that makes the table
    // refuse new commands.
    StartRPC();
    bool refused{false};
    try {
        RegisterIPFSRPCCommands(table);
    } catch (const NonFatalCheckError&) {
        refused = true;
    }
    // Status 0 needs both the exception and a table that still holds just its four built-in
    // commands; a partial registration before the throw would give 1.
    std::exit(refused && table.commandNames().size() == 4 ? 0 : 1);
}

TEST(IPFSRPCGroupDeathTest, RegisteringWhileTheServerRunsThrowsAndAddsNothing)
{
    // In this style the child re-executes the test binary and runs the test from the start,
    // instead of continuing from a fork of a process that may already have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(ExitIfRegisteringWhileRunningIsRefused(), ::testing::ExitedWithCode(0), "");
}

TEST_F(IPFSRPCTest, HelpListsTheGroupAndDescribesStoreipfslink)
{
    const std::string listing{Wire("help")["result"].GetStr()};
    const size_t heading{listing.find("== Ipfs ==\n")};
    ASSERT_NE(heading, std::string::npos) << listing;
    // Cuts from the heading to the next blank line. If the section were the last one, find would
    // return npos and substr would simply run to the end of the listing.
    const std::string section{listing.substr(heading, listing.find("\n\n", heading) - heading)};
    // Help sorts the commands by name, so this order differs from the table's. Arguments in
    // parentheses are optional.
    EXPECT_EQ(section, "== Ipfs ==\n"
                       "buildipfscommit \"txid\" \"cid\"\n"
                       "buildipfscommitencrypted \"txid\" ( \"cid\" \"pad_id\" )\n"
                       "buildipfspertxcommit \"txid_for_pad\" ( \"cid\" \"pad_id\" flags )\n"
                       "exportipfspad \"txid\"\n"
                       "getipfslink \"txid\"\n"
                       "getipfslinkencrypted \"txid\"\n"
                       "getipfsstatus\n"
                       "importipfspad \"blob\"\n"
                       "ipfsfindproviders \"cid\" ( num_providers )\n"
                       "listipfslinks ( limit offset )\n"
                       "listipfslinksencrypted ( limit offset )\n"
                       "listipfspending\n"
                       "listipfspins ( \"type\" )\n"
                       "pinipfscontent \"cid\"\n"
                       "removeipfslink \"txid\"\n"
                       "removeipfslinkencrypted \"txid\" ( keep_pad )\n"
                       "repinzltsites\n"
                       "storeipfslink \"txid\" \"cid\" ( \"description\" )\n"
                       "storeipfslinkencrypted \"txid\" \"cid\" ( \"description\" )\n"
                       "unpinipfscontent \"cid\"\n"
                       "verifyipfscontent \"cid\"");

    // Pins the full help text including column alignment, so any edit to an argument's
    // description, a result field or an example has to be repeated here.
    EXPECT_EQ(Wire("help", R"(["storeipfslink"])")["result"].GetStr(),
              "storeipfslink \"txid\" \"cid\" ( \"description\" )\n"
              "\n"
              "Store an IPFS Content Identifier (CID) anchored to a Zeltar transaction.\n"
              "The record is kept in a local LevelDB database and is NOT broadcast to peers.\n"
              "\n"
              "Arguments:\n"
              "1. txid           (string, required) The transaction ID to anchor the IPFS link to.\n"
              "2. cid            (string, required) IPFS Content Identifier (CIDv0 starting with Qm, or CIDv1 starting with bafy/b).\n"
              "3. description    (string, optional, default=\"\") Optional human-readable label (max 256 characters).\n"
              "\n"
              "Result:\n"
              "{                           (json object)\n"
              "  \"txid\" : \"str\",           (string) Transaction ID\n"
              "  \"cid\" : \"str\",            (string) IPFS CID\n"
              "  \"description\" : \"str\",    (string) Label\n"
              "  \"timestamp\" : n           (numeric) Unix timestamp of storage\n"
              "}\n"
              "\n"
              "Examples:\n"
              "> zeltar-cli storeipfslink \"<txid>\" \"QmYwAPJzv5CZsnA625s3Xf2nemtYgPpHdWEz79ojWnPbdG\" \"My document\"\n"
              "> curl --user myusername --data-binary '{\"jsonrpc\": \"2.0\", \"id\": \"curltest\", \"method\": \"storeipfslink\", "
              "\"params\": [\"<txid>\", \"QmYwAPJzv5CZsnA625s3Xf2nemtYgPpHdWEz79ojWnPbdG\", \"My document\"]}' -H 'content-type: "
              "application/json' http://127.0.0.1:1617/\n");
}

// Every method is called with good and with bad arguments and must give the same -32603 answer.
// Were the arguments examined first, the bad ones would produce a txid, CID or range error
// instead.
TEST_F(IPFSRPCTest, StoreHandlesAreTestedBeforeAnyArgument)
{
    const std::string txid{"[\"" + TxidHex(1) + "\"]"};
    const std::string store{"[\"" + TxidHex(1) + "\", \"" + kCidV0 + "\"]"};
    // The invalid texts break several arguments at once where they can, so no single early check
    // could slip in before the store test unnoticed.
    const struct {
        std::string method;
        std::string valid;
        std::string invalid;
    } calls[]{
        {"storeipfslink", store, R"(["xyz", "x", "\n"])"},
        {"getipfslink", txid, R"(["xyz"])"},
        {"listipfslinks", "[]", "[2147483648]"},
        {"removeipfslink", txid, R"(["xyz"])"},
        {"storeipfslinkencrypted", store, R"(["xyz", "x", "\n"])"},
        {"getipfslinkencrypted", txid, R"(["xyz"])"},
        {"listipfslinksencrypted", "[]", "[2147483648, -2147483649]"},
        {"removeipfslinkencrypted", txid, R"(["xyz", true])"},
    };
    for (const auto& call : calls) {
        for (const std::string& params : {call.valid, call.invalid}) {
            EXPECT_EQ(Outcome(Wire(call.method, params)), "-32603: IPFS link database not initialised") << call.method << " " << params;
        }
    }

    // The link store alone: only the encrypted store needs the pad store; the readers decrypt nothing.
    OpenLinkStore();
    {
        const MockTimeScope time{std::chrono::seconds{kMockNow}};
        // Written straight to the database, since the RPC cannot store an encrypted link without a
        // pad store. The known bytes make the reply predictable: the pad id becomes
        // "0102030405060708" and 34 bytes of 0x11 become 68 times '1'.
        ASSERT_TRUE(g_ipfs_link_db->StoreEncryptedLinkForTx(TxidHash(1), otp::PadID{1, 2, 3, 4, 5, 6, 7, 8}, Bytes(34, 0x11), "kept"));
    }
    // The arguments are invalid as well, which shows that the pad store's handle is also tested
    // before them.
    EXPECT_EQ(Outcome(Wire("storeipfslinkencrypted", R"(["xyz", "x"])")), "-32603: IPFS pad store not initialised");
    // With no pad available the record has "decrypted":false and no "cid" key.
    const std::string record{R"({"txid":")" + TxidHex(1) + R"(","pad_id":"0102030405060708","encrypted_cid":")" + std::string(68, '1') +
                             R"(","description":"kept","timestamp":1700000000,"decrypted":false})"};
    EXPECT_EQ(Outcome(Wire("getipfslinkencrypted", "[\"" + TxidHex(1) + "\"]")), record);
    EXPECT_EQ(Outcome(Wire("listipfslinksencrypted")), "[" + record + "]");
    // Removal works without a pad store too and reports that no pad was removed.
    EXPECT_EQ(Outcome(Wire("removeipfslinkencrypted", "[\"" + TxidHex(1) + "\"]")), R"({"link_removed":true,"pad_removed":false})");
}

TEST_F(IPFSRPCTest, StoreipfslinkChecksTxidCidAndDescription)
{
    OpenLinkStore();
    const MockTimeScope time{std::chrono::seconds{kMockNow}};
    std::string upper{TxidHex(0xab)};
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    // The txid was sent in upper case and comes back in lower case, while an omitted description
    // is stored as an empty string.
    EXPECT_EQ(Outcome(Wire("storeipfslink", "[\"" + upper + "\", \"" + kCidV0 + "\"]")),
              R"({"txid":")" + TxidHex(0xab) + R"(","cid":")" + kCidV0 + R"(","description":"","timestamp":1700000000})");

    const std::string upper_v1{UpperBase32Text(CidV1Bytes(0x42))};
    ASSERT_EQ(upper_v1[0], 'B');
    // Each letter takes two bytes in UTF-8, so 128 of them are exactly 256 bytes. One more "a"
    // makes 257 and must be refused, although that is only 129 characters: the limit counts bytes.
    const std::string two_byte_letters{[] {
        std::string text;
        for (int i{0}; i < 128; ++i) text += "é";
        return text;
    }()};
    const std::string cid_fault{"-8: " + kCidMessage};
    const std::string description_fault{"-8: " + kDescriptionMessage};
    // Refused cases share txid 2 unless the txid itself is at fault, so one lookup after the loop
    // covers them. The row with both a bad CID and a bad description expects the CID error, which
    // fixes the order of the checks. A null description is a type error, not the same as leaving
    // it out.
    const struct {
        std::string txid;
        std::string cid;
        // Raw JSON rather than a plain string, so that a bare null can be sent; an empty optional
        // leaves the parameter out altogether.
        std::optional<std::string> description; // JSON text of the third parameter
        std::string expected;                   // an error, or "" for a stored record
    } cases[]{
        {TxidHex(1).substr(1), kCidV0, {}, "-8: txid must be of length 64 (not 63, for '" + TxidHex(1).substr(1) + "')"},
        {std::string(63, 'a') + "g", kCidV0, {}, "-8: txid must be hexadecimal string (not '" + std::string(63, 'a') + "g')"},
        {TxidHex(2), std::string{kCidV0}.substr(0, 45), {}, cid_fault},
        {TxidHex(2), "x" + std::string{kCidV0}.substr(1), {}, cid_fault},
        {TxidHex(2), "Q", {}, cid_fault},
        {TxidHex(2), std::string{kCidV0} + "\n", {}, cid_fault},
        {TxidHex(2), kCidV0, Quoted(two_byte_letters + "a"), description_fault},
        {TxidHex(2), kCidV0, Quoted("line\nfeed"), description_fault},
        {TxidHex(2), "Q", Quoted("line\nfeed"), cid_fault},
        {TxidHex(2), kCidV0, "null", "-3: " + NullAsStringError()},
        {TxidHex(3), upper_v1, {}, ""},
        {TxidHex(4), kCidV0, Quoted(two_byte_letters), ""},
        {TxidHex(5), kCidV0, Quoted("tab\there"), ""},
    };
    for (const auto& test : cases) {
        // The txid and CID are quoted here, but the description is inserted as it stands because
        // it already is JSON text.
        const std::string params{"[" + Quoted(test.txid) + "," + Quoted(test.cid) + (test.description ? "," + *test.description : "") + "]"};
        const UniValue reply{Dispatch("storeipfslink", params)};
        if (!test.expected.empty()) {
            EXPECT_EQ(Outcome(reply), test.expected) << params;
            continue;
        }
        const UniValue& result{reply["result"]};
        ASSERT_TRUE(result.IsObject()) << params << " " << reply.Write();
        // The answer repeats the CID as it was typed, even for the upper-case form, and does not
        // rewrite it in canonical form.
        EXPECT_EQ(result["cid"].GetStr(), test.cid);
        // Compared as JSON text to match the way the case holds it; the fallback is the JSON form
        // of an empty string.
        EXPECT_EQ(result["description"].Write(), test.description.value_or("\"\""));
    }
    // None of the refused calls may have left a record behind.
    EXPECT_FALSE(g_ipfs_link_db->GetLinkForTx(TxidHash(2)));
}

TEST_F(IPFSRPCTest, PlainLinksExistingMissingAndConcurrent)
{
    OpenStores();
    MockTimeScope time{std::chrono::seconds{kMockNow}};
    const std::string txid{"[\"" + TxidHex(7) + "\"]"};
    const std::string stored{Outcome(Wire("storeipfslink", "[\"" + TxidHex(7) + "\", \"" + kCidV0 + "\", \"first\"]"))};
    // With the clock moved on, an overwrite by the refused second store would show up in the
    // timestamp as well as in the CID and description.
    time.Set(std::chrono::seconds{kMockNow + 5});
    const std::string other_cid{CidBytesToText(CidV1Bytes(0x01))};
    EXPECT_EQ(Outcome(Wire("storeipfslink", "[\"" + TxidHex(7) + "\", \"" + other_cid + "\"]")),
              "-8: Failed to store link — record may already exist for this txid.");
    // The same text as the first store's answer, so get returns the same fields in the same order
    // and the record is unchanged.
    EXPECT_EQ(Outcome(Wire("getipfslink", txid)), stored);

    // An encrypted link for another txid is not a plain link.
    Ok("storeipfslinkencrypted", "[\"" + TxidHex(8) + "\", \"" + kCidV0 + "\"]");
    const std::string missing{"-5: No IPFS link found for txid " + TxidHex(8)};
    EXPECT_EQ(Outcome(Wire("getipfslink", "[\"" + TxidHex(8) + "\"]")), missing);
    EXPECT_EQ(Outcome(Wire("removeipfslink", "[\"" + TxidHex(8) + "\"]")), missing);

    EXPECT_EQ(Outcome(Wire("removeipfslink", txid)), "true");
    EXPECT_EQ(Outcome(Wire("getipfslink", txid)), "-5: No IPFS link found for txid " + TxidHex(7));
    // Removal frees the txid: the new record takes the new CID and the time of this call, not that
    // of the deleted one.
    EXPECT_EQ(Outcome(Wire("storeipfslink", "[\"" + TxidHex(7) + "\", \"" + other_cid + "\"]")),
              R"({"txid":")" + TxidHex(7) + R"(","cid":")" + other_cid + R"(","description":"","timestamp":1700000005})");
    // The encrypted link is untouched by the plain commands.
    EXPECT_TRUE(g_ipfs_link_db->GetEncryptedLinkForTx(TxidHash(8)));

    // Eight callers compete for one txid over HTTP and exactly one may succeed. If the check for
    // an existing record and the write could interleave, two callers might both be told they
    // stored it.
    std::atomic<int> successes{0};
    std::vector<std::thread> callers;
    for (int i{0}; i < 8; ++i) {
        // i is captured by value because the loop variable moves on while the threads run; the
        // rest is captured by reference and stays alive until the joins below.
        callers.emplace_back([&, i] {
            const UniValue reply{Wire("storeipfslink", "[\"" + TxidHex(9) + "\", \"" + kCidV0 + "\", \"caller " + std::to_string(i) + "\"]")};
            if (reply["error"].IsNull()) ++successes;
        });
    }
    for (std::thread& caller : callers) caller.join();
    EXPECT_EQ(successes.load(), 1);
    size_t records{0};
    // Counts through the listing instead of a lookup by txid, because a lookup would return one
    // record even if two had been written. The comparison adds 1 for each match.
    for (const CIPFSLinkRecord& record : g_ipfs_link_db->ListLinks(0, 0)) records += record.txid == TxidHash(9);
    EXPECT_EQ(records, 1u);
}

/** The txid numbers (1 = oldest) of a listing's answer. */
std::vector<unsigned> TxidNumbers(const UniValue& listing)
{
    std::vector<unsigned> numbers;
    // The number sits in the last two hex digits, from position 62 on, so a txid ending in "0f"
    // gives 15.
    for (const UniValue& entry : listing.GetValues()) numbers.push_back(static_cast<unsigned>(std::stoul(entry["txid"].GetStr().substr(62), nullptr, 16)));
    return numbers;
}

std::vector<unsigned> Newest(unsigned from, unsigned to) // positions from..to of the newest-first order of 1..25
{
    std::vector<unsigned> numbers;
    // Number 25 is the newest, so position p holds 26 - p: Newest(1, 3) is 25, 24, 23 and
    // Newest(21, 25) is 5, 4, 3, 2, 1.
    for (unsigned position{from}; position <= to; ++position) numbers.push_back(26 - position);
    return numbers;
}

TEST_F(IPFSRPCTest, ListingsOrderAndSliceNewestFirst)
{
    OpenStores();
    for (const char* method : {"listipfslinks", "listipfslinksencrypted"}) EXPECT_EQ(Outcome(Wire(method)), "[]");
    {
        MockTimeScope time{std::chrono::seconds{kMockNow}};
        // Stored out of time order, so the listing's order comes from the timestamps.
        for (unsigned i{1}; i <= 25; ++i) {
            // 7 and 25 share no factor, so the formula visits each number from 1 to 25 once,
            // starting 8, 15, 22, 4.
            const unsigned n{(i * 7) % 25 + 1};
            // The timestamp grows with n and no two are equal within a store, so the newest-first
            // order has no ties to settle.
            time.Set(std::chrono::seconds{kMockNow + n});
            Ok("storeipfslink", "[\"" + TxidHex(n) + "\", \"" + kCidV0 + "\"]");
            Ok("storeipfslinkencrypted", "[\"" + TxidHex(n) + "\", \"" + kCidV0 + "\"]");
        }
    }
    const std::vector<unsigned> none;
    // Parameters are limit, then offset. A limit of 0, -1 or null does not cut these 25 records
    // short, and a null offset starts at the newest. An offset at or past the end gives an empty
    // list, as does a negative one, not an error.
    const struct {
        std::string params;
        std::vector<unsigned> expected;
    } cases[]{
        {"[]", Newest(1, 25)},
        {"[10, 20]", Newest(21, 25)},
        {"[0]", Newest(1, 25)},
        {"[3]", Newest(1, 3)},
        {"[0, 25]", none},
        {"[0, 26]", none},
        {"[5, -1]", none},
        {"[-1, 22]", Newest(23, 25)},
        {"[null, 24]", Newest(25, 25)},
        {"[2, null]", Newest(1, 2)},
        {"[null, null]", Newest(1, 25)},
    };
    for (const char* method : {"listipfslinks", "listipfslinksencrypted"}) {
        for (const auto& test : cases) EXPECT_EQ(TxidNumbers(Ok(method, test.params)), test.expected) << method << " " << test.params;
        // Each value lies just outside the signed 32-bit range and must be reported, not wrapped
        // round into a valid limit or offset.
        for (const char* params : {"[2147483648]", "[0, 2147483648]", "[-2147483649]"}) {
            EXPECT_EQ(Outcome(Dispatch(method, params)), "-1: JSON integer out of range") << method << " " << params;
        }
    }
    EXPECT_EQ(TxidNumbers(Ok("listipfslinks", "[10, 20]", /*wire=*/true)), Newest(21, 25));
    // Skips the newest record and takes the next two, numbers 24 and 23.
    const UniValue encrypted{Ok("listipfslinksencrypted", "[2, 1]", /*wire=*/true)};
    EXPECT_EQ(TxidNumbers(encrypted), Newest(2, 3));
    // A listing decrypts every entry whose pad is held, just as a single lookup does.
    for (const UniValue& entry : encrypted.GetValues()) {
        EXPECT_EQ(entry["cid"].GetStr(), kCidV0);
        EXPECT_TRUE(entry["decrypted"].GetBool());
    }
}

TEST_F(IPFSRPCTest, StoreEncryptedKeepsThePadAndTheCiphertext)
{
    OpenStores();
    const MockTimeScope time{std::chrono::seconds{kMockNow}};
    const UniValue answer{Ok("storeipfslinkencrypted", "[\"" + TxidHex(1) + "\", \"" + kCidV0 + "\", \"private doc\"]", /*wire=*/true)};
    // The exact key order is checked, with "cid" and "decrypted" after the fields taken from the
    // stored record.
    EXPECT_EQ(answer.GetKeys(), (std::vector<std::string>{"txid", "pad_id", "encrypted_cid", "description", "timestamp", "cid", "decrypted"}));
    EXPECT_EQ(answer["txid"].GetStr(), TxidHex(1));
    // Eight bytes of pad id in hex; the ciphertext below is as long as the 34 byte CID, hence 68
    // digits.
    EXPECT_EQ(answer["pad_id"].GetStr().size(), 16u);
    EXPECT_EQ(answer["encrypted_cid"].GetStr().size(), 68u);
    EXPECT_EQ(answer["description"].GetStr(), "private doc");
    EXPECT_EQ(answer["timestamp"].Write(), "1700000000");
    EXPECT_EQ(answer["cid"].GetStr(), kCidV0);
    EXPECT_TRUE(answer["decrypted"].IsTrue());

    const std::optional<IPFSPadRecord> pad{Pads().Get(TxidHash(1))};
    ASSERT_TRUE(pad);
    std::array<unsigned char, CSHA256::OUTPUT_SIZE> digest;
    CSHA256{}.Write(pad->pad.data(), pad->pad.size()).Finalize(digest.data());
    // The pad id is derived from the pad: the first eight bytes of the SHA-256 over all of its
    // bytes.
    EXPECT_EQ(answer["pad_id"].GetStr(), HexEncode(std::span{digest}.first(8)));
    EXPECT_EQ(otp::PadIDToHex(pad->pad_id), answer["pad_id"].GetStr());
    EXPECT_EQ(HexEncode(pad->encrypted_cid), answer["encrypted_cid"].GetStr());
    Bytes plain(pad->encrypted_cid.size());
    // Encryption is a byte-wise XOR with the pad, so applying it again must give back the CID's
    // binary form, not its text.
    for (size_t i{0}; i < plain.size(); ++i) plain[i] = pad->encrypted_cid[i] ^ pad->pad[i];
    EXPECT_EQ(plain, ParseCidText(kCidV0)->bytes);
    EXPECT_EQ(pad->txid, TxidHash(1));
    EXPECT_EQ(pad->description, "private doc");
    EXPECT_EQ(pad->timestamp, kMockNow);

    // The same CID under another txid gets a fresh pad, so both the id and the ciphertext differ.
    const UniValue second{Ok("storeipfslinkencrypted", "[\"" + TxidHex(2) + "\", \"" + kCidV0 + "\"]")};
    EXPECT_NE(second["pad_id"].GetStr(), answer["pad_id"].GetStr());
    EXPECT_NE(second["encrypted_cid"].GetStr(), answer["encrypted_cid"].GetStr());

    const std::string padded_cid{std::string{kCidV0} + "\n"};
    const struct {
        std::string cid;
        std::string description;
        std::string expected;
    } refusals[]{
        {padded_cid, "", "-8: Invalid IPFS CID — must be a valid CIDv0 or CIDv1."},
        {"Q", "", "-8: Invalid IPFS CID — must be a valid CIDv0 or CIDv1."},
        {kCidV0, "line\nfeed", "-8: Invalid description: must be valid UTF-8, max 256 bytes, no control characters."},
        {kCidV0, std::string(257, 'a'), "-8: Invalid description: must be valid UTF-8, max 256 bytes, no control characters."},
    };
    // All refusals aim at txid 3, so the check after them shows that a rejected call leaves no
    // pad, and the final store shows that the txid is still free.
    for (const auto& test : refusals) {
        EXPECT_EQ(Outcome(Dispatch("storeipfslinkencrypted", "[\"" + TxidHex(3) + "\"," + Quoted(test.cid) + "," + Quoted(test.description) + "]")),
                  test.expected);
    }
    EXPECT_EQ(Outcome(Dispatch("storeipfslinkencrypted", "[\"" + TxidHex(3) + "\",\"" + kCidV0 + "\",null]")), "-3: " + NullAsStringError());
    EXPECT_FALSE(Pads().Get(TxidHash(3)));
    // The JSON escape arrives as a real tab character and is accepted in a description.
    EXPECT_EQ(Ok("storeipfslinkencrypted", "[\"" + TxidHex(3) + "\",\"" + kCidV0 + "\",\"tab\\there\"]")["description"].GetStr(), "tab\there");
}

TEST_F(IPFSRPCTest, StoreEncryptedInEachStateOfPadAndLink)
{
    OpenStores();
    const std::string store{"[\"" + TxidHex(1) + "\", \"" + kCidV0 + "\"]"};
    // Neither held: both created.
    const UniValue first{Ok("storeipfslinkencrypted", store, /*wire=*/true)};
    // Copies of the pad and link as first stored, against which the later states are compared.
    const IPFSPadRecord pad{*Pads().Get(TxidHash(1))};
    const CIPFSEncryptedLinkRecord link{*g_ipfs_link_db->GetEncryptedLinkForTx(TxidHash(1))};
    // Compares the pad file byte for byte and the link's fields with their first values; the
    // caller passes the file contents it expects.
    const auto unchanged{[&](const std::string& pad_file) {
        EXPECT_EQ(PadFile(), pad_file);
        const CIPFSEncryptedLinkRecord now{*g_ipfs_link_db->GetEncryptedLinkForTx(TxidHash(1))};
        EXPECT_EQ(now.pad_id, link.pad_id);
        EXPECT_EQ(now.encrypted_cid, link.encrypted_cid);
        EXPECT_EQ(now.timestamp, link.timestamp);
    }};
    // Both held: refused by the pad store, nothing changes.
    std::string pad_file{PadFile()};
    EXPECT_EQ(Outcome(Wire("storeipfslinkencrypted", store)), "-8: " + kPadExists);
    unchanged(pad_file);
    // The refused call's own pad must not appear in the store's list either, not just be missing
    // from the file.
    EXPECT_EQ(Pads().List(), std::vector<IPFSPadRecord>{pad});

    // Pad only: the same refusal.
    IPFSPadRecord other{pad};
    // Same pad and same pad id under another txid. The store accepts this, so it is the txid that
    // makes a record a duplicate here.
    other.txid = TxidHash(2);
    ASSERT_EQ(Pads().Put(other), CIPFSPadStore::PutResult::Stored);
    pad_file = PadFile();
    EXPECT_EQ(Outcome(Dispatch("storeipfslinkencrypted", "[\"" + TxidHex(2) + "\", \"" + kCidV0 + "\"]")), "-8: " + kPadExists);
    EXPECT_EQ(PadFile(), pad_file);
    EXPECT_FALSE(g_ipfs_link_db->GetEncryptedLinkForTx(TxidHash(2)));

    // Link only: the new pad is added, the link refused, the pad taken out again.
    ASSERT_TRUE(Pads().Erase(TxidHash(1)));
    // Taken after the erase, since the rollback has to restore exactly this state.
    pad_file = PadFile();
    EXPECT_EQ(Outcome(Wire("storeipfslinkencrypted", store)), "-8: An encrypted IPFS link already exists for this txid.");
    // Adding the pad and taking it out again leaves the file identical to the snapshot, and the
    // old link still names its old, now missing pad.
    unchanged(pad_file);
    EXPECT_FALSE(Pads().Get(TxidHash(1)));
    EXPECT_EQ(Pads().List(), std::vector<IPFSPadRecord>{other});
}

TEST_F(IPFSRPCTest, StoreEncryptedWithAPadStoreThatCannotBeWrittenSaysSo)
{
    OpenStores();
    const fs::path pads{NetDir() / "ipfs_pads.dat"};
    fs::remove(pads);
    // A directory in place of the file makes the write fail for any user, whereas withdrawn file
    // permissions would not stop root.
    fs::create_directory(pads);
    const std::string store{"[\"" + TxidHex(1) + "\", \"" + kCidV0 + "\"]"};
    EXPECT_EQ(Outcome(Wire("storeipfslinkencrypted", store)),
              "-20: The pad could not be saved: the local pad store's file could not be written (it is a directory).");
    // A failed save must leave nothing in memory either, or the retry below would be refused as a
    // duplicate.
    EXPECT_FALSE(Pads().Get(TxidHash(1)));
    EXPECT_FALSE(g_ipfs_link_db->GetEncryptedLinkForTx(TxidHash(1)));
    // Once the path is free again the same call succeeds without reopening the store.
    fs::remove(pads);
    Ok("storeipfslinkencrypted", store, /*wire=*/true);
    EXPECT_EQ(Outcome(Wire("storeipfslinkencrypted", store)), "-8: " + kPadExists);
}

TEST_F(IPFSRPCTest, ReadingBackDecryptsWhereThePadIsHeld)
{
    OpenStores();
    const std::string get1{"[\"" + TxidHex(1) + "\"]"};
    const UniValue stored{Ok("storeipfslinkencrypted", "[\"" + TxidHex(1) + "\", \"" + kCidV0 + "\", \"doc\"]")};
    const UniValue read{Ok("getipfslinkencrypted", get1, /*wire=*/true)};
    // Reading gives the same JSON as storing did, including key order and timestamp, as long as
    // the pad is held.
    EXPECT_EQ(read.Write(), stored.Write());

    const Bytes v1{CidV1Bytes(0x33)};
    // 'z' marks base58, a valid spelling that differs from the canonical base32 text of the same
    // bytes.
    const std::string z_text{"z" + EncodeBase58(v1)};
    ASSERT_TRUE(IsValidCidText(z_text));
    // The store's answer repeats the typed spelling. Only bytes are encrypted, so the later read
    // cannot know it and returns the canonical 'b' form.
    EXPECT_EQ(Ok("storeipfslinkencrypted", "[\"" + TxidHex(2) + "\", \"" + z_text + "\"]")["cid"].GetStr(), z_text);
    const UniValue canonical{Ok("getipfslinkencrypted", "[\"" + TxidHex(2) + "\"]")};
    EXPECT_EQ(canonical["cid"].GetStr(), CidBytesToText(v1));
    EXPECT_EQ(canonical["cid"].GetStr()[0], 'b');

    // The pad moved to another txid still serves: the lookup goes by pad id.
    IPFSPadRecord pad{*Pads().Get(TxidHash(1))};
    pad.txid = TxidHash(3);
    ReplacePad(1, pad);
    EXPECT_EQ(Ok("getipfslinkencrypted", get1)["cid"].GetStr(), kCidV0);

    ASSERT_TRUE(Pads().Erase(TxidHash(3)));
    // Without the pad the call still succeeds: it returns the ciphertext, sets "decrypted" to
    // false and leaves "cid" out.
    const UniValue locked{Ok("getipfslinkencrypted", get1)};
    EXPECT_EQ(locked.GetKeys(), (std::vector<std::string>{"txid", "pad_id", "encrypted_cid", "description", "timestamp", "decrypted"}));
    EXPECT_TRUE(locked["decrypted"].IsFalse());

    // A plain link for the txid does not satisfy the encrypted lookup.
    Ok("storeipfslink", "[\"" + TxidHex(4) + "\", \"" + kCidV0 + "\"]");
    EXPECT_EQ(Outcome(Wire("getipfslinkencrypted", "[\"" + TxidHex(4) + "\"]")), "-5: No encrypted IPFS link found for txid " + TxidHex(4));
    EXPECT_EQ(Outcome(Dispatch("getipfslinkencrypted", "[\"" + TxidHex(4).substr(2) + "\"]")),
              "-8: txid must be of length 64 (not 62, for '" + TxidHex(4).substr(2) + "')");
}

TEST_F(IPFSRPCTest, RemoveEncryptedReportsLinkAndPad)
{
    OpenStores();
    const auto store{[this](unsigned n) { return Ok("storeipfslinkencrypted", "[\"" + TxidHex(n) + "\", \"" + kCidV0 + "\"]"); }};
    // Goes through the command table by default and over HTTP when wire is set; either way the
    // answer is reduced to one string.
    const auto remove{[&](const std::string& params, bool wire = false) {
        return Outcome(wire ? Wire("removeipfslinkencrypted", params) : Dispatch("removeipfslinkencrypted", params));
    }};
    // Removing what does not exist is a normal answer with two false flags, unlike removeipfslink,
    // which reports error -5.
    const std::string both_false{R"({"link_removed":false,"pad_removed":false})"};
    EXPECT_EQ(remove("[\"" + TxidHex(1) + "\"]", /*wire=*/true), both_false);

    Ok("storeipfslink", "[\"" + TxidHex(1) + "\", \"" + kCidV0 + "\"]");
    store(1);
    EXPECT_EQ(remove("[\"" + TxidHex(1) + "\"]", /*wire=*/true), R"({"link_removed":true,"pad_removed":true})");
    EXPECT_FALSE(Pads().Get(TxidHash(1)));
    // The plain link stored for the same txid survives the encrypted removal.
    EXPECT_TRUE(g_ipfs_link_db->GetLinkForTx(TxidHash(1)));

    store(2);
    EXPECT_EQ(remove("[\"" + TxidHex(2) + "\", true]"), R"({"link_removed":true,"pad_removed":false})");
    // keep_pad leaves the pad in place, and that pad goes on blocking a new encrypted store for
    // the txid.
    EXPECT_TRUE(Pads().Get(TxidHash(2)));
    EXPECT_EQ(Outcome(Dispatch("storeipfslinkencrypted", "[\"" + TxidHex(2) + "\", \"" + kCidV0 + "\"]")), "-8: " + kPadExists);
    // The kept pad is destroyed by a later remove although no link is left.
    EXPECT_EQ(remove("[\"" + TxidHex(2) + "\"]"), R"({"link_removed":false,"pad_removed":true})");
    EXPECT_FALSE(Pads().Get(TxidHash(2)));

    store(3);
    // An explicit null counts as keep_pad being left out, so the pad is removed.
    EXPECT_EQ(remove("[\"" + TxidHex(3) + "\", null]"), R"({"link_removed":true,"pad_removed":true})");
    EXPECT_EQ(remove("[\"" + TxidHex(3) + "\", false]"), both_false);
    // Only the code is compared, because the rest of the type error's text is not of interest
    // here.
    EXPECT_EQ(Outcome(Dispatch("removeipfslinkencrypted", "[\"" + TxidHex(3) + "\", \"yes\"]")).substr(0, 3), "-3:");

    // The plain remove leaves an encrypted link of the txid alone.
    store(1);
    EXPECT_EQ(Outcome(Wire("removeipfslink", "[\"" + TxidHex(1) + "\"]")), "true");
    EXPECT_TRUE(g_ipfs_link_db->GetEncryptedLinkForTx(TxidHash(1)));
    EXPECT_TRUE(Pads().Get(TxidHash(1)));
}

TEST_F(IPFSRPCTest, RacingStoresAndRemovesKeepLinkAndPadTogether)
{
    OpenStores();
    // Each round uses its own number as txid. 100 rounds stay below the 256 distinct values
    // TxidHex can give, so no round inherits records from an earlier one.
    constexpr int kRounds{100};
    constexpr int kStores{10};
    constexpr int kRemoves{3};
    for (int round{0}; round < kRounds; ++round) {
        const std::string txid{TxidHex(static_cast<unsigned>(round))};
        // The threads spin on this flag until all have been created, so that their calls overlap
        // as much as possible.
        std::atomic<bool> go{false};
        // Sized in advance so that every thread writes only its own element and no lock is needed;
        // the main thread reads them after the joins.
        std::vector<UniValue> stores(kStores);
        std::vector<UniValue> removes(kRemoves);
        std::vector<std::thread> callers;
        for (int i{0}; i < kStores + kRemoves; ++i) {
            callers.emplace_back([&, i] {
                while (!go.load()) std::this_thread::yield();
                if (i < kStores) {
                    stores[i] = Dispatch("storeipfslinkencrypted", "[\"" + txid + "\", \"" + kCidV0 + "\"]");
                } else {
                    removes[i - kStores] = Dispatch("removeipfslinkencrypted", "[\"" + txid + "\"]");
                }
            });
        }
        go = true;
        for (std::thread& caller : callers) caller.join();

        // More than one store can succeed in a round: store, remove, store again is a legal
        // sequence. So all answered pad ids are collected instead of expecting a single winner.
        std::vector<std::string> answered_pad_ids;
        for (const UniValue& reply : stores) {
            if (reply["error"].IsNull()) answered_pad_ids.push_back(reply["result"]["pad_id"].GetStr());
        }
        const std::optional<CIPFSEncryptedLinkRecord> link{g_ipfs_link_db->GetEncryptedLinkForTx(TxidHash(static_cast<unsigned>(round)))};
        const std::optional<IPFSPadRecord> pad{Pads().Get(TxidHash(static_cast<unsigned>(round)))};
        // Either nothing is left, or one answered store is left whole.
        ASSERT_EQ(link.has_value(), pad.has_value()) << "round " << round << ": link without pad or pad without link";
        // The last successful operation was a remove, or no link and pad were left for another
        // reason; there is nothing further to compare.
        if (!link) continue;
        // Guards against a mix, such as the link of one store left beside the pad of another,
        // which could never be decrypted.
        EXPECT_EQ(link->pad_id, pad->pad_id) << "round " << round;
        // The surviving pad must come from a call that reported success; one from a refused store
        // would mean its rollback had failed.
        EXPECT_NE(std::find(answered_pad_ids.begin(), answered_pad_ids.end(), otp::PadIDToHex(pad->pad_id)), answered_pad_ids.end())
            << "round " << round << ": the pad left belongs to no answered store";
    }
}

TEST_F(IPFSRPCTest, PadShorterThanCiphertextOnlyHidesTheCid)
{
    OpenStores();
    Ok("storeipfslinkencrypted", "[\"" + TxidHex(1) + "\", \"" + kCidV0 + "\"]");
    Ok("storeipfslinkencrypted", "[\"" + TxidHex(2) + "\", \"" + kCidV0 + "\"]");
    IPFSPadRecord damaged{*Pads().Get(TxidHash(1))};
    // The ciphertext has 34 bytes, so 24 of them are no longer covered. The pad id is left as it
    // was, so the lookup still finds this record and has to cope with its length.
    damaged.pad.resize(10);
    ReplacePad(1, damaged);

    const UniValue read{Ok("getipfslinkencrypted", "[\"" + TxidHex(1) + "\"]", /*wire=*/true)};
    EXPECT_TRUE(read["decrypted"].IsFalse());
    // FindKey needs somewhere to write the index; only its return value matters here.
    size_t position;
    EXPECT_FALSE(read.FindKey("cid", position));
    const UniValue listing{Ok("listipfslinksencrypted", "[]", /*wire=*/true)};
    // One damaged pad must not fail the whole listing: both entries appear, and only the intact
    // one is decrypted.
    ASSERT_EQ(listing.Size(), 2u);
    size_t decrypted{0};
    for (const UniValue& entry : listing.GetValues()) decrypted += entry["decrypted"].IsTrue();
    EXPECT_EQ(decrypted, 1u);
}

} // namespace
