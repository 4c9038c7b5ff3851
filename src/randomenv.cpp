/*
 * Reads raw entropy from the platform and turns facts about the process and machine into hasher
 * input. Each of the three replaceable sources (OS random bytes, CPUID, time-stamp counter) first
 * loads its seam and calls it when one is set, otherwise it goes to the real source.
 * ProbeHardwareRand tells the caller which of ReadRdRand and ReadRdSeed may run, since neither
 * checks for itself. The two environment functions write what they collect into the CSHA512 they
 * are given; the static one also walks the CPUID leaves. The seams are the shared mutable state
 * here, and they are atomic.
 */
#include <randomenv.h>

#include <clientversion.h>
#include <crypto/common.h>
#include <crypto/sha512.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <pthread.h>
#include <sys/random.h>
#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#define ZELTAR_HAVE_X86 1
#include <cpuid.h>
#include <immintrin.h>
#include <x86intrin.h>
#endif

extern char** environ;

namespace {

// A plain function pointer fits in one atomic, so a read pays one relaxed load and no lock to
// learn whether a test has replaced the source.
std::atomic<bool (*)(std::span<unsigned char, 32>)> g_os_random_seam{nullptr};
std::atomic<CpuidRegisters (*)(uint32_t, uint32_t)> g_cpuid_seam{nullptr};
std::atomic<uint64_t (*)()> g_timestamp_counter_seam{nullptr};

void WriteUint32(CSHA512& hasher, uint32_t value)
{
    unsigned char bytes[4];
    WriteLE32(bytes, value);
    hasher.Write(bytes, sizeof(bytes));
}

void WriteUint64(CSHA512& hasher, uint64_t value)
{
    unsigned char bytes[8];
    WriteLE64(bytes, value);
    hasher.Write(bytes, sizeof(bytes));
}

void WriteAddress(CSHA512& hasher, const void* address)
{
    WriteUint64(hasher, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(address)));
}

template <typename Clock>
int64_t NanosecondsNow()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

#ifdef ZELTAR_HAVE_X86
// The target attribute lets this one function use the instruction in a build for a baseline x86
// CPU. Running it on a CPU without RDRAND faults, so callers test the probed flag first.
__attribute__((target("rdrnd"))) uint64_t ExecuteRdRand()
{
    // The carry flag reports success; on failure the register holds 0 and the caller goes on.
    unsigned long long value{0};
    for (int attempt{0}; attempt < 10; ++attempt) {
        if (_rdrand64_step(&value)) break;
    }
    return value;
}

// Leaves out untouched when it returns false; SeedHardwareSlow then skips that word. The local is
// needed because the intrinsic takes an unsigned long long, which can be a different type from
// uint64_t.
__attribute__((target("rdseed"))) bool ExecuteRdSeed(uint64_t& out)
{
    unsigned long long value{0};
    for (int attempt{0}; attempt < RDSEED_MAX_ATTEMPTS; ++attempt) {
        if (_rdseed64_step(&value)) {
            out = value;
            return true;
        }
        _mm_pause();
    }
    return false;
}
#endif

// The leaf and subleaf are hashed along with the registers, so equal register values from two
// leaves still give different input.
void WriteCpuidRecord(CSHA512& hasher, uint32_t leaf, uint32_t subleaf, const CpuidRegisters& regs)
{
    unsigned char record[24];
    WriteLE32(record, leaf);
    WriteLE32(record + 4, subleaf);
    WriteLE32(record + 8, regs.eax);
    WriteLE32(record + 12, regs.ebx);
    WriteLE32(record + 16, regs.ecx);
    WriteLE32(record + 20, regs.edx);
    hasher.Write(record, sizeof(record));
}

/** Every basic and extended leaf the CPU reports, with the subleaves that carry data. */
void HashCpuidRecords(CSHA512& hasher)
{
    const CpuidRegisters leaf0{QueryCpuid(0, 0)};
    WriteCpuidRecord(hasher, 0, 0, leaf0);
    // The cap bounds the walk whatever the CPU or a seam reports: a reported maximum of 0xffffffff
    // ends at leaf 255.
    const uint32_t max_leaf{std::min<uint32_t>(leaf0.eax, 255)};
    for (uint32_t leaf{1}; leaf <= max_leaf; ++leaf) {
        uint32_t last_leaf7_subleaf{0};
        // Leaves without a rule below keep more false and stop after subleaf 0. The record is
        // written before the test, so the subleaf that ends a list is hashed too.
        for (uint32_t subleaf{0}; subleaf <= 255; ++subleaf) {
            const CpuidRegisters regs{QueryCpuid(leaf, subleaf)};
            WriteCpuidRecord(hasher, leaf, subleaf, regs);
            bool more{false};
            if (leaf == 4) {
                more = (regs.eax & 0x1f) != 0;
            } else if (leaf == 7) {
                // Subleaf 0 of leaf 7 reports the highest subleaf: with eax 2, subleaves 0, 1 and
                // 2 are recorded; with eax 0, just subleaf 0.
                if (subleaf == 0) last_leaf7_subleaf = regs.eax;
                more = subleaf < last_leaf7_subleaf;
            } else if (leaf == 11) {
                more = (regs.ecx & 0xff00) != 0;
            } else if (leaf == 13) {
                more = regs.eax != 0 || regs.ebx != 0 || regs.ecx != 0 || regs.edx != 0;
            }
            if (!more) break;
        }
    }
    const CpuidRegisters ext0{QueryCpuid(0x80000000, 0)};
    WriteCpuidRecord(hasher, 0x80000000, 0, ext0);
    // A reported 0x80000008 gives leaves 0x80000001 to 0x80000008; a value below 0x80000001 gives
    // none, and the cap allows at most 255 of them.
    const uint32_t max_ext{std::min<uint32_t>(ext0.eax, 0x800000ff)};
    for (uint32_t leaf{0x80000001}; leaf <= max_ext; ++leaf) {
        WriteCpuidRecord(hasher, leaf, 0, QueryCpuid(leaf, 0));
    }
}

} // namespace

bool HaveCpuid()
{
    // An installed seam counts as CPUID on every architecture, so a test can feed CPUID records to
    // the static hashing even where the instruction is absent.
    if (g_cpuid_seam.load(std::memory_order_relaxed) != nullptr) return true;
#ifdef ZELTAR_HAVE_X86
    return true;
#else
    return false;
#endif
}

CpuidRegisters QueryCpuid(uint32_t leaf, uint32_t subleaf)
{
    if (auto* seam{g_cpuid_seam.load(std::memory_order_relaxed)}) return seam(leaf, subleaf);
    CpuidRegisters regs;
#ifdef ZELTAR_HAVE_X86
    __cpuid_count(leaf, subleaf, regs.eax, regs.ebx, regs.ecx, regs.edx);
#else
    (void)leaf;
    (void)subleaf;
#endif
    return regs;
}

uint64_t ReadTimestampCounter()
{
    if (auto* seam{g_timestamp_counter_seam.load(std::memory_order_relaxed)}) return seam();
#ifdef ZELTAR_HAVE_X86
    return __rdtsc();
#else
    return static_cast<uint64_t>(NanosecondsNow<std::chrono::steady_clock>());
#endif
}

HardwareRandFeatures ProbeHardwareRand()
{
    HardwareRandFeatures features;
    if (!HaveCpuid()) return features;
    // A leaf above the reported maximum returns unrelated data on some CPUs (a false RDSEED bit
    // would crash the node on its first use), so the maximum decides which leaves are read.
    const uint32_t max_leaf{QueryCpuid(0, 0).eax};
    // With a reported maximum leaf of 5, leaf 1 is read for RDRAND (ecx bit 30) while leaf 7 is
    // not asked for and rdseed stays false.
    if (max_leaf >= 1) features.rdrand = (QueryCpuid(1, 0).ecx >> 30) & 1;
    if (max_leaf >= 7) features.rdseed = (QueryCpuid(7, 0).ebx >> 18) & 1;
#ifndef ZELTAR_HAVE_X86
    // A CPUID seam on another architecture must not make the caller execute x86 instructions.
    features = {};
#endif
    return features;
}

uint64_t ReadRdRand()
{
#ifdef ZELTAR_HAVE_X86
    return ExecuteRdRand();
#else
    return 0;
#endif
}

bool ReadRdSeed(uint64_t& out)
{
#ifdef ZELTAR_HAVE_X86
    return ExecuteRdSeed(out);
#else
    (void)out;
    return false;
#endif
}

bool ReadOsRandom(std::span<unsigned char, 32> out)
{
    if (auto* seam{g_os_random_seam.load(std::memory_order_relaxed)}) return seam(out);
    size_t filled{0};
    while (filled < out.size()) {
        // Flags of 0 make the call wait until the kernel's generator is initialised. After a short
        // read of 20 bytes the next call asks for the remaining 12, behind those already stored.
        const ssize_t got{getrandom(out.data() + filled, out.size() - filled, 0)};
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        filled += static_cast<size_t>(got);
    }
    return true;
}

void HashDynamicEnvironment(CSHA512& hasher)
{
    timespec realtime{};
    clock_gettime(CLOCK_REALTIME, &realtime);
    WriteUint64(hasher, static_cast<uint64_t>(realtime.tv_sec) * 1'000'000'000 + static_cast<uint64_t>(realtime.tv_nsec));
    WriteUint64(hasher, NanosecondsNow<std::chrono::system_clock>());
    WriteUint64(hasher, NanosecondsNow<std::chrono::steady_clock>());
    WriteUint64(hasher, NanosecondsNow<std::chrono::high_resolution_clock>());
    // The block is never written to; its address is the entropy, and the address of the pointer
    // adds a stack location. A null result can be hashed and freed like any other.
    void* allocation{std::malloc(4097)};
    WriteAddress(hasher, &allocation);
    WriteAddress(hasher, allocation);
    std::free(allocation);
}

void HashStaticEnvironment(CSHA512& hasher)
{
    const unsigned char char_is_signed{static_cast<char>(-1) < 0 ? 1 : 0};
    hasher.Write(&char_is_signed, 1);
    WriteUint64(hasher, sizeof(void*));
    WriteUint64(hasher, sizeof(long));
    WriteUint64(hasher, sizeof(int));
#if defined(__clang__)
    WriteUint32(hasher, __clang_major__);
    WriteUint32(hasher, __clang_minor__);
    WriteUint32(hasher, __clang_patchlevel__);
#elif defined(__GNUC__)
    WriteUint32(hasher, __GNUC__);
    WriteUint32(hasher, __GNUC_MINOR__);
    WriteUint32(hasher, __GNUC_PATCHLEVEL__);
#else
    WriteUint32(hasher, 0);
    WriteUint32(hasher, 0);
    WriteUint32(hasher, 0);
#endif
    WriteUint32(hasher, static_cast<uint32_t>(__cplusplus));
#ifdef __VERSION__
    static constexpr char compiler_version[]{__VERSION__};
#else
    static constexpr char compiler_version[]{""};
#endif
    hasher.Write(reinterpret_cast<const unsigned char*>(compiler_version), sizeof(compiler_version));
    WriteUint32(hasher, static_cast<uint32_t>(CLIENT_VERSION));

    if (HaveCpuid()) HashCpuidRecords(hasher);

    // Under address randomisation these differ between runs; the address of errno also differs
    // between threads.
    WriteAddress(hasher, &hasher);
    WriteAddress(hasher, reinterpret_cast<const void*>(&HashStaticEnvironment));
    WriteAddress(hasher, reinterpret_cast<const void*>(&std::malloc));
    WriteAddress(hasher, &errno);
    WriteAddress(hasher, &environ);

    char host_name[16];
    // A name that the call refuses is left out. POSIX does not promise a terminator on a truncated
    // name, so strnlen keeps the read inside the buffer.
    if (gethostname(host_name, sizeof(host_name)) == 0) {
        hasher.Write(reinterpret_cast<const unsigned char*>(host_name), strnlen(host_name, sizeof(host_name)));
    }
    for (char** entry{environ}; entry != nullptr && *entry != nullptr; ++entry) {
        hasher.Write(reinterpret_cast<const unsigned char*>(*entry), std::strlen(*entry));
    }

    WriteUint32(hasher, static_cast<uint32_t>(getpid()));
    WriteUint32(hasher, static_cast<uint32_t>(gettid()));
    WriteUint64(hasher, static_cast<uint64_t>(pthread_self()));
}

// The three stores are separate, so a draw running meanwhile could combine old and new sources. A
// new cpuid seam does not change the hardware flags random.cpp already holds;
// ReprobeHardwareRandForTest refreshes those.
void SetRandomPlatformSeamsForTest(const RandomPlatformSeams& seams)
{
    g_os_random_seam.store(seams.os_random);
    g_cpuid_seam.store(seams.cpuid);
    g_timestamp_counter_seam.store(seams.timestamp_counter);
}
