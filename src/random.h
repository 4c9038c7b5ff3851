// All randomness of the node: the process-wide random state in locked memory, which hashes fresh
// entropy into every request (at most 32 bytes each), and FastRandomContext, the cheap ChaCha20
// generator that components own for larger or frequent draws. Keys, wallet encryption, networking,
// coin selection and the salted hashers draw from here. The process-level functions are thread-safe;
// a FastRandomContext belongs to one thread at a time.
#ifndef ZELTAR_RANDOM_H
#define ZELTAR_RANDOM_H

#include <crypto/chacha20.h>
#include <crypto/common.h>
#include <crypto/sha256.h>
#include <uint256.h>
#include <util/check.h>
#include <util/random_bits.h>

#include <bit>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <span>

class CSHA512;

enum class SeedLevel {
    Quick = 0,    //!< Stack address, RDRAND, time-stamp counter: no OS call.
    Strong = 1,   //!< Quick plus 32 bytes of the OS source and the connection events.
    Periodic = 2, //!< Quick plus events, dynamic environment and a 10 ms stretch.
};

/**
 * The one process random state. Two mutexes, never held together: one for the 256-bit state, the
 * counter, the strongly-seeded flag and the deterministic generator, one for the events hasher.
 * Entropy is gathered outside both; only mixing and extraction are serialised.
 */
class RNGState
{
public:
    RNGState() noexcept;
    ~RNGState();
    RNGState(const RNGState&) = delete;
    RNGState& operator=(const RNGState&) = delete;

    /**
     * Mixes the state and counter into hasher (consumed), keeps the second half of the digest as the
     * new state and gives the first num bytes (at most 32) to out. strong completes the start-up
     * seeding; real_only forbids the deterministic generator. Returns whether the state is strongly
     * seeded, or true when the output came from the deterministic generator.
     */
    bool Draw(unsigned char* out, int num, CSHA512& hasher, bool strong, bool real_only);

    /** Writes the digest of all events so far into hasher; the events hasher restarts from that digest. */
    void FeedEvents(CSHA512& hasher);

    /** Test-only: every later Draw without real_only outputs this seed's ChaCha20 keystream. */
    void SetDeterministicSeed(const uint256& seed);

private:
    friend void AddRngEvent(uint32_t value);

    std::mutex m_mutex;
    unsigned char m_state[32]{};
    uint64_t m_counter{0};
    bool m_strongly_seeded{false};
    std::optional<ChaCha20> m_deterministic;

    std::mutex m_events_mutex;
    // Only ever fed into other hashers, never output: it holds connection timing.
    CSHA256 m_events_hasher;
};

/** The process state, created on first use in locked memory; destroyed before the locked pool. */
RNGState& GlobalRNGState();

/** The common path of every request: gather entropy for level, mix, extract num bytes (at most 32). */
void DrawRandom(unsigned char* out, int num, SeedLevel level, bool real_only);

/** At most 32 bytes at the quick level; the deterministic generator may serve them. */
void FillRandomBytes(std::span<unsigned char> bytes);
inline void FillRandomBytes(std::span<std::byte> bytes)
{
    FillRandomBytes(std::span<unsigned char>{reinterpret_cast<unsigned char*>(bytes.data()), bytes.size()});
}
/** At most 32 bytes at the strong level, never from the deterministic generator: for keys. */
void FillStrongRandomBytes(std::span<unsigned char> bytes);
inline void FillStrongRandomBytes(std::span<std::byte> bytes)
{
    FillStrongRandomBytes(std::span<unsigned char>{reinterpret_cast<unsigned char*>(bytes.data()), bytes.size()});
}

/** Mixes events, the dynamic environment and a short stretch; the scheduler runs it every minute. */
void AddPeriodicEntropy();
/** Seeds the state at start-up and reports the processor's random instructions. */
void InitRandom();
/** Logs which processor random instructions are in use. */
void ReportHardwareRand();
/** Test-only: the start-up seeding's stretch (100 ms, or that default again for std::nullopt).
 *  A test program that starts a process per test shortens it; the stretch is then most of its start. */
void SetStartupStretchForTest(std::optional<std::chrono::nanoseconds> stretch);
/** Test-only: probes the processor again (through the CPUID seam) and replaces the hardware flags. */
void ReprobeHardwareRandForTest();
/** Start-up check that the OS source fills every byte position and the time-stamp counter moves. */
bool CheckOsRandom();
/** Records a connection or message event for the next strong or periodic mixing. */
void AddRngEvent(uint32_t value);
/** The OS source failed: logs and aborts, with no fallback. */
[[noreturn]] void RandFailure();

/** -ln(1 - x) for x = (uniform >> 11) * 2^-53: exponentially distributed with mean 1. */
double ExponentialFromUniform(uint64_t uniform) noexcept;
/** mean * ExponentialFromUniform(uniform), rounded to the nearest microsecond. */
std::chrono::microseconds ExponentialDurationFromUniform(std::chrono::microseconds mean, uint64_t uniform) noexcept;

/**
 * Fast generator: the ChaCha20 keystream of a key drawn from the process state on first use (or
 * the all-zero key when deterministic), with a bit buffer so small draws take 64 keystream bits at
 * a time. No reseeding: one key serves the whole lifetime. Usable as a standard random bit generator.
 */
class FastRandomContext
{
public:
    explicit FastRandomContext(bool deterministic = false) noexcept;
    explicit FastRandomContext(const uint256& seed) noexcept;

    /** Restarts at the keystream of seed with an empty bit buffer. */
    void Rekey(const uint256& seed) noexcept;

    /** The next 64 keystream bits, little-endian; leaves the bit buffer alone. */
    uint64_t Next64()
    {
        if (m_needs_seed) SeedFromGlobalRng();
        std::byte bytes[8];
        m_cipher.Keystream(bytes);
        return ReadLE64(reinterpret_cast<const unsigned char*>(bytes));
    }

    /** A uniform value below 2^n, n from 0 to 64; leftover bits serve the next call. */
    uint64_t Bits(int n)
    {
        if (n >= 64) return Next64();
        return TakeBufferedBits(m_bit_buffer, m_bit_count, n, [this] { return Next64(); });
    }

    /** Moves on exactly as drawing n bits through Bits would; the whole words between are taken in bulk. */
    void SkipBits(uint64_t n);

    /** A uniform value in [0, range) by rejection (no modulo bias); range must be positive. */
    template <std::integral I>
    I Below(I range)
    {
        Assert(range > 0);
        const uint64_t limit{static_cast<uint64_t>(range) - 1};
        const int width{static_cast<int>(std::bit_width(limit))};
        while (true) {
            const uint64_t value{Bits(width)};
            if (value <= limit) return static_cast<I>(value);
        }
    }

    void FillBytes(std::span<std::byte> out);
    void FillBytes(std::span<unsigned char> out)
    {
        FillBytes(std::span<std::byte>{reinterpret_cast<std::byte*>(out.data()), out.size()});
    }

    /** An exponentially distributed delay with the given mean (0 for a mean of 0). */
    std::chrono::microseconds ExponentialDuration(std::chrono::microseconds mean)
    {
        return ExponentialDurationFromUniform(mean, Next64());
    }

    // Standard uniform random bit generator, for shuffles and distributions.
    using result_type = uint64_t;
    static constexpr result_type min() noexcept { return 0; }
    static constexpr result_type max() noexcept { return std::numeric_limits<result_type>::max(); }
    result_type operator()() { return Next64(); }

private:
    /** Keys the cipher with 32 bytes from the process state; the bit buffer is kept. */
    void SeedFromGlobalRng();

    uint64_t m_bit_buffer{0};
    int m_bit_count{0};
    bool m_needs_seed;
    ChaCha20 m_cipher;
};

#endif // ZELTAR_RANDOM_H
