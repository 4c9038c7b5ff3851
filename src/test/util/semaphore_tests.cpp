/*
 * Checks a counting semaphore and its grants by measuring how many slots are free after each step.
 * The count is found by draining the semaphore and posting the slots back, so it is exact only
 * while no other thread takes or posts. The last test does run a second thread, and joins it
 * before counting.
 */
#include <util/semaphore.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <utility>

namespace {

using namespace std::chrono_literals;

/** Free slots, counted by taking every one and putting them back. */
int FreeSlots(CSemaphore& sem)
{
    int n{0};
    while (sem.try_wait()) ++n;
    // Only successful takes are undone, so a count of 0 or -3 gives n = 0 and stays untouched.
    for (int i{0}; i < n; ++i) sem.post();
    return n;
}

TEST(Semaphore, TryModeNeverBlocksAndGrantsHoldOneSlot)
{
    CSemaphore sem{2};
    SemaphoreGrant a{sem, /*try_acquire=*/true};
    SemaphoreGrant b{sem, /*try_acquire=*/true};
    SemaphoreGrant c{sem, /*try_acquire=*/true};
    EXPECT_TRUE(a);
    EXPECT_TRUE(b);
    EXPECT_FALSE(c);
    EXPECT_EQ(FreeSlots(sem), 0);
    // A held grant does not take a second slot.
    EXPECT_TRUE(a.TryAcquire());
    a.Acquire();
    a.Release();
    a.Release();
    EXPECT_FALSE(a);
    EXPECT_EQ(FreeSlots(sem), 1);
    EXPECT_TRUE(c.TryAcquire());
    EXPECT_EQ(FreeSlots(sem), 0);

    const SemaphoreGrant empty;
    EXPECT_FALSE(empty);
    CSemaphore none{0};
    EXPECT_FALSE(SemaphoreGrant(none, true));
    CSemaphore negative{-3};
    EXPECT_EQ(FreeSlots(negative), 0);
}

TEST(Semaphore, MovedGrantCarriesItsSlotAndReturnsItOnce)
{
    CSemaphore sem{1};
    {
        SemaphoreGrant a{sem};
        SemaphoreGrant b{std::move(a)};
        EXPECT_FALSE(a);
        EXPECT_TRUE(b);
        SemaphoreGrant c;
        c = std::move(b);
        EXPECT_TRUE(c);
        EXPECT_EQ(FreeSlots(sem), 0);
    }
    EXPECT_EQ(FreeSlots(sem), 1);

    // Moving onto a grant that holds a slot returns that slot first.
    CSemaphore two{2};
    SemaphoreGrant x{two};
    SemaphoreGrant y{two};
    // Both slots are taken here: x gives its own back and takes over y's, which leaves 1 free.
    x = std::move(y);
    EXPECT_EQ(FreeSlots(two), 1);
    x.Release();
    EXPECT_EQ(FreeSlots(two), 2);
}

TEST(Semaphore, ReleaseWakesABlockedWaiter)
{
    CSemaphore sem{1};
    SemaphoreGrant held{sem};
    std::atomic<bool> acquired{false};
    std::thread waiter{[&] {
        SemaphoreGrant grant{sem};
        acquired = true;
    }};
    // However late the waiter starts, held keeps the only slot, so acquired must still be false.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(acquired);
    held.Release();
    waiter.join();
    EXPECT_TRUE(acquired);
    EXPECT_EQ(FreeSlots(sem), 1);
}

} // namespace
