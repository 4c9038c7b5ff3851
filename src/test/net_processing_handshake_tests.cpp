/*
 * Drives the version, verack and feature-negotiation handlers with hand-built payloads. A test
 * opens a connection of some type with Open, feeds it messages through Receive, and checks the
 * flags on CNode, the Peer record, the captured log and the messages returned by Sent. Sent also
 * drains what it returns, so some tests call it just to discard earlier answers before checking
 * that a message gets no reply. The order version, feature messages, verack matters, because
 * several handlers refuse or ignore what arrives at the wrong point. Tests of reconciliation
 * switch it on through WithReconciliation before opening the peers that use it.
 */
#include <net_processing_impl.h>

#include <logging.h>
#include <netbase.h>
#include <test/util/file_helpers.h>
#include <test/util/log_capture.h>
#include <test/util/peerman_handshake_fixture.h>
#include <tinyformat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using CT = ConnectionType;
using tinyformat::FormatToString;
using TypeList = std::vector<std::string>;

class PeerManagerHandshake : public PeerManagerHandshakeTest
{
protected:
    // The options take effect through ResetWith, so the tests call this before opening the peers
    // that are to run under them. With ignore_incoming_txs set, reconciliation isn't offered even
    // though reconcile_txs is on.
    void WithReconciliation(bool ignore_incoming_txs = false)
    {
        PeerManagerOptions opts;
        opts.reconcile_txs = true;
        opts.ignore_incoming_txs = ignore_incoming_txs;
        ResetWith(opts);
    }

    // Reads the mark that a punishment is pending, under the mutex that guards it. Being
    // disconnected doesn't imply this mark, and the tests below rely on telling the two apart.
    bool Discouraged(const CNode* node)
    {
        const std::lock_guard lock{PeerOf(node).m_misbehaviour_mutex};
        return PeerOf(node).m_discourage_pending;
    }

    /** Whole lines, the category prefix included: it tells a debug line from an info one. */
    size_t ExactLines(const std::string& line) const { return std::count(m_log.lines().begin(), m_log.lines().end(), line + "\n"); }

    // Sets the three fields that the cases vary and leaves the others at their VersionFields
    // defaults. The default services, network plus witness, are enough for an outbound peer to be
    // kept.
    static VersionFields Version(int32_t version, uint64_t services = NODE_NETWORK | NODE_WITNESS, bool relay = true)
    {
        VersionFields fields;
        fields.version = version;
        fields.services = services;
        fields.relay = relay;
        return fields;
    }
};

TEST_F(PeerManagerHandshake, UnsuitablePeersAreDisconnectedWithoutPunishment)
{
    struct Case {
        CT type;
        int32_t version;
        uint64_t services;
        std::string refusal; // empty: accepted
    };
    // 31,800 is the lowest version accepted. The service sums are hexadecimal: 1 for the full
    // chain, 8 for witness, 400 for a limited peer. A full-relay or block-relay peer needs 1 + 8 =
    // 9, or 400 + 8 = 408 if it is limited while our tip is recent. The inbound, manual and feeler
    // cases lack some of these services and are accepted all the same.
    const std::vector<Case> cases{
        {CT::INBOUND, 31'799, NODE_NETWORK | NODE_WITNESS, "peer using obsolete version 31799, %s"},
        {CT::INBOUND, 31'800, NODE_NETWORK | NODE_WITNESS, ""},
        {CT::OUTBOUND_FULL_RELAY, 70'016, NODE_NETWORK, "peer does not offer the expected services (00000001 offered, 00000009 expected), %s"},
        {CT::BLOCK_RELAY, 70'016, NODE_NETWORK, "peer does not offer the expected services (00000001 offered, 00000009 expected), %s"},
        {CT::OUTBOUND_FULL_RELAY, 70'016, NODE_NETWORK_LIMITED,
         "peer does not offer the expected services (00000400 offered, 00000408 expected), %s"},
        {CT::OUTBOUND_FULL_RELAY, 70'016, NODE_NETWORK_LIMITED | NODE_WITNESS, ""},
        {CT::INBOUND, 70'016, NODE_NETWORK, ""},
        {CT::MANUAL, 70'016, NODE_NETWORK, ""},
        {CT::FEELER, 70'016, NODE_NONE, ""},
    };
    // Our tip is young: a limited peer can serve what we lack.
    peerman().SetBestBlock(3, NOW - 10min);
    int host{1};
    for (const Case& c : cases) {
        CNode* node{Open(c.type, FormatToString("1.2.4.%d", host++))};
        Receive(node, "version", VersionPayload(Version(c.version, c.services)));
        const bool refused{!c.refusal.empty()};
        SCOPED_TRACE(ConnectionTypeName(c.type) + " " + std::to_string(c.version) + " " + std::to_string(c.services));
        // The table leaves %s open because DisconnectMsg is known only once the node exists.
        if (refused) { EXPECT_EQ(m_log.Count(FormatToString(c.refusal.c_str(), node->DisconnectMsg())), 1u); }
        // A refused version must leave no trace: m_version stays 0 and nothing is sent back.
        EXPECT_EQ(node->m_version, refused ? 0 : c.version);
        // A feeler is disconnected even when its version is accepted, so this flag alone doesn't
        // mean a refusal.
        EXPECT_EQ(node->m_disconnect_requested, refused || c.type == CT::FEELER);
        EXPECT_EQ(Sent(node).empty(), refused);
        EXPECT_FALSE(Discouraged(node));
    }
}

TEST_F(PeerManagerHandshake, OnlyAnInboundConnectionWithTheNonceOfOurOwnHandshakeIsOurself)
{
    constexpr uint64_t OUR_NONCE{42};
    // An outbound connection whose handshake is still open. Its nonce is what the version of an
    // inbound peer is compared with; getting 42 back means that the node has reached itself.
    CNode* ours{Open(CT::OUTBOUND_FULL_RELAY, "1.2.4.1", NetPermissionFlags::None, OUR_NONCE)};
    VersionFields echoed;
    echoed.nonce = OUR_NONCE;

    CNode* self{Open(CT::INBOUND, "1.2.4.2")};
    Receive(self, "version", VersionPayload(echoed));
    EXPECT_EQ(ExactLines(FormatToString("connected to self at %s, disconnecting", self->m_addr.ToStringAddrPort())), 1u) << "at info level";
    EXPECT_TRUE(self->m_disconnect_requested);
    EXPECT_EQ(self->m_version, 0);
    EXPECT_TRUE(Sent(self).empty());

    CNode* manual{Open(CT::MANUAL, "1.2.4.3")};
    Receive(manual, "version", VersionPayload(echoed));
    EXPECT_FALSE(manual->m_disconnect_requested) << "only inbound connections are checked";

    // Finishing the handshake by hand takes this nonce out of the comparison, so the very payload
    // that was refused above is now accepted from a new inbound peer.
    ours->m_handshake_done = true;
    CNode* later{Open(CT::INBOUND, "1.2.4.4")};
    Receive(later, "version", VersionPayload(echoed));
    EXPECT_FALSE(later->m_disconnect_requested) << "a finished handshake's nonce is no longer ours to match";
    EXPECT_EQ(m_log.Count("connected to self"), 1u);
}

TEST_F(PeerManagerHandshake, RepeatedSelfConnectionsAreLoggedOnlyWithinTheLocationsBudget)
{
    // The limiter keeps lines out of the log file only; a small budget stands for the hourly one.
    TempDir dir;
    const fs::path file{dir.path() / "debug.log"};
    // Held in an optional so that the capture can be ended before the file is read back.
    std::optional<LogCapture> file_log{std::in_place, file};
    constexpr uint64_t BUDGET{2'000};
    // The scheduling callback does nothing with the function it receives, so no reset of the
    // budget is run through it and all attempts fall into one window.
    GetLogger().SetRateLimiter(KXLog::LogRateLimiter::Create([](std::function<void()>, std::chrono::milliseconds) {}, BUDGET, 3600s));
    constexpr uint64_t OUR_NONCE{42};
    // This connection stays open with its handshake unfinished, so each inbound attempt in the
    // loop finds the matching nonce.
    Open(CT::OUTBOUND_FULL_RELAY, "1.2.4.1", NetPermissionFlags::None, OUR_NONCE);
    VersionFields echoed;
    echoed.nonce = OUR_NONCE;
    constexpr int ATTEMPTS{200};
    for (int i{0}; i < ATTEMPTS; ++i) {
        // Each attempt comes from the same address, which keeps the logged lines equally long; the
        // calculation at the end depends on that.
        CNode* self{Open(CT::INBOUND, "1.2.4.2")};
        Receive(self, "version", VersionPayload(echoed));
        EXPECT_TRUE(self->m_disconnect_requested);
        m_setup->Disconnect(self);
    }
    EXPECT_EQ(file_log->Count("connected to self at"), size_t{ATTEMPTS}) << "every attempt is refused and logged";
    file_log.reset();
    std::ifstream in{file};
    size_t written{0};
    for (std::string line; std::getline(in, line);) written += line.find("connected to self at 1.2.4.2:8333, disconnecting") != std::string::npos;
    // The text has 48 characters and a newline, 49 bytes. All 200 attempts would take 9,800 bytes;
    // 2,000 / 49 rounds down to 40, so 41 lines are expected in the file.
    const size_t line_size{std::string{"connected to self at 1.2.4.2:8333, disconnecting\n"}.size()};
    // The lines that fit, then the one that overran the budget, announced as the last.
    EXPECT_EQ(written, BUDGET / line_size + 1);
}

TEST_F(PeerManagerHandshake, ASecondVersionChangesNothing)
{
    CNode* node{Open(CT::INBOUND, "1.2.4.1")};
    Receive(node, "version", VersionPayload({}));
    // Discards the answers to the first version, so the last check sees only what the second one
    // might cause.
    Sent(node);
    // The protocol version, the services and the relay flag all differ from the first message, so
    // applying any of them would show in the checks below.
    Receive(node, "version", VersionPayload(Version(70'015, NODE_NETWORK, false)));
    EXPECT_EQ(m_log.Count(FormatToString("redundant version message from peer=%d", node->GetId())), 1u);
    EXPECT_EQ(node->m_version, PROTOCOL_VERSION);
    EXPECT_EQ(PeerOf(node).m_remote_services.load(), NODE_NETWORK | NODE_WITNESS);
    EXPECT_TRUE(node->m_relays_txs);
    EXPECT_TRUE(Sent(node).empty());
}

TEST_F(PeerManagerHandshake, OptionalVersionFieldsKeepTheirDefaultsAndTheUserAgentIsFiltered)
{
    CNode* shortest{Open(CT::INBOUND, "9.9.9.9")};
    VersionFields fields;
    fields.addr_me = LookupNumeric("5.6.7.8", 8444);
    // Cuts the payload after the required fields, leaving out user agent, height and relay flag.
    // The log line shows what stands in for them: no user agent, blocks=-1 and txrelay=1.
    Receive(shortest, "version", VersionPayload(fields, VERSION_REQUIRED_BYTES));
    EXPECT_EQ(m_log.Count(FormatToString("receive version message: <no user agent>: version 70016, blocks=-1, us=5.6.7.8:8444, txrelay=1, %s\n",
                                         shortest->LogPeer())),
              1u);
    EXPECT_EQ(shortest->GetAddrLocal().ToStringAddrPort(), "5.6.7.8:8444");
    ASSERT_NE(PeerOf(shortest).GetTxRelay(), nullptr) << "relay defaults to on";
    EXPECT_TRUE(shortest->m_relays_txs);

    CNode* full{Open(CT::INBOUND, "1.2.3.4")};
    // The prefix has 12 characters, so 244 more bring the agent to 256. Filtering drops the two
    // angle brackets and nothing else, which leaves 10 + 244 = 254.
    fields.user_agent = "/odd<agent>/" + std::string(256 - 12, 'x');
    ASSERT_EQ(fields.user_agent.size(), 256u);
    fields.start_height = 12;
    Receive(full, "version", VersionPayload(fields));
    const std::string filtered{"/oddagent/" + std::string(244, 'x')};
    {
        const std::lock_guard lock{full->m_user_agent_mutex};
        EXPECT_EQ(full->m_clean_user_agent, filtered);
    }
    EXPECT_EQ(m_log.Count(FormatToString("receive version message: %s: version 70016, blocks=12, us=5.6.7.8:8444, txrelay=1, %s, mapped_as=64512\n",
                                         filtered, full->LogPeer())),
              1u);
}

TEST_F(PeerManagerHandshake, TheClockOffsetIsStoredPerPeerAndSampledOnlyFromOutboundPeers)
{
    struct Case {
        int64_t announced;
        std::chrono::seconds offset;
    };
    // The offset is the announced time minus NOW, with negative times raised to zero first: -5
    // gives -NOW, the same as 0, and NOW + 30 gives 30 s. The largest 64-bit value must come
    // through without overflow, which the raising of negative times makes possible.
    const std::vector<Case> cases{
        {-5, -NOW},
        {0, -NOW},
        {NOW.count() + 30, 30s},
        {std::numeric_limits<int64_t>::max(), std::chrono::seconds{std::numeric_limits<int64_t>::max() - NOW.count()}},
    };
    int host{1};
    for (const Case& c : cases) {
        CNode* node{Open(CT::INBOUND, FormatToString("1.2.4.%d", host++))};
        VersionFields fields;
        fields.time = c.announced;
        Receive(node, "version", VersionPayload(fields));
        EXPECT_EQ(PeerOf(node).m_clock_offset.load(), c.offset) << c.announced;
    }
    EXPECT_EQ(peerman().GetInfo().median_outbound_time_offset, 0s) << "inbound offsets are not sampled";

    // The median needs five samples.
    for (int i{0}; i < 5; ++i) {
        CNode* node{Open(CT::OUTBOUND_FULL_RELAY, FormatToString("1.2.5.%d", i + 1))};
        VersionFields fields;
        // All five peers are 100 s ahead, so the median has to be exactly that.
        fields.time = NOW.count() + 100;
        Receive(node, "version", VersionPayload(fields));
    }
    EXPECT_EQ(peerman().GetInfo().median_outbound_time_offset, 100s);
}

TEST_F(PeerManagerHandshake, ARelayRecordIsMadeWhenThePeerAsksForRelayOrWeOfferBloom)
{
    struct Case {
        CT type;
        bool relay;
        NetPermissionFlags permissions;
        bool record;
    };
    // A record needs the peer's wish for relay or, as in the third case, the bloom permission on
    // our side. The connection type overrides both: block-relay and feeler connections get none,
    // even with relay requested.
    const std::vector<Case> cases{
        {CT::INBOUND, true, NetPermissionFlags::None, true},
        {CT::INBOUND, false, NetPermissionFlags::None, false},
        {CT::INBOUND, false, NetPermissionFlags::BloomFilter, true},
        {CT::OUTBOUND_FULL_RELAY, true, NetPermissionFlags::None, true},
        {CT::BLOCK_RELAY, true, NetPermissionFlags::BloomFilter, false},
        {CT::FEELER, true, NetPermissionFlags::None, false},
    };
    int host{1};
    for (const Case& c : cases) {
        CNode* node{Open(c.type, FormatToString("1.2.4.%d", host++), c.permissions)};
        Receive(node, "version", VersionPayload(Version(PROTOCOL_VERSION, NODE_NETWORK | NODE_WITNESS, c.relay)));
        SCOPED_TRACE(ConnectionTypeName(c.type) + (c.relay ? " relay" : " no relay"));
        TxRelay* relay{PeerOf(node).GetTxRelay()};
        ASSERT_EQ(relay != nullptr, c.record);
        if (relay) {
            const std::lock_guard lock{relay->m_filter_mutex};
            // The record may exist while relay is off, as for the bloom peer that asked for none.
            // The record's flag follows the peer's wish, and the node's mirror is true only when
            // there is a record and the wish is yes.
            EXPECT_EQ(relay->m_wants_tx_relay, c.relay);
        }
        EXPECT_EQ(node->m_relays_txs, c.record && c.relay);
    }
}

TEST_F(PeerManagerHandshake, OurAnswersComeInProtocolOrder)
{
    WithReconciliation();
    CNode* inbound{Open(CT::INBOUND, "1.2.4.1")};
    Receive(inbound, "version", VersionPayload({}));
    const std::vector<V1Message> answers{Sent(inbound)};
    // To an inbound peer our own version goes out first, as part of the answer. The feature
    // messages have to come before verack, since a peer may disconnect us for sending them
    // afterwards.
    ASSERT_EQ(Types(answers), (TypeList{"version", "wtxidrelay", "sendaddrv2", "sendtxrcncl", "verack"}));
    // The payload of sendtxrcncl is a 4-byte version and an 8-byte salt. Integers are
    // little-endian, so version 1 reads 1, 0, 0, 0; the salt isn't compared.
    ASSERT_EQ(answers[3].payload.size(), 12u);
    EXPECT_EQ(std::vector<uint8_t>(answers[3].payload.begin(), answers[3].payload.begin() + 4), (std::vector<uint8_t>{1, 0, 0, 0}));
    EXPECT_TRUE(answers[1].payload.empty() && answers[2].payload.empty() && answers[4].payload.empty());
    EXPECT_FALSE(PeerOf(inbound).m_getaddr_outstanding);

    CNode* outbound{Open(CT::OUTBOUND_FULL_RELAY, "1.2.4.2")};
    // Sending getaddr adds 1,000 address tokens, enough for a full reply to get past the rate
    // limit. The balance is read beforehand so that only the increase is tested.
    const double tokens_before{PeerOf(outbound).m_addr_tokens};
    Receive(outbound, "version", VersionPayload({}));
    // No version in this list: the answer to an outbound peer's version starts with the feature
    // messages and ends with getaddr after verack.
    EXPECT_EQ(Types(Sent(outbound)), (TypeList{"wtxidrelay", "sendaddrv2", "sendtxrcncl", "verack", "getaddr"}));
    EXPECT_TRUE(PeerOf(outbound).m_getaddr_outstanding);
    EXPECT_EQ(PeerOf(outbound).m_addr_tokens, tokens_before + 1000.0);
    EXPECT_TRUE(PeerOf(outbound).m_addr_relay);

    CNode* block_relay{Open(CT::BLOCK_RELAY, "1.2.4.3")};
    Receive(block_relay, "version", VersionPayload({}));
    EXPECT_EQ(Types(Sent(block_relay)), (TypeList{"wtxidrelay", "sendaddrv2", "verack"})) << "no relay, no address gossip";
    EXPECT_FALSE(PeerOf(block_relay).m_addr_relay);

    CNode* feeler{Open(CT::FEELER, "1.2.4.4")};
    Receive(feeler, "version", VersionPayload({}));
    // A feeler is still asked for addresses and gets a verack, although its disconnection is
    // requested in the same step. Reconciliation isn't offered to it.
    EXPECT_EQ(Types(Sent(feeler)), (TypeList{"wtxidrelay", "sendaddrv2", "verack", "getaddr"}));
    EXPECT_EQ(m_log.Count(FormatToString("feeler connection completed, %s", feeler->DisconnectMsg())), 1u);
    EXPECT_TRUE(feeler->m_disconnect_requested);
}

TEST_F(PeerManagerHandshake, OlderPeersGetOnlyWhatTheirVersionKnows)
{
    CNode* v70015{Open(CT::INBOUND, "1.2.4.1")};
    // At common version 70,015 the peer gets neither wtxidrelay nor sendaddrv2, which the default
    // version 70,016 does get. Sending wtxidrelay itself is ignored rather than punished.
    Receive(v70015, "version", VersionPayload(Version(70'015)));
    EXPECT_EQ(v70015->m_common_version, 70'015);
    EXPECT_EQ(Types(Sent(v70015)), (TypeList{"version", "verack"}));
    Receive(v70015, "wtxidrelay");
    EXPECT_EQ(m_log.Count(FormatToString("ignoring wtxidrelay due to old common version=70015 from peer=%d", v70015->GetId())), 1u);
    EXPECT_FALSE(PeerOf(v70015).m_uses_wtxid);
    Receive(v70015, "verack");
    const std::vector<V1Message> after_verack{Sent(v70015)};
    ASSERT_EQ(Types(after_verack), (TypeList{"sendcmpct"}));
    // Nine bytes: a zero byte for no high-bandwidth announcements, then compact block version 2 as
    // a little-endian 64-bit number.
    EXPECT_EQ(after_verack[0].payload, (std::vector<uint8_t>{0, 2, 0, 0, 0, 0, 0, 0, 0}));

    // No "alert" for the oldest peers; below compact blocks nothing follows their verack.
    for (const int32_t version : {70'012, 70'013}) {
        CNode* old{Open(CT::INBOUND, FormatToString("1.2.5.%d", version - 70'000))};
        Receive(old, "version", VersionPayload(Version(version)));
        Receive(old, "verack");
        EXPECT_EQ(Types(Sent(old)), (TypeList{"version", "verack"})) << version;
        EXPECT_TRUE(old->m_handshake_done);
    }
}

TEST_F(PeerManagerHandshake, APrivateBroadcastConnectionGoesOnOnlyWithARelayingPeer)
{
    LogCategoryOn private_broadcast{KXLog::PRIVATEBROADCAST};
    CNode* relaying{Open(CT::PRIVATE_BROADCAST, "1.2.4.1")};
    Receive(relaying, "version", VersionPayload({}));
    // A private broadcast connection reveals less than the others: verack is the whole answer,
    // without feature messages or getaddr.
    EXPECT_EQ(Types(Sent(relaying)), (TypeList{"verack"}));
    EXPECT_FALSE(relaying->m_disconnect_requested);
    EXPECT_FALSE(PeerOf(relaying).m_addr_relay);

    // Its verack completes the handshake and hands over to the private broadcast, which has nothing.
    Receive(relaying, "verack");
    EXPECT_TRUE(relaying->m_handshake_done);
    EXPECT_EQ(m_log.Count(FormatToString("Disconnecting: no more transactions for private broadcast (connected in vain), %s", relaying->LogPeer())), 1u);
    EXPECT_TRUE(relaying->m_disconnect_requested);

    CNode* silent{Open(CT::PRIVATE_BROADCAST, "1.2.4.2")};
    // Same version and services as a normal peer, with only the relay flag off. The disconnect
    // then comes at the version message, before even a verack is sent.
    Receive(silent, "version", VersionPayload(Version(PROTOCOL_VERSION, NODE_NETWORK | NODE_WITNESS, false)));
    EXPECT_EQ(m_log.Count(FormatToString("Disconnecting: does not support transaction relay (connected in vain), %s", silent->LogPeer())), 1u);
    EXPECT_TRUE(silent->m_disconnect_requested);
    EXPECT_TRUE(Sent(silent).empty());
}

TEST_F(PeerManagerHandshake, VerackLogsTheNewPeerAndCompletesTheHandshakeOnce)
{
    CNode* outbound{Open(CT::OUTBOUND_FULL_RELAY, "1.2.4.1")};
    CNode* inbound{Open(CT::INBOUND, "1.2.4.2")};
    for (CNode* node : {outbound, inbound}) {
        Receive(node, "version", VersionPayload({}));
        Receive(node, "verack");
        EXPECT_TRUE(node->m_handshake_done);
    }
    // The outbound line is compared without a prefix and the inbound one with "[net] ", so the
    // match also fixes the level at which each is logged.
    EXPECT_EQ(ExactLines(peerman().FormatNewPeerLog(*outbound)), 1u) << "info level";
    EXPECT_EQ(ExactLines("[net] " + peerman().FormatNewPeerLog(*inbound)), 1u) << "debug level";

    // Clears the messages of the first handshake; the check after the second verack would fail on
    // them otherwise.
    Sent(outbound);
    Receive(outbound, "verack");
    EXPECT_EQ(m_log.Count(FormatToString("ignoring redundant verack message from peer=%d", outbound->GetId())), 1u);
    EXPECT_TRUE(Sent(outbound).empty());

    // The download manager now knows the peer: a preferred outbound peer is asked at once.
    const Txid announced{Txid::FromUint256(TaggedHash(9))};
    // One lock covers both calls, because the announcement and the request query work on state
    // guarded by this mutex. Using NOW for both leaves no time for a delay to run out, so the
    // single request must be due immediately.
    const std::lock_guard lock{peerman().m_tx_download_mutex};
    peerman().m_txdownload.AddTxAnnouncement(outbound->GetId(), GenTxid{announced}, NOW);
    EXPECT_EQ(peerman().m_txdownload.GetRequestsToSend(outbound->GetId(), NOW).size(), 1u);
}

TEST_F(PeerManagerHandshake, FeatureMessagesSetWhatLaterHandlersRead)
{
    CNode* node{Open(CT::INBOUND, "1.2.4.1")};
    Receive(node, "version", VersionPayload({}));
    // The payload is the high-bandwidth flag followed by the compact block version. Version 1 is
    // ignored here without a disconnect; the same message with version 2 takes effect further
    // down.
    Receive(node, "sendcmpct", Payload(true, uint64_t{1}));
    EXPECT_FALSE(State(node).m_provides_cmpct) << "only version 2 counts";
    Receive(node, "sendaddrv2");
    Receive(node, "wtxidrelay");
    // The repeat must not raise the shared peer count a second time; otherwise removing the peer
    // once would leave it at 1 instead of 0.
    Receive(node, "wtxidrelay");
    EXPECT_EQ(m_log.Count(FormatToString("ignoring duplicate wtxidrelay from peer=%d", node->GetId())), 1u);
    EXPECT_EQ(peerman().m_wtxid_relay_peers, 1);
    EXPECT_TRUE(PeerOf(node).m_prefers_addrv2);
    Receive(node, "verack");

    // Announcement preferences may still change after the handshake.
    Receive(node, "sendheaders");
    Receive(node, "sendcmpct", Payload(true, uint64_t{2}));
    EXPECT_TRUE(PeerOf(node).m_wants_headers);
    EXPECT_TRUE(State(node).m_provides_cmpct);
    EXPECT_TRUE(State(node).m_wants_hb_compact_blocks);
    EXPECT_TRUE(node->m_compact_hb_from);
    EXPECT_FALSE(node->m_disconnect_requested);

    m_setup->Disconnect(node);
    EXPECT_EQ(peerman().m_wtxid_relay_peers, 0) << "the count follows the peer out";
}

TEST_F(PeerManagerHandshake, NegotiationMessagesAfterVerackDisconnect)
{
    WithReconciliation();
    int host{1};
    for (const std::string type : {"wtxidrelay", "sendaddrv2", "sendtxrcncl"}) {
        CNode* node{Open(CT::INBOUND, FormatToString("1.2.4.%d", host++))};
        Handshake(node);
        // One payload serves the three types. It is a valid sendtxrcncl body, and for the other
        // two, which normally carry nothing, it doesn't matter: the disconnect comes from the
        // timing of the message.
        Receive(node, type, Payload(uint32_t{1}, uint64_t{5}));
        EXPECT_EQ(m_log.Count(FormatToString("%s received after verack, %s", type, node->DisconnectMsg())), 1u) << type;
        EXPECT_TRUE(node->m_disconnect_requested) << type;
        EXPECT_FALSE(Discouraged(node)) << type;
    }
}

TEST_F(PeerManagerHandshake, ReconciliationIsRegisteredOnlyWhereBothSidesRelay)
{
    {
        // Runs before reconciliation is enabled. The message is then only logged and ignored,
        // unlike the protocol violations in the table below.
        CNode* node{Open(CT::INBOUND, "1.2.4.1")};
        Receive(node, "version", VersionPayload({}));
        Receive(node, "sendtxrcncl", Payload(uint32_t{1}, uint64_t{5}));
        EXPECT_EQ(m_log.Count(FormatToString("sendtxrcncl from peer=%d ignored, as our node does not have txreconciliation enabled", node->GetId())), 1u);
        EXPECT_FALSE(node->m_disconnect_requested);
    }
    WithReconciliation();
    struct Case {
        CT type;
        bool relay;
        std::vector<uint32_t> versions; // one "sendtxrcncl" each
        std::string line;
        bool disconnect;
        bool registered;
    };
    // Registration and disconnection are independent. Sending the message twice asks for a
    // disconnect, yet the registration made by the first one stands at the time of the check.
    // Version 0 is a violation and registers nothing. A peer that wants no relay, or to which we
    // promised none, is disconnected before registration, while the address-fetch peer is only
    // ignored.
    const std::vector<Case> cases{
        {CT::INBOUND, true, {1}, "", false, true},
        {CT::INBOUND, true, {1, 1}, "txreconciliation protocol violation (sendtxrcncl received from already registered peer), %s", true, true},
        {CT::INBOUND, true, {0}, "txreconciliation protocol violation, %s", true, false},
        {CT::INBOUND, false, {1}, "sendtxrcncl received which indicated no tx relay to us, %s", true, false},
        {CT::BLOCK_RELAY, true, {1}, "sendtxrcncl received to which we indicated no tx relay, %s", true, false},
        // An address-fetch connection is never offered reconciliation.
        {CT::ADDR_FETCH, true, {1}, "Ignore unexpected txreconciliation signal from peer=%d", false, false},
    };
    int host{2};
    for (const Case& c : cases) {
        CNode* node{Open(c.type, FormatToString("1.2.4.%d", host++))};
        Receive(node, "version", VersionPayload(Version(PROTOCOL_VERSION, NODE_NETWORK | NODE_WITNESS, c.relay)));
        Receive(node, "wtxidrelay");
        for (const uint32_t version : c.versions) Receive(node, "sendtxrcncl", Payload(version, uint64_t{5}));
        SCOPED_TRACE(ConnectionTypeName(c.type) + " " + c.line);
        if (!c.line.empty()) {
            // The expected lines hold either a peer id or the disconnect text, so the placeholder
            // in the table decides which argument is formatted in.
            const std::string text{c.line.find("peer=%d") != std::string::npos ? FormatToString(c.line.c_str(), node->GetId())
                                                                                : FormatToString(c.line.c_str(), node->DisconnectMsg())};
            EXPECT_EQ(m_log.Count(text), 1u);
        }
        EXPECT_EQ(node->m_disconnect_requested, c.disconnect);
        EXPECT_EQ(peerman().m_txreconciliation->PeerIsRegistered(node->GetId()), c.registered);
        EXPECT_FALSE(Discouraged(node));
    }

    // Blocks-only mode needs its own run because it withholds our side of the offer. A sendtxrcncl
    // from the peer then meets no offer of relay from us and leads to a disconnect.
    WithReconciliation(/*ignore_incoming_txs=*/true);
    CNode* blocks_only{Open(CT::INBOUND, "1.2.4.20")};
    Receive(blocks_only, "version", VersionPayload({}));
    EXPECT_EQ(Types(Sent(blocks_only)), (TypeList{"version", "wtxidrelay", "sendaddrv2", "verack"})) << "nothing offered in blocks-only mode";
    Receive(blocks_only, "sendtxrcncl", Payload(uint32_t{1}, uint64_t{5}));
    EXPECT_EQ(m_log.Count(FormatToString("sendtxrcncl received to which we indicated no tx relay, %s", blocks_only->DisconnectMsg())), 1u);
    EXPECT_TRUE(blocks_only->m_disconnect_requested);
}

TEST_F(PeerManagerHandshake, VerackDropsAReconciliationThePeerDidNotComplete)
{
    WithReconciliation();
    CNode* without_wtxid{Open(CT::INBOUND, "1.2.4.1")};
    CNode* completed{Open(CT::INBOUND, "1.2.4.2")};
    CNode* unanswered{Open(CT::INBOUND, "1.2.4.3")};
    // The three peers get the same version message and the same offer from us; what they send
    // before verack is the only difference. One registers without wtxidrelay, one does both, and
    // one sends wtxidrelay but no answer to the offer.
    for (CNode* node : {without_wtxid, completed, unanswered}) Receive(node, "version", VersionPayload({}));
    Receive(without_wtxid, "sendtxrcncl", Payload(uint32_t{1}, uint64_t{5}));
    Receive(completed, "wtxidrelay");
    Receive(completed, "sendtxrcncl", Payload(uint32_t{1}, uint64_t{5}));
    Receive(unanswered, "wtxidrelay");
    for (CNode* node : {without_wtxid, completed, unanswered}) Receive(node, "verack");

    TxReconciliationTracker& tracker{*peerman().m_txreconciliation};
    EXPECT_FALSE(tracker.PeerIsRegistered(without_wtxid->GetId())) << "registered without witness ids: dropped";
    EXPECT_TRUE(tracker.PeerIsRegistered(completed->GetId()));
    // PeerIsRegistered would be false for this peer whether or not its offer was still pending.
    // Trying to register it now tells the two apart: NO_PREREGISTRATION is returned only if verack
    // has removed the pending entry.
    EXPECT_EQ(tracker.RegisterPeer(unanswered->GetId(), true, 1, 5), ReconciliationRegisterResult::NO_PREREGISTRATION)
        << "the pre-registration is gone";
}

} // namespace
