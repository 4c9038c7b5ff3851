// The "iso20022" RPC group's table, the JSON message record and the message methods, called through
// the real JSON-RPC server whose requests carry a node context over a regtest test chain (and the
// command table's dispatch for table-heavy cases), with the message store opened in the temporary
// network data directory.
#include <rpc/iso20022.h>

#include <iso20022msg.h>
#include <rpc/register.h>
#include <rpc/server.h>
#include <uint256.h>
#include <test/util/connect_fixture.h>
#include <test/util/iso20022_records.h>
#include <test/util/lent_chainman.h>
#include <test/util/rpc_server_fixture.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <any>
#include <optional>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// The last digit is 6, so Uetr('6') gives back this very text; the tests that store several
// records pick other digits. The character at index 14 is the version digit 4, which one test
// turns into 5 to get a UUID that is not version 4.
const std::string kUetr{"a1b2c3d4-e5f6-47a8-b9c0-d1e2f3a4b5c6"};
// The last two characters are the LEI check digits. Raising the final digit by one, from 0123 to
// 0124, is enough to have the LEI refused, and the receiver's 0296 works the same way with 0297.
const std::string kSender{"ZELTARTESTSENDER0123"};
const std::string kReceiver{"ZELTARTESTRECEIV0296"};
const std::string kCid{"QmYwAPJzv5CZsnA625s3Xf2nemtYgPpHdWEz79ojWnPbdG"};
// This is how an unset 256-bit hash is written: 64 zero digits. The tests expect it for an anchor
// txid, an anchor block hash or a message hash that has no value.
const std::string kZero(64, '0');
const std::string kNotOpen{"-32603: ISO 20022 message database not initialised"};
// The store's refusal reaches the caller as this one text whatever the cause: a duplicate UETR,
// status details of 257 bytes and a CID of 65 characters are answered alike.
const std::string kStoreRefused{"-8: Failed to store message — UETR may already exist."};
// Submitting and updating share this wording, so a change to it has to be made for both methods.
const std::string kStatusRange{"-8: status must be 0 (pending), 1 (settled), 2 (rejected), or 3 (returned)"};
// The order here is that of the command table, and the group test compares it element by element.
// The registered table lists its names sorted, so that comparison uses a sorted copy.
const std::vector<std::string> kGroupCommands{"submitiso20022msg", "getiso20022msg", "listiso20022msgs", "getiso20022status", "updateiso20022status",
                                              "getiso20022stats", "buildisocommit", "registerisoid", "resolveisoid", "reverselookupisoid",
                                              "registerschema", "resolveschema", "listiso20022chain"};
// The order matters as much as the names, because the tests compare key lists in sequence and also
// compare whole JSON texts. The same fifteen keys are expected from the result documentation and
// from the converter.
const std::vector<std::string> kRecordKeys{"anchor_txid", "msg_hash",  "uetr",   "msg_type",    "msg_type_name", "sender_lei",
                                           "receiver_lei", "currency", "amount_mokrins", "ipfs_cid", "status", "status_name",
                                           "height",      "timestamp", "status_details"};
// These follow the fifteen record keys when a record is answered by the submit or get method,
// which makes 18 members. The chain listing and a conversion without a request leave them out.
const std::vector<std::string> kAnchorKeys{"anchor_blockhash", "anchor_in_active_chain", "confirmations"};

/** "code: message" of a reply's error, or the result's JSON text. */
std::string Outcome(const UniValue& reply)
{
    // A reply counts as failed when its error member is not null. The numeric code is written as
    // JSON and the message is taken unquoted, which gives texts such as "-3: Invalid amount" that
    // the tables can compare whole.
    const UniValue& error{reply["error"]};
    if (!error.IsNull()) return error["code"].Write() + ": " + error["message"].GetStr();
    return reply["result"].Write();
}

/** A UETR that differs from kUetr in its last digit. */
std::string Uetr(char last) { return kUetr.substr(0, 35) + last; }

/** The JSON array of a submission: seven arguments, then whatever `extra` adds. */
std::string Submission(const std::string& uetr, const std::string& extra = "", const std::string& amount = "1.5", const std::string& cid = kCid)
{
    // The amount goes in raw, so the caller chooses its JSON type: 1.5 becomes a number, while a
    // text that brings its own quotes becomes a string. The UETR and the CID go through the JSON
    // writer, which quotes and escapes them. A non-empty extra has to start with its own comma.
    return "[1, " + UniValue{uetr}.Write() + ", " + UniValue{kSender}.Write() + ", " + UniValue{kReceiver}.Write() + R"(, "EUR", )" + amount +
           ", " + UniValue{cid}.Write() + extra + "]";
}

std::vector<std::string> KeysOf(const UniValue& object) { return object.GetKeys(); }

// Joins a regtest chain, the node context that lends its chain-state manager, and the RPC server.
// The store starts closed and a test opens it with OpenStore, so the closed state can be tested
// with the same fixture.
class ISO20022RPCTest : public RPCServerFixture
{
protected:
    ISO20022RPCTest() : RPCServerFixture{&RegisterISO20022RPCCommands, &ISO20022RPCCommands} {}

    // Gives the server the context that Call and Ok pass to the table directly, so a request over
    // HTTP and a dispatched one see the same chain.
    std::any ServerContext() override { return m_lent.Context(); }
    void TearDown() override
    {
        // The store keeps its files under the network directory, so it is released before the base
        // fixture is torn down. Clearing the global pointer also lets the next test start with a
        // closed store.
        g_iso20022msg_db.reset();
        RPCServerFixture::TearDown();
    }

    // Sets the global store that the RPC methods look up, on disk and not in memory. A test has to
    // call it before Store() or before a method that should get past the closed-store check.
    void OpenStore() { InitISO20022MsgDB(NetDir(), /*in_memory=*/false); }
    // Dereferences the global pointer without a check, so OpenStore must have run first in the
    // same test.
    CISO20022MsgDB& Store() { return *GetISO20022MsgDB(); }

    /** Through the table with the fixture's node context, as the server would pass it. */
    std::string Call(const std::string& method, const std::string& params) { return Outcome(Dispatch(method, params, m_lent.Context())); }
    UniValue Submit(const std::string& params) { return Ok("submitiso20022msg", params); }
    UniValue Ok(const std::string& method, const std::string& params)
    {
        // Passing the lent context matters for records with an anchor: the methods need the
        // chain-state manager to tell whether the anchoring block is active. A failed call is
        // reported with its method and arguments but does not stop the test, and the caller then
        // gets the reply's result member as it is.
        const UniValue reply{Dispatch(method, params, m_lent.Context())};
        EXPECT_TRUE(reply["error"].IsNull()) << method << " " << params << ": " << reply.Write();
        return reply["result"];
    }

    // Must stay declared before m_lent, which is initialised from this chain's manager. Members
    // are built in declaration order and destroyed in reverse, so the chain also outlives the
    // object that lends it.
    ConnectFixture m_chain;
    LentChainman m_lent{m_chain.chain.chainman()};
};

} // namespace

// Looks at the group from two sides: as the bare list of commands, in table order, and as the
// names that a table knows after registration.
TEST(ISO20022RPCGroup, CommandsInTableOrderUnderTheGroupsCategory)
{
    std::vector<std::string> names;
    for (const CRPCCommand& command : ISO20022RPCCommands()) {
        EXPECT_EQ(command.category, "iso20022");
        names.push_back(command.name);
    }
    EXPECT_EQ(names, kGroupCommands);

    CRPCTable table;
    RegisterISO20022RPCCommands(table);
    std::vector<std::string> expected{kGroupCommands};
    // A fresh table brings these four commands of its own, so the expected list has 13 + 4 = 17
    // names. They are added before sorting because commandNames() is compared as one ordered list.
    for (const char* control : {"getrpcinfo", "help", "stop", "uptime"}) expected.emplace_back(control);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(table.commandNames(), expected);
}

// Ties the help text to the JSON record: both are checked against the same key lists, so a member
// added to one and not to the other shows up as a failure.
TEST(ISO20022RPCGroup, ResultDocumentationFollowsTheRecordsMembers)
{
    for (const bool with_anchor : {false, true}) {
        std::vector<std::string> keys;
        for (const RPCResult& entry : ISO20022MessageResultDoc(with_anchor)) {
            // No entry may be marked optional, since the converter writes a member even when it
            // has no value, as an empty text, a zero or a zero hash. Entries without inner ones
            // keep the record flat.
            EXPECT_FALSE(entry.m_optional) << entry.m_key;
            EXPECT_TRUE(entry.m_inner.empty()) << entry.m_key;
            keys.push_back(entry.m_key);
        }
        std::vector<std::string> expected{kRecordKeys};
        if (with_anchor) expected.insert(expected.end(), kAnchorKeys.begin(), kAnchorKeys.end());
        EXPECT_EQ(keys, expected);
    }
}

TEST(ISO20022RPCGroup, RecordWithoutRequestHasItsFifteenMembers)
{
    // The type and status codes are outside the known ranges on purpose, and the height is
    // negative. The converter is expected to show such numbers unchanged and to name the codes
    // "unknown" instead of failing.
    CISO20022Message msg;
    msg.uetr = kUetr;
    msg.msg_type = 7;
    msg.status = 9;
    msg.amount = 50'000'000;
    msg.currency = "USD";
    msg.height = -3;
    msg.timestamp = 1'700'000'000;
    // With a null request the converter has no chain to consult and leaves the three anchor
    // members out.
    const UniValue record{ISO20022MessageToJSON(msg, nullptr)};
    EXPECT_EQ(KeysOf(record), kRecordKeys);
    EXPECT_EQ(record.Write(), R"({"anchor_txid":")" + kZero + R"(","msg_hash":")" + kZero + R"(","uetr":")" + kUetr +
                                  R"(","msg_type":7,"msg_type_name":"unknown","sender_lei":"","receiver_lei":"","currency":"USD",)"
                                  R"("amount_mokrins":50000000,"ipfs_cid":"","status":9,"status_name":"unknown","height":-3,)"
                                  R"("timestamp":1700000000,"status_details":""})");

    // Types are numbered from 1 and statuses from 0, so the same code can be known on one side and
    // unknown on the other: 0 gives "unknown" and "pending", 4 gives "pain.001" and "unknown". The
    // row with 255 covers the top of the 8-bit range.
    const struct {
        uint8_t msg_type;
        uint8_t status;
        std::string type_name;
        std::string status_name;
    } names[]{{0, 0, "unknown", "pending"}, {1, 1, "pacs.008", "settled"}, {2, 2, "pacs.009", "rejected"},
              {3, 3, "camt.053", "returned"}, {4, 4, "pain.001", "unknown"}, {255, 255, "unknown", "unknown"}};
    for (const auto& n : names) {
        msg.msg_type = n.msg_type;
        msg.status = n.status;
        const UniValue named{ISO20022MessageToJSON(msg, nullptr)};
        // The braces turn the 8-bit code into an int, because a uint8_t streamed into the failure
        // message would print as a character.
        EXPECT_EQ(named["msg_type_name"].GetStr(), n.type_name) << int{n.msg_type};
        EXPECT_EQ(named["status_name"].GetStr(), n.status_name) << int{n.status};
    }
}

TEST_F(ISO20022RPCTest, HelpListsTheGroupAndDescribesSubmit)
{
    const std::string listing{Wire("help")["result"].GetStr()};
    const size_t heading{listing.find("== Iso20022 ==\n")};
    ASSERT_NE(heading, std::string::npos) << listing;
    // Cuts the group's part out of the full listing, from its heading to the next blank line. If
    // the group came last, find would return npos, and substr would take the rest of the text,
    // since it limits the length to what is left.
    const std::string section{listing.substr(heading, listing.find("\n\n", heading) - heading)};
    // Within the section the commands are in alphabetical order, not in table order. Optional
    // arguments stand in parentheses.
    EXPECT_EQ(section, "== Iso20022 ==\n"
                       "buildisocommit msg_type ( flags ) \"cid\"\n"
                       "getiso20022msg \"uetr\"\n"
                       "getiso20022stats\n"
                       "getiso20022status \"uetr\"\n"
                       "listiso20022chain \"uetr\"\n"
                       "listiso20022msgs ( \"lei\" msg_type status limit offset )\n"
                       "registerisoid \"identifier\" id_type \"pubkeyhash\" ( \"legal_name\" \"country\" )\n"
                       "registerschema msg_type \"schema_cid\"\n"
                       "resolveisoid \"identifier\"\n"
                       "resolveschema msg_type\n"
                       "reverselookupisoid \"pubkeyhash\"\n"
                       "submitiso20022msg msg_type \"uetr\" \"sender_lei\" \"receiver_lei\" \"currency\" amount \"ipfs_cid\" ( status "
                       "\"status_details\" \"msg_hash\" )\n"
                       "updateiso20022status \"uetr\" status ( \"details\" )");

    // The whole help text is compared, column spacing included, so a change to a description, a
    // default or the example in the command's definition has to be repeated here.
    EXPECT_EQ(Wire("help", R"(["submitiso20022msg"])")["result"].GetStr(),
              "submitiso20022msg msg_type \"uetr\" \"sender_lei\" \"receiver_lei\" \"currency\" amount \"ipfs_cid\" ( status "
              "\"status_details\" \"msg_hash\" )\n"
              "\n"
              "Submit an ISO 20022 message record to the node-local index.\n"
              "The full XML message must already be stored on IPFS; this RPC\n"
              "creates the node-local index entry and returns it. The node does not\n"
              "read or validate the XML.\n"
              "Nothing is put on the chain by this call. To anchor the record, send a\n"
              "transaction that carries the OP_RETURN script from buildisocommit for the\n"
              "same ipfs_cid; when it is mined the record gets anchor_txid and height\n"
              "(see getiso20022msg).\n"
              "\n"
              "Arguments:\n"
              "1. msg_type          (numeric, required) ISO 20022 message type: 1=pacs.008, 2=pacs.009, 3=camt.053, 4=pain.001\n"
              "2. uetr              (string, required) Unique End-to-end Transaction Reference (UUIDv4, 36 chars, lowercase hex).\n"
              "3. sender_lei        (string, required) LEI of the sender (20 chars, ISO 17442), or \"\" if the sender has no known LEI.\n"
              "                     Never pass a value derived from another identifier.\n"
              "4. receiver_lei      (string, required) LEI of the receiver (20 chars, ISO 17442), or \"\" if the receiver has no known LEI.\n"
              "5. currency          (string, required) Currency code: three uppercase letters. Format check only — the node\n"
              "                     does not check the code against the ISO 4217 list.\n"
              "6. amount            (numeric or string, required) Amount in the native currency unit (e.g., ZELTAR).\n"
              "7. ipfs_cid          (string, required) IPFS CID of the full ISO 20022 XML message.\n"
              "8. status            (numeric, optional, default=0) Initial status: 0=pending (default), 1=settled.\n"
              "9. status_details    (string, optional, default=\"\") Optional status description.\n"
              "10. msg_hash         (string, optional, default=\"\") SHA256 of the original XML message (64 hex chars), if the submitter "
              "wants it recorded.\n"
              "\n"
              "Result:\n"
              "{                                           (json object) The stored ISO 20022 message record\n"
              "  \"anchor_txid\" : \"str\",                    (string) Transaction carrying the iso1 commitment (zero until one is mined)\n"
              "  \"msg_hash\" : \"str\",                       (string) SHA256 of the original XML as supplied by the submitter (zero if not supplied)\n"
              "  \"uetr\" : \"str\",                           (string) Unique End-to-end Transaction Reference\n"
              "  \"msg_type\" : n,                           (numeric) Message type code\n"
              "  \"msg_type_name\" : \"str\",                  (string) Human-readable message type\n"
              "  \"sender_lei\" : \"str\",                     (string) Sender LEI\n"
              "  \"receiver_lei\" : \"str\",                   (string) Receiver LEI\n"
              "  \"currency\" : \"str\",                       (string) Currency code (three uppercase letters, not checked against ISO 4217)\n"
              "  \"amount_mokrins\" : n,                     (numeric) Amount in smallest unit\n"
              "  \"ipfs_cid\" : \"str\",                       (string) IPFS CID of the XML message\n"
              "  \"status\" : n,                             (numeric) Status code\n"
              "  \"status_name\" : \"str\",                    (string) Human-readable status\n"
              "  \"height\" : n,                             (numeric) Height of the anchoring block (0 until mined)\n"
              "  \"timestamp\" : n,                          (numeric) Time of the anchoring block (0 until mined)\n"
              "  \"status_details\" : \"str\",                 (string) Status description\n"
              "  \"anchor_blockhash\" : \"str\",               (string) Block that contains anchor_txid (zero until mined)\n"
              "  \"anchor_in_active_chain\" : true|false,    (boolean) Whether that block is in the active chain\n"
              "  \"confirmations\" : n                       (numeric) Confirmations of the anchoring block (0 if not anchored or not in the active chain)\n"
              "}\n"
              "\n"
              "Examples:\n"
              "> zeltar-cli submitiso20022msg 1 \"a1b2c3d4-e5f6-47a8-b9c0-d1e2f3a4b5c6\" \"ZZZZ00KORVX7QT4M9B78\" \"ZZZZ00KORVX7QT4M9B78\" \"USD\" "
              "1000000 \"QmYwAPJzv5CZsnA625s3Xf2nemtYgPpHdWEz79ojWnPbdG\"\n");
}

TEST_F(ISO20022RPCTest, EveryMethodFailsFirstWhileTheStoreIsClosed)
{
    // Both argument lists of a method must get the same answer, which shows that the store is
    // looked up before the arguments are judged. With an open store the invalid status 1.5, for
    // instance, would be a number error instead.
    const struct {
        std::string method;
        std::string valid;
        std::string invalid;
    } calls[]{
        {"submitiso20022msg", Submission(kUetr), R"([0, "X", "x", "x", "usd", -1, "", 9, "", "abc"])"},
        {"getiso20022msg", "[\"" + kUetr + "\"]", R"(["not a uetr"])"},
        {"getiso20022status", "[\"" + kUetr + "\"]", R"([""])"},
        {"updateiso20022status", "[\"" + kUetr + "\", 1]", "[\"" + kUetr + "\", 1.5]"},
        {"listiso20022chain", "[\"" + kUetr + "\"]", R"(["A1B2"])"},
    };
    // The calls below say something only if the store really is closed, so the test stops here if
    // a store is already open.
    ASSERT_EQ(GetISO20022MsgDB(), nullptr);
    for (const auto& call : calls) {
        for (const std::string& params : {call.valid, call.invalid}) {
            EXPECT_EQ(Outcome(Wire(call.method, params)), kNotOpen) << call.method << " " << params;
        }
    }
}

TEST_F(ISO20022RPCTest, SubmitStoresTheRecordAndAnswersItWithItsAnchorMembers)
{
    OpenStore();
    // One currency unit is 100,000,000 smallest units, so 0.5 is expected back as 50000000. The
    // record has no anchor yet: height, time and confirmations are 0 and both anchor hashes are
    // zero.
    const UniValue first{ISO20022RPCTest::Ok("submitiso20022msg", Submission(kUetr, "", "0.5"))};
    std::vector<std::string> keys{kRecordKeys};
    keys.insert(keys.end(), kAnchorKeys.begin(), kAnchorKeys.end());
    EXPECT_EQ(KeysOf(first), keys);
    EXPECT_EQ(first.Write(), R"({"anchor_txid":")" + kZero + R"(","msg_hash":")" + kZero + R"(","uetr":")" + kUetr +
                                 R"(","msg_type":1,"msg_type_name":"pacs.008","sender_lei":")" + kSender + R"(","receiver_lei":")" + kReceiver +
                                 R"(","currency":"EUR","amount_mokrins":50000000,"ipfs_cid":")" + kCid +
                                 R"(","status":0,"status_name":"pending","height":0,"timestamp":0,"status_details":"",)"
                                 R"("anchor_blockhash":")" + kZero + R"(","anchor_in_active_chain":false,"confirmations":0})");

    const std::string upper_hash{"ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789"};
    // Each row checks one member of the stored record. A status beyond the two named in the help,
    // 2 or 3, is accepted at submission; an upper-case message hash comes back in lower case, and
    // an empty one counts as not supplied. The amount may be a string, from "0" up to "21000000",
    // which gives 2100000000000000 smallest units.
    const struct {
        std::string params;
        std::string member;
        std::string shown;
    } cases[]{
        {Submission(Uetr('1'), ", 1"), "status_name", R"("settled")"},
        {Submission(Uetr('2'), ", 2"), "status_name", R"("rejected")"},
        {Submission(Uetr('3'), R"(, 3, "sent back")"), "status_details", R"("sent back")"},
        {Submission(Uetr('4'), R"(, 0, "", ")" + upper_hash + "\""), "msg_hash", "\"abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789\""},
        {Submission(Uetr('5'), R"(, 0, "", "")"), "msg_hash", "\"" + kZero + "\""},
        {Submission(Uetr('0'), "", R"("0")"), "amount_mokrins", "0"},
        {Submission(Uetr('7'), "", R"("21000000")"), "amount_mokrins", "2100000000000000"},
        {"[4, \"" + Uetr('8') + R"(", "", "", "JPY", 1, ""])", "sender_lei", R"("")"},
    };
    for (const auto& c : cases) {
        const UniValue record{ISO20022RPCTest::Ok("submitiso20022msg", c.params)};
        EXPECT_EQ(record[c.member].Write(), c.shown) << c.params;
        EXPECT_EQ(record.Size(), 18U);
    }
    // An eight-argument submission keeps empty details and the zero hash.
    const UniValue settled{Store().GetMessage(Uetr('1')) ? ISO20022MessageToJSON(*Store().GetMessage(Uetr('1')), nullptr) : UniValue{}};
    // Write() keeps the quotes of a text, so the status 1, the empty details and the zero hash
    // join into 1, two quote marks and 64 zeros. If the record were missing, settled would be a
    // null value and the test would fail here without reading an empty optional.
    EXPECT_EQ(settled["status"].Write() + settled["status_details"].Write() + settled["msg_hash"].GetStr(), "1\"\"" + kZero);
    // Over HTTP too, with the server's own node context.
    const UniValue wired{Wire("submitiso20022msg", Submission(Uetr('9')))};
    // The submission's default amount is 1.5, hence 150000000.
    EXPECT_EQ(wired["result"]["amount_mokrins"].Write(), "150000000") << wired.Write();
}

TEST_F(ISO20022RPCTest, SubmitReadsEveryArgumentThenChecksInOrder)
{
    OpenStore();
    const std::string uetr_message{"-8: uetr must be a valid UUIDv4 (36 lowercase hex chars, e.g. a1b2c3d4-e5f6-47a8-b9c0-d1e2f3a4b5c6)"};
    const std::string type_message{"-8: msg_type must be 1 (pacs.008), 2 (pacs.009), 3 (camt.053), or 4 (pain.001)"};
    const std::string lei_rule{" must be a valid ISO 17442 LEI (20 uppercase alphanumeric chars, MOD 97-10 check digits) or empty"};
    std::string upper_uetr{kUetr};
    std::transform(upper_uetr.begin(), upper_uetr.end(), upper_uetr.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
    std::string not_v4{kUetr};
    // Replaces the version digit and leaves the length, the hyphens and the lower-case digits
    // valid, so that the version check alone can refuse the text.
    not_v4[14] = '5';
    // Builds a submission in which the test can spoil one or more arguments. The CID is left
    // empty, which submission accepts, so it does not add an error of its own.
    const auto with{[](int msg_type, const std::string& uetr, const std::string& sender, const std::string& receiver, const std::string& currency,
                       const std::string& amount = "1", const std::string& extra = "") {
        return "[" + std::to_string(msg_type) + ", " + UniValue{uetr}.Write() + ", " + UniValue{sender}.Write() + ", " + UniValue{receiver}.Write() +
               ", " + UniValue{currency}.Write() + ", " + amount + ", \"\"" + extra + "]";
    }};
    // Some rows are wrong in several places to show which error wins. Arguments are converted
    // first: type 9 with a nine-decimal amount reports the amount, and type 7 with a non-hex hash
    // reports the hash. After that a bad sender is reported before a bad receiver, and that before
    // the currency. The codes 257 and 256 would pass as 1 and 0 if they were cut to 8 bits before
    // the check.
    const struct {
        std::string params;
        std::string outcome;
    } cases[]{
        {with(0, kUetr, "", "", "USD"), type_message},
        {with(5, kUetr, "", "", "USD"), type_message},
        {with(-1, kUetr, "", "", "USD"), type_message},
        {with(257, kUetr, "", "", "USD"), type_message},
        {R"([1.5, "x", "", "", "USD", 1, ""])", "-1: JSON integer out of range"},
        {with(1, upper_uetr, "", "", "USD"), uetr_message},
        {with(1, not_v4, "", "", "USD"), uetr_message},
        {with(1, kUetr, "ZELTARTESTSENDER0124", "bad", "usd"), "-8: sender_lei" + lei_rule},
        {with(1, kUetr, kSender, "ZELTARTESTRECEIV0297", "usd"), "-8: receiver_lei" + lei_rule},
        {with(1, kUetr, "", "", "usd"), "-8: currency must be three uppercase letters"},
        {with(1, kUetr, "", "", ""), "-8: currency must be three uppercase letters"},
        {with(1, kUetr, "", "", "USD", "1", ", 4"), kStatusRange},
        {with(1, kUetr, "", "", "USD", "1", ", 256"), kStatusRange},
        {with(1, kUetr, "", "", "USD", "-1"), "-3: Amount out of range"},
        {with(1, kUetr, "", "", "USD", "21000000.00000001"), "-3: Amount out of range"},
        {with(1, kUetr, "", "", "USD", "true"), "-3: Amount is not a number or string"},
        {with(9, "bad", "bad", "bad", "bad", R"("1.123456789")", ", 7"), "-3: Invalid amount"},
        {with(1, kUetr, "", "", "USD", "1", R"(, 0, "", ")" + std::string(63, 'a') + "\""),
         "-8: msg_hash must be of length 64 (not 63, for '" + std::string(63, 'a') + "')"},
        {with(7, kUetr, "", "", "usd", "1", R"(, 9, "", ")" + std::string(62, 'g') + "zz\""),
         "-8: msg_hash must be hexadecimal string (not '" + std::string(62, 'g') + "zz')"},
        {with(1, kUetr, "", "", "USD", "1", ", 0, null"), "-3: JSON value of type null is not of expected type string"},
    };
    for (const auto& c : cases) EXPECT_EQ(Call("submitiso20022msg", c.params), c.outcome) << c.params;
    // Most rows carry kUetr, so a check made after storing would leave a record to be found here.
    EXPECT_FALSE(Store().GetMessage(kUetr));
}

TEST_F(ISO20022RPCTest, StoreRefusalsWriteNothing)
{
    OpenStore();
    Submit(Submission(kUetr, R"(, 1, "first")"));
    const std::optional<CISO20022Message> stored{Store().GetMessage(kUetr)};
    ASSERT_TRUE(stored);
    // The repeated UETR comes with another status, other details and another amount. The
    // comparison of the full records that follows would show it if one of them had been taken
    // over.
    EXPECT_EQ(Call("submitiso20022msg", Submission(kUetr, R"(, 2, "second")", "7")), kStoreRefused);
    EXPECT_EQ(Store().GetMessage(kUetr), stored);

    // The limits are inclusive: 256 bytes of details and a 64-character CID are stored, while 257
    // and 65 are refused below. The CID here is no real one, so submission does not check its
    // format.
    EXPECT_EQ(ISO20022RPCTest::Ok("submitiso20022msg", Submission(Uetr('1'), ", 0, " + UniValue{std::string(256, 'd')}.Write()))["status_details"].GetStr().size(), 256U);
    EXPECT_EQ(ISO20022RPCTest::Ok("submitiso20022msg", Submission(Uetr('2'), "", "1", std::string(64, 'c')))["ipfs_cid"].GetStr().size(), 64U);
    EXPECT_EQ(Call("submitiso20022msg", Submission(Uetr('3'), ", 0, " + UniValue{std::string(257, 'd')}.Write())), kStoreRefused);
    EXPECT_EQ(Call("submitiso20022msg", Submission(Uetr('4'), "", "1", std::string(65, 'c'))), kStoreRefused);
    // A refusal for size must not leave a partial record behind under the new UETR.
    EXPECT_FALSE(Store().GetMessage(Uetr('3')));
    EXPECT_FALSE(Store().GetMessage(Uetr('4')));
}

// Eight clients race over HTTP to submit the same UETR. The check for an existing record and the
// write have to act as one step, or two clients could both find the UETR free and both succeed.
TEST_F(ISO20022RPCTest, ConcurrentSubmissionsOfOneUetrStoreOneRecord)
{
    OpenStore();
    std::atomic<int> stored{0}, refused{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 8; ++i) {
        // The loop counter is captured by value because it changes while the threads run. The
        // atomics and the fixture are shared by reference, which holds because the threads are
        // joined before the counters are read.
        clients.emplace_back([&, i] {
            const UniValue reply{Wire("submitiso20022msg", Submission(kUetr, ", 0, \"client " + std::to_string(i) + "\""))};
            if (reply["error"].IsNull()) ++stored;
            // Compares the exact refusal, so that a call which fails for another reason is counted
            // on neither side and the expected 1 + 7 = 8 no longer adds up.
            if (Outcome(reply) == kStoreRefused) ++refused;
        });
    }
    for (std::thread& client : clients) client.join();
    EXPECT_EQ(stored.load(), 1);
    EXPECT_EQ(refused.load(), 7);
}

TEST_F(ISO20022RPCTest, ReadingARecordAndItsStatus)
{
    OpenStore();
    Submit(Submission(kUetr, R"(, 2, "no funds")"));
    // Reading does not check the form of a UETR: a malformed or empty text is simply not found,
    // and the error repeats it as given. This differs from submitting and from listing a chain,
    // which refuse a malformed UETR.
    for (const std::string& absent : {Uetr('1'), std::string{"NOT-A-UETR \"x\""}, std::string{}}) {
        const std::string params{"[" + UniValue{absent}.Write() + "]"};
        EXPECT_EQ(Outcome(Wire("getiso20022msg", params)), "-5: No ISO 20022 message found for UETR " + absent);
        EXPECT_EQ(Call("getiso20022status", params), "-5: No ISO 20022 message found for UETR " + absent);
    }
    const UniValue record{Wire("getiso20022msg", "[\"" + kUetr + "\"]")["result"]};
    EXPECT_EQ(record.Size(), 18U);
    EXPECT_EQ(record["status_details"].GetStr(), "no funds");
    // The status answer has its own shape, with "details" where the record has "status_details".
    // The time is 0 because no block has anchored the record.
    EXPECT_EQ(Outcome(Wire("getiso20022status", "[\"" + kUetr + "\"]")),
              R"({"uetr":")" + kUetr + R"(","status":2,"status_name":"rejected","details":"no funds","timestamp":0})");
}

TEST_F(ISO20022RPCTest, UpdatingTheStatus)
{
    OpenStore();
    // Stored directly and not through the RPC, since a submission cannot set the timestamp. The
    // non-zero time makes it visible if a status update touches it.
    CISO20022Message anchored;
    anchored.uetr = kUetr;
    anchored.msg_type = 2;
    anchored.currency = "CHF";
    anchored.timestamp = 1'700'000'123;
    anchored.status_details = "queued";
    ASSERT_TRUE(Store().StoreMessage(anchored));
    const std::string status_of{"[\"" + kUetr + "\"]"};

    EXPECT_EQ(Outcome(Wire("updateiso20022status", "[\"" + kUetr + R"(", 1, "Settlement confirmed"])")), "null");
    EXPECT_EQ(Call("getiso20022status", status_of),
              R"({"uetr":")" + kUetr + R"(","status":1,"status_name":"settled","details":"Settlement confirmed","timestamp":1700000123})");
    // Goes from settled back to pending: the method checks the range of the new status but keeps
    // no order between statuses.
    EXPECT_EQ(Call("updateiso20022status", "[\"" + kUetr + R"(", 0, "again"])"), "null");
    // Without details the old ones are cleared; the timestamp stays the anchoring block's.
    EXPECT_EQ(Call("updateiso20022status", "[\"" + kUetr + "\", 3]"), "null");
    EXPECT_EQ(Call("getiso20022status", status_of), R"({"uetr":")" + kUetr + R"(","status":3,"status_name":"returned","details":"","timestamp":1700000123})");

    const std::optional<CISO20022Message> before{Store().GetMessage(kUetr)};
    // Too-long details get a message of their own here, unlike in a submission, where the store's
    // general refusal is answered. An explicit null is a type error and not the same as leaving
    // the details out, which clears them.
    const struct {
        std::string params;
        std::string outcome;
    } refusals[]{
        {"[\"" + kUetr + R"(", 4, "x"])", kStatusRange},
        {"[\"" + kUetr + R"(", -1])", kStatusRange},
        {"[\"" + Uetr('1') + R"(", 1])", "-5: No ISO 20022 message found for UETR " + Uetr('1')},
        {"[\"" + kUetr + R"(", 1, )" + UniValue{std::string(257, 'x')}.Write() + "]", "-8: details must be at most 256 bytes"},
        {"[\"" + kUetr + R"(", 1, null])", "-3: JSON value of type null is not of expected type string"},
    };
    for (const auto& r : refusals) EXPECT_EQ(Call("updateiso20022status", r.params), r.outcome) << r.params;
    // The refused calls tried other statuses and details on this record, so comparing the full
    // record shows that none of them was written in part.
    EXPECT_EQ(Store().GetMessage(kUetr), before);
    EXPECT_EQ(Call("updateiso20022status", "[\"" + kUetr + R"(", 2, )" + UniValue{std::string(256, 'x')}.Write() + "]"), "null");
}

TEST_F(ISO20022RPCTest, AnchorMembersFollowTheActiveChain)
{
    OpenStore();
    const std::vector<CBlock> blocks{m_chain.Advance(6)};
    // The branch block is a sibling of the tip, built on the same parent. Its header is indexed,
    // so the node knows the block, but it is not part of the active chain.
    CBlock branch{m_chain.chain.MakeBlock(m_chain.tip->pprev, {})};
    ASSERT_NE(m_chain.chain.IndexHeader(branch), nullptr);
    // The result 0 is the number of stored records that were updated: no record with these CIDs
    // exists yet. The anchor height is 1 throughout, although the blocks differ, so the
    // confirmations expected below cannot come from it and must come from the block index.
    const auto anchor_cid{[&](const std::string& cid, const uint256& txid, const uint256& block_hash) {
        ASSERT_EQ(Store().RecordAnchor(cid, CISO20022Anchor{txid, block_hash, 1, 1'700'000'000}, {}), 0U);
    }};
    // Writes the record with a chosen anchor txid, which lets it disagree with the anchor kept for
    // its CID. An ASSERT inside this lambda leaves the lambda and not the test.
    const auto store_anchored{[&](char last, const std::string& cid, const uint256& anchor_txid) {
        CISO20022Message msg;
        msg.uetr = Uetr(last);
        msg.msg_type = 1;
        msg.currency = "EUR";
        msg.ipfs_cid = cid;
        msg.anchor_txid = anchor_txid;
        ASSERT_TRUE(Store().StoreMessage(msg));
    }};
    const std::string tip_hash{blocks[5].GetHash().ToString()};
    const std::string missing_hash{FilledHash(0x77).ToString()};
    anchor_cid("tip", FilledHash(1), blocks[5].GetHash());
    anchor_cid("deep", FilledHash(2), blocks[0].GetHash());
    anchor_cid("missing", FilledHash(3), FilledHash(0x77));
    anchor_cid("branch", FilledHash(4), branch.GetHash());
    anchor_cid("other", FilledHash(5), blocks[5].GetHash());
    store_anchored('0', "tip", FilledHash(1));
    store_anchored('1', "deep", FilledHash(2));
    store_anchored('2', "missing", FilledHash(3));
    store_anchored('3', "branch", FilledHash(4));
    store_anchored('4', "other", FilledHash(0x55));
    store_anchored('5', "never anchored", FilledHash(6));
    store_anchored('7', "", FilledHash(7));
    store_anchored('8', "never anchored", uint256{});

    // The block is shown only if the record's txid matches the anchor kept for its CID; a
    // different txid, a CID without an anchor, an empty CID and a zero txid all give the zero
    // hash. A block that is unknown or off the active chain still shows its hash, but with false
    // and 0. Of six new blocks the last has 1 confirmation and the first has 6.
    const struct {
        char uetr;
        std::string shown;
    } cases[]{
        {'0', tip_hash + " true 1"},      {'1', blocks[0].GetHash().ToString() + " true 6"},
        {'2', missing_hash + " false 0"}, {'3', branch.GetHash().ToString() + " false 0"},
        {'4', kZero + " false 0"},        {'5', kZero + " false 0"},
        {'7', kZero + " false 0"},        {'8', kZero + " false 0"},
    };
    for (const auto& c : cases) {
        const UniValue record{ISO20022RPCTest::Ok("getiso20022msg", "[\"" + Uetr(c.uetr) + "\"]")};
        EXPECT_EQ(record["anchor_blockhash"].GetStr() + " " + record["anchor_in_active_chain"].Write() + " " + record["confirmations"].Write(), c.shown)
            << c.uetr;
    }
    // Over HTTP the server's own context holds the same chain-state manager.
    const UniValue wired{Wire("getiso20022msg", "[\"" + Uetr('0') + "\"]")["result"]};
    EXPECT_EQ(wired["anchor_blockhash"].GetStr() + " " + wired["confirmations"].Write(), tip_hash + " 1");

    // A context without a chain-state manager fails only when there is a matching anchor to look
    // up. The record whose txid does not match is still answered; the first 16 characters, up to
    // the opening quote of the txid, are enough to tell a record from an error.
    node::NodeContext without_chainman;
    const std::string matching{"[\"" + Uetr('0') + "\"]"}, unmatched{"[\"" + Uetr('4') + "\"]"};
    EXPECT_EQ(Outcome(Dispatch("getiso20022msg", matching, std::any{&without_chainman})), "-32603: Node chainman not found");
    EXPECT_EQ(Outcome(Dispatch("getiso20022msg", unmatched, std::any{&without_chainman})).substr(0, 16), R"({"anchor_txid":")");
}

TEST_F(ISO20022RPCTest, SubmitAfterTheAnchorTakesItFromTheStore)
{
    OpenStore();
    const std::vector<CBlock> blocks{m_chain.Advance(4)};
    // The block is connected before the record exists, so 0 records are updated, yet the store
    // keeps the anchor under the CID. The later submission must pick it up, otherwise the record
    // would stay unanchored.
    ASSERT_EQ(Store().RecordAnchor(kCid, CISO20022Anchor{FilledHash(9), blocks[1].GetHash(), 2, 1'700'000'456}, {}), 0U);
    const UniValue record{Wire("submitiso20022msg", Submission(kUetr))["result"]};
    EXPECT_EQ(record["anchor_txid"].GetStr(), FilledHash(9).ToString());
    EXPECT_EQ(record["height"].Write() + " " + record["timestamp"].Write(), "2 1700000456");
    EXPECT_EQ(record["anchor_blockhash"].GetStr(), blocks[1].GetHash().ToString());
    // Four blocks were added and the second one holds the anchor, so it counts itself and the two
    // above it: 3 confirmations.
    EXPECT_EQ(record["anchor_in_active_chain"].Write() + " " + record["confirmations"].Write(), "true 3");
}

TEST_F(ISO20022RPCTest, ListingAUetrsMessageChain)
{
    OpenStore();
    // A UETR without a chain is not an error here: the answer is an empty list with length 0,
    // where reading a single record reports that nothing was found.
    EXPECT_EQ(Outcome(Wire("listiso20022chain", "[\"" + kUetr + "\"]")), R"({"uetr":")" + kUetr + R"(","length":0,"messages":[]})");
    std::string upper{kUetr};
    upper[0] = 'A';
    EXPECT_EQ(Call("listiso20022chain", "[\"" + upper + "\"]"), "-8: uetr must be a valid UUIDv4 (36 lowercase hex chars)");

    // Chain order, not key order: the first txid anchors the record with the larger UETR.
    for (const auto& [last, txid] : {std::pair{'9', FilledHash(0xa1)}, std::pair{'1', FilledHash(0xb2)}}) {
        CISO20022Message msg{TestRecord(0, "cid")};
        msg.uetr = Uetr(last);
        msg.anchor_txid = txid;
        ASSERT_TRUE(Store().StoreMessage(msg));
    }
    // No record carries the middle txid, so the listing leaves it out and reports length 2 for a
    // chain of three entries. The length counts the messages returned, not the txids appended.
    for (const uint256& txid : {FilledHash(0xa1), FilledHash(0xc3), FilledHash(0xb2)}) ASSERT_TRUE(Store().AppendToChain(kUetr, txid));
    const UniValue chain{ISO20022RPCTest::Ok("listiso20022chain", "[\"" + kUetr + "\"]")};
    EXPECT_EQ(chain["length"].Write(), "2");
    ASSERT_EQ(chain["messages"].Size(), 2U);
    EXPECT_EQ(chain["messages"][0]["uetr"].GetStr(), Uetr('9'));
    EXPECT_EQ(chain["messages"][1]["uetr"].GetStr(), Uetr('1'));
    for (const UniValue& record : chain["messages"].GetValues()) EXPECT_EQ(KeysOf(record), kRecordKeys);
}
