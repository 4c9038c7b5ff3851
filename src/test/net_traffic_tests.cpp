/*
 * Drives the connection manager's byte counters with hand-set amounts under a mocked clock and
 * reads back its upload-target answers. The mock starts at T0, so a cycle's length and end can be
 * checked to the second. Sends move the cycle and its remaining bytes, and the getters are read
 * between them without changing either. The order of clock steps and sends inside a test therefore
 * matters.
 */
#include <net_node.h>

#include <test/util/connman_fixture.h>
#include <test/util/mock_time.h>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

class TrafficTest : public ConnmanSocketFixture
{
protected:
    void SetTarget(uint64_t target)
    {
        // m_options is the fixture's shared record, so a second call in the same test replaces the
        // target and applies the other options again as they stand.
        m_options.m_upload_target = target;
        m_connman->ApplyOptions(m_options);
    }
    static constexpr std::chrono::seconds T0{1'700'000'000};
    MockTimeScope m_mock{T0};
};

TEST_F(TrafficTest, WithoutATargetNothingIsReachedAndNothingIsLeft)
{
    m_connman->CountBytesSent(1'000'000'000);
    m_connman->CountBytesReceived(7);
    m_connman->CountBytesReceived(5);
    EXPECT_FALSE(m_connman->OutboundTargetReached(true));
    EXPECT_FALSE(m_connman->OutboundTargetReached(false));
    EXPECT_EQ(m_connman->GetUploadTimeLeftInCycle(), 0s);
    EXPECT_EQ(m_connman->GetUploadBytesLeftInCycle(), 0U);
    EXPECT_EQ(m_connman->GetUploadTarget(), 0U);
    EXPECT_EQ(m_connman->GetUploadTimeframe(), 86'400s);
    EXPECT_EQ(m_connman->GetTotalBytesSent(), 1'000'000'000U);
    EXPECT_EQ(m_connman->GetTotalBytesRecv(), 12U);
}

TEST_F(TrafficTest, ATargetBelowTheBlockReserveStopsHistoricalServingBeforeAnySend)
{
    SetTarget(500'000'000);
    // No cycle yet: a whole cycle is left, so the reserve is 144 blocks of 4,000,000 bytes.
    EXPECT_EQ(m_connman->GetUploadTimeLeftInCycle(), 86'400s);
    EXPECT_TRUE(m_connman->OutboundTargetReached(true));
    EXPECT_FALSE(m_connman->OutboundTargetReached(false));
    EXPECT_EQ(m_connman->GetUploadBytesLeftInCycle(), 500'000'000U);
    // One byte above 144 * 4,000,000 = 576,000,000, so historical blocks may be served again.
    SetTarget(576'000'001);
    EXPECT_FALSE(m_connman->OutboundTargetReached(true));
}

TEST_F(TrafficTest, LateInTheCycleOnlyTheReserveIsKept)
{
    SetTarget(1'000'000'000);
    // This first send, at T0, starts the cycle, which is why 23 hours later one hour is left.
    m_connman->CountBytesSent(976'000'000);
    m_mock.Set(T0 + 23h);
    // 3,600 s left: six blocks' worth of reserve, 24,000,000 bytes, and exactly that much remains.
    EXPECT_EQ(m_connman->GetUploadTimeLeftInCycle(), 3'600s);
    EXPECT_TRUE(m_connman->OutboundTargetReached(true));
    EXPECT_FALSE(m_connman->OutboundTargetReached(false));
    EXPECT_EQ(m_connman->GetUploadBytesLeftInCycle(), 24'000'000U);
    m_connman->CountBytesSent(24'000'000);
    EXPECT_TRUE(m_connman->OutboundTargetReached(false));
    EXPECT_EQ(m_connman->GetUploadBytesLeftInCycle(), 0U);
}

TEST_F(TrafficTest, ACycleEndsOnlyWithASendAfterItsLastSecond)
{
    SetTarget(1'000'000);
    m_connman->CountBytesSent(600'000);
    // The cycle's last second still belongs to it: 600,000 + 300,000 are both counted and 100,000
    // bytes remain.
    m_mock.Set(T0 + 86'400s);
    EXPECT_EQ(m_connman->GetUploadTimeLeftInCycle(), 0s);
    m_connman->CountBytesSent(300'000);
    EXPECT_EQ(m_connman->GetUploadBytesLeftInCycle(), 100'000U);

    m_mock.Set(T0 + 86'401s);
    EXPECT_EQ(m_connman->GetUploadBytesLeftInCycle(), 100'000U);
    // The clock alone resets nothing. This send opens a new cycle and is its first entry:
    // 1,000,000 - 50,000 = 950,000, while the overall total keeps all three sends.
    m_connman->CountBytesSent(50'000);
    EXPECT_EQ(m_connman->GetUploadBytesLeftInCycle(), 950'000U);
    EXPECT_EQ(m_connman->GetUploadTimeLeftInCycle(), 86'400s);
    EXPECT_EQ(m_connman->GetTotalBytesSent(), 950'000U);

    // A clock set back leaves more than a whole cycle, and sends keep counting in it.
    m_mock.Set(T0);
    // The cycle began at T0 + 86,401 s and ends 86,400 s later, which is 172,801 s from T0.
    EXPECT_EQ(m_connman->GetUploadTimeLeftInCycle(), 172'801s);
    EXPECT_GT(m_connman->GetUploadTimeLeftInCycle(), 86'400s);
    m_connman->CountBytesSent(1);
    EXPECT_EQ(m_connman->GetUploadBytesLeftInCycle(), 949'999U);
}

} // namespace
