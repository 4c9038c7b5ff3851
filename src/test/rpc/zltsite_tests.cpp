// The "zltsite" RPC group through the real JSON-RPC server, whose node context lends the manager of a
// regtest chain of height TIP_HEIGHT; the site index lives in the temporary data directory and is
// filled directly, the OCSF sink writes to a temporary file that the tests read back, and the
// metrics registry starts at zero in every test.
#include <rpc/zltsite.h>

#include <addresstype.h>
#include <chainparams.h>
#include <common/args.h>
#include <ipfscid.h>
#include <key_io.h>
#include <rpc/register.h>
#include <rpc/server.h>
#include <script/script.h>
#include <sitemetrics.h>
#include <util/ocsf_log.h>
#include <zltsiteidx.h>
#include <test/script/raw_signer.h>
#include <test/util/file_helpers.h>
#include <test/util/fresh_metrics_text.h>
#include <test/util/hexbytes.h>
#include <test/util/lent_chainman.h>
#include <test/util/rpc_server_fixture.h>
#include <test/util/test_chain.h>
#include <test/util/zltm_fixture.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <any>
#include <atomic>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Number of blocks the fixture constructor connects. The confirmation counts expected below are
// worked out from it, so a change here shifts those numbers too.
constexpr int TIP_HEIGHT{10};
// Written in the "code: message" form that Outcome() builds, so one comparison checks both the
// error code and the wording.
const std::string NOT_OPEN{"-32603: Zeltar site reverse index not initialised"};
const std::string NOT_SINGLE_KEY{
    "-5: Address is not a single-key destination (P2PKH or P2WPKH); sites are not indexed for script-hash or taproot owners."};
const std::string CIDV0_TEXT{"QmYwAPJzv5CZsnA625s3Xf2nemtYgPpHdWEz79ojWnPbdG"};
const std::string CIDV1_TEXT{"bafybeie5nqv6kd3qnfjupgvz34woh3oksc3iau6abmyajn7qvtf6d2ho34"};
// Keys that open a site record whatever its variant, in reply order. The keys of the variant
// follow them and "verifications" closes the record; the comparison is sensitive to order.
const std::vector<std::string> RECORD_HEAD{"owner", "txid", "height", "timestamp", "confirmations", "variant", "private"};

// The parse result is dereferenced without a test, so the text has to be a valid CID.
Bytes CidBytes(const std::string& text) { return ParseCidText(text)->bytes; }

/** A txid whose stored bytes are all `fill`, then the given bytes placed from byte 0 on. */
uint256 StoredTxid(unsigned char fill, const Bytes& leading = {})
{
    // The vector has its full 32 bytes before the copy, which overwrites and does not grow it, so
    // `leading` may hold at most 32 bytes. StoredTxid(0x00, {0x02, 0x01}) stores 02 01 00 ... 00,
    // and since the hex form of a uint256 is byte-reversed, it displays as 00...0102.
    Bytes bytes(32, fill);
    std::copy(leading.begin(), leading.end(), bytes.begin());
    return uint256{bytes};
}

// Builds a record without storing it. Tests that put several owners at one height and care about
// their order pass their own txid, because the default is the same for all.
CZltSiteRecord Entry(const uint160& owner, int32_t height, uint8_t variant, Bytes cid = CidBytes(CIDV0_TEXT), const uint256& txid = StoredTxid(0x11))
{
    CZltSiteRecord record;
    record.owner = owner;
    record.txid = txid;
    record.height = height;
    // Derived from the height so that a later block also has a later time: height 4 gives
    // 1700000004.
    record.timestamp = 1'700'000'000 + height;
    record.cid = std::move(cid);
    record.variant = variant;
    // Any variant other than public and private gets a pad id, including a number such as 9 that
    // has no constant here. The eight bytes come back in replies as "0a1b2c3d4e5f6071".
    if (variant != ZLT_SITE_PUBLIC && variant != ZLT_SITE_PRIVATE) record.pad_id = {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f, 0x60, 0x71};
    return record;
}

/** "code: message" of a reply's error, or the result's JSON text. */
std::string Outcome(const UniValue& reply)
{
    // The error decides which form is returned. A result is given as JSON text, so a string result
    // would keep its quotes and escapes; tests that read plain text take it with GetStr() instead.
    const UniValue& error{reply["error"]};
    if (!error.IsNull()) return error["code"].Write() + ": " + error["message"].GetStr();
    return reply["result"].Write();
}

std::string Params(const std::string& text)
{
    // Going through UniValue escapes the text where needed and keeps an empty string as a real
    // argument: "" becomes [""], not an empty parameter list.
    UniValue params{UniValue::VARR};
    params.PushBack(text);
    return params.Write();
}

// This and Legacy() encode the same 20-byte key hash in two address forms. No chain is passed, so
// they use the selected one and belong after SetUp() has chosen regtest.
std::string Witness(const uint160& owner) { return EncodeDestination(WitnessV0KeyHash{owner}); }
std::string Legacy(const uint160& owner) { return EncodeDestination(PKHash{owner}); }

/** The value of the sample line that starts with name and a space, or "absent". */
std::string Sample(const std::string& text, const std::string& name)
{
    std::istringstream lines{text};
    for (std::string line; std::getline(lines, line);) {
        // The added space makes the match cover the whole sample name, labels included, so a
        // longer name with the same beginning is passed over. The line "zeltar_indexed_sites 5"
        // yields "5". Returning text keeps a sample of "0" apart from one that is "absent".
        if (line.starts_with(name + " ")) return line.substr(name.size() + 1);
    }
    return "absent";
}

std::string ResolveSample(const std::string& text, const std::string& family, const std::string& slot, const std::string& le = "")
{
    // Label order matters because Sample() compares text: "result" comes first, then "le" if
    // given. Slot "hit" with le "+Inf" gives {result="hit",le="+Inf"} after the family name.
    return Sample(text, family + "{result=\"" + slot + "\"" + (le.empty() ? "" : ",le=\"" + le + "\"") + "}");
}

// Joins a small chain, the RPC server and the process-wide state that the commands touch. Index
// opening is left to the tests, because a closed index is a case of its own.
class ZltSiteRPCTest : public RPCServerFixture
{
protected:
    ZltSiteRPCTest() : RPCServerFixture{&RegisterZltSiteRPCCommands, &ZltSiteRPCCommands}
    {
        m_chain.PrepareActivation();
        // Each block is built on the block connected in the pass before, so the tip has to be read
        // anew in each pass.
        for (int height = 1; height <= TIP_HEIGHT; ++height) m_chain.ConnectToTip(m_chain.MakeBlock(Tip()));
    }

    // Requests sent with Wire() run with this context. Dispatch() is given its context by the
    // caller, which lets tests leave it out or pass an incomplete one.
    std::any ServerContext() override { return m_lent.Context(); }

    void SetUp() override
    {
        RPCServerFixture::SetUp();
        SelectChainParams(ChainType::REGTEST);
        metrics::ResetAll();
        // The sink is global and outlives the test object, so the earlier one is kept for
        // TearDown() to put back.
        m_previous_sink = ocsf::SetSink(std::make_shared<ocsf::FileSink>(EventFile()));
    }
    void TearDown() override
    {
        // The sink, the index and the chain parameters are process-wide, so what a test leaves
        // behind would reach the next one. Dropping the index here is what lets the closed-index
        // test begin with a null database.
        ocsf::SetSink(m_previous_sink);
        g_zlt_site_db.reset();
        RPCServerFixture::TearDown();
        SelectChainParams(ChainType::MAIN);
    }

    fs::path EventFile() const { return m_dir.path() / "events.jsonl"; }
    /** Every event line written so far, parsed. */
    std::vector<UniValue> Events() const
    {
        std::vector<UniValue> events;
        // A file that does not exist counts as no events, so tests may call this before anything
        // has been logged.
        if (!fs::exists(EventFile())) return events;
        std::istringstream lines{ReadRaw(EventFile())};
        for (std::string line; std::getline(lines, line);) {
            UniValue event;
            // A line that is not valid JSON fails the test but does not stop the loop. The entry
            // is still added, so the number of events stays equal to the number of lines.
            EXPECT_TRUE(event.Read(line)) << line;
            events.push_back(std::move(event));
        }
        return events;
    }

    const CBlockIndex* Tip()
    {
        // The lock covers just the read of the tip and is released on return.
        std::lock_guard lock{cs_main};
        return m_chain.chainstate().m_chain.Tip();
    }
    void OpenIndex() { OpenZltSiteIndex(NetDir()); }
    // Dereferences the global database, so OpenIndex() must have run before this or Put() is
    // called.
    static CZltSiteDB& Index() { return *GetZltSiteDB(); }
    // Expects the record to be accepted, so it suits new owners or newer anchors. The ASSERT
    // leaves this helper and marks the test failed, but the calling test goes on.
    static void Put(const CZltSiteRecord& record) { ASSERT_TRUE(Index().PutIfNewer(record.owner, record)); }

    // Accepts success and failure alike, as text. ResolvedData() is for calls expected to succeed
    // and strips the envelope down to its "data" member.
    std::string Resolve(const std::string& address) const { return Outcome(Wire("resolvezltsite", Params(address))); }
    UniValue ResolvedData(const std::string& address) const { return Ok("resolvezltsite", Params(address), /*wire=*/true)["data"]; }
    /** The "data" array's records of a listing with the given parameters. */
    std::vector<UniValue> Listed(const std::string& params = "[]") const
    {
        const UniValue answer{Ok("listzltsites", params, /*wire=*/true)};
        // Checked here so that each listing in the tests also proves that no warning was attached.
        EXPECT_EQ(answer["warnings"].Write(), "[]");
        return answer["data"].GetValues();
    }

    TestChain m_chain;
    // Initialised from m_chain, so it must be declared after it: members are built in declaration
    // order and destroyed in reverse, which keeps the chain alive for as long as its manager is
    // lent.
    LentChainman m_lent{m_chain.chainman()};
    std::shared_ptr<ocsf::ISinkBackend> m_previous_sink;
};

} // namespace

TEST_F(ZltSiteRPCTest, TheGroupRegistersFourCommandsInOrderAndDocumentsResolution)
{
    std::vector<std::string> names;
    for (const CRPCCommand& command : ZltSiteRPCCommands()) {
        EXPECT_EQ(command.category, "zltsite");
        names.push_back(command.name);
    }
    // The table order differs from the help listing below, which shows the same four names
    // alphabetically.
    EXPECT_EQ(names, (std::vector<std::string>{"resolvezltsite", "listzltsites", "getzltsitestats", "getmetrics"}));
    const std::string listing{Ok("help", "[]", /*wire=*/true).GetStr()};
    // Compares just the end of the listing, so other groups may precede this one. Parentheses mark
    // optional arguments.
    EXPECT_TRUE(listing.ends_with("== Zltsite ==\ngetmetrics\ngetzltsitestats\nlistzltsites ( limit offset )\nresolvezltsite \"address\"")) << listing;

    const std::string expected{
        "resolvezltsite \"address\"\n"
        "\n"
        "Resolve a Zeltar address to the most recent IPFS site CID it has\n"
        "anchored on chain. Returns an envelope with api_version, data, warnings.\n"
        "For encrypted variants (zlt2/zlt3) the plaintext CID is withheld;\n"
        "the encrypted payload + pad_id are returned for caller-side decryption.\n"
        "If the newest anchor of the address is a private one (zltP), the record\n"
        "says \"private\": true and carries \"private_cid\" instead of \"cid\":\n"
        "there is no site to serve. The fields of the record are those of listzltsites.\n"
        "\n"
        "Arguments:\n"
        "1. address    (string, required) Zeltar address (P2PKH or P2WPKH) whose newest site to resolve.\n"
        "\n"
        "Result:\n"
        "{                           (json object)\n"
        "  \"api_version\" : \"str\",    (string) ISO-date API version (clients compare with >=).\n"
        "  ...,                      Site record, or null when the address has no anchor.\n"
        "  \"warnings\" : [            (json array) Non-fatal warnings.\n"
        "    \"str\",                  (string) Warning message.\n"
        "    ...\n"
        "  ]\n"
        "}\n"
        "\n"
        "Examples:\n"
        "> zeltar-cli resolvezltsite \"zlt1q...\"\n"
        "> curl --user myusername --data-binary '{\"jsonrpc\": \"2.0\", \"id\": \"curltest\", \"method\": \"resolvezltsite\", \"params\": "
        "[\"zlt1q...\"]}' -H 'content-type: application/json' http://127.0.0.1:1617/\n"};
    EXPECT_EQ(Ok("help", R"(["resolvezltsite"])", /*wire=*/true).GetStr(), expected);
}

TEST_F(ZltSiteRPCTest, AClosedIndexFailsTheSiteCallsFirstAndLeavesNoTrace)
{
    ASSERT_EQ(GetZltSiteDB(), nullptr);
    // A snapshot of the whole exposition text, so a change in any counter, gauge or histogram
    // would show in the later comparison.
    const std::string before{metrics::RenderPrometheus()};
    // The index test comes before the argument: even a missing or foreign argument meets it.
    EXPECT_EQ(Resolve(Witness(FilledKeyHash(0x01))), NOT_OPEN);
    EXPECT_EQ(Resolve("no address"), NOT_OPEN);
    EXPECT_EQ(Outcome(Wire("listzltsites", "[1, 0]")), NOT_OPEN);
    EXPECT_EQ(Outcome(Wire("getzltsitestats")), NOT_OPEN);
    EXPECT_TRUE(Events().empty());
    EXPECT_EQ(metrics::RenderPrometheus(), before);

    // Unlike the three site calls, getmetrics answers with the index closed. It then leaves the
    // gauge as it is, which the value 7 set by hand makes visible.
    const auto indexed_sites{[&] { return Sample(Ok("getmetrics", "[]", /*wire=*/true).GetStr(), "zeltar_indexed_sites"); }};
    EXPECT_EQ(indexed_sites(), "0") << "never counted";
    metrics::SetIndexedSites(7);
    EXPECT_EQ(indexed_sites(), "7") << "the last count stays";
}

TEST_F(ZltSiteRPCTest, OnlyP2pkhAndP2wpkhAddressesOfThisChainAreResolved)
{
    OpenIndex();
    const CScript script{CScript() << OP_TRUE};
    const std::vector<std::string> refused{
        EncodeDestination(ScriptHash{script}),
        EncodeDestination(WitnessV0ScriptHash{script}),
        EncodeDestination(WitnessV1Taproot{XOnlyPubKey{CPubKey{RawSigner{0x36}.PubKey()}}}),
        EncodeDestination(WitnessV0KeyHash{FilledKeyHash(0x02)}, *CChainParams::Main()),
        EncodeDestination(PKHash{FilledKeyHash(0x02)}, *CChainParams::Main()),
        "not an address",
        "",
    };
    // The two mainnet addresses above carry this very key hash. With an entry stored for it, their
    // refusal has to come from the address encoding and not from a lookup that found nothing.
    Put(Entry(FilledKeyHash(0x02), 3, ZLT_SITE_PUBLIC));
    const std::string before{metrics::RenderPrometheus()};
    for (const std::string& address : refused) EXPECT_EQ(Resolve(address), NOT_SINGLE_KEY) << address;
    EXPECT_TRUE(Events().empty());
    EXPECT_EQ(metrics::RenderPrometheus(), before);
}

TEST_F(ZltSiteRPCTest, AMissAnswersNullDataWritesOneEventAndCountsAMiss)
{
    OpenIndex();
    const std::string address{Legacy(FilledKeyHash(0x03))};
    // Compares the complete envelope: an address without an anchor is a successful call with null
    // data, not an error.
    EXPECT_EQ(Resolve(address), R"({"api_version":"2025-05-17","data":null,"warnings":[]})");

    const std::vector<UniValue> events{Events()};
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0]["class_uid"].GetInt<int>(), 6007);
    EXPECT_EQ(events[0]["activity_id"].GetInt<int>(), 6);
    EXPECT_EQ(events[0]["severity_id"].GetInt<int>(), 1);
    // With no record found, the event names just the address as it was sent; the txid, variant and
    // anchor height seen for found entries are absent.
    EXPECT_EQ(events[0]["observables"].Write(), R"([{"type":"address","value":")" + address + R"("}])");
    EXPECT_EQ(events[0]["unmapped"].Write(), R"({"result":"miss"})");

    const std::string text{metrics::RenderPrometheus()};
    EXPECT_EQ(metrics::GetResolveCount(metrics::ResolveResult::MISS), 1U);
    // One call must appear both in the counter and in the duration histogram. The untouched slots
    // are expected as "0", not "absent", so they are rendered before their first use.
    EXPECT_EQ(ResolveSample(text, "zeltar_resolve_duration_seconds_count", "miss"), "1");
    EXPECT_EQ(ResolveSample(text, "zeltar_resolve_count_total", "hit"), "0");
    EXPECT_EQ(ResolveSample(text, "zeltar_resolve_count_total", "encrypted"), "0");

    // A miss needs no chain: it answers even without a node context.
    EXPECT_EQ(Outcome(Dispatch("resolvezltsite", Params(address))), R"({"api_version":"2025-05-17","data":null,"warnings":[]})");
}

TEST_F(ZltSiteRPCTest, EachVariantHasItsRecordMembersSlotAndEventResult)
{
    OpenIndex();
    // The zero byte inside checks that the payload is treated as binary data of known length: the
    // text must go on after it, as in "deadbeef007f".
    const Bytes ciphertext{0xde, 0xad, 0xbe, 0xef, 0x00, 0x7f};
    // Bytes that do not form a CID are still returned under "cid", but as plain hex.
    const Bytes not_a_cid(34, 0xab);
    // The metrics slot and the event result are separate columns because they disagree for a
    // private anchor: it counts as a MISS, since there is no site to serve, while the event says
    // "private".
    struct Case {
        uint8_t variant;
        Bytes cid;
        std::vector<std::string> tail_keys;
        std::string cid_member;
        std::string cid_text;
        metrics::ResolveResult slot;
        std::string event_result;
    };
    const std::vector<Case> cases{
        {1, CidBytes(CIDV0_TEXT), {"cid"}, "cid", CIDV0_TEXT, metrics::ResolveResult::HIT, "hit"},
        {1, CidBytes(CIDV1_TEXT), {"cid"}, "cid", CIDV1_TEXT, metrics::ResolveResult::HIT, "hit"},
        {1, not_a_cid, {"cid"}, "cid", ToHexText(not_a_cid), metrics::ResolveResult::HIT, "hit"},
        {4, CidBytes(CIDV0_TEXT), {"private_cid"}, "private_cid", CIDV0_TEXT, metrics::ResolveResult::MISS, "private"},
        {2, ciphertext, {"encrypted", "cid_ciphertext", "pad_id"}, "cid_ciphertext", "deadbeef007f", metrics::ResolveResult::ENCRYPTED, "encrypted"},
        {3, ciphertext, {"encrypted", "cid_ciphertext", "pad_id"}, "cid_ciphertext", "deadbeef007f", metrics::ResolveResult::ENCRYPTED, "encrypted"},
        {9, ciphertext, {"encrypted", "cid_ciphertext", "pad_id"}, "cid_ciphertext", "deadbeef007f", metrics::ResolveResult::ENCRYPTED, "encrypted"},
    };
    unsigned char fill{0x40};
    for (const Case& c : cases) {
        // The increment comes first, so the first case uses 0x41. A new owner for each case means
        // no record competes with an earlier one, and the same fill gives a matching distinct
        // txid.
        const uint160 owner{FilledKeyHash(++fill)};
        const CZltSiteRecord record{Entry(owner, 4, c.variant, c.cid, StoredTxid(fill))};
        Put(record);
        // Events and counters add up over the loop, so each case is measured against the values
        // just before its own call.
        const size_t events_before{Events().size()};
        const uint64_t slot_before{metrics::GetResolveCount(c.slot)};
        const std::string address{Witness(owner)};
        const UniValue data{ResolvedData(address)};

        // Builds the exact key list, which also proves that members of other variants are missing.
        // A private record, for example, must not carry "cid".
        std::vector<std::string> keys{RECORD_HEAD};
        keys.insert(keys.end(), c.tail_keys.begin(), c.tail_keys.end());
        keys.push_back("verifications");
        EXPECT_EQ(data.GetKeys(), keys) << int{c.variant};
        EXPECT_EQ(data["txid"].GetStr(), record.txid.ToString());
        EXPECT_EQ(data["height"].GetInt<int>(), 4);
        EXPECT_EQ(data["timestamp"].GetInt<int64_t>(), record.timestamp);
        EXPECT_EQ(data["variant"].GetInt<int>(), c.variant);
        EXPECT_EQ(data["private"].GetBool(), c.variant == ZLT_SITE_PRIVATE);
        EXPECT_EQ(data[c.cid_member].GetStr(), c.cid_text) << int{c.variant};
        // Three tail keys mark the encrypted cases, the ones with a pad id to check.
        if (c.tail_keys.size() == 3) {
            EXPECT_TRUE(data["encrypted"].GetBool());
            EXPECT_EQ(data["pad_id"].GetStr(), "0a1b2c3d4e5f6071");
        }
        EXPECT_EQ(data["verifications"].Write(), "[]");
        EXPECT_EQ(metrics::GetResolveCount(c.slot), slot_before + 1) << int{c.variant};

        const std::vector<UniValue> events{Events()};
        ASSERT_EQ(events.size(), events_before + 1);
        const UniValue& event{events.back()};
        EXPECT_EQ(event["observables"].Write(),
                  R"([{"type":"address","value":")" + address + R"("},{"type":"txid","value":")" + record.txid.ToString() + R"("}])");
        // The variant and the height are strings in the event, although the RPC record gives both
        // as numbers.
        EXPECT_EQ(event["unmapped"].Write(),
                  R"({"result":")" + c.event_result + R"(","zltN_variant":")" + std::to_string(c.variant) + R"(","anchor_height":"4"})");
    }
    // Totals over the seven cases: three public records are hits, the private one is a miss, and
    // variants 2, 3 and 9 are encrypted.
    EXPECT_EQ(metrics::GetResolveCount(metrics::ResolveResult::HIT), 3U);
    EXPECT_EQ(metrics::GetResolveCount(metrics::ResolveResult::MISS), 1U);
    EXPECT_EQ(metrics::GetResolveCount(metrics::ResolveResult::ENCRYPTED), 3U);
}

TEST_F(ZltSiteRPCTest, BothAddressFormsOfOneKeyFindItsEntryShownInTheWitnessForm)
{
    OpenIndex();
    const uint160 owner{FilledKeyHash(0x05)};
    // Stored once under the bare key hash. Both address forms decode to that hash, so one entry
    // serves both.
    Put(Entry(owner, 2, ZLT_SITE_PUBLIC));
    const std::vector<std::string> sent{Legacy(owner), Witness(owner)};
    for (const std::string& address : sent) {
        const UniValue data{ResolvedData(address)};
        EXPECT_EQ(data["owner"].GetStr(), Witness(owner)) << address;
        EXPECT_EQ(data["cid"].GetStr(), CIDV0_TEXT);
    }
    const std::vector<UniValue> events{Events()};
    ASSERT_EQ(events.size(), 2U);
    // The event keeps the address form the caller sent, whereas the record shows the witness form
    // for both calls.
    for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(events[i]["observables"][0]["value"].GetStr(), sent[i]);
}

TEST_F(ZltSiteRPCTest, ConfirmationsComeFromHeightsAndAFoundEntryNeedsTheChain)
{
    OpenIndex();
    const uint160 at_tip{FilledKeyHash(0x06)}, below{FilledKeyHash(0x07)}, above{FilledKeyHash(0x08)};
    // Made-up txids in no block of the chain: only the heights count, as after a reorganisation.
    Put(Entry(at_tip, TIP_HEIGHT, ZLT_SITE_PUBLIC, CidBytes(CIDV0_TEXT), StoredTxid(0x61)));
    // Expected confirmations are tip height minus entry height plus one: 10 - 10 + 1 = 1 at the
    // tip, 10 - 6 + 1 = 5 for this entry, and 0 for the one at height 11, above the tip.
    Put(Entry(below, TIP_HEIGHT - 4, ZLT_SITE_TX_ENCRYPTED, {0x01}, StoredTxid(0x62)));
    Put(Entry(above, TIP_HEIGHT + 1, ZLT_SITE_PRIVATE, CidBytes(CIDV0_TEXT), StoredTxid(0x63)));
    EXPECT_EQ(ResolvedData(Witness(at_tip))["confirmations"].GetInt<int>(), 1);
    EXPECT_EQ(ResolvedData(Witness(below))["confirmations"].GetInt<int>(), 5);
    EXPECT_EQ(ResolvedData(Witness(above))["confirmations"].GetInt<int>(), 0);
    std::vector<int> listed;
    for (const UniValue& record : Listed()) listed.push_back(record["confirmations"].GetInt<int>());
    // The listing runs from the highest entry down, heights 11, 10 and 6, hence 0, 1, 5.
    EXPECT_EQ(listed, (std::vector<int>{0, 1, 5}));

    // Failing while reading the chain records nothing.
    const size_t events{Events().size()};
    const std::string metrics_text{metrics::RenderPrometheus()};
    // A context that exists but lends no chain manager. It gives a different message from having
    // no context at all, so both stages of the lookup are covered.
    node::NodeContext without_chainman;
    EXPECT_EQ(Outcome(Dispatch("resolvezltsite", Params(Witness(at_tip)))), "-32603: Node context not found");
    EXPECT_EQ(Outcome(Dispatch("resolvezltsite", Params(Witness(at_tip)), std::any{&without_chainman})), "-32603: Node chainman not found");
    EXPECT_EQ(Outcome(Dispatch("listzltsites")), "-32603: Node context not found");
    EXPECT_EQ(Outcome(Dispatch("listzltsites", "[]", std::any{&without_chainman})), "-32603: Node chainman not found");
    EXPECT_EQ(Events().size(), events);
    EXPECT_EQ(metrics::RenderPrometheus(), metrics_text);
}

TEST_F(ZltSiteRPCTest, ListingPagesTheWholeIndexNewestFirst)
{
    OpenIndex();
    EXPECT_TRUE(Listed().empty()) << "an empty index";
    // 60 owners at heights 1 to 60, written in a scrambled order.
    for (int i = 0; i < 60; ++i) {
        // 37 and 60 share no factor, so i * 37 % 60 takes each value from 0 to 59 once and no
        // height repeats. The first entries land at heights 1, 38 and 15.
        const int height{1 + (i * 37) % 60};
        // The private entry, i = 7, lands at height 20, because 259 % 60 is 19. It is the single
        // private record counted near the end of this test.
        Put(Entry(FilledKeyHash(static_cast<unsigned char>(0x80 + i)), height, i == 7 ? ZLT_SITE_PRIVATE : ZLT_SITE_PUBLIC));
    }
    const auto heights{[&](const std::string& params) {
        std::vector<int> out;
        for (const UniValue& record : Listed(params)) out.push_back(record["height"].GetInt<int>());
        return out;
    }};
    // Lists `count` heights downwards from `from`: (57, 5) gives 57, 56, 55, 54, 53.
    const auto descending{[](int from, int count) {
        std::vector<int> out;
        for (int h = from; h > from - count; --h) out.push_back(h);
        return out;
    }};
    // Without parameters the limit is 50, so heights 60 to 11 are returned. Explicit nulls must
    // behave like omitted arguments.
    EXPECT_EQ(heights("[]"), descending(60, 50));
    EXPECT_EQ(heights("[null, null]"), descending(60, 50));
    EXPECT_EQ(heights("[0]"), descending(60, 60));
    // The offset is applied before the limit: skipping 60, 59 and 58 makes 57 the first record.
    EXPECT_EQ(heights("[5, 3]"), descending(57, 5));
    EXPECT_EQ(heights("[-1, 10]"), descending(50, 50)) << "a negative limit places no cap";
    EXPECT_EQ(heights("[0, 59]"), descending(1, 1));
    // An offset equal to the 60 entries, beyond them or below zero gives an empty list and no
    // error, whatever the limit.
    for (const char* params : {"[0, 60]", "[10, 61]", "[0, -1]", "[-1, -1]"}) EXPECT_TRUE(heights(params).empty()) << params;
    const std::vector<UniValue> all{Listed("[0]")};
    EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const UniValue& record) { return record["private"].GetBool(); }), 1);

    // One above the largest and one below the smallest 32-bit integer. Such values are refused
    // with an error and do not wrap into a valid limit or offset.
    EXPECT_EQ(Outcome(Wire("listzltsites", "[2147483648]")), "-1: JSON integer out of range");
    EXPECT_EQ(Outcome(Wire("listzltsites", "[1, -2147483649]")), "-1: JSON integer out of range");
}

TEST_F(ZltSiteRPCTest, AtOneHeightTheGreaterStoredTxidBytesComeFirst)
{
    OpenIndex();
    // Stored byte 0 decides first; the displayed hex shows it as the last two digits.
    const std::vector<uint256> txids{StoredTxid(0x00, {0x02, 0x00}), StoredTxid(0x00, {0x01, 0xff}), StoredTxid(0x00, {0x02, 0x01})};
    for (size_t i = 0; i < txids.size(); ++i) Put(Entry(FilledKeyHash(static_cast<unsigned char>(0x20 + i)), 5, ZLT_SITE_PUBLIC, CidBytes(CIDV0_TEXT), txids[i]));
    // Has the smallest txid of all but a greater height, so it must still come first: the txid
    // decides just between entries of equal height.
    Put(Entry(FilledKeyHash(0x30), 6, ZLT_SITE_PUBLIC, CidBytes(CIDV0_TEXT), StoredTxid(0x00)));
    std::vector<std::string> order;
    for (const UniValue& record : Listed()) order.push_back(record["txid"].GetStr());
    // By stored bytes, 02 01 beats 02 00, which beats 01 ff. Ordering by the displayed hex would
    // differ: the last digits read 0102, 0002 and ff01, which would put txids[1] ahead of the
    // other two.
    EXPECT_EQ(order, (std::vector<std::string>{StoredTxid(0x00).ToString(), txids[2].ToString(), txids[0].ToString(), txids[1].ToString()}));
    EXPECT_TRUE(order[1].ends_with("0102"));
}

TEST_F(ZltSiteRPCTest, StatisticsCountEntriesByVariant)
{
    OpenIndex();
    const std::string empty{R"({"api_version":"2025-05-17","data":{"indexed_sites":0,"private_sites":0,"built_through_height":0,)"
                            R"("variant_counts":{"zlt1":0,"zlt2":0,"zlt3":0,"zltP":0}},"warnings":[]})"};
    EXPECT_EQ(Outcome(Wire("getzltsitestats")), empty);
    // Variant 9 has no member in variant_counts, so the total is 5 while the four variant counts
    // add up to 4. Writing records directly also leaves built_through_height at 0.
    for (const uint8_t variant : {1, 2, 3, 4, 9}) Put(Entry(FilledKeyHash(static_cast<unsigned char>(0x50 + variant)), 3, variant));
    EXPECT_EQ(Outcome(Wire("getzltsitestats")),
              R"({"api_version":"2025-05-17","data":{"indexed_sites":5,"private_sites":1,"built_through_height":0,)"
              R"("variant_counts":{"zlt1":1,"zlt2":1,"zlt3":1,"zltP":1}},"warnings":[]})");

    // The height the block update stored, whatever the block carried.
    const CBlock block{m_chain.MakeBlock(Tip())};
    {
        std::lock_guard lock{cs_main};
        // Height 42 is unrelated to the chain's tip of 10, so reading it back shows that the
        // height argument is what gets stored.
        UpdateZltSiteIndexForBlock(block, 42, block.nTime, m_chain.chainstate().CoinsTip(), Index());
    }
    EXPECT_EQ(Ok("getzltsitestats", "[]", /*wire=*/true)["data"]["built_through_height"].GetInt<int>(), 42);
}

TEST_F(ZltSiteRPCTest, MetricsTextIsTheRegistryWithTheIndexCountedOnEveryCall)
{
    OpenIndex();
    const std::string fresh{Ok("getmetrics", "[]", /*wire=*/true).GetStr()};
    // Checked twice: the reply equals the registry's own text, and with an empty index that text
    // equals the one of a registry just set to zero.
    EXPECT_EQ(fresh, metrics::RenderPrometheus());
    EXPECT_EQ(fresh, metrics_test::FreshText());

    const uint160 public_owner{FilledKeyHash(0x91)}, private_owner{FilledKeyHash(0x92)}, encrypted_owner{FilledKeyHash(0x93)};
    Put(Entry(public_owner, 1, ZLT_SITE_PUBLIC));
    Put(Entry(private_owner, 1, ZLT_SITE_PRIVATE));
    Put(Entry(encrypted_owner, 1, ZLT_SITE_COINBASE_ENCRYPTED, {0x01, 0x02}));
    Put(Entry(FilledKeyHash(0x94), 1, ZLT_SITE_TX_ENCRYPTED, {0x03}));
    Put(Entry(FilledKeyHash(0x95), 1, ZLT_SITE_PUBLIC));
    // No resolution has run yet and the records were written directly, so the 5 must come from a
    // count made by this call.
    EXPECT_EQ(Sample(Ok("getmetrics", "[]", /*wire=*/true).GetStr(), "zeltar_indexed_sites"), "5");

    // Four calls: a hit, a private anchor, an encrypted one and an owner without an entry. The
    // private anchor and the unknown owner share the miss slot, hence the 2 below.
    for (const uint160& owner : {public_owner, private_owner, encrypted_owner, FilledKeyHash(0x96)}) ResolvedData(Witness(owner));
    const std::string text{Ok("getmetrics", "[]", /*wire=*/true).GetStr()};
    const std::vector<std::pair<std::string, std::string>> counts{{"hit", "1"}, {"miss", "2"}, {"encrypted", "1"}};
    for (const auto& [slot, count] : counts) {
        EXPECT_EQ(ResolveSample(text, "zeltar_resolve_count_total", slot), count) << slot;
        // Histogram buckets are cumulative, so the +Inf bucket must equal the number of
        // observations.
        EXPECT_EQ(ResolveSample(text, "zeltar_resolve_duration_seconds_bucket", slot, "+Inf"), count) << slot;
        EXPECT_EQ(ResolveSample(text, "zeltar_resolve_duration_seconds_count", slot), count) << slot;
    }

    g_zlt_site_db.reset();
    EXPECT_EQ(Sample(Ok("getmetrics", "[]", /*wire=*/true).GetStr(), "zeltar_indexed_sites"), "5") << "a closed index keeps the gauge";
}

TEST_F(ZltSiteRPCTest, ConcurrentResolutionsWhileTheIndexGrowsAreAllAnsweredAndCounted)
{
    OpenIndex();
    // Makes 160 calls over 40 owners. Each caller walks 20 consecutive owners, the even-numbered
    // callers 0 to 19 and the odd ones 20 to 39, so each owner is asked for four times.
    constexpr int CALLERS{8}, CALLS_EACH{20}, OWNERS{40};
    std::atomic<int> answered{0};
    {
        // A jthread joins in its destructor, so the end of this block waits for the callers and
        // the writer. The totals below are read after that, when no thread can still change them.
        std::jthread writer{[&] {
            for (int i = 0; i < OWNERS; ++i) {
                const uint8_t variant{static_cast<uint8_t>(1 + i % 4)};
                Index().PutIfNewer(FilledKeyHash(static_cast<unsigned char>(i)), Entry(FilledKeyHash(static_cast<unsigned char>(i)), 1 + i, variant));
            }
        }};
        std::vector<std::jthread> callers;
        for (int t = 0; t < CALLERS; ++t) {
            callers.emplace_back([&, t] {
                for (int n = 0; n < CALLS_EACH; ++n) {
                    const UniValue reply{Wire("resolvezltsite", Params(Witness(FilledKeyHash(static_cast<unsigned char>((t * CALLS_EACH + n) % OWNERS)))))};
                    // Whether an owner is already stored depends on timing, so a record and null
                    // data both count as answered; just the envelope is checked.
                    if (reply["error"].IsNull() && reply["result"]["api_version"].GetStr() == SITE_API_VERSION) ++answered;
                }
            });
        }
    }
    EXPECT_EQ(answered.load(), CALLERS * CALLS_EACH);
    uint64_t counted{0};
    // The split between the slots varies from run to run, but the sum must equal the number of
    // calls; a lost update would make it smaller.
    for (const auto slot : {metrics::ResolveResult::HIT, metrics::ResolveResult::MISS, metrics::ResolveResult::ENCRYPTED}) counted += metrics::GetResolveCount(slot);
    EXPECT_EQ(counted, uint64_t{CALLERS * CALLS_EACH});
    // Events() also parses each line, so output mixed up between threads would fail here as well
    // as a missing event.
    EXPECT_EQ(Events().size(), size_t{CALLERS * CALLS_EACH});
}

TEST_F(ZltSiteRPCTest, HelpTextsOfTheOtherThreeCommands)
{
    struct Case {
        // Summary and description must open the help text in that order. `result` is a fragment
        // looked for anywhere in it; for listzltsites it holds the argument lines with their
        // defaults.
        std::string method, summary, description, result;
    };
    const std::vector<Case> cases{
        {"getmetrics", "getmetrics",
         "Return Prometheus exposition format text for the five Zeltar core\nmetrics (Spec §4.7). Phase-1 transport is RPC-only.\n"
         "The DNA (metric names,\nlabels, bucket bounds) is wire-stable and locked from this release.",
         "\"str\"    (string) Prometheus text/plain v0 payload.\n"},
        {"listzltsites", "listzltsites ( limit offset )",
         "List indexed IPFS sites, newest-first by block height. Returns an\nenvelope whose `data` is an array of site records.\n"
         "Private anchors (zltP) are part of the list and marked \"private\": true;\nthey carry \"private_cid\" instead of \"cid\". "
         "A caller that shows or\nserves sites must leave them out.",
         "1. limit     (numeric, optional, default=50) Maximum records to return (0 = all).\n"
         "2. offset    (numeric, optional, default=0) Number of records to skip from the newest end.\n"},
        {"getzltsitestats", "getzltsitestats",
         "Aggregate statistics for the IPFS site reverse index: indexed owners,\nbuilt-through height, and per-variant counts. "
         "Envelope-wrapped.\nPrivate anchors (zltP) are counted in indexed_sites and, separately,\nin private_sites and variant_counts.zltP.",
         "      \"zltP\" : n                   (numeric) Private anchors.\n    }\n"},
    };
    for (const Case& c : cases) {
        const std::string help{Ok("help", Params(c.method), /*wire=*/true).GetStr()};
        EXPECT_TRUE(help.starts_with(c.summary + "\n\n" + c.description + "\n\n")) << help;
        EXPECT_NE(help.find(c.result), std::string::npos) << help;
    }
}
