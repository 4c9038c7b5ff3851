// Signing building blocks: taproot trees built and rebuilt, provider merges (which must move keys,
// not copy them into new locked memory), one witness signature against its two parts measured in
// the same run, and lifting signatures out of a signed input.
#include <addresstype.h>
#include <bench/signing_context.h>
#include <key.h>
#include <script/interpreter.h>
#include <script/sighash.h>
#include <script/signature_creator.h>
#include <coins.h>
#include <script/sign.h>
#include <script/solver.h>
#include <script/signature_data.h>
#include <script/signing_bytes.h>
#include <script/signingprovider.h>
#include <script/taproot_builder.h>
#include <support/lockedpool.h>

#include <bench/cpu_ratio.h>

#include <benchmark/benchmark.h>

#include <array>
#include <map>
#include <string>
#include <vector>

namespace {

// The index goes big-endian into the last four bytes: 258 gives 00 00 01 02 there. The leading
// 0x01 keeps the secret nonzero for index 0 and far below the curve order, so each index yields a
// valid key, and different indices yield different keys.
CKey KeyFromIndex(uint32_t index)
{
    std::array<unsigned char, 32> secret{};
    secret[0] = 0x01;
    for (int i = 0; i < 4; ++i) secret[28 + i] = static_cast<unsigned char>(index >> (8 * (3 - i)));
    CKey key;
    key.Set(secret.begin(), secret.end(), true);
    return key;
}

// A seven-byte tapscript: push four bytes, drop them, push 1. The pushed bytes are n in
// little-endian order, so 258 becomes 04 02 01 00 00 75 51, and each n gives a different leaf of
// the same size.
std::vector<unsigned char> LeafScript(uint32_t n) { return {0x04, uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24), 0x75, 0x51}; }

// The signing context has to run before a public key is derived, so the initialiser starts it
// first. The key is derived on the first call and shared by reference afterwards.
const XOnlyPubKey& InternalKey()
{
    static const XOnlyPubKey key{[] { EnsureSigningContext(); return XOnlyPubKey{KeyFromIndex(7).GetPubKey()}; }()};
    return key;
}

/** 24 leaves at depth 9, then 976 at depth 10: 1,000 leaves in depth-first order. */
std::vector<int> ThousandLeafDepths()
{
    // The depths fill a binary tree exactly: 24/512 + 976/1024 = 1. Put another way, 24 of the 512
    // slots at depth 9 are leaves and the other 488 split into two leaves each. Changing one count
    // without the other breaks the tree.
    std::vector<int> depths(24, 9);
    depths.insert(depths.end(), 976, 10);
    return depths;
}

// A chain with one leaf at each depth from 1 to 128, the greatest depth taproot allows. The last
// leaf needs a sibling, so a second one goes in at 128, making 129 leaves in all.
// ReconstructDeepestTaprootTree checks for that number.
TaprootBuilder DeepestTree()
{
    TaprootBuilder builder;
    for (int d = 1; d <= 128; ++d) builder.AddLeaf(d, LeafScript(d), TAPROOT_LEAF_TAPSCRIPT);
    builder.AddLeaf(128, LeafScript(129), TAPROOT_LEAF_TAPSCRIPT);
    builder.FinishWithInternalKey(InternalKey());
    return builder;
}

// One P2WPKH input with all that is needed to sign it, shared by the rows that hash and sign by
// hand, go through the creator, or read the signature back. Keeping them on the same spend is what
// makes their times comparable.
struct WitnessSpend {
    CKey key{KeyFromIndex(11)};
    CMutableTransaction tx;
    CTxOut spent;
    PrecomputedTransactionData txdata;
    FlatSigningProvider provider;
    CScript script_code;

    WitnessSpend()
    {
        // Member initialisers have already run, so the secret is set by now. The context must
        // start here, ahead of the GetPubKey calls below.
        EnsureSigningContext();
        tx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256{std::vector<unsigned char>(32, 0x03)}), 0});
        tx.vout.emplace_back(90'000, CScript{} << OP_TRUE);
        spent = CTxOut{100'000, GetScriptForDestination(WitnessV0KeyHash{key.GetPubKey()})};
        // The inputs, the outputs and the spent output must be final here, because the precomputed
        // hashes cover them. A witness added later does not make the hashes stale.
        txdata.Init(tx, {spent}, true);
        provider.keys[key.GetPubKey().GetID()] = key;
        // For a P2WPKH input the signature hash commits to the key's P2PKH script, not to the
        // witness program in the spent output.
        script_code = GetScriptForDestination(PKHash{key.GetPubKey()});
    }
};

} // namespace

// Depths and scripts are prepared before the loop, so the time covers adding the leaves, finishing
// the tree and deriving the spend info. Items are leaves, which makes the reported rate leaves per
// second.
static void TaprootBuilderThousandLeaves(benchmark::State& state)
{
    const std::vector<int> depths{ThousandLeafDepths()};
    if (!TaprootBuilder::ValidDepths(depths)) state.SkipWithError("depths do not form a tree");
    std::vector<std::vector<unsigned char>> scripts;
    for (uint32_t i = 0; i < depths.size(); ++i) scripts.push_back(LeafScript(i));
    for (auto _ : state) {
        TaprootBuilder builder;
        for (size_t i = 0; i < depths.size(); ++i) builder.AddLeaf(depths[i], scripts[i], TAPROOT_LEAF_TAPSCRIPT);
        builder.FinishWithInternalKey(InternalKey());
        benchmark::DoNotOptimize(builder.MakeSpendInfo());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(depths.size()));
}
BENCHMARK(TaprootBuilderThousandLeaves)->Unit(benchmark::kMillisecond);

// The tree, its spend info and its output key are made once; the loop times the way back from them
// to a leaf list. The count is checked as well as the result, so a list of the wrong length is
// reported too.
static void ReconstructDeepestTaprootTree(benchmark::State& state)
{
    const TaprootBuilder builder{DeepestTree()};
    const TaprootSpendInfo info{builder.MakeSpendInfo()};
    const XOnlyPubKey output_key{builder.GetOutputKey()};
    for (auto _ : state) {
        auto leaves{ReconstructTaprootTree(info, output_key)};
        if (!leaves || leaves->size() != 129) state.SkipWithError("tree not rebuilt");
        benchmark::DoNotOptimize(leaves);
    }
}
BENCHMARK(ReconstructDeepestTaprootTree)->Unit(benchmark::kMicrosecond);

static void FlatSigningProviderMergeThousandKeys(benchmark::State& state)
{
    EnsureSigningContext();
    FlatSigningProvider first_template, second_template;
    for (uint32_t i = 0; i < 1000; ++i) {
        // The two sides take alternating indices, 100, 102 up to 2098 and 101, 103 up to 2099. No
        // key is on both sides, so the merge has 1,000 new entries to take over.
        const CKey a{KeyFromIndex(2 * i + 100)}, b{KeyFromIndex(2 * i + 101)};
        first_template.keys[a.GetPubKey().GetID()] = a;
        first_template.pubkeys[a.GetPubKey().GetID()] = a.GetPubKey();
        second_template.keys[b.GetPubKey().GetID()] = b;
        second_template.pubkeys[b.GetPubKey().GetID()] = b.GetPubKey();
    }
    int64_t pool_growth{0};
    for (auto _ : state) {
        state.PauseTiming();
        FlatSigningProvider ours{first_template};
        FlatSigningProvider theirs{second_template};
        // Read after both copies exist, so their own locked memory is not counted as growth caused
        // by the merge.
        const size_t used_before{GlobalLockedPool().Stats().used};
        state.ResumeTiming();
        ours.Merge(std::move(theirs));
        state.PauseTiming();
        // Both readings become signed before the subtraction, since a pool that shrank would
        // otherwise wrap to a huge number. The counter keeps the largest growth of any iteration
        // and stays at 0 if there was none.
        pool_growth = std::max<int64_t>(pool_growth, static_cast<int64_t>(GlobalLockedPool().Stats().used) - static_cast<int64_t>(used_before));
        benchmark::DoNotOptimize(ours.keys.size());
        state.ResumeTiming();
    }
    state.counters["locked_pool_growth_bytes"] = static_cast<double>(pool_growth);
}
BENCHMARK(FlatSigningProviderMergeThousandKeys)->Unit(benchmark::kMicrosecond);

// The parts register first, so the creator's row of the same run finds them.
static void WitnessSignatureHashAndSign(benchmark::State& state)
{
    const WitnessSpend spend;
    std::vector<unsigned char> sig;
    CpuRowTimer timer{state};
    for (auto _ : state) {
        const uint256 hash{SignatureHash(spend.script_code, spend.tx, 0, 1, spend.spent.nValue, SigVersion::WITNESS_V0, &spend.txdata)};
        spend.key.Sign(hash, sig, true, 0);
        benchmark::DoNotOptimize(sig.data());
    }
    // The name is the link between rows: WitnessCreatorCreateSig looks this time up under the same
    // string.
    timer.Finish("witness_parts", 1);
}
BENCHMARK(WitnessSignatureHashAndSign);

static void WitnessCreatorCreateSig(benchmark::State& state)
{
    const WitnessSpend spend;
    const MutableTransactionSignatureCreator creator{spend.tx, 0, spend.spent.nValue, &spend.txdata, 1};
    const CKeyID keyid{spend.key.GetPubKey().GetID()};
    std::vector<unsigned char> sig;
    CpuRowTimer timer{state};
    for (auto _ : state) {
        creator.CreateSig(spend.provider, sig, keyid, spend.script_code, SigVersion::WITNESS_V0);
        benchmark::DoNotOptimize(sig.data());
    }
    const double best{timer.Finish("witness_creator", 1)};
    const double parts{BestNsPerItem("witness_parts")};
    // Throughput against the parts alone: at least 0.95 is the target.
    if (best > 0 && parts > 0) state.counters["throughput_vs_parts"] = parts / best;
}
BENCHMARK(WitnessCreatorCreateSig);

// The input is signed once before the loop, which then times recovering the signature data from
// the finished witness. Requiring complete data keeps a failed extraction from passing as a fast
// one.
static void DataFromSignedWitnessInput(benchmark::State& state)
{
    WitnessSpend spend;
    const MutableTransactionSignatureCreator creator{spend.tx, 0, spend.spent.nValue, &spend.txdata, 1};
    std::vector<unsigned char> sig;
    creator.CreateSig(spend.provider, sig, spend.key.GetPubKey().GetID(), spend.script_code, SigVersion::WITNESS_V0);
    // A P2WPKH witness is the signature followed by the public key, in that order.
    spend.tx.vin[0].scriptWitness.stack = {sig, PubKeyToBytes(spend.key.GetPubKey())};
    for (auto _ : state) {
        const SignatureData data{DataFromTransaction(spend.tx, 0, spend.spent)};
        if (!data.complete) state.SkipWithError("input does not verify");
        benchmark::DoNotOptimize(data.signatures.size());
    }
}
BENCHMARK(DataFromSignedWitnessInput)->Unit(benchmark::kMicrosecond);

namespace {

/** n P2WPKH (or key-path taproot) inputs of one key, their coins and a provider. */
struct ManyInputs {
    CKey key{KeyFromIndex(21)};
    FlatSigningProvider provider;
    CMutableTransaction tx;
    std::map<COutPoint, Coin> coins;

    // All inputs name the same previous transaction but different output indices, 0 to n - 1. The
    // outpoints are therefore unique, and the coins map holds one coin for each input.
    ManyInputs(size_t n, bool taproot)
    {
        EnsureSigningContext();
        provider.keys[key.GetPubKey().GetID()] = key;
        provider.pubkeys[key.GetPubKey().GetID()] = key.GetPubKey();
        CScript script{GetScriptForDestination(WitnessV0KeyHash{key.GetPubKey()})};
        if (taproot) {
            // The builder gets no leaves, so the output key commits to the internal key alone and
            // the key path is the only way to spend. The tree is stored under the output key,
            // which is what the script shows a signer.
            TaprootBuilder builder;
            builder.FinishWithInternalKey(XOnlyPubKey{key.GetPubKey()});
            provider.taproot_trees[builder.GetOutputKey()] = builder;
            script = GetScriptForDestination(builder.GetOutputKey());
        }
        for (uint32_t i = 0; i < n; ++i) {
            tx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256{std::vector<unsigned char>(32, 0x04)}), i});
            coins.emplace(tx.vin.back().prevout, Coin{CTxOut{10'000, script}, 1, false});
        }
        tx.vout.emplace_back(1'000, CScript{} << OP_TRUE);
    }
};

// The one place that forms these names, so a row's stored time and the lookup of the 10-input row
// cannot drift apart: 10 gives "sign_tx/10".
std::string SignRowKey(int64_t n) { return "sign_tx/" + std::to_string(n); }

} // namespace

// The yardstick for SignTransactionWitnessInputs: one signature and one verification of it, over a
// fixed hash. It is registered before that row so that its time is there to be looked up.
static void SignTransactionOneSignPlusVerify(benchmark::State& state)
{
    EnsureSigningContext();
    const CKey key{KeyFromIndex(22)};
    const CPubKey pubkey{key.GetPubKey()};
    const uint256 hash{uint256{std::vector<unsigned char>(32, 0x42)}};
    std::vector<unsigned char> sig;
    CpuRowTimer timer{state};
    for (auto _ : state) {
        key.Sign(hash, sig, true, 0);
        benchmark::DoNotOptimize(pubkey.Verify(hash, sig));
    }
    timer.Finish("sign_plus_verify", 1);
}
BENCHMARK(SignTransactionOneSignPlusVerify);

static void SignTransactionWitnessInputs(benchmark::State& state)
{
    const ManyInputs inputs{static_cast<size_t>(state.range(0)), false};
    CpuRowTimer timer{state};
    for (auto _ : state) {
        // Signing writes into the transaction, so each iteration starts from a fresh unsigned
        // copy.
        CMutableTransaction tx{inputs.tx};
        std::map<int, bilingual_str> errors;
        if (!SignTransaction(tx, &inputs.provider, inputs.coins, 1, errors)) state.SkipWithError("not signed");
        benchmark::DoNotOptimize(tx.vin.data());
    }
    const double per_input{timer.Finish(SignRowKey(state.range(0)), static_cast<double>(state.range(0)))};
    const double at_ten{BestNsPerItem(SignRowKey(10))};
    const double parts{BestNsPerItem("sign_plus_verify")};
    // A ratio near 1 means the cost of an input does not depend on how many there are. If 500
    // inputs took 160 µs each and 10 took 80 µs each, this would show 2, a sign of work that grows
    // with the transaction.
    if (at_ten > 0) state.counters["per_input_vs_10"] = per_input / at_ten;
    if (parts > 0) state.counters["per_input_vs_sign_verify"] = per_input / parts;
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
// 10 comes first, out of numeric order, because the other sizes look up its time.
BENCHMARK(SignTransactionWitnessInputs)->Arg(10)->Arg(1)->Arg(100)->Arg(500)->Unit(benchmark::kMillisecond);

static void SignTransactionTaprootKeyPathInputs(benchmark::State& state)
{
    const ManyInputs inputs{100, true};
    for (auto _ : state) {
        CMutableTransaction tx{inputs.tx};
        std::map<int, bilingual_str> errors;
        if (!SignTransaction(tx, &inputs.provider, inputs.coins, 0, errors)) state.SkipWithError("not signed");
        benchmark::DoNotOptimize(tx.vin.data());
    }
    state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(SignTransactionTaprootKeyPathInputs)->Unit(benchmark::kMillisecond);

// Measures finding the solution of a script, not signing: the provider holds public keys but no
// secret ones, and a dummy creator supplies the signatures. The argument picks the script.
static void ProduceSignatureDummy(benchmark::State& state)
{
    EnsureSigningContext();
    const CKey keys[3]{KeyFromIndex(31), KeyFromIndex(32), KeyFromIndex(33)};
    FlatSigningProvider provider;
    for (const CKey& key : keys) provider.pubkeys[key.GetPubKey().GetID()] = key.GetPubKey();
    CScript script;
    switch (state.range(0)) {
    case 0: script = GetScriptForDestination(WitnessV0KeyHash{keys[0].GetPubKey()}); break;
    case 1: {
        TaprootBuilder builder;
        builder.FinishWithInternalKey(XOnlyPubKey{keys[0].GetPubKey()});
        provider.taproot_trees[builder.GetOutputKey()] = builder;
        script = GetScriptForDestination(builder.GetOutputKey());
        break;
    }
    case 2: {
        const CScript multisig{GetScriptForMultisig(2, {keys[0].GetPubKey(), keys[1].GetPubKey(), keys[2].GetPubKey()})};
        // The output carries only a hash of the witness script, so the script itself must be in
        // the provider for the solver to find it.
        provider.scripts[CScriptID{multisig}] = multisig;
        script = GetScriptForDestination(WitnessV0ScriptHash{multisig});
        break;
    }
    default: {
        // Twenty keys that must all sign, one after another: no template, so miniscript solves it.
        CScript chain;
        for (uint32_t i = 0; i < 20; ++i) {
            chain << PubKeyToBytes(KeyFromIndex(40 + i).GetPubKey());
            // The first 19 checks use the VERIFY form, which leaves nothing on the stack; the last
            // leaves the result the script must end with. At 35 bytes per key and opcode the chain
            // is 700 bytes long.
            chain << (i + 1 < 20 ? OP_CHECKSIGVERIFY : OP_CHECKSIG);
        }
        provider.scripts[CScriptID{chain}] = chain;
        script = GetScriptForDestination(WitnessV0ScriptHash{chain});
    }
    }
    for (auto _ : state) {
        SignatureData sigdata;
        if (!ProduceSignature(provider, SMALL_DUMMY_SIGNATURE_CREATOR, script, sigdata)) state.SkipWithError("not solved");
        benchmark::DoNotOptimize(sigdata.scriptWitness.stack.size());
    }
    // Indexed by the same argument as the switch, with no bounds check. A new case needs its label
    // at the same position, and the registered range must end at the last label.
    static constexpr const char* LABELS[]{"p2wpkh", "p2tr", "p2wsh_2of3", "p2wsh_miniscript_20_keys"};
    state.SetLabel(LABELS[state.range(0)]);
}
BENCHMARK(ProduceSignatureDummy)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);
