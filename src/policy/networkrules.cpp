#include <policy/networkrules.h>

#include <consensus/params.h>
#include <primitives/transaction.h>
#include <zltqproof.h>

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

namespace {

constexpr std::array<unsigned char, 4> ZLT3_TAG{'z', 'l', 't', '3'};

bool CarriesZlt3Payload(const CTransaction& tx)
{
    return std::any_of(tx.vout.begin(), tx.vout.end(), [](const CTxOut& out) {
        const std::optional<std::vector<unsigned char>> data{ExtractOpReturnData(out.scriptPubKey)};
        return data && data->size() >= ZLT3_TAG.size() && std::equal(ZLT3_TAG.begin(), ZLT3_TAG.end(), data->begin());
    });
}

} // namespace

bool CheckNetworkTransactionRules(const CTransaction& tx, int height, const Consensus::Params& params, const CCoinsViewCache& /*view*/,
                                  std::string& reason)
{
    if (tx.IsCoinBase()) return true;
    // Blocks refuse any zlt3 commitment before the height that introduces it, well formed or not.
    if (height < params.IPFSCommitV2Height && CarriesZlt3Payload(tx)) {
        reason = "ipfs-commit-v3-premature";
        return false;
    }
    return true;
}
