/*
 * Builds, parses and checks iso1 payloads carried in OP_RETURN outputs, keeping no state between
 * calls. ParseISO1Commitment scans a transaction's outputs, hands a tagged payload to
 * ParseISO1Payload and reports one of three outcomes: nothing, a commitment, or a fault named in
 * the reason string. CheckISO1BlockRules turns a fault or a second carrier into a rejection.
 * CheckISO1FeeRule prices the first commitment it meets and leaves the malformed and duplicate
 * cases to the block rules.
 */
#include <iso1commit.h>

#include <consensus/params.h>
#include <ipfscid.h>
#include <ipfscommit.h>
#include <ipfsrules.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <tinyformat.h>

#include <algorithm>
#include <string_view>

namespace {

constexpr std::string_view ISO1_TAG{"iso1"};
// The six bytes before the CID (tag, type, flags) count towards both limits, so the CID field is
// 34 to 44 bytes long.
constexpr size_t ISO1_MIN_SIZE{40};
constexpr size_t ISO1_MAX_SIZE{50};
constexpr size_t ISO1_TYPE_OFFSET{4};
constexpr size_t ISO1_FLAGS_OFFSET{5};
constexpr size_t ISO1_CID_OFFSET{6};
constexpr uint8_t ISO1_MAX_TYPE{4};
constexpr uint8_t ISO1_MAX_FLAGS{0x0F};

bool HasIso1Tag(std::span<const unsigned char> payload)
{
    return payload.size() >= ISO1_TAG.size() &&
           std::equal(ISO1_TAG.begin(), ISO1_TAG.end(), payload.begin(), [](char t, unsigned char p) { return static_cast<unsigned char>(t) == p; });
}

} // namespace

std::optional<ISO1Commitment> ParseISO1Payload(std::span<const unsigned char> payload)
{
    // The size test comes first: with at least 40 bytes present, the reads at offsets 4 and 5 and
    // the subspan from 6 stay in range.
    if (payload.size() < ISO1_MIN_SIZE || payload.size() > ISO1_MAX_SIZE || !HasIso1Tag(payload)) return std::nullopt;
    const uint8_t type{payload[ISO1_TYPE_OFFSET]};
    const uint8_t flags{payload[ISO1_FLAGS_OFFSET]};
    if (type < 1 || type > ISO1_MAX_TYPE || flags > ISO1_MAX_FLAGS) return std::nullopt;
    const std::span<const unsigned char> cid{payload.subspan(ISO1_CID_OFFSET)};
    // Flags 0x08 still need a parsable CID; flags 0x09 have the encrypted bit set, so the bytes
    // are bound by length alone.
    if ((flags & ISO1_FLAG_ENCRYPTED) == 0 && !ParseCidBytes(cid)) return std::nullopt;
    return ISO1Commitment{type, flags, {cid.begin(), cid.end()}};
}

std::vector<unsigned char> BuildISO1CommitScript(int message_type, uint8_t flags, std::span<const unsigned char> cid)
{
    std::vector<unsigned char> payload(ISO1_TAG.begin(), ISO1_TAG.end());
    // The cast keeps the low byte only. A 36-byte CID gives a payload of 4 + 1 + 1 + 36 = 42
    // bytes.
    payload.push_back(static_cast<unsigned char>(message_type));
    payload.push_back(flags);
    payload.insert(payload.end(), cid.begin(), cid.end());
    std::vector<unsigned char> script{OP_RETURN};
    const std::vector<unsigned char> push{EncodePushData(payload)};
    script.insert(script.end(), push.begin(), push.end());
    return script;
}

std::optional<ISO1Commitment> ParseISO1Commitment(const CTransaction& tx, std::string& reason)
{
    std::optional<ISO1Commitment> taken;
    for (const CTxOut& out : tx.vout) {
        // Most outputs are no OP_RETURN: decided by the first byte.
        if (out.scriptPubKey.empty() || out.scriptPubKey[0] != OP_RETURN) continue;
        const std::optional<std::vector<unsigned char>> payload{ExtractOpReturnPayload(out.scriptPubKey)};
        // Without the tag an OP_RETURN is unrelated data and is passed over; with it, a payload of
        // the wrong size is a fault, not a skip.
        if (!payload || !HasIso1Tag(*payload)) continue;
        // Tested before the second payload is parsed, so a good payload followed by a broken one
        // reports the duplicate.
        if (taken) {
            reason = "iso1-dup-in-tx";
            return std::nullopt;
        }
        taken = ParseISO1Payload(*payload);
        if (!taken) {
            reason = "iso1-malformed";
            return std::nullopt;
        }
    }
    return taken;
}

bool CheckISO1BlockRules(const CBlock& block, int height, const Consensus::Params& params, std::string& reason)
{
    if (height < params.IPFSCommitV2Height) return true;
    bool found{false};
    for (const CTransactionRef& tx : block.vtx) {
        // Declared inside the loop because an empty string is what tells "carries none" from
        // "faulty".
        std::string fault;
        const bool carries{ParseISO1Commitment(*tx, fault).has_value()};
        if (!fault.empty()) {
            reason = tinyformat::FormatToString("iso1-invalid (tx=%s): %s", tx->GetHash().ToString(), fault);
            return false;
        }
        if (!carries) continue;
        if (found) {
            reason = "iso1-multiple-per-block";
            return false;
        }
        found = true;
    }
    return true;
}

bool CheckISO1TransactionFee(const CTransaction& tx, const ISO1Commitment& commitment, const Consensus::Params& params, const CCoinsViewCache& view,
                             std::string& reason)
{
    // The six header bytes are not charged: a 36-byte CID at a rate of 10 requires 360, and a fee
    // of exactly 360 passes.
    const CAmount required{params.ISO1FeePerByte * static_cast<CAmount>(commitment.cid.size())};
    const std::optional<CAmount> fee{FeeFromChainCoins(tx, view)};
    if (!fee) {
        reason = "iso1-anchor-input-not-found";
        return false;
    }
    if (*fee < required) {
        reason = tinyformat::FormatToString("iso1-fee-too-low (actual=%d, required=%d)", *fee, required);
        return false;
    }
    return true;
}

bool CheckISO1FeeRule(const CBlock& block, int height, const Consensus::Params& params, const CCoinsViewCache& view, std::string& reason)
{
    if (height < params.IPFSCommitV2Height || params.ISO1FeePerByte == 0 || block.vtx.empty()) return true;
    for (const CTransactionRef& tx : block.vtx) {
        std::string fault;
        const std::optional<ISO1Commitment> commitment{ParseISO1Commitment(*tx, fault)};
        // The block rules allow one iso1 transaction per block: the first one decides.
        if (commitment) return CheckISO1TransactionFee(*tx, *commitment, params, view, reason);
    }
    return true;
}
