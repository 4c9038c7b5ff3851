// The node's kernel notifications together with the shutdown request, exit status and warnings
// they refer to, for tests and benchmarks that have no node context. The request is counted and
// answered with shutdown_answer. Test-only; the fields are safe from any thread.
#ifndef ZELTAR_TEST_UTIL_KERNEL_NOTIFICATIONS_H
#define ZELTAR_TEST_UTIL_KERNEL_NOTIFICATIONS_H

#include <node/kernel_notifications.h>
#include <node/warnings.h>

#include <atomic>
#include <functional>

struct NotificationsHarness {
    std::atomic<int> shutdown_requests{0};
    std::atomic<bool> shutdown_answer{true};
    std::function<bool()> shutdown_request{[this] {
        ++shutdown_requests;
        return shutdown_answer.load();
    }};
    std::atomic<int> exit_status{0};
    node::Warnings warnings;
    node::KernelNotifications notifications{shutdown_request, exit_status, warnings};
};

#endif // ZELTAR_TEST_UTIL_KERNEL_NOTIFICATIONS_H
