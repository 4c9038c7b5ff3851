/*
 * Tests SHA-256 at three levels: hashing through CSHA256 and DoubleSha256Blocks64 under each
 * selection of routines, the choice and the CPUID probe against faked processors, and the one-way
 * routines called directly. The installed routines are shared function pointers such as
 * Sha256Transform, so a test that reselects or overwrites them holds a Sha256SlotGuard created
 * before its first change. Expected values are literal digests, results of the portable routines,
 * or two passes through CSHA256. The choice and the probe take their inputs as arguments, which
 * lets their tests describe processors other than the one running them.
 */
#include <crypto/sha256.h>
#include <crypto/sha256_routines.h>

#include <test/crypto/hash_test_util.h>
#include <test/crypto/sha256_test_util.h>

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Adapter that lets ExpectDigestsUnderEverySplit drive CSHA256 through static functions. CSHA256
// takes a pointer and a length and writes to a bare pointer, so the wrappers unpack the span and
// own the output buffer.
struct Sha256Hasher {
    using Hasher = CSHA256;
    static constexpr size_t BLOCK{64};
    static void Write(CSHA256& h, std::span<const unsigned char> s) { h.Write(s.data(), s.size()); }
    static Bytes Finalize(CSHA256& h)
    {
        // Finalize gets no length to check, so the buffer must already have its full size here.
        Bytes out(CSHA256::OUTPUT_SIZE);
        h.Finalize(out.data());
        return out;
    }
};

const std::vector<KnownDigest>& Sha256Digests()
{
    // The pattern lengths sit around the padding limits. Padding adds one byte and an 8-byte
    // length, so 55 bytes still fit one block (55 + 1 + 8 = 64), while 56 and 63 need a second. 64
    // fills a block and pads in the next, and 65 spills one byte over.
    static const std::vector<KnownDigest> cases{
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {kTwoBlock448, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {kTwoBlock896, "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {kMillionA, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        {Pattern(55), "463eb28e72f82e0a96c0a4cc53690c571281131f672aa229e0d45ae59b598b59"},
        {Pattern(56), "da2ae4d6b36748f2a318f23e7ab1dfdf45acdc9d049bd80e59de82a60895f562"},
        {Pattern(63), "29af2686fd53374a36b0846694cc342177e428d1647515f078784d69cdb9e488"},
        {Pattern(64), "fdeab9acf3710362bd2658cdc9a29e8f9c757fcf9811603a8c447cd1d9151108"},
        {Pattern(65), "4bfd2c8b6f1eec7a2afeb48b934ee4b2694182027e6d0fc075074f2fabb31781"},
    };
    return cases;
}

// Reference value for the double-hash tests. The second pass hashes the 32 raw bytes of the first
// digest, not their hex form.
Bytes DoubleSha256(std::span<const unsigned char> in)
{
    Bytes first(32), second(32);
    CSHA256().Write(in.data(), in.size()).Finalize(first.data());
    CSHA256().Write(first.data(), first.size()).Finalize(second.data());
    return second;
}

// Tests that call an SSE4 routine directly ask this first, because the routine would stop the
// process with an illegal instruction on a processor without SSE4.1.
bool HasSse41() { return __builtin_cpu_supports("sse4.1"); }

/**
 * The text the selection must return on this processor, from its own CPUID bits and the
 * routines this build holds, written out from the table of texts.
 */
std::string ExpectedSelectionText(unsigned allow)
{
    const MachineSha256Bits bits{MachineSha256Bits::Read()};
    // Bit 1 gates the other two: allow 6 gives "standard" even on a processor that has everything.
    if (!(allow & 1) || !bits.sse41) return "standard";
#if defined(ENABLE_SHA256_SHANI)
    // Returning here keeps the SSE4.1 and AVX2 parts out of the text: with SHA present and built,
    // allow 7 gives the same text as allow 5. Without the SHA build the code falls through to the
    // lines below.
    if ((allow & 4) && bits.sha) return "x86_shani(1way;2way)";
#endif
    // No build macro guards this part, so it is the least that a processor with SSE4.1 gets once
    // bit 1 is set.
    std::string text{"sse4(1way)"};
#if defined(ENABLE_SHA256_SSE41)
    text += ";sse41(4way)";
#endif
#if defined(ENABLE_SHA256_AVX2)
    // The avx2 bit alone is not enough: the operating system must also save the wide registers,
    // which os_avx_state reports and which can be read only with osxsave set.
    if ((allow & 2) && bits.osxsave && bits.avx && bits.os_avx_state && bits.avx2) text += ";avx2(8way)";
#endif
    return text;
}

/** Runs each test under one selection, then restores the routines that were installed. The
 *  selections degrade to what the processor has, so none is skipped. */
class Sha256UnderSelection : public ::testing::TestWithParam<unsigned>
{
protected:
    // The guard is a member, so it is constructed, and has saved the slots, before gtest calls
    // SetUp. Selecting in an initializer placed ahead of m_guard would make it save the test's own
    // selection.
    void SetUp() override { m_text = Sha256SelectImplementation(GetParam()); }

    // Restores in the destructor, after the test body, and so also when a fatal assertion ends the
    // body early.
    Sha256SlotGuard m_guard;
    std::string m_text;
};

// Bit 1 permits SSE4.1, bit 2 AVX2 and bit 4 SHA. 0 is the portable baseline, 1 and 3 keep SHA out
// so that the four- and eight-lane routines get their turn on a SHA processor, and 5 and 7 let SHA
// in.
INSTANTIATE_TEST_SUITE_P(Selections, Sha256UnderSelection, ::testing::Values(0u, 1u, 3u, 5u, 7u),
                         [](const auto& param_info) { return "Allow" + std::to_string(param_info.param); });

// Compares three views of one selection: the returned text, the self-test and the pointers now
// installed.
TEST_P(Sha256UnderSelection, InstallsTheChosenRoutines)
{
    EXPECT_EQ(m_text, ExpectedSelectionText(GetParam()));
    EXPECT_TRUE(SelfTest());
    // The text names exactly the multi-lane slots that are filled.
    EXPECT_EQ(Sha256DoubleHash64x2 != nullptr, m_text.find("2way") != std::string::npos);
    // For "x86_shani(1way;2way)" these lines want x2 filled and x4 and x8 null; for
    // "sse4(1way);sse41(4way)" only x4 may be filled.
    EXPECT_EQ(Sha256DoubleHash64x4 != nullptr, m_text.find("4way") != std::string::npos);
    EXPECT_EQ(Sha256DoubleHash64x8 != nullptr, m_text.find("8way") != std::string::npos);
    // The equality works both ways: the portable one-way routines must be installed under
    // "standard" and must be absent under any other text.
    EXPECT_EQ(Sha256Transform == &Sha256TransformGeneric, m_text == "standard");
    EXPECT_EQ(Sha256DoubleHash64 == &Sha256DoubleHash64Generic, m_text == "standard");
}

TEST_P(Sha256UnderSelection, EveryLengthMatchesThePortableRoutines)
{
    std::vector<Bytes> messages;
    // Lengths 0 to 191 already meet each remainder modulo 64 three times. The 1 MiB message below
    // is 16384 whole blocks, which exercises long runs.
    for (size_t len = 0; len <= 200; ++len) messages.push_back(Pattern(len));
    messages.push_back(Pattern(1 << 20));
    // Hashes with whatever is installed when it is called, so the two calls below differ only in
    // the selection made before each.
    const auto digests = [&] {
        std::vector<std::string> out;
        for (const Bytes& m : messages) {
            unsigned char digest[CSHA256::OUTPUT_SIZE];
            CSHA256().Write(m.data(), m.size()).Finalize(digest);
            out.push_back(ToHex(digest));
        }
        return out;
    };
    // SetUp has already installed the selection under test, so the portable one has to be put in
    // for the baseline.
    Sha256SelectImplementation(0);
    const std::vector<std::string> portable{digests()};
    // Without this second selection the portable digests would be compared with themselves.
    Sha256SelectImplementation(GetParam());
    const std::vector<std::string> selected{digests()};
    for (size_t i = 0; i < messages.size(); ++i) EXPECT_EQ(selected[i], portable[i]) << "length " << messages[i].size();
}

TEST_P(Sha256UnderSelection, PublishedDigestsUnderEverySplit)
{
    ExpectDigestsUnderEverySplit<Sha256Hasher>(Sha256Digests());
}

TEST_P(Sha256UnderSelection, DoubleSha256Blocks64MatchesPerBlockHashInPlace)
{
    // 17 is two groups of eight and one over, so the counts up to it leave every remainder that
    // groups of 8, 4 or 2 can leave. Count 0 must write nothing, which the two guard bytes show.
    for (size_t blocks = 0; blocks <= 17; ++blocks) {
        const Bytes in{Pattern(64 * blocks)};
        Bytes expected;
        for (size_t i = 0; i < blocks; ++i) {
            // Input i starts at 64 * i but its digest at 32 * i, because each input shrinks to
            // half its size.
            const Bytes d{DoubleSha256(std::span{in}.subspan(64 * i, 64))};
            expected.insert(expected.end(), d.begin(), d.end());
        }
        // Guard bytes on both sides catch writes outside the 32 * blocks output bytes.
        Bytes out(32 * blocks + 2, 0xa5);
        DoubleSha256Blocks64(out.data() + 1, in.data(), blocks);
        EXPECT_EQ(Bytes(out.begin() + 1, out.end() - 1), expected) << blocks << " blocks";
        EXPECT_EQ(out.front(), 0xa5);
        EXPECT_EQ(out.back(), 0xa5);

        Bytes in_place{in};
        // Digest i lands in input i / 2, which must have been read by then: digest 3 covers bytes
        // 96 to 127, the second half of input 1.
        DoubleSha256Blocks64(in_place.data(), in_place.data(), blocks);
        EXPECT_EQ(Bytes(in_place.begin(), in_place.begin() + 32 * blocks), expected) << blocks << " blocks in place";
    }
}

TEST(Sha256Select, LaterCallWithZeroEmptiesTheChoice)
{
    // With SSE4.1 the call with 7 replaces at least the one-way routines, so the call with 0 has
    // something to undo. Without it both calls would give the portable set and the test would show
    // nothing.
    if (!HasSse41()) GTEST_SKIP() << "processor lacks SSE4.1";
    // A plain TEST has no fixture to restore the slots, so it takes its own guard before the first
    // selection.
    Sha256SlotGuard guard;
    EXPECT_EQ(Sha256SelectImplementation(7), ExpectedSelectionText(7));
    EXPECT_EQ(Sha256SelectImplementation(0), "standard");
    EXPECT_EQ(Sha256Transform, &Sha256TransformGeneric);
    EXPECT_EQ(Sha256DoubleHash64, &Sha256DoubleHash64Generic);
    EXPECT_EQ(Sha256DoubleHash64x2, nullptr);
    EXPECT_EQ(Sha256DoubleHash64x4, nullptr);
    EXPECT_EQ(Sha256DoubleHash64x8, nullptr);
}

// Stand-ins for the processor-specific routines, so the choice can be checked whatever this
// build and processor hold; they are compared, never called.
void FakeTransformShaNi(uint32_t*, const unsigned char*, size_t) {}
// Each slot has its own function because DescribeSlots tells them apart by address.
void FakeDoubleHashShaNi(unsigned char*, const unsigned char*) {}
void FakeDoubleHashX2(unsigned char*, const unsigned char*) {}
void FakeDoubleHashX4(unsigned char*, const unsigned char*) {}
void FakeDoubleHashX8(unsigned char*, const unsigned char*) {}

/** The slots of a choice in short: one-way transform, one-way double hash, 2-, 4-, 8-way. */
std::string DescribeSlots(const Sha256Routines& r)
{
    const auto one_way = [](bool generic, bool sha_ni) { return generic ? "generic" : sha_ni ? "shani" : "sse4"; };
    std::string out{one_way(r.transform == &Sha256TransformGeneric, r.transform == &FakeTransformShaNi)};
    out += std::string{","} + one_way(r.double_hash64 == &Sha256DoubleHash64Generic, r.double_hash64 == &FakeDoubleHashShaNi);
    // ",-" is an empty slot and ",?" a filled one with some other function, so a routine placed in
    // the wrong lane slot fails the comparison. The SHA choice reads "shani,shani,x2,-,-".
    out += r.double_hash64_x2 == &FakeDoubleHashX2 ? ",x2" : r.double_hash64_x2 ? ",?" : ",-";
    out += r.double_hash64_x4 == &FakeDoubleHashX4 ? ",x4" : r.double_hash64_x4 ? ",?" : ",-";
    out += r.double_hash64_x8 == &FakeDoubleHashX8 ? ",x8" : r.double_hash64_x8 ? ",?" : ",-";
    return out;
}

TEST(Sha256Select, ChoiceFollowsFeaturesPermissionAndBuiltRoutines)
{
    const Sha256CpuFeatures full{.sse41 = true, .osxsave = true, .avx = true, .os_avx_state = true, .avx2 = true, .sha = true};
    // Takes a pointer to member so that a case can clear exactly one feature of a full processor;
    // a failing case then points to that one bit.
    const auto without = [&](bool Sha256CpuFeatures::*bit) {
        Sha256CpuFeatures cpu{full};
        cpu.*bit = false;
        return cpu;
    };
    Sha256CpuFeatures sse_avx_only;
    sse_avx_only.sse41 = sse_avx_only.osxsave = sse_avx_only.avx = true;
    const Sha256BuiltRoutines all{FakeTransformShaNi, FakeDoubleHashShaNi, FakeDoubleHashX2, FakeDoubleHashX4, FakeDoubleHashX8};
    Sha256BuiltRoutines no_sha_ni{all}, no_x4{all}, no_x8{all}, nothing;
    // The SHA routines are built under one macro, ENABLE_SHA256_SHANI, so they are removed
    // together.
    no_sha_ni.transform_sha_ni = nullptr;
    no_sha_ni.double_hash64_sha_ni = nullptr;
    no_sha_ni.double_hash64_x2_sha_ni = nullptr;
    no_x4.double_hash64_x4_sse41 = nullptr;
    no_x8.double_hash64_x8_avx2 = nullptr;

    struct Case {
        const char* what;
        Sha256CpuFeatures cpu;
        unsigned allow;
        Sha256BuiltRoutines built;
        const char* text;
        const char* slots;
    };
    // Text and slots are separate columns, so a choice that reports one thing and fills another
    // fails. Allow 3 is 1 + 2, SSE4.1 and AVX2 without SHA: a full processor then gets the sse4
    // one-way pair, an empty x2, and both x4 and x8. Each later row takes away one condition, or
    // several, and shows which part drops out.
    const Case cases[]{
        {"nothing allowed", full, 0, all, "standard", "generic,generic,-,-,-"},
        {"bits 2 and 4 mean nothing without bit 1", full, 6, all, "standard", "generic,generic,-,-,-"},
        {"SSE4.1 gates everything", without(&Sha256CpuFeatures::sse41), 7, all, "standard", "generic,generic,-,-,-"},
        {"SHA wins and leaves the lanes empty", full, 7, all, "x86_shani(1way;2way)", "shani,shani,x2,-,-"},
        {"SHA allowed without AVX2", full, 5, all, "x86_shani(1way;2way)", "shani,shani,x2,-,-"},
        {"SHA forbidden", full, 3, all, "sse4(1way);sse41(4way);avx2(8way)", "sse4,sse4,-,x4,x8"},
        {"SHA and AVX2 forbidden", full, 1, all, "sse4(1way);sse41(4way)", "sse4,sse4,-,x4,-"},
        {"SHA absent", without(&Sha256CpuFeatures::sha), 5, all, "sse4(1way);sse41(4way)", "sse4,sse4,-,x4,-"},
        {"SHA absent, AVX2 allowed", without(&Sha256CpuFeatures::sha), 7, all, "sse4(1way);sse41(4way);avx2(8way)", "sse4,sse4,-,x4,x8"},
        {"AVX2 without OSXSAVE", without(&Sha256CpuFeatures::osxsave), 3, all, "sse4(1way);sse41(4way)", "sse4,sse4,-,x4,-"},
        {"AVX2 without AVX", without(&Sha256CpuFeatures::avx), 3, all, "sse4(1way);sse41(4way)", "sse4,sse4,-,x4,-"},
        {"AVX state not enabled by the OS", without(&Sha256CpuFeatures::os_avx_state), 3, all, "sse4(1way);sse41(4way)", "sse4,sse4,-,x4,-"},
        {"AVX2 absent", without(&Sha256CpuFeatures::avx2), 3, all, "sse4(1way);sse41(4way)", "sse4,sse4,-,x4,-"},
        {"SSE4.1, OSXSAVE and AVX only", sse_avx_only, 7, all, "sse4(1way);sse41(4way)", "sse4,sse4,-,x4,-"},
        {"SHA routines not built", full, 7, no_sha_ni, "sse4(1way);sse41(4way);avx2(8way)", "sse4,sse4,-,x4,x8"},
        {"eight-way routine not built", full, 3, no_x8, "sse4(1way);sse41(4way)", "sse4,sse4,-,x4,-"},
        {"four-way routine not built", full, 1, no_x4, "sse4(1way)", "sse4,sse4,-,-,-"},
        {"nothing built", full, 7, nothing, "sse4(1way)", "sse4,sse4,-,-,-"},
    };
    for (const Case& c : cases) {
        const Sha256Routines routines{ChooseSha256Routines(c.cpu, c.allow, c.built)};
        EXPECT_EQ(routines.text, c.text) << c.what;
        EXPECT_EQ(DescribeSlots(routines), c.slots) << c.what;
    }
}

/** A processor seen through CPUID and XGETBV, recording what the probe asks. */
struct FakeProcessor {
    // Answered in EAX of leaf 0. The default of 7 makes the leaf holding AVX2 and SHA readable
    // unless a test lowers it.
    uint32_t max_leaf{7};
    uint32_t leaf1_ecx{0};
    uint32_t leaf7_ebx{0};
    // What XGETBV returns: bit 1 stands for SSE state and bit 2 for AVX state enabled by the
    // operating system.
    uint64_t xcr0{0};
    // Kept in the order of the requests, so a test can compare the whole sequence and not just the
    // set.
    std::vector<uint32_t> leaves_read;
    int xgetbv_calls{0};

    Sha256CpuFeatures Probe()
    {
        return ProbeSha256CpuFeatures(
            [this](uint32_t leaf, uint32_t) -> std::array<uint32_t, 4> {
                // Recorded before the range check, so a request above max_leaf leaves a trace too.
                leaves_read.push_back(leaf);
                // What a real processor returns above its highest leaf is undefined; claim everything.
                if (leaf > max_leaf) return {~0u, ~0u, ~0u, ~0u};
                if (leaf == 0) return {max_leaf, 0, 0, 0};
                // The array order is EAX, EBX, ECX, EDX: leaf 1 features go in index 2, leaf 7
                // features in index 1.
                if (leaf == 1) return {0, 0, leaf1_ecx, 0};
                if (leaf == 7) return {0, leaf7_ebx, 0, 0};
                return {0, 0, 0, 0};
            },
            [this] {
                ++xgetbv_calls;
                return xcr0;
            });
    }
};

// Bit positions in ECX of CPUID leaf 1.
constexpr uint32_t kSse41{1u << 19}, kOsxsave{1u << 27}, kAvx{1u << 28};
// Bit positions in EBX of CPUID leaf 7.
constexpr uint32_t kAvx2{1u << 5}, kSha{1u << 29};

// XGETBV is an invalid instruction unless the operating system has set OSXSAVE, so the number of
// calls matters as much as the result.
TEST(Sha256Probe, ReadsXgetbvOnlyWithOsxsaveAndAvx)
{
    struct Case {
        const char* what;
        uint32_t leaf1_ecx;
        uint64_t xcr0;
        bool xgetbv_read;
        bool os_avx_state;
    };
    // Both state bits are required: 0x7 & 6 is 6, but 0x3 & 6 is 2 and 0x5 & 6 is 4. The last two
    // rows supply a good 0x7 that must go unread.
    const Case cases[]{
        {"both set, SSE and AVX state on", kSse41 | kOsxsave | kAvx, 0x7, true, true},
        {"only SSE state on", kSse41 | kOsxsave | kAvx, 0x3, true, false},
        {"only AVX state on", kSse41 | kOsxsave | kAvx, 0x5, true, false},
        {"OSXSAVE clear", kSse41 | kAvx, 0x7, false, false},
        {"AVX clear", kSse41 | kOsxsave, 0x7, false, false},
    };
    for (const Case& c : cases) {
        FakeProcessor cpu;
        cpu.leaf1_ecx = c.leaf1_ecx;
        cpu.leaf7_ebx = kAvx2 | kSha;
        cpu.xcr0 = c.xcr0;
        const Sha256CpuFeatures f{cpu.Probe()};
        EXPECT_EQ(cpu.xgetbv_calls, c.xgetbv_read ? 1 : 0) << c.what;
        EXPECT_EQ(f.os_avx_state, c.os_avx_state) << c.what;
        // The probe reports these bits as found, even with the AVX state off. Weighing them
        // against each other is left to ChooseSha256Routines.
        EXPECT_TRUE(f.sse41 && f.avx2 && f.sha) << c.what;
    }
}

TEST(Sha256Probe, NeverReadsALeafAboveTheHighestOne)
{
    struct Case {
        uint32_t max_leaf;
        std::vector<uint32_t> leaves_read;
        bool sse41;
        bool sha_and_avx2;
    };
    // Highest leaf 0 permits only the query that reports it, 1 and 6 add leaf 1, and 7 adds leaf
    // 7. The 0x16 row shows that a higher limit brings no further reads.
    const Case cases[]{
        {0, {0}, false, false},
        {1, {0, 1}, true, false},
        {6, {0, 1}, true, false}, // the fake would claim SHA and AVX2 at leaf 7
        {7, {0, 1, 7}, true, true},
        {0x16, {0, 1, 7}, true, true},
    };
    for (const Case& c : cases) {
        FakeProcessor cpu;
        cpu.max_leaf = c.max_leaf;
        cpu.leaf1_ecx = kSse41 | kOsxsave | kAvx;
        cpu.leaf7_ebx = kAvx2 | kSha;
        cpu.xcr0 = 0x7;
        const Sha256CpuFeatures f{cpu.Probe()};
        EXPECT_EQ(cpu.leaves_read, c.leaves_read) << "highest leaf " << c.max_leaf;
        EXPECT_EQ(f.sse41, c.sse41) << "highest leaf " << c.max_leaf;
        EXPECT_EQ(f.sha, c.sha_and_avx2) << "highest leaf " << c.max_leaf;
        EXPECT_EQ(f.avx2, c.sha_and_avx2) << "highest leaf " << c.max_leaf;
    }
}

TEST(Sha256SelfTest, DetectsAFaultyRoutineInAnySlot)
{
    Sha256SlotGuard guard;
    // Starts from the portable set and confirms that it passes, so a later failure can come only
    // from the routine planted below.
    Sha256SelectImplementation(0);
    ASSERT_TRUE(SelfTest());

    // A transform that is right for one block only.
    Sha256Transform = [](uint32_t* state, const unsigned char* data, size_t blocks) {
        // Two blocks are processed as one, while one block stays one, so a self-test that fed
        // single blocks only would accept this transform.
        Sha256TransformGeneric(state, data, blocks > 1 ? blocks - 1 : blocks);
    };
    EXPECT_FALSE(SelfTest());
    // Puts the good transform back, or the next failure could not be pinned on the lane routine.
    Sha256Transform = Sha256TransformGeneric;

    // A multi-lane routine whose last lane is wrong.
    Sha256DoubleHash64x4 = [](unsigned char* out, const unsigned char* in) {
        for (int i = 0; i < 4; ++i) Sha256DoubleHash64Generic(out + 32 * i, in + 64 * i);
        // Byte 127 is the last byte of lane 3, whose digest covers bytes 96 to 127. Only a check
        // of every lane in full length notices it.
        out[127] ^= 1;
    };
    EXPECT_FALSE(SelfTest());
}

// A one-way transform and the double hash of the same kind, tested under one name.
struct RoutinePair {
    const char* name;
    Sha256TransformFn transform;
    Sha256DoubleHash64Fn double_hash;
    bool needs_sse41;
};

const std::vector<RoutinePair>& OneWayRoutines()
{
    static const std::vector<RoutinePair> routines{
        {"generic", Sha256TransformGeneric, Sha256DoubleHash64Generic, false},
        {"sse4", Sha256TransformSse4, Sha256DoubleHash64Sse4, true},
    };
    return routines;
}

TEST(Sha256Transform, ManyBlocksFromUnalignedInputEqualOneBlockCalls)
{
    // The extra byte leaves 64 * 17 readable bytes after the start is moved up by one.
    const Bytes storage{Pattern(64 * 17 + 1)};
    const unsigned char* data{storage.data() + 1}; // deliberately misaligned
    for (const RoutinePair& r : OneWayRoutines()) {
        // Uses continue and not GTEST_SKIP, which would end the whole test and drop the remaining
        // rows.
        if (r.needs_sse41 && !HasSse41()) continue;
        std::array<uint32_t, 8> state{1, 2, 3, 4, 5, 6, 7, 8};
        // Zero blocks must leave the state as it was.
        r.transform(state.data(), data, 0);
        EXPECT_EQ(state, (std::array<uint32_t, 8>{1, 2, 3, 4, 5, 6, 7, 8})) << r.name << ": 0 blocks";
        for (size_t n = 1; n <= 17; ++n) {
            uint32_t together[8]{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
            uint32_t one_by_one[8];
            std::memcpy(one_by_one, together, sizeof(together));
            r.transform(together, data, n);
            // The reference is the portable transform, one block per call. It matches only if the
            // routine carries the state from each block to the next and advances by 64 bytes.
            for (size_t i = 0; i < n; ++i) Sha256TransformGeneric(one_by_one, data + 64 * i, 1);
            EXPECT_EQ(std::memcmp(together, one_by_one, sizeof(together)), 0) << r.name << ": " << n << " blocks";
        }
    }
}

TEST(Sha256DoubleHash64, EqualsHashingTwiceAndAllowsInPlace)
{
    Bytes inputs[]{Bytes(64, 0x00), Bytes(64, 0xff), Pattern(64), FromHex("2d711642b726b04401627ca9fbac32f5c8530fb1903cc4db02258717921a4881a1fce4363854ff888cff4b8e7875d600c2682390412a8cf79b37d0b11148b0fa")};
    for (const RoutinePair& r : OneWayRoutines()) {
        if (r.needs_sse41 && !HasSse41()) continue;
        for (const Bytes& in : inputs) {
            const Bytes expected{DoubleSha256(in)};
            Bytes out(32);
            r.double_hash(out.data(), in.data());
            EXPECT_EQ(out, expected) << r.name;
            Bytes buffer{in};
            // The output overlaps the first half of the input, so the routine may not store a
            // digest byte over input it still has to read.
            r.double_hash(buffer.data(), buffer.data());
            EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 32), expected) << r.name << " in place";
            // The second half of the buffer lies outside the 32 output bytes and must keep the
            // input.
            EXPECT_EQ(Bytes(buffer.begin() + 32, buffer.end()), Bytes(in.begin() + 32, in.end())) << r.name;
        }
    }
}

} // namespace
