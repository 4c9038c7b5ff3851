/*
 * Checks a signal that threads block on: a waiter stays blocked until Trigger, one Trigger frees
 * two waiters, and Clear makes it read as unset again. The waiting threads use the signal by
 * reference, so they are joined before it goes out of scope.
 */
#include <util/signalinterrupt.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace std::chrono_literals;

TEST(SignalInterrupt, WaitForSignalReturnsOnlyAfterTrigger)
{
    util::SignalInterrupt signal;
    std::atomic<bool> returned{false};
    std::thread waiter{[&] {
        EXPECT_TRUE(signal.WaitForSignal());
        returned = true;
    }};
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(returned);
    EXPECT_FALSE(static_cast<bool>(signal));

    EXPECT_TRUE(signal.Trigger());
    waiter.join();
    EXPECT_TRUE(returned);
    EXPECT_TRUE(static_cast<bool>(signal));
    // Set already: returns at once.
    EXPECT_TRUE(signal.WaitForSignal());
}

TEST(SignalInterrupt, TriggerWakesEveryWaiter)
{
    util::SignalInterrupt signal;
    std::thread first{[&] { signal.WaitForSignal(); }};
    std::thread second{[&] { signal.WaitForSignal(); }};
    std::this_thread::sleep_for(20ms);
    // A thread that has not reached its wait by now finds the signal already set and returns, so
    // the joins do not depend on the sleep.
    signal.Trigger();
    // Both joins return only if one Trigger woke both waiters.
    first.join();
    second.join();
}

TEST(SignalInterrupt, ClearLeavesTheSignalClear)
{
    util::SignalInterrupt signal;
    EXPECT_TRUE(signal.Clear());
    EXPECT_FALSE(static_cast<bool>(signal));

    signal.Trigger();
    EXPECT_TRUE(signal.Clear());
    EXPECT_FALSE(static_cast<bool>(signal));
}
