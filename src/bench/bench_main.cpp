// The benchmark program's entry point: installs the SHA-256 and ChaCha20 routines start-up installs,
// once and before any row runs, so every figure describes the node's own hashing and ciphers. Rows
// that compare the SHA-256 routines select their own and restore the start-up choice
// (RestoreStartupSha256) when done.
#include <bench/startup_sha256.h>
#include <crypto/chacha20.h>

#include <benchmark/benchmark.h>

#include <cstdio>

int main(int argc, char** argv)
{
    const std::string implementation{RestoreStartupSha256()};
    std::fprintf(stderr, "Using the '%s' SHA256 implementation\n", implementation.c_str());
    ChaCha20SelectImplementation(3);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
