#include <random.h>

#include <crypto/sha512.h>
#include <logging.h>
#include <randomenv.h>
#include <span.h>
#include <support/allocators/secure.h>
#include <support/cleanse.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

constexpr std::chrono::nanoseconds DEFAULT_STARTUP_STRETCH{std::chrono::milliseconds{100}};
std::atomic<std::chrono::nanoseconds::rep> g_startup_stretch_ns{DEFAULT_STARTUP_STRETCH.count()};

// Written while the state is created (before any other thread can reach it), then only read.
HardwareRandFeatures g_hardware_rand;

constexpr std::byte ZERO_KEY[ChaCha20::KEYLEN]{};

std::span<const std::byte> KeyBytes(const uint256& seed)
{
    return MakeByteSpan(seed);
}

void WriteUint64(CSHA512& hasher, uint64_t value)
{
    unsigned char bytes[8];
    WriteLE64(bytes, value);
    hasher.Write(bytes, sizeof(bytes));
}

/** The span's size as a request size; any oversize span becomes 33, which fails "num <= 32". */
int RequestSize(std::span<unsigned char> bytes)
{
    return static_cast<int>(std::min<size_t>(bytes.size(), 33));
}

void SeedQuick(CSHA512& hasher)
{
    // The stack address differs between threads and, with address randomisation, between runs.
    unsigned char stack_marker{0};
    WriteUint64(hasher, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&stack_marker)));
    if (g_hardware_rand.rdrand) WriteUint64(hasher, ReadRdRand());
    WriteUint64(hasher, ReadTimestampCounter());
}

void SeedStrong(CSHA512& hasher, RNGState& rng)
{
    SeedQuick(hasher);
    unsigned char os_bytes[32];
    if (!ReadOsRandom(os_bytes)) RandFailure();
    hasher.Write(os_bytes, sizeof(os_bytes));
    WipeMemory(os_bytes, sizeof(os_bytes));
    rng.FeedEvents(hasher);
    WriteUint64(hasher, ReadTimestampCounter());
}

/** Keeps a machine busy hashing for duration, so brute-forcing a weak seed costs as much per guess. */
void StretchSeed(CSHA512& hasher, RNGState& rng, std::chrono::nanoseconds duration)
{
    CSHA512 copy{hasher};
    unsigned char seed[32];
    rng.Draw(seed, sizeof(seed), copy, false, true);

    CSHA512 inner;
    inner.Write(seed, sizeof(seed));
    unsigned char buffer[64];
    const auto stop{std::chrono::steady_clock::now() + duration};
    do {
        for (int i{0}; i < 1000; ++i) {
            inner.Finalize(buffer);
            inner.Reset();
            inner.Write(buffer, sizeof(buffer));
        }
        WriteUint64(hasher, ReadTimestampCounter());
    } while (std::chrono::steady_clock::now() < stop);

    inner.Finalize(buffer);
    hasher.Write(buffer, sizeof(buffer));
    inner.Reset();
    WipeMemory(buffer, sizeof(buffer));
    WipeMemory(seed, sizeof(seed));
}

void SeedPeriodic(CSHA512& hasher, RNGState& rng)
{
    SeedQuick(hasher);
    WriteUint64(hasher, ReadTimestampCounter());
    rng.FeedEvents(hasher);
    const uint64_t before{hasher.ByteCount()};
    HashDynamicEnvironment(hasher);
    LogDebug(KXLog::RAND, "Feeding %i bytes of dynamic environment data into RNG\n", hasher.ByteCount() - before);
    StretchSeed(hasher, rng, std::chrono::milliseconds{10});
}

/** 256 bits from the processor's random instructions, when it has them. */
void SeedHardwareSlow(CSHA512& hasher)
{
    if (g_hardware_rand.rdseed) {
        for (int word{0}; word < 4; ++word) {
            // A word that stays unavailable is skipped: the OS source and the rest still go in.
            uint64_t value;
            if (ReadRdSeed(value)) WriteUint64(hasher, value);
        }
    } else if (g_hardware_rand.rdrand) {
        for (int word{0}; word < 4; ++word) {
            // RDRAND reseeds its generator at least every 1022 outputs, so 1024 of them span a reseed.
            uint64_t value{0};
            for (int i{0}; i < 1024; ++i) value ^= ReadRdRand();
            WriteUint64(hasher, value);
        }
    }
}

void SeedStartup(CSHA512& hasher, RNGState& rng)
{
    SeedHardwareSlow(hasher);
    SeedStrong(hasher, rng);
    const uint64_t before{hasher.ByteCount()};
    HashDynamicEnvironment(hasher);
    HashStaticEnvironment(hasher);
    LogDebug(KXLog::RAND, "Feeding %i bytes of environment data into RNG\n", hasher.ByteCount() - before);
    StretchSeed(hasher, rng, std::chrono::nanoseconds{g_startup_stretch_ns.load(std::memory_order_relaxed)});
}

} // namespace

RNGState::RNGState() noexcept
{
    g_hardware_rand = ProbeHardwareRand();
}

RNGState::~RNGState() = default;

bool RNGState::Draw(unsigned char* out, int num, CSHA512& hasher, bool strong, bool real_only)
{
    Assert(num <= 32);
    const size_t count{num > 0 ? static_cast<size_t>(num) : 0};
    unsigned char buffer[64];
    bool result;
    {
        std::lock_guard lock{m_mutex};
        m_strongly_seeded |= strong;
        result = m_strongly_seeded;
        hasher.Write(m_state, sizeof(m_state));
        WriteUint64(hasher, m_counter);
        ++m_counter;
        hasher.Finalize(buffer);
        // Output and next state come from disjoint halves of the digest.
        std::memcpy(m_state, buffer + 32, 32);
        if (!real_only && m_deterministic) {
            m_deterministic->Keystream(std::span<std::byte>{reinterpret_cast<std::byte*>(buffer), count});
            result = true;
        }
    }
    if (count > 0) {
        Assert(out != nullptr);
        std::memcpy(out, buffer, count);
    }
    hasher.Reset();
    WipeMemory(buffer, sizeof(buffer));
    return result;
}

void RNGState::FeedEvents(CSHA512& hasher)
{
    std::lock_guard lock{m_events_mutex};
    unsigned char digest[CSHA256::OUTPUT_SIZE];
    m_events_hasher.Finalize(digest);
    hasher.Write(digest, sizeof(digest));
    // Restart from the digest, so events between two mixes are never lost.
    m_events_hasher.Reset();
    m_events_hasher.Write(digest, sizeof(digest));
    WipeMemory(digest, sizeof(digest));
}

void RNGState::SetDeterministicSeed(const uint256& seed)
{
    std::lock_guard lock{m_mutex};
    m_deterministic.reset();
    m_deterministic.emplace(KeyBytes(seed));
}

RNGState& GlobalRNGState()
{
    // Allocating from the locked pool completes the pool's own static before this one, so at exit
    // the state is destroyed, wiped and returned before the pool goes away.
    static std::vector<RNGState, secure_allocator<RNGState>> g_rng(1);
    return g_rng[0];
}

void DrawRandom(unsigned char* out, int num, SeedLevel level, bool real_only)
{
    RNGState& rng{GlobalRNGState()};
    Assert(num <= 32);
    CSHA512 hasher;
    switch (level) {
    case SeedLevel::Quick:
        SeedQuick(hasher);
        break;
    case SeedLevel::Strong:
        SeedStrong(hasher, rng);
        break;
    case SeedLevel::Periodic:
        SeedPeriodic(hasher, rng);
        break;
    }
    if (!rng.Draw(out, num, hasher, false, real_only)) {
        // Never strongly seeded: this request also runs the heavy start-up seeding, and its output replaces the first.
        CSHA512 startup;
        SeedStartup(startup, rng);
        rng.Draw(out, num, startup, true, real_only);
    }
}

void FillRandomBytes(std::span<unsigned char> bytes)
{
    DrawRandom(bytes.data(), RequestSize(bytes), SeedLevel::Quick, false);
}

void FillStrongRandomBytes(std::span<unsigned char> bytes)
{
    DrawRandom(bytes.data(), RequestSize(bytes), SeedLevel::Strong, true);
}

void AddPeriodicEntropy()
{
    DrawRandom(nullptr, 0, SeedLevel::Periodic, false);
}

void InitRandom()
{
    DrawRandom(nullptr, 0, SeedLevel::Quick, true);
    ReportHardwareRand();
}

void ReportHardwareRand()
{
    if (g_hardware_rand.rdseed) LogInfo("Using RdSeed as an additional entropy source");
    if (g_hardware_rand.rdrand) LogInfo("Using RdRand as an additional entropy source");
}

void SetStartupStretchForTest(std::optional<std::chrono::nanoseconds> stretch)
{
    g_startup_stretch_ns.store(stretch.value_or(DEFAULT_STARTUP_STRETCH).count(), std::memory_order_relaxed);
}

void ReprobeHardwareRandForTest()
{
    GlobalRNGState();
    g_hardware_rand = ProbeHardwareRand();
}

bool CheckOsRandom()
{
    const uint64_t start{ReadTimestampCounter()};
    bool seen_nonzero[32]{};
    int positions{0};
    int tries{0};
    do {
        unsigned char data[32]{};
        if (!ReadOsRandom(data)) RandFailure();
        for (int i{0}; i < 32; ++i) {
            if (data[i] != 0 && !seen_nonzero[i]) {
                seen_nonzero[i] = true;
                ++positions;
            }
        }
        WipeMemory(data, sizeof(data));
        ++tries;
    } while (positions < 32 && tries < 1024);
    if (positions < 32) return false;

    std::this_thread::sleep_for(std::chrono::milliseconds{1});
    const uint64_t stop{ReadTimestampCounter()};
    if (stop == start) return false;

    // Mix the timings in without output; this does not start the heavy seeding.
    CSHA512 hasher;
    WriteUint64(hasher, start);
    WriteUint64(hasher, stop);
    GlobalRNGState().Draw(nullptr, 0, hasher, false, true);
    return true;
}

void AddRngEvent(uint32_t value)
{
    RNGState& rng{GlobalRNGState()};
    unsigned char bytes[8];
    WriteLE32(bytes, value);
    WriteLE32(bytes + 4, static_cast<uint32_t>(ReadTimestampCounter()));
    std::lock_guard lock{rng.m_events_mutex};
    rng.m_events_hasher.Write(bytes, sizeof(bytes));
}

void RandFailure()
{
    LogError("Failed to read randomness, aborting\n");
    std::abort();
}

double ExponentialFromUniform(uint64_t uniform) noexcept
{
    return -std::log1p(static_cast<double>(uniform >> 11) * -0x1.0p-53);
}

std::chrono::microseconds ExponentialDurationFromUniform(std::chrono::microseconds mean, uint64_t uniform) noexcept
{
    return std::chrono::microseconds{static_cast<int64_t>(static_cast<double>(mean.count()) * ExponentialFromUniform(uniform) + 0.5)};
}

FastRandomContext::FastRandomContext(bool deterministic) noexcept
    : m_needs_seed{!deterministic}, m_cipher{ZERO_KEY}
{
}

FastRandomContext::FastRandomContext(const uint256& seed) noexcept
    : m_needs_seed{false}, m_cipher{KeyBytes(seed)}
{
}

void FastRandomContext::Rekey(const uint256& seed) noexcept
{
    m_bit_count = 0;
    m_needs_seed = false;
    m_bit_buffer = 0;
    m_cipher.SetKey(KeyBytes(seed));
}

void FastRandomContext::SeedFromGlobalRng()
{
    unsigned char key[32];
    DrawRandom(key, sizeof(key), SeedLevel::Quick, false);
    m_cipher.SetKey(MakeByteSpan(key));
    WipeMemory(key, sizeof(key));
    m_needs_seed = false;
}

void FastRandomContext::FillBytes(std::span<std::byte> out)
{
    if (m_needs_seed) SeedFromGlobalRng();
    m_cipher.Keystream(out);
}

void FastRandomContext::SkipBits(uint64_t n)
{
    // Bits hands out the keystream bit by bit, lowest first, keeping what is left of the last word:
    // the buffered bits first, then whole words, then part of one more, which stays buffered.
    if (n <= static_cast<uint64_t>(m_bit_count)) {
        (void)Bits(static_cast<int>(n));
        return;
    }
    n -= static_cast<uint64_t>(m_bit_count);
    m_bit_buffer = 0;
    m_bit_count = 0;
    std::byte scratch[4096];
    for (uint64_t words{n / 64}; words > 0;) {
        const uint64_t now{std::min<uint64_t>(words, sizeof(scratch) / 8)};
        FillBytes(std::span{scratch, static_cast<size_t>(now * 8)});
        words -= now;
    }
    (void)Bits(static_cast<int>(n % 64));
}
