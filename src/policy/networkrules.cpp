#include <policy/networkrules.h>

#include <consensus/params.h>
#include <primitives/transaction.h>
#include <zltqproof.h>

#include <algorithm>
#include <optional>
#include <vector>

bool CarriesTaggedPayload(const CTransaction& tx, std::string_view tag)
{
    return std::any_of(tx.vout.begin(), tx.vout.end(), [&](const CTxOut& out) {
        const std::optional<std::vector<unsigned char>> data{ExtractOpReturnData(out.scriptPubKey)};
        return data && data->size() >= tag.size() && std::equal(tag.begin(), tag.end(), data->begin());
    });
}

bool CheckNetworkTransactionRules(const CTransaction& tx, int height, const Consensus::Params& params, const CCoinsViewCache& /*view*/,
                                  std::string& reason)
{
    if (tx.IsCoinBase()) return true;
    // Blocks refuse any zlt3 commitment before the height that introduces it, well formed or not.
    if (height < params.IPFSCommitV2Height && CarriesTaggedPayload(tx, "zlt3")) {
        reason = "ipfs-commit-v3-premature";
        return false;
    }
    return true;
}
