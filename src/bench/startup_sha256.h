// The SHA-256 selection the node makes at start-up, for the benchmark program: main installs it
// once, and rows that measure another selection call it again when they finish.
// Call only from the benchmark thread while no other thread hashes.
#ifndef ZELTAR_BENCH_STARTUP_SHA256_H
#define ZELTAR_BENCH_STARTUP_SHA256_H

#include <crypto/sha256.h>

#include <string>

/** Installs the start-up selection (every routine the CPU offers) and names it. */
inline std::string RestoreStartupSha256() { return Sha256SelectImplementation(7); }

#endif // ZELTAR_BENCH_STARTUP_SHA256_H
