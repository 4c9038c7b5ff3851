/*
 * Turns a block's iso1 outputs into an update object that writes to the message store when Commit
 * is called. PrepareISO20022IndexUpdate parses the transactions and copies out what the store
 * needs, so the object does not depend on the block afterwards.
 */
#include <iso20022index.h>

#include <ipfscid.h>
#include <iso1commit.h>
#include <primitives/block.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {
class ISO20022IndexUpdate final : public PreparedBlockUpdates
{
public:
    ISO20022IndexUpdate(CISO20022MsgDB& store, const uint256& block_hash, int32_t height, int64_t time,
                        std::vector<ISO20022BlockCommitment> commitments, CISO20022MsgDB::InChainFn in_chain)
        : m_store{store}, m_block_hash{block_hash}, m_height{height}, m_time{time}, m_commitments{std::move(commitments)}, m_in_chain{std::move(in_chain)}
    {
    }

    void Commit() override { m_store.UpdateISO20022IndexForBlock(m_block_hash, m_height, m_time, m_commitments, m_in_chain); }

private:
    // Held by reference, so the store must outlive this object.
    CISO20022MsgDB& m_store;
    const uint256 m_block_hash;
    const int32_t m_height;
    const int64_t m_time;
    const std::vector<ISO20022BlockCommitment> m_commitments;
    const CISO20022MsgDB::InChainFn m_in_chain;
};
} // namespace

std::unique_ptr<PreparedBlockUpdates> PrepareISO20022IndexUpdate(const CBlock& block, int32_t height, int64_t time, CISO20022MsgDB* store,
                                                                  CISO20022MsgDB::InChainFn in_chain)
{
    if (store == nullptr) return nullptr;
    std::vector<ISO20022BlockCommitment> commitments;
    for (const auto& tx : block.vtx) {
        std::string reason;
        const std::optional<ISO1Commitment> parsed{ParseISO1Commitment(*tx, reason)};
        // No value and no reason means no iso1 output; no value with a reason falls through and is
        // kept as a parse error.
        if (!parsed && reason.empty()) continue;
        ISO20022BlockCommitment& commitment{commitments.emplace_back()};
        commitment.txid = tx->GetHash().ToUint256();
        if (!parsed) {
            // The entry stays in the list so that Commit can log the fault; its type, flags and
            // CID keep their defaults.
            commitment.parse_error = std::move(reason);
            continue;
        }
        commitment.msg_type = parsed->message_type;
        commitment.flags = parsed->flags;
        // Converted to text because the store looks up records and anchors by the CID's text.
        commitment.cid = CidBytesToText(parsed->cid);
    }
    if (commitments.empty()) return nullptr;
    return std::make_unique<ISO20022IndexUpdate>(*store, block.GetHash(), height, time, std::move(commitments), std::move(in_chain));
}
