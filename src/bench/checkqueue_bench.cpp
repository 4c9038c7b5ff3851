// The script-check queue over real P2WPKH checks and over fixed-cost fake checks, with 0, 1, 3 and 7
// workers; speed-up is against the 0-worker row of the same run (wall time, best iteration).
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

using Bytes = std::vector<unsigned char>;

void Require(int ok)
{
    if (!ok) std::abort();
}

constexpr size_t TX_COUNT{100};
constexpr uint32_t INPUTS_PER_TX{100};

/** 10,000 signed P2WPKH inputs of one key in 100 transactions, signed once. */
struct SignedSpends {
    secp256k1_context* ctx{secp256k1_context_create(SECP256K1_CONTEXT_NONE)};
    std::array<unsigned char, 32> secret{};
    Bytes pubkey;
    CTxOut spent;
    std::vector<std::unique_ptr<CTransaction>> txs;
    std::vector<std::unique_ptr<PrecomputedTransactionData>> txdata;
    SignatureCache signature_cache{1 << 20};

    SignedSpends()
    {
        secret.fill(0x5a);
        secp256k1_pubkey pub;
        Require(secp256k1_ec_pubkey_create(ctx, &pub, secret.data()));
        pubkey.resize(33);
        size_t len{33};
        secp256k1_ec_pubkey_serialize(ctx, pubkey.data(), &len, &pub, SECP256K1_EC_COMPRESSED);
        const uint160 key_hash{Hash160(pubkey)};
        CScript program;
        program << OP_0 << std::span<const unsigned char>{key_hash.begin(), 20};
        spent = CTxOut{50'000, program};
        CScript code;
        code << OP_DUP << OP_HASH160 << std::span<const unsigned char>{key_hash.begin(), 20} << OP_EQUALVERIFY << OP_CHECKSIG;
        for (size_t t = 0; t < TX_COUNT; ++t) {
            CMutableTransaction tx;
            for (uint32_t i = 0; i < INPUTS_PER_TX; ++i) {
                uint256 prev;
                prev.begin()[0] = static_cast<unsigned char>(t);
                tx.vin.emplace_back(COutPoint{Txid::FromUint256(prev), i}, CScript{}, 0xfffffffd);
                tx.vin.back().scriptWitness.stack = {{0x00}};
            }
            tx.vout.emplace_back(40'000, program);
            PrecomputedTransactionData data;
            data.Init(tx, std::vector<CTxOut>(INPUTS_PER_TX, spent));
            for (uint32_t i = 0; i < INPUTS_PER_TX; ++i) {
                const uint256 hash{SignatureHash(code, tx, i, 1, spent.nValue, SigVersion::WITNESS_V0, &data)};
                secp256k1_ecdsa_signature sig;
                Require(secp256k1_ecdsa_sign(ctx, &sig, hash.begin(), secret.data(), nullptr, nullptr));
                Bytes der(72);
                size_t der_len{der.size()};
                secp256k1_ecdsa_signature_serialize_der(ctx, der.data(), &der_len, &sig);
                der.resize(der_len);
                der.push_back(1);
                tx.vin[i].scriptWitness.stack = {der, pubkey};
            }
            txs.push_back(std::make_unique<CTransaction>(std::move(tx)));
            txdata.push_back(std::make_unique<PrecomputedTransactionData>());
            txdata.back()->Init(*txs.back(), std::vector<CTxOut>(INPUTS_PER_TX, spent));
        }
    }
    ~SignedSpends() { secp256k1_context_destroy(ctx); }

    std::vector<CScriptCheck> Checks()
    {
        std::vector<CScriptCheck> checks;
        checks.reserve(TX_COUNT * INPUTS_PER_TX);
        for (size_t t = 0; t < TX_COUNT; ++t) {
            for (uint32_t i = 0; i < INPUTS_PER_TX; ++i) {
                checks.emplace_back(spent, *txs[t], signature_cache, i, SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_WITNESS, false, txdata[t].get());
            }
        }
        return checks;
    }
};

SignedSpends& Spends()
{
    static SignedSpends spends;
    return spends;
}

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
    secp256k1_pubkey pub;
    Require(secp256k1_ec_pubkey_parse(spends.ctx, &pub, spends.pubkey.data(), spends.pubkey.size()));
    const CScript code{[&] {
        const uint160 key_hash{Hash160(spends.pubkey)};
        CScript script;
        script << OP_DUP << OP_HASH160 << std::span<const unsigned char>{key_hash.begin(), 20} << OP_EQUALVERIFY << OP_CHECKSIG;
        return script;
    }()};
    struct Item {
        secp256k1_ecdsa_signature sig;
        uint256 hash;
    };
    std::vector<Item> items;
    for (size_t t = 0; t < 2; ++t) {
        for (uint32_t i = 0; i < INPUTS_PER_TX; ++i) {
            const Bytes& der{spends.txs[t]->vin[i].scriptWitness.stack[0]};
            Item item;
            Require(secp256k1_ecdsa_signature_parse_der(spends.ctx, &item.sig, der.data(), der.size() - 1));
            item.hash = SignatureHash(code, *spends.txs[t], i, 1, spends.spent.nValue, SigVersion::WITNESS_V0, spends.txdata[t].get());
            items.push_back(item);
        }
    }
    size_t i{0};
    for (auto _ : state) {
        benchmark::DoNotOptimize(secp256k1_ecdsa_verify(spends.ctx, &items[i].sig, items[i].hash.begin(), &pub));
        i = (i + 1) % items.size();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(RawEcdsaVerifyParsedOnce)->Unit(benchmark::kMicrosecond);

} // namespace
