/*
 * Checks how witness stacks are produced, combined and chosen. A fake satisfier holds the answers
 * for signatures, preimages and locks, and ProduceInput turns them into one stack that satisfies a
 * node (sat) and one that dissatisfies it (nsat). The first tests compare such stacks element by
 * element, then random trees are run under 256 combinations of answers. The remaining tests work
 * on SatisfactionStack directly: its choice operator, concatenation, moves and constants, and the
 * table that picks stacks by the number of satisfied arguments. Stacks are listed from bottom to
 * top throughout.
 */
#include <pubkey.h>
#include <script/miniscript.h>
#include <script/miniscript_satisfaction.h>
#include <test/script/miniscript_test_util.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace miniscript;
using namespace miniscript::internal;
using namespace miniscript_test;
using WshNode = Node<CPubKey>;
using TapNode = Node<uint32_t>;

// The size an unavailable stack reports.
constexpr size_t LARGEST = std::numeric_limits<size_t>::max();
const TreeBuilder<CPubKey> WSH{MiniscriptContext::P2WSH};
const TreeBuilder<uint32_t> TAP{MiniscriptContext::TAPSCRIPT};

// A satisfier that can sign for the given key numbers. Preimages and locks keep their defaults
// until a test sets them.
template <typename Key>
FakeSatisfier<Key> Signer(MiniscriptContext ctx, std::set<unsigned> signable)
{
    FakeSatisfier<Key> s{ctx};
    s.signable = std::move(signable);
    return s;
}

// Gives braced lists a type inside the EXPECT macros. An inner {} is one empty element on the
// stack, not a missing one.
std::vector<Bytes> Elems(std::initializer_list<Bytes> elems) { return elems; }

TEST(MiniscriptSatisfaction, KeyChecks)
{
    const auto wsh = Signer<CPubKey>(MiniscriptContext::P2WSH, {1, 2, 3});
    const auto sig = [](unsigned id) { return FakeSig(MiniscriptContext::P2WSH, id); };

    // Key 9 is not signable. The satisfaction then carries no elements and no flags, while the
    // dissatisfaction needs no signature and remains available as one empty element.
    const InputResult unsignable = WSH.PkK(9).ProduceInput(wsh);
    EXPECT_EQ(unsignable.sat.available, Availability::NO);
    EXPECT_TRUE(unsignable.sat.stack.empty());
    EXPECT_EQ(unsignable.sat.size, LARGEST);
    EXPECT_FALSE(unsignable.sat.has_sig || unsignable.sat.malleable || unsignable.sat.non_canon);
    EXPECT_EQ(unsignable.nsat.stack, Elems({{}}));
    EXPECT_EQ(unsignable.nsat.size, 1U);

    // X runs first, so its signature is on top.
    const InputResult and_v = WSH.AndV(WSH.V(WSH.Pk(1)), WSH.Pk(2)).ProduceInput(wsh);
    EXPECT_EQ(and_v.sat.stack, Elems({sig(2), sig(1)}));
    EXPECT_EQ(and_v.sat.available, Availability::YES);
    EXPECT_TRUE(and_v.sat.has_sig);
    // 73 for each signature, the same figure the size accounting uses, whatever the length of the
    // fake signature.
    EXPECT_EQ(and_v.sat.size, 2 * 73U);

    const InputResult pkh = WSH.Wrap(Fragment::C_WRAPPER, WSH.PkH(1)).ProduceInput(wsh);
    const CPubKey key1 = TestPubKey(1);
    // The key lies on top because the script duplicates and hashes it before the signature is
    // checked.
    EXPECT_EQ(pkh.sat.stack, Elems({sig(1), Bytes(key1.begin(), key1.end())}));
    // Dissatisfying still needs the real key, since the hash comparison aborts the script on a
    // mismatch; only the signature is left empty.
    EXPECT_EQ(pkh.nsat.stack, Elems({{}, Bytes(key1.begin(), key1.end())}));

    const auto only_1_and_3 = Signer<CPubKey>(MiniscriptContext::P2WSH, {1, 3});
    const InputResult multi = WSH.Multi(Fragment::MULTI, 2, {1, 2, 3}).ProduceInput(only_1_and_3);
    // The empty element at the bottom is the extra one OP_CHECKMULTISIG pops. The signatures above
    // it follow the order of the keys, and key 2 leaves no gap.
    EXPECT_EQ(multi.sat.stack, Elems({{}, sig(1), sig(3)}));
    // The dummy plus k = 2 empty signatures, independent of the number of keys.
    EXPECT_EQ(multi.nsat.stack, Elems({{}, {}, {}}));

    // The first key's element ends on top: here the empty one, as only key 2 signs.
    const auto only_2 = Signer<uint32_t>(MiniscriptContext::TAPSCRIPT, {2});
    const InputResult multi_a = TAP.Multi(Fragment::MULTI_A, 1, {1, 2}).ProduceInput(only_2);
    EXPECT_EQ(multi_a.sat.stack, Elems({FakeSig(MiniscriptContext::TAPSCRIPT, 2), {}}));
    // One empty element per key, as multi_a checks each key separately and has no dummy.
    EXPECT_EQ(multi_a.nsat.stack, Elems({{}, {}}));
    // One signer cannot reach a threshold of 2, so no partial stack may be offered.
    EXPECT_EQ(TAP.Multi(Fragment::MULTI_A, 2, {1, 2}).ProduceInput(only_2).sat.available, Availability::NO);
}

TEST(MiniscriptSatisfaction, ThresholdDissatisfiesWithoutSatisfyingTooMany)
{
    const auto both = Signer<CPubKey>(MiniscriptContext::P2WSH, {1, 2});
    // For a threshold of 1 over two arguments, satisfying none or both makes the final comparison
    // fail, so the dissatisfaction has two candidates.
    const WshNode thresh = WSH.Thresh(1, WSH.Subs(WSH.Pk(1), WSH.Wrap(Fragment::S_WRAPPER, WSH.Pk(2))));
    const InputResult r = thresh.ProduceInput(both);
    // best[2] (both signatures) also dissatisfies, but it is malleable and non-canonical: best[0] wins.
    EXPECT_EQ(r.nsat.stack, Elems({{}, {}}));
    EXPECT_FALSE(r.nsat.has_sig);
    EXPECT_FALSE(r.nsat.malleable);
    EXPECT_FALSE(r.nsat.non_canon);
    // Two equal one-signature satisfactions: the left operand of the choice wins.
    EXPECT_EQ(r.sat.stack, Elems({FakeSig(MiniscriptContext::P2WSH, 2), {}}));
    // Both candidates carry a signature, so having two of them does not make the choice malleable.
    EXPECT_FALSE(r.sat.malleable);
}

TEST(MiniscriptSatisfaction, MalleableChoices)
{
    auto knows_both = Signer<CPubKey>(MiniscriptContext::P2WSH, {1});
    // The map goes from hash to preimage. The values are just distinct fill bytes and are not real
    // preimages, because the satisfier only looks them up.
    knows_both.preimages[Bytes(32, 1)] = Bytes(32, 0xa1);
    knows_both.preimages[Bytes(32, 2)] = Bytes(32, 0xa2);

    // Without a signature either branch can be swapped for the other.
    const InputResult or_i = WSH.Two(Fragment::OR_I, WSH.Sha256(1), WSH.Sha256(2)).ProduceInput(knows_both);
    EXPECT_EQ(or_i.sat.available, Availability::YES);
    EXPECT_TRUE(or_i.sat.malleable);
    // Both marked malleable, then the smaller wins: the second branch's selector is the empty element.
    EXPECT_EQ(or_i.sat.stack, Elems({Bytes(32, 0xa2), {}}));

    // j: over a signature-free dissatisfaction: that one could replace the empty element.
    const InputResult j_hash = WSH.Wrap(Fragment::J_WRAPPER, WSH.Sha256(1)).ProduceInput(knows_both);
    EXPECT_EQ(j_hash.nsat.stack, Elems({{}}));
    EXPECT_TRUE(j_hash.nsat.malleable);
    // Its child's dissatisfaction here needs key 1's signature.
    const WshNode signed_nsat = WSH.Wrap(Fragment::J_WRAPPER, WSH.AndV(WSH.V(WSH.Pk(1)), WSH.Pk(2)));
    ASSERT_TRUE(signed_nsat.IsWellTyped());
    EXPECT_FALSE(signed_nsat.ProduceInput(knows_both).nsat.malleable);

    // A hash-lock satisfaction with its known preimage, and unavailable without it.
    const InputResult hash = WSH.Sha256(2).ProduceInput(knows_both);
    EXPECT_EQ(hash.sat.stack, Elems({Bytes(32, 0xa2)}));
    EXPECT_EQ(WSH.Sha256(3).ProduceInput(knows_both).sat.available, Availability::NO);
    // A hash lock fails on a 32-byte value that is not the preimage. Zeros are used, but another
    // wrong value would do as well, hence the malleable mark.
    EXPECT_EQ(hash.nsat.stack, Elems({Bytes(32, 0)}));
    EXPECT_TRUE(hash.nsat.malleable);
}

/** Well-typed trees built at random from the constructors, over keys 1-4 and hash fills 1-2. */
template <typename Key>
std::vector<Node<Key>> RandomCorpus(const TreeBuilder<Key>& b, size_t count, uint32_t seed)
{
    using N = Node<Key>;
    // The C++ standard fixes the output of mt19937 for a given seed, and taking it modulo n avoids
    // the library distributions, whose results differ between implementations.
    std::mt19937 rng{seed};
    // n must not be zero, which is why the cases that draw children first check that the pool is
    // not empty.
    const auto pick = [&rng](size_t n) { return static_cast<size_t>(rng() % n); };
    // The values lie on both sides of the unit boundaries: bit 22 in 0x400001 makes a relative
    // lock time-based, and absolute locks are heights up to 499999999 and timestamps from
    // 500000000.
    const uint32_t locks[] = {1, 10, 0x400001, 500000000, 499999999};
    const Fragment hashes[] = {Fragment::SHA256, Fragment::HASH256, Fragment::RIPEMD160, Fragment::HASH160};
    std::vector<N> pool;
    size_t attempts = 0;
    // The attempt limit ends the loop even if hardly any candidate is accepted. The pool may then
    // be smaller than count, so the caller has to check its size.
    while (pool.size() < count && ++attempts < 100000) {
        const auto fragment = static_cast<Fragment>(pick(27));
        // Clones the chosen tree, so the pool keeps its own copy and one tree can appear under
        // several parents.
        const auto sub = [&]() { return pool[pick(pool.size())].Clone(); };
        std::optional<N> node;
        switch (fragment) {
        case Fragment::CONST_0:
        case Fragment::CONST_1: node.emplace(b.Leaf(fragment)); break;
        case Fragment::PK_K:
        case Fragment::PK_H:
            node.emplace(N{b.ctx, fragment, std::vector<Key>{b.K(static_cast<unsigned char>(1 + pick(4)))}});
            break;
        case Fragment::OLDER:
        case Fragment::AFTER: node.emplace(b.Leaf(fragment, locks[pick(5)])); break;
        case Fragment::SHA256:
        case Fragment::HASH256:
        case Fragment::RIPEMD160:
        // The hash function is drawn anew, so which of the four cases was hit does not matter.
        case Fragment::HASH160: node.emplace(b.Hash(hashes[pick(4)], static_cast<unsigned char>(1 + pick(2)))); break;
        case Fragment::MULTI:
        case Fragment::MULTI_A: {
            std::vector<unsigned char> ids;
            for (size_t i = 0, n = 1 + pick(3); i < n; ++i) ids.push_back(static_cast<unsigned char>(1 + pick(4)));
            // Both multisig cases end in the same call without passing the fragment on, since each
            // context allows just one of the two forms. The threshold lies between 1 and the
            // number of keys, which may repeat.
            node.emplace(b.MultiOf(static_cast<uint32_t>(1 + pick(ids.size())), ids));
            break;
        }
        case Fragment::THRESH: {
            if (pool.empty()) continue;
            std::vector<N> subs;
            for (size_t i = 0, n = 1 + pick(3); i < n; ++i) subs.push_back(sub());
            // Must be drawn before subs is moved into the new node.
            const auto k = static_cast<uint32_t>(1 + pick(subs.size()));
            node.emplace(b.Thresh(k, std::move(subs)));
            break;
        }
        case Fragment::ANDOR:
            if (pool.empty()) continue;
            node.emplace(b.Andor(sub(), sub(), sub()));
            break;
        case Fragment::AND_V:
        case Fragment::AND_B:
        case Fragment::OR_B:
        case Fragment::OR_C:
        case Fragment::OR_D:
        case Fragment::OR_I:
            if (pool.empty()) continue;
            node.emplace(b.Two(fragment, sub(), sub()));
            break;
        // The fragments without a case above are the wrappers, which take a single child.
        default:
            if (pool.empty()) continue;
            node.emplace(b.Wrap(fragment, sub()));
            break;
        }
        // Most random combinations break the type rules and are dropped here. The size bound keeps
        // trees small although accepted ones return as children of later ones.
        if (node->IsWellTyped() && node->ScriptSize() < 400) pool.push_back(std::move(*node));
    }
    return pool;
}

/** Every answer combination: keys 1-4 (bits 0-3), preimages of fills 1-2 (bits 4-5), locks (bits 6-7). */
template <typename Key>
void SatisfyUnderEveryAnswer(const TreeBuilder<Key>& b, uint32_t seed)
{
    const auto corpus = RandomCorpus(b, 150, seed);
    // Guards against a corpus cut short by the attempt limit, which would weaken the test without
    // a sign.
    ASSERT_EQ(corpus.size(), 150U);
    size_t fully_solved = 0;
    // Eight yes-or-no answers give 2^8 = 256 combinations, each tried on all 150 trees.
    for (unsigned answers = 0; answers < 256; ++answers) {
        FakeSatisfier<Key> s{b.ctx};
        for (unsigned id = 1; id <= 4; ++id) {
            if (answers & (1U << (id - 1))) s.signable.insert(id);
        }
        for (unsigned char fill = 1; fill <= 2; ++fill) {
            // Fill 1 reads bit 4 and fill 2 bit 5, directly after the four key bits.
            if (!(answers & (1U << (3 + fill)))) continue;
            s.preimages[Bytes(32, fill)] = Bytes(32, static_cast<unsigned char>(0xf0 + fill));
            // The same answer is stored under the 20-byte hash too, so it covers the shorter hash
            // functions as well.
            s.preimages[Bytes(20, fill)] = Bytes(32, static_cast<unsigned char>(0xf0 + fill));
        }
        s.older_met = answers & 0x40;
        s.after_met = answers & 0x80;
        for (const auto& node : corpus) {
            InputResult r;
            // The point of the test: the consistency checks made while producing an input report a
            // violation by throwing.
            ASSERT_NO_THROW(r = node.ProduceInput(s)) << "answers " << answers;
            if (r.sat.available == Availability::YES && r.sat.has_sig && !r.sat.malleable) ++fully_solved;
        }
    }
    EXPECT_GT(fully_solved, 0U); // the corpus exercises real signing outcomes, not only failures
}

TEST(MiniscriptSatisfaction, ConsistencyChecksHoldOnRandomCorpus)
{
    SatisfyUnderEveryAnswer(WSH, 7);
    SatisfyUnderEveryAnswer(TAP, 11);
}

// A stack with one element naming it, of the given size, for the choice table.
SatisfactionStack Candidate(unsigned char tag, size_t size, bool sig, bool malleable, Availability avail = Availability::YES)
{
    SatisfactionStack s{Bytes{tag}};
    // Replaces the size taken from the element, so the table can weigh sizes without building long
    // stacks.
    s.size = size;
    s.has_sig = sig;
    s.malleable = malleable;
    return std::move(s.SetAvailable(avail));
}

TEST(MiniscriptSatisfactionStack, ChoiceRules)
{
    const auto MAYBE = Availability::MAYBE;
    // The rows show the order of the rules. Availability comes first, then the lack of a
    // signature, then malleability, and size last: 50 bytes without a signature beat 5 with one,
    // and 90 bytes beat a malleable 5. Between two MAYBE stacks the larger wins, the reverse of
    // the rule for YES.
    const struct {
        std::string name;
        SatisfactionStack a;
        SatisfactionStack b;
        unsigned char winner;
        bool malleable;
    } cases[] = {
        {"unavailable left loses", INVALID_STACK, Candidate('b', 5, true, false), 'b', false},
        {"unavailable right loses", Candidate('a', 5, true, false), INVALID_STACK, 'a', false},
        {"without signature beats with (left)", Candidate('a', 50, false, false), Candidate('b', 5, true, false), 'a', false},
        {"without signature beats with (right)", Candidate('a', 5, true, false), Candidate('b', 50, false, false), 'b', false},
        {"two without signatures: malleable", Candidate('a', 5, false, false), Candidate('b', 9, false, false), 'a', true},
        {"one malleable signed: the other (left)", Candidate('a', 90, true, false), Candidate('b', 5, true, true), 'a', false},
        {"one malleable signed: the other (right)", Candidate('a', 5, true, true), Candidate('b', 90, true, false), 'b', false},
        {"smaller wins", Candidate('a', 100, true, false), Candidate('b', 99, true, false), 'b', false},
        {"tie: left wins", Candidate('a', 99, true, false), Candidate('b', 99, true, false), 'a', false},
        {"two MAYBE: larger wins", Candidate('a', 10, true, false, MAYBE), Candidate('b', 20, true, false, MAYBE), 'b', false},
        {"two MAYBE tie: left", Candidate('a', 20, true, false, MAYBE), Candidate('b', 20, true, false, MAYBE), 'a', false},
        {"YES beats larger MAYBE", Candidate('a', 10, true, false, MAYBE), Candidate('b', 90, true, false), 'b', false},
        {"YES beats smaller MAYBE", Candidate('a', 90, true, false), Candidate('b', 10, true, false, MAYBE), 'a', false},
    };
    for (const auto& c : cases) {
        const SatisfactionStack r = c.a | c.b;
        // The single element is the tag, so the resulting stack names the operand that was chosen.
        EXPECT_EQ(r.stack, Elems({{c.winner}})) << c.name;
        EXPECT_EQ(r.malleable, c.malleable) << c.name;
    }
    // Chains are evaluated from the left.
    const SatisfactionStack chain = Candidate('a', 9, true, false) | Candidate('b', 8, true, false) | Candidate('c', 8, true, false);
    // b beats a by 8 to 9 and then keeps its place against c, because a tie goes to the left.
    EXPECT_EQ(chain.stack, Elems({{'b'}}));
}

TEST(MiniscriptSatisfactionStack, CountTableMatchesTheFullTable)
{
    // The plain recurrence, building every entry: best[j] = (best[j] + skip) | (best[j-1] + take).
    const auto full_table = [](const SatisfactionStack& start, const std::vector<SatisfactionStack>& skip,
                               const std::vector<SatisfactionStack>& take) {
        // best[j] is the best stack with exactly j of the arguments seen so far taken. The first
        // and last entries have one way to arise, all skipped or all taken, so they involve no
        // choice.
        std::vector<SatisfactionStack> best{start};
        for (size_t i = 0; i < skip.size(); ++i) {
            std::vector<SatisfactionStack> next{best[0] + skip[i]};
            // The operand order matters: on a tie the skipping side wins, and CountTable must
            // settle ties the same way to match.
            for (size_t j = 1; j < best.size(); ++j) next.push_back((best[j] + skip[i]) | (best[j - 1] + take[i]));
            next.push_back(best.back() + take[i]);
            best = std::move(next);
        }
        return best;
    };
    std::mt19937 rng{3};
    const auto random_stack = [&rng](unsigned char tag) {
        const Availability avail[] = {Availability::YES, Availability::YES, Availability::MAYBE, Availability::NO};
        // Sizes from 1 to 4 make ties frequent, which is where a different order of choices would
        // show.
        SatisfactionStack s = Candidate(tag, 1 + rng() % 4, rng() % 2, rng() % 4 == 0, avail[rng() % 4]);
        // Some stacks get a second element, so lengths vary. Unavailable ones stay empty, as they
        // are elsewhere.
        if (s.available != Availability::NO && rng() % 3 == 0) s.stack.push_back(Bytes{tag, tag});
        return s;
    };
    for (int round = 0; round < 300; ++round) {
        // Between 0 and 6 arguments. With none, the table holds the start stack alone.
        const size_t n = rng() % 7;
        std::vector<SatisfactionStack> skip;
        std::vector<SatisfactionStack> take;
        for (size_t i = 0; i < n; ++i) {
            // Even tags mark skipped and odd tags taken arguments, so the bytes of a stack reveal
            // the exact path chosen.
            skip.push_back(random_stack(static_cast<unsigned char>(2 * i)));
            take.push_back(random_stack(static_cast<unsigned char>(2 * i + 1)));
        }
        const SatisfactionStack start = random_stack(0xff);
        const auto expected = full_table(start, skip, take);
        const CountTable table{start, skip, take};
        for (size_t j = 0; j <= n; ++j) {
            // Best(j) selects the entry and Build assembles its stack from it; both must be given
            // the same j.
            const SatisfactionStack built = table.Build(j, table.Best(j));
            EXPECT_EQ(built.stack, expected[j].stack) << round << " " << j;
            EXPECT_EQ(built.size, expected[j].size);
            EXPECT_EQ(built.available, expected[j].available);
            EXPECT_EQ(built.has_sig, expected[j].has_sig);
            EXPECT_EQ(built.malleable, expected[j].malleable);
            EXPECT_EQ(built.non_canon, expected[j].non_canon);
        }
    }
}

TEST(MiniscriptSatisfactionStack, Concatenation)
{
    SatisfactionStack lower = Candidate('a', 4, true, false);
    lower.non_canon = true;
    const SatisfactionStack upper = Candidate('b', 3, false, true, Availability::MAYBE);
    // Sizes add up, 4 + 3 = 7, each flag is set if either side has it, and the weaker availability
    // holds for the whole.
    const SatisfactionStack both = lower + upper;
    EXPECT_EQ(both.stack, Elems({{'a'}, {'b'}}));
    EXPECT_EQ(both.size, 7U);
    EXPECT_TRUE(both.has_sig && both.malleable && both.non_canon);
    EXPECT_EQ(both.available, Availability::MAYBE);

    // An unavailable side wipes out the other completely: its elements, its size and its flags do
    // not survive, so the result looks like INVALID_STACK in either order.
    for (const auto& r : {lower + INVALID_STACK, INVALID_STACK + upper}) {
        EXPECT_EQ(r.available, Availability::NO);
        EXPECT_TRUE(r.stack.empty());
        EXPECT_EQ(r.size, LARGEST);
        EXPECT_FALSE(r.has_sig || r.malleable || r.non_canon);
    }
}

TEST(MiniscriptSatisfactionStack, ConstructionCopyAndMove)
{
    // The size counts one length byte plus the data, so an empty element costs 1 and a 32-byte one
    // 33.
    EXPECT_EQ(SatisfactionStack{Bytes{}}.size, 1U);
    EXPECT_EQ(SatisfactionStack{Bytes(32, 7)}.size, 33U);
    EXPECT_EQ(SatisfactionStack{Bytes(32, 7)}.available, Availability::YES);

    SatisfactionStack source{Bytes{1, 2}};
    source.SetHasSig().SetMalleable();
    SatisfactionStack copy{source};
    // Changing the copy must leave the source alone, so the elements may not be shared.
    copy.stack[0][0] = 9;
    EXPECT_EQ(source.stack, Elems({{1, 2}}));

    SatisfactionStack moved{std::move(source)};
    EXPECT_EQ(moved.stack, Elems({{1, 2}}));
    EXPECT_TRUE(source.stack.empty()); // NOLINT(bugprone-use-after-move): the moved-from state is the point
    EXPECT_TRUE(source.has_sig && source.malleable);
    // Moving takes the elements but leaves the flags and the size, here 2 bytes plus 1, as they
    // were. A moved-from stack is therefore not equal to EMPTY_STACK.
    EXPECT_EQ(source.size, 3U);
}

TEST(MiniscriptSatisfactionStack, Constants)
{
    EXPECT_EQ(ZERO32_ELEM.stack, Elems({Bytes(32, 0)}));
    EXPECT_EQ(ZERO32_ELEM.size, 33U);
    EXPECT_TRUE(ZERO32_ELEM.malleable);
    // One empty element of size 1, in contrast to EMPTY_STACK below, which has no element and size
    // 0.
    EXPECT_EQ(ZERO_ELEM.stack, Elems({{}}));
    EXPECT_EQ(ZERO_ELEM.size, 1U);
    EXPECT_FALSE(ZERO_ELEM.malleable);
    EXPECT_EQ(ONE_ELEM.stack, Elems({{1}}));
    EXPECT_EQ(ONE_ELEM.size, 2U);
    EXPECT_TRUE(EMPTY_STACK.stack.empty());
    EXPECT_EQ(EMPTY_STACK.size, 0U);
    EXPECT_EQ(EMPTY_STACK.available, Availability::YES);
    EXPECT_EQ(INVALID_STACK.available, Availability::NO);
    EXPECT_EQ(INVALID_STACK.size, LARGEST);
    // ZERO32_ELEM is left out of this loop because it is malleable by definition.
    for (const auto* c : {&EMPTY_STACK, &INVALID_STACK, &ZERO_ELEM, &ONE_ELEM}) {
        EXPECT_FALSE(c->has_sig || c->malleable || c->non_canon);
    }
}

} // namespace
