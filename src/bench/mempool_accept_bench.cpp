// Mempool acceptance of one transaction through ChainstateManager::ProcessTransaction: 10,000
// independent signed one-in-two-out P2WPKH spends into an empty pool and into a pool of 50,000,
// per call (median and 99th percentile), against one bare VerifyScript of the same input; and one
// replacement case (each call evicts one pool transaction). And ProcessNewPackage submission of
// 1,000 one-parent-one-child packages (parent below the fee floor, the child paying for both) into a
// pool of 10,000, per package, against the same pairs (parent paying) sent one by one.
#include <bench/key_signer.h>
#include <script/interpreter.h>
#include <script/transaction_checker.h>
#include <test/util/mempool_accept.h>
#include <validation_mempool_accept.h>
#include <validation_package_accept.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

namespace {

using namespace mempool_test;

constexpr size_t TIMED_TXS{10'000};
// The value of each coin the benchmarks create. It also goes into signing and into the bare
// VerifyScript, and a witness v0 signature commits to the amount spent, so these places must
// agree.
constexpr CAmount SPENT_VALUE{100'000};

using Clock = std::chrono::steady_clock;

/** A chain state with an empty pool and signed spends of coins already in the coins tip. */
struct AcceptBench {
    AcceptChain chain;
    KeySigner signer;
    // Initialised from signer, so it has to stay declared after it.
    CScript p2wpkh{PayToWitnessKeyHash(signer.PubKey())};

    /** Signed spends of fresh coins; `fee` leaves the rest in two outputs. */
    std::vector<CTransactionRef> SignedSpends(size_t count, CAmount fee, std::vector<COutPoint>* coins = nullptr)
    {
        std::vector<CTransactionRef> txs;
        txs.reserve(count);
        for (size_t i = 0; i < count; ++i) {
            // With coins given, transaction i spends coins[i], so the list needs at least count
            // entries. Spending outpoints again that earlier transactions used is what makes the
            // replacements conflict with them.
            const COutPoint coin{coins ? (*coins)[i] : chain.AddCoin(SPENT_VALUE, p2wpkh)};
            // A fee of 1,000 gives two outputs of (100,000 - 1,000) / 2 = 49,500. If the rest is
            // odd, the unit lost in the division is added to the fee.
            const CAmount half{(SPENT_VALUE - fee) / 2};
            txs.push_back(MakeTransactionRef(TestChain::SpendP2wpkh(signer, {coin}, SPENT_VALUE, {CTxOut{half, p2wpkh}, CTxOut{half, p2wpkh}})));
        }
        return txs;
    }

    /** Fills the pool with cheap unsigned spends; false when one is refused. */
    bool Prefill(size_t count)
    {
        for (size_t i = 0; i < count; ++i) {
            // Outputs of 50,000 and 49,000 leave a fee of 1,000. Each spend uses its own new coin,
            // so the entries are independent of each other.
            const CTransactionRef tx{MakeTransactionRef(SpendAnyone({chain.AddCoin(SPENT_VALUE)}, {SPENT_VALUE / 2, SPENT_VALUE / 2 - 1000}))};
            if (chain.Accept(tx).m_result_type != MempoolAcceptResult::ResultType::ACCEPTED) return false;
        }
        return true;
    }
};

/** Microseconds of each call, sorted. */
template <typename Call>
std::vector<double> TimeEach(size_t count, Call call)
{
    std::vector<double> micros;
    // Reserving up front keeps reallocation out of the total that the callers measure around this
    // whole function.
    micros.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        const auto start{Clock::now()};
        call(i);
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    // Quantile needs ascending order. After this, a position in the result no longer tells which
    // call it was.
    std::sort(micros.begin(), micros.end());
    return micros;
}

// Takes the element at the rounded-down rank, without interpolation. For 10,000 values and q =
// 0.99 the rank is 0.99 * 9,999 = 9,899.01, so element 9,899 is returned. The list must not be
// empty, since size() - 1 would wrap around.
double Quantile(const std::vector<double>& sorted, double q) { return sorted[static_cast<size_t>(q * (sorted.size() - 1))]; }

/** Median microseconds of one bare VerifyScript per transaction's first input. */
double BareVerifyMedian(const std::vector<CTransactionRef>& txs, const CScript& spent_script)
{
    return Quantile(TimeEach(txs.size(), [&](size_t i) {
                        const CTransaction& tx{*txs[i]};
                        PrecomputedTransactionData data;
                        // The precomputed hashes are built inside the timed call, so their cost
                        // counts as part of one verification.
                        data.Init(tx, {CTxOut{SPENT_VALUE, spent_script}});
                        const TransactionSignatureChecker checker{&tx, 0, SPENT_VALUE, data, MissingDataBehavior::ABORT};
                        benchmark::DoNotOptimize(VerifyScript(tx.vin[0].scriptSig, spent_script, &tx.vin[0].scriptWitness,
                                                              StandardScriptVerifyFlags, checker));
                    }),
                    0.5);
}

void Report(benchmark::State& state, const std::vector<double>& calls, double verify_median)
{
    state.counters["median_us"] = Quantile(calls, 0.5);
    state.counters["p99_us"] = Quantile(calls, 0.99);
    state.counters["verify_us"] = verify_median;
    // The cost of a whole acceptance expressed in script verifications; 3 would mean that a median
    // call takes as long as three of them.
    state.counters["median_per_verify"] = Quantile(calls, 0.5) / verify_median;
}

void ProcessTransactionP2wpkh(benchmark::State& state)
{
    AcceptBench bench;
    if (!bench.Prefill(static_cast<size_t>(state.range(0)))) state.SkipWithError("prefill refused");
    // Signing happens before the loop, so only acceptance is timed. The transactions are used up
    // by one pass, because they stay in the pool, which is why the benchmark is registered with a
    // single iteration.
    const std::vector<CTransactionRef> txs{bench.SignedSpends(TIMED_TXS, 1000)};
    ChainstateManager& chainman{bench.chain.chain.chainman()};
    for (auto _ : state) {
        const auto start{Clock::now()};
        const std::vector<double> calls{TimeEach(txs.size(), [&](size_t i) {
            // Taken anew for each transaction, so the cost of locking is part of every sample.
            std::lock_guard lock{cs_main};
            if (chainman.ProcessTransaction(txs[i]).m_result_type != MempoolAcceptResult::ResultType::ACCEPTED) state.SkipWithError("refused");
        })};
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        // Runs after the iteration time is set, so the verification yardstick does not add to it.
        Report(state, calls, BareVerifyMedian(txs, bench.p2wpkh));
    }
}

/** Each call replaces one pool transaction spending the same coin with a higher fee. */
void ProcessTransactionReplacement(benchmark::State& state)
{
    constexpr size_t PAIRS{2'000};
    AcceptBench bench;
    const std::vector<CTransactionRef> originals{bench.SignedSpends(PAIRS, 1000)};
    std::vector<COutPoint> coins;
    for (const CTransactionRef& tx : originals) coins.push_back(tx->vin[0].prevout);
    // The same coins with a fee of 5,000 instead of 1,000, so each output drops from 49,500 to
    // 47,500. Replacement i conflicts with original i and with no other.
    const std::vector<CTransactionRef> replacements{bench.SignedSpends(PAIRS, 5000, &coins)};
    ChainstateManager& chainman{bench.chain.chain.chainman()};
    // The originals must all be in the pool before timing starts; otherwise a replacement would be
    // a plain addition and fail the check on m_replaced_txs below.
    for (const CTransactionRef& tx : originals) {
        std::lock_guard lock{cs_main};
        if (chainman.ProcessTransaction(tx).m_result_type != MempoolAcceptResult::ResultType::ACCEPTED) state.SkipWithError("original refused");
    }
    for (auto _ : state) {
        const auto start{Clock::now()};
        const std::vector<double> calls{TimeEach(replacements.size(), [&](size_t i) {
            std::lock_guard lock{cs_main};
            const MempoolAcceptResult result{chainman.ProcessTransaction(replacements[i])};
            // Acceptance alone is not enough: exactly one evicted transaction shows that the call
            // went through the replacement path.
            if (result.m_result_type != MempoolAcceptResult::ResultType::ACCEPTED || result.m_replaced_txs.size() != 1) {
                state.SkipWithError("replacement refused");
            }
        })};
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        Report(state, calls, BareVerifyMedian(replacements, bench.p2wpkh));
    }
}

/** Signed parent and child pairs; the parent pays parent_fee, the child 2,000 zlettins. */
std::vector<Package> SignedPairs(AcceptBench& bench, size_t count, CAmount parent_fee)
{
    constexpr CAmount CHILD_FEE{2000};
    std::vector<Package> pairs;
    pairs.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        const COutPoint coin{bench.chain.AddCoin(SPENT_VALUE, bench.p2wpkh)};
        // With parent_fee 0 the parent passes on 100,000 and the child 98,000; with 1,000 these
        // are 99,000 and 97,000. The child is signed for parent_out, the amount of the output it
        // spends, not for SPENT_VALUE.
        const CAmount parent_out{SPENT_VALUE - parent_fee};
        const CTransactionRef parent{
            MakeTransactionRef(TestChain::SpendP2wpkh(bench.signer, {coin}, SPENT_VALUE, {CTxOut{parent_out, bench.p2wpkh}}))};
        const CTransactionRef child{MakeTransactionRef(
            TestChain::SpendP2wpkh(bench.signer, {COutPoint{parent->GetHash(), 0}}, parent_out, {CTxOut{parent_out - CHILD_FEE, bench.p2wpkh}}))};
        // Parent first: the one-by-one run submits in this order, and the child's input does not
        // exist until its parent is in the pool.
        pairs.push_back({parent, child});
    }
    return pairs;
}

void ProcessNewPackageCpfp(benchmark::State& state)
{
    constexpr size_t PACKAGES{1'000};
    constexpr size_t POOL{10'000};
    // Two separate chain states with pools of equal size, so the packages accepted first do not
    // enlarge the pool that the one-by-one run meets.
    AcceptBench packaged;
    AcceptBench single;
    if (!packaged.Prefill(POOL) || !single.Prefill(POOL)) state.SkipWithError("prefill refused");
    const std::vector<Package> packages{SignedPairs(packaged, PACKAGES, 0)};
    // Sent alone, a parent has to pay for itself, so here it pays 1,000, whereas the packaged
    // parents pay nothing.
    const std::vector<Package> pairs{SignedPairs(single, PACKAGES, 1000)};
    Chainstate& chainstate{packaged.chain.chainstate()};
    ChainstateManager& chainman{single.chain.chain.chainman()};
    for (auto _ : state) {
        const auto start{Clock::now()};
        const std::vector<double> package_calls{TimeEach(packages.size(), [&](size_t i) {
            std::lock_guard lock{cs_main};
            if (!ProcessNewPackage(chainstate, *packaged.chain.pool, packages[i], false, std::nullopt).m_package_state.IsValid()) {
                state.SkipWithError("package refused");
            }
        })};
        // The iteration time covers the packages only; the one-by-one run follows and shows up
        // just in the counters.
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        const std::vector<double> pair_calls{TimeEach(pairs.size(), [&](size_t i) {
            std::lock_guard lock{cs_main};
            // One sample covers parent and child under a single lock, so it compares with one
            // package call and not with half of one.
            for (const CTransactionRef& tx : pairs[i]) {
                if (chainman.ProcessTransaction(tx).m_result_type != MempoolAcceptResult::ResultType::ACCEPTED) state.SkipWithError("refused");
            }
        })};
        state.counters["median_us"] = Quantile(package_calls, 0.5);
        state.counters["p99_us"] = Quantile(package_calls, 0.99);
        state.counters["one_by_one_median_us"] = Quantile(pair_calls, 0.5);
        state.counters["median_ratio"] = Quantile(package_calls, 0.5) / Quantile(pair_calls, 0.5);
    }
}

} // namespace

// All three benchmarks use up their transactions in the first pass, so they must keep
// Iterations(1). The loops report their own time through SetIterationTime, which is why manual
// time is needed.
BENCHMARK(ProcessNewPackageCpfp)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ProcessTransactionP2wpkh)->Arg(0)->Arg(50'000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ProcessTransactionReplacement)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
