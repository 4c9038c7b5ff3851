// Runs a test body on a thread with a small call stack, so that recursion deep enough to
// matter crashes the test instead of passing on the main thread's large stack. Test-only.
#ifndef ZELTAR_TEST_SCRIPT_SMALL_STACK_THREAD_H
#define ZELTAR_TEST_SCRIPT_SMALL_STACK_THREAD_H

#include <gtest/gtest.h>

#include <pthread.h>

#include <cstddef>

/** Runs fn(arg) on a new thread of stack_bytes and waits for it; use in ASSERT_NO_FATAL_FAILURE. */
inline void RunOnSmallStack(size_t stack_bytes, void* (*fn)(void*), void* arg)
{
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, stack_bytes), 0);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attr, fn, arg), 0);
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
    pthread_attr_destroy(&attr);
}

#endif // ZELTAR_TEST_SCRIPT_SMALL_STACK_THREAD_H
