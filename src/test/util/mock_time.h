// Scoped mock values of the node clock and of the mockable steady clock: set on construction,
// switched off again on destruction. Test-only; the clocks are process-wide.
#ifndef ZELTAR_TEST_UTIL_MOCK_TIME_H
#define ZELTAR_TEST_UTIL_MOCK_TIME_H

#include <util/time.h>

#include <chrono>

class MockTimeScope
{
public:
    explicit MockTimeScope(std::chrono::seconds now) { SetMockTime(now); }
    ~MockTimeScope() { SetMockTime(std::chrono::seconds{0}); }
    MockTimeScope(const MockTimeScope&) = delete;
    MockTimeScope& operator=(const MockTimeScope&) = delete;
    void Set(std::chrono::seconds now) { SetMockTime(now); }
};

class MockSteadyTimeScope
{
public:
    explicit MockSteadyTimeScope(std::chrono::milliseconds now) { MockableSteadyClock::SetMockTime(now); }
    ~MockSteadyTimeScope() { MockableSteadyClock::UnsetMockTime(); }
    MockSteadyTimeScope(const MockSteadyTimeScope&) = delete;
    MockSteadyTimeScope& operator=(const MockSteadyTimeScope&) = delete;
    void Set(std::chrono::milliseconds now) { MockableSteadyClock::SetMockTime(now); }
};

#endif // ZELTAR_TEST_UTIL_MOCK_TIME_H
