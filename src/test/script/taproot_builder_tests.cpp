/*
 * Builds taproot script trees from lists of leaf depths and checks the root, output key and
 * control blocks that result, then rebuilds trees from that spend data. Leaves are added in
 * depth-first order, the builder is finished with an internal key once complete, and only then is
 * its spend info read. Reconstruction goes the other way, from control blocks and an output key
 * back to a leaf list, and is checked by feeding that list to a new builder and comparing roots.
 */
#include <key.h>
#include <script/interpreter.h>
#include <script/taproot_builder.h>
#include <test/script/signing_test_util.h>
#include <test/script/small_stack_thread.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;
constexpr int TAPSCRIPT{TAPROOT_LEAF_TAPSCRIPT};

// Created on the first call and shared afterwards, so trees built without an explicit key can be
// compared by output key as well as by root.
const XOnlyPubKey& InternalKey()
{
    static const XOnlyPubKey key{FixedKey(0x07).GetPubKey()};
    return key;
}

Bytes Leaf(unsigned char n) { return Bytes{0x01, n}; } // a one-byte push: every leaf distinct

uint256 LeafHash(const Bytes& script) { return TapLeafHash(TAPSCRIPT, script); }

// Adds one leaf per depth, where the leaf's script carries its position in the list. A builder
// that is not complete comes back unfinished, so callers can inspect it or add more leaves, but
// must not ask it for spend info.
TaprootBuilder Build(const std::vector<int>& depths, const XOnlyPubKey& key = InternalKey())
{
    TaprootBuilder builder;
    for (size_t i = 0; i < depths.size(); ++i) builder.AddLeaf(depths[i], Leaf(static_cast<unsigned char>(i)), TAPSCRIPT);
    if (builder.IsComplete()) builder.FinishWithInternalKey(key);
    return builder;
}

/** The merkle root a leaf list gives when fed to a new builder. */
uint256 RootOf(const TaprootLeafList& leaves)
{
    TaprootBuilder builder;
    // A leaf list holds depth, script, version, whereas GetLeafTuples gives depth, version,
    // script. Mind the order when moving values between the two.
    for (const auto& [depth, script, version] : leaves) builder.AddLeaf(depth, script, version);
    EXPECT_TRUE(builder.IsComplete());
    builder.FinishWithInternalKey(InternalKey());
    return builder.MakeSpendInfo().merkle_root;
}

} // namespace

TEST(TaprootBuilder, ValidDepthsFollowsDepthFirstTreeShape)
{
    // A list is valid when its leaves, read depth first, close exactly one tree. {1, 2, 2} works
    // because the two leaves at depth 2 join into the missing sibling at depth 1. {2, 1, 2} fails
    // because a depth 1 leaf arrives while a depth 2 leaf still waits for its sibling, and {1, 1,
    // 1} because the first two leaves already form the root.
    const std::vector<std::pair<std::vector<int>, bool>> cases{
        {{}, true}, {{0}, true}, {{1, 1}, true}, {{1, 2, 2}, true}, {{2, 2, 1}, true},
        {{1}, false}, {{1, 1, 1}, false}, {{1, 1, 1, 1}, false}, {{2, 1, 2}, false}, {{129}, false}, {{-1}, false}, {{0, 0}, false},
    };
    // AddLeaf stops the program on a depth such as 129, so only lists within 0 to 128 reach the
    // builder. The empty list does too, and counts as complete.
    for (const auto& [depths, valid] : cases) {
        EXPECT_EQ(TaprootBuilder::ValidDepths(depths), valid) << ::testing::PrintToString(depths);
        // The builder itself agrees wherever the depths are in range.
        if (std::all_of(depths.begin(), depths.end(), [](int d) { return d >= 0 && d <= 128; })) {
            EXPECT_EQ(Build(depths).IsComplete(), valid) << ::testing::PrintToString(depths);
        }
    }
}

TEST(TaprootBuilder, KeyOnlyBuilderHasNoScriptsAndAnUntweakedRoot)
{
    TaprootBuilder builder;
    ASSERT_TRUE(builder.IsComplete());
    EXPECT_FALSE(builder.HasScripts());
    builder.FinishWithInternalKey(InternalKey());
    const TaprootSpendInfo info{builder.MakeSpendInfo()};
    EXPECT_TRUE(info.merkle_root.IsNull());
    EXPECT_TRUE(info.scripts.empty());
    EXPECT_EQ(info.internal_key, InternalKey());
    // The output key is still tweaked; the null pointer says that there is no script tree to
    // commit to.
    EXPECT_EQ(XOnlyPubKey{builder.GetOutputKey()}, InternalKey().CreateTapTweak(nullptr)->first);
    EXPECT_TRUE(builder.GetLeafTuples().empty());
}

TEST(TaprootBuilder, SingleLeafIsTheRootWithAShortControlBlock)
{
    const TaprootBuilder builder{Build({0})};
    EXPECT_TRUE(builder.HasScripts());
    const TaprootSpendInfo info{builder.MakeSpendInfo()};
    EXPECT_EQ(info.merkle_root, LeafHash(Leaf(0)));
    const auto& blocks{info.scripts.at({Leaf(0), TAPSCRIPT})};
    ASSERT_EQ(blocks.size(), 1U);
    // One byte for leaf version and parity plus the 32-byte internal key. A leaf at depth 0 has no
    // siblings, so no merkle path follows.
    EXPECT_EQ(blocks.begin()->size(), 33U);
    EXPECT_TRUE(std::equal(InternalKey().begin(), InternalKey().end(), blocks.begin()->begin() + 1));
}

TEST(TaprootBuilder, TwoLeavesListTheSecondFirstAndHoldEachOthersHash)
{
    const TaprootBuilder builder{Build({1, 1})};
    const auto tuples{builder.GetLeafTuples()};
    ASSERT_EQ(tuples.size(), 2U);
    EXPECT_EQ(tuples[0], TaprootBuilder::LeafTuple(1, TAPSCRIPT, Leaf(1)));
    EXPECT_EQ(tuples[1], TaprootBuilder::LeafTuple(1, TAPSCRIPT, Leaf(0)));
    const TaprootSpendInfo info{builder.MakeSpendInfo()};
    for (unsigned char i : {0, 1}) {
        const Bytes& block{*info.scripts.at({Leaf(i), TAPSCRIPT}).begin()};
        // The 33-byte base is followed by one 32-byte hash for each level, here the sibling leaf's
        // hash starting at offset 33.
        ASSERT_EQ(block.size(), 65U);
        const uint256 other{LeafHash(Leaf(1 - i))};
        EXPECT_TRUE(std::equal(other.begin(), other.end(), block.begin() + 33));
        // Hashing the leaf together with the path in its own control block must lead back to the
        // root.
        EXPECT_EQ(ControlBlockMerkleRoot(block, LeafHash(Leaf(i))), info.merkle_root);
    }
}

TEST(TaprootBuilder, LeafTuplesRebuildTheSameRoot)
{
    const TaprootBuilder builder{Build({1, 2, 2})};
    const auto tuples{builder.GetLeafTuples()};
    // The tuples come out as the mirror image of the order in which the leaves were added. Depths
    // 2, 2, 1 are again a valid depth-first list, and the root is the same because a branch sorts
    // its two child hashes before hashing them.
    const std::vector<TaprootBuilder::LeafTuple> expected{{2, TAPSCRIPT, Leaf(2)}, {2, TAPSCRIPT, Leaf(1)}, {1, TAPSCRIPT, Leaf(0)}};
    EXPECT_EQ(tuples, expected);
    TaprootBuilder rebuilt;
    for (const auto& [depth, version, script] : tuples) rebuilt.AddLeaf(depth, script, version);
    rebuilt.FinishWithInternalKey(InternalKey());
    EXPECT_EQ(rebuilt.MakeSpendInfo().merkle_root, builder.MakeSpendInfo().merkle_root);
    EXPECT_EQ(rebuilt.GetOutputKey(), builder.GetOutputKey());
}

TEST(TaprootBuilder, OutOfOrderDepthsInvalidateForGood)
{
    TaprootBuilder builder;
    builder.AddLeaf(2, Leaf(0), TAPSCRIPT);
    EXPECT_TRUE(builder.IsValid());
    // The leaf at depth 2 still waits for its sibling, so moving up to depth 1 leaves a gap that
    // later leaves cannot fill. The calls that follow must not bring the builder back.
    builder.AddLeaf(1, Leaf(1), TAPSCRIPT);
    EXPECT_FALSE(builder.IsValid());
    builder.AddLeaf(2, Leaf(2), TAPSCRIPT).AddLeaf(0, Leaf(3), TAPSCRIPT).AddHiddenBranch(1, uint256{});
    EXPECT_FALSE(builder.IsValid());
    EXPECT_FALSE(builder.IsComplete());

    // Two leaves have already formed the root and the third waits at level 1, so the builder is
    // valid but incomplete. Build therefore left it unfinished, and another leaf can be added.
    TaprootBuilder three{Build({1, 1, 1})};
    EXPECT_TRUE(three.IsValid());
    EXPECT_FALSE(three.IsComplete());
    three.AddLeaf(1, Leaf(9), TAPSCRIPT); // would meet the root at level 0
    EXPECT_FALSE(three.IsValid());
}

TEST(TaprootBuilder, UntrackedLeafCountsInTheRootOnly)
{
    TaprootBuilder tracked;
    // The untracked leaf is hashed into the tree but gets no script entry and no leaf tuple, so
    // the tuples of such a builder do not describe the whole tree.
    tracked.AddLeaf(1, Leaf(0), TAPSCRIPT).AddLeaf(1, Leaf(1), TAPSCRIPT, /*track=*/false).FinishWithInternalKey(InternalKey());
    const TaprootSpendInfo info{tracked.MakeSpendInfo()};
    EXPECT_EQ(info.merkle_root, Build({1, 1}).MakeSpendInfo().merkle_root);
    EXPECT_NE(info.merkle_root, Build({0}).MakeSpendInfo().merkle_root);
    EXPECT_EQ(info.scripts.size(), 1U);
    EXPECT_FALSE(info.scripts.contains({Leaf(1), TAPSCRIPT}));
    EXPECT_EQ(tracked.GetLeafTuples().size(), 1U);

    // A hidden branch stands in for the same subtree.
    TaprootBuilder hidden;
    const uint256 hash{LeafHash(Leaf(1))};
    hidden.AddLeaf(1, Leaf(0), TAPSCRIPT).AddHiddenBranch(1, hash).FinishWithInternalKey(InternalKey());
    EXPECT_EQ(hidden.MakeSpendInfo().merkle_root, info.merkle_root);
}

TEST(TaprootBuilder, ParityShowsInEveryControlBlock)
{
    bool seen[2]{false, false};
    // The parity of the output key depends on the key and the root and cannot be chosen, so
    // internal keys are tried until both values have turned up.
    for (unsigned char fill = 1; fill < 40 && !(seen[0] && seen[1]); ++fill) {
        const XOnlyPubKey key{FixedKey(fill).GetPubKey()};
        const TaprootBuilder builder{Build({1, 2, 2}, key)};
        const TaprootSpendInfo info{builder.MakeSpendInfo()};
        const bool parity{key.CreateTapTweak(&info.merkle_root)->second};
        seen[parity] = true;
        for (const auto& [leaf, blocks] : info.scripts) {
            for (const Bytes& block : blocks) {
                // The lowest bit of the first control byte is the parity and the masked rest is
                // the leaf version. A verifier needs both to check the output key.
                EXPECT_EQ(block[0] & 1, parity ? 1 : 0);
                EXPECT_EQ(block[0] & TAPROOT_LEAF_MASK, TAPSCRIPT);
            }
        }
    }
    // Without this, the test could pass having seen one parity value only.
    EXPECT_TRUE(seen[0] && seen[1]);
}

TEST(TaprootBuilderDeathTest, BadLeafVersionOrDepthStopsTheProgram)
{
    // In this style the child process runs the test binary afresh instead of continuing from a
    // fork, which matters if other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A leaf version must leave the lowest bit clear, since the control block stores the parity
    // there; 0xc1 has it set.
    EXPECT_DEATH(TaprootBuilder{}.AddLeaf(0, Leaf(0), 0xc1), "");
    EXPECT_DEATH(TaprootBuilder{}.AddLeaf(129, Leaf(0), TAPSCRIPT), "");
}

TEST(TaprootSpendInfo, MergeFillsOnlyZeroFieldsAndUnitesBlocks)
{
    const TaprootSpendInfo full{Build({1, 1}).MakeSpendInfo()};
    TaprootSpendInfo other{Build({1, 1}, XOnlyPubKey{FixedKey(0x08).GetPubKey()}).MakeSpendInfo()};
    // A leaf that the first tree does not have, so the merged map grows from two scripts to three.
    other.scripts[{Leaf(7), TAPSCRIPT}].insert(Bytes(33, 0xc0));

    TaprootSpendInfo ours{full};
    ours.Merge(other);
    EXPECT_EQ(ours.internal_key, full.internal_key);
    EXPECT_EQ(ours.merkle_root, full.merkle_root);
    EXPECT_EQ(ours.scripts.size(), 3U);
    EXPECT_EQ(ours.scripts.at({Leaf(0), TAPSCRIPT}).size(), 2U); // the two keys give different blocks

    // With both fields still zero, the merge takes the key and the root from the other side.
    TaprootSpendInfo empty;
    empty.Merge(full);
    EXPECT_EQ(empty.internal_key, full.internal_key);
    EXPECT_EQ(empty.merkle_root, full.merkle_root);
    empty.Merge(full); // the same blocks again are held once
    EXPECT_EQ(empty.scripts, full.scripts);
}

TEST(ReconstructTaprootTree, KeyOnlyAndMismatchedKeys)
{
    TaprootBuilder key_only;
    key_only.FinishWithInternalKey(InternalKey());
    const auto leaves{ReconstructTaprootTree(key_only.MakeSpendInfo(), key_only.GetOutputKey())};
    // An empty list means success with no scripts; a failed reconstruction has no value at all.
    // The two must not be confused.
    ASSERT_TRUE(leaves.has_value());
    EXPECT_TRUE(leaves->empty());
    const TaprootBuilder tree{Build({1, 2, 2})};
    // Spend info and output key must belong together, so each is tried here with the other
    // builder's counterpart.
    EXPECT_FALSE(ReconstructTaprootTree(tree.MakeSpendInfo(), key_only.GetOutputKey()).has_value());
    EXPECT_FALSE(ReconstructTaprootTree(key_only.MakeSpendInfo(), tree.GetOutputKey()).has_value());
}

TEST(ReconstructTaprootTree, RebuildsTheTreeAndSkipsMalformedBlocks)
{
    const TaprootBuilder builder{Build({2, 2, 2, 3, 3})};
    TaprootSpendInfo info{builder.MakeSpendInfo()};
    const auto clean{ReconstructTaprootTree(info, builder.GetOutputKey())};
    ASSERT_TRUE(clean.has_value());
    EXPECT_EQ(clean->size(), 5U);
    EXPECT_EQ(RootOf(*clean), info.merkle_root);

    // Copied before the malformed blocks go in, because begin() might then return one of those.
    const Bytes valid{*info.scripts.at({Leaf(0), TAPSCRIPT}).begin()};
    auto& blocks{info.scripts[{Leaf(0), TAPSCRIPT}]};
    // A control block is 33 bytes plus 32 per level, with at most 128 levels. 32 is too short, 34
    // is no whole number of levels, and 4130 is one byte more than the longest, 33 + 128 * 32 =
    // 4129.
    blocks.insert(Bytes(32, 0xc0));
    blocks.insert(Bytes(34, 0xc0));
    blocks.insert(Bytes(4130, 0xc0));
    // The block is otherwise genuine, but its first byte says version 0xc4 while it is filed under
    // 0xc0. The entry added below has the opposite problem, a script filed under the odd version
    // 0xc1.
    Bytes other_version{valid};
    other_version[0] = static_cast<unsigned char>(0xc4 | (valid[0] & 1));
    blocks.insert(other_version);
    info.scripts[{Leaf(0), 0xc1}].insert(valid);
    const auto skipped{ReconstructTaprootTree(info, builder.GetOutputKey())};
    ASSERT_TRUE(skipped.has_value());
    EXPECT_EQ(*skipped, *clean);

    info.scripts.erase({Leaf(4), TAPSCRIPT});
    EXPECT_FALSE(ReconstructTaprootTree(info, builder.GetOutputKey()).has_value()) << "a leaf without a block leaves the tree incomplete";
}

TEST(ReconstructTaprootTree, IdenticalSubtreesAreEmittedTwice)
{
    TaprootBuilder builder;
    // Both halves hold the same two leaves and so have the same hash. Each leaf then has the same
    // path in either half, which leaves one control block per script. From those two blocks the
    // reconstruction has to produce four leaves.
    builder.AddLeaf(2, Leaf(0), TAPSCRIPT).AddLeaf(2, Leaf(1), TAPSCRIPT).AddLeaf(2, Leaf(0), TAPSCRIPT).AddLeaf(2, Leaf(1), TAPSCRIPT);
    builder.FinishWithInternalKey(InternalKey());
    const TaprootSpendInfo info{builder.MakeSpendInfo()};
    ASSERT_EQ(info.scripts.at({Leaf(0), TAPSCRIPT}).size(), 1U);
    const auto leaves{ReconstructTaprootTree(info, builder.GetOutputKey())};
    ASSERT_TRUE(leaves.has_value());
    ASSERT_EQ(leaves->size(), 4U);
    for (const auto& leaf : *leaves) EXPECT_EQ(std::get<0>(leaf), 2);
    EXPECT_EQ(std::count_if(leaves->begin(), leaves->end(), [](const auto& l) { return std::get<1>(l) == Leaf(0); }), 2);
    EXPECT_EQ(RootOf(*leaves), info.merkle_root);
}

namespace {

// Carries the input and the result across the thread's void pointer. The spend info is borrowed,
// so it must outlive the thread.
struct DeepTreeJob {
    const TaprootSpendInfo* info;
    XOnlyPubKey output_key;
    std::optional<TaprootLeafList> result;
};

// Has the signature of a thread entry function, so the answer goes back through the job and the
// return value is unused.
void* ReconstructOnThread(void* arg)
{
    auto* job{static_cast<DeepTreeJob*>(arg)};
    job->result = ReconstructTaprootTree(*job->info, job->output_key);
    return nullptr;
}

} // namespace

TEST(ReconstructTaprootTree, DeepestTreeRebuildsOnASmallStack)
{
    // Depths 1, 2, ... 128, 128 give a chain with one leaf hanging off each level and two at the
    // bottom: 129 leaves at the greatest depth allowed.
    std::vector<int> depths;
    for (int d = 1; d <= 128; ++d) depths.push_back(d);
    depths.push_back(128);
    const TaprootBuilder builder{Build(depths)};
    ASSERT_TRUE(builder.IsComplete());
    const TaprootSpendInfo info{builder.MakeSpendInfo()};
    DeepTreeJob job{&info, builder.GetOutputKey(), std::nullopt};

    // With only 64 KiB of stack, a reconstruction that used a large frame for each of the 128
    // levels would overflow. The macro ends the test if the helper itself fails, before the result
    // is read.
    ASSERT_NO_FATAL_FAILURE(RunOnSmallStack(64 * 1024, ReconstructOnThread, &job));

    ASSERT_TRUE(job.result.has_value());
    ASSERT_EQ(job.result->size(), 129U);
    EXPECT_EQ(std::count_if(job.result->begin(), job.result->end(), [](const auto& l) { return std::get<0>(l) == 128; }), 2);
    EXPECT_EQ(RootOf(*job.result), info.merkle_root);
}
