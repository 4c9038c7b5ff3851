// Where entropy comes from on this machine: the processor's time-stamp counter and random
// instructions, the OS random source, and the environment data the random state hashes at start-up
// and periodically. Only random.cpp and its tests use it. Every function may be called from any
// thread; the test seams are set only by tests, while no other thread draws randomness.
#ifndef ZELTAR_RANDOMENV_H
#define ZELTAR_RANDOMENV_H

#include <cstdint>
#include <span>

class CSHA512;

struct CpuidRegisters {
    uint32_t eax{0};
    uint32_t ebx{0};
    uint32_t ecx{0};
    uint32_t edx{0};
};

/** True where CPUID exists (x86); elsewhere there are no CPUID records and no hardware sources. */
bool HaveCpuid();
/** CPUID of (leaf, subleaf); all zero where CPUID does not exist. */
CpuidRegisters QueryCpuid(uint32_t leaf, uint32_t subleaf);

/** RDTSC; the monotonic clock in nanoseconds where there is no time-stamp counter. */
uint64_t ReadTimestampCounter();

struct HardwareRandFeatures {
    bool rdrand{false};
    bool rdseed{false};
};
/** Reads leaf 0 first and asks only for leaves it reports, so an old CPU never runs RDSEED. */
HardwareRandFeatures ProbeHardwareRand();

/** One RDRAND value: up to 10 attempts, the last value when all fail. Only when the CPU has RDRAND. */
uint64_t ReadRdRand();
/**
 * One RDSEED value into out, retrying with PAUSE at most RDSEED_MAX_ATTEMPTS times: faulty or
 * virtualised hardware must not hang start-up. False when every attempt failed. Only when the CPU has RDSEED.
 */
bool ReadRdSeed(uint64_t& out);
inline constexpr int RDSEED_MAX_ATTEMPTS{10'000};

/** 32 bytes from getrandom(2), retrying on EINTR and short reads; false on any other failure. */
bool ReadOsRandom(std::span<unsigned char, 32> out);

/** Clocks and a fresh heap address; cheap enough for the periodic mixing. */
void HashDynamicEnvironment(CSHA512& hasher);
/** Build properties, CPUID records, addresses, host name, environment and process/thread ids. */
void HashStaticEnvironment(CSHA512& hasher);

/** Replacements of the platform sources; a null member means the real source. */
struct RandomPlatformSeams {
    bool (*os_random)(std::span<unsigned char, 32> out){nullptr};
    CpuidRegisters (*cpuid)(uint32_t leaf, uint32_t subleaf){nullptr};
    uint64_t (*timestamp_counter)(){nullptr};
};
/** Test-only: installs seams (all three members take effect, null ones restore the real source). */
void SetRandomPlatformSeamsForTest(const RandomPlatformSeams& seams);

#endif // ZELTAR_RANDOMENV_H
