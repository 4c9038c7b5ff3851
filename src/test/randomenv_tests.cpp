/*
 * Puts a scripted processor in place of the CPUID instruction and checks how the hardware probe,
 * the start-up log and the static environment hash walk its leaves. The fixture installs FakeCpuid
 * through the platform seams; a call reads its answer from g_cpu and appends the asked pair to
 * g_queries. A test sets g_cpu, runs the production function and compares the record, and it has
 * to clear g_queries itself between cases. The real features are probed before the seam goes in,
 * because an RDRAND flag that is claimed leads to the instruction being executed. The last test
 * needs no fixture and reads the operating system's random source twice.
 */
#include <randomenv.h>

#include <crypto/sha512.h>
#include <logging.h>
#include <random.h>
#include <test/util/log_capture.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <utility>
#include <vector>

namespace {

/** A made-up processor: its CPUID answers, and every (leaf, subleaf) asked. */
struct FakeCpu {
    uint32_t max_leaf{0};
    // The default names the first extended leaf as the highest one, which describes a processor
    // with no extended leaves beyond it.
    uint32_t max_extended_leaf{0x80000000};
    bool rdrand_bit{false};
    bool rdseed_bit{false};
    uint32_t leaf4_subleaves{0};  //!< Subleaves with a non-zero cache type before the terminating one.
    uint32_t leaf7_last_subleaf{0};
    uint32_t leaf11_levels{0};
    uint32_t leaf13_subleaves{0}; //!< 256 or more: never all zero.
};
FakeCpu g_cpu;
// Kept in the order asked and with duplicates: the tests look at the first entry and at the total
// count as well as at the set of pairs.
std::vector<std::pair<uint32_t, uint32_t>> g_queries;

CpuidRegisters FakeCpuid(uint32_t leaf, uint32_t subleaf)
{
    // Recorded ahead of the switch, so leaves that have no case below are seen by the tests too.
    g_queries.emplace_back(leaf, subleaf);
    CpuidRegisters regs;
    switch (leaf) {
    case 0: regs.eax = g_cpu.max_leaf; break;
    // Bit 30 of ECX in leaf 1 is the RDRAND flag.
    case 1: regs.ecx = g_cpu.rdrand_bit ? (1U << 30) : 0; break;
    case 4: regs.eax = subleaf < g_cpu.leaf4_subleaves ? 1 : 0; break;
    case 7:
        // Subleaf 0 alone tells how far the subleaves go. The RDSEED bit, bit 18 of EBX, is given
        // whatever max_leaf says, which lets a case put a stale flag in a leaf the processor does
        // not report.
        regs.eax = subleaf == 0 ? g_cpu.leaf7_last_subleaf : 0;
        regs.ebx = g_cpu.rdseed_bit ? (1U << 18) : 0;
        break;
    // 0x100 puts 1 in bits 8 to 15 of ECX, the level type; a type of 0 ends the walk over the
    // levels.
    case 11: regs.ecx = subleaf < g_cpu.leaf11_levels ? 0x100 : 0; break;
    // Only EDX is set, so a walk that ends on fewer than all four registers being zero would stop
    // too early and fail the expected set.
    case 13: regs.edx = subleaf < g_cpu.leaf13_subleaves ? 1 : 0; break;
    case 0x80000000: regs.eax = g_cpu.max_extended_leaf; break;
    default: break;
    }
    return regs;
}

class FakeCpuTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Must come before the seam is installed, or it would report the made-up flags instead of
        // the machine's.
        m_real = ProbeHardwareRand();
        g_cpu = {};
        g_queries.clear();
        RandomPlatformSeams seams;
        seams.cpuid = FakeCpuid;
        SetRandomPlatformSeamsForTest(seams);
    }
    void TearDown() override
    {
        // Default seams first, then the new probe: the other order would leave the fake
        // processor's flags behind for the tests that follow in this process.
        SetRandomPlatformSeamsForTest({});
        ReprobeHardwareRandForTest();
    }
    bool Queried(uint32_t leaf) const
    {
        for (const auto& [l, s] : g_queries) {
            if (l == leaf) return true;
        }
        return false;
    }
    HardwareRandFeatures m_real;
};

TEST_F(FakeCpuTest, ProbeReadsOnlyLeavesTheCpuReports)
{
    struct Case {
        uint32_t max_leaf;
        bool rdrand_bit, rdseed_bit;
        bool rdrand, rdseed;
    };
    // Leaf 1 counts from a max_leaf of 1 and leaf 7 from 7. With max_leaf 6 and the RDSEED bit
    // set, leaf 7 is never asked and rdseed stays false; with 0x20 it is asked and the bit counts.
    const Case cases[]{
        {0, true, true, false, false},
        // An old CPU with stale data in leaf 7 must not be taken to have RDSEED.
        {1, true, true, true, false},
        {6, false, true, false, false},
        {7, true, true, true, true},
        {7, false, false, false, false},
        {0x20, false, true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.max_leaf);
        g_cpu = {.max_leaf = c.max_leaf, .rdrand_bit = c.rdrand_bit, .rdseed_bit = c.rdseed_bit};
        g_queries.clear();
        const HardwareRandFeatures features{ProbeHardwareRand()};
        EXPECT_EQ(features.rdrand, c.rdrand);
        EXPECT_EQ(features.rdseed, c.rdseed);
        ASSERT_FALSE(g_queries.empty());
        // Leaf 0 has to be the first question, since its answer decides whether leaves 1 and 7 may
        // be asked.
        EXPECT_EQ(g_queries.front(), std::make_pair(0U, 0U));
        EXPECT_EQ(Queried(1), c.max_leaf >= 1);
        EXPECT_EQ(Queried(7), c.max_leaf >= 7);
    }
}

TEST_F(FakeCpuTest, InitRandomReportsExactlyTheFlaggedInstructions)
{
    // Seed first, so the start-up seeding (the only RDSEED user) never runs under a made-up flag.
    unsigned char warm[1];
    FillRandomBytes(warm);
    for (const bool rdrand : {false, true}) {
        for (const bool rdseed : {false, true}) {
            // Quick requests execute RDRAND when flagged; claim it only where the machine has it.
            if (rdrand && !m_real.rdrand) continue;
            SCOPED_TRACE(testing::Message() << "rdrand " << rdrand << " rdseed " << rdseed);
            g_cpu = {.max_leaf = 7, .rdrand_bit = rdrand, .rdseed_bit = rdseed};
            ReprobeHardwareRandForTest();
            LogCapture log;
            InitRandom();
            EXPECT_EQ(log.Count("Using RdSeed as an additional entropy source"), rdseed ? 1U : 0U);
            EXPECT_EQ(log.Count("Using RdRand as an additional entropy source"), rdrand ? 1U : 0U);
        }
    }
}

TEST_F(FakeCpuTest, StaticEnvironmentWalksTheReportedLeavesAndSubleaves)
{
    g_cpu = {.max_leaf = 13, .max_extended_leaf = 0x80000004, .leaf4_subleaves = 3, .leaf7_last_subleaf = 2,
             .leaf11_levels = 2, .leaf13_subleaves = 4};
    CSHA512 hasher;
    HashStaticEnvironment(hasher);
    std::set<std::pair<uint32_t, uint32_t>> expected{{0, 0}};
    for (uint32_t leaf{1}; leaf <= 13; ++leaf) expected.emplace(leaf, 0);
    for (uint32_t sub : {1, 2, 3}) expected.emplace(4, sub);  // until the first zero cache type
    for (uint32_t sub : {1, 2}) expected.emplace(7, sub);     // up to the reported last subleaf
    for (uint32_t sub : {1, 2}) expected.emplace(11, sub);    // until the first level without a type
    for (uint32_t sub : {1, 2, 3, 4}) expected.emplace(13, sub); // until all four registers are zero
    for (uint32_t leaf{0x80000000}; leaf <= 0x80000004; ++leaf) expected.emplace(leaf, 0);
    EXPECT_EQ(std::set(g_queries.begin(), g_queries.end()), expected);
    // The sets show that the right pairs were asked; the equal sizes show that none was asked
    // twice.
    EXPECT_EQ(g_queries.size(), expected.size());
}

TEST_F(FakeCpuTest, StaticEnvironmentCapsLeavesAndSubleaves)
{
    // The reported limits lie far above the caps. Leaf 13 claims 1000 subleaves and no other leaf
    // goes past a few, so the highest subleaf seen comes from the cap: 256 of them, numbered 0 to
    // 255.
    g_cpu = {.max_leaf = 0xffff, .max_extended_leaf = 0xffffffff, .leaf13_subleaves = 1000};
    CSHA512 hasher;
    HashStaticEnvironment(hasher);
    uint32_t max_basic{0}, max_subleaf{0}, max_extended{0};
    for (const auto& [leaf, subleaf] : g_queries) {
        if (leaf < 0x80000000) max_basic = std::max(max_basic, leaf);
        if (leaf >= 0x80000000) max_extended = std::max(max_extended, leaf);
        max_subleaf = std::max(max_subleaf, subleaf);
    }
    EXPECT_EQ(max_basic, 255U);
    EXPECT_EQ(max_subleaf, 255U);
    EXPECT_EQ(max_extended, 0x800000ffU);
}

TEST(ReadOsRandom, FillsAllBytesWithFreshData)
{
    // Both start zeroed, so a call that reported success without writing anything would leave them
    // equal and fail.
    std::array<unsigned char, 32> a{}, b{};
    ASSERT_TRUE(ReadOsRandom(a));
    ASSERT_TRUE(ReadOsRandom(b));
    EXPECT_NE(a, b);
}

} // namespace
