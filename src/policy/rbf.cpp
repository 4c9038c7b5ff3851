#include <policy/rbf.h>

#include <tinyformat.h>
#include <util/int128.h>
#include <util/moneystr.h>

std::optional<std::string> CheckReplacementFees(CAmount evicted_fees, CAmount replacement_fees, int32_t replacement_vsize,
                                                const CFeeRate& relay_feerate, const Txid& txid)
{
    if (replacement_fees < evicted_fees) {
        return tinyformat::FormatToString("rejecting replacement %s, less fees than conflicting txs; %s < %s", txid.ToString(),
                                          FormatAmount(replacement_fees), FormatAmount(evicted_fees));
    }
    // The evicted sum may be far from the replacement's fees: 128 bits hold any difference of two amounts.
    const Int128 additional_fees{Int128{replacement_fees} - Int128{evicted_fees}};
    const CAmount required_fee{relay_feerate.GetFee(replacement_vsize)};
    if (additional_fees < Int128{required_fee}) {
        // Below a 64-bit amount here, so the narrowing is exact.
        return tinyformat::FormatToString("rejecting replacement %s, not enough additional fees to relay; %s < %s", txid.ToString(),
                                          FormatAmount(static_cast<CAmount>(additional_fees)), FormatAmount(required_fee));
    }
    return std::nullopt;
}
