// The interface through which the validation signals hand chain events to a queue that delivers
// them in order, one at a time. Implementations document their own thread-safety.
#ifndef ZELTAR_UTIL_TASK_RUNNER_H
#define ZELTAR_UTIL_TASK_RUNNER_H

#include <cstddef>
#include <functional>

namespace util {

class TaskRunnerInterface
{
public:
    virtual ~TaskRunnerInterface() = default;
    /** Queues a callback to run after every callback inserted before it. */
    virtual void insert(std::function<void()> func) = 0;
    /** Runs every waiting callback on the calling thread, including those inserted meanwhile. */
    virtual void flush() = 0;
    /** The number of callbacks waiting; one that is running does not count. */
    virtual size_t size() = 0;
};

} // namespace util

#endif // ZELTAR_UTIL_TASK_RUNNER_H
