/*
 * Queues raw messages on a peer and calls Process by hand, so each call can be checked for what it
 * took, what it left queued and what it returned. Receive delivers and processes in one step,
 * while Deliver followed by Process keeps the two apart where the queue or the return value
 * matters. Results are read from the node, its Peer and State records, and the recorded log. A
 * false result therefore needs a second check, since it covers both a handled last message and a
 * refusal to take anything.
 */
#include <net_processing_impl.h>

#include <common/args.h>
#include <logging.h>
#include <netbase.h>
#include <serialize.h>
#include <test/util/file_helpers.h>
#include <test/util/mempool_accept.h>
#include <test/util/peerman_handshake_fixture.h>
#include <tinyformat.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

namespace {

using CT = ConnectionType;
using tinyformat::FormatToString;

using PeerManagerDispatch = PeerManagerHandshakeTest;

TEST_F(PeerManagerDispatch, NothingIsTakenForAStrangerOrBeforeOurVersionWentOut)
{
    // Both ends of the socket pair stay in scope, so the connection is open throughout. The node
    // is built directly instead of through Open, which leaves its id 9'999 unknown to the peer
    // manager.
    auto [ours, theirs]{LoopbackTcpPair()};
    CNode stranger{9'999, std::shared_ptr<Sock>{std::move(ours)}, CAddress{LookupNumeric("1.2.3.1", 8333), NODE_NETWORK, 0}, 0, 0, CService{}, "",
                   CT::INBOUND, false, 0};
    Deliver(&stranger, "version", VersionPayload({}));
    EXPECT_FALSE(Process(&stranger));
    EXPECT_EQ(Queued(&stranger), 1u);

    CNode* outbound{Open(CT::OUTBOUND_FULL_RELAY, "1.2.3.2")};
    // Cleared by hand to hold the peer at the point where its version arrives before ours was
    // sent.
    PeerOf(outbound).m_version_sent = false;
    Deliver(outbound, "version", VersionPayload({}));
    EXPECT_FALSE(Process(outbound));
    EXPECT_EQ(outbound->m_version, 0);
    EXPECT_EQ(Queued(outbound), 1u) << "the message waits for our version";
    EXPECT_TRUE(Sent(outbound).empty());

    PeerOf(outbound).m_version_sent = true;
    // The message is not delivered again: the one left queued above is taken now. The result is
    // false as before, this time because the queue is empty, so only m_version tells the two calls
    // apart.
    EXPECT_FALSE(Process(outbound));
    EXPECT_EQ(outbound->m_version, PROTOCOL_VERSION);
}

TEST_F(PeerManagerDispatch, OneMessagePerCallAndTheResultTellsWhetherMoreWait)
{
    CNode* node{Open(CT::INBOUND, "1.2.3.2")};
    Deliver(node, "version", VersionPayload({}));
    Deliver(node, "verack");
    // Two messages give true, then false: the first call takes the version and leaves one, the
    // second takes the verack and leaves none.
    EXPECT_TRUE(Process(node)) << "verack still queued";
    EXPECT_NE(node->m_version, 0);
    EXPECT_FALSE(node->m_handshake_done);
    EXPECT_FALSE(Process(node));
    EXPECT_TRUE(node->m_handshake_done);
    EXPECT_FALSE(Process(node)) << "an empty queue";

    // Shutdown: the message is handled, but the handler thread is told to stop, not to come back.
    Deliver(node, "sendheaders");
    // The second copy is there to remain queued. With it waiting, a call would otherwise return
    // true, so false can only come from the interrupt.
    Deliver(node, "sendheaders");
    m_interrupt = true;
    EXPECT_FALSE(Process(node));
    EXPECT_TRUE(PeerOf(node).m_wants_headers);
    EXPECT_EQ(Queued(node), 1u);
}

TEST_F(PeerManagerDispatch, ADisconnectOrAFullSendBufferTakesNothing)
{
    for (const bool disconnect : {true, false}) {
        // Each round gets its own node and address, so exactly one of the two flags is set on it.
        // The conditional below yields the flag itself, not a copy, which is why it can be
        // assigned to.
        CNode* node{Open(CT::INBOUND, disconnect ? "1.2.3.2" : "1.2.3.3")};
        Deliver(node, "version", VersionPayload({}));
        (disconnect ? node->m_disconnect_requested : node->m_pause_send) = true;
        EXPECT_FALSE(Process(node)) << disconnect;
        EXPECT_EQ(Queued(node), 1u) << disconnect;
        EXPECT_EQ(node->m_version, 0) << disconnect;
    }
}

TEST_F(PeerManagerDispatch, PendingDataRequestsAreServedBeforeAnyMessage)
{
    CNode* node{Open(CT::INBOUND, "1.2.3.2")};
    Handshake(node);
    {
        // Unknown blocks: each is one unit of serving, answered with nothing.
        const std::lock_guard lock{PeerOf(node).m_getdata_mutex};
        // With two requests, the first call serves one, returns true and does not touch the queue.
        // The second call serves the other and, with nothing left to serve, goes on to
        // "sendheaders". The mutex is released before Process runs.
        PeerOf(node).m_pending_getdata.assign({CInv{MSG_WITNESS_BLOCK, TaggedHash(1)}, CInv{MSG_WITNESS_BLOCK, TaggedHash(2)}});
    }
    Deliver(node, "sendheaders");
    EXPECT_TRUE(Process(node)) << "one request left";
    EXPECT_FALSE(PeerOf(node).m_wants_headers);
    EXPECT_EQ(Queued(node), 1u);
    EXPECT_FALSE(Process(node)) << "the last request, then the message";
    EXPECT_TRUE(PeerOf(node).m_wants_headers);
    const std::lock_guard lock{PeerOf(node).m_getdata_mutex};
    EXPECT_TRUE(PeerOf(node).m_pending_getdata.empty());
}

TEST_F(PeerManagerDispatch, ADecidedOrphanIsTheWholeCallAndAStuckOneHoldsNothingBack)
{
    LogCategoryOn tx_packages{KXLog::TXPACKAGES};
    CNode* node{Open(CT::OUTBOUND_FULL_RELAY, "1.2.3.2")};
    Handshake(node);
    mempool_test::AcceptChain& chain{m_setup->m_chain};
    // Each parent spends a coin of 1'000'000 into 900'000, and the child passes on 800'000, so
    // every step leaves a fee of 100'000.
    const CTransactionRef parent_a{MakeTransactionRef(mempool_test::SpendAnyone({chain.AddCoin(1'000'000)}, {900'000}))};
    const CTransactionRef parent_b{MakeTransactionRef(mempool_test::SpendAnyone({chain.AddCoin(1'000'000)}, {900'000}))};
    // One input waits for parent_a, the other names a transaction that is never created here.
    // Accepting parent_a therefore gives a reason to retry this orphan but cannot complete it.
    const CTransactionRef stuck{MakeTransactionRef(
        mempool_test::SpendAnyone({COutPoint{parent_a->GetHash(), 0}, COutPoint{Txid::FromUint256(TaggedHash(7)), 0}}, {800'000}))};
    const CTransactionRef child{MakeTransactionRef(mempool_test::SpendAnyone({COutPoint{parent_b->GetHash(), 0}}, {800'000}))};
    // The mempool must first report missing inputs, because that result is what makes
    // ProcessInvalidTx keep the transaction as an orphan. A failed ASSERT leaves only the lambda,
    // so the size check after both calls is what stops the test.
    const auto store_orphan{[&](const CTransactionRef& tx) {
        const MempoolAcceptResult result{chain.Accept(tx)};
        ASSERT_EQ(result.m_validation_state.GetResult(), TxValidationResult::TX_INPUTS_MISSING);
        const std::lock_guard lock{peerman().m_tx_download_mutex};
        peerman().ProcessInvalidTx(node->GetId(), tx, result.m_validation_state, true);
    }};
    // Both steps are needed: Accept makes the parent's output available in the mempool, and
    // ProcessValidTx then tells the download code, so that orphans spending it are tried on the
    // next Process call.
    const auto accept_parent{[&](const CTransactionRef& tx) {
        const MempoolAcceptResult result{chain.Accept(tx)};
        ASSERT_EQ(result.m_result_type, MempoolAcceptResult::ResultType::ACCEPTED) << result.m_validation_state.ToString();
        const std::lock_guard lock{peerman().m_tx_download_mutex};
        peerman().ProcessValidTx(node->GetId(), tx, {});
    }};
    store_orphan(stuck);
    store_orphan(child);
    ASSERT_EQ(peerman().GetOrphanTransactions().size(), 2u);

    // The stuck orphan is looked at again and stays; the message is taken in the same call.
    accept_parent(parent_a);
    Deliver(node, "sendheaders");
    EXPECT_FALSE(Process(node));
    EXPECT_TRUE(PeerOf(node).m_wants_headers);
    EXPECT_EQ(peerman().GetOrphanTransactions().size(), 2u);

    accept_parent(parent_b);
    // "sendcmpct" is used here because m_wants_headers is already true and could no longer show
    // whether a message was handled.
    Deliver(node, "sendcmpct", Payload(true, uint64_t{2}));
    EXPECT_TRUE(Process(node)) << "the accepted orphan was the call";
    // The line is matched with both ids of the child, so an acceptance of the stuck orphan could
    // not satisfy it. That one accounts for the single orphan left at the end.
    EXPECT_EQ(m_log.Count(FormatToString("accepted orphan tx %s (wtxid=%s)", child->GetHash().ToString(), child->GetWitnessHash().ToString())), 1u);
    EXPECT_FALSE(State(node).m_provides_cmpct);
    EXPECT_FALSE(Process(node));
    EXPECT_TRUE(State(node).m_provides_cmpct);
    EXPECT_EQ(peerman().GetOrphanTransactions().size(), 1u);
}

TEST_F(PeerManagerDispatch, ThrownReadErrorsAreLoggedAndChangesBeforeThemStay)
{
    CNode* node{Open(CT::INBOUND, "1.2.3.2")};
    VersionFields too_long;
    // One character past the 256 allowed for a user agent, so reading the string throws partway
    // through the message.
    too_long.user_agent.assign(257, 'a');
    const std::vector<unsigned char> payload{VersionPayload(too_long)};
    Receive(node, "version", payload);
    // The text of typeid().name() differs between compilers, so the expected line is built with
    // the same call instead of being spelled out.
    EXPECT_EQ(m_log.Count(FormatToString("ProcessMessages(version, %u bytes): Exception 'String length limit exceeded' (%s) caught",
                                         payload.size(), typeid(StreamError).name())),
              1u);
    EXPECT_EQ(node->m_version, 0) << "the throw came before the version was stored";

    Receive(node, "version", VersionPayload({}));
    EXPECT_EQ(node->m_version, PROTOCOL_VERSION) << "a second version is handled";

    // "sendheaders" changes its flag before the truncated "sendcmpct" after it throws.
    Receive(node, "sendheaders");
    // The single byte satisfies the leading bool, then the 64-bit version that follows finds no
    // data. The peer's state must not change on the strength of the first field alone.
    Receive(node, "sendcmpct", {1});
    EXPECT_EQ(m_log.Count(FormatToString("ProcessMessages(sendcmpct, 1 bytes): Exception 'DataStream::read(): end of data' (%s) caught",
                                         typeid(StreamError).name())),
              1u);
    EXPECT_TRUE(PeerOf(node).m_wants_headers);
    EXPECT_FALSE(State(node).m_provides_cmpct);
    EXPECT_FALSE(node->m_disconnect_requested);
    {
        const std::lock_guard lock{PeerOf(node).m_misbehaviour_mutex};
        EXPECT_FALSE(PeerOf(node).m_discourage_pending);
    }

    // A peer that answers pings must send a nonce: a short one throws inside the handler.
    CNode* pinger{Open(CT::INBOUND, "1.2.3.3")};
    Handshake(pinger);
    // Only versions above BIP0031_VERSION have the nonce read from a ping. At or below it the
    // three bytes would be ignored and nothing would throw, so the check below would fail for the
    // wrong reason.
    ASSERT_GT(pinger->m_common_version.load(), BIP0031_VERSION);
    Receive(pinger, "ping", {1, 2, 3});
    EXPECT_EQ(m_log.Count(FormatToString("ProcessMessages(ping, 3 bytes): Exception 'DataStream::read(): end of data' (%s) caught",
                                         typeid(StreamError).name())),
              1u);
    EXPECT_FALSE(pinger->m_disconnect_requested);
    const std::lock_guard lock{PeerOf(pinger).m_misbehaviour_mutex};
    EXPECT_FALSE(PeerOf(pinger).m_discourage_pending);
}

TEST_F(PeerManagerDispatch, WrongStageAndUnknownMessagesAreOnlyLogged)
{
    // One peer for each stage: nothing received, version without verack, and handshake complete.
    CNode* fresh{Open(CT::INBOUND, "1.2.3.2")};
    CNode* versioned{Open(CT::INBOUND, "1.2.3.3")};
    CNode* connected{Open(CT::INBOUND, "1.2.3.4")};
    Receive(versioned, "version", VersionPayload({}));
    Handshake(connected);
    struct Case {
        CNode* node;
        std::string type;
        std::string line;
    };
    // The lines are format strings completed with the peer id. Characters such as < > { } and |
    // are dropped from the logged type, so "bad<type>" appears as "badtype", and "Verack" shows
    // that types are matched with regard to case.
    const std::vector<Case> cases{
        {fresh, "ping", "non-version message before version handshake. Message \"ping\" from peer=%d"},
        {fresh, "verack", "non-version message before version handshake. Message \"verack\" from peer=%d"},
        {versioned, "tx", "Unsupported message \"tx\" prior to verack from peer=%d"},
        {versioned, "bad<type>", "Unsupported message \"badtype\" prior to verack from peer=%d"},
        {connected, "alert", "Unknown message type \"alert\" from peer=%d"},
        {connected, "Verack", "Unknown message type \"Verack\" from peer=%d"},
        {connected, "x{y}|", "Unknown message type \"xy\" from peer=%d"},
    };
    for (const Case& c : cases) {
        Receive(c.node, c.type, {1, 2, 3});
        // Type and peer id together make every expected line distinct, so a count of one cannot be
        // met by another case.
        EXPECT_EQ(m_log.Count(FormatToString(c.line.c_str(), c.node->GetId())), 1u) << c.line;
    }
    for (const CNode* node : {fresh, versioned, connected}) {
        EXPECT_FALSE(node->m_disconnect_requested);
        const std::lock_guard lock{PeerOf(node).m_misbehaviour_mutex};
        EXPECT_FALSE(PeerOf(node).m_discourage_pending);
    }
    EXPECT_FALSE(versioned->m_handshake_done);
}

TEST_F(PeerManagerDispatch, APrivateBroadcastConnectionTakesOnlyPongAndGetdata)
{
    LogCategoryOn private_broadcast{KXLog::PRIVATEBROADCAST};
    CNode* node{Open(CT::PRIVATE_BROADCAST, "1.2.3.2")};
    // Version and handshake state are set by hand, so the stage checks for unfinished handshakes
    // cannot be what drops the "inv".
    node->m_version = PROTOCOL_VERSION;
    node->m_common_version = PROTOCOL_VERSION;
    node->m_handshake_done = true;
    Receive(node, "inv", Payload(std::vector<CInv>{CInv{MSG_TX, TaggedHash(3)}}));
    EXPECT_EQ(m_log.Count(FormatToString("Ignoring incoming message 'inv', %s", node->LogPeer())), 1u);
    Receive(node, "getdata", Payload(std::vector<CInv>{CInv{MSG_TX, TaggedHash(3)}}));
    Receive(node, "pong", Payload(uint64_t{5}));
    // Only the common prefix is counted. A refused "getdata" or "pong" would raise the total to
    // two.
    EXPECT_EQ(m_log.Count("Ignoring incoming message"), 1u) << "pong and getdata went on to their handlers";
    EXPECT_EQ(m_log.Count(FormatToString("Disconnecting: got GETDATA without sending an INV, %s", node->LogPeer())), 1u)
        << "the getdata handler's answer to a connection that announced nothing";
}

// Runs the dispatch tests' setup with message capture on, writing below a temporary data
// directory. The directory option has to be in place before the manager is rebuilt and messages
// arrive.
class PeerManagerCapture : public PeerManagerDispatch
{
protected:
    PeerManagerCapture()
    {
        globalArgs.ForceSetOption("-datadir", fs::PathToUtf8String(m_dir.path()));
        // Data directory paths are cached after first use, so without this the capture could still
        // go to the earlier directory.
        globalArgs.ForgetCachedPaths();
        PeerManagerOptions opts;
        opts.capture_messages = true;
        ResetWith(opts);
    }
    ~PeerManagerCapture() override
    {
        // The destructor body runs before m_dir is destroyed, so the global options stop naming
        // the directory while it still exists.
        globalArgs.ForceSetOption("-datadir", "");
        globalArgs.ForgetCachedPaths();
    }
    TempDir m_dir;
};

TEST_F(PeerManagerCapture, TheUnreadPayloadIsCapturedAsIncoming)
{
    CNode* node{Open(CT::INBOUND, "1.2.3.2")};
    const std::vector<unsigned char> payload{VersionPayload({})};
    Receive(node, "version", payload);
    std::ifstream file{globalArgs.GetNetDataDir() / "message_capture" / "1.2.3.2_8333" / "msgs_recv.dat", std::ios::binary};
    const std::vector<unsigned char> record{std::istreambuf_iterator<char>{file}, std::istreambuf_iterator<char>{}};
    // One record is a 24-byte header followed by the payload. The exact size also shows that a
    // single message was captured, and the type name starts at byte 8 of that header.
    ASSERT_EQ(record.size(), 24 + payload.size());
    EXPECT_EQ(std::string(record.begin() + 8, record.begin() + 15), std::string("version"));
    EXPECT_EQ(std::vector<unsigned char>(record.begin() + 24, record.end()), payload);
}

TEST_F(PeerManagerDispatch, ADisconnectFromAnotherThreadWhileMessagesAreHandledLeavesNothingBehind)
{
    CNode* node{Open(CT::INBOUND, "1.2.3.2")};
    Handshake(node);
    // Two message types alternate, so handlers touching different peer state run while the
    // disconnect comes in. There are enough messages for the two threads to overlap, but the
    // checks hold for any interleaving.
    for (int i{0}; i < 200; ++i) Deliver(node, i % 2 == 0 ? "sendheaders" : "sendcmpct", Payload(false, uint64_t{2}));
    // Copied now because the peer is looked up by id after the node has been disconnected.
    const NodeId id{node->GetId()};
    std::thread disconnector{[&] { m_setup->m_connman->DisconnectNode(id); }};
    // The loop ends when the queue runs dry or when the disconnect is noticed, whichever comes
    // first.
    while (Process(node)) {
    }
    // Joining first guarantees that the request has been made; after an emptied queue the flag
    // might otherwise still be unset.
    disconnector.join();
    EXPECT_TRUE(node->m_disconnect_requested);
    EXPECT_FALSE(Process(node));
    m_setup->Disconnect(node);
    EXPECT_EQ(peerman().GetPeerRef(id), nullptr);
    const std::lock_guard lock{cs_main};
    EXPECT_EQ(peerman().State(id), nullptr);
}

} // namespace
