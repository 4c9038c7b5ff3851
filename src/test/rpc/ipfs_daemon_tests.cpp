// The "ipfs" group's daemon commands over the real JSON-RPC server: against the test IPFS daemon
// (started once per process, behind its forwarder) for what a daemon really does, and against a
// scripted responder for the replies a daemon never sends and to see the exact request targets.
#include <rpc/ipfs.h>

#include <ipfsapi.h>
#include <ipfscid.h>
#include <ipfspin.h>
#include <ipfspintracker.h>
#include <rpc/register.h>
#include <rpc/server.h>
#include <scheduler.h>
#include <test/util/fake_kubo.h>
#include <test/util/rpc_server_fixture.h>
#include <test/util/test_ipfs_daemon.h>
#include <util/thread.h>
#include <validationinterface.h>
#include <zltsiteidx.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// A CIDv0 in its usual text form, 46 base58 characters starting with "Qm". It passes the CID
// check, so a test that uses it reaches the code behind that check.
constexpr const char* kCidV0{"QmYwAPJzv5CZsnA625s3Xf2nemtYgPpHdWEz79ojWnPbdG"};
// Written as Call() renders an error, the code, a colon and the message, so that a test can
// compare the whole string. -32603 is JSON-RPC's internal error code.
const std::string kNoEndpoint{"-32603: IPFS client not configured. Use -ipfsapi=<host>:<port>."};
const std::string kInvalidCid{"-8: Invalid IPFS CID."};

// The order matters: the group test compares this list with a contiguous run of the command table
// that starts at the first name here.
const std::vector<std::string> kDaemonCommands{"getipfsstatus", "verifyipfscontent", "pinipfscontent", "unpinipfscontent",
                                               "listipfspins", "repinzltsites", "ipfsfindproviders", "listipfspending"};

/** The test daemon, started on first use and kept until the process ends. */
const TestIPFSDaemon& SharedDaemon()
{
    // A function-local static is built at the first call, once, even when threads race for it.
    // Tests that skip before calling this function therefore do not start a daemon.
    static const TestIPFSDaemon daemon;
    return daemon;
}

/** A CIDv0 of its own for each (tag, number). */
Bytes NumberedCid(unsigned char tag, unsigned number)
{
    // 34 bytes are a two-byte multihash header plus a 32-byte digest. The digest bytes that are
    // not overwritten below stay at the filler value 0x77.
    Bytes cid(34, 0x77);
    // 0x12 means sha2-256 and 0x20 means a digest of 32 bytes. Without this header the bytes would
    // not be a CIDv0.
    cid[0] = 0x12;
    cid[1] = 0x20;
    cid[2] = tag;
    // The number goes in high byte first, so 40 becomes 00 28 and 300 becomes 01 2c. Only the low
    // 16 bits are kept: 65536 would give the same CID as 0.
    cid[3] = static_cast<unsigned char>(number >> 8);
    cid[4] = static_cast<unsigned char>(number);
    return cid;
}

/** A loopback port that nothing listens on any more. */
uint16_t ClosedPort()
{
    // The responder takes a real port and gives it up when it is destroyed at the return. The port
    // number is read before that, so the caller gets a port that was free a moment ago.
    const ScriptedHttpResponder gone{ScriptedHttpResponder::Reply("")};
    return gone.Port();
}

/** What a responder answers, per request path. */
FakeKubo::Answer Answer(int status, std::string body = "{}")
{
    return {FakeKubo::Action::REPLY, status, std::move(body)};
}

// Runs the "ipfs" commands on the fixture's server with a scheduler thread and validation signals
// of its own, which the pin service needs. The endpoint, the pin tracker and the site index are
// process-wide, so a test sets or opens those it uses, and TearDown drops the last two.
class IPFSDaemonRPCTest : public RPCServerFixture
{
protected:
    IPFSDaemonRPCTest() : RPCServerFixture{&RegisterIPFSRPCCommands, &IPFSRPCCommands}
    {
        // The constructor body runs after all members are built, so the thread finds a complete
        // scheduler. It runs tasks until TearDown calls stopAndJoin.
        scheduler.serviceThread = std::thread{[this] { util::TraceThread("scheduler", [this] { scheduler.runTasks(); }); }};
    }

    void TearDown() override
    {
        // The order is deliberate: the pin service stops while the scheduler thread can still run
        // its queued work, then the thread is joined, and only then are the listeners removed and
        // the base fixture taken down. The tracker and the index go last, when none of these can
        // still be using them.
        StopIPFSPinService(signals);
        scheduler.stopAndJoin();
        signals.UnregisterAllListeners();
        RPCServerFixture::TearDown();
        g_ipfs_pin_tracker.reset();
        CloseZltSiteIndexForTesting();
    }

    // The endpoint outlives the test that set it, so a test that needs one has to set its own
    // before its first daemon command.
    static void PointAt(uint16_t port) { SetIPFSApiEndpoint("127.0.0.1", port, 8000); }

    /** "code: message" of the call's error, or its result's JSON text; over HTTP. */
    std::string Call(const std::string& method, const std::string& params = "[]") const
    {
        // The reply carries both members, and a null "error" means success. An error with code -8
        // and message "Invalid IPFS CID." becomes "-8: Invalid IPFS CID.". A result is compared as
        // JSON text, so the tests also fix the order of its members.
        const UniValue reply{Wire(method, params)};
        const UniValue& error{reply["error"]};
        if (!error.IsNull()) return error["code"].Write() + ": " + error["message"].GetStr();
        return reply["result"].Write();
    }

    // Needs an open site index. ASSERT_TRUE returns from this helper only: a failed insert marks
    // the test as failed, but the calling test goes on.
    void AddSite(unsigned owner_number, const Bytes& cid, uint8_t variant)
    {
        uint160 owner;
        // Two bytes of the owner carry the number, so different numbers up to 65535 give different
        // owners. Each site then has a record of its own, and the equal heights and timestamps do
        // not make one compete with another.
        owner.begin()[0] = static_cast<unsigned char>(owner_number >> 8);
        owner.begin()[1] = static_cast<unsigned char>(owner_number);
        const CZltSiteRecord record{.owner = owner, .txid = uint256{}, .height = 1, .timestamp = 1, .cid = cid, .variant = variant, .pad_id = {}};
        ASSERT_TRUE(GetZltSiteDB()->PutIfNewer(owner, record));
    }

    void StartPinService(bool auto_pin_sites)
    {
        // Stopping first lets a test call this twice to change the auto-pin setting, as the test
        // against the daemon with public and private sites does.
        StopIPFSPinService(signals);
        StartIPFSPinService(signals, auto_pin_sites);
    }

    // Must be declared before signals, whose task runner is built on it. Members are destroyed in
    // reverse order, so the scheduler also outlives that runner.
    CScheduler scheduler;
    ValidationSignals signals{std::make_unique<SerialTaskRunner>(scheduler)};
};

/** Skips, or fails in CI, when the test daemon is not there; else points the node at it. */
#define USE_TEST_DAEMON()                                                                                 \
    do {                                                                                                  \
        if (TestIPFSDaemon::MaySkip()) GTEST_SKIP() << "test IPFS daemon not installed (test/ipfs/install.sh)"; \
        ASSERT_EQ(SharedDaemon().Failure(), "");                                                          \
        PointAt(SharedDaemon().Port());                                                                   \
    } while (false)

TEST(IPFSDaemonRPCGroup, EightCommandsStandTogetherInTheirOrder)
{
    std::vector<std::string> names;
    for (const CRPCCommand& command : IPFSRPCCommands()) {
        EXPECT_EQ(command.category, "ipfs");
        names.push_back(command.name);
    }
    // The eight commands have to form one unbroken run, but other commands of the group may stand
    // before or after it.
    const auto first{std::find(names.begin(), names.end(), kDaemonCommands.front())};
    ASSERT_NE(first, names.end());
    // Keeps the range built on the next line from running past the end of the table when fewer
    // than eight names follow the first one.
    ASSERT_GE(names.end() - first, static_cast<std::ptrdiff_t>(kDaemonCommands.size()));
    EXPECT_EQ(std::vector<std::string>(first, first + kDaemonCommands.size()), kDaemonCommands);
}

// The endpoint holder cannot be emptied once set, so this runs only in a process where no earlier
// test set it (ctest runs every test in a process of its own).
TEST_F(IPFSDaemonRPCTest, WithoutAnEndpointOnlyTheStatusAndThePendingListAnswer)
{
    if (GetIPFSApiEndpoint() != nullptr) GTEST_SKIP() << "an earlier test in this process set the endpoint";
    // Without an endpoint "connected" comes first in the object. With an endpoint, as the next
    // test shows, "host" and "port" come before it. The comparison is by text, so both orders are
    // fixed.
    EXPECT_EQ(Call("getipfsstatus"),
              R"({"connected":false,"host":"","port":0,"version":"","error":"IPFS client not configured. Use -ipfsapi=<host>:<port>."})");
    // Valid and invalid parameters must give the same endpoint error. That shows the endpoint is
    // checked before the arguments: "not a cid" does not yet lead to the invalid-CID error, nor
    // does the count 1.5 lead to a range error.
    const struct {
        std::string method;
        std::string valid;
        std::string invalid;
    } calls[]{
        {"verifyipfscontent", R"([")" + std::string{kCidV0} + R"("])", R"(["not a cid"])"},
        {"pinipfscontent", R"([")" + std::string{kCidV0} + R"("])", R"(["not a cid"])"},
        {"unpinipfscontent", R"([")" + std::string{kCidV0} + R"("])", R"(["not a cid"])"},
        {"listipfspins", "[]", R"(["a b"])"},
        {"ipfsfindproviders", R"([")" + std::string{kCidV0} + R"("])", R"(["not a cid", 1.5])"},
        {"repinzltsites", "[]", "[]"},
    };
    // With the index open, a missing index cannot be what makes repinzltsites fail, which leaves
    // the endpoint as the cause.
    OpenZltSiteIndex(NetDir());
    for (const auto& call : calls) {
        for (const std::string& params : {call.valid, call.invalid}) EXPECT_EQ(Call(call.method, params), kNoEndpoint) << call.method << params;
    }

    // The pending list is read from the node's own tracker and needs no daemon. It fails until the
    // tracker is opened, and an open but empty tracker gives an empty array.
    EXPECT_EQ(Call("listipfspending"), "-32603: IPFS pin tracker not initialised");
    OpenIPFSPinTracker(NetDir(), 10);
    EXPECT_EQ(Call("listipfspending"), "[]");
}

TEST_F(IPFSDaemonRPCTest, StatusShowsTheVersionTheTrimmedBodyOrTheFailure)
{
    const uint16_t closed{ClosedPort()};
    PointAt(closed);
    EXPECT_EQ(Call("getipfsstatus"), R"({"host":"127.0.0.1","port":)" + std::to_string(closed) +
                                         R"(,"connected":false,"version":"","error":"connect-timeout"})");

    FakeKubo kubo;
    PointAt(kubo.Port());
    const std::string head{R"({"host":"127.0.0.1","port":)" + std::to_string(kubo.Port()) + ","};
    // The version is the reply's "Version" if that is a string, else the body without its trailing
    // whitespace. "\tv1.2 \r\n \n" becomes "\tv1.2", with the leading tab kept, and {"Version":5}
    // is shown whole because 5 is no string. A blank body still counts as connected, with an empty
    // version, while status 500 makes the body irrelevant even if it holds a good version.
    const struct {
        FakeKubo::Answer answer;
        std::string rest;
    } cases[]{
        {Answer(200, R"({"Version":"0.18.1","Commit":""})"), R"("connected":true,"version":"0.18.1","error":""})"},
        {Answer(200, "v1.2\r\n"), R"("connected":true,"version":"v1.2","error":""})"},
        {Answer(200, "\tv1.2 \r\n \n"), R"("connected":true,"version":"\tv1.2","error":""})"},
        {Answer(200, "{\"Version\":5}\r\n"), R"("connected":true,"version":"{\"Version\":5}","error":""})"},
        {Answer(200, "{\"Other\":\"x\"} "), R"("connected":true,"version":"{\"Other\":\"x\"}","error":""})"},
        {Answer(200, " \r\n"), R"("connected":true,"version":"","error":""})"},
        {Answer(500, R"({"Version":"0.18.1"})"), R"("connected":false,"version":"","error":"http-500"})"},
    };
    for (const auto& test : cases) {
        kubo.SetRule([&](const std::string&) { return test.answer; });
        EXPECT_EQ(Call("getipfsstatus"), head + test.rest) << test.answer.body;
    }
    // Targets() collects the requests of all seven cases, so this shows that a status call asks
    // for nothing but the version.
    for (const std::string& target : kubo.Targets()) EXPECT_EQ(target, "/api/v0/version");
}

TEST_F(IPFSDaemonRPCTest, PinAndUnpinSendTheCidAsWrittenAndReportTheOutcome)
{
    FakeKubo kubo;
    PointAt(kubo.Port());
    // The four-byte head of a CIDv1: version 1, codec 0x70 (dag-pb), then the sha2-256 header 0x12
    // 0x20. With the 32 digest bytes added below, the length is 36.
    Bytes v1{0x01, 0x70, 0x12, 0x20};
    v1.resize(36, 0x42);
    std::string upper{CidBytesToText(v1)};
    // Base32 text is also valid in capitals, marked by the prefix "B" instead of "b". A node that
    // decoded the CID and wrote it out again would send lower case, so the capitals show that the
    // caller's spelling is what goes out. The unsigned char parameter matters because toupper is
    // undefined for negative values.
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    ASSERT_EQ(upper[0], 'B');
    const std::string params{"[\"" + upper + "\"]"};
    EXPECT_EQ(Call("pinipfscontent", params), R"({"cid":")" + upper + R"(","pinned":true,"error":""})");
    EXPECT_EQ(Call("unpinipfscontent", params), R"({"cid":")" + upper + R"(","unpinned":true,"error":""})");
    EXPECT_EQ(kubo.Targets(), (std::vector<std::string>{"/api/v0/pin/add?arg=" + upper, "/api/v0/pin/rm?arg=" + upper}));

    // A refusal by the daemon is reported inside a normal result, with the flag false and the
    // status in "error". It does not become a JSON-RPC error.
    kubo.SetRule([](const std::string&) { return FakeKubo::Error(); });
    EXPECT_EQ(Call("pinipfscontent", params), R"({"cid":")" + upper + R"(","pinned":false,"error":"http-500"})");
    EXPECT_EQ(Call("unpinipfscontent", params), R"({"cid":")" + upper + R"(","unpinned":false,"error":"http-500"})");

    for (const char* method : {"pinipfscontent", "unpinipfscontent"}) {
        // Too short a CID and one with a trailing space are both refused, so the text is not
        // trimmed first. For a number only the type error's code -3 is compared, not its wording.
        EXPECT_EQ(Call(method, R"(["Qm"])"), kInvalidCid);
        EXPECT_EQ(Call(method, "[\"" + std::string{kCidV0} + " \"]"), kInvalidCid);
        EXPECT_EQ(Call(method, "[5]").substr(0, 4), "-3: ");
    }
    // Two successes and two daemon failures make four requests. The refused parameters added none,
    // so validation comes before the daemon is asked.
    EXPECT_EQ(kubo.Targets().size(), 4U);
}

TEST_F(IPFSDaemonRPCTest, VerifyAsksForTheBlockThenForOneNamedProvider)
{
    FakeKubo kubo;
    PointAt(kubo.Port());
    const std::string named{R"({"Type":4,"Responses":[{"ID":"12D3KooWPeer","Addrs":[]}]})" "\n"};
    // A successful search whose stream names nobody: other kinds, empty lists, unusable IDs.
    const std::string nameless{R"({"Type":0,"Responses":null})" "\n" R"({"Type":4,"Responses":[]})" "\n"
                               R"({"Type":4,"Responses":[{"ID":7},{"ID":""},{"Addrs":[]}]})" "\n" "not json\n"};
    // "network" is true only if the search names at least one provider: a search that succeeds
    // without a usable ID counts as "no provider found". Both outcomes share one "error" string,
    // the local part first. The "; " after a local failure is there even when the network part is
    // empty.
    const struct {
        FakeKubo::Answer stat;
        FakeKubo::Answer search;
        std::string expected; // the members after "cid"
    } cases[]{
        {Answer(200), Answer(200, named), R"("local":true,"network":true,"error":"")"},
        {Answer(200), Answer(500), R"("local":true,"network":false,"error":"network: http-500")"},
        {Answer(500), Answer(200, named), R"("local":false,"network":true,"error":"local: http-500; ")"},
        {Answer(500), Answer(500), R"("local":false,"network":false,"error":"local: http-500; network: http-500")"},
        {Answer(200), Answer(200, nameless), R"("local":true,"network":false,"error":"network: no provider found")"},
        {Answer(200), Answer(200, ""), R"("local":true,"network":false,"error":"network: no provider found")"},
        {Answer(500), Answer(200, nameless), R"("local":false,"network":false,"error":"local: http-500; network: no provider found")"},
    };
    // Targets() keeps growing over the loop, so this is the index of the current case's first
    // request. The third case, for example, finds its two requests at 4 and 5.
    size_t requests{0};
    for (const auto& test : cases) {
        // Answers depend on the path, because each verify call sends two different requests and
        // the cases set the two outcomes separately.
        kubo.SetRule([&](const std::string& target) { return target.starts_with("/api/v0/block/stat") ? test.stat : test.search; });
        EXPECT_EQ(Call("verifyipfscontent", "[\"" + std::string{kCidV0} + "\"]"), R"({"cid":")" + std::string{kCidV0} + "\"," + test.expected + "}")
            << test.search.body;
        const std::vector<std::string> targets{kubo.Targets()};
        // Two requests in each case, also when the block lookup fails: a local failure does not
        // cut the provider search short. This has to be an ASSERT because the lines below index
        // into the list.
        ASSERT_EQ(targets.size(), requests + 2);
        EXPECT_EQ(targets[requests], "/api/v0/block/stat?arg=" + std::string{kCidV0});
        EXPECT_EQ(targets[requests + 1], "/api/v0/routing/findprovs?arg=" + std::string{kCidV0} + "&num-providers=1");
        requests += 2;
    }
    EXPECT_EQ(Call("verifyipfscontent", R"(["bafy"])"), kInvalidCid);
    EXPECT_EQ(kubo.Targets().size(), requests);
}

TEST_F(IPFSDaemonRPCTest, ListipfspinsPassesTheTypeAndWalksTheKeysInBodyOrder)
{
    FakeKubo kubo{[](const std::string&) { return FakeKubo::Ok(R"({"Keys":{}})"); }};
    PointAt(kubo.Port());
    // A missing and a null type both mean "recursive", and other text is passed on without a check
    // against known types. In the last one \n is a JSON escape, so the server sees a real newline
    // and sends it as %0A, next to %20 for the space and %26 for the ampersand.
    for (const char* params : {"[]", "[null]", R"(["all"])", R"(["a b&c\n"])"}) Call("listipfspins", params);
    EXPECT_EQ(kubo.Targets(), (std::vector<std::string>{"/api/v0/pin/ls?type=recursive", "/api/v0/pin/ls?type=recursive",
                                                        "/api/v0/pin/ls?type=all", "/api/v0/pin/ls?type=a%20b%26c%0A"}));

    // "ok" tells whether the request succeeded, so it stays true for a body that cannot be used.
    // Here and for a failed request "error" stands before "count", while in a good listing it
    // comes last.
    const std::string unreadable{R"({"ok":true,"error":"could not parse pin/ls JSON","count":0,"pins":[]})"};
    // A "Keys" member that is present but null or an array gives an empty list, while a missing
    // "Keys", broken JSON or a body that is no object gives the parse error. When "Keys" appears
    // twice the first one counts. An entry without "Type" has the type "", but a "Type" that is a
    // number or null fails the whole call with code -3.
    const struct {
        FakeKubo::Answer answer;
        std::string expected;
    } cases[]{
        {Answer(200, R"({"Keys":{}})"), R"({"ok":true,"count":0,"pins":[],"error":""})"},
        {Answer(200, R"({"Keys":{"bafyb":{"Type":"recursive"},"Qma":{}}})"),
         R"({"ok":true,"count":2,"pins":[{"cid":"bafyb","type":"recursive"},{"cid":"Qma","type":""}],"error":""})"},
        // Names are not checked as CIDs, a repeated one stays, and a non-object value has no type.
        {Answer(200, R"({"Keys":{"x":{"Type":"direct"},"x":{"Type":"indirect"},"y":5},"Keys":null})"),
         R"({"ok":true,"count":3,"pins":[{"cid":"x","type":"direct"},{"cid":"x","type":"indirect"},{"cid":"y","type":""}],"error":""})"},
        {Answer(200, R"({"Keys":null})"), R"({"ok":true,"count":0,"pins":[],"error":""})"},
        {Answer(200, R"({"Keys":["bafyb"]})"), R"({"ok":true,"count":0,"pins":[],"error":""})"},
        {Answer(200, R"(["bafyb"])"), unreadable},
        {Answer(200, R"({"Pins":{}})"), unreadable},
        {Answer(200, R"({"Keys":{})"), unreadable},
        {Answer(200, ""), unreadable},
        {Answer(200, R"({"Keys":{"x":{"Type":5}}})"), "-3: JSON value of type number is not of expected type string"},
        {Answer(200, R"({"Keys":{"x":{"Type":null}}})"), "-3: JSON value of type null is not of expected type string"},
        {Answer(500, R"({"Keys":{"x":{}}})"), R"({"ok":false,"error":"http-500","count":0,"pins":[]})"},
    };
    for (const auto& test : cases) {
        kubo.SetRule([&](const std::string&) { return test.answer; });
        EXPECT_EQ(Call("listipfspins"), test.expected) << test.answer.body;
    }
    EXPECT_EQ(Call("listipfspins", "[5]").substr(0, 4), "-3: ");
}

TEST_F(IPFSDaemonRPCTest, FindprovidersSendsTheCountAndListsDistinctNamedPeers)
{
    FakeKubo kubo;
    PointAt(kubo.Port());
    const std::string cid{kCidV0};
    const std::string prefix{"/api/v0/routing/findprovs?arg=" + cid + "&num-providers="};
    // count_param is pasted after the CID in the parameter array. Without a count, or with null, 5
    // is sent. Zero, negative numbers and both ends of the 32-bit range go out unchanged, with no
    // clamping.
    const struct {
        std::string count_param;
        std::string sent;
    } counts[]{{"", "5"}, {", null", "5"}, {", 0", "0"}, {", -3", "-3"}, {", 2147483647", "2147483647"}, {", -2147483648", "-2147483648"}};
    for (const auto& test : counts) Call("ipfsfindproviders", "[\"" + cid + "\"" + test.count_param + "]");
    std::vector<std::string> expected_targets;
    for (const auto& test : counts) expected_targets.push_back(prefix + test.sent);
    EXPECT_EQ(kubo.Targets(), expected_targets);

    // These are JSON numbers that do not convert to a 32-bit integer: a fraction, one above the
    // maximum, one below the minimum, and exponent notation, which is refused even though 1e3 is a
    // whole number.
    for (const char* count : {"1.5", "2147483648", "-2147483649", "1e3"}) {
        EXPECT_EQ(Call("ipfsfindproviders", "[\"" + cid + "\", " + count + "]"), "-1: JSON integer out of range") << count;
    }
    EXPECT_EQ(Call("ipfsfindproviders", R"(["Qm", 1])"), kInvalidCid);
    // A count given as a string is a type error, code -3, and not a range error.
    EXPECT_EQ(Call("ipfsfindproviders", "[\"" + cid + "\", \"5\"]").substr(0, 4), "-3: ");
    // The total is still that of the six valid counts, so none of the refused calls reached the
    // daemon.
    EXPECT_EQ(kubo.Targets().size(), expected_targets.size());

    // Peer "QmbPeer" in three messages, "QmBPeer" once; 'B' sorts before 'b'.
    const std::string stream{R"({"Type":4,"Responses":[{"ID":"QmbPeer","Addrs":[]}]})" "\n"
                             "garbage{\n"
                             "\n"
                             R"({"Type":1,"Extra":"QmXPeer"})" "\n"
                             R"({"Type":4,"Responses":[{"ID":5},{"ID":""},"QmYPeer",{"ID":"QmbPeer"}]})" "\r\n"
                             R"({"Type":4,"Responses":[{"ID":"QmBPeer"}]})" "\r\n"
                             R"({"Type":4,"Responses":{"ID":"QmZPeer"}})" "\n"
                             R"({"Type":4,"Responses":[{"ID":"QmbPeer"}]})"};
    // Only string IDs in objects inside a "Responses" array count. That leaves out QmXPeer (in
    // "Extra"), QmYPeer (a bare string in the array) and QmZPeer (its "Responses" is an object).
    // Bad and blank lines are skipped, CRLF endings are accepted, and so is a last line without a
    // newline. After a failed request the body's peers are not listed, though the same stream is
    // sent.
    const struct {
        FakeKubo::Answer answer;
        std::string expected; // the members after "cid"
    } cases[]{
        {Answer(200, stream), R"("count":2,"providers":["QmBPeer","QmbPeer"],"error":"")"},
        {Answer(200, "not json\n{}\n"), R"("count":0,"providers":[],"error":"")"},
        {Answer(500, stream), R"("error":"http-500","count":0,"providers":[])"},
    };
    for (const auto& test : cases) {
        kubo.SetRule([&](const std::string&) { return test.answer; });
        const std::string ok{test.answer.status == 200 ? "true" : "false"};
        EXPECT_EQ(Call("ipfsfindproviders", "[\"" + cid + "\"]"), R"({"ok":)" + ok + R"(,"cid":")" + cid + "\"," + test.expected + "}");
    }
}

TEST_F(IPFSDaemonRPCTest, ListipfspendingShowsTheTrackerInKeyOrder)
{
    OpenIPFSPinTracker(NetDir(), 10);
    EXPECT_EQ(Call("listipfspending"), "[]");

    // Stored first byte 01 but last byte ff: first in key order, last in display order.
    uint256 early;
    early.begin()[0] = 0x01;
    early.begin()[31] = 0xff;
    uint256 late;
    late.begin()[0] = 0x02;
    // The two IDs differ around the sign bit. Compared as unsigned bytes 0x7f comes before 0x80; a
    // comparison of signed bytes would turn them round.
    const otp::PadID larger{0x80, 0, 0, 0, 0, 0, 0, 1};
    const otp::PadID smaller{0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    // The entries are registered in the reverse of the expected output, so the order cannot come
    // from insertion. The two entries under the larger pad ID are ordered by txid: ab02 is listed
    // before ab01 because its txid is the earlier one. Kind 0 shows as zlt2, while 1 and 7 both
    // show as zlt3, and the negative height and time are printed as they are.
    ASSERT_TRUE(GetIPFSPinTracker()->RegisterPending({larger, Bytes{0xab, 0x01}, 1, late, 120, 1'700'000'002}));
    ASSERT_TRUE(GetIPFSPinTracker()->RegisterPending({larger, Bytes{0xab, 0x02}, 0, early, 110, 1'700'000'001}));
    ASSERT_TRUE(GetIPFSPinTracker()->RegisterPending({smaller, Bytes(34, 0x5c), 7, late, -1, -5}));
    std::string hex_5c;
    for (int i = 0; i < 34; ++i) hex_5c += "5c";
    EXPECT_EQ(Call("listipfspending"),
              "["
              R"({"pad_id":"7fffffffffffffff","encrypted_cid":")" + hex_5c + R"(","source_kind":"zlt3","source_txid":")" + late.ToHex() +
                  R"(","first_seen_height":-1,"first_seen_at":-5},)"
                  R"({"pad_id":"8000000000000001","encrypted_cid":"ab02","source_kind":"zlt2","source_txid":")" + early.ToHex() +
                  R"(","first_seen_height":110,"first_seen_at":1700000001},)"
                  R"({"pad_id":"8000000000000001","encrypted_cid":"ab01","source_kind":"zlt3","source_txid":")" + late.ToHex() +
                  R"(","first_seen_height":120,"first_seen_at":1700000002}])");
    // Confirms that the test data does what it is meant to: the byte stored last is displayed
    // first, so sorting by displayed text would have put this txid after the other.
    EXPECT_EQ(early.ToHex().substr(0, 2), "ff");
}

/** The recursive pins of the daemon the node points at, by listipfspins. */
std::set<std::string> RecursivePins(const UniValue& listing)
{
    // A wrong type is recorded with EXPECT, which lets the loop go on. ASSERT is not possible
    // here, since it returns without a value and this function returns a set.
    std::set<std::string> cids;
    for (const UniValue& pin : listing["pins"].GetValues()) {
        EXPECT_EQ(pin["type"].GetStr(), "recursive");
        cids.insert(pin["cid"].GetStr());
    }
    return cids;
}

TEST_F(IPFSDaemonRPCTest, StatusPinsAndListingAgainstTheTestDaemon)
{
    USE_TEST_DAEMON();
    const UniValue status{Ok("getipfsstatus", "[]", /*wire=*/true)};
    EXPECT_EQ(status.GetKeys(), (std::vector<std::string>{"host", "port", "connected", "version", "error"}));
    EXPECT_EQ(status["host"].GetStr(), "127.0.0.1");
    EXPECT_EQ(status["port"].GetInt<int>(), SharedDaemon().Port());
    EXPECT_TRUE(status["connected"].IsTrue());
    // The expected version is read from the daemon directly, so the test does not depend on which
    // release is installed.
    const IPFSApiResult version{IPFSVersion(*GetIPFSApiEndpoint())};
    UniValue reply;
    ASSERT_TRUE(reply.Read(version.body));
    EXPECT_EQ(status["version"].GetStr(), reply["Version"].GetStr());
    EXPECT_FALSE(status["version"].GetStr().empty());
    EXPECT_EQ(status["error"].GetStr(), "");

    // Added without a pin, so that the pin seen later can only come from pinipfscontent. The check
    // of the listing before the call confirms this starting point.
    const auto cid{SharedDaemon().AddContent("pinned and unpinned by RPC\n", /*pin=*/false)};
    ASSERT_TRUE(cid && cid->starts_with("b"));
    const std::string params{"[\"" + *cid + "\"]"};
    const UniValue before{Ok("listipfspins", "[]", /*wire=*/true)};
    EXPECT_FALSE(RecursivePins(before).contains(*cid));

    EXPECT_EQ(Call("pinipfscontent", params), R"({"cid":")" + *cid + R"(","pinned":true,"error":""})");
    // The default, null and the explicit "recursive" have to give equivalent listings, each with
    // "count" equal to the number of pins listed.
    for (const char* type : {"[]", "[null]", R"(["recursive"])"}) {
        const UniValue listing{Ok("listipfspins", type, /*wire=*/true)};
        EXPECT_EQ(listing.GetKeys(), (std::vector<std::string>{"ok", "count", "pins", "error"}));
        EXPECT_TRUE(listing["ok"].IsTrue());
        EXPECT_EQ(listing["count"].GetInt<size_t>(), listing["pins"].Size());
        EXPECT_EQ(listing["error"].GetStr(), "");
        EXPECT_TRUE(RecursivePins(listing).contains(*cid)) << type;
    }
    // RecursivePins cannot be used for this listing, because "all" may also return pins of other
    // types and the helper expects only recursive ones.
    const UniValue all{Ok("listipfspins", R"(["all"])")};
    bool listed_in_all{false};
    for (const UniValue& pin : all["pins"].GetValues()) listed_in_all |= pin["cid"].GetStr() == *cid;
    EXPECT_TRUE(listed_in_all) << all.Write();

    EXPECT_EQ(Call("unpinipfscontent", params), R"({"cid":")" + *cid + R"(","unpinned":true,"error":""})");
    EXPECT_FALSE(RecursivePins(Ok("listipfspins", "[]")).contains(*cid));
    // The pin is already gone, and the daemon answers the second removal with an error. The
    // command passes that on and does not treat it as success.
    EXPECT_EQ(Call("unpinipfscontent", params), R"({"cid":")" + *cid + R"(","unpinned":false,"error":"http-500"})");
    // A type the daemon refuses is its failure, not ours.
    const std::string refused{Call("listipfspins", R"(["no such type"])")};
    // Only the class of the status is compared, any code that starts with 4, so the exact code is
    // left to the daemon.
    EXPECT_TRUE(refused.starts_with(R"({"ok":false,"error":"http-4)") && refused.ends_with(R"(","count":0,"pins":[]})")) << refused;
}

TEST_F(IPFSDaemonRPCTest, VerifyAndFindprovidersAgainstTheTestDaemon)
{
    USE_TEST_DAEMON();
    // The daemon's own peer ID differs between installations, so it is asked for here and used as
    // the expected provider below.
    const IPFSApiResult identity{IPFSApiPost(*GetIPFSApiEndpoint(), "/api/v0/id")};
    UniValue id;
    ASSERT_TRUE(identity.ok && id.Read(identity.body)) << identity.error;
    const std::string peer{id["ID"].GetStr()};
    const auto cid{SharedDaemon().AddContent("looked for by RPC\n")};
    ASSERT_TRUE(cid);
    const std::string params{"[\"" + *cid + "\"]"};

    // The offline daemon knows itself as the one provider of what it holds.
    EXPECT_EQ(Call("verifyipfscontent", params), R"({"cid":")" + *cid + R"(","local":true,"network":true,"error":""})");
    EXPECT_EQ(Call("ipfsfindproviders", params), R"({"ok":true,"cid":")" + *cid + R"(","count":1,"providers":[")" + peer + R"("],"error":""})");
    // With a single provider to find, a limit of 1 and the default limit of 5 must give the same
    // reply.
    EXPECT_EQ(Call("ipfsfindproviders", "[\"" + *cid + "\", 1]"), Call("ipfsfindproviders", params));
}

TEST_F(IPFSDaemonRPCTest, RepinzltsitesPinsPublicSitesOnTheTestDaemon)
{
    USE_TEST_DAEMON();
    OpenZltSiteIndex(NetDir());
    std::vector<std::string> cids;
    // The daemon holds all four contents, and none is pinned. A site that stays unpinned below was
    // therefore left out by the node, not by a daemon that lacked the content.
    for (const char* content : {"public site one\n", "public site two\n", "private site\n", "encrypted site\n"}) {
        const auto cid{SharedDaemon().AddContent(content, /*pin=*/false)};
        ASSERT_TRUE(cid);
        cids.push_back(*cid);
    }
    AddSite(1, ParseCidText(cids[0])->bytes, ZLT_SITE_PUBLIC);
    AddSite(2, ParseCidText(cids[1])->bytes, ZLT_SITE_PUBLIC);
    AddSite(3, ParseCidText(cids[2])->bytes, ZLT_SITE_PRIVATE);
    // The plain CID bytes under an encrypted kind: pinnable, if they were ever asked for.
    AddSite(4, ParseCidText(cids[3])->bytes, ZLT_SITE_TX_ENCRYPTED);
    StartPinService(/*auto_pin_sites=*/true);

    // Only the two public sites are requested. The listing that follows checks the daemon's real
    // state and not just the counts in the reply.
    EXPECT_EQ(Call("repinzltsites"), R"({"requested":2,"pinned":2,"given_up":[]})");
    const std::set<std::string> pinned{RecursivePins(Ok("listipfspins", "[]"))};
    EXPECT_TRUE(pinned.contains(cids[0]));
    EXPECT_TRUE(pinned.contains(cids[1]));
    EXPECT_FALSE(pinned.contains(cids[2]));
    EXPECT_FALSE(pinned.contains(cids[3]));
    // Both public sites are pinned by now, so a second call has nothing to request.
    EXPECT_EQ(Call("repinzltsites"), R"({"requested":0,"pinned":0,"given_up":[]})");

    StartPinService(/*auto_pin_sites=*/false);
    // Takes away a pin that auto-pinning would have restored. Without this step the zero below
    // would prove nothing, since both sites would still be pinned. It is an ASSERT for that
    // reason.
    ASSERT_EQ(Call("unpinipfscontent", "[\"" + cids[0] + "\"]"), R"({"cid":")" + cids[0] + R"(","unpinned":true,"error":""})");
    EXPECT_EQ(Call("repinzltsites"), R"({"requested":0,"pinned":0,"given_up":[]})");
    EXPECT_FALSE(RecursivePins(Ok("listipfspins", "[]")).contains(cids[0]));
}

TEST_F(IPFSDaemonRPCTest, RepinzltsitesSpendsSixteenRequestsAndContinuesNextCall)
{
    FakeKubo kubo;
    PointAt(kubo.Port());
    OpenZltSiteIndex(NetDir());
    // 40 is more than two calls can handle: 16 and 16 leave 8 over, so both calls run into the
    // limit.
    for (unsigned n = 1; n <= 40; ++n) AddSite(n, NumberedCid(0x01, n), ZLT_SITE_PUBLIC);
    StartPinService(/*auto_pin_sites=*/true);

    EXPECT_EQ(Call("repinzltsites"), R"({"requested":16,"pinned":16,"given_up":[]})");
    EXPECT_EQ(kubo.PinnedArgs().size(), 16U);
    EXPECT_EQ(Call("repinzltsites"), R"({"requested":16,"pinned":16,"given_up":[]})");
    const std::vector<std::string> args{kubo.PinnedArgs()};
    // 32 different CIDs after two calls mean that the second call went on to new sites and did not
    // repeat the first 16.
    EXPECT_EQ(std::set<std::string>(args.begin(), args.end()).size(), 32U);
    // Each call sends one pin listing and 16 pin requests, so two calls make 2 * 17 = 34. The
    // listing is not counted in "requested".
    EXPECT_EQ(kubo.Targets().size(), 34U);
}

TEST_F(IPFSDaemonRPCTest, RepinzltsitesReportsGivenUpCidsAndTriesThemAgain)
{
    // Only pin requests fail. The listing still succeeds, so each round gets as far as trying to
    // pin.
    FakeKubo kubo{[](const std::string& target) { return target.starts_with(FakeKubo::PIN_ADD) ? FakeKubo::Error() : FakeKubo::Ok(); }};
    PointAt(kubo.Port());
    OpenZltSiteIndex(NetDir());
    std::vector<std::string> cids;
    for (unsigned n = 1; n <= 2; ++n) {
        AddSite(n, NumberedCid(0x02, n), ZLT_SITE_PUBLIC);
        cids.push_back(CidBytesToText(NumberedCid(0x02, n)));
    }
    // The reply lists given-up CIDs in text order, so the expected ones have to be sorted the same
    // way.
    std::sort(cids.begin(), cids.end());
    StartPinService(/*auto_pin_sites=*/true);
    // Each of the three rounds tries both CIDs and fails. After the third failure a CID is given
    // up, which is why the fourth round requests nothing.
    for (int round = 0; round < 3; ++round) EXPECT_EQ(RepinIndexedSites(SITE_REPIN_REQUESTS_PER_ROUND, false).requested, 2);
    EXPECT_EQ(RepinIndexedSites(SITE_REPIN_REQUESTS_PER_ROUND, false).requested, 0);

    // No daemon to reach: nothing is requested, yet the given-up CIDs are reported and reset.
    PointAt(ClosedPort());
    EXPECT_EQ(Call("repinzltsites"), R"({"requested":0,"pinned":0,"given_up":[")" + cids[0] + R"(",")" + cids[1] + R"("]})");
    PointAt(ClosedPort());
    // The previous call reported the two CIDs and also cleared their given-up state, so there is
    // nothing left to report.
    EXPECT_EQ(Call("repinzltsites"), R"({"requested":0,"pinned":0,"given_up":[]})");

    kubo.SetRule([](const std::string&) { return FakeKubo::Ok(); });
    PointAt(kubo.Port());
    // The earlier report reset the failure counts, so both CIDs are requested again, and this time
    // the daemon accepts them.
    EXPECT_EQ(Call("repinzltsites"), R"({"requested":2,"pinned":2,"given_up":[]})");
    const std::vector<std::string> args{kubo.PinnedArgs()};
    // Three failed rounds of two make 6 pin requests, and this last call adds 2. The calls without
    // a reachable daemon added none. The ASSERT also guards the step back from the end below.
    ASSERT_EQ(args.size(), 8U);
    // Compared as sets because the order in which the two are requested is not part of the rule.
    EXPECT_EQ(std::set<std::string>(args.end() - 2, args.end()), std::set<std::string>(cids.begin(), cids.end()));
}

TEST_F(IPFSDaemonRPCTest, RepinzltsitesWaitsForTheRoundInProgress)
{
    // Hold keeps a pin request unanswered until Release, which freezes a round in the middle while
    // it holds the lock.
    FakeKubo kubo{[](const std::string& target) { return target.starts_with(FakeKubo::PIN_ADD) ? FakeKubo::Hold() : FakeKubo::Ok(); }};
    PointAt(kubo.Port());
    OpenZltSiteIndex(NetDir());
    AddSite(1, NumberedCid(0x03, 1), ZLT_SITE_PUBLIC);
    StartPinService(/*auto_pin_sites=*/true);
    EnqueueSiteRepinRound();
    // The first request is the round's listing and the second its held pin request. Once both have
    // arrived the round is surely in progress, so the call below cannot get in before it.
    ASSERT_TRUE(kubo.WaitForRequests(2));

    // Runs on a thread of its own, because the call blocks until the round ends and this thread
    // has to release it.
    std::future<std::string> call{std::async(std::launch::async, [this] { return Call("repinzltsites"); })};
    // Room for the call to send its own listing, which it must not do while the round holds the lock.
    std::this_thread::sleep_for(std::chrono::milliseconds{300});
    // A wait of zero only asks whether the call has finished. Together with the unchanged request
    // count it shows that the call is waiting and has sent nothing.
    EXPECT_EQ(call.wait_for(std::chrono::seconds{0}), std::future_status::timeout);
    EXPECT_EQ(kubo.Targets().size(), 2U);

    // The rule changes before the release. In the other order the call's own pin request could
    // still meet the old rule and be held as well.
    kubo.SetRule([](const std::string&) { return FakeKubo::Ok(); });
    kubo.Release();
    EXPECT_EQ(call.get(), R"({"requested":1,"pinned":1,"given_up":[]})");
    // At no time were two requests open together, so the round and the call did not overlap.
    EXPECT_EQ(kubo.MostOpenAtOnce(), 1U);
    const std::vector<std::string> targets{kubo.Targets()};
    // Two requests from the round and two from the call. The third is the call's own listing: it
    // asks for the pins afresh after its wait and does not reuse what the round saw.
    ASSERT_EQ(targets.size(), 4U);
    EXPECT_TRUE(targets[2].starts_with("/api/v0/pin/ls?type=recursive"));
}

TEST_F(IPFSDaemonRPCTest, HelpTextsAreTheDocumentedOnes)
{
    // Only this phrase is checked for repinzltsites. Its number has to agree with the three
    // failing rounds in the test of given-up CIDs, so a change to the limit touches both.
    EXPECT_NE(Ok("help", R"(["repinzltsites"])", /*wire=*/true).GetStr().find("after 3 failed attempts"), std::string::npos);
    // The whole text is compared byte for byte, with its column spacing, the non-ASCII dash and
    // the port in the curl example. Any change to the command's help or to the shared help
    // formatting shows up here.
    EXPECT_EQ(Ok("help", R"(["ipfsfindproviders"])", /*wire=*/true).GetStr(),
              "ipfsfindproviders \"cid\" ( num_providers )\n"
              "\n"
              "Query the IPFS DHT for peers that provide a given CID.\n"
              "Slow — may take several seconds. Requires -ipfsapi.\n"
              "\n"
              "Arguments:\n"
              "1. cid              (string, required) The IPFS CID to look up.\n"
              "2. num_providers    (numeric, optional, default=5) Maximum number of providers to wait for (kubo may return fewer).\n"
              "\n"
              "Result:\n"
              "{                       (json object)\n"
              "  \"ok\" : true|false,    (boolean) True if the DHT query completed\n"
              "  \"cid\" : \"str\",        (string) The CID that was queried\n"
              "  \"count\" : n,          (numeric) Number of distinct provider peer IDs returned\n"
              "  \"providers\" : [       (json array)\n"
              "    \"str\",              (string) libp2p peer ID of a provider\n"
              "    ...\n"
              "  ],\n"
              "  \"error\" : \"str\"       (string) Error detail on failure\n"
              "}\n"
              "\n"
              "Examples:\n"
              "> zeltar-cli ipfsfindproviders \"QmYwAPJzv5CZsnA625s3Xf2nemtYgPpHdWEz79ojWnPbdG\"\n"
              "> zeltar-cli ipfsfindproviders \"QmYwAPJzv5CZsnA625s3Xf2nemtYgPpHdWEz79ojWnPbdG\" 10\n"
              "> curl --user myusername --data-binary '{\"jsonrpc\": \"2.0\", \"id\": \"curltest\", \"method\": \"ipfsfindproviders\", "
              "\"params\": [\"QmYwAPJzv5CZsnA625s3Xf2nemtYgPpHdWEz79ojWnPbdG\", 10]}' -H 'content-type: application/json' "
              "http://127.0.0.1:1617/\n");
}

} // namespace
