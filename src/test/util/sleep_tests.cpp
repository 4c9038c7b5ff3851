/*
 * Checks that a sleep given in microseconds lasts its full length although signals keep arriving,
 * and that zero and negative lengths return at once.
 */
#include <util/sleep.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <pthread.h>
#include <thread>

using namespace std::chrono_literals;

namespace {
void IgnoreSignal(int) {}
} // namespace

TEST(SleepUninterruptible, SleepsTheWholeDurationDespiteSignals)
{
    struct sigaction action{};
    struct sigaction previous{};
    // A handler that does nothing, not SIG_IGN: an ignored signal would not interrupt a sleeping
    // call.
    action.sa_handler = IgnoreSignal;
    sigaction(SIGUSR1, &action, &previous);

    const pthread_t sleeper{pthread_self()};
    std::thread interrupter{[sleeper] {
        for (int i = 0; i < 5; ++i) {
            std::this_thread::sleep_for(10ms);
            pthread_kill(sleeper, SIGUSR1);
        }
    }};
    const auto start{std::chrono::steady_clock::now()};
    SleepUninterruptible(150'000);
    const auto slept{std::chrono::steady_clock::now() - start};
    interrupter.join();
    // Restored only after the join, since a late SIGUSR1 under the default action would end the
    // process.
    sigaction(SIGUSR1, &previous, nullptr);

    EXPECT_GE(slept, 150ms);
}

TEST(SleepUninterruptible, NonPositiveDurationReturnsAtOnce)
{
    // Would sleep for ages if the sign were ignored.
    SleepUninterruptible(0);
    SleepUninterruptible(-3'600'000'000);
}
