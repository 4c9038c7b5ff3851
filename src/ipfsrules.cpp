/*
 * Judges the IPFS commitments of a block in two passes: CheckIPFSCommitmentRules needs only the
 * block, while CheckIPFSCommitmentBurns also needs the coins being spent. Both split at
 * IPFSCommitV2Height: below it the coinbase may carry zlt1, from it on zlt2, with zlt3 in the
 * other transactions. A parser that returns nothing and leaves its fault text empty is taken to
 * mean that there is no such payload; a non-empty text is itself the reject token.
 */
#include <ipfsrules.h>

#include <coins.h>
#include <consensus/params.h>
#include <consensus/tx_verify.h>
#include <ipfscommit.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <script/script.h>

#include <algorithm>
#include <string_view>

namespace {

/** Scripts longer than this can never be spent. */
constexpr size_t MAX_SPENDABLE_SCRIPT_SIZE{10000};

/** The first transaction after the coinbase with the txid; the coinbase is never an anchor. */
const CTransaction* FindAnchor(const CBlock& block, const uint256& txid)
{
    // Starting at begin() + 1 needs a block with at least one transaction, which both callers
    // check first. The pointer returned belongs to the block.
    const auto it{std::find_if(block.vtx.begin() + 1, block.vtx.end(), [&](const CTransactionRef& tx) { return tx->GetHash().ToUint256() == txid; })};
    return it == block.vtx.end() ? nullptr : it->get();
}

CAmount BurntValue(const CTransaction& tx)
{
    CAmount burnt{0};
    for (const CTxOut& out : tx.vout) {
        const CScript& script{out.scriptPubKey};
        // The length test is strict. Outputs of 500 on an OP_RETURN script, 300 on an ordinary
        // script of 10000 bytes and 200 on one of 10001 bytes give 700.
        if ((!script.empty() && script[0] == OP_RETURN) || script.size() > MAX_SPENDABLE_SCRIPT_SIZE) burnt += out.nValue;
    }
    return burnt;
}

bool Refuse(std::string& reason, std::string_view token)
{
    // Returns false so that a check can set the token and fail in one return statement.
    reason = token;
    return false;
}

} // namespace

std::optional<CAmount> FeeFromChainCoins(const CTransaction& tx, const CCoinsViewCache& view)
{
    CAmount fee{0};
    for (const CTxIn& in : tx.vin) {
        const Coin& coin{view.AccessCoin(in.prevout)};
        // AccessCoin gives an empty coin for an unknown outpoint, and IsSpent is true for that as
        // well, so one test covers absent and spent.
        if (coin.IsSpent() || coin.nHeight == static_cast<uint32_t>(MEMPOOL_HEIGHT)) return std::nullopt;
        fee += coin.out.nValue;
    }
    // Inputs of 700 and 400 with outputs of 1000 give 100. The result is negative when the outputs
    // exceed the inputs.
    for (const CTxOut& out : tx.vout) fee -= out.nValue;
    return fee;
}

bool CheckZlt3Payload(const CTransaction& tx, int height, const Consensus::Params& params, std::string& reason)
{
    std::string fault;
    const bool carries{ParseZlt3Commitment(tx, fault).has_value()};
    if (carries && height < params.IPFSCommitV2Height) return Refuse(reason, "ipfs-commit-v3-premature");
    // A malformed payload is refused at every height, also before zlt3 is allowed. On success the
    // reason is left untouched.
    if (!carries && !fault.empty()) return Refuse(reason, fault);
    return true;
}

bool CheckZlt3Fee(const CTransaction& tx, int height, const Consensus::Params& params, const CCoinsViewCache& view, std::string& reason)
{
    if (height < params.IPFSCommitV2Height || params.IPFSCommitV2BurnPerByte <= 0) return true;
    std::string ignored;
    const std::optional<Zlt3Commitment> commitment{ParseZlt3Commitment(tx, ignored)};
    // A malformed payload passes here as well; refusing it is the task of CheckZlt3Payload.
    if (!commitment) return true;
    const std::optional<CAmount> fee{FeeFromChainCoins(tx, view)};
    if (!fee) return Refuse(reason, "ipfs-commit-pertx-input-missing");
    // At a rate of 2 and 40 encrypted bytes the transaction owes 80: a fee of 80 passes and 79 is
    // refused.
    if (*fee < params.IPFSCommitV2BurnPerByte * static_cast<CAmount>(commitment->encrypted_cid.size())) return Refuse(reason, "ipfs-commit-pertx-underpaid");
    return true;
}

bool CheckIPFSCommitmentRules(const CBlock& block, int height, const Consensus::Params& params, std::string& reason)
{
    reason.clear();
    // Must come before vtx[0] is read and before FindAnchor skips the coinbase.
    if (block.vtx.empty()) return Refuse(reason, "bad-block-empty");
    const CTransaction& coinbase{*block.vtx[0]};
    std::string r2;
    const std::optional<Zlt2Commitment> zlt2{ParseZlt2Commitment(coinbase, r2)};
    if (height < params.IPFSCommitV2Height) {
        if (zlt2) return Refuse(reason, "ipfs-commit-v2-premature");
        if (!r2.empty()) return Refuse(reason, r2);
        // Runs before the zlt1 checks, so when both are at fault the zlt3 token is the one
        // reported.
        for (size_t i{1}; i < block.vtx.size(); ++i) {
            if (!CheckZlt3Payload(*block.vtx[i], height, params, reason)) return false;
        }
        std::string r1;
        const std::optional<Zlt1Commitment> zlt1{ParseZlt1Commitment(coinbase, r1)};
        // The right side runs only when the anchor is missing; it sets the token and makes the
        // result false. This holds below IPFSCommitEnforceHeight too.
        if (zlt1) return FindAnchor(block, zlt1->anchor_txid) != nullptr || Refuse(reason, "ipfs-commit-anchor-missing");
        // With enforcement from 100 and V2 from 200, a malformed zlt1 is tolerated at height 99
        // and refused from 100 to 199.
        if (!r1.empty() && height >= params.IPFSCommitEnforceHeight) return Refuse(reason, r1);
        return true;
    }
    if (zlt2) {
        // From V2 on, zlt1 matters only next to a valid zlt2; the coinbase is not parsed for it
        // otherwise.
        if (CarriesTaggedPayload(coinbase, "zlt1")) return Refuse(reason, "ipfs-commit-mixed-variants");
        if (FindAnchor(block, zlt2->anchor_txid) == nullptr) return Refuse(reason, "ipfs-commit-anchor-missing");
    } else if (!r2.empty()) {
        return Refuse(reason, r2);
    }
    for (size_t i{1}; i < block.vtx.size(); ++i) {
        if (!CheckZlt3Payload(*block.vtx[i], height, params, reason)) return false;
    }
    return true;
}

bool CheckIPFSCommitmentBurns(const CBlock& block, int height, const Consensus::Params& params, const CCoinsViewCache& view, std::string& reason)
{
    reason.clear();
    // Nothing is owed by an empty block; CheckIPFSCommitmentRules is the one that refuses it.
    if (block.vtx.empty()) return true;
    const CTransaction& coinbase{*block.vtx[0]};
    std::string ignored;
    if (height < params.IPFSCommitV2Height) {
        const std::optional<Zlt1Commitment> zlt1{ParseZlt1Commitment(coinbase, ignored)};
        if (!zlt1 || height < params.IPFSCommitEnforceHeight || params.IPFSCommitBurnPerByte <= 0) return true;
        const CTransaction* const anchor{FindAnchor(block, zlt1->anchor_txid)};
        if (anchor == nullptr) return Refuse(reason, "ipfs-commit-anchor-missing");
        // zlt1 is paid with the anchor's unspendable outputs, not its fee. At a rate of 10 a CID
        // of 36 bytes needs 360 burnt: 360 passes, 359 does not.
        if (params.IPFSCommitBurnPerByte * static_cast<CAmount>(zlt1->cid.bytes.size()) > BurntValue(*anchor)) {
            return Refuse(reason, "ipfs-commit-anchor-underpaid");
        }
        return true;
    }
    const CAmount per_byte{params.IPFSCommitV2BurnPerByte};
    const std::optional<Zlt2Commitment> zlt2{ParseZlt2Commitment(coinbase, ignored)};
    if (zlt2) {
        const CTransaction* const anchor{FindAnchor(block, zlt2->anchor_txid)};
        if (anchor == nullptr) return Refuse(reason, "ipfs-commit-anchor-missing");
        // Placed after the anchor lookup, so the anchor must be in the block even when nothing is
        // charged.
        if (per_byte <= 0) return true;
        // Unlike zlt1, zlt2 is paid through the anchor's fee, so its inputs must be found in the
        // view.
        const std::optional<CAmount> fee{FeeFromChainCoins(*anchor, view)};
        if (!fee) return Refuse(reason, "ipfs-commit-anchor-input-missing");
        if (per_byte * static_cast<CAmount>(zlt2->encrypted_cid.size()) > *fee) return Refuse(reason, "ipfs-commit-anchor-underpaid");
    }
    if (per_byte <= 0) return true;
    for (size_t i{1}; i < block.vtx.size(); ++i) {
        if (!CheckZlt3Fee(*block.vtx[i], height, params, view, reason)) return false;
    }
    return true;
}
