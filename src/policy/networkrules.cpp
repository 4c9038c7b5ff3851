#include <policy/networkrules.h>

#include <consensus/params.h>
#include <ipfscommit.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <zltqproof.h>

#include <algorithm>
#include <optional>
#include <vector>

bool CarriesTaggedPayload(const CTransaction& tx, std::string_view tag)
{
    return std::any_of(tx.vout.begin(), tx.vout.end(), [&](const CTxOut& out) {
        // Most outputs are no OP_RETURN: decided by the first byte, without reading the script.
        if (out.scriptPubKey.empty() || out.scriptPubKey[0] != OP_RETURN) return false;
        const std::optional<std::vector<unsigned char>> data{ExtractOpReturnData(out.scriptPubKey)};
        return data && data->size() >= tag.size() && std::equal(tag.begin(), tag.end(), data->begin());
    });
}

bool CheckNetworkTransactionRules(const CTransaction& tx, int height, const Consensus::Params& params, const CCoinsViewCache& /*view*/,
                                  std::string& reason)
{
    if (tx.IsCoinBase()) return true;
    // Blocks refuse any zlt3 commitment before the height that introduces it, well formed or not.
    if (height < params.IPFSCommitV2Height) {
        if (CarriesTaggedPayload(tx, "zlt3")) {
            reason = "ipfs-commit-v3-premature";
            return false;
        }
        return true;
    }
    // From that height on, blocks refuse a faulty zlt3 payload with the parser's token.
    std::string fault;
    if (!ParseZlt3Commitment(tx, fault) && !fault.empty()) {
        reason = fault;
        return false;
    }
    return true;
}
