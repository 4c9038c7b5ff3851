/*
 * Checks what a miniscript node tree reports about itself: duplicate keys, sanity, cached sizes
 * and limits, and the order in which its nodes are visited. P2WSH trees carry public keys, while
 * the very deep chain uses integer keys under tapscript. The order of calls matters: the duplicate
 * mark starts unset, DuplicateKeyCheck fills it in even on a const node, and until then the sanity
 * queries fail. The satisfiers shared by the tests serve only to compare keys there.
 */
#include <pubkey.h>
#include <script/miniscript.h>
#include <test/script/miniscript_test_util.h>
#include <test/util/hexbytes.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace {

using namespace miniscript;
using namespace miniscript_test;
using WshNode = Node<CPubKey>;
using TapNode = Node<uint32_t>;

const TreeBuilder<CPubKey> PUBKEY_WSH{MiniscriptContext::P2WSH};
const TreeBuilder<uint32_t> NUMBERED_TAP{MiniscriptContext::TAPSCRIPT};
const FakeSatisfier<CPubKey> WSH_KEYS{MiniscriptContext::P2WSH};
const FakeSatisfier<uint32_t> TAP_KEYS{MiniscriptContext::TAPSCRIPT};

// TreeBuilder::Pk makes its key from a one-byte id; this builds the same c:pk_k around a given
// key.
WshNode PkOf(const CPubKey& key)
{
    return PUBKEY_WSH.Wrap(Fragment::C_WRAPPER, WshNode{MiniscriptContext::P2WSH, Fragment::PK_K, std::vector<CPubKey>{key}});
}

TEST(MiniscriptDuplicateKeys, MarksRepeatedKeysAndGatesSanity)
{
    const WshNode dup = PUBKEY_WSH.AndV(PUBKEY_WSH.V(PUBKEY_WSH.Pk(1)), PUBKEY_WSH.Pk(1));
    ASSERT_TRUE(dup.IsWellTypedTopLevel());
    EXPECT_FALSE(dup.HasDuplicateKeys().has_value());
    EXPECT_FALSE(dup.NoDuplicateKeys()); // unknown counts as failing
    dup.DuplicateKeyCheck(WSH_KEYS);
    EXPECT_EQ(dup.HasDuplicateKeys(), true);
    // The mark is per subtree: key 1 occurs once below v:, and the repeat shows only where and_v
    // joins both sides.
    EXPECT_EQ(dup.subs[0].HasDuplicateKeys(), false);
    EXPECT_FALSE(dup.IsSaneSub());
    EXPECT_FALSE(dup.IsSaneTopLevel());

    const WshNode distinct = PUBKEY_WSH.AndV(PUBKEY_WSH.V(PUBKEY_WSH.Pk(1)), PUBKEY_WSH.Pk(2));
    EXPECT_FALSE(distinct.IsSaneTopLevel());
    distinct.DuplicateKeyCheck(WSH_KEYS);
    EXPECT_EQ(distinct.HasDuplicateKeys(), false);
    EXPECT_TRUE(distinct.IsSaneTopLevel());

    // Keys within one node, and keys met only after merging several children.
    const WshNode multi = PUBKEY_WSH.Multi(Fragment::MULTI, 1, {1, 2, 1});
    multi.DuplicateKeyCheck(WSH_KEYS);
    EXPECT_EQ(multi.HasDuplicateKeys(), true);
    // Key 1 sits in the first child and again inside the fourth, so the clash appears only when
    // the thresh combines its children's keys.
    const WshNode deep = PUBKEY_WSH.Thresh(1, PUBKEY_WSH.Subs(PUBKEY_WSH.Pk(1), PUBKEY_WSH.Wrap(Fragment::S_WRAPPER, PUBKEY_WSH.Pk(2)),
                                                PUBKEY_WSH.Wrap(Fragment::S_WRAPPER, PUBKEY_WSH.Pk(3)),
                                                PUBKEY_WSH.Wrap(Fragment::S_WRAPPER, PUBKEY_WSH.Multi(Fragment::MULTI, 1, {4, 5, 1}))));
    deep.DuplicateKeyCheck(WSH_KEYS);
    EXPECT_EQ(deep.HasDuplicateKeys(), true);
    EXPECT_EQ(deep.subs[2].HasDuplicateKeys(), false);
}

TEST(MiniscriptDuplicateKeys, CompressedAndUncompressedPointAreTwoKeys)
{
    // The secp256k1 generator (SEC 2) in both encodings.
    const CPubKey compressed{HexBytes("0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798")};
    const CPubKey uncompressed{HexBytes("0479be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"
                                        "483ada7726a3c4655da4fbfc0e1108a8fd17b448a68554199c47d08ffb10d4b8")};
    ASSERT_TRUE(compressed.IsFullyValid() && uncompressed.IsFullyValid());
    // Keys are compared by their serialized bytes, and 02 and 04 already differ at the first one,
    // so one point in two encodings counts as two keys.
    const WshNode node = PUBKEY_WSH.AndV(PUBKEY_WSH.V(PkOf(compressed)), PkOf(uncompressed));
    node.DuplicateKeyCheck(WSH_KEYS);
    EXPECT_EQ(node.HasDuplicateKeys(), false);
}

TEST(MiniscriptClone, KeepsCachesAndLeavesDuplicateMarkUnset)
{
    const WshNode original = PUBKEY_WSH.Andor(PUBKEY_WSH.Pk(1), PUBKEY_WSH.Two(Fragment::OR_I, PUBKEY_WSH.Pk(5), PUBKEY_WSH.Older(10)),
                                       PUBKEY_WSH.Thresh(2, PUBKEY_WSH.Subs(PUBKEY_WSH.Pk(2), PUBKEY_WSH.Wrap(Fragment::S_WRAPPER, PUBKEY_WSH.Pk(3)),
                                                              PUBKEY_WSH.Wrap(Fragment::S_WRAPPER, PUBKEY_WSH.Pk(4)))));
    // Runs before Clone so that the original has marks to copy; otherwise finding none in the copy
    // would prove nothing.
    original.DuplicateKeyCheck(WSH_KEYS);
    ASSERT_TRUE(original.IsWellTypedTopLevel());
    const WshNode copy = original.Clone();

    // Walk both trees side by side; TreeEval visits them in the same order.
    std::vector<const WshNode*> a;
    std::vector<const WshNode*> b;
    // The returned 0 is a dummy: the walk only collects node addresses, which hold because neither
    // tree is moved afterwards.
    original.TreeEval<int>([&a](const WshNode& n, std::span<int>) { a.push_back(&n); return 0; });
    copy.TreeEval<int>([&b](const WshNode& n, std::span<int>) { b.push_back(&n); return 0; });
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_NE(a[i], b[i]);
        EXPECT_EQ(a[i]->fragment, b[i]->fragment);
        EXPECT_EQ(a[i]->keys, b[i]->keys);
        EXPECT_EQ(a[i]->data, b[i]->data);
        EXPECT_EQ(a[i]->k, b[i]->k);
        EXPECT_EQ(a[i]->NodeType(), b[i]->NodeType());
        EXPECT_EQ(a[i]->ScriptSize(), b[i]->ScriptSize());
        EXPECT_EQ(a[i]->GetOpsInfo().count, b[i]->GetOpsInfo().count);
        EXPECT_EQ(a[i]->GetOpsInfo().sat, b[i]->GetOpsInfo().sat);
        EXPECT_EQ(a[i]->GetOpsInfo().dsat, b[i]->GetOpsInfo().dsat);
        EXPECT_EQ(a[i]->GetStackInfo().sat, b[i]->GetStackInfo().sat);
        EXPECT_EQ(a[i]->GetStackInfo().dsat, b[i]->GetStackInfo().dsat);
        EXPECT_EQ(a[i]->GetWitnessInfo().sat, b[i]->GetWitnessInfo().sat);
        EXPECT_EQ(a[i]->GetWitnessInfo().dsat, b[i]->GetWitnessInfo().dsat);
        EXPECT_TRUE(a[i]->HasDuplicateKeys().has_value());
        EXPECT_FALSE(b[i]->HasDuplicateKeys().has_value());
    }
    EXPECT_TRUE(original.IsSaneTopLevel());
    // Type, sizes and limits matched above, so the unset mark is what makes the copy fail.
    EXPECT_FALSE(copy.IsSaneTopLevel());
}

TEST(MiniscriptSanity, FindInsaneSubReturnsFirstFailureInPostOrder)
{
    // or_i over two hash locks is malleable (no signature to pin the branch), its children are not.
    const WshNode tree = PUBKEY_WSH.AndV(PUBKEY_WSH.V(PUBKEY_WSH.Two(Fragment::OR_I, PUBKEY_WSH.Sha256(1), PUBKEY_WSH.Sha256(2))),
                                  PUBKEY_WSH.Two(Fragment::OR_I, PUBKEY_WSH.Sha256(3), PUBKEY_WSH.Sha256(4)));
    ASSERT_TRUE(tree.IsWellTypedTopLevel());
    // Before the duplicate-key pass every node fails; the leftmost leaf comes first.
    EXPECT_EQ(tree.FindInsaneSub(), &tree.subs[0].subs[0].subs[0]);
    tree.DuplicateKeyCheck(WSH_KEYS);
    // The hash leaves now pass, so the left or_i, completed right after its two children, is the
    // first to fail; the right one comes later.
    EXPECT_EQ(tree.FindInsaneSub(), &tree.subs[0].subs[0]);

    const WshNode sane = PUBKEY_WSH.AndV(PUBKEY_WSH.V(PUBKEY_WSH.Pk(1)), PUBKEY_WSH.Sha256(1));
    sane.DuplicateKeyCheck(WSH_KEYS);
    EXPECT_EQ(sane.FindInsaneSub(), nullptr);
    EXPECT_TRUE(sane.IsSaneTopLevel());

    const WshNode hash_only = PUBKEY_WSH.Sha256(1);
    hash_only.DuplicateKeyCheck(WSH_KEYS);
    EXPECT_TRUE(hash_only.IsWellTypedTopLevel());
    EXPECT_TRUE(hash_only.IsSaneSub());
    EXPECT_FALSE(hash_only.IsSaneTopLevel()); // anyone who learns the preimage could spend
}

TEST(MiniscriptTreeEval, UpFunctionWithoutResultAbortsTheWalk)
{
    const WshNode tree = PUBKEY_WSH.AndV(PUBKEY_WSH.V(PUBKEY_WSH.Pk(1)), PUBKEY_WSH.Sha256(1));
    size_t visited = 0;
    // nullopt ends the walk at once. Children complete before parents, so pk_k comes first, and
    // c:, v:, the hash lock and and_v never reach this function.
    const auto count_until_key = [&visited](const WshNode& n, std::span<int>) -> std::optional<int> {
        ++visited;
        if (n.fragment == Fragment::PK_K) return std::nullopt;
        return 0;
    };
    EXPECT_FALSE(tree.TreeEvalMaybe<int>(count_until_key).has_value());
    EXPECT_EQ(visited, 1U); // the key is the first node completed

    // With a state passed down: the depth of the deepest node.
    const size_t depth = tree.TreeEval<size_t>(
        size_t{0}, [](size_t d, const WshNode&, size_t) { return d + 1; },
        [](size_t d, const WshNode&, std::span<size_t> subs) {
            // d was set on the way down, as the parent's depth plus one: 0 at the root, then 1 for
            // v:, 2 for c: and 3 for pk_k. A leaf has no child results and returns d itself; a
            // parent passes up the largest value.
            size_t best = d;
            for (size_t s : subs) best = std::max(best, s);
            return best;
        });
    EXPECT_EQ(depth, 3U); // and_v, v:, c:, pk_k
}

// Each operation here has to cope with 100,000 nested levels; one call frame per level could use
// up the thread's stack.
TEST(MiniscriptTreeEval, DeepChainNeedsNoRecursion)
{
    constexpr uint32_t DEPTH = 100000;
    const MiniscriptContext ctx = MiniscriptContext::TAPSCRIPT;
    // and_v(v:pk(0), and_v(v:pk(1), ... pk(DEPTH))): DEPTH and_v nodes along one path.
    std::optional<TapNode> chain;
    chain.emplace(NUMBERED_TAP.Pk(0));
    // Each round puts its check in front of the chain so far, so v:pk(DEPTH) ends up outermost and
    // pk(0) innermost.
    for (uint32_t i = 1; i <= DEPTH; ++i) {
        // Built by hand because Pk() takes an unsigned char: 256 would become 0 and repeat a key,
        // and the duplicate check below expects none.
        TapNode key_check = NUMBERED_TAP.V(NUMBERED_TAP.Wrap(Fragment::C_WRAPPER, TapNode{ctx, Fragment::PK_K, std::vector<uint32_t>{i}}));
        *chain = NUMBERED_TAP.AndV(std::move(key_check), std::move(*chain));
    }
    // A check is a push byte, 32 key bytes and one opcode. v: adds nothing, as CHECKSIG becomes
    // CHECKSIGVERIFY, nor does and_v, so the total is 100001 * 34 = 3400034.
    EXPECT_EQ(chain->ScriptSize(), (DEPTH + 1) * 34U);
    EXPECT_FALSE(chain->IsWellTyped()); // far beyond the tapscript bound

    chain->DuplicateKeyCheck(TAP_KEYS);
    EXPECT_EQ(chain->HasDuplicateKeys(), false);
    EXPECT_NE(chain->FindInsaneSub(), nullptr);

    FakeSatisfier<uint32_t> signer{ctx};
    signer.sign_all = true;
    const auto input = chain->ProduceInput(signer);
    ASSERT_EQ(input.sat.available, Availability::YES);
    ASSERT_EQ(input.sat.stack.size(), DEPTH + 1);
    EXPECT_EQ(input.sat.stack.front(), FakeSig(ctx, 0));         // pk(0) runs last
    // The last element is the top of the stack, which the first check consumes. 100000 & 0xff is
    // 160, so this is 64 bytes of 0xa0.
    EXPECT_EQ(input.sat.stack.back(), FakeSig(ctx, DEPTH & 0xff)); // v:pk(DEPTH) runs first

    TapNode copy = chain->Clone();
    EXPECT_EQ(copy.ScriptSize(), chain->ScriptSize());
    // Destroys the whole original, which must also manage the depth; the copy is read afterwards
    // to show that it owns its nodes.
    chain.reset();
    EXPECT_EQ(copy.subs.size(), 2U);
}

} // namespace
