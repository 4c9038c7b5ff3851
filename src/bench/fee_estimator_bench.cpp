// The fee estimator on records filled by a 2,000-block synthetic history: one block confirming
// 4,000 of 20,000 tracked transactions, smart estimates at four targets in both modes against the
// long record's own median search at target 2, and writing and reading "fee_estimates.dat".
#include <policy/feerate.h>
#include <policy/fees/block_policy_estimator.h>
#include <streams.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

CTransactionRef MakeTx(uint32_t serial)
{
    CMutableTransaction tx;
    tx.vin.emplace_back();
    tx.vin[0].prevout.n = serial;
    tx.vin[0].nSequence = serial >> 16;
    tx.vout.emplace_back();
    return MakeTransactionRef(std::move(tx));
}

/** A deterministic fee rate spread over two decades, and a confirmation delay that falls with it. */
CAmount RateOf(uint32_t serial) { return 1'000 + static_cast<CAmount>((serial * 2'654'435'761u) % 99'000); }
unsigned int DelayOf(CAmount rate) { return 1 + static_cast<unsigned int>((100'000 - rate) / 10'000); }

struct Fixture {
    std::filesystem::path dir;
    std::unique_ptr<CBlockPolicyEstimator> est;
    unsigned int height{1000};
    uint32_t serial{1};

    Fixture()
    {
        std::string pattern{(std::filesystem::temp_directory_path() / "zeltar_bench_XXXXXX").native()};
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        dir = pattern;
        est = std::make_unique<CBlockPolicyEstimator>(dir / "fee_estimates.dat", false);
        est->processBlock({}, height);
        std::map<unsigned int, std::vector<RemovedMempoolTransactionInfo>> due;
        for (int b = 0; b < 2'000; b++) {
            for (int i = 0; i < 40; i++) {
                const CTransactionRef tx{MakeTx(serial)};
                const CAmount rate{RateOf(serial++)};
                est->processTransaction(NewMempoolTransactionInfo{tx, rate, 1000, height, false, false, true, true});
                due[height + DelayOf(rate)].push_back(RemovedMempoolTransactionInfo{tx, rate, 1000, height});
            }
            ++height;
            est->processBlock(due[height], height);
            due.erase(height);
        }
        est->FlushUnconfirmed();
    }
    ~Fixture() { std::filesystem::remove_all(dir); }
};

Fixture& Shared()
{
    static Fixture fixture;
    return fixture;
}

void FeeEstimatorProcessBlock(benchmark::State& state)
{
    Fixture& f{Shared()};
    constexpr int TRACKED{20'000};
    constexpr int CONFIRMED{4'000};
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<RemovedMempoolTransactionInfo> block;
        std::vector<CTransactionRef> left;
        for (int i = 0; i < TRACKED; i++) {
            const CTransactionRef tx{MakeTx(f.serial)};
            const CAmount rate{RateOf(f.serial++)};
            f.est->processTransaction(NewMempoolTransactionInfo{tx, rate, 1000, f.height, false, false, true, true});
            if (i < CONFIRMED) {
                block.push_back(RemovedMempoolTransactionInfo{tx, rate, 1000, f.height});
            } else {
                left.push_back(tx);
            }
        }
        state.ResumeTiming();
        f.est->processBlock(block, ++f.height);
        state.PauseTiming();
        for (const CTransactionRef& tx : left) f.est->RemoveTx(tx->GetHash());
        state.ResumeTiming();
    }
    state.counters["ns_per_block_tx"] = benchmark::Counter(static_cast<double>(state.iterations()) * CONFIRMED * 1e-9,
                                                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void FeeEstimatorSmartFee(benchmark::State& state)
{
    Fixture& f{Shared()};
    const int target{static_cast<int>(state.range(0))};
    const bool conservative{state.range(1) != 0};
    for (auto _ : state) {
        FeeCalculation calc;
        benchmark::DoNotOptimize(f.est->estimateSmartFee(target, &calc, conservative));
    }
}

void FeeEstimatorLongMedianTarget2(benchmark::State& state)
{
    Fixture& f{Shared()};
    for (auto _ : state) {
        benchmark::DoNotOptimize(f.est->WithStats(FeeEstimateHorizon::LONG_HALFLIFE, [&](const TxConfirmStats& s) {
            return s.EstimateMedianVal(2, 0.1, 0.95, f.height);
        }));
    }
}

void FeeEstimatorWriteFile(benchmark::State& state)
{
    Fixture& f{Shared()};
    for (auto _ : state) {
        AutoFile file{fsbridge::fopen(f.dir / "bench.dat", "wb")};
        benchmark::DoNotOptimize(f.est->Write(file));
    }
}

void FeeEstimatorReadFile(benchmark::State& state)
{
    Fixture& f{Shared()};
    {
        AutoFile file{fsbridge::fopen(f.dir / "bench.dat", "wb")};
        if (!f.est->Write(file)) state.SkipWithError("write failed");
    }
    CBlockPolicyEstimator reader{f.dir / "none.dat", false};
    for (auto _ : state) {
        AutoFile file{fsbridge::fopen(f.dir / "bench.dat", "rb")};
        benchmark::DoNotOptimize(reader.Read(file));
    }
}

} // namespace

BENCHMARK(FeeEstimatorProcessBlock)->Unit(benchmark::kMicrosecond);
BENCHMARK(FeeEstimatorSmartFee)->ArgsProduct({{2, 6, 144, 1008}, {0, 1}})->Unit(benchmark::kMicrosecond);
BENCHMARK(FeeEstimatorLongMedianTarget2)->Unit(benchmark::kMicrosecond);
BENCHMARK(FeeEstimatorWriteFile)->Unit(benchmark::kMicrosecond);
BENCHMARK(FeeEstimatorReadFile)->Unit(benchmark::kMicrosecond);
