// Standardness and package shape checks against yardsticks measured in the same run.
// IsStandardTransaction on a 1-input 2-output witness key-hash transaction (arg 0) and a 10-input
// 10-output mix (arg 1), per transaction, as a multiple of CheckTransactionSanity on the same
// transaction ("x_sanity", target at most 3). CheckInputsStandardness over a warm coins cache for 10
// witness key-hash inputs (arg 0) and 10 pay-to-script-hash 2-of-3 multisig inputs (arg 1), per
// input, as a multiple of 10 AccessCoin hits ("x_access_coin", target at most 5 for arg 0).
// CheckPackageWellFormed and GetPackageHash on 25 transactions, per package.
#include <bench/cpu_ratio.h>
#include <consensus/tx_check.h>
#include <consensus/validation.h>
#include <policy/packages.h>
#include <policy/policy.h>
#include <primitives/transaction.h>
#include <test/script/script_test_util.h>
#include <test/util/policy_fixtures.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// 3000 units per 1000 bytes, so 3 per byte.
const CFeeRate DUST_RATE{3000, 1000};

// Fillers with the lengths of a signature and a compressed public key; they would not verify.
CScript KeyHashScriptSig() { return CScript{} << Bytes(72, 0x30) << Bytes(33, 0x02); }

// OP_0 fills the extra stack slot that CHECKMULTISIG pops, two signatures follow for 2-of-3, and
// the redeem script must be the last push, because pay-to-script-hash reads it from there.
CScript MultisigScriptSig() { return CScript{} << OP_0 << Bytes(72, 0x30) << Bytes(72, 0x30) << ScriptBytes(TwoOfThree()); }

CTransaction SmallWitnessTx()
{
    CMutableTransaction tx;
    tx.version = 2;
    tx.vin.emplace_back(SeededOutpoint(1));
    tx.vin[0].scriptWitness.stack = {Bytes(72, 0x30), Bytes(33, 0x02)};
    tx.vout.emplace_back(50'000, WitnessProgram(0, Bytes(20, 1)));
    tx.vout.emplace_back(40'000, WitnessProgram(0, Bytes(20, 2)));
    return CTransaction{tx};
}

CTransaction MixedTx()
{
    CMutableTransaction tx;
    tx.version = 2;
    for (uint32_t i = 0; i < 10; ++i) {
        tx.vin.emplace_back(SeededOutpoint(i));
        // i % 3 gives four key-hash inputs (0, 3, 6, 9), three multisig inputs (1, 4, 7) and three
        // witness inputs (2, 5, 8).
        switch (i % 3) {
        case 0: tx.vin.back().scriptSig = KeyHashScriptSig(); break;
        case 1: tx.vin.back().scriptSig = MultisigScriptSig(); break;
        default: tx.vin.back().scriptWitness.stack = {Bytes(72, 0x30), Bytes(33, 0x02)}; break;
        }
    }
    const CScript outputs[] = {PayToKeyHash(1),
                               PayToKeyHash(2),
                               PayToScriptHash(TwoOfThree()),
                               PayToScriptHash(CScript{} << OP_1),
                               WitnessProgram(0, Bytes(20, 1)),
                               WitnessProgram(0, Bytes(20, 2)),
                               WitnessProgram(0, Bytes(20, 3)),
                               WitnessProgram(1, Bytes(32, 1)),
                               WitnessProgram(1, Bytes(32, 2))};
    for (const CScript& script : outputs) tx.vout.emplace_back(100'000, script);
    // The tenth output, after the nine above: data only, with zero value.
    tx.vout.emplace_back(0, CScript{} << OP_RETURN << Bytes(40, 0x7a));
    return CTransaction{tx};
}

CTransaction TxOf(int64_t arg) { return arg == 0 ? SmallWitnessTx() : MixedTx(); }

// Suffix that ties a row to the yardstick with the same argument: for argument 1 the time is
// stored and looked up as "sanity/1".
std::string RowKey(const benchmark::State& state) { return "/" + std::to_string(state.range(0)); }

// Each yardstick registers before its row, so the row of the same run finds it.
void PolicyReferenceCheckTransactionSanity(benchmark::State& state)
{
    const CTransaction tx{TxOf(state.range(0))};
    CpuRowTimer timer{state};
    for (auto _ : state) {
        TxValidationState validation;
        benchmark::DoNotOptimize(CheckTransactionSanity(tx, validation));
    }
    timer.Finish("sanity" + RowKey(state), 1);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(PolicyReferenceCheckTransactionSanity)->Arg(0)->Arg(1);

void IsStandardTransaction(benchmark::State& state)
{
    const CTransaction tx{TxOf(state.range(0))};
    // A limit far above the 40 data bytes in MixedTx, so the size of its data output is no reason
    // to reject it.
    const std::optional<uint32_t> datacarrier{100'000};
    std::string reason;
    // The leading :: picks the function under test instead of this benchmark of the same name. One
    // check up front makes sure that the accepting path is timed, as a rejection could return
    // early and look fast.
    if (!::IsStandardTransaction(tx, datacarrier, true, DUST_RATE, reason)) state.SkipWithError(reason.c_str());
    CpuRowTimer timer{state};
    for (auto _ : state) {
        benchmark::DoNotOptimize(::IsStandardTransaction(tx, datacarrier, true, DUST_RATE, reason));
    }
    const double best{timer.Finish("standard" + RowKey(state), 1)};
    const double reference{BestNsPerItem("sanity" + RowKey(state))};
    // Written only for a positive yardstick time; 300 ns against 150 ns gives 2.
    if (reference > 0) state.counters["x_sanity"] = best / reference;
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(IsStandardTransaction)->Arg(0)->Arg(1);

constexpr uint32_t INPUTS{10};

/** Ten inputs of one kind, their coins warm in the cache. */
struct InputsFixture {
    // coins must stay declared before tx: members are initialised in declaration order, and Build
    // fills coins while it makes tx.
    SpentCoins coins;
    CTransaction tx;

    explicit InputsFixture(int64_t arg) : tx{Build(coins, arg)} {}

    // Each Spend call takes the output script being spent, then what the input offers to unlock
    // it. Argument 0 gives ten different key-hash programs, filled with the bytes 0 to 9; any
    // other argument repeats one multisig script.
    static CTransaction Build(SpentCoins& coins, int64_t arg)
    {
        CMutableTransaction mtx;
        for (uint32_t i = 0; i < INPUTS; ++i) {
            if (arg == 0) {
                mtx.vin.push_back(coins.Spend(WitnessProgram(0, Bytes(20, static_cast<unsigned char>(i))), {},
                                              {Bytes(72, 0x30), Bytes(33, 0x02)}));
            } else {
                mtx.vin.push_back(coins.Spend(PayToScriptHash(TwoOfThree()), MultisigScriptSig()));
            }
        }
        mtx.vout.emplace_back(50'000, WitnessProgram(0, Bytes(20, 1)));
        return CTransaction{mtx};
    }
};

void PolicyReferenceAccessCoin(benchmark::State& state)
{
    const InputsFixture fixture{state.range(0)};
    CpuRowTimer timer{state};
    for (auto _ : state) {
        // Goes through all ten inputs per iteration; Finish is told INPUTS, so the stored time is
        // per coin and compares directly with the per-input time of CheckInputsStandardness.
        for (const CTxIn& txin : fixture.tx.vin) benchmark::DoNotOptimize(fixture.coins.view.AccessCoin(txin.prevout));
    }
    timer.Finish("access" + RowKey(state), INPUTS);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * INPUTS);
}
BENCHMARK(PolicyReferenceAccessCoin)->Arg(0)->Arg(1);

void CheckInputsStandardness(benchmark::State& state)
{
    const InputsFixture fixture{state.range(0)};
    // Checked once before timing, so the row fails instead of reporting the time of a rejected
    // transaction.
    if (!::CheckInputsStandardness(fixture.tx, fixture.coins.view).IsValid()) state.SkipWithError("not standard");
    CpuRowTimer timer{state};
    for (auto _ : state) {
        benchmark::DoNotOptimize(::CheckInputsStandardness(fixture.tx, fixture.coins.view));
    }
    const double best{timer.Finish("inputs" + RowKey(state), INPUTS)};
    const double reference{BestNsPerItem("access" + RowKey(state))};
    if (reference > 0) state.counters["x_access_coin"] = best / reference;
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * INPUTS);
}
BENCHMARK(CheckInputsStandardness)->Arg(0)->Arg(1);

/** 25 transactions: a chain of parents, each spending the one before, and fresh inputs. */
Package PackageOf25()
{
    Package package;
    for (uint32_t i = 0; i < MAX_PACKAGE_TRANSACTIONS; ++i) {
        CMutableTransaction tx;
        // The first transaction has no parent and gets one input; each later one first spends
        // output 0 of the transaction just before it, so parents come ahead of children. That
        // gives 1 + 24 * 2 = 49 inputs for 25 transactions.
        if (!package.empty()) tx.vin.emplace_back(COutPoint{package.back()->GetHash(), 0});
        tx.vin.emplace_back(SeededOutpoint(i));
        // back() is the fresh input added just above, so the input that spends the parent carries
        // no witness.
        tx.vin.back().scriptWitness.stack = {Bytes(72, 0x30), Bytes(33, 0x02)};
        tx.vout.emplace_back(50'000, WitnessProgram(0, Bytes(20, 1)));
        tx.vout.emplace_back(40'000, WitnessProgram(0, Bytes(20, 2)));
        package.push_back(MakeTransactionRef(std::move(tx)));
    }
    return package;
}

void CheckPackageWellFormed(benchmark::State& state)
{
    // The package is built once and only read, so each iteration checks the same 25 transactions;
    // a new validation state each time keeps one result from reaching the next.
    const Package package{PackageOf25()};
    for (auto _ : state) {
        PackageValidationState validation;
        benchmark::DoNotOptimize(::CheckPackageWellFormed(package, validation));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(CheckPackageWellFormed);

void GetPackageHash(benchmark::State& state)
{
    const Package package{PackageOf25()};
    for (auto _ : state) benchmark::DoNotOptimize(::GetPackageHash(package));
    // One item is a whole package, so the rate counts packages hashed rather than transactions.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(GetPackageHash);

} // namespace
