#include <policy/networkrules.h>

#include <consensus/params.h>
#include <ipfscommit.h>
#include <ipfsrules.h>
#include <iso1commit.h>
#include <primitives/transaction.h>
#include <script/script.h>

#include <algorithm>
#include <optional>
#include <vector>

bool CheckNetworkTransactionRules(const CTransaction& tx, int height, const Consensus::Params& params, const CCoinsViewCache& view,
                                  std::string& reason)
{
    if (tx.IsCoinBase()) return true;
    // The parts of the four block rules that this transaction alone decides, in the order blocks
    // run them: the zlt3 form, the iso1 form, the zlt3 fee, the iso1 fee.
    if (!CheckZlt3Payload(tx, height, params, reason)) return false;
    if (height < params.IPFSCommitV2Height) return true;
    std::string fault;
    const std::optional<ISO1Commitment> iso1{ParseISO1Commitment(tx, fault)};
    if (!fault.empty()) {
        reason = fault;
        return false;
    }
    if (!CheckZlt3Fee(tx, height, params, view, reason)) return false;
    if (iso1 && params.ISO1FeePerByte != 0) return CheckISO1TransactionFee(tx, *iso1, params, view, reason);
    return true;
}
