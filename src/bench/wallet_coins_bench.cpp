// The wallet's available coins with a fee rate over 10,000 confirmed P2WPKH coins, held (a) one per
// record in 10,000 records and (b) a hundred per record in 100 records, beside the reference: the
// signed input size of the same 10,000 outputs alone. Times are the thread's CPU time.
#include <bench/cpu_ratio.h>
#include <bench/wallet_coins_fixture.h>
#include <key.h>
#include <key_io.h>
#include <outputtype.h>
#include <policy/feerate.h>
#include <script/descriptor.h>
#include <script/signingprovider.h>
#include <test/util/wallet_fixture.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/spend.h>
#include <wallet/transaction.h>
#include <wallet/wallet.h>
#include <wallet/walletutil.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace wallet;

constexpr int COINS{CoinsWallet::COINS};

/** The three are timed in turn within every iteration, so load changes cannot skew the ratios. */
void WalletAvailableCoins(benchmark::State& state)
{
    static CoinsWallet spread{1};
    static CoinsWallet grouped{100};
    const CFeeRate rate{5000};
    std::lock_guard lock_a{spread.wallet->cs_wallet};
    std::lock_guard lock_b{grouped.wallet->cs_wallet};
    double ref_ns{0}, a_ns{0}, b_ns{0};
    int64_t calls{0};
    for (auto _ : state) {
        double start{ThreadCpuNs()};
        int64_t sum{0};
        for (const CTxOut& txout : spread.outputs) sum += MaxSignedInputSize(txout, *spread.wallet);
        benchmark::DoNotOptimize(sum);
        ref_ns += ThreadCpuNs() - start;

        start = ThreadCpuNs();
        const CoinsByType a{CollectAvailableCoins(*spread.wallet, nullptr, rate)};
        a_ns += ThreadCpuNs() - start;
        if (a.CoinCount() != COINS) state.SkipWithError(("spread wallet: " + std::to_string(a.CoinCount()) + " coins").c_str());

        start = ThreadCpuNs();
        const CoinsByType b{CollectAvailableCoins(*grouped.wallet, nullptr, rate)};
        b_ns += ThreadCpuNs() - start;
        if (b.CoinCount() != COINS) state.SkipWithError("grouped wallet: wrong coin count");
        ++calls;
    }
    state.counters["reference_ms"] = ref_ns / calls / 1e6;
    state.counters["a_10000_records_ms"] = a_ns / calls / 1e6;
    state.counters["b_100_records_ms"] = b_ns / calls / 1e6;
    state.counters["a_x_reference"] = a_ns / ref_ns;
    state.counters["b_x_a"] = b_ns / a_ns;
}

} // namespace

BENCHMARK(WalletAvailableCoins)->Unit(benchmark::kMillisecond)->MinTime(2);
