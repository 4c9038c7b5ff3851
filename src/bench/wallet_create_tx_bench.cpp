// Building a payment of about 50 coins from a wallet of 10,000 confirmed P2WPKH coins: (a) the
// coin collection and selection alone, as creation parameterises them; (b) the whole unsigned
// creation without the grouped comparison; (c) the same with it; and (b) signed. Times are the
// thread's CPU time, the four timed in turn within every iteration.
#include <bench/cpu_ratio.h>
#include <bench/wallet_coins_fixture.h>
#include <consensus/amount.h>
#include <outputtype.h>
#include <policy/feerate.h>
#include <policy/policy.h>
#include <random.h>
#include <wallet/coincontrol.h>
#include <wallet/coinselection.h>
#include <wallet/fees.h>
#include <wallet/recipient.h>
#include <wallet/spend.h>
#include <wallet/wallet.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace wallet;

/** About 50 of the fixture's coins of some 10,000 zlettins each, after their input fees. */
constexpr CAmount PAYMENT{490'000};
const CFeeRate RATE{2000};

/** The selection parameters creation fills for one P2WPKH payment with P2WPKH change. */
SelectionParams CreationParams(const CWallet& wallet, FastRandomContext& rng)
{
    SelectionParams params{rng};
    const CTxOut change{0, GetScriptForDestination(WitnessV0KeyHash{uint160{}})};
    params.change_output_size = 31;
    params.change_spend_size = 68;
    params.effective_feerate = RATE;
    params.long_term_feerate = wallet.m_consolidation_feerate;
    params.discard_feerate = DiscardRate(wallet);
    params.change_fee = RATE.GetFee(params.change_output_size);
    params.cost_of_change = params.discard_feerate.GetFee(params.change_spend_size) + params.change_fee;
    params.min_change_target = RandomChangeTarget(PAYMENT, params.change_fee, rng);
    params.min_viable_change = std::max(params.discard_feerate.GetFee(params.change_spend_size) + 1, DustThreshold(change, params.discard_feerate));
    params.size_without_inputs = 10 + 1 + 31;
    params.tx_version = 2;
    params.max_tx_weight = MAX_STANDARD_TX_WEIGHT;
    return params;
}

void WalletCreateTransaction(benchmark::State& state)
{
    static CoinsWallet coins{1};
    CWallet& wallet{*coins.wallet};
    std::lock_guard lock{wallet.cs_wallet};
    // The receiving manager also serves change.
    if (wallet.m_internal_spk_managers.empty()) {
        wallet.LoadActiveScriptPubKeyMan((*wallet.AllScriptPubKeyMans().begin())->Id(), OutputType::BECH32, /*internal=*/true);
    }
    wallet.m_fallback_feerate = RATE;
    const std::vector<CRecipient> recipients{CRecipient{WitnessV0KeyHash{uint160{std::vector<unsigned char>(20, 0x42)}}, PAYMENT, false}};
    const CCoinControl coin_control;

    double a_ns{0}, b_ns{0}, c_ns{0}, signed_ns{0};
    int64_t calls{0};
    size_t a_inputs{0}, b_inputs{0};
    const auto create{[&](CAmount allowance, bool sign, double& ns) {
        wallet.m_max_partial_spend_avoidance_fee = allowance;
        const double start{ThreadCpuNs()};
        const auto result{CreateTransaction(wallet, recipients, std::nullopt, coin_control, sign)};
        ns += ThreadCpuNs() - start;
        if (!result) {
            state.SkipWithError(("creation failed: " + util::ErrorString(result).original).c_str());
            return size_t{0};
        }
        return result->transaction->vin.size();
    }};
    for (auto _ : state) {
        const double start{ThreadCpuNs()};
        FastRandomContext rng;
        const SelectionParams params{CreationParams(wallet, rng)};
        CoinsByType available{CollectAvailableCoins(wallet, &coin_control, RATE)};
        const auto selected{RunCoinSelection(wallet, available, CoinsByType{}, PAYMENT + RATE.GetFee(params.size_without_inputs), coin_control, params)};
        a_ns += ThreadCpuNs() - start;
        if (!selected) state.SkipWithError("selection failed");
        a_inputs += selected ? selected->GetInputSet().size() : 0;

        b_inputs += create(-1, false, b_ns);
        create(0, false, c_ns);
        create(-1, true, signed_ns);
        ++calls;
    }
    state.counters["a_select_ms"] = a_ns / calls / 1e6;
    state.counters["b_create_ms"] = b_ns / calls / 1e6;
    state.counters["c_grouped_ms"] = c_ns / calls / 1e6;
    state.counters["b_signed_ms"] = signed_ns / calls / 1e6;
    state.counters["b_x_a"] = b_ns / a_ns;
    state.counters["c_x_a"] = c_ns / a_ns;
    state.counters["a_inputs"] = static_cast<double>(a_inputs) / calls;
    state.counters["b_inputs"] = static_cast<double>(b_inputs) / calls;
}

} // namespace

BENCHMARK(WalletCreateTransaction)->Unit(benchmark::kMillisecond)->MinTime(2);
