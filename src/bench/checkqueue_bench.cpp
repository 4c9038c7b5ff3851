// The script-check queue over real P2WPKH checks and over fixed-cost fake checks, with 0, 1, 3 and 7
// workers; speed-up is against the 0-worker row of the same run (wall time, best iteration).
#include <bench/signed_spends.h>
#include <checkqueue.h>
#include <hash.h>
#include <script/interpreter.h>
#include <script/sigcache.h>
#include <script/sighash.h>
#include <script_check.h>

#include <benchmark/benchmark.h>

#include <secp256k1.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using signed_spends::Bytes;
using signed_spends::Require;
using signed_spends::Spends;
using signed_spends::SignedSpends;
using signed_spends::INPUTS_PER_TX;

/** Best wall time of each row, so later rows can report their speed-up over the 0-worker row. */
std::map<std::string, double>& BestSeconds()
{
    static std::map<std::string, double> best;
    return best;
}

void ReportSpeedUp(benchmark::State& state, const std::string& name, int workers, double best)
{
    const std::string key{name + "/" + std::to_string(workers)};
    auto [it, inserted]{BestSeconds().emplace(key, best)};
    if (!inserted) it->second = std::min(it->second, best);
    const auto base{BestSeconds().find(name + "/0")};
    if (base != BestSeconds().end()) state.counters["speed_up"] = base->second / it->second;
}

template <typename T, typename MakeChecks>
void RunQueueRow(benchmark::State& state, const std::string& name, MakeChecks&& make_checks)
{
    const int workers{static_cast<int>(state.range(0))};
    CCheckQueue<T> queue{128, workers};
    double best{1e9};
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<T> checks{make_checks()};
        state.ResumeTiming();
        const auto start{std::chrono::steady_clock::now()};
        CCheckQueueControl<T, typename std::remove_cvref_t<decltype(*std::declval<T>()())>> control{queue};
        control.Add(std::move(checks));
        benchmark::DoNotOptimize(control.Complete());
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    state.SetItemsProcessed(state.iterations() * 10'000);
    state.counters["checks_per_s"] = 10'000 / best;
    ReportSpeedUp(state, name, workers, best);
}

void CheckQueueP2wpkh(benchmark::State& state)
{
    SignedSpends& spends{Spends()};
    RunQueueRow<CScriptCheck>(state, "p2wpkh", [&] { return spends.Checks(); });
}
BENCHMARK(CheckQueueP2wpkh)->Arg(0)->Arg(1)->Arg(3)->Arg(7)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

/** Spins a fixed 20 µs; fails when told to. */
struct SpinCheck {
    bool fail{false};
    std::optional<int> operator()() const
    {
        const auto until{std::chrono::steady_clock::now() + std::chrono::microseconds{20}};
        while (std::chrono::steady_clock::now() < until) {
        }
        return fail ? std::optional<int>{1} : std::nullopt;
    }
};

std::vector<SpinCheck> SpinChecks(std::optional<size_t> failing)
{
    std::vector<SpinCheck> checks(10'000);
    if (failing) checks[*failing].fail = true;
    return checks;
}

void CheckQueueSpin20us(benchmark::State& state)
{
    RunQueueRow<SpinCheck>(state, "spin", [] { return SpinChecks(std::nullopt); });
}
BENCHMARK(CheckQueueSpin20us)->Arg(0)->Arg(1)->Arg(3)->Arg(7)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

/** Time to the verdict when check 9,000 of 10,000 fails (the first batches come from the end, so it is met early). */
void CheckQueueSpinFailAt9000(benchmark::State& state)
{
    RunQueueRow<SpinCheck>(state, "spin_fail", [] { return SpinChecks(9'000); });
}
BENCHMARK(CheckQueueSpinFailAt9000)->Arg(0)->Arg(1)->Arg(3)->Arg(7)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

/** One P2WPKH input check on the calling thread. */
void ScriptCheckP2wpkhInput(benchmark::State& state)
{
    SignedSpends& spends{Spends()};
    std::vector<CScriptCheck> checks{spends.Checks()};
    size_t i{0};
    for (auto _ : state) {
        benchmark::DoNotOptimize(checks[i]());
        i = (i + 1) % checks.size();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(ScriptCheckP2wpkhInput)->Unit(benchmark::kMicrosecond);

/** The bare curve verify of the same signatures (parsed once), for comparison with the row above. */
void RawEcdsaVerifyParsedOnce(benchmark::State& state)
{
    SignedSpends& spends{Spends()};
    struct Item {
        secp256k1_pubkey pub;
        secp256k1_ecdsa_signature sig;
        uint256 hash;
    };
    std::vector<Item> items;
    for (const signed_spends::EcdsaSample& sample : signed_spends::EcdsaSamples()) {
        Item item;
        Require(secp256k1_ec_pubkey_parse(spends.ctx, &item.pub, sample.pubkey.data(), sample.pubkey.size()));
        Require(secp256k1_ecdsa_signature_parse_der(spends.ctx, &item.sig, sample.der.data(), sample.der.size()));
        item.hash = sample.hash;
        items.push_back(item);
    }
    size_t i{0};
    for (auto _ : state) {
        benchmark::DoNotOptimize(secp256k1_ecdsa_verify(spends.ctx, &items[i].sig, items[i].hash.begin(), &items[i].pub));
        i = (i + 1) % items.size();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(RawEcdsaVerifyParsedOnce)->Unit(benchmark::kMicrosecond);

} // namespace
