// A sleep that signals cannot cut short, for waits that must last their whole time (the RPC
// server's pause before answering wrong credentials). Thread-safe: no shared state.
#ifndef ZELTAR_UTIL_SLEEP_H
#define ZELTAR_UTIL_SLEEP_H

#include <cstdint>

/** Sleeps the whole number of microseconds, resuming after signals; returns at once for <= 0. */
void SleepUninterruptible(int64_t microseconds);

#endif // ZELTAR_UTIL_SLEEP_H
