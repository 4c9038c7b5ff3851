/*
 * Tests a guard that gives up a held mutex for the length of a block and takes it back at the end,
 * and a recursive mutex that knows whether the calling thread holds it. Other threads do the
 * probing, with promises fixing the order of events where timing matters. Misuse is checked
 * through exceptions or, where the process must stop, in death tests.
 */
#include <sync.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace {

TEST(ReverseLock, AnotherThreadTakesTheMutexInsideTheBlock)
{
    std::mutex mutex;
    std::unique_lock lock{mutex};
    {
        ReverseLock unlocked{lock, mutex, "mutex"};
        EXPECT_FALSE(lock.owns_lock());
        std::thread other{[&] { std::lock_guard taken{mutex}; }};
        // Joining inside the block is the actual test: if the mutex were still held, the other
        // thread could not finish and this would hang.
        other.join();
    }
    EXPECT_TRUE(lock.owns_lock());
    EXPECT_EQ(lock.mutex(), &mutex);
    // The caller owns it again: nobody else can take it now.
    std::thread other{[&] { EXPECT_FALSE(mutex.try_lock()); }};
    other.join();
}

TEST(ReverseLock, EndOfBlockWaitsForTheOtherHolder)
{
    std::mutex mutex;
    int guarded{0};
    std::promise<void> held;
    std::promise<void> release;
    std::unique_lock lock{mutex};
    // Declared outside the block so that it can be joined after the lock is back; destroying a
    // joinable thread would end the program.
    std::thread other;
    {
        ReverseLock unlocked{lock, mutex, "mutex"};
        other = std::thread{[&] {
            std::lock_guard taken{mutex};
            held.set_value();
            release.get_future().wait();
            // Written while the caller is already leaving its block: it must see this.
            guarded = 42;
        }};
        // Without this wait the block could end before the other thread has the mutex, and
        // `guarded` would still be 0 afterwards.
        held.get_future().wait();
        release.set_value();
    }
    EXPECT_TRUE(lock.owns_lock());
    EXPECT_EQ(guarded, 42);
    lock.unlock();
    other.join();
}

TEST(ReverseLock, LockWithoutItsMutexThrowsEperm)
{
    std::mutex mutex;
    // The lock knows its mutex but does not own it, so there is nothing to release. The
    // constructor throws, hence no destructor runs that would lock the mutex at the end of the
    // block.
    std::unique_lock lock{mutex, std::defer_lock};
    try {
        ReverseLock unlocked{lock, mutex, "mutex"};
        FAIL() << "no exception";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::operation_not_permitted);
    }
    // Left as it was.
    EXPECT_EQ(lock.mutex(), &mutex);
    EXPECT_FALSE(lock.owns_lock());
}

TEST(ReverseLockDeathTest, NamingAnotherMutexStops)
{
    std::mutex mutex;
    std::mutex other;
    std::unique_lock lock{mutex};
    // Parentheses instead of braces, because the preprocessor would split the macro argument at
    // commas that stand only inside braces.
    EXPECT_DEATH({ ReverseLock unlocked(lock, other, "other"); }, "");
}

TEST(RecursiveMutex, KnowsItsHolderThroughNestedLocks)
{
    RecursiveMutex mutex;
    EXPECT_FALSE(mutex.IsHeldByCurrentThread());
    mutex.lock();
    ASSERT_TRUE(mutex.try_lock());
    mutex.unlock();
    EXPECT_TRUE(mutex.IsHeldByCurrentThread()); // the outer hold remains
    // Another thread neither holds it nor can take it meanwhile.
    const auto elsewhere = std::async(std::launch::async, [&] { return std::pair{mutex.IsHeldByCurrentThread(), mutex.try_lock()}; }).get();
    EXPECT_EQ(elsewhere, std::pair(false, false));
    mutex.unlock();
    EXPECT_FALSE(mutex.IsHeldByCurrentThread());

    // Now the roles are swapped: another thread holds the mutex, and this one must neither count
    // as holder nor get it.
    std::promise<void> taken, release;
    std::thread holder{[&] {
        std::lock_guard lock{mutex};
        taken.set_value();
        release.get_future().wait();
    }};
    taken.get_future().wait();
    EXPECT_FALSE(mutex.IsHeldByCurrentThread());
    EXPECT_FALSE(mutex.try_lock());
    release.set_value();
    holder.join();
}

TEST(RecursiveMutexDeathTest, AssertLockHeldStopsWithoutTheLock)
{
#ifdef NDEBUG
    GTEST_SKIP() << "AssertLockHeld is compiled out in builds with NDEBUG";
#else
    RecursiveMutex mutex;
    // The failing call runs in a child process, so the test can go on to take the lock and show
    // that the same check then passes.
    EXPECT_DEATH(AssertLockHeld(mutex), "mutex held");
    std::lock_guard lock{mutex};
    AssertLockHeld(mutex);
#endif
}

} // namespace
