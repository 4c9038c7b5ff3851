/*
 * Turns the wallet's own settings, a spend's coin control and the node's current answers into fee
 * rates, and rates into fees for a size. The two size functions go through the two rate functions,
 * so a fee and its rate follow the same rule. A rate is chosen first and raised to its floors
 * afterwards, with RequiredFeeRate as the last floor of MinimumFeeRate.
 */
#include <wallet/fees.h>

#include <interfaces/chain.h>
#include <policy/fees/block_policy_estimator.h>
#include <util/fees.h>
#include <wallet/coincontrol.h>
#include <wallet/wallet.h>

#include <algorithm>
#include <cstdint>
#include <limits>

namespace wallet {

namespace {

/** Sizes past what a rate's fee takes are beyond any transaction; clamping keeps the cast defined. */
int32_t VirtualBytes(unsigned int tx_bytes)
{
    return static_cast<int32_t>(std::min<unsigned int>(tx_bytes, std::numeric_limits<int32_t>::max()));
}

void SetReason(FeeCalculation* fee_calc, FeeReason reason)
{
    if (fee_calc) fee_calc->reason = reason;
}

} // namespace

CFeeRate RequiredFeeRate(const CWallet& wallet)
{
    const CFeeRate relay{wallet.chain().minRelayFeeRate()};
    return wallet.m_min_tx_feerate < relay ? relay : wallet.m_min_tx_feerate;
}

CAmount RequiredFee(const CWallet& wallet, unsigned int tx_bytes)
{
    return RequiredFeeRate(wallet).GetFee(VirtualBytes(tx_bytes));
}

CFeeRate MinimumFeeRate(const CWallet& wallet, const CCoinControl& coin_control, FeeCalculation* fee_calc)
{
    interfaces::Chain& chain{wallet.chain()};
    CFeeRate rate;
    // A rate set by coin control skips the estimate, the fallback and the pool minimum. Without
    // the override flag it still meets the required floor below: 500 against a required 1,000
    // gives 1,000.
    if (coin_control.m_fee_rate) {
        rate = *coin_control.m_fee_rate;
        if (coin_control.m_override_fee_rate) return rate;
    } else {
        const unsigned int target{coin_control.m_conf_target.value_or(wallet.m_tx_confirm_target)};
        const bool replaceable{coin_control.m_replaceable.value_or(wallet.m_signal_replaceable)};
        bool conservative{!replaceable};
        // An explicit mode wins over the default taken from replaceability, where a replaceable
        // transaction can do with the economical estimate because its fee can still be raised.
        if (coin_control.m_estimate_mode == FeeEstimateMode::CONSERVATIVE) conservative = true;
        if (coin_control.m_estimate_mode == FeeEstimateMode::ECONOMICAL) conservative = false;

        rate = chain.smartFeeEstimate(static_cast<int>(target), conservative, fee_calc);
        if (rate.Fee() == 0) {
            rate = wallet.m_fallback_feerate;
            SetReason(fee_calc, FeeReason::FALLBACK);
            // The zero rate tells the caller no fee could be determined: no floor may hide that.
            if (rate.Fee() == 0) return rate;
        }

        const CFeeRate pool_minimum{chain.mempoolMinimumFee()};
        if (rate < pool_minimum) {
            rate = pool_minimum;
            SetReason(fee_calc, FeeReason::MEMPOOL_MIN);
        }
    }

    const CFeeRate required{RequiredFeeRate(wallet)};
    if (rate < required) {
        rate = required;
        SetReason(fee_calc, FeeReason::REQUIRED);
    }
    return rate;
}

CAmount MinimumFee(const CWallet& wallet, unsigned int tx_bytes, const CCoinControl& coin_control, FeeCalculation* fee_calc)
{
    return MinimumFeeRate(wallet, coin_control, fee_calc).GetFee(VirtualBytes(tx_bytes));
}

CFeeRate DiscardRate(const CWallet& wallet)
{
    interfaces::Chain& chain{wallet.chain()};
    const unsigned int longest_target{chain.maxEstimateTarget()};
    CFeeRate rate{chain.smartFeeEstimate(static_cast<int>(longest_target), /*conservative=*/false)};
    // The discard setting caps the estimate and stands in for a missing one. With a setting of
    // 10,000 and a dust rate of 3,000, estimates of 25,000, 4,000 and 1,000 give 10,000, 4,000 and
    // 3,000.
    if (rate.Fee() == 0 || wallet.m_discard_feerate < rate) rate = wallet.m_discard_feerate;
    const CFeeRate dust{chain.dustRelayFeeRate()};
    return rate < dust ? dust : rate;
}

} // namespace wallet
