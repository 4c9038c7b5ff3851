/*
 * Checks how the wallet arrives at a fee rate: the required floor, the minimum rate with its coin
 * control, estimate, fallback and pool steps, the discard rate, and the rounding of a fee for a
 * given size. The fixture lends a recording estimator to the node context the wallet asks, and a
 * test that needs relay or pool rates lends a pool as well. Tests then set the wallet's rate
 * fields, call the fee functions and compare both the rate and the reason reported. Reading the
 * estimator's log empties it, so a test can pin exactly which requests the calls since the last
 * reading made.
 */
#include <wallet/fees.h>

#include <common/messages.h>
#include <kernel/mempool_options.h>
#include <policy/fees/block_policy_estimator.h>
#include <test/util/wallet_fixture.h>
#include <txmempool.h>
#include <util/fees.h>
#include <wallet/coincontrol.h>
#include <wallet/wallet.h>

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace wallet {
namespace {

/** Answers the rate the test sets and records every smart-estimate request. */
class RecordingEstimator : public CBlockPolicyEstimator
{
public:
    struct Request {
        int target;
        bool conservative;
        bool with_calc;
        // Lets a whole log be compared with an expected list in one check.
        bool operator==(const Request&) const = default;
    };

    RecordingEstimator() : CBlockPolicyEstimator{fs::path{}, /*read_stale_estimates=*/false} {}

    // Left at its default, this means no estimate, which sends MinimumFeeRate to the wallet's
    // fallback rate.
    CFeeRate answer;
    // Given for whichever horizon is asked; DiscardRate uses it as its target, hence the 1008 its
    // test expects.
    unsigned int longest_target{1008};

    CFeeRate estimateSmartFee(int confTarget, FeeCalculation* feeCalc, bool conservative) const override
    {
        std::lock_guard lock{m_mutex};
        m_requests.push_back({confTarget, conservative, feeCalc != nullptr});
        // Echoes the target so a test can read from the record which one the wallet chose. The
        // reason is left as it was, so a reason that changes was set by the wallet's code.
        if (feeCalc) feeCalc->returnedTarget = confTarget;
        return answer;
    }
    unsigned int MaxTrackedTarget(FeeEstimateHorizon) const override { return longest_target; }

    std::vector<Request> TakeRequests()
    {
        std::lock_guard lock{m_mutex};
        // The exchange hands over the log and leaves an empty one under the same lock, so no
        // request is lost or reported twice.
        return std::exchange(m_requests, {});
    }

private:
    // The lock and the log are mutable because estimateSmartFee is const and still has to record.
    mutable std::mutex m_mutex;
    mutable std::vector<Request> m_requests;
};

// Keeps the size next to the fee: 1000 per 1000 and 2000 per 2000 are the same fraction but give
// different pairs, so a test can tell which of two equal rates was returned.
std::pair<CAmount, int32_t> Parts(const CFeeRate& rate) { return {rate.Fee(), rate.Size()}; }

class FeeRulesTest : public ::testing::Test
{
protected:
    // Declared before the fixture, so they outlive the context they are lent to.
    RecordingEstimator estimator;
    bilingual_str pool_error;
    std::unique_ptr<CTxMemPool> pool;
    WalletFixture fx;
    // Made by fx, so it must come after it; members go in reverse order, so this reference is
    // dropped before the context.
    std::shared_ptr<CWallet> wallet{fx.MakeWallet("w")};

    FeeRulesTest() { fx.context.FeeEstimator(estimator); }

    /** Without a pool the node answers its default relay rates and no pool minimum. */
    CTxMemPool& UsePool(CFeeRate min_relay)
    {
        kernel::MemPoolOptions opts;
        opts.min_relay_feerate = min_relay;
        // This destroys the pool of an earlier call, so the context must be handed the new one
        // before the wallet asks the node anything.
        pool = std::make_unique<CTxMemPool>(opts, pool_error);
        fx.context.Mempool(*pool);
        return *pool;
    }
};

TEST_F(FeeRulesTest, RequiredRateIsTheHigherOfWalletAndRelayAndTheWalletsOnATie)
{
    struct Case {
        CFeeRate wallet_min;
        CFeeRate relay;
        std::pair<CAmount, int32_t> required;
        // The fee is rounded up: at 100 per 1000, 141 units cost 14.1, so 15; at 1001 per 1000
        // they cost 141.141, so 142.
        CAmount fee_of_141;
    };
    for (const Case& c : std::vector<Case>{
             {CFeeRate{1000}, CFeeRate{100}, {1000, 1000}, 141},
             {CFeeRate{50}, CFeeRate{100}, {100, 1000}, 15},
             // Equal fractions: the wallet's own rate, its size included.
             {CFeeRate{1000}, CFeeRate{2000, 2000}, {1000, 1000}, 141},
             {CFeeRate{1001}, CFeeRate{100}, {1001, 1000}, 142},
         }) {
        UsePool(c.relay);
        wallet->m_min_tx_feerate = c.wallet_min;
        EXPECT_EQ(Parts(RequiredFeeRate(*wallet)), c.required) << c.wallet_min.Fee();
        EXPECT_EQ(RequiredFee(*wallet, 141), c.fee_of_141) << c.wallet_min.Fee();
    }
}

TEST_F(FeeRulesTest, ACoinControlRateIsTakenAsGivenOnlyWithTheOverride)
{
    // The pool minimum and the estimate are both far above the chosen rates, so either one would
    // show in the result if it were used.
    UsePool(CFeeRate{100}).RaiseRollingFee(CFeeRate{50'000});
    estimator.answer = CFeeRate{7000};
    CCoinControl control;
    control.m_fee_rate = CFeeRate{1};

    control.m_override_fee_rate = true;
    FeeCalculation calc;
    // Preset so that a record left alone can be told from one reset to its default.
    calc.reason = FeeReason::CONSERVATIVE;
    EXPECT_EQ(Parts(MinimumFeeRate(*wallet, control, &calc)), std::pair(CAmount{1}, 1000));
    EXPECT_EQ(calc.reason, FeeReason::CONSERVATIVE);
    EXPECT_EQ(calc.returnedTarget, 0);

    // Now the rate of 1 is raised to the required rate, the wallet's 1000 being higher than the
    // relay's 100, and the reason changes with it.
    control.m_override_fee_rate = false;
    EXPECT_EQ(Parts(MinimumFeeRate(*wallet, control, &calc)), std::pair(CAmount{1000}, 1000));
    EXPECT_EQ(common::FeeReasonText(calc.reason), "Minimum Required Fee");

    // Above the floor the rate stands: the pool minimum is not applied to a chosen rate.
    control.m_fee_rate = CFeeRate{2000};
    calc.reason = FeeReason::CONSERVATIVE;
    EXPECT_EQ(Parts(MinimumFeeRate(*wallet, control, &calc)), std::pair(CAmount{2000}, 1000));
    EXPECT_EQ(calc.reason, FeeReason::CONSERVATIVE);
    EXPECT_TRUE(estimator.TakeRequests().empty());
}

TEST_F(FeeRulesTest, WithoutAnEstimateTheFallbackDecidesAndZeroMeansNoFee)
{
    struct Case {
        CAmount fallback;
        CAmount pool_minimum;
        CAmount wallet_min;
        std::pair<CAmount, int32_t> rate;
        std::string reason;
    };
    // A fallback of zero ends the calculation at a zero rate, which neither a pool minimum of 5000
    // nor a wallet minimum of 90'000 raises. Otherwise the pool minimum is applied first and the
    // required rate second, and the reason names the last step that raised the rate: 20'000
    // becomes 30'000, then 40'000, in the last case.
    for (const Case& c : std::vector<Case>{
             {0, 5000, 1000, {0, 1000}, "Fallback fee"},
             {0, 0, 90'000, {0, 1000}, "Fallback fee"},
             {20'000, 0, 1000, {20'000, 1000}, "Fallback fee"},
             {20'000, 30'000, 1000, {30'000, 1000}, "Mempool Min Fee"},
             {20'000, 30'000, 40'000, {40'000, 1000}, "Minimum Required Fee"},
         }) {
        CTxMemPool& node_pool{UsePool(CFeeRate{100})};
        if (c.pool_minimum) node_pool.RaiseRollingFee(CFeeRate{c.pool_minimum});
        wallet->m_fallback_feerate = CFeeRate{c.fallback};
        wallet->m_min_tx_feerate = CFeeRate{c.wallet_min};
        FeeCalculation calc;
        EXPECT_EQ(Parts(MinimumFeeRate(*wallet, CCoinControl{}, &calc)), c.rate) << c.fallback << " " << c.pool_minimum;
        EXPECT_EQ(common::FeeReasonText(calc.reason), c.reason) << c.fallback << " " << c.pool_minimum;
        // Without a record the same rate comes back and nothing else is touched.
        EXPECT_EQ(Parts(MinimumFeeRate(*wallet, CCoinControl{}, nullptr)), c.rate);
    }
}

TEST_F(FeeRulesTest, AnEstimateIsFlooredAndEachCallAsksTheNodeAgain)
{
    CTxMemPool& node_pool{UsePool(CFeeRate{100})};
    FeeCalculation calc;
    estimator.answer = CFeeRate{3000};
    EXPECT_EQ(Parts(MinimumFeeRate(*wallet, CCoinControl{}, &calc)), std::pair(CAmount{3000}, 1000));
    // 3000 clears both floors, so no step writes a reason.
    EXPECT_EQ(calc.reason, FeeReason::NONE);
    EXPECT_EQ(calc.returnedTarget, 6);

    estimator.answer = CFeeRate{500};
    EXPECT_EQ(Parts(MinimumFeeRate(*wallet, CCoinControl{}, &calc)), std::pair(CAmount{1000}, 1000));
    EXPECT_EQ(calc.reason, FeeReason::REQUIRED);

    node_pool.RaiseRollingFee(CFeeRate{4000});
    estimator.answer = CFeeRate{3000};
    // The pool's 4000 is above the required 1000, so the second floor changes nothing and the pool
    // stays the reason.
    EXPECT_EQ(Parts(MinimumFeeRate(*wallet, CCoinControl{}, &calc)), std::pair(CAmount{4000}, 1000));
    EXPECT_EQ(calc.reason, FeeReason::MEMPOOL_MIN);
    EXPECT_EQ(estimator.TakeRequests().size(), 3u);
}

TEST_F(FeeRulesTest, TheEstimateModeAndReplaceabilityChooseTheEstimateKind)
{
    estimator.answer = CFeeRate{3000};
    struct Case {
        FeeEstimateMode mode;
        std::optional<bool> replaceable;
        bool wallet_rbf;
        bool conservative;
    };
    // An explicit mode settles the kind by itself. With the mode unset, the estimate is
    // conservative unless the transaction is replaceable, and the control's choice there comes
    // before the wallet's setting: false over true still asks conservatively.
    for (const Case& c : std::vector<Case>{
             {FeeEstimateMode::ECONOMICAL, false, true, false},
             {FeeEstimateMode::ECONOMICAL, std::nullopt, false, false},
             {FeeEstimateMode::UNSET, std::nullopt, true, false},
             {FeeEstimateMode::UNSET, std::nullopt, false, true},
             {FeeEstimateMode::UNSET, false, true, true},
             {FeeEstimateMode::UNSET, true, false, false},
             {FeeEstimateMode::CONSERVATIVE, true, true, true},
             {FeeEstimateMode::CONSERVATIVE, std::nullopt, true, true},
         }) {
        wallet->m_signal_replaceable = c.wallet_rbf;
        CCoinControl control;
        control.m_estimate_mode = c.mode;
        control.m_replaceable = c.replaceable;
        MinimumFeeRate(*wallet, control, nullptr);
        EXPECT_EQ(estimator.TakeRequests(), (std::vector<RecordingEstimator::Request>{{6, c.conservative, false}}))
            << static_cast<int>(c.mode) << " " << c.replaceable.value_or(c.wallet_rbf);
    }

    // The coin control's target wins over the wallet's.
    wallet->m_tx_confirm_target = 9;
    // The last case left the wallet signalling replacement, so with nothing set in this control
    // both requests are expected to be not conservative.
    CCoinControl control;
    FeeCalculation calc;
    MinimumFee(*wallet, 200, control, &calc);
    control.m_conf_target = 3;
    MinimumFee(*wallet, 200, control, &calc);
    EXPECT_EQ(estimator.TakeRequests(), (std::vector<RecordingEstimator::Request>{{9, false, true}, {3, false, true}}));
}

TEST_F(FeeRulesTest, MinimumFeeRoundsUp)
{
    for (const auto& [estimate, fee] : std::vector<std::pair<CAmount, CAmount>>{{1000, 141}, {1001, 142}}) {
        estimator.answer = CFeeRate{estimate};
        EXPECT_EQ(MinimumFee(*wallet, 141, CCoinControl{}, nullptr), fee) << estimate;
    }
}

TEST_F(FeeRulesTest, DiscardRateTakesTheLowerOfEstimateAndDiscardFeeAboveDust)
{
    // An empty estimate gives way to the discard fee, otherwise the lower of the two is taken, and
    // the dust rate is applied last: an estimate of 2000 against a discard fee of 10'000 gives
    // 2000, raised to 3000.
    struct Case {
        CFeeRate estimate;
        CFeeRate discard;
        std::pair<CAmount, int32_t> rate;
    };
    // No pool: the node's default dust relay rate of 3,000 per 1000 is the floor.
    for (const Case& c : std::vector<Case>{
             {CFeeRate{}, CFeeRate{10'000}, {10'000, 1000}},
             {CFeeRate{5000}, CFeeRate{10'000}, {5000, 1000}},
             {CFeeRate{20'000}, CFeeRate{10'000}, {10'000, 1000}},
             // Only a strictly lower discard fee replaces the estimate.
             {CFeeRate{20'000, 2000}, CFeeRate{10'000}, {20'000, 2000}},
             {CFeeRate{}, CFeeRate{0}, {3000, 1000}},
             {CFeeRate{2000}, CFeeRate{10'000}, {3000, 1000}},
         }) {
        estimator.answer = c.estimate;
        wallet->m_discard_feerate = c.discard;
        EXPECT_EQ(Parts(DiscardRate(*wallet)), c.rate) << c.estimate.Fee() << " " << c.discard.Fee();
        EXPECT_EQ(estimator.TakeRequests(), (std::vector<RecordingEstimator::Request>{{1008, false, false}}));
    }
}

TEST(FeeRulesDeathTest, AWalletWithoutAChainStops)
{
    WalletFixture fx;
    CWallet wallet{nullptr, "w", fx.MakeWalletDatabase("w")};
    // A death test runs its statement in a child process, so the stop does not end this test and
    // the next check starts from the same wallet. The child's error output must mention m_chain.
    EXPECT_DEATH(RequiredFeeRate(wallet), "m_chain");
    EXPECT_DEATH(MinimumFeeRate(wallet, CCoinControl{}, nullptr), "m_chain");
    EXPECT_DEATH(DiscardRate(wallet), "m_chain");
}

} // namespace
} // namespace wallet
