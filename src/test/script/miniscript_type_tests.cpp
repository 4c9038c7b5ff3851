/*
 * Checks what miniscript nodes compute about themselves, without running a script: type, timelock
 * mixing and script size. The tests build trees through one constant builder per context and then
 * query the finished node. Two kinds of refusal are kept apart: bad counts, data sizes or
 * arguments throw NonFatalCheckError during construction, while ill-typed children still give a
 * node, with the empty type. A script over the size limit is a third case, which keeps its type
 * but is not well typed.
 */
#include <script/miniscript.h>
#include <script/miniscript_type.h>
#include <test/script/miniscript_test_util.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace miniscript;
using namespace miniscript_test;
using N = Node<uint32_t>;

const TreeBuilder<uint32_t> TYPED_WSH{MiniscriptContext::P2WSH};
const TreeBuilder<uint32_t> TYPED_TAP{MiniscriptContext::TAPSCRIPT};

// Ids count up from 0 and wrap after 255, so KeyIds(999) holds repeats. That does not matter to
// the callers, which look at counts, types and sizes.
std::vector<unsigned char> KeyIds(size_t count)
{
    std::vector<unsigned char> ids;
    for (size_t i = 0; i < count; ++i) ids.push_back(static_cast<unsigned char>(i));
    return ids;
}

TEST(MiniscriptConstruction, BadCountsRaiseNonFatalCheckError)
{
    // Each build is a function so that the throw happens inside EXPECT_THROW and not while the
    // table is filled. Several cases sit one past a limit, such as 21 keys for multi, where 20
    // still pass.
    const struct {
        std::string name;
        std::function<void()> build;
    } cases[] = {
        {"sha256 with 20 data bytes", [] { N(MiniscriptContext::P2WSH, Fragment::SHA256, Bytes(20, 1)); }},
        {"sha256 with k", [] { N(MiniscriptContext::P2WSH, Fragment::SHA256, Bytes(32, 1), 1); }},
        {"older 0", [] { TYPED_WSH.Older(0); }},
        {"older 2^31", [] { TYPED_WSH.Older(0x80000000U); }},
        {"thresh k 0", [] { TYPED_WSH.Thresh(0, TYPED_WSH.Subs(TYPED_WSH.Pk(1), TYPED_WSH.Wrap(Fragment::S_WRAPPER, TYPED_WSH.Pk(2)))); }},
        // k above the child count: refused before the threshold tables are read.
        {"thresh k 3 of 2", [] { TYPED_WSH.Thresh(3, TYPED_WSH.Subs(TYPED_WSH.Pk(1), TYPED_WSH.Wrap(Fragment::S_WRAPPER, TYPED_WSH.Pk(2)))); }},
        {"multi with 21 keys", [] { TYPED_WSH.Multi(Fragment::MULTI, 1, KeyIds(21)); }},
        {"multi in tapscript", [] { TYPED_TAP.Multi(Fragment::MULTI, 1, KeyIds(3)); }},
        {"multi_a with 1000 keys", [] { TYPED_TAP.Multi(Fragment::MULTI_A, 1, KeyIds(1000)); }},
        {"multi_a in P2WSH", [] { TYPED_WSH.Multi(Fragment::MULTI_A, 1, KeyIds(3)); }},
        {"and_v with one child", [] { N(MiniscriptContext::P2WSH, Fragment::AND_V, TYPED_WSH.Subs(TYPED_WSH.V(TYPED_WSH.Pk(1)))); }},
        {"pk_k with two keys", [] { N(MiniscriptContext::P2WSH, Fragment::PK_K, std::vector<uint32_t>{1, 2}); }},
    };
    for (const auto& c : cases) {
        EXPECT_THROW(c.build(), NonFatalCheckError) << c.name;
    }
}

TEST(MiniscriptConstruction, LimitsAndIllTypedChildrenStillConstruct)
{
    EXPECT_TRUE(TYPED_TAP.Multi(Fragment::MULTI_A, 999, KeyIds(999)).IsWellTyped());
    EXPECT_TRUE(TYPED_WSH.Multi(Fragment::MULTI, 20, KeyIds(20)).IsWellTyped());
    const N two_of_two = TYPED_WSH.Thresh(2, TYPED_WSH.Subs(TYPED_WSH.Pk(1), TYPED_WSH.Wrap(Fragment::S_WRAPPER, TYPED_WSH.Pk(2))));
    EXPECT_TRUE(two_of_two.IsWellTyped());

    // The first child of and_v must be of type V; anything else is an invalid expression, not an error.
    const N bad = TYPED_WSH.AndV(TYPED_WSH.Pk(1), TYPED_WSH.Pk(2));
    EXPECT_EQ(bad.NodeType(), Type{});
    EXPECT_FALSE(bad.IsWellTyped());
}

TEST(MiniscriptType, FragmentRules)
{
    // a << b holds when a has every property in b; further ones are allowed, unlike in the exact
    // comparison below.
    const auto has = [](const N& node, Type t) { return node.NodeType() << t; };

    EXPECT_EQ(TYPED_WSH.Pk(1).NodeType(), "Bonduems"_mst | no_mix);

    // d: gains u only in tapscript, where consensus demands a minimal OP_IF argument, so the value
    // left is exactly 1. In P2WSH that is mere policy, which the type cannot count on.
    const N d_wsh = TYPED_WSH.Wrap(Fragment::D_WRAPPER, TYPED_WSH.V(TYPED_WSH.Older(1)));
    const N d_tap = TYPED_TAP.Wrap(Fragment::D_WRAPPER, TYPED_TAP.V(TYPED_TAP.Older(1)));
    EXPECT_TRUE(has(d_wsh, "Bond"_mst));
    EXPECT_FALSE(has(d_wsh, "u"_mst));
    EXPECT_TRUE(has(d_tap, "Bondu"_mst));

    const N and_v = TYPED_WSH.AndV(TYPED_WSH.V(TYPED_WSH.Pk(1)), TYPED_WSH.Pk(2));
    EXPECT_TRUE(and_v.IsWellTyped());
    EXPECT_FALSE(has(and_v, "d"_mst));

    // or_d(X,Y) takes e from Y alone: sha256 lacks e, pk has it.
    EXPECT_TRUE(has(TYPED_WSH.Two(Fragment::OR_D, TYPED_WSH.Sha256(1), TYPED_WSH.Pk(1)), "Be"_mst));
    EXPECT_FALSE(has(TYPED_WSH.Two(Fragment::OR_D, TYPED_WSH.Pk(1), TYPED_WSH.Older(1)), "e"_mst));

    // The first child of thresh must be a B, but pk_k is a K. Later children must be W, which a
    // bare pk is not.
    EXPECT_EQ(TYPED_WSH.Thresh(1, TYPED_WSH.Subs(TYPED_WSH.PkK(1), TYPED_WSH.Wrap(Fragment::S_WRAPPER, TYPED_WSH.Pk(2)))).NodeType(), Type{});
    EXPECT_EQ(TYPED_WSH.Thresh(1, TYPED_WSH.Subs(TYPED_WSH.Pk(1), TYPED_WSH.Pk(2))).NodeType(), Type{});

    // Bit 22 (0x400000) turns a relative lock into time, so 0x3fffff is the largest plain height.
    // Absolute locks count as time from 500000000 on.
    EXPECT_TRUE(has(TYPED_WSH.Older(0x400001), rel_time));
    EXPECT_FALSE(has(TYPED_WSH.Older(0x400001), rel_height));
    EXPECT_TRUE(has(TYPED_WSH.Older(0x3fffff), rel_height));
    EXPECT_TRUE(has(TYPED_WSH.After(499999999), abs_height));
    EXPECT_TRUE(has(TYPED_WSH.After(500000000), abs_time));
    EXPECT_FALSE(has(TYPED_WSH.After(500000000), abs_height));
}

// d:v:older is B, d and u in tapscript, so it can stand as a thresh or andor child with a lock.
N LockedBdu(uint32_t older) { return TYPED_TAP.Wrap(Fragment::D_WRAPPER, TYPED_TAP.V(TYPED_TAP.Older(older))); }

TEST(MiniscriptType, TimelockMixing)
{
    // One child locks by time, the other by height. With k = 2 a spend must meet both, which a
    // single nSequence cannot; with k = 1 either child is enough.
    const auto thresh_over_mixed = [](uint32_t k) {
        return TYPED_TAP.Thresh(k, TYPED_TAP.Subs(LockedBdu(0x400001), TYPED_TAP.Wrap(Fragment::A_WRAPPER, LockedBdu(1))));
    };
    const N two = thresh_over_mixed(2);
    const N one = thresh_over_mixed(1);
    ASSERT_TRUE(two.IsWellTyped());
    ASSERT_TRUE(one.IsWellTyped());
    EXPECT_TRUE(two.NodeType() << (rel_time | rel_height));
    EXPECT_FALSE(two.NoTimelockMix());
    EXPECT_TRUE(one.NoTimelockMix());

    // Z runs only when X is dissatisfied: mixing X with Z is fine, with Y it is not.
    const N x_mixes_z = TYPED_TAP.Andor(LockedBdu(0x400001), TYPED_TAP.Older(0x400002), TYPED_TAP.Older(2));
    const N x_mixes_y = TYPED_TAP.Andor(LockedBdu(0x400001), TYPED_TAP.Older(2), TYPED_TAP.Older(0x400002));
    ASSERT_TRUE(x_mixes_z.IsWellTyped());
    ASSERT_TRUE(x_mixes_y.IsWellTyped());
    EXPECT_TRUE(x_mixes_z.NoTimelockMix());
    EXPECT_FALSE(x_mixes_y.NoTimelockMix());

    // Two absolute locks compete for the one nLockTime, so a height and a time clash. An absolute
    // height and a relative time use different fields and can be met together.
    EXPECT_FALSE(TYPED_WSH.AndV(TYPED_WSH.V(TYPED_WSH.After(1)), TYPED_WSH.After(500000000)).NoTimelockMix());
    EXPECT_TRUE(TYPED_WSH.AndV(TYPED_WSH.V(TYPED_WSH.After(1)), TYPED_WSH.Older(0x400001)).NoTimelockMix());
}

TEST(MiniscriptType, SanitizeType)
{
    // A type without any of B, V, K or W becomes the empty type; contradictory properties throw
    // instead.
    EXPECT_EQ(miniscript::internal::SanitizeType("zm"_mst | expensive), Type{});
    EXPECT_EQ(miniscript::internal::SanitizeType("Bzm"_mst), "Bzm"_mst);
    EXPECT_THROW(miniscript::internal::SanitizeType("BV"_mst), NonFatalCheckError);
    EXPECT_THROW(miniscript::internal::SanitizeType("Bzom"_mst), NonFatalCheckError); // z excludes o
    EXPECT_THROW(miniscript::internal::SanitizeType("Bz"_mst), NonFatalCheckError);   // z implies m
    EXPECT_THROW(miniscript::internal::SanitizeType("Kus"_mst | "d"_mst | "f"_mst), NonFatalCheckError);
}

TEST(MiniscriptScriptSize, FragmentLengths)
{
    // Numbers up to 16 are one opcode. Larger ones take a length byte and a script number whose
    // top bit is the sign, so 128 needs two data bytes: 1 + 2 + 1 opcode = 4.
    EXPECT_EQ(TYPED_WSH.Older(16).ScriptSize(), 2U);
    EXPECT_EQ(TYPED_WSH.Older(17).ScriptSize(), 3U);
    EXPECT_EQ(TYPED_WSH.Older(128).ScriptSize(), 4U);
    EXPECT_EQ(TYPED_WSH.Older(2147483647).ScriptSize(), 6U);
    EXPECT_EQ(TYPED_WSH.After(32768).ScriptSize(), 5U);

    // n = 17 no longer fits OP_1..OP_16: its push takes 2 bytes.
    EXPECT_EQ(TYPED_WSH.Multi(Fragment::MULTI, 1, KeyIds(16)).ScriptSize(), 3 + 16 * 34U);
    EXPECT_EQ(TYPED_WSH.Multi(Fragment::MULTI, 1, KeyIds(17)).ScriptSize(), 4 + 17 * 34U);
    EXPECT_EQ(TYPED_TAP.Multi(Fragment::MULTI_A, 2, KeyIds(3)).ScriptSize(), 3 * 34 + 2U);

    EXPECT_EQ(TYPED_WSH.PkK(1).ScriptSize(), 34U);
    EXPECT_EQ(TYPED_TAP.PkK(1).ScriptSize(), 33U);
    EXPECT_EQ(TYPED_WSH.PkH(1).ScriptSize(), 24U);
    // The size check takes 4 bytes, the hash opcode 1, the digest push 33 and OP_EQUAL 1. A
    // 20-byte digest saves 12, hence 27.
    EXPECT_EQ(TYPED_WSH.Sha256(1).ScriptSize(), 39U);
    EXPECT_EQ(TYPED_WSH.Hash(Fragment::HASH160, 1).ScriptSize(), 27U);

    // v: appends OP_VERIFY only when the child's last opcode has no VERIFY form.
    EXPECT_EQ(TYPED_WSH.V(TYPED_WSH.Older(16)).ScriptSize(), TYPED_WSH.Older(16).ScriptSize() + 1);
    EXPECT_EQ(TYPED_WSH.V(TYPED_WSH.Pk(1)).ScriptSize(), TYPED_WSH.Pk(1).ScriptSize());
    // s: adds OP_SWAP to the 35 bytes of pk; the rest is OP_ADD, OP_EQUAL and one byte for k.
    EXPECT_EQ(TYPED_WSH.Thresh(2, TYPED_WSH.Subs(TYPED_WSH.Pk(1), TYPED_WSH.Wrap(Fragment::S_WRAPPER, TYPED_WSH.Pk(2)))).ScriptSize(),
              35 + 36 + 2 + 1U);
}

/** A B-type chain and_v(v:pk, ..., v:older(16), ..., older(n)) of exactly target script bytes. */
N ChainOfSize(const TreeBuilder<uint32_t>& b, size_t target)
{
    // Large v:pk blocks come first, then 3-byte pieces, then a last older that makes the remainder
    // divisible by 3. For 3600 in P2WSH, vpk is 35: 3590 / 35 = 102 blocks, rest 30, last 3,
    // v_olders 9, and 3570 + 27 + 3 = 3600. The subtraction is unsigned, so target must be at
    // least 10.
    const size_t vpk = b.V(b.Pk(1)).ScriptSize();
    const size_t blocks = (target - 10) / vpk;
    const size_t rest = target - blocks * vpk; // 10 .. 10 + vpk - 1
    const size_t last = 2 + (rest - 2) % 3;    // older(16), older(17) or older(128): 2, 3 or 4 bytes
    const size_t v_olders = (rest - last) / 3;  // v:older(16) takes 3
    N node = b.Older(last == 2 ? 16 : last == 3 ? 17 : 128);
    // The chain grows leftwards, with the node so far as second child, which keeps it a B. and_v
    // adds no opcode, so the sizes simply add up.
    for (size_t i = 0; i < v_olders; ++i) node = N{b.ctx, Fragment::AND_V, b.Subs(b.V(b.Older(16)), std::move(node))};
    for (size_t i = 0; i < blocks; ++i) {
        node = N{b.ctx, Fragment::AND_V, b.Subs(b.V(b.Pk(static_cast<unsigned char>(i))), std::move(node))};
    }
    return node;
}

TEST(MiniscriptScriptSize, ContextBoundsOnWellTyped)
{
    const struct {
        const TreeBuilder<uint32_t>& builder;
        size_t bound;
    } cases[] = {{TYPED_WSH, 3600}, {TYPED_TAP, 329482}};
    for (const auto& c : cases) {
        EXPECT_EQ(MaxScriptBytes(c.builder.ctx), c.bound);
        const N at = ChainOfSize(c.builder, c.bound);
        const N above = ChainOfSize(c.builder, c.bound + 1);
        ASSERT_EQ(at.ScriptSize(), c.bound);
        ASSERT_EQ(above.ScriptSize(), c.bound + 1);
        EXPECT_TRUE(at.IsWellTypedTopLevel()) << c.bound;
        EXPECT_FALSE(above.IsWellTyped()) << c.bound;
        // The type survives, which shows that size alone made IsWellTyped false.
        EXPECT_NE(above.NodeType(), Type{});
    }
}

} // namespace
