/*
 * Times the duplicate key check, the cloning and the input production of miniscript trees in two
 * shapes: a deeply nested and_v chain and one wide threshold. Small builders assemble the trees
 * from key checks, with plain integers as keys, before the timed loops start. SignEverything is
 * the context passed to the check and to input production, where it orders the keys and supplies
 * placeholder signatures, so no real cryptography enters the figures.
 */
#include <script/miniscript.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace {

using miniscript::Availability;
using miniscript::Fragment;
using miniscript::MiniscriptContext;
using Node = miniscript::Node<uint32_t>;
using Bytes = std::vector<unsigned char>;
constexpr MiniscriptContext CTX = MiniscriptContext::TAPSCRIPT;

/** Signs for every key; the trees below hold no hash or time locks. */
struct SignEverything {
    // Compares the full integers, so two keys count as equal only when neither is less than the
    // other. The trees use each key once, so the check finds no duplicate.
    bool KeyCompare(uint32_t a, uint32_t b) const { return a < b; }
    Availability MakeSignature(uint32_t key, Bytes& sig) const
    {
        // 64 bytes is the length of a Schnorr signature without a sighash byte. The filler keeps
        // only the key's low byte, so keys 1 and 257 get the same contents.
        sig.assign(64, static_cast<unsigned char>(key));
        return Availability::YES;
    }
    Bytes KeyBytes(uint32_t key) const { return Bytes(32, static_cast<unsigned char>(key)); }
    bool RelativeLockMet(uint32_t) const { return false; }
    bool AbsoluteLockMet(uint32_t) const { return false; }
    Availability PreimageSHA256(const Bytes&, Bytes&) const { return Availability::NO; }
    Availability PreimageHASH256(const Bytes&, Bytes&) const { return Availability::NO; }
    Availability PreimageRIPEMD160(const Bytes&, Bytes&) const { return Availability::NO; }
    Availability PreimageHASH160(const Bytes&, Bytes&) const { return Availability::NO; }
};

// Elements of an initializer list are const and cannot be moved from, so the vector is filled with
// push_back to avoid copying a subtree.
std::vector<Node> One(Node n)
{
    std::vector<Node> v;
    v.push_back(std::move(n));
    return v;
}

Node Pk(uint32_t key)
{
    return Node{CTX, Fragment::C_WRAPPER, One(Node{CTX, Fragment::PK_K, std::vector<uint32_t>{key}})};
}

/** and_v(v:pk(1), and_v(v:pk(2), ... pk(0))): four nodes per key check. */
Node Chain(size_t nodes)
{
    // Grows from the inside out, with pk(0) innermost and the highest key outermost: 12 gives
    // and_v(v:pk(2), and_v(v:pk(1), pk(0))). The start has two nodes and each step adds four, so
    // 100,000 yields 99,998 nodes; below 8 only pk(0) is left.
    Node chain = Pk(0);
    for (uint32_t i = 1; i < nodes / 4; ++i) {
        std::vector<Node> subs;
        subs.push_back(Node{CTX, Fragment::V_WRAPPER, One(Pk(i))});
        // Moves the tree built so far into its new parent, so a step costs the same however long
        // the chain already is.
        subs.push_back(std::move(chain));
        chain = Node{CTX, Fragment::AND_V, std::move(subs)};
    }
    return chain;
}

/** thresh(k, pk(0), s:pk(1), ..., s:pk(n - 1)). */
Node Thresh(uint32_t n, uint32_t k)
{
    std::vector<Node> subs;
    subs.push_back(Pk(0));
    // The children after the first need the s: wrapper, which swaps the running count out of the
    // way of their own input. For n = 999 the tree has 2 + 998 * 3 + 1 = 2,997 nodes.
    for (uint32_t i = 1; i < n; ++i) subs.push_back(Node{CTX, Fragment::S_WRAPPER, One(Pk(i))});
    return Node{CTX, Fragment::THRESH, std::move(subs), k};
}

// Chains of 100,000 and 200,000 nodes: the time must grow linearly with the length.
void MiniscriptChainDuplicateKeyCheck(benchmark::State& state)
{
    const Node tree = Chain(static_cast<size_t>(state.range(0)));
    for (auto _ : state) tree.DuplicateKeyCheck(SignEverything{});
}
BENCHMARK(MiniscriptChainDuplicateKeyCheck)->Arg(100000)->Arg(200000)->Unit(benchmark::kMillisecond);

void MiniscriptChainClone(benchmark::State& state)
{
    const Node tree = Chain(static_cast<size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(tree.Clone());
}
BENCHMARK(MiniscriptChainClone)->Arg(100000)->Arg(200000)->Unit(benchmark::kMillisecond);

void MiniscriptChainProduceInput(benchmark::State& state)
{
    const Node tree = Chain(static_cast<size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(tree.ProduceInput(SignEverything{}));
}
BENCHMARK(MiniscriptChainProduceInput)->Arg(100000)->Arg(200000)->Unit(benchmark::kMillisecond);

// A 999-child threshold: quadratic by design (one table entry per count of satisfied children).
void MiniscriptThreshDuplicateKeyCheck(benchmark::State& state)
{
    const Node tree = Thresh(999, 500);
    for (auto _ : state) tree.DuplicateKeyCheck(SignEverything{});
}
BENCHMARK(MiniscriptThreshDuplicateKeyCheck)->Unit(benchmark::kMillisecond);

void MiniscriptThreshClone(benchmark::State& state)
{
    const Node tree = Thresh(999, 500);
    for (auto _ : state) benchmark::DoNotOptimize(tree.Clone());
}
BENCHMARK(MiniscriptThreshClone)->Unit(benchmark::kMillisecond);

void MiniscriptThreshProduceInput(benchmark::State& state)
{
    // Every child can be signed for, so the input has to combine 500 signatures with 499
    // dissatisfactions.
    const Node tree = Thresh(999, 500);
    for (auto _ : state) benchmark::DoNotOptimize(tree.ProduceInput(SignEverything{}));
}
BENCHMARK(MiniscriptThreshProduceInput)->Unit(benchmark::kMillisecond);

} // namespace
