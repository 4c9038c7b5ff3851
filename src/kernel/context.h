// The kernel context: constructing the first one in the process does the global set-up that
// validation needs (the SHA-256 implementation and the first seeding of the random generator);
// later ones do nothing. Also the environment check that start-up runs before anything else.
#ifndef ZELTAR_KERNEL_CONTEXT_H
#define ZELTAR_KERNEL_CONTEXT_H

#include <util/result.h>

namespace kernel {

class Context
{
public:
    Context();
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
};

/** The self-tests start-up runs; a test swaps one for a failing stand-in. */
struct SelfTests {
    bool (*os_random)();
    bool (*elliptic_curve)();
};
extern SelfTests g_self_tests;

/** The operating system's random source passes its self-test. */
util::Result<void> CheckEnvironment();

} // namespace kernel

#endif // ZELTAR_KERNEL_CONTEXT_H
