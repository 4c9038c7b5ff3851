/*
 * Checks a sleep that another thread can cut short: SleepFor gives true when the time ran out and
 * false when the flag was set. The flag stays set until Reset, so later sleeps give false too. The
 * interrupted sleeps ask for an hour, so a missed wake-up shows as a hang and not as a pass.
 */
#include <util/threadinterrupt.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace std::chrono_literals;

TEST(ThreadInterrupt, SleepForRunsItsWholeDurationOnAClearFlag)
{
    CThreadInterrupt interrupt;
    const auto start{std::chrono::steady_clock::now()};
    EXPECT_TRUE(interrupt.SleepFor(100ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
    EXPECT_TRUE(interrupt.SleepFor(0ms));
    EXPECT_TRUE(interrupt.SleepFor(-5ms));
}

TEST(ThreadInterrupt, InterruptFromAnotherThreadEndsTheSleep)
{
    CThreadInterrupt interrupt;
    std::thread interrupter{[&] {
        std::this_thread::sleep_for(10ms);
        interrupt();
    }};
    // Far longer than the test may take: returning at all shows the wake-up.
    const auto start{std::chrono::steady_clock::now()};
    EXPECT_FALSE(interrupt.SleepFor(1h));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1h);
    interrupter.join();
    EXPECT_TRUE(interrupt.Interrupted());
    EXPECT_TRUE(static_cast<bool>(interrupt));
}

TEST(ThreadInterrupt, SetFlagReturnsAtOnceAndResetSleepsAgain)
{
    CThreadInterrupt interrupt;
    interrupt();
    EXPECT_FALSE(interrupt.SleepFor(1h));
    // The flag counts before the duration: the same 0 ms sleep gives true on a clear flag.
    EXPECT_FALSE(interrupt.SleepFor(0ms));

    interrupt.Reset();
    EXPECT_FALSE(interrupt.Interrupted());
    EXPECT_TRUE(interrupt.SleepFor(10ms));
}

TEST(ThreadInterrupt, WakesEverySleeper)
{
    CThreadInterrupt interrupt;
    // Start as true, so a sleeper that stores no result fails the check.
    bool results[3]{true, true, true};
    std::thread sleepers[3];
    for (int i = 0; i < 3; ++i) sleepers[i] = std::thread{[&, i] { results[i] = interrupt.SleepFor(1h); }};
    std::this_thread::sleep_for(10ms);
    interrupt();
    for (auto& t : sleepers) t.join();
    for (bool r : results) EXPECT_FALSE(r);
}
