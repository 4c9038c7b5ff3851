/*
 * Exercises the handlers for filterload, filteradd, filterclear and feefilter, then the dispatch
 * of the three compact-filter requests. The bloom tests open a peer, hand it payloads with Receive
 * and read the outcome from the peer's TxRelay record, from the flags mirrored on CNode and from
 * the captured log. They keep two outcomes apart: a misbehaviour mark, which leaves
 * m_disconnect_requested unset, and a direct disconnect request, which leaves no mark. The log is
 * shared by the peers of one test, so table cases use separate addresses and match lines by peer
 * where the text allows it.
 */
#include <net_processing_impl.h>

#include <common/bloom.h>
#include <index/blockfilterindex.h>
#include <logging.h>
#include <protocol.h>
#include <test/util/peerman_message_fixture.h>
#include <test/util/peerman_serving_fixture.h>
#include <tinyformat.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace {

using CT = ConnectionType;
using tinyformat::FormatToString;

// Passed as `ours` to Ready, this makes the node offer bloom filtering to that one peer. A peer
// opened without it runs into the refusal tested first below.
constexpr ServiceFlags BLOOM_SERVICES{static_cast<ServiceFlags>(TEST_LOCAL_SERVICES | NODE_BLOOM)};

// Fills the fields directly, so no limit gets in the way and filters beyond the protocol's sizes
// can be built. All bits are zero: a filter with a non-empty array and at least one hash function
// matches nothing until data is inserted, which makes a later insertion visible.
PeerBloomFilter FilterOf(size_t bytes, uint32_t hash_funcs)
{
    PeerBloomFilter filter;
    filter.vData.assign(bytes, 0);
    filter.nHashFuncs = hash_funcs;
    filter.nTweak = 5;
    filter.nFlags = PeerBloomFilter::UPDATE_ALL;
    return filter;
}

class PeerManagerFilterMessages : public PeerManagerMessageTest
{
protected:
    /** A bloom peer that asked for no transactions in its version message. */
    CNode* BloomPeer(const std::string& ip)
    {
        CNode* node{Ready(ip, {.type = CT::INBOUND, .ours = BLOOM_SERVICES})};
        // Both the record's flag and its mirror on the node are cleared once Ready has returned,
        // so a value of true seen later must have been set by a filter message.
        RelayOf(node).m_wants_tx_relay = false;
        node->m_relays_txs = false;
        return node;
    }

    /** A copy of the peer's filter; empty when none is loaded. */
    std::optional<PeerBloomFilter> Filter(const CNode* node)
    {
        TxRelay& relay{RelayOf(node)};
        // The filter is copied under its mutex, so callers can compare the result after the lock
        // is gone.
        const std::lock_guard lock{relay.m_filter_mutex};
        if (!relay.m_peer_filter) return std::nullopt;
        return *relay.m_peer_filter;
    }

    bool WantsRelay(const CNode* node)
    {
        TxRelay& relay{RelayOf(node)};
        const std::lock_guard lock{relay.m_filter_mutex};
        return relay.m_wants_tx_relay;
    }

    // The peer id in the text ties the line to one peer, so a count of one holds although the log
    // collects lines from the whole test.
    std::string MisbehavingLine(const CNode* node, const std::string& reason)
    {
        return FormatToString("Misbehaving: peer=%d: %s", node->GetId(), reason);
    }
};

// Ready gets no BLOOM_SERVICES here. The payloads are well formed and within the limits, so the
// disconnection can't be put down to a size or parsing error.
TEST_F(PeerManagerFilterMessages, BloomMessagesWithoutTheOfferedServiceDisconnect)
{
    struct Case {
        std::string type;
        DataStream payload;
    };
    std::vector<Case> cases;
    cases.push_back({"filterload", Payload(FilterOf(10, 5))});
    cases.push_back({"filteradd", Payload(std::vector<uint8_t>(10, 1))});
    cases.push_back({"filterclear", DataStream{}});
    int n{0};
    for (Case& c : cases) {
        CNode* node{Ready(FormatToString("1.2.3.%d", ++n), {.type = CT::INBOUND})};
        Receive(node, c.type, std::move(c.payload));
        EXPECT_EQ(m_log.Count(c.type + " received despite not offering bloom services, " + node->DisconnectMsg()), 1u) << c.type;
        EXPECT_TRUE(node->m_disconnect_requested) << c.type;
        EXPECT_FALSE(Misbehaved(node)) << c.type;
        EXPECT_FALSE(Filter(node).has_value()) << c.type;
        EXPECT_FALSE(node->m_bloom_filter_loaded) << c.type;
    }
}

TEST_F(PeerManagerFilterMessages, FilterLoadWithinTheLimitsIsInstalledBeyondThemIsMisbehaviour)
{
    struct Case {
        size_t bytes;
        uint32_t hash_funcs;
        bool accepted;
    };
    // Both limits are inclusive: 36,000 bytes and 50 functions pass. Each refused case breaks one
    // limit by one and keeps the other, so 36,001 bytes fails on size alone and 51 functions on
    // the count alone. A filter with zero bytes and zero functions is installed as well, not
    // treated as absent.
    const std::vector<Case> cases{{36'000, 50, true}, {0, 0, true}, {36'001, 50, false}, {36'000, 51, false}};
    int n{0};
    for (const Case& c : cases) {
        const std::string label{FormatToString("%d bytes, %d functions", c.bytes, c.hash_funcs)};
        CNode* node{BloomPeer(FormatToString("1.2.3.%d", ++n))};
        const PeerBloomFilter sent{FilterOf(c.bytes, c.hash_funcs)};
        Receive(node, "filterload", Payload(sent));
        // Comparing optionals checks presence and content in one step: an accepted filter must
        // equal the one sent, a refused one must leave nullopt.
        EXPECT_EQ(Filter(node), c.accepted ? std::optional{sent} : std::nullopt) << label;
        // Loading a filter also turns relay on, in the record and on the node. BloomPeer had
        // switched both off, so a refused load has to leave them off.
        EXPECT_EQ(WantsRelay(node), c.accepted) << label;
        EXPECT_EQ(node->m_bloom_filter_loaded.load(), c.accepted) << label;
        EXPECT_EQ(node->m_relays_txs.load(), c.accepted) << label;
        EXPECT_EQ(Misbehaved(node), !c.accepted) << label;
        EXPECT_EQ(m_log.Count(MisbehavingLine(node, "too-large bloom filter")), c.accepted ? 0u : 1u) << label;
        EXPECT_FALSE(node->m_disconnect_requested) << label << ": the send pass acts on the mark";
    }
}

TEST_F(PeerManagerFilterMessages, FilterAddInsertsUpTo520BytesIntoALoadedFilter)
{
    struct Case {
        std::string label;
        std::optional<PeerBloomFilter> loaded;
        size_t bytes;
        bool bad;
    };
    // Only the second and third cases are misbehaviour: 521 bytes is one over the element limit,
    // and without a loaded filter even 10 bytes are refused. Adding to an empty bit array is
    // accepted but has no bits to set, so the filter stays as loaded.
    const std::vector<Case> cases{
        {"520 bytes", FilterOf(1'000, 10), 520, false},
        {"521 bytes", FilterOf(1'000, 10), 521, true},
        {"before any filterload", std::nullopt, 10, true},
        {"into an empty bit array", FilterOf(0, 10), 10, false},
    };
    int n{0};
    for (const Case& c : cases) {
        CNode* node{BloomPeer(FormatToString("1.2.3.%d", ++n))};
        if (c.loaded) Receive(node, "filterload", Payload(*c.loaded));
        const std::vector<uint8_t> data(c.bytes, 0x42);
        Receive(node, "filteradd", Payload(data));
        EXPECT_EQ(Misbehaved(node), c.bad) << c.label;
        EXPECT_EQ(m_log.Count(MisbehavingLine(node, "bad filteradd message")), c.bad ? 1u : 0u) << c.label;
        const std::optional<PeerBloomFilter> now{Filter(node)};
        // ASSERT rather than EXPECT, since the checks below dereference both optionals. It also
        // shows that a refused filteradd doesn't create a filter where none was loaded.
        ASSERT_EQ(now.has_value(), c.loaded.has_value()) << c.label;
        if (!now) continue;
        if (c.bad || c.loaded->vData.empty()) {
            EXPECT_EQ(*now, *c.loaded) << c.label << ": unchanged";
        } else {
            EXPECT_NE(*now, *c.loaded) << c.label;
            EXPECT_TRUE(now->contains(data)) << c.label;
        }
    }
}

TEST_F(PeerManagerFilterMessages, FilterClearDropsTheFilterAndTurnsRelayOn)
{
    CNode* node{BloomPeer("1.2.3.4")};
    Receive(node, "filterload", Payload(FilterOf(100, 5)));
    ASSERT_TRUE(node->m_bloom_filter_loaded);
    // The filterload above has already turned relay on. Without putting both flags back to false,
    // the checks after filterclear would pass even if filterclear did nothing to them.
    RelayOf(node).m_wants_tx_relay = false;
    node->m_relays_txs = false;
    Receive(node, "filterclear", DataStream{});
    EXPECT_FALSE(Filter(node).has_value());
    EXPECT_TRUE(WantsRelay(node));
    EXPECT_FALSE(node->m_bloom_filter_loaded);
    EXPECT_TRUE(node->m_relays_txs);
    EXPECT_FALSE(Misbehaved(node));

    // Without a relay record the filter messages change nothing and break nothing.
    CNode* block_relay{Ready("1.2.3.5", {.type = CT::BLOCK_RELAY, .ours = BLOOM_SERVICES})};
    for (const char* type : {"filterload", "filterclear"}) {
        Receive(block_relay, type, std::string{type} == "filterload" ? Payload(FilterOf(100, 5)) : DataStream{});
    }
    // For a relaying peer, filteradd without a loaded filter is misbehaviour; here, with no record
    // to look in, it must leave no mark either.
    Receive(block_relay, "filteradd", Payload(std::vector<uint8_t>(10, 1)));
    EXPECT_FALSE(block_relay->m_bloom_filter_loaded);
    EXPECT_FALSE(block_relay->m_relays_txs);
    EXPECT_FALSE(Misbehaved(block_relay));
    EXPECT_FALSE(block_relay->m_disconnect_requested);
}

TEST_F(PeerManagerFilterMessages, FeeFilterStoresAmountsInRangeAndIgnoresTheRest)
{
    // A sentinel that differs from every fee rate in the table, so an ignored message can be told
    // from one that stored its value, zero included.
    constexpr CAmount UNTOUCHED{777};
    struct Case {
        CAmount fee_rate;
        bool stored;
        std::string shown;
    };
    // The accepted range runs from 0 to 21,000,000 coins of 100,000,000 units each, which is
    // 2,100,000,000,000,000, both ends included. The first two rows lie one unit outside it.
    // Amounts are shown with eight decimals, so 1,234 units become 0.00001234.
    const std::vector<Case> cases{
        {-1, false, ""},
        {2'100'000'000'000'001, false, ""},
        {0, true, "0.00000000 ZLT/kvB"},
        {2'100'000'000'000'000, true, "21000000.00000000 ZLT/kvB"},
        {1'234, true, "0.00001234 ZLT/kvB"},
    };
    int n{0};
    for (const Case& c : cases) {
        CNode* node{Ready(FormatToString("1.2.3.%d", ++n))};
        RelayOf(node).m_peer_feefilter = UNTOUCHED;
        // Lines from earlier cases stay in the log, so the count is taken before and compared
        // after: it grows by one for a stored rate and not at all for an ignored one.
        const size_t lines_before{m_log.Count("received: feefilter of ")};
        Receive(node, "feefilter", Payload(c.fee_rate));
        EXPECT_EQ(RelayOf(node).m_peer_feefilter.load(), c.stored ? c.fee_rate : UNTOUCHED) << c.fee_rate;
        EXPECT_EQ(m_log.Count("received: feefilter of "), lines_before + (c.stored ? 1 : 0)) << c.fee_rate;
        if (c.stored) {
            EXPECT_EQ(m_log.Count(FormatToString("received: feefilter of %s from peer=%d", c.shown, node->GetId())), 1u) << c.fee_rate;
        }
        EXPECT_FALSE(Misbehaved(node)) << c.fee_rate;
    }
    CNode* block_relay{Ready("1.2.3.9", {.type = CT::BLOCK_RELAY})};
    // A block-relay peer has no relay record to store the rate in, yet the valid amount is still
    // logged.
    Receive(block_relay, "feefilter", Payload(CAmount{0}));
    EXPECT_EQ(m_log.Count(FormatToString("received: feefilter of 0.00000000 ZLT/kvB from peer=%d", block_relay->GetId())), 1u);
}

class PeerManagerBlockFilterRequests : public PeerManagerServingTest
{
};

TEST_F(PeerManagerBlockFilterRequests, EachRequestReachesItsOwnHandlerWithThePayloadUnread)
{
    constexpr ServiceFlags FILTER_SERVICES{static_cast<ServiceFlags>(TEST_LOCAL_SERVICES | NODE_COMPACT_FILTERS)};
    CBlockIndex* tip{HeaderTipOn(Tip(), 1'500)};
    // The getcfheaders case depends on this: with no index, a request that passes every check ends
    // at the "not found" line instead of an answer.
    ASSERT_EQ(GetBlockFilterIndex(BlockFilterType::BASIC), nullptr);
    const uint256 stop_1000{tip->GetAncestor(1'000)->GetBlockHash()};
    struct Case {
        std::string type;
        std::vector<uint8_t> payload;
        std::string line;
        bool disconnect;
    };
    const std::vector<Case> cases{
        // 1,001 filters exceed the filter limit, not the header limit.
        {"getcfilters", Bytes(uint8_t{0}, uint32_t{0}, stop_1000), "peer requested too many cfilters/cfheaders: 1001 / 1000", true},
        {"getcfheaders", Bytes(uint8_t{0}, uint32_t{0}, stop_1000), "Filter index for supported type basic not found", false},
        // Read from its own layout: the stop hash right after the type.
        {"getcfcheckpt", Bytes(uint8_t{0}, TaggedHash(3)), "peer requested invalid block hash: " + TaggedHash(3).ToString(), true},
    };
    int n{0};
    for (const Case& c : cases) {
        CNode* node{Serving(CT::INBOUND, FormatToString("1.2.3.%d", ++n), FILTER_SERVICES)};
        // The message goes straight into ProcessMessage and no version message is exchanged in
        // this test, so the version is filled in by hand.
        node->m_version = PROTOCOL_VERSION;
        DataStream payload{c.payload};
        peerman().ProcessMessage(PeerOf(node), *node, c.type, payload, std::chrono::microseconds{NOW}, m_interrupt);
        EXPECT_EQ(m_log.Count(c.line), 1u) << c.type;
        EXPECT_EQ(node->m_disconnect_requested.load(), c.disconnect) << c.type;
        // The handler must have consumed the whole payload: 1 + 4 + 32 = 37 bytes for the first
        // two requests, 1 + 32 = 33 for getcfcheckpt. Had the dispatcher read part of it
        // beforehand, the handler would have parsed the rest at the wrong offset.
        EXPECT_TRUE(payload.empty()) << c.type;
    }
}

} // namespace
