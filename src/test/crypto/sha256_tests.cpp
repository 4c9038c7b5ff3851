#include <crypto/sha256.h>
#include <crypto/sha256_routines.h>

#include <test/crypto/hash_test_util.h>

#include <gtest/gtest.h>

#include <array>
#include <cstring>

namespace {

struct Sha256Hasher {
    using Hasher = CSHA256;
    static constexpr size_t BLOCK{64};
    static void Write(CSHA256& h, std::span<const unsigned char> s) { h.Write(s.data(), s.size()); }
    static Bytes Finalize(CSHA256& h)
    {
        Bytes out(CSHA256::OUTPUT_SIZE);
        h.Finalize(out.data());
        return out;
    }
};

const std::vector<KnownDigest>& Sha256Digests()
{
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

Bytes DoubleSha256(std::span<const unsigned char> in)
{
    Bytes first(32), second(32);
    CSHA256().Write(in.data(), in.size()).Finalize(first.data());
    CSHA256().Write(first.data(), first.size()).Finalize(second.data());
    return second;
}

bool HasSse41() { return __builtin_cpu_supports("sse4.1"); }

/** Puts back whatever routines were installed before the test. */
class Sha256SlotGuard
{
public:
    ~Sha256SlotGuard()
    {
        Sha256Transform = m_transform;
        Sha256DoubleHash64 = m_double_hash;
        Sha256DoubleHash64x2 = m_x2;
        Sha256DoubleHash64x4 = m_x4;
        Sha256DoubleHash64x8 = m_x8;
    }

private:
    Sha256TransformFn m_transform{Sha256Transform};
    Sha256DoubleHash64Fn m_double_hash{Sha256DoubleHash64};
    Sha256DoubleHash64Fn m_x2{Sha256DoubleHash64x2};
    Sha256DoubleHash64Fn m_x4{Sha256DoubleHash64x4};
    Sha256DoubleHash64Fn m_x8{Sha256DoubleHash64x8};
};

/** Runs each test under one selection (0: portable only, 1: SSE4), then restores the slots. */
class Sha256UnderSelection : public ::testing::TestWithParam<unsigned>
{
protected:
    void SetUp() override
    {
        if (GetParam() == 1 && !HasSse41()) GTEST_SKIP() << "processor lacks SSE4.1";
        m_text = Sha256SelectImplementation(GetParam());
    }

    Sha256SlotGuard m_guard;
    std::string m_text;
};

INSTANTIATE_TEST_SUITE_P(Selections, Sha256UnderSelection, ::testing::Values(0u, 1u),
                         [](const auto& param_info) { return param_info.param == 0 ? "Standard" : "Sse4"; });

TEST_P(Sha256UnderSelection, InstallsTheChosenRoutines)
{
    if (GetParam() == 0) {
        EXPECT_EQ(m_text, "standard");
        EXPECT_EQ(Sha256Transform, &Sha256TransformGeneric);
        EXPECT_EQ(Sha256DoubleHash64, &Sha256DoubleHash64Generic);
    } else {
        EXPECT_EQ(m_text, "sse4(1way)");
        EXPECT_EQ(Sha256Transform, &Sha256TransformSse4);
        EXPECT_EQ(Sha256DoubleHash64, &Sha256DoubleHash64Sse4);
    }
    EXPECT_EQ(Sha256DoubleHash64x2, nullptr);
    EXPECT_EQ(Sha256DoubleHash64x4, nullptr);
    EXPECT_EQ(Sha256DoubleHash64x8, nullptr);
    EXPECT_TRUE(SelfTest());
}

TEST_P(Sha256UnderSelection, PublishedDigestsUnderEverySplit)
{
    ExpectDigestsUnderEverySplit<Sha256Hasher>(Sha256Digests());
}

TEST_P(Sha256UnderSelection, DoubleSha256Blocks64MatchesPerBlockHashInPlace)
{
    for (size_t blocks = 0; blocks <= 17; ++blocks) {
        const Bytes in{Pattern(64 * blocks)};
        Bytes expected;
        for (size_t i = 0; i < blocks; ++i) {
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
        DoubleSha256Blocks64(in_place.data(), in_place.data(), blocks);
        EXPECT_EQ(Bytes(in_place.begin(), in_place.begin() + 32 * blocks), expected) << blocks << " blocks in place";
    }
}

TEST(Sha256Select, LaterCallWithZeroEmptiesTheChoice)
{
    if (!HasSse41()) GTEST_SKIP() << "processor lacks SSE4.1";
    Sha256SlotGuard guard;
    EXPECT_EQ(Sha256SelectImplementation(1), "sse4(1way)");
    EXPECT_EQ(Sha256SelectImplementation(0), "standard");
    EXPECT_EQ(Sha256Transform, &Sha256TransformGeneric);
    EXPECT_EQ(Sha256DoubleHash64, &Sha256DoubleHash64Generic);
}

TEST(Sha256Select, SseFourOneGatesEveryProcessorSpecificChoice)
{
    struct Case {
        bool sse41;
        unsigned allow;
        const char* text;
    };
    const Case cases[]{
        {false, 7, "standard"},
        {true, 0, "standard"},
        {true, 6, "standard"}, // bits 2 and 4 mean nothing without bit 1
        {true, 1, "sse4(1way)"},
        {true, 7, "sse4(1way)"},
    };
    for (const Case& c : cases) {
        Sha256CpuFeatures cpu;
        cpu.sse41 = c.sse41;
        cpu.osxsave = cpu.avx = true;
        const Sha256Routines routines{ChooseSha256Routines(cpu, c.allow)};
        EXPECT_EQ(routines.text, c.text) << "sse41 " << c.sse41 << ", allow " << c.allow;
        EXPECT_EQ(routines.transform == &Sha256TransformGeneric, routines.text == "standard");
    }
}

TEST(Sha256SelfTest, DetectsAFaultyRoutineInAnySlot)
{
    Sha256SlotGuard guard;
    Sha256SelectImplementation(0);
    ASSERT_TRUE(SelfTest());

    // A transform that is right for one block only.
    Sha256Transform = [](uint32_t* state, const unsigned char* data, size_t blocks) {
        Sha256TransformGeneric(state, data, blocks > 1 ? blocks - 1 : blocks);
    };
    EXPECT_FALSE(SelfTest());
    Sha256Transform = Sha256TransformGeneric;

    // A multi-lane routine whose last lane is wrong.
    Sha256DoubleHash64x4 = [](unsigned char* out, const unsigned char* in) {
        for (int i = 0; i < 4; ++i) Sha256DoubleHash64Generic(out + 32 * i, in + 64 * i);
        out[127] ^= 1;
    };
    EXPECT_FALSE(SelfTest());
}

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
    const Bytes storage{Pattern(64 * 17 + 1)};
    const unsigned char* data{storage.data() + 1}; // deliberately misaligned
    for (const RoutinePair& r : OneWayRoutines()) {
        if (r.needs_sse41 && !HasSse41()) continue;
        std::array<uint32_t, 8> state{1, 2, 3, 4, 5, 6, 7, 8};
        r.transform(state.data(), data, 0);
        EXPECT_EQ(state, (std::array<uint32_t, 8>{1, 2, 3, 4, 5, 6, 7, 8})) << r.name << ": 0 blocks";
        for (size_t n = 1; n <= 17; ++n) {
            uint32_t together[8]{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
            uint32_t one_by_one[8];
            std::memcpy(one_by_one, together, sizeof(together));
            r.transform(together, data, n);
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
            r.double_hash(buffer.data(), buffer.data());
            EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 32), expected) << r.name << " in place";
            EXPECT_EQ(Bytes(buffer.begin() + 32, buffer.end()), Bytes(in.begin() + 32, in.end())) << r.name;
        }
    }
}

} // namespace
