/*
 * Sleeps through nanosleep, restarting it with the unslept remainder whenever a signal interrupts.
 */
#include <util/sleep.h>

#include <cerrno>
#include <ctime>

void SleepUninterruptible(int64_t microseconds)
{
    if (microseconds <= 0) return;
    timespec remaining{};
    remaining.tv_sec = static_cast<time_t>(microseconds / 1'000'000);
    // The remainder keeps tv_nsec below one second: 1'500'000 gives 1 s and 500'000'000 ns.
    remaining.tv_nsec = static_cast<long>((microseconds % 1'000'000) * 1000);
    timespec request{remaining};
    while (nanosleep(&request, &remaining) != 0 && errno == EINTR) {
        request = remaining;
    }
}
