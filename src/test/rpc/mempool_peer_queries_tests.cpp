// getorphantxs, getprivatebroadcastinfo and abortprivatebroadcast: their answers without a peer
// manager, their argument checks, and their renderings over a peer manager that answers from a real
// orphan pool and a real private-broadcast queue.
#include <rpc/mempool_peer_queries.h>

#include <core_io.h>
#include <interfaces/chain.h>
#include <netaddress.h>
#include <netbase.h>
#include <node/txorphanage.h>
#include <policy/virtual_size.h>
#include <private_broadcast.h>
#include <test/rpc/mempool_rpc_call.h>
#include <test/util/lent_node_context.h>
#include <univalue.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

// Both constants hold the "code: message" text that MempoolMethodFailure returns, so a change of
// either the error code or the wording fails the comparisons.
constexpr const char* NO_PEERMAN{"-31: Error: Peer-to-peer functionality missing or disabled"};
constexpr const char* NOT_QUEUED{"-5: Transaction not in private broadcast queue. Check getprivatebroadcastinfo."};

/** Answers the three queries from a real orphan pool and a real queue, aborting as the peer manager does. */
class PoolBackedPeerManager : public RecordingPeerManager
{
public:
    // Tests fill the pool directly and read it back through the same object the RPC asks, so
    // expected values can be taken from a snapshot instead of an assumed order.
    std::unique_ptr<node::TxOrphanage> orphanage{node::CreateTxOrphanage()};
    PrivateBroadcast queue;
    /** When set, the listing answers these records instead of the queue's. */
    std::optional<std::vector<PrivateBroadcast::TxBroadcastInfo>> listing;

    std::vector<node::OrphanListEntry> GetOrphanTransactions() override { return orphanage->GetOrphanTransactions(); }
    std::vector<PrivateBroadcast::TxBroadcastInfo> GetPrivateBroadcastInfo() const override
    {
        // The choice depends on whether the optional is set, not on its contents, so an empty
        // vector placed in it would also hide the queue. Aborts ignore this override and still
        // work on the queue.
        return listing ? *listing : queue.GetBroadcastInfo();
    }
    // The id may be a txid or a wtxid, and the loop goes on after a match. A txid shared by two
    // queued witnesses therefore returns two transactions, while one of their wtxids returns one.
    // An empty result is what the RPC turns into the -5 answer held in NOT_QUEUED.
    std::vector<CTransactionRef> AbortPrivateBroadcast(const uint256& id) override
    {
        std::vector<CTransactionRef> removed;
        for (const PrivateBroadcast::TxBroadcastInfo& info : queue.GetBroadcastInfo()) {
            // The two hash types are compared as plain uint256 because the caller does not say
            // which kind of id it passed. Without a witness both ids are equal, and the joint
            // condition still handles such a transaction once.
            if (info.tx->GetHash().ToUint256() != id && info.tx->GetWitnessHash().ToUint256() != id) continue;
            // A transaction is reported as removed only when the queue confirms the removal.
            if (queue.Remove(info.tx)) removed.push_back(info.tx);
        }
        return removed;
    }
};

/** A one-input one-output transaction; a non-empty witness gives another wtxid under the same txid. */
CTransactionRef MakeTx(uint8_t seed, std::vector<std::vector<unsigned char>> witness = {})
{
    // The seed becomes one byte of the spent txid, so different seeds give different inputs and
    // hence different txids, while equal seeds give the same txid on each call.
    uint256 parent;
    parent.data()[0] = seed;
    CMutableTransaction mtx;
    mtx.vin.emplace_back(COutPoint{Txid::FromUint256(parent), 0});
    // The txid does not cover the witness. The default empty stack leaves the txid and wtxid
    // equal, which the tests use for their transactions without witness data.
    mtx.vin[0].scriptWitness.stack = std::move(witness);
    mtx.vout.emplace_back(1000, CScript() << OP_TRUE);
    return MakeTransactionRef(std::move(mtx));
}

// Nothing is escaped, so the text must hold no quote or backslash. The callers pass 64-character
// ids.
std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// Joins the RPC to the pool-backed peer manager. The members' order matters: ctx keeps a pointer
// to peers, and being declared later it is destroyed first, so the pointer does not outlive its
// target.
class PeerQueriesTest : public ::testing::Test
{
protected:
    PoolBackedPeerManager peers;
    LentNodeContext ctx;

    PeerQueriesTest() { ctx.Peerman(&peers); }
    // Mock time is global to the process. Setting it to zero brings back the real clock, so a test
    // that froze time does not affect the ones after it.
    ~PeerQueriesTest() override { SetMockTime(std::chrono::seconds{0}); }

    // A failing call throws its error object out of Run, so tests that expect an error use Fails,
    // which gives the same failure as text.
    UniValue Run(const std::string& method, const std::string& params) { return CallMempoolMethod(method, params, &ctx.node); }
    std::string Fails(const std::string& method, const std::string& params) { return MempoolMethodFailure(method, params, &ctx.node); }
    // Names come back in the order they are stored, so comparing them with a vector checks the
    // order of the members as well as their presence.
    std::vector<std::string> Keys(const UniValue& object) { return object.GetKeys(); }
};

// Shows which check comes first when no peer manager is there. The orphan query gives -31 even for
// verbosity 5 or true, whereas the abort query reports a malformed id before it looks for the peer
// manager.
TEST(PeerQueriesWithoutPeerManager, AnswerMinusThirtyOneOnceTheIdIsWellFormed)
{
    // A node context exists here but no peer manager has been lent to it. That differs from the
    // empty context at the end of the test, which fails earlier with its own error.
    LentNodeContext no_peers;
    const std::string well_formed(64, 'a');
    // The length is right and only the digits are wrong, so this id passes the length check and
    // reaches the hexadecimal one.
    const std::string not_hex(64, 'g');
    const struct {
        const char* method;
        std::string params;
        std::string expected;
    } cases[]{
        // The peer manager is fetched before the verbosity is read, so even a bad one answers -31.
        {"getorphantxs", "[]", NO_PEERMAN},
        {"getorphantxs", "[0]", NO_PEERMAN},
        {"getorphantxs", "[1]", NO_PEERMAN},
        {"getorphantxs", "[2]", NO_PEERMAN},
        {"getorphantxs", "[5]", NO_PEERMAN},
        {"getorphantxs", "[true]", NO_PEERMAN},
        {"getprivatebroadcastinfo", "[]", NO_PEERMAN},
        {"abortprivatebroadcast", "[" + Quoted(well_formed) + "]", NO_PEERMAN},
        {"abortprivatebroadcast", R"({"id": ")" + well_formed + "\"}", NO_PEERMAN},
        // The id is parsed first.
        {"abortprivatebroadcast", R"(["abc"])", "-8: id must be of length 64 (not 3, for 'abc')"},
        {"abortprivatebroadcast", "[" + Quoted(not_hex) + "]", "-8: id must be hexadecimal string (not '" + not_hex + "')"},
        {"abortprivatebroadcast", "[1]", "-3: Wrong type passed:\n{\n    \"Position 1 (id)\": \"JSON value of type number is not of expected type string\"\n}"},
    };
    for (const auto& c : cases) EXPECT_EQ(MempoolMethodFailure(c.method, c.params, &no_peers.node), c.expected) << c.method << " " << c.params;
    // The empty std::any carries no node context at all, so the call stops with -32603 before the
    // question of a peer manager comes up.
    EXPECT_EQ(MempoolMethodFailure("getorphantxs", "[]", {}), "-32603: Node context not found");
}

// Builds the help from the method object alone, with no node. The texts are searched for rather
// than compared whole, so wording around them can change freely.
TEST(PeerQueriesHelp, OrphanListingIsExperimentalWithThreeShapes)
{
    const std::string help{getorphantxs().ToString()};
    for (const char* text : {"EXPERIMENTAL warning: this call may be changed in future releases.", "Result (for verbose = 0):",
                             "Result (for verbose = 1):", "Result (for verbose = 2):"}) {
        EXPECT_NE(help.find(text), std::string::npos) << text << "\n" << help;
    }
}

TEST_F(PeerQueriesTest, OrphansAtEveryVerbosity)
{
    // All shapes look alike on an empty pool, so this says little about the default. The later
    // comparison of "[]" with "[0]" on a filled pool is what shows that an omitted verbosity means
    // 0.
    for (const char* params : {"[]", "[null]", "[0]", "[1]", "[2]"}) EXPECT_EQ(Run("getorphantxs", params).Write(), "[]") << params;

    // Two orphans of one txid with different witnesses, and one without witness data.
    const CTransactionRef first{MakeTx(1, {{0x01}})};
    const CTransactionRef second{MakeTx(1, {{0x02, 0x03}})};
    const CTransactionRef plain{MakeTx(2)};
    // The later checks tell the two orphans apart by wtxid and count them by txid, so both halves
    // of this precondition must hold before the pool is filled.
    ASSERT_EQ(first->GetHash(), second->GetHash());
    ASSERT_NE(first->GetWitnessHash(), second->GetWitnessHash());
    // Peer 7 delivers the transaction before peer 3 announces it. The expected "[3,7]" therefore
    // shows sorting, since insertion order would give "[7,3]".
    ASSERT_TRUE(peers.orphanage->AddTx(first, 7));
    ASSERT_TRUE(peers.orphanage->AddAnnouncer(first->GetWitnessHash(), 3));
    ASSERT_TRUE(peers.orphanage->AddTx(second, 5));
    ASSERT_TRUE(peers.orphanage->AddTx(plain, 4));
    // Taken after the last change to the pool, so entry i here can be compared with entry i of
    // each answer without assuming how the pool orders its orphans.
    const std::vector<node::OrphanListEntry> snapshot{peers.orphanage->GetOrphanTransactions()};
    ASSERT_EQ(snapshot.size(), 3u);

    const UniValue txids{Run("getorphantxs", "[0]")};
    ASSERT_EQ(txids.Size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(txids[i].GetStr(), snapshot[i].tx->GetHash().ToString()) << i;
    EXPECT_EQ(Run("getorphantxs", "[]").Write(), txids.Write());

    const UniValue detailed{Run("getorphantxs", "[1]")};
    const UniValue with_hex{Run("getorphantxs", "[2]")};
    ASSERT_EQ(detailed.Size(), 3u);
    ASSERT_EQ(with_hex.Size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        const CTransaction& tx{*snapshot[i].tx};
        const UniValue& object{detailed[i]};
        EXPECT_EQ(Keys(object), (std::vector<std::string>{"txid", "wtxid", "bytes", "vsize", "weight", "from"}));
        EXPECT_EQ(object["wtxid"].GetStr(), tx.GetWitnessHash().ToString());
        // The size includes the witness, so it differs between the two orphans that share a txid.
        EXPECT_EQ(object["bytes"].GetInt<int64_t>(), tx.ComputeSerializedSize());
        EXPECT_EQ(object["weight"].GetInt<int64_t>(), TransactionWeight(tx));
        // The division rounds up: a weight of 249 gives (249 + 3) / 4 = 63, and a weight of 244
        // gives exactly 61.
        EXPECT_EQ(object["vsize"].GetInt<int64_t>(), (TransactionWeight(tx) + 3) / 4);
        EXPECT_EQ(Keys(with_hex[i]), (std::vector<std::string>{"txid", "wtxid", "bytes", "vsize", "weight", "from", "hex"}));
        EXPECT_EQ(with_hex[i]["hex"].GetStr(), EncodeHexTransaction(tx));
        // The wtxid has to decide here, because the txid is the same for both witness orphans and
        // would mix up their peers.
        if (tx.GetWitnessHash() == first->GetWitnessHash()) {
            EXPECT_EQ(object["from"].Write(), "[3,7]") << "ascending";
        } else if (tx.GetWitnessHash() == second->GetWitnessHash()) {
            EXPECT_EQ(object["from"].Write(), "[5]");
        }
        if (tx.GetHash() == plain->GetHash()) {
            // No witness: the weight is four times the size, the virtual size the size itself.
            EXPECT_EQ(object["weight"].GetInt<int64_t>(), 4 * object["bytes"].GetInt<int64_t>());
            EXPECT_EQ(object["vsize"].GetInt<int64_t>(), object["bytes"].GetInt<int64_t>());
        }
    }
    // One txid twice: two objects with different wtxids.
    std::vector<std::string> shared_wtxids;
    for (size_t i = 0; i < 3; ++i) {
        if (detailed[i]["txid"].GetStr() == first->GetHash().ToString()) shared_wtxids.push_back(detailed[i]["wtxid"].GetStr());
    }
    ASSERT_EQ(shared_wtxids.size(), 2u);
    EXPECT_NE(shared_wtxids[0], shared_wtxids[1]);
    // The witness is counted once, not four times: a witness transaction's virtual size is below its size.
    EXPECT_LT(OrphanToUniValue({first, {}})["vsize"].GetInt<int64_t>(), static_cast<int64_t>(first->ComputeSerializedSize()));
}

// Covers three kinds of refusal: -3 for a wrong JSON type, -1 for a number that does not parse as
// a 32-bit integer, and -8 for an integer outside 0 to 2.
TEST_F(PeerQueriesTest, OrphanVerbosityIsAnIntegerFromZeroToTwo)
{
    // The text of the number matters, not just its value: 1.0 and 1e0 equal 1 but are refused.
    // 2147483648 is 2^31, one above the largest int, so it fails in parsing, while 3 and -1 parse
    // and fail the range check.
    const struct {
        const char* params;
        const char* expected;
    } cases[]{
        {"[true]", "-3: Verbosity was boolean but only integer allowed"},
        {"[false]", "-3: Verbosity was boolean but only integer allowed"},
        {R"(["1"])", "-3: JSON value of type string is not of expected type number"},
        {"[{}]", "-3: JSON value of type object is not of expected type number"},
        {"[1.0]", "-1: JSON integer out of range"},
        {"[1e0]", "-1: JSON integer out of range"},
        {"[2147483648]", "-1: JSON integer out of range"},
        {"[-1]", "-8: Invalid verbosity value -1"},
        {"[3]", "-8: Invalid verbosity value 3"},
        {"[1, 1]", nullptr},
    };
    for (const auto& c : cases) {
        // A null expectation marks the call with one argument too many. Throwing an error object
        // is enough there, and its text is not compared.
        if (c.expected == nullptr) {
            EXPECT_THROW(Run("getorphantxs", c.params), UniValue) << c.params;
            continue;
        }
        EXPECT_EQ(Fails("getorphantxs", c.params), c.expected) << c.params;
    }
}

TEST_F(PeerQueriesTest, EmptyQueueListsNothingAndAbortsNothing)
{
    // An empty queue still answers an object with an empty array, not a bare array or an error.
    EXPECT_EQ(Run("getprivatebroadcastinfo", "[]").Write(), R"({"transactions":[]})");
    EXPECT_EQ(Fails("abortprivatebroadcast", "[" + Quoted(std::string(64, '0')) + "]"), NOT_QUEUED);
    // The id is well formed but was never queued, so the -5 comes from an abort that removed
    // nothing and not from the argument check, which would answer -8.
    EXPECT_EQ(Fails("abortprivatebroadcast", "[" + Quoted(MakeTx(9)->GetHash().ToString()) + "]"), NOT_QUEUED);
}

// Takes numeric addresses only and does no name lookup, so the tests need no network.
CService PeerAt(const char* address, uint16_t port) { return LookupNumeric(address, port); }

// Adding, picking and confirming happen at different mock times, so each time in the answer can be
// traced to the event that set it. The clock must be moved before the step it is meant to stamp.
TEST_F(PeerQueriesTest, QueueListingShowsPeersInPickOrder)
{
    SetMockTime(std::chrono::seconds{1'700'000'000});
    for (uint8_t seed = 1; seed <= 3; ++seed) ASSERT_TRUE(peers.queue.Add(MakeTx(seed)));
    SetMockTime(std::chrono::seconds{1'700'000'100});
    // The test does not assume which of the three transactions is picked. The IPv6 address also
    // checks that the answer puts brackets before the port, as in "[::1]:41618".
    ASSERT_TRUE(peers.queue.PickTxForSend(11, PeerAt("::1", 41618)));
    SetMockTime(std::chrono::seconds{1'700'000'200});
    // The confirmation names just the peer id, so it must be the 11 used in the pick for
    // "received" to appear on that record.
    peers.queue.NodeConfirmedReception(11);

    const UniValue listing{Run("getprivatebroadcastinfo", "[]")};
    EXPECT_EQ(Keys(listing), std::vector<std::string>{"transactions"});
    const std::vector<PrivateBroadcast::TxBroadcastInfo> snapshot{peers.queue.GetBroadcastInfo()};
    const UniValue& transactions{listing["transactions"]};
    ASSERT_EQ(transactions.Size(), 3u);
    size_t unsent{0};
    for (size_t i = 0; i < 3; ++i) {
        const UniValue& object{transactions[i]};
        const CTransaction& tx{*snapshot[i].tx};
        EXPECT_EQ(Keys(object), (std::vector<std::string>{"txid", "wtxid", "hex", "time_added", "peers"}));
        EXPECT_EQ(object["txid"].GetStr(), tx.GetHash().ToString());
        EXPECT_EQ(object["wtxid"].GetStr(), tx.GetWitnessHash().ToString());
        EXPECT_EQ(object["hex"].GetStr(), EncodeHexTransaction(tx));
        EXPECT_EQ(object["time_added"].GetInt<int64_t>(), 1'700'000'000);
        // The snapshot tells the picked transaction from the others. One pick among three
        // transactions leaves two with no peers.
        if (snapshot[i].peers.empty()) {
            EXPECT_EQ(object["peers"].Write(), "[]");
            ++unsent;
        } else {
            EXPECT_EQ(object["peers"].Write(), R"([{"address":"[::1]:41618","sent":1700000100,"received":1700000200}])");
        }
    }
    EXPECT_EQ(unsent, 2u);

    // Three more picks: one transaction gets two peers, neither acknowledged, listed in pick order.
    for (const NodeId peer : {12, 13, 14}) {
        // Peer 12 is stamped 1700000000 + 1200 = 1700001200 and peer 14 1700001400. Peers 12 and
        // 13 get the two unsent transactions, then 14 gets the one 12 had, not the one already
        // confirmed by 11. Unconfirmed records have no "received" member.
        SetMockTime(std::chrono::seconds{1'700'000'000 + 100 * peer});
        ASSERT_TRUE(peers.queue.PickTxForSend(peer, PeerAt("127.0.0.1", static_cast<uint16_t>(1000 + peer))));
    }
    size_t with_two{0};
    const UniValue relisted{Run("getprivatebroadcastinfo", "[]")};
    for (const UniValue& object : relisted["transactions"].GetValues()) {
        if (object["peers"].Size() != 2) continue;
        ++with_two;
        EXPECT_EQ(object["peers"].Write(), R"([{"address":"127.0.0.1:1012","sent":1700001200},{"address":"127.0.0.1:1014","sent":1700001400}])");
    }
    EXPECT_EQ(with_two, 1u);
}

TEST_F(PeerQueriesTest, TimesAreTruncatedToSeconds)
{
    // This is one nanosecond short of two seconds, so rounding to the nearest second would give 2
    // where truncation gives 1.
    const NodeClock::time_point almost_two{std::chrono::nanoseconds{1'999'999'999}};
    // Setting the records by hand gives exact sub-second values for the added, sent and received
    // times in one go, without driving the queue's clock.
    peers.listing = std::vector<PrivateBroadcast::TxBroadcastInfo>{{MakeTx(1), almost_two, {{PeerAt("10.0.0.1", 1), almost_two, almost_two}}}};
    EXPECT_EQ(Run("getprivatebroadcastinfo", "[]")["transactions"][0]["time_added"].GetInt<int64_t>(), 1);
    EXPECT_EQ(Run("getprivatebroadcastinfo", "[]")["transactions"][0]["peers"].Write(), R"([{"address":"10.0.0.1:1","sent":1,"received":1}])");
}

TEST_F(PeerQueriesTest, AbortRemovesWhatTheIdNames)
{
    const CTransactionRef first{MakeTx(1, {{0x01}})};
    const CTransactionRef second{MakeTx(1, {{0x02}})};
    // Has the same witness as the first transaction but another txid, so it must survive both
    // aborts.
    const CTransactionRef other{MakeTx(2, {{0x01}})};
    for (const CTransactionRef& tx : {first, second, other}) ASSERT_TRUE(peers.queue.Add(tx));
    // The whole listing is kept as text, so any change made by the failed abort would show in the
    // comparison.
    const std::string before{Run("getprivatebroadcastinfo", "[]").Write()};

    // Nothing matched: -5 and the queue untouched.
    EXPECT_EQ(Fails("abortprivatebroadcast", "[" + Quoted(MakeTx(3)->GetHash().ToString()) + "]"), NOT_QUEUED);
    EXPECT_EQ(Run("getprivatebroadcastinfo", "[]").Write(), before);

    // A wtxid removes exactly that transaction; upper-case hex names the same 256-bit id.
    std::string upper{second->GetWitnessHash().ToString()};
    // The cast to unsigned char is needed because std::toupper is undefined for negative values
    // other than EOF.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const UniValue by_wtxid{Run("abortprivatebroadcast", "[" + Quoted(upper) + "]")};
    // The expected ids are lower case although the request was upper case, so the answer is built
    // from the removed transaction and does not echo the caller's text.
    EXPECT_EQ(by_wtxid.Write(), R"({"removed_transactions":[{"txid":")" + second->GetHash().ToString() + R"(","wtxid":")" +
                                    second->GetWitnessHash().ToString() + R"(","hex":")" + EncodeHexTransaction(*second) + R"("}]})");
    EXPECT_EQ(peers.queue.GetBroadcastInfo().size(), 2u);
    // Repeating the abort with the lower-case form of the same id finds nothing, which shows that
    // the first call had matched this very transaction.
    EXPECT_EQ(Fails("abortprivatebroadcast", "[" + Quoted(second->GetWitnessHash().ToString()) + "]"), NOT_QUEUED);

    // A txid shared by two witnesses removes both, in queue order.
    ASSERT_TRUE(peers.queue.Add(second));
    // The order must be noted before the abort, since these entries are gone from the queue
    // afterwards.
    std::vector<std::string> queue_order;
    for (const auto& info : peers.queue.GetBroadcastInfo()) {
        if (info.tx->GetHash() == first->GetHash()) queue_order.push_back(info.tx->GetWitnessHash().ToString());
    }
    // Passes the id as a named parameter, so this form is tested with a successful abort too.
    const UniValue by_txid{Run("abortprivatebroadcast", R"({"id": ")" + first->GetHash().ToString() + "\"}")};
    const UniValue& removed{by_txid["removed_transactions"]};
    ASSERT_EQ(removed.Size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(Keys(removed[i]), (std::vector<std::string>{"txid", "wtxid", "hex"}));
        EXPECT_EQ(removed[i]["txid"].GetStr(), first->GetHash().ToString());
        EXPECT_EQ(removed[i]["wtxid"].GetStr(), queue_order[i]);
    }
    const std::vector<PrivateBroadcast::TxBroadcastInfo> left{peers.queue.GetBroadcastInfo()};
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].tx->GetWitnessHash(), other->GetWitnessHash());
}

} // namespace
