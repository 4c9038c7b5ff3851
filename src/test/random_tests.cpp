/*
 * Checks the random number code by recomputing what it should return. Tests of a single generator
 * compare its output with the known ChaCha20 block of the zero key. Tests of the process-wide
 * state rebuild its hashes and keystreams directly with SHA-512, SHA-256 and ChaCha20. Exact
 * checks of that shared state need it untouched, so they sit in a lambda that
 * EXPECT_IN_FRESH_PROCESS runs in a child, where Require turns a failure into a non-zero exit.
 * Seam helpers swap the operating system source or the timestamp counter for a fixed one while a
 * SeamGuard lives.
 */
#include <random.h>

#include <crypto/chacha20.h>
#include <crypto/common.h>
#include <crypto/sha256.h>
#include <crypto/sha512.h>
#include <logging.h>
#include <randomenv.h>
#include <test/util/hexbytes.h>
#include <test/util/log_capture.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

// RFC 8439 A.1, test vector #1: ChaCha20 block 0 of the all-zero key and nonce.
const std::vector<unsigned char> ZERO_KEY_BLOCK{HexBytes(
    "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7"
    "da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586")};

// Reads the block as eight little-endian words, so index must be 0 to 7; index 1 covers bytes 8 to
// 15. There is no bounds check.
uint64_t ZeroKeyWord(size_t index) { return ReadLE64(ZERO_KEY_BLOCK.data() + 8 * index); }

// Sets just the one seam and leaves the other at its default, so a test changes a single source at
// a time.
RandomPlatformSeams OsSourceSeam(bool (*os_random)(std::span<unsigned char, 32>))
{
    RandomPlatformSeams seams;
    seams.os_random = os_random;
    return seams;
}

RandomPlatformSeams CounterSeam(uint64_t (*counter)())
{
    RandomPlatformSeams seams;
    seams.timestamp_counter = counter;
    return seams;
}

/** Seam installation for one test; the real sources come back afterwards. */
class SeamGuard
{
public:
    // Guards must not be nested: the destructor installs default seams, not the ones that were
    // active before, so an inner guard would also end the outer one's effect.
    explicit SeamGuard(const RandomPlatformSeams& seams) { SetRandomPlatformSeamsForTest(seams); }
    ~SeamGuard() { SetRandomPlatformSeamsForTest({}); }
    SeamGuard(const SeamGuard&) = delete;
    SeamGuard& operator=(const SeamGuard&) = delete;
};

/** In a child process: report a failed check on stderr (shown by the parent) and exit non-zero. */
void Require(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "check failed: %s\n", what);
        // Leaves at once without running exit-time destructors. The status 1 fails the
        // ExitedWithCode(0) test in the parent, which would not see a failed EXPECT from inside
        // the child.
        std::_Exit(1);
    }
}

// Death tests re-execute the test program, so the checks run in a process whose random state does
// not exist yet. Exiting through std::exit also runs the exit-time destruction of state and pool.
template <typename Checks>
void RunThenExit(const Checks& checks)
{
    checks();
    std::exit(0);
}
#define EXPECT_IN_FRESH_PROCESS(checks) EXPECT_EXIT(RunThenExit(checks), ::testing::ExitedWithCode(0), "")

std::array<unsigned char, 64> Sha512Of(const std::vector<unsigned char>& data)
{
    std::array<unsigned char, 64> out;
    CSHA512{}.Write(data.data(), data.size()).Finalize(out.data());
    return out;
}

std::array<unsigned char, 32> Sha256Of(const std::vector<unsigned char>& data)
{
    std::array<unsigned char, 32> out;
    CSHA256{}.Write(data.data(), data.size()).Finalize(out.data());
    return out;
}

std::vector<unsigned char> Le32(uint32_t value)
{
    std::vector<unsigned char> out(4);
    WriteLE32(out.data(), value);
    return out;
}

// The fold appends the parts in argument order, which matters because the results are hashed.
// Parts may be different container types, such as an array digest followed by a vector.
template <typename... Parts>
std::vector<unsigned char> Join(const Parts&... parts)
{
    std::vector<unsigned char> out;
    (out.insert(out.end(), parts.begin(), parts.end()), ...);
    return out;
}

TEST(FastRandomContext, DeterministicGivesTheZeroKeyKeystream)
{
    FastRandomContext rng{true};
    // The block starts with bytes 76 b8 e0 ad a0 f1 3d 90, which read little-endian give this
    // literal. Spelling it out checks the byte order without relying on ReadLE64.
    EXPECT_EQ(rng.Next64(), 0x903df1a0ade0b876ULL);
    EXPECT_EQ(rng.Next64(), ZeroKeyWord(1));
    // Two words took 16 of the 64 bytes, so 48 remain and FillBytes must go on at byte 16.
    std::vector<unsigned char> rest(48);
    rng.FillBytes(rest);
    EXPECT_EQ(rest, std::vector<unsigned char>(ZERO_KEY_BLOCK.begin() + 16, ZERO_KEY_BLOCK.end()));

    // The seeded constructor and Rekey with the zero seed start the same stream, with no buffered bits.
    FastRandomContext seeded{uint256{}};
    EXPECT_EQ(seeded.Next64(), ZeroKeyWord(0));
    FastRandomContext rekeyed{true};
    // Leaves 59 bits of word 0 buffered. The word's low byte is 0x76, so if Rekey kept them, the
    // last draw would give bits 5 to 7, which are 3, instead of the low three bits, which are 6.
    rekeyed.Bits(5);
    rekeyed.Next64();
    rekeyed.Rekey(uint256{});
    EXPECT_EQ(rekeyed.Bits(3), ZeroKeyWord(0) & 7);
}

TEST(FastRandomContext, BitsServeLeftoverBitsBeforeTakingANewWord)
{
    const uint64_t g{ZeroKeyWord(0)};
    FastRandomContext split{true};
    // Bits come from the low end first. With low byte 0x76, the 3-bit draw gives 6 and the 5-bit
    // draw gives 14.
    EXPECT_EQ(split.Bits(3), g & 7);
    EXPECT_EQ(split.Bits(5), (g >> 3) & 31);

    FastRandomContext rng{true};
    // 21 draws of 3 bits use 63 of the 64 bits.
    for (int i{0}; i < 21; ++i) EXPECT_EQ(rng.Bits(3), (g >> (3 * i)) & 7) << "draw " << i;
    // One bit of g is left; the next draw joins it with the low bits of the second word.
    const uint64_t g2{ZeroKeyWord(1)};
    // The leftover bit becomes the lowest bit of the result and the new word fills the places
    // above it. Here the top bit of g is 1 and the low two bits of g2 are 0, so the draw is 1.
    EXPECT_EQ(rng.Bits(3), ((g2 << 1) | (g >> 63)) & 7);
    // Exactly one new word was taken: the next full word is the third.
    EXPECT_EQ(rng.Next64(), ZeroKeyWord(2));
}

TEST(FastRandomContext, SkippingBitsLeavesTheStreamWhereDrawingThemDoes)
{
    // From every place within a word, across none, one and many whole words, to a word's end.
    for (const int before : {0, 1, 5, 63}) {
        // The lengths sit around word ends: after 5 bits, 59 are left, so 58 stops one short, 59
        // ends the word exactly and 63 crosses into the next. The last two skip 600 words plus 7
        // bits, and 62,500 whole words.
        for (const uint64_t n : {0ULL, 1ULL, 58ULL, 59ULL, 63ULL, 64ULL, 65ULL, 127ULL, 128ULL, 64ULL * 600 + 7, 1'000ULL * 4'000}) {
            FastRandomContext skipped{uint256{std::vector<unsigned char>(32, 0x5a)}};
            FastRandomContext drawn{uint256{std::vector<unsigned char>(32, 0x5a)}};
            EXPECT_EQ(skipped.Bits(before), drawn.Bits(before));
            skipped.SkipBits(n);
            for (uint64_t left{n}; left > 0;) {
                // Draws at most 63 bits at a time, so n = 65 becomes 63 and then 2, and n = 0
                // draws nothing.
                const int now{static_cast<int>(std::min<uint64_t>(left, 63))};
                (void)drawn.Bits(now);
                left -= static_cast<uint64_t>(now);
            }
            // These widths add up to 175 bits, so the comparison crosses at least two word ends
            // wherever the skip stopped. A wrong count of buffered bits would show up here as well
            // as a wrong word position.
            for (const int width : {1, 7, 63, 64, 40}) {
                EXPECT_EQ(skipped.Bits(width), drawn.Bits(width)) << before << " " << n << " " << width;
            }
        }
    }
}

TEST(FastRandomContext, ZeroWidthDrawsTakeNoKeystream)
{
    FastRandomContext rng{true};
    EXPECT_EQ(rng.Bits(0), 0U);
    // A range of one value needs no random bits, so the answer is 0 without a draw. The last line
    // proves it: word 0 is still unused.
    EXPECT_EQ(rng.Below(1), 0);
    EXPECT_EQ(rng.Below(uint8_t{1}), 0);
    EXPECT_EQ(rng.Next64(), ZeroKeyWord(0));
}

TEST(FastRandomContext, BelowRejectsValuesOutsideTheRange)
{
    // Below(6) must equal the first value under 6 among 3-bit draws, and consume exactly those draws.
    FastRandomContext below{true};
    FastRandomContext bits{true};
    std::set<int> seen;
    for (int i{0}; i < 200; ++i) {
        const int value{below.Below(6)};
        // The first 3-bit draws of this stream are 6, 6 and 1. The two sixes are rejected, so the
        // first call returns 1 after using 9 bits.
        uint64_t expected;
        do {
            expected = bits.Bits(3);
        } while (expected >= 6);
        // Stops at the first mismatch, because once the two streams are out of step the later
        // comparisons mean nothing.
        ASSERT_EQ(static_cast<uint64_t>(value), expected);
        seen.insert(value);
    }
    EXPECT_EQ(seen, (std::set<int>{0, 1, 2, 3, 4, 5}));
    // Next64 takes a fresh word, so equal results show that both generators have used the same
    // number of words.
    EXPECT_EQ(below.Next64(), bits.Next64());

    // A range above 2^63 needs all 64 bits.
    FastRandomContext wide{true};
    EXPECT_EQ(wide.Below(~uint64_t{0}), ZeroKeyWord(0));
}

TEST(FastRandomContext, NonDeterministicDrawsFromTheProcessState)
{
    FastRandomContext a;
    FastRandomContext b;
    const uint64_t first{a.Next64()};
    EXPECT_NE(first, ZeroKeyWord(0));
    // Two generators built one after the other must have different keys. A chance match of 64-bit
    // values is too rare to matter.
    EXPECT_NE(first, b.Next64());

    std::vector<int> deck(52);
    std::iota(deck.begin(), deck.end(), 0);
    std::vector<int> shuffled{deck};
    std::shuffle(shuffled.begin(), shuffled.end(), a);
    EXPECT_TRUE(std::is_permutation(deck.begin(), deck.end(), shuffled.begin()));
    // A shuffle that leaves the order unchanged has a chance of 1 in 52 factorial, so equality
    // means the generator did not drive the shuffle.
    EXPECT_NE(deck, shuffled);
    static_assert(std::uniform_random_bit_generator<FastRandomContext>);
}

TEST(ExponentialFromUniform, MapsTheUniformRangeToMeanOne)
{
    EXPECT_EQ(ExponentialFromUniform(0), 0.0);
    // The input is treated as a fraction u of 2^64 and mapped to -ln(1 - u). Half the range gives
    // -ln(0.5), which is ln 2.
    EXPECT_DOUBLE_EQ(ExponentialFromUniform(uint64_t{1} << 63), 0.6931471805599453);
    // The largest input must stay finite. The expected value is 53 times ln 2, the limit set by
    // double precision, where exact arithmetic would give 64 times ln 2, about 44.36.
    EXPECT_NEAR(ExponentialFromUniform(~uint64_t{0}), 36.7368005696771, 1e-12);
}

TEST(FastRandomContext, ExponentialDurationScalesAndRoundsTheMean)
{
    using std::chrono::microseconds;
    // One million times 0.693147 is 693,147.18 microseconds, which becomes a whole 693,147.
    EXPECT_EQ(ExponentialDurationFromUniform(microseconds{1'000'000}, uint64_t{1} << 63), microseconds{693'147});
    EXPECT_EQ(ExponentialDurationFromUniform(microseconds{1'000'000}, 0), microseconds{0});
    FastRandomContext rng{true};
    EXPECT_EQ(rng.ExponentialDuration(microseconds{0}), microseconds{0});
    // Word 1 is expected here because the zero-mean call above still used up word 0, although its
    // result could not depend on it.
    EXPECT_EQ(rng.ExponentialDuration(microseconds{5'000'000}), ExponentialDurationFromUniform(microseconds{5'000'000}, ZeroKeyWord(1)));
}

TEST(RandomState, SuccessiveDrawsDiffer)
{
    // The arrays start as zeros, so a fill that wrote nothing would leave two equal arrays and
    // fail the comparisons.
    std::array<unsigned char, 32> a{}, b{}, c{}, d{};
    FillRandomBytes(a);
    FillRandomBytes(b);
    FillStrongRandomBytes(c);
    FillStrongRandomBytes(d);
    EXPECT_NE(a, b);
    EXPECT_NE(c, d);
    EXPECT_NE(a, c);
    // An empty request with no buffer only mixes.
    DrawRandom(nullptr, 0, SeedLevel::Quick, false);
    AddPeriodicEntropy();
}

TEST(RandomState, OversizeRequestsAndMissingBuffersAreFatal)
{
    // One byte more than the limit of 32 that a single request may ask for.
    unsigned char buffer[33];
    EXPECT_DEATH(DrawRandom(buffer, 33, SeedLevel::Quick, false), "Assertion `num <= 32' failed");
    EXPECT_DEATH(FillStrongRandomBytes(std::span{buffer}), "Assertion `num <= 32' failed");
    // A null buffer is an error just when bytes are asked for; a null buffer with size 0 is a
    // valid mixing call. These patterns quote the assertion text, so renaming num or out means
    // changing them too.
    EXPECT_DEATH(DrawRandom(nullptr, 1, SeedLevel::Quick, false), "Assertion `out != nullptr' failed");
}

TEST(RandomState, FirstRequestOfAnyLevelRunsTheStartupSeedingOnce)
{
    // Start-up seeding happens once per process, so each level needs its own child to be the first
    // request.
    for (const SeedLevel level : {SeedLevel::Quick, SeedLevel::Strong, SeedLevel::Periodic}) {
        SCOPED_TRACE(static_cast<int>(level));
        const auto checks = [&] {
            // The test program shortens the stretch; the default is what is checked here.
            SetStartupStretchForTest(std::nullopt);
            LogCapture log;
            // The category must be on before the first draw, or the seeding message would not be
            // captured and the count would be 0.
            GetLogger().EnableCategoryFlags(KXLog::RAND);
            unsigned char out[16];
            const auto start{std::chrono::steady_clock::now()};
            DrawRandom(out, sizeof(out), level, false);
            Require(std::chrono::steady_clock::now() - start >= std::chrono::milliseconds{100}, "first request stretches 100 ms");
            Require(log.Count("bytes of environment data into RNG") == 1, "one start-up seeding");
            CSHA512 probe;
            // Draw returns whether the state has been strongly seeded, so an empty draw serves as
            // a query.
            Require(GlobalRNGState().Draw(nullptr, 0, probe, false, true), "strongly seeded");
            FillRandomBytes(out);
            FillStrongRandomBytes(out);
            Require(log.Count("bytes of environment data into RNG") == 1, "no second start-up seeding");
        };
        EXPECT_IN_FRESH_PROCESS(checks);
    }
}

TEST(RandomState, DrawMixesStateAndCounterEvenWithoutOutput)
{
    const auto checks = [&] {
        // A fresh state is all zero with counter 0, so the exact outputs follow from the hashed input.
        const std::vector<unsigned char> input{'z', 'l', 't'};
        CSHA512 hasher;
        hasher.Write(input.data(), input.size());
        Require(!GlobalRNGState().Draw(nullptr, 0, hasher, false, true), "not seeded yet");
        // The input is written again because the second expected digest covers it just once: Draw
        // must hand the hasher back empty.
        hasher.Write(input.data(), input.size());
        unsigned char out[32];
        GlobalRNGState().Draw(out, 32, hasher, false, true);

        const std::vector<unsigned char> counter0(8, 0);
        std::vector<unsigned char> counter1(8, 0);
        counter1[0] = 1;
        // The hashed data is the 3 input bytes, the 32-byte state and the 8-byte little-endian
        // counter. Digest bytes 32 to 63 become the next state and bytes 0 to 31 are the output,
        // so output does not reveal the state that follows.
        const auto first{Sha512Of(Join(input, std::vector<unsigned char>(32, 0), counter0))};
        const std::vector<unsigned char> state1(first.begin() + 32, first.end());
        const auto second{Sha512Of(Join(input, state1, counter1))};
        Require(std::equal(out, out + 32, second.begin()), "output from the first half after an empty draw");
    };
    EXPECT_IN_FRESH_PROCESS(checks);
}

TEST(RandomState, DeterministicSeedServesOnlyRequestsThatAllowIt)
{
    const auto checks = [&] {
        LogCapture log;
        GetLogger().EnableCategoryFlags(KXLog::RAND);
        uint256 seed;
        seed.data()[0] = 7;
        // Must come before the first draw, since the test also expects that no start-up seeding
        // has run.
        GlobalRNGState().SetDeterministicSeed(seed);
        // Room for two 32-byte requests: the quick one takes the first half, and the second half
        // is what the strong one would get if it were wrongly served from the same stream.
        std::vector<std::byte> keystream(64);
        ChaCha20{std::as_bytes(std::span{seed.begin(), seed.end()})}.Keystream(keystream);

        unsigned char quick[32];
        FillRandomBytes(quick);
        Require(std::memcmp(quick, keystream.data(), 32) == 0, "quick request is the keystream");
        Require(log.Count("bytes of environment data into RNG") == 0, "no start-up seeding");

        unsigned char strong[32];
        FillStrongRandomBytes(strong);
        Require(std::memcmp(strong, keystream.data() + 32, 32) != 0, "strong request is not the keystream");
        Require(std::memcmp(strong, keystream.data(), 32) != 0, "strong request is not the keystream start");
        Require(log.Count("bytes of environment data into RNG") == 1, "real-only request seeds the real state");
    };
    EXPECT_IN_FRESH_PROCESS(checks);
}

TEST(FastRandomContext, SeedsOnceFromTheProcessState)
{
    const auto checks = [] {
        // With the process output known, the generator's key is the first 32 bytes of it.
        uint256 seed;
        seed.data()[31] = 0x42;
        GlobalRNGState().SetDeterministicSeed(seed);
        std::vector<std::byte> process_stream(64);
        ChaCha20{std::as_bytes(std::span{seed.begin(), seed.end()})}.Keystream(process_stream);
        // Holds three 8-byte groups: two for the Next64 calls and a third whose first byte, at
        // offset 16, answers Bits(8).
        std::vector<std::byte> own_stream(24);
        ChaCha20{std::span{process_stream}.first(32)}.Keystream(own_stream);

        FastRandomContext rng;
        Require(rng.Next64() == ReadLE64(reinterpret_cast<const unsigned char*>(own_stream.data())), "first group");
        Require(rng.Next64() == ReadLE64(reinterpret_cast<const unsigned char*>(own_stream.data() + 8)), "second group");
        Require(rng.Bits(8) == static_cast<uint64_t>(own_stream[16]), "bits continue the same keystream");
        // The generator took exactly one 32-byte draw: the process stream goes on at byte 32.
        unsigned char next[32];
        FillRandomBytes(next);
        Require(std::memcmp(next, process_stream.data() + 32, 32) == 0, "one seeding draw");
    };
    EXPECT_IN_FRESH_PROCESS(checks);
}

uint64_t FixedCounter() { return 0x1122334455667788; }

TEST(RandomState, FeedEventsLeavesTheDigestOfAllEarlierEvents)
{
    const auto checks = [&] {
        SeamGuard seams{CounterSeam(FixedCounter)};
        // Each event mixes in just the low 32 bits of the counter, here 0x55667788 from
        // FixedCounter.
        const std::vector<unsigned char> tsc{Le32(0x55667788)};
        AddRngEvent(1);
        AddRngEvent(0xdeadbeef);
        // An event adds 8 bytes, its value and then the counter, so two events hash 16 bytes in
        // the order they were added.
        const auto digest1{Sha256Of(Join(Le32(1), tsc, Le32(0xdeadbeef), tsc))};

        // Feeds an empty SHA-512 hasher and returns its digest, which shows exactly which bytes
        // FeedEvents wrote.
        const auto fed = [] {
            CSHA512 hasher;
            GlobalRNGState().FeedEvents(hasher);
            std::array<unsigned char, 64> out;
            hasher.Finalize(out.data());
            return out;
        };
        Require(fed() == Sha512Of({digest1.begin(), digest1.end()}), "first feed is the events digest");
        // Each feed restarts the event hasher with the digest it just gave out. With no event in
        // between, the second feed is therefore the SHA-256 of digest1, and earlier events still
        // count.
        const auto digest2{Sha256Of({digest1.begin(), digest1.end()})};
        Require(fed() == Sha512Of({digest2.begin(), digest2.end()}), "hasher restarted from the digest");
        AddRngEvent(7);
        const auto digest3{Sha256Of(Join(digest2, Le32(7), tsc))};
        Require(fed() == Sha512Of({digest3.begin(), digest3.end()}), "later events extend the digest");
    };
    EXPECT_IN_FRESH_PROCESS(checks);
}

// Reports success and fills the rest with 0xa5, so CheckOsRandom has to notice the byte that stays
// zero by looking at the data, not at the return value.
bool ZeroAtPosition17(std::span<unsigned char, 32> out)
{
    for (size_t i{0}; i < out.size(); ++i) out[i] = static_cast<unsigned char>(i == 17 ? 0 : 0xa5);
    return true;
}

bool FailingOsSource(std::span<unsigned char, 32>) { return false; }

TEST(CheckOsRandom, AcceptsTheRealSourceAndRejectsStuckBytesOrAStoppedCounter)
{
    EXPECT_TRUE(CheckOsRandom());
    {
        SeamGuard seams{OsSourceSeam(ZeroAtPosition17)};
        EXPECT_FALSE(CheckOsRandom());
    }
    {
        // With a counter that stands still the check returns false. A source that reports failure
        // is handled differently: it aborts the process.
        SeamGuard seams{CounterSeam(FixedCounter)};
        EXPECT_FALSE(CheckOsRandom());
    }
}

// Death tests match their pattern against the child's stderr, so log lines must be sent there to
// be seen.
void LogToStandardError()
{
    GetLogger().PushBackCallback([](const std::string& line) { std::fputs(line.c_str(), stderr); });
    GetLogger().StartLogging();
}

// The seams are set inside the death statements without a guard, because they take effect just in
// the child, which aborts. The second case shows that an ordinary key request aborts too, instead
// of returning an unfilled key.
TEST(CheckOsRandom, FailingSourceLogsAndAborts)
{
    EXPECT_DEATH(
        {
            LogToStandardError();
            SetRandomPlatformSeamsForTest(OsSourceSeam(FailingOsSource));
            CheckOsRandom();
        },
        "Failed to read randomness, aborting");
    EXPECT_DEATH(
        {
            LogToStandardError();
            SetRandomPlatformSeamsForTest(OsSourceSeam(FailingOsSource));
            unsigned char key[32];
            FillStrongRandomBytes(key);
        },
        "Failed to read randomness, aborting");
}

TEST(RandomState, PeriodicMixingReportsTheDynamicEnvironment)
{
    unsigned char warm[1];
    // Gets start-up seeding out of the way before the capture begins, so the counts below cover
    // the periodic call alone.
    FillRandomBytes(warm);
    LogCapture log;
    GetLogger().EnableCategoryFlags(KXLog::RAND);
    AddPeriodicEntropy();
    // This test runs in the shared process, so the category is turned off again for the tests that
    // follow; the others that enable it do so in a child.
    GetLogger().DisableCategoryFlags(KXLog::RAND);
    EXPECT_EQ(log.Count("bytes of dynamic environment data into RNG"), 1U);
    EXPECT_EQ(log.Count("Feeding "), 1U);
}

} // namespace
