// The template waits: for a new tip, for the headers' lead to cool down and for a better template,
// with their interrupt and shutdown paths; the tip notifications are driven by the test and the
// clocks mocked where a wait counts time. Also the last template's figures read during builds.
#include <node/miner.h>

#include <node/kernel_notifications.h>
#include <test/util/block_assembler.h>
#include <test/util/kernel_notifications.h>
#include <test/util/mock_time.h>
#include <test/util/test_chain.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

using node::BlockAssembler;
using node::CBlockTemplate;
using node::MillisecondsDouble;
using node_test::AssemblerFixture;
using namespace std::chrono_literals;

namespace {

/** Long enough for a started thread to reach its wait on a loaded machine. */
constexpr auto SETTLE{200ms};

struct WaitFixture : AssemblerFixture {
    NotificationsHarness harness;
    node::KernelNotifications& notifications{harness.notifications};
    bool interrupt{false};

    explicit WaitFixture(std::unique_ptr<const CChainParams> params = CChainParams::RegTest({})) : AssemblerFixture{3, std::move(params)} {}

    uint256 TipHash() { return chain.Tip()->GetBlockHash(); }
    void NotifyTip(const CBlockIndex& tip) { notifications.blockTip(SynchronizationState::POST_INITIAL_DOWNLOAD, tip, 1.0); }
    /** A new active tip, told to the notifications as validation would. */
    interfaces::BlockRef NewTip()
    {
        const CBlockIndex* const tip{ExtendTip()};
        NotifyTip(*tip);
        return {tip->GetBlockHash(), tip->nHeight};
    }
    /** What the node's interrupt does at shutdown: the signal, then every tip waiter woken. */
    void Shutdown()
    {
        chain.chain.interrupt().Trigger();
        std::lock_guard lock{notifications.m_tip_mutex};
        notifications.m_tip_changed.notify_all();
    }
    /** Wakes the waiters without a change, so that a waiter on a mocked clock looks at the time again. */
    void Poke()
    {
        std::lock_guard lock{notifications.m_tip_mutex};
        notifications.m_tip_changed.notify_all();
    }
    std::future<std::optional<interfaces::BlockRef>> WaitAsync(const uint256& current, MillisecondsDouble& timeout)
    {
        return std::async(std::launch::async, [this, current, &timeout] {
            return node::WaitForTipChange(chain.chain.chainman(), notifications, current, timeout, interrupt);
        });
    }
};

template <typename T>
bool Ready(const std::future<T>& future, std::chrono::milliseconds within = 50ms)
{
    return future.wait_for(within) == std::future_status::ready;
}

TEST(TemplateWaits, TipChangeWaitNeedsAKnownTipAndReturnsTheNewOne)
{
    WaitFixture fixture;
    // No tip known yet: even a negative timeout waits for the first one.
    MillisecondsDouble negative{-5};
    auto first{fixture.WaitAsync(fixture.TipHash(), negative)};
    EXPECT_FALSE(Ready(first, SETTLE));
    fixture.NotifyTip(*fixture.chain.Tip());
    ASSERT_TRUE(Ready(first, 60s));
    EXPECT_EQ(first.get(), (interfaces::BlockRef{fixture.TipHash(), 3}));
    EXPECT_EQ(negative.count(), 0);

    // A tip known: the same call returns the current tip at once.
    negative = MillisecondsDouble{-1};
    EXPECT_EQ(node::WaitForTipChange(fixture.chain.chain.chainman(), fixture.notifications, fixture.TipHash(), negative, fixture.interrupt),
              (interfaces::BlockRef{fixture.TipHash(), 3}));

    MillisecondsDouble huge{1e13};
    auto waiting{fixture.WaitAsync(fixture.TipHash(), huge)};
    EXPECT_FALSE(Ready(waiting, SETTLE));
    const interfaces::BlockRef new_tip{fixture.NewTip()};
    ASSERT_TRUE(Ready(waiting, 60s));
    EXPECT_EQ(waiting.get(), new_tip);
    EXPECT_EQ(huge.count(), 3.1556952e12);
}

TEST(TemplateWaits, TipChangeWaitEndsWhenTheTipIsUnset)
{
    WaitFixture fixture;
    fixture.NotifyTip(*fixture.chain.Tip());
    MillisecondsDouble timeout{1e7};
    auto waiting{fixture.WaitAsync(fixture.TipHash(), timeout)};
    EXPECT_FALSE(Ready(waiting, SETTLE));
    {
        std::lock_guard lock{fixture.notifications.m_tip_mutex};
        fixture.notifications.m_last_tip.reset();
        fixture.notifications.m_tip_changed.notify_all();
    }
    ASSERT_TRUE(Ready(waiting, 60s));
    EXPECT_TRUE(waiting.get().has_value());
}

TEST(TemplateWaits, WakeWaitersEndsExactlyOneWait)
{
    WaitFixture fixture;
    fixture.NotifyTip(*fixture.chain.Tip());

    // Given before the wait: the next wait consumes it.
    node::WakeWaiters(fixture.notifications, fixture.interrupt);
    MillisecondsDouble timeout{1e7};
    EXPECT_EQ(node::WaitForTipChange(fixture.chain.chain.chainman(), fixture.notifications, fixture.TipHash(), timeout, fixture.interrupt),
              std::nullopt);
    EXPECT_FALSE(fixture.interrupt);

    // Two waits running: one ends with nothing, the other waits on for the tip.
    MillisecondsDouble first_timeout{1e7}, second_timeout{1e7};
    auto first{fixture.WaitAsync(fixture.TipHash(), first_timeout)};
    auto second{fixture.WaitAsync(fixture.TipHash(), second_timeout)};
    std::this_thread::sleep_for(SETTLE);
    node::WakeWaiters(fixture.notifications, fixture.interrupt);
    // One of them ends, however long a loaded machine takes; the other then stays.
    const auto deadline{std::chrono::steady_clock::now() + 60s};
    while (!Ready(first, 10ms) && !Ready(second, 10ms) && std::chrono::steady_clock::now() < deadline) {}
    ASSERT_NE(Ready(first, SETTLE), Ready(second, SETTLE));
    auto& ended{Ready(first) ? first : second};
    auto& still_waiting{Ready(first) ? second : first};
    EXPECT_EQ(ended.get(), std::nullopt);
    const interfaces::BlockRef new_tip{fixture.NewTip()};
    ASSERT_TRUE(Ready(still_waiting, 60s));
    EXPECT_EQ(still_waiting.get(), new_tip);
    EXPECT_FALSE(fixture.interrupt);
}

TEST(TemplateWaits, ShutdownEndsTheWaitsWithNothing)
{
    WaitFixture fixture;
    fixture.NotifyTip(*fixture.chain.Tip());
    MillisecondsDouble timeout{1e7};
    auto waiting{fixture.WaitAsync(fixture.TipHash(), timeout)};
    EXPECT_FALSE(Ready(waiting, SETTLE));
    fixture.Shutdown();
    ASSERT_TRUE(Ready(waiting, 60s));
    EXPECT_EQ(waiting.get(), std::nullopt);
    // Once shut down, a wait returns at once.
    EXPECT_EQ(node::WaitForTipChange(fixture.chain.chain.chainman(), fixture.notifications, fixture.TipHash(), timeout, fixture.interrupt),
              std::nullopt);
}

/** Cooldown on a chain whose best header is `ahead` blocks past the tip, on a mocked steady clock. */
struct CooldownFixture : WaitFixture {
    MockSteadyTimeScope steady{1'000'000ms};

    explicit CooldownFixture(int ahead)
    {
        NotifyTip(*chain.Tip());
        chain.chain.Extend(chain.Tip(), ahead);
    }
    std::future<bool> CooldownAsync()
    {
        return std::async(std::launch::async, [this, tip = TipHash()] {
            return node::CooldownWhileHeadersAhead(chain.chain.chainman(), notifications, tip, interrupt);
        });
    }
    /** Moves the mocked clock to start + offset and lets the waiter look at it. */
    void At(std::chrono::milliseconds offset)
    {
        steady.Set(1'000'000ms + offset);
        Poke();
    }
};

TEST(TemplateWaits, CooldownWaitsThreeToTwentySecondsAheadOfTheTip)
{
    {
        CooldownFixture caught_up{0};
        EXPECT_TRUE(node::CooldownWhileHeadersAhead(caught_up.chain.chain.chainman(), caught_up.notifications, caught_up.TipHash(), caught_up.interrupt));
    }
    struct Case {
        int ahead;
        std::chrono::milliseconds cooldown;
    };
    for (const Case c : {Case{1, 3000ms}, Case{50, 20'000ms}}) {
        CooldownFixture fixture{c.ahead};
        auto cooling{fixture.CooldownAsync()};
        std::this_thread::sleep_for(SETTLE);
        fixture.At(c.cooldown - 1ms);
        EXPECT_FALSE(Ready(cooling, SETTLE)) << c.ahead;
        fixture.At(c.cooldown);
        ASSERT_TRUE(Ready(cooling, 60s)) << c.ahead;
        EXPECT_TRUE(cooling.get()) << c.ahead;
    }
}

TEST(TemplateWaits, CooldownStartsOverOnANewTipAndStopsOnInterrupt)
{
    CooldownFixture fixture{2};
    auto cooling{fixture.CooldownAsync()};
    std::this_thread::sleep_for(SETTLE);
    fixture.At(2000ms);
    // One block caught up: a new cooldown of 3 s from now.
    CBlockIndex* next;
    {
        std::lock_guard lock{cs_main};
        next = fixture.chain.chain.chainman().m_best_header->GetAncestor(4);
        fixture.chain.chainstate().m_chain.SetTipIndex(next);
    }
    fixture.NotifyTip(*next);
    std::this_thread::sleep_for(SETTLE);
    fixture.At(3000ms);
    EXPECT_FALSE(Ready(cooling, SETTLE));
    fixture.At(4999ms);
    EXPECT_FALSE(Ready(cooling, SETTLE));
    fixture.At(5000ms);
    ASSERT_TRUE(Ready(cooling, 60s));
    EXPECT_TRUE(cooling.get());

    auto interrupted{fixture.CooldownAsync()};
    std::this_thread::sleep_for(SETTLE);
    node::WakeWaiters(fixture.notifications, fixture.interrupt);
    ASSERT_TRUE(Ready(interrupted, 60s));
    EXPECT_FALSE(interrupted.get());
    EXPECT_FALSE(fixture.interrupt);
}

/** A first template, then waits for a better one on a node clock frozen near the tip's time. */
struct BetterTemplateFixture : WaitFixture {
    std::unique_ptr<CBlockTemplate> current;
    MockTimeScope clock{std::chrono::seconds{0}};

    explicit BetterTemplateFixture(std::unique_ptr<const CChainParams> params = CChainParams::RegTest({})) : WaitFixture{std::move(params)}
    {
        NotifyTip(*chain.Tip());
        Add(maker.Root(), 10'000);
        clock.Set(std::chrono::seconds{chain.Tip()->nTime + 10});
        current = Build();
    }
    std::unique_ptr<CBlockTemplate> Wait(CAmount fee_threshold, MillisecondsDouble timeout = MillisecondsDouble{0})
    {
        return node::WaitForBetterTemplate(chain.chain.chainman(), notifications, &pool, *current, {.timeout = timeout, .fee_threshold = fee_threshold},
                                           Unchecked(), interrupt);
    }
};

TEST(TemplateWaits, BetterTemplateWhenFeesRiseByTheThreshold)
{
    BetterTemplateFixture fixture;
    fixture.Add(fixture.maker.Root(), 5000);
    EXPECT_EQ(fixture.Wait(5001), nullptr);
    const auto better{fixture.Wait(5000)};
    ASSERT_NE(better, nullptr);
    EXPECT_EQ(better->tx_fees.size(), 2u);
}

TEST(TemplateWaits, BetterTemplateWithoutFeeThresholdOnlyOnANewTip)
{
    BetterTemplateFixture fixture;
    fixture.Add(fixture.maker.Root(), 100 * COIN);
    EXPECT_EQ(fixture.Wait(MAX_MONEY), nullptr);
    EXPECT_EQ(fixture.Wait(MAX_MONEY + 1), nullptr);

    auto waiting{std::async(std::launch::async, [&] { return fixture.Wait(MAX_MONEY, MillisecondsDouble{1e7}); })};
    EXPECT_FALSE(Ready(waiting, SETTLE));
    const interfaces::BlockRef new_tip{fixture.NewTip()};
    ASSERT_TRUE(Ready(waiting, 60s));
    const auto fresh{waiting.get()};
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(fresh->block.hashPrevBlock, new_tip.hash);
}

TEST(TemplateWaits, BetterTemplateOnAMinDifficultyChainWhenTheTipIsOld)
{
    struct Case {
        const char* name;
        bool min_difficulty;
        int64_t tip_age;
        bool fresh;
    };
    const std::vector<Case> cases{
        {"tip 1,201 s old", true, 1201, true},
        {"tip 1,200 s old", true, 1200, false},
        {"fixed-difficulty chain", false, 5000, false},
    };
    for (const Case& c : cases) {
        BetterTemplateFixture fixture{ChangedRegTest([&](CChainParams& params) { params.consensus.allowMinDifficultyBlocks = c.min_difficulty; })};
        fixture.clock.Set(std::chrono::seconds{fixture.chain.Tip()->nTime + c.tip_age});
        EXPECT_EQ(fixture.Wait(MAX_MONEY) != nullptr, c.fresh) << c.name;
    }
}

TEST(TemplateWaits, BetterTemplateWaitEndsAtTheDeadlineOnInterruptAndOnShutdown)
{
    // A fixed-difficulty chain, so that real time does not make the old tip count as new.
    BetterTemplateFixture fixture{ChangedRegTest([](CChainParams& params) { params.consensus.allowMinDifficultyBlocks = false; })};
    // Real time: the wait runs its rounds until the deadline.
    SetMockTime(std::chrono::seconds{0});
    const auto start{std::chrono::steady_clock::now()};
    EXPECT_EQ(fixture.Wait(1 * COIN, MillisecondsDouble{300}), nullptr);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);

    auto interrupted{std::async(std::launch::async, [&] { return fixture.Wait(MAX_MONEY, MillisecondsDouble{1e7}); })};
    std::this_thread::sleep_for(SETTLE);
    node::WakeWaiters(fixture.notifications, fixture.interrupt);
    ASSERT_TRUE(Ready(interrupted, 60s));
    EXPECT_EQ(interrupted.get(), nullptr);
    EXPECT_FALSE(fixture.interrupt);

    auto shut_down{std::async(std::launch::async, [&] { return fixture.Wait(MAX_MONEY, MillisecondsDouble{1e7}); })};
    std::this_thread::sleep_for(SETTLE);
    fixture.Shutdown();
    ASSERT_TRUE(Ready(shut_down, 60s));
    EXPECT_EQ(shut_down.get(), nullptr);
}

TEST(BlockAssemblerThreads, LastBlockFiguresAreReadWhileTemplatesAreBuilt)
{
    AssemblerFixture fixture;
    for (int i{0}; i < 20; ++i) fixture.Add(fixture.maker.Root(), 1000 + i);
    std::atomic<bool> done{false};
    std::thread reader{[&] {
        while (!done.load()) {
            const std::optional<uint64_t> count{BlockAssembler::last_block_tx_count.Get()};
            const std::optional<uint64_t> weight{BlockAssembler::last_block_weight.Get()};
            if (count) {
                EXPECT_LE(*count, 20u);
            }
            if (weight) {
                EXPECT_GE(*weight, 8000u);
            }
        }
    }};
    for (int i{0}; i < 30; ++i) fixture.Build();
    done = true;
    reader.join();
    EXPECT_EQ(BlockAssembler::last_block_tx_count.Get(), 20u);
}

} // namespace
