/*
 * Calls the SHA, SSE4.1 and AVX2 routines directly, without the selection, and compares them with
 * the portable ones. BuiltLaneRoutines lists the double-hash routines of this build, gtest repeats
 * the lane tests for each entry, and SetUp skips entries the processor cannot run. The lane
 * routines share one layout: input i is the 64 bytes at 64 * i, digest i the 32 bytes at 32 * i.
 * The SHA transform works on a state instead and has a test of its own. The installed slots are
 * not changed, so no guard is needed.
 */
#include <crypto/sha256_routines.h>

#include <test/crypto/hash_test_util.h>
#include <test/crypto/sha256_test_util.h>

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace {

/** A double-hash routine of L lanes and the processor feature it needs. */
struct LaneRoutine {
    const char* name;
    size_t lanes;
    Sha256DoubleHash64Fn routine;
    const char* feature;
    // Asked in SetUp and not while the list is built, so a routine the processor lacks shows up as
    // skipped instead of vanishing from the results.
    bool (*supported)(const MachineSha256Bits&);
};

// gtest finds this by argument-dependent lookup and prints the name in place of the bytes of the
// struct.
void PrintTo(const LaneRoutine& r, std::ostream* os) { *os << r.name; }

std::vector<LaneRoutine> BuiltLaneRoutines()
{
    std::vector<LaneRoutine> routines;
#if defined(ENABLE_SHA256_SHANI)
    const auto sha_ni = [](const MachineSha256Bits& bits) { return bits.CanRunShaNi(); };
    routines.push_back({"ShaNi1", 1, Sha256DoubleHash64ShaNi, "the SHA extensions", sha_ni});
    routines.push_back({"ShaNi2", 2, Sha256DoubleHash64x2ShaNi, "the SHA extensions", sha_ni});
#endif
#if defined(ENABLE_SHA256_SSE41)
    routines.push_back({"Sse41x4", 4, Sha256DoubleHash64x4Sse41, "SSE4.1", [](const MachineSha256Bits& bits) { return bits.sse41; }});
#endif
#if defined(ENABLE_SHA256_AVX2)
    routines.push_back({"Avx2x8", 8, Sha256DoubleHash64x8Avx2, "AVX2 with the AVX register state enabled",
                        [](const MachineSha256Bits& bits) { return bits.CanRunAvx2(); }});
#endif
    return routines;
}

Bytes RandomBytes(size_t n, uint32_t seed)
{
    // A fixed seed gives the same bytes on every run, so a seed printed by a failure reproduces
    // it. The cast below keeps the low eight bits of each number.
    std::mt19937 rng{seed};
    Bytes out(n);
    for (auto& b : out) b = static_cast<unsigned char>(rng());
    return out;
}

/** L calls of the portable one-input double hash. */
Bytes GenericDigests(const Bytes& in)
{
    Bytes out(in.size() / 2);
    for (size_t i = 0; i < in.size() / 64; ++i) Sha256DoubleHash64Generic(out.data() + 32 * i, in.data() + 64 * i);
    return out;
}

class Sha256LaneRoutine : public ::testing::TestWithParam<LaneRoutine>
{
protected:
    void SetUp() override
    {
        // A skip in SetUp keeps the test body from running, so an unsupported instruction is not
        // reached.
        if (!GetParam().supported(MachineSha256Bits::Read())) GTEST_SKIP() << "processor lacks " << GetParam().feature;
    }

    size_t Lanes() const { return GetParam().lanes; }
    void Run(unsigned char* out, const unsigned char* in) const { GetParam().routine(out, in); }
};

INSTANTIATE_TEST_SUITE_P(Built, Sha256LaneRoutine, ::testing::ValuesIn(BuiltLaneRoutines()),
                         [](const auto& param_info) { return std::string{param_info.param.name}; });
// When no build macro is defined the list is empty, and gtest would otherwise report a suite
// without parameters as a failure.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(Sha256LaneRoutine);

TEST_P(Sha256LaneRoutine, ZeroInputsGiveTheKnownDigestInEveryLane)
{
    // Equal inputs give a fixed answer for each lane but cannot reveal swapped lanes; the random
    // inputs of the next test can.
    const Bytes in(64 * Lanes(), 0);
    Bytes out(32 * Lanes());
    Run(out.data(), in.data());
    for (size_t i = 0; i < Lanes(); ++i) {
        EXPECT_EQ(ToHex(std::span{out}.subspan(32 * i, 32)), "e2f61c3f71d1defd3fa999dfa36953755c690689799962b48bebd836974e8cf9")
            << "lane " << i;
    }
}

TEST_P(Sha256LaneRoutine, RandomInputsMatchThePortableRoutine)
{
    for (uint32_t seed = 1; seed <= 20; ++seed) {
        const Bytes in{RandomBytes(64 * Lanes(), seed)};
        Bytes out(32 * Lanes());
        Run(out.data(), in.data());
        EXPECT_EQ(ToHex(out), ToHex(GenericDigests(in))) << "seed " << seed;
    }
}

TEST_P(Sha256LaneRoutine, ChangingOneInputChangesOnlyItsDigest)
{
    const Bytes in{RandomBytes(64 * Lanes(), 99)};
    Bytes before(32 * Lanes());
    Run(before.data(), in.data());
    for (size_t i = 0; i < Lanes(); ++i) {
        // First, last and a middle byte of the lane's input: each reaches a different word.
        for (size_t pos : {size_t{0}, size_t{37}, size_t{63}}) {
            // Byte 0 lies in 32-bit word 0, byte 37 in word 9 and byte 63 in word 15.
            Bytes changed{in};
            changed[64 * i + pos] ^= 0x01;
            Bytes after(32 * Lanes());
            Run(after.data(), changed.data());
            for (size_t j = 0; j < Lanes(); ++j) {
                const bool same{std::memcmp(before.data() + 32 * j, after.data() + 32 * j, 32) == 0};
                // Digest i must change and each other digest must stay, so both an ignored input
                // byte and a leak between lanes fail.
                EXPECT_EQ(same, j != i) << "changed input " << i << " byte " << pos << ", digest " << j;
            }
        }
    }
}

TEST_P(Sha256LaneRoutine, InPlaceLeavesDigestsFirstAndTheRestUntouched)
{
    const Bytes in{RandomBytes(64 * Lanes(), 7)};
    // The original stays in a separate copy because the run overwrites half of the buffer. With 4
    // lanes, bytes 0 to 127 become digests and 128 to 255 must keep the input.
    Bytes buffer{in};
    Run(buffer.data(), buffer.data());
    EXPECT_EQ(ToHex(std::span{buffer}.first(32 * Lanes())), ToHex(GenericDigests(in)));
    EXPECT_EQ(ToHex(std::span{buffer}.subspan(32 * Lanes())), ToHex(std::span{in}.subspan(32 * Lanes())));
}

TEST_P(Sha256LaneRoutine, UnalignedBuffersAndNoWriteOutsideTheOutput)
{
    constexpr size_t guard{16};
    // At the odd offsets, an instruction that demands an aligned address would fault.
    for (size_t in_offset : {0, 1, 3}) {
        for (size_t out_offset : {0, 1, 5}) {
            Bytes in_storage(64 * Lanes() + in_offset);
            const Bytes in{RandomBytes(64 * Lanes(), 11)};
            std::copy(in.begin(), in.end(), in_storage.begin() + in_offset);
            // For 2 lanes and offset 5 this is 16 + 5 + 64 + 16 = 101 bytes, with the digests at
            // 21 to 84. The bytes before and after must still hold 0xa5.
            Bytes out_storage(guard + out_offset + 32 * Lanes() + guard, 0xa5);
            Run(out_storage.data() + guard + out_offset, in_storage.data() + in_offset);

            const auto output{std::span{out_storage}.subspan(guard + out_offset, 32 * Lanes())};
            EXPECT_EQ(ToHex(output), ToHex(GenericDigests(in))) << in_offset << "/" << out_offset;
            const auto untouched = [](std::span<const unsigned char> s) {
                return std::all_of(s.begin(), s.end(), [](unsigned char b) { return b == 0xa5; });
            };
            EXPECT_TRUE(untouched(std::span{out_storage}.first(guard + out_offset)));
            EXPECT_TRUE(untouched(std::span{out_storage}.last(guard)));
        }
    }
}

#if defined(ENABLE_SHA256_SHANI)
TEST(Sha256TransformShaNi, MatchesPortableCompressionsFromUnalignedInput)
{
    if (!MachineSha256Bits::Read().CanRunShaNi()) GTEST_SKIP() << "processor lacks the SHA extensions";
    const Bytes storage{RandomBytes(64 * 17 + 1, 5)};
    const unsigned char* data{storage.data() + 1}; // deliberately misaligned

    // The words are all different, so one stored back in the wrong place is noticed. This matters
    // because the SHA instructions hold the state in another word order than the array.
    const std::array<uint32_t, 8> start{0x01234567, 0x89abcdef, 0xfedcba98, 0x76543210, 1, 2, 3, 0xffffffff};
    std::array<uint32_t, 8> state{start};
    Sha256TransformShaNi(state.data(), data, 0);
    EXPECT_EQ(state, start) << "0 blocks";

    for (size_t n = 1; n <= 17; ++n) {
        std::array<uint32_t, 8> together{start}, one_by_one{start};
        Sha256TransformShaNi(together.data(), data, n);
        // The portable transform takes one block at a time, so a match also shows that the state
        // is carried correctly between blocks.
        for (size_t i = 0; i < n; ++i) Sha256TransformGeneric(one_by_one.data(), data + 64 * i, 1);
        EXPECT_EQ(together, one_by_one) << n << " blocks";
    }
}
#endif

} // namespace
