/*
 * Compares the operation counts, stack figures and witness sizes that a node reports with values
 * worked out by hand. Trees are built through one shared builder for each context, and each figure
 * is read for the satisfaction and, where it applies, the dissatisfaction. The later tests chain
 * small fragments until a total lands exactly on a context limit or one past it. The last one
 * checks the arithmetic by which such figures are combined from children to parent.
 */
#include <script/miniscript.h>
#include <script/miniscript_resources.h>
#include <test/script/miniscript_test_util.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace miniscript;
using namespace miniscript::internal;
using namespace miniscript_test;
using N = Node<uint32_t>;

const TreeBuilder<uint32_t> RESOURCE_WSH{MiniscriptContext::P2WSH};
const TreeBuilder<uint32_t> RESOURCE_TAP{MiniscriptContext::TAPSCRIPT};

TEST(MiniscriptResources, WitnessSizesOfKeyChecks)
{
    // Sizes include a length byte for each element. A P2WSH signature counts 73 and a key 34, so
    // pk_h needs 107, or 35 with an empty signature. In tapscript the two are 66 and 33. The
    // 2-of-3 multi adds an empty dummy element, 2 * 73 + 1 = 147; multi_a has an empty element for
    // the key that does not sign, 2 * 66 + 1 = 133. The empty OptCount for sha256 means that no
    // dissatisfaction is counted.
    const struct {
        std::string name;
        N node;
        uint32_t sat;
        OptCount dsat;
    } cases[] = {
        {"pk_k P2WSH", RESOURCE_WSH.PkK(1), 73, 1},
        {"pk_k tapscript", RESOURCE_TAP.PkK(1), 66, 1},
        {"pk_h P2WSH", RESOURCE_WSH.PkH(1), 107, 35},
        {"pk_h tapscript", RESOURCE_TAP.PkH(1), 99, 34},
        {"multi 2-of-3", RESOURCE_WSH.Multi(Fragment::MULTI, 2, {1, 2, 3}), 147, 3},
        {"multi_a 2-of-3", RESOURCE_TAP.Multi(Fragment::MULTI_A, 2, {1, 2, 3}), 133, 3},
        {"sha256", RESOURCE_WSH.Sha256(1), 33, {}},
        // The branch selector: the element 1 costs 2 bytes, the empty element 1.
        {"or_i first branch", RESOURCE_WSH.Two(Fragment::OR_I, RESOURCE_WSH.Pk(1), RESOURCE_WSH.Leaf(Fragment::CONST_0)), 75, 3},
        {"or_i second branch", RESOURCE_WSH.Two(Fragment::OR_I, RESOURCE_WSH.Leaf(Fragment::CONST_0), RESOURCE_WSH.Pk(1)), 74, 2},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.node.GetWitnessInfo().sat, OptCount{c.sat}) << c.name;
        EXPECT_EQ(c.node.MaxWitnessBytes(), c.sat) << c.name;
        EXPECT_EQ(c.node.GetWitnessInfo().dsat, c.dsat) << c.name;
    }
}

TEST(MiniscriptResources, OpsAndStackOfMultisig)
{
    const N multi = RESOURCE_WSH.Multi(Fragment::MULTI, 2, {1, 2, 3});
    // Pushes do not count as operations, so OP_CHECKMULTISIG is the single static one. Executing
    // it adds one for each of the 3 keys, which gives a maximum of 4.
    EXPECT_EQ(multi.StaticOps(), 1U);
    EXPECT_EQ(multi.MaxOps(), 4U);
    // The first number is how far the stack shrinks from start to end, the second how far its peak
    // lies above the end. Three witness elements become one result, so 2. With k, three keys and n
    // pushed, the peak is 8, which is 7 above the end.
    EXPECT_EQ(multi.GetStackInfo().sat, (StackEffect{2, 7}));
    EXPECT_EQ(multi.GetStackInfo().dsat, (StackEffect{2, 7}));

    const N multi_a = RESOURCE_TAP.Multi(Fragment::MULTI_A, 2, {1, 2, 3});
    // One OP_CHECKSIG, two OP_CHECKSIGADD and the final OP_NUMEQUAL. There is no extra charge per
    // key, so the maximum stays at 4.
    EXPECT_EQ(multi_a.StaticOps(), 4U);
    EXPECT_EQ(multi_a.MaxOps(), 4U);
    EXPECT_EQ(multi_a.GetStackInfo().sat, (StackEffect{2, 3}));
    EXPECT_EQ(multi_a.GetStackInfo().dsat, (StackEffect{2, 3}));

    const N sha = RESOURCE_WSH.Sha256(1);
    EXPECT_EQ(sha.GetStackInfo().sat, (StackEffect{0, 2}));
    EXPECT_EQ(sha.MaxStackElems(), 1U);
    // The preimage, its size and the pushed 32 are on the stack together. The peak is 2 above the
    // end, plus the one result left there.
    EXPECT_EQ(sha.MaxExecStack(), 3U);
    EXPECT_EQ(sha.StaticOps(), 4U);

    // v: turns OP_CHECKSIG into OP_CHECKSIGVERIFY but must append OP_VERIFY after a lock.
    EXPECT_EQ(RESOURCE_WSH.V(RESOURCE_WSH.Pk(1)).StaticOps(), RESOURCE_WSH.Pk(1).StaticOps());
    EXPECT_EQ(RESOURCE_WSH.V(RESOURCE_WSH.Older(1)).StaticOps(), RESOURCE_WSH.Older(1).StaticOps() + 1);
    // A satisfied v: leaves nothing behind.
    EXPECT_EQ(RESOURCE_WSH.V(RESOURCE_WSH.Pk(1)).MaxStackElems(), 1U);
    // The same count by another route: pk has no net shrink plus one result, v:pk shrinks by one
    // and leaves no result.
    EXPECT_EQ(RESOURCE_WSH.Pk(1).MaxStackElems(), 1U);
}

TEST(MiniscriptResources, MissingPathsAreAbsentInEveryRecord)
{
    // 0 can never be satisfied and 1 can never be dissatisfied. The three records must agree on
    // that, otherwise one of them would report a figure for a path that does not exist.
    const N zero = RESOURCE_WSH.Leaf(Fragment::CONST_0);
    EXPECT_FALSE(zero.GetOpsInfo().sat.valid);
    EXPECT_FALSE(zero.GetStackInfo().sat.valid);
    EXPECT_FALSE(zero.GetWitnessInfo().sat.valid);
    EXPECT_TRUE(zero.GetOpsInfo().dsat.valid && zero.GetStackInfo().dsat.valid && zero.GetWitnessInfo().dsat.valid);
    EXPECT_TRUE(zero.IsUnsatisfiable());

    const N one = RESOURCE_WSH.Leaf(Fragment::CONST_1);
    EXPECT_FALSE(one.GetOpsInfo().dsat.valid);
    EXPECT_FALSE(one.GetStackInfo().dsat.valid);
    EXPECT_FALSE(one.GetWitnessInfo().dsat.valid);
    EXPECT_TRUE(one.GetOpsInfo().sat.valid && one.GetStackInfo().sat.valid && one.GetWitnessInfo().sat.valid);

    const N with_dsat = RESOURCE_WSH.Thresh(1, RESOURCE_WSH.Subs(RESOURCE_WSH.Pk(1), RESOURCE_WSH.Wrap(Fragment::S_WRAPPER, RESOURCE_WSH.Pk(2))));
    EXPECT_TRUE(with_dsat.GetOpsInfo().dsat.valid && with_dsat.GetStackInfo().dsat.valid &&
                with_dsat.GetWitnessInfo().dsat.valid);
    // a:older has no dissatisfaction, so neither has any thresh over it.
    const N without = RESOURCE_WSH.Thresh(1, RESOURCE_WSH.Subs(RESOURCE_WSH.Pk(1), RESOURCE_WSH.Wrap(Fragment::A_WRAPPER, RESOURCE_WSH.Older(1))));
    EXPECT_FALSE(without.GetOpsInfo().dsat.valid);
    EXPECT_FALSE(without.GetStackInfo().dsat.valid);
    EXPECT_FALSE(without.GetWitnessInfo().dsat.valid);
    // The satisfaction remains because it can use the lock as the one satisfied argument and
    // dissatisfy pk.
    EXPECT_TRUE(without.GetOpsInfo().sat.valid && without.GetWitnessInfo().sat.valid);
}

/** and_v(v:older(16), ... , last): each v:older adds 2 ops and no stack element. */
N OpsChain(const TreeBuilder<uint32_t>& b, size_t v_olders, N last)
{
    // Wraps from the inside out: the tree built so far becomes the second argument of the next
    // and_v.
    for (size_t i = 0; i < v_olders; ++i) last = b.AndV(b.V(b.Older(16)), std::move(last));
    return last;
}

/** and_v(v:pk, ..., pk) over n keys: n stack elements, and n + 1 at the peak of execution. */
N KeyChain(const TreeBuilder<uint32_t>& b, size_t n)
{
    N node = b.Pk(0);
    // The cast wraps after 255, so long chains repeat keys. That is harmless here, as the figures
    // depend on the number of keys and not on which they are.
    for (size_t i = 1; i < n; ++i) node = b.AndV(b.V(b.Pk(static_cast<unsigned char>(i))), std::move(node));
    return node;
}

TEST(MiniscriptResources, ContextLimits)
{
    // 100 * 2 operations plus 1 for the last older give 201, the P2WSH limit. A 1-of-1 multi in
    // its place costs 1 + 1 and gives 202.
    const N ops_201 = OpsChain(RESOURCE_WSH, 100, RESOURCE_WSH.Older(16));
    const N ops_202 = OpsChain(RESOURCE_WSH, 100, RESOURCE_WSH.Multi(Fragment::MULTI, 1, {1}));
    ASSERT_EQ(ops_201.MaxOps(), 201U);
    ASSERT_EQ(ops_202.MaxOps(), 202U);
    EXPECT_TRUE(ops_201.WithinOpsLimit());
    EXPECT_FALSE(ops_202.WithinOpsLimit());
    EXPECT_FALSE(ops_202.WithinResourceLimits());
    // 300 * 2 + 1 = 601 operations, three times the P2WSH limit, pass because tapscript does not
    // bound them.
    const N tap_ops = OpsChain(RESOURCE_TAP, 300, RESOURCE_TAP.Older(16));
    ASSERT_EQ(tap_ops.MaxOps(), 601U);
    EXPECT_TRUE(tap_ops.WithinOpsLimit());

    // P2WSH bounds the elements of a satisfaction, tapscript the stack during execution.
    const struct {
        N node;
        uint32_t figure;
        bool within;
    } stack_cases[] = {
        {KeyChain(RESOURCE_WSH, 100), 100, true},
        {KeyChain(RESOURCE_WSH, 101), 101, false},
        {KeyChain(RESOURCE_TAP, 999), 1000, true},
        {KeyChain(RESOURCE_TAP, 1000), 1001, false},
    };
    for (const auto& c : stack_cases) {
        // Picks the figure that the context limits. 999 tapscript keys peak at 1000, since the
        // first key is pushed on top of 999 signatures; one more key breaks the limit.
        const bool tap = IsTapscript(c.node.Context());
        ASSERT_EQ(tap ? c.node.MaxExecStack() : c.node.MaxStackElems(), c.figure);
        EXPECT_EQ(c.node.WithinStackLimit(), c.within) << c.figure;
    }
    EXPECT_TRUE(KeyChain(RESOURCE_TAP, 101).WithinStackLimit());

    // Without a satisfaction there is nothing to bound.
    for (const auto* b : {&RESOURCE_WSH, &RESOURCE_TAP}) {
        // The operations and the 1000 keys would break the P2WSH limits, but v:0 leaves no way to
        // satisfy the chain. The maxima are then empty and the limit checks pass.
        const N unsatisfiable = OpsChain(*b, 300, b->AndV(b->V(b->Leaf(Fragment::CONST_0)), KeyChain(*b, 1000)));
        EXPECT_FALSE(unsatisfiable.MaxOps());
        EXPECT_FALSE(unsatisfiable.MaxStackElems());
        EXPECT_FALSE(unsatisfiable.MaxExecStack());
        EXPECT_TRUE(unsatisfiable.WithinOpsLimit());
        EXPECT_TRUE(unsatisfiable.WithinStackLimit());
    }
}

TEST(MiniscriptResources, OptCountAndStackEffectAlgebra)
{
    // Absence spreads through a sum, since a sequence needs both parts, but it gives way in a
    // choice, where the other side is enough.
    const OptCount absent;
    EXPECT_FALSE((absent + OptCount{3}).valid);
    EXPECT_FALSE((OptCount{3} + absent).valid);
    EXPECT_EQ(OptCount{3} + OptCount{4}, OptCount{7});

    EXPECT_FALSE(MaxIntEither(absent, absent).valid);
    EXPECT_EQ(MaxIntEither(absent, OptCount{7}), OptCount{7});
    EXPECT_EQ(MaxIntEither(OptCount{7}, absent), OptCount{7});
    // 2147483648 is 2^31 and would turn negative as a signed 32-bit number, so the comparison has
    // to be unsigned in both operand orders.
    EXPECT_EQ(MaxIntEither(OptCount{2147483648U}, OptCount{5}), OptCount{2147483648U});
    EXPECT_EQ(MaxIntEither(OptCount{5}, OptCount{2147483648U}), OptCount{2147483648U});

    const StackEffect invalid;
    EXPECT_FALSE((invalid + STACK_PUSH).valid);
    EXPECT_EQ(invalid | STACK_POP, STACK_POP);
    // push ; pop2: the pushed element and one below it are consumed.
    EXPECT_EQ(STACK_PUSH + STACK_POP2, (StackEffect{1, 2}));
    // A sequence adds the net changes, -1 + 2 = 1, while a choice takes the larger value of each
    // field, which here is 2 for both.
    EXPECT_EQ(STACK_PUSH | STACK_POP2, (StackEffect{2, 2}));
}

} // namespace
