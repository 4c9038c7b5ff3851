// A deadline on a condition that another thread makes true: tests never wait a fixed time.
#ifndef ZELTAR_TEST_UTIL_WAIT_FOR_H
#define ZELTAR_TEST_UTIL_WAIT_FOR_H

#include <chrono>
#include <functional>
#include <thread>

/** Polls until the condition holds; false when ten seconds pass first. */
inline bool WaitFor(const std::function<bool()>& done)
{
    const auto deadline{std::chrono::steady_clock::now() + std::chrono::seconds{10}};
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds{1});
    }
    return true;
}

#endif // ZELTAR_TEST_UTIL_WAIT_FOR_H
