#include <bench/heap_allocations.h>
#include <script/interpreter.h>
#include <script/script.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <span>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

/** Accepts every signature and lock: the engine's own cost is what is measured. */
class AcceptingChecker : public BaseSignatureChecker
{
public:
    bool CheckECDSASignature(const Bytes&, const Bytes&, const CScript&, SigVersion) const override { return true; }
    bool CheckSchnorrSignature(std::span<const unsigned char>, std::span<const unsigned char>, SigVersion, ScriptExecutionData&, ScriptError_t*) const override
    {
        return true;
    }
    bool CheckLockTime(const CScriptNum&) const override { return true; }
    bool CheckSequence(const CScriptNum&) const override { return true; }
};

/** Runs the script over a copy of stack each iteration; reports time per opcode and allocations per run. */
void RunEvaluations(benchmark::State& state, const CScript& script, const std::vector<Bytes>& stack, SigVersion sigversion, int64_t opcodes)
{
    const AcceptingChecker checker;
    uint64_t allocations = 0;
    for (auto _ : state) {
        std::vector<Bytes> work = stack;
        ScriptExecutionData execdata;
        execdata.m_validation_weight_left_init = true;
        execdata.m_validation_weight_left = INT64_MAX / 2;
        ScriptError_t error;
        const uint64_t before = HeapAllocations();
        const bool ok = EvalScript(work, script, 0, checker, sigversion, execdata, &error);
        allocations += HeapAllocations() - before;
        if (!ok) state.SkipWithError(ScriptErrorString(error).c_str());
        benchmark::DoNotOptimize(work);
    }
    state.counters["allocs/eval"] = benchmark::Counter(static_cast<double>(allocations) / static_cast<double>(state.iterations()));
    state.counters["opcodes"] = static_cast<double>(opcodes);
    state.counters["time/opcode"] = benchmark::Counter(static_cast<double>(state.iterations() * opcodes),
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The legacy worst case: a 10,000-byte script whose every signature check copies the script code
// and walks thousands of pushes in FindAndDelete, removing the signature's copies among them.
void EvalLegacyFindAndDeleteHeavy(benchmark::State& state)
{
    const Bytes sig(72, 0x30);
    const Bytes key(33, 0x02);
    CScript skipped_pushes;
    int64_t opcodes = 0;
    while (skipped_pushes.size() < 10'000 - 80 - 66 * 3 - 10) {
        if (opcodes % 50 == 49) {
            skipped_pushes << sig;
        } else {
            skipped_pushes << Bytes{0x01};
        }
        ++opcodes;
    }
    CScript script;
    script << OP_0 << OP_IF;
    script.insert(script.end(), skipped_pushes.begin(), skipped_pushes.end());
    script << OP_ENDIF << OP_NOP;
    // 66 checks of three counted opcodes, plus OP_IF, OP_ENDIF and OP_NOP: 201.
    for (int i = 0; i < 66; ++i) script << OP_2DUP << OP_CHECKSIG << OP_DROP;
    opcodes += 4 + 66 * 3;
    RunEvaluations(state, script, {sig, key}, SigVersion::BASE, opcodes);
    state.counters["script bytes"] = static_cast<double>(script.size());
}
BENCHMARK(EvalLegacyFindAndDeleteHeavy);

// A full stack churned in place: copies and drops at the stack-size limit.
void EvalStackChurn(benchmark::State& state)
{
    CScript script;
    constexpr int ROUNDS = 2'000;
    for (int i = 0; i < ROUNDS; ++i) script << OP_3DUP << OP_2DROP << OP_DROP << OP_2DUP << OP_2DROP;
    const std::vector<Bytes> stack(997, Bytes(8, 0x5a));
    RunEvaluations(state, script, stack, SigVersion::TAPSCRIPT, ROUNDS * 5);
}
BENCHMARK(EvalStackChurn);

// Nesting depth must not cost more per opcode: 20,000 levels take about twice as long as 10,000.
void EvalNestedIfs(benchmark::State& state)
{
    const int64_t depth = state.range(0);
    CScript script;
    for (int64_t i = 0; i < depth; ++i) script << OP_1 << OP_IF;
    for (int64_t i = 0; i < depth; ++i) script << OP_ENDIF;
    RunEvaluations(state, script, {}, SigVersion::TAPSCRIPT, depth * 3);
}
BENCHMARK(EvalNestedIfs)->Arg(10'000)->Arg(20'000);

void EvalChecksigAddChain(benchmark::State& state)
{
    const Bytes sig(64, 0x01);
    const Bytes key(32, 0x02);
    CScript script;
    script << OP_0;
    constexpr int CHECKS = 1'000;
    for (int i = 0; i < CHECKS; ++i) script << sig << OP_SWAP << key << OP_CHECKSIGADD;
    RunEvaluations(state, script, {}, SigVersion::TAPSCRIPT, 1 + CHECKS * 4);
}
BENCHMARK(EvalChecksigAddChain);

} // namespace
