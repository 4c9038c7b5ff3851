/*
 * Tests when the peer manager sends a peer its minimum fee rate and which value it sends. Pass
 * runs MaybeSendFeefilter with an explicit time, so timers expire without waiting, and NextFilter
 * reads the resulting message from the socket. Other checks compare the bytes sent or the peer's
 * own record of the last value and the next due time. Most tests leave initial download first,
 * because a fixed high value takes the place of the real rate until then.
 */
#include <net_processing_impl.h>

#include <consensus/amount.h>
#include <crypto/common.h>
#include <kernel/mempool_options.h>
#include <policy/feerate.h>
#include <policy/fees/fee_filter_rounder.h>
#include <random.h>
#include <test/util/peerman_announce_fixture.h>
#include <test/util/peerman_message_fixture.h>
#include <tinyformat.h>
#include <txmempool.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>

namespace {

using namespace std::chrono_literals;
using CT = ConnectionType;
using tinyformat::FormatToString;

class PeerManagerFeeFilter : public PeerManagerMessageTest
{
protected:
    void Pass(CNode* node, std::chrono::microseconds when) { peerman().MaybeSendFeefilter(*node, PeerOf(node), when); }

    /** The amount of the "feefilter" the peer at `index` reads next. */
    CAmount NextFilter(size_t index)
    {
        // The payload is a 64-bit little-endian amount. A missing or malformed message records a
        // failure and gives -1, which is no valid fee rate, so the caller's comparison fails too.
        const std::optional<V1Message> message{ReadMessage(*m_peer_socks[index])};
        EXPECT_TRUE(message && message->type == "feefilter" && message->payload.size() == 8);
        return message && message->payload.size() == 8 ? static_cast<CAmount>(ReadLE64(message->payload.data())) : -1;
    }

    // The minimum can be raised but not lowered here, so tests that need several values go
    // upwards. The pool's mutex is held for the change.
    void RaisePoolMinimum(CAmount per_k)
    {
        CTxMemPool& pool{*m_setup->m_chain.pool};
        const std::lock_guard lock{pool.m_pool_mutex};
        pool.RaiseRollingFee(CFeeRate{per_k});
    }

    /** What the money supply limit rounds to on the grid of the default incremental fee. */
    static CAmount InitialDownloadValue()
    {
        // Each call uses a new random context, so comparing with this value relies on the limit
        // rounding to the same grid value whatever is drawn.
        FastRandomContext rng;
        return FeeFilterRounder{CFeeRate{kernel::DEFAULT_MIN_RELAY_TX_FEE}, rng}.Round(MAX_MONEY);
    }

    static constexpr CAmount MIN_RELAY{kernel::DEFAULT_MIN_RELAY_TX_FEE};
};

TEST_F(PeerManagerFeeFilter, NeverForVersion70012ForcerelayBlockRelayOnlyOrABlocksOnlyNode)
{
    struct Case {
        const char* name;
        PeerSetup setup;
        bool sent;
    };
    // Members that are not named keep the defaults of PeerSetup, so a case differs from an
    // ordinary peer in one respect.
    const Case cases[]{
        {"version 70013", {.common_version = 70'013}, true},
        {"version 70012", {.common_version = 70'012}, false},
        {"forcerelay", {.permissions = NetPermissionFlags::ForceRelay}, false},
        {"block-relay-only", {.type = CT::BLOCK_RELAY}, false},
        {"inbound", {.type = CT::INBOUND}, true},
    };
    int n{0};
    for (const Case& c : cases) {
        CNode* node{Ready(FormatToString("1.2.3.%d", ++n), c.setup)};
        const size_t before{BytesSent()};
        Pass(node, NowMicros());
        EXPECT_EQ(BytesSent() > before, c.sent) << c.name;
        // Zero in m_feefilter_sent stands for no filter sent, so a skipped peer must not have a
        // value recorded either.
        EXPECT_EQ(PeerOf(node).m_feefilter_sent != 0, c.sent) << c.name;
    }
    // The option belongs to the peer manager rather than to a peer, so a new setup is needed.
    Remake({.ignore_incoming_txs = true});
    CNode* node{Ready("1.2.3.1")};
    const size_t before{BytesSent()};
    Pass(node, NowMicros());
    EXPECT_EQ(BytesSent(), before) << "blocks-only";
}

TEST_F(PeerManagerFeeFilter, TheInitialDownloadValueThenTheRealOneOnTheNextPass)
{
    ASSERT_TRUE(m_setup->m_chain.chain.chainman().IsInitialBlockDownload());
    CNode* node{Ready("1.2.3.1")};
    const std::chrono::microseconds now{NowMicros()};
    Pass(node, now);
    EXPECT_EQ(NextFilter(0), InitialDownloadValue());
    EXPECT_GT(InitialDownloadValue(), 1'000'000) << "far above any real rate";
    const size_t before{BytesSent()};
    Pass(node, now + 1us);
    EXPECT_EQ(BytesSent(), before) << "still in initial download: the timer holds";

    LeaveInitialDownload();
    // Just 2 us after the first pass, far before the timer. The recorded initial download value
    // makes the real rate go out at once, as the peer would otherwise go on withholding
    // transactions.
    Pass(node, now + 2us);
    EXPECT_EQ(NextFilter(0), MIN_RELAY) << "an empty pool: the minimum relay rate";
    EXPECT_EQ(PeerOf(node).m_feefilter_sent, MIN_RELAY);
}

TEST_F(PeerManagerFeeFilter, TheRoundedPoolMinimumWhenAboveTheRelayMinimumEveryExponential10Minutes)
{
    LeaveInitialDownload();
    CNode* node{Ready("1.2.3.1")};
    RaisePoolMinimum(50'000);
    std::chrono::microseconds when{NowMicros()};
    Pass(node, when);
    const CAmount first{NextFilter(0)};
    // The grid value at or just below the minimum: neighbours lie 10% apart.
    EXPECT_GT(first, 45'000);
    // Rounding may take either neighbour of 50,000, so the bounds allow about one grid step on
    // each side.
    EXPECT_LT(first, 55'000);

    // The same minimum never goes out twice; the timer is redrawn at every expiry.
    const size_t before{BytesSent()};
    Pass(node, PeerOf(node).m_next_feefilter_time);
    EXPECT_EQ(BytesSent(), before) << "not yet due at the timer itself";
    constexpr int DRAWS{2'000};
    std::chrono::microseconds total{0};
    int sent{0};
    // Each pass runs 1 us after expiry and so draws a new delay. A changed m_feefilter_sent means
    // that a message is waiting, and it is read at once to keep the socket in step.
    for (int i{0}; i < DRAWS; ++i) {
        when = PeerOf(node).m_next_feefilter_time + 1us;
        const CAmount previous{PeerOf(node).m_feefilter_sent};
        Pass(node, when);
        if (PeerOf(node).m_feefilter_sent != previous) {
            ++sent;
            EXPECT_EQ(NextFilter(0), PeerOf(node).m_feefilter_sent);
        }
        total += PeerOf(node).m_next_feefilter_time - when;
    }
    // Between two grid values the rounding differs from draw to draw, and only changes are sent.
    EXPECT_GT(sent, 0);
    EXPECT_LT(sent, DRAWS);
    const double mean_minutes{std::chrono::duration<double, std::ratio<60>>(total).count() / DRAWS};
    // The mean of 2,000 draws strays by about 10 / sqrt(2,000) = 0.22 minutes, well inside the
    // tolerance.
    EXPECT_NEAR(mean_minutes, 10.0, 1.5);
}

TEST_F(PeerManagerFeeFilter, AFarChangeBringsTheNextFilterWithin5Minutes)
{
    LeaveInitialDownload();
    struct Case {
        const char* name;
        CAmount last_sent;
        std::chrono::minutes timer_in;
        CAmount pool_minimum;
        bool brought_forward;
    };
    // In ascending pool minimum: it can only be raised.
    const Case cases[]{
        {"4/3 of the last", 10'000, 8min, 13'333, false},
        {"just above 4/3", 10'000, 8min, 13'334, true},
        {"above 4/3, timer already within 5 minutes", 10'000, 4min, 20'000, false},
        {"just below 3/4", 100'000, 8min, 74'999, true},
        {"3/4 of the last", 100'000, 8min, 75'000, false},
    };
    int n{0};
    for (const Case& c : cases) {
        RaisePoolMinimum(c.pool_minimum);
        // Confirms that the raise took effect exactly, as the cases differ by as little as one
        // unit.
        ASSERT_EQ(m_setup->m_chain.pool->GetMinFee(m_setup->m_chain.pool->m_opts.max_size_bytes).GetFeePerK(), c.pool_minimum);
        CNode* node{Ready(FormatToString("1.2.3.%d", ++n))};
        Peer& peer{PeerOf(node)};
        const std::chrono::microseconds now{NowMicros()};
        const std::chrono::microseconds timer{now + c.timer_in};
        int brought{0};
        std::chrono::microseconds total{0};
        constexpr int DRAWS{400};
        for (int i{0}; i < DRAWS; ++i) {
            // Both fields are put back before each draw, since the previous pass may have moved
            // the timer to within five minutes and a second move would then not happen.
            peer.m_feefilter_sent = c.last_sent;
            peer.m_next_feefilter_time = timer;
            const size_t before{BytesSent()};
            Pass(node, now);
            EXPECT_EQ(BytesSent(), before) << c.name << ": only the timer moves";
            if (peer.m_next_feefilter_time == timer) continue;
            ++brought;
            EXPECT_GE(peer.m_next_feefilter_time, now) << c.name;
            EXPECT_LT(peer.m_next_feefilter_time, now + 5min) << c.name;
            total += peer.m_next_feefilter_time - now;
        }
        // The decision itself is not random: either all draws move the timer or none does.
        EXPECT_EQ(brought, c.brought_forward ? DRAWS : 0) << c.name;
        // Also avoids dividing by zero in the cases where the timer stays.
        if (brought > 0) {
            // Uniform over the five minutes: a mean of 150 s.
            EXPECT_NEAR(std::chrono::duration<double>(total).count() / brought, 150.0, 30.0) << c.name;
        }
    }
}

} // namespace
