/*
 * Measures the handling of scripts without evaluating any: counting signature operations, checking
 * that opcodes decode, finding the witness script beneath a P2SH wrapper, converting script
 * numbers and assembling a hashlock. Keys, hashes and signatures are filler bytes, which is enough
 * because nothing here verifies them.
 */
#include <script/interpreter.h>
#include <script/script.h>
#include <script/scriptnum.h>

#include <benchmark/benchmark.h>

#include <vector>

namespace {

CScript TwoOfThree()
{
    CScript script;
    script << OP_2;
    for (unsigned char k = 1; k <= 3; ++k) script << std::vector<unsigned char>(33, k);
    script << OP_3 << OP_CHECKMULTISIG;
    return script;
}

// The opcode walk behind every policy and validation sigop count.
void ScriptSigOpCountMultisig(benchmark::State& state)
{
    const CScript script = TwoOfThree();
    for (auto _ : state) {
        // With true, the OP_3 before OP_CHECKMULTISIG makes the count 3; without it the maximum of
        // 20 keys would be charged.
        benchmark::DoNotOptimize(script.GetSigOpCount(true));
    }
    state.SetBytesProcessed(state.iterations() * script.size());
}
BENCHMARK(ScriptSigOpCountMultisig);

void ScriptHasValidOpsMultisig(benchmark::State& state)
{
    const CScript script = TwoOfThree();
    for (auto _ : state) {
        benchmark::DoNotOptimize(script.HasValidOps());
    }
    state.SetBytesProcessed(state.iterations() * script.size());
}
BENCHMARK(ScriptHasValidOpsMultisig);

void ScriptWrappedWitnessSigOps(benchmark::State& state)
{
    const CScript witness_script = TwoOfThree();
    CScript program;
    program << OP_0 << std::vector<unsigned char>(32, 0x02);
    CScript script_sig;
    // A P2SH input must push its redeem script as one element, so the 34-byte program goes in as
    // data, not as opcodes.
    script_sig << std::vector<unsigned char>(program.begin(), program.end());
    const CScript script_pubkey = BuildScriptFrom(OP_HASH160, std::vector<unsigned char>(20, 0x05), OP_EQUAL);
    CScriptWitness witness;
    witness.stack = {{}, std::vector<unsigned char>(72, 0x30), std::vector<unsigned char>(witness_script.begin(), witness_script.end())};
    for (auto _ : state) {
        benchmark::DoNotOptimize(CountInputWitnessSigOps(script_sig, script_pubkey, &witness, SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_WITNESS));
    }
}
BENCHMARK(ScriptWrappedWitnessSigOps);

void ScriptNumRoundTrip(benchmark::State& state)
{
    int64_t value = 1;
    for (auto _ : state) {
        const std::vector<unsigned char> encoded = CScriptNum::serialize(value);
        // The result stays between 1 and 549755813887, which is 2^39 - 1 and the largest value
        // five bytes can hold beside the sign bit; a longer encoding would be rejected. The values
        // run 1, 4, 13 and so on.
        value = CScriptNum(encoded, true, 5).GetInt64() * 3 % 549755813887 + 1;
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(ScriptNumRoundTrip);

// Miniscript assembles fragment scripts this way; inline scripts must stay allocation-free.
void ScriptBuildHashlock(benchmark::State& state)
{
    const std::vector<unsigned char> hash(32, 0x77);
    for (auto _ : state) {
        benchmark::DoNotOptimize(BuildScriptFrom(OP_SIZE, 32, OP_EQUALVERIFY, OP_SHA256, hash, OP_EQUAL));
    }
}
BENCHMARK(ScriptBuildHashlock);

} // namespace
