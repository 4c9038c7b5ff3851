// bench_zeltar has no main of its own: the first benchmark that signs starts the one signing
// context of the run, and it lives until the process ends. Every bench file shares this instance;
// a second context would stop the process.
#ifndef ZELTAR_BENCH_SIGNING_CONTEXT_H
#define ZELTAR_BENCH_SIGNING_CONTEXT_H

#include <key.h>

inline void EnsureSigningContext()
{
    static const SigningContextGuard guard;
}

#endif // ZELTAR_BENCH_SIGNING_CONTEXT_H
