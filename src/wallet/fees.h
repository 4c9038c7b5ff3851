// The five fee rules every spend of the wallet uses: the required rate (the floor), the minimum
// rate a new transaction aims at, their fees for a size, and the discard rate below which change
// goes to the fee. They keep no state and take no wallet lock; each asks the node afresh, so any
// thread holding a reference to the wallet may call them. The wallet must have a chain interface.
#ifndef ZELTAR_WALLET_FEES_H
#define ZELTAR_WALLET_FEES_H

#include <consensus/amount.h>
#include <policy/feerate.h>

struct FeeCalculation;

namespace wallet {

class CCoinControl;
class CWallet;

/** The higher of the wallet's minimum rate and the node's relay minimum; the wallet's when equal. */
CFeeRate RequiredFeeRate(const CWallet& wallet);
CAmount RequiredFee(const CWallet& wallet, unsigned int tx_bytes);

/**
 * The zero rate means no fee could be determined (no estimate and no fallback). A coin-control
 * rate with the override flag is returned as it is, and the calculation's reason is set only when
 * a rule raises the rate (or the fallback is taken).
 */
CFeeRate MinimumFeeRate(const CWallet& wallet, const CCoinControl& coin_control, FeeCalculation* fee_calc);
CAmount MinimumFee(const CWallet& wallet, unsigned int tx_bytes, const CCoinControl& coin_control, FeeCalculation* fee_calc);

/** Never below the node's dust relay rate. */
CFeeRate DiscardRate(const CWallet& wallet);

} // namespace wallet

#endif // ZELTAR_WALLET_FEES_H
