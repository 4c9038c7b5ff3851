// Block rules: the context-free block check, the merkle and witness commitments, the quick mutation
// test peers' blocks get, the rules against the parent, and adding the witness commitment to templates.
#include <validation.h>

#include <consensus/consensus.h>
#include <consensus/merkle.h>
#include <consensus/tx_check.h>
#include <consensus/tx_verify.h>
#include <hash.h>
#include <logging.h>
#include <script/script.h>
#include <serialize.h>
#include <signet.h>
#include <tinyformat.h>
#include <tx_ser_params.h>
#include <util/check.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

namespace {
/** OP_RETURN, a 36-byte push and the commitment header: the start of a witness commitment output. */
constexpr std::array<unsigned char, 6> WITNESS_COMMITMENT_PREFIX{0x6a, 0x24, 0xaa, 0x21, 0xa9, 0xed};
constexpr size_t MINIMUM_WITNESS_COMMITMENT{38};

/** Double SHA-256 of the witness merkle root followed by the reserved value. */
uint256 WitnessCommitmentHash(const uint256& witness_root, std::span<const unsigned char> reserved_value)
{
    return Hash(witness_root, reserved_value);
}

int HeightAfter(const CBlockIndex* pindexPrev)
{
    return pindexPrev == nullptr ? 0 : pindexPrev->nHeight + 1;
}
} // namespace

bool CheckBlockMerkleRoot(const CBlock& block, BlockValidationState& state)
{
    if (block.m_checked_merkle_root) return true;
    bool mutated{false};
    const uint256 root{ComputeBlockMerkleRoot(block, &mutated)};
    if (block.hashMerkleRoot != root) {
        return state.Invalid(BlockValidationResult::BLOCK_MUTATED, "bad-txnmrklroot", "hashMerkleRoot mismatch");
    }
    // Two equal adjacent hashes let a different transaction list reach the same root.
    if (mutated) return state.Invalid(BlockValidationResult::BLOCK_MUTATED, "bad-txns-duplicate", "duplicate transaction");
    block.m_checked_merkle_root = true;
    return true;
}

bool CheckBlock(const CBlock& block, BlockValidationState& state, const Consensus::Params& consensusParams, bool fCheckPOW, bool fCheckMerkleRoot)
{
    if (block.fChecked) return true;
    if (!CheckBlockHeader(block, state, consensusParams, fCheckPOW)) return false;
    if (consensusParams.signetBlocks && fCheckPOW && !CheckSignetBlockSolution(block, consensusParams)) {
        return state.Invalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-signet-blksig", "signet block signature validation failure");
    }
    if (fCheckMerkleRoot && !CheckBlockMerkleRoot(block, state)) return false;

    if (block.vtx.empty() || block.vtx.size() * WITNESS_SCALE_FACTOR > MAX_BLOCK_WEIGHT ||
        GetSerializeSize(TX_SER_NO_WITNESS(block)) * WITNESS_SCALE_FACTOR > MAX_BLOCK_WEIGHT) {
        return state.Invalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-blk-length", "size limits failed");
    }
    if (!block.vtx[0]->IsCoinBase()) {
        return state.Invalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-cb-missing", "first tx is not coinbase");
    }
    if (std::any_of(block.vtx.begin() + 1, block.vtx.end(), [](const CTransactionRef& tx) { return tx->IsCoinBase(); })) {
        return state.Invalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-cb-multiple", "more than one coinbase");
    }
    for (const CTransactionRef& tx : block.vtx) {
        TxValidationState tx_state;
        if (!CheckTransactionSanity(*tx, tx_state)) {
            Assert(tx_state.GetResult() == TxValidationResult::TX_CONSENSUS);
            return state.Invalid(BlockValidationResult::BLOCK_CONSENSUS, tx_state.GetRejectReason(),
                                 tinyformat::FormatToString("Transaction check failed (tx hash %s) %s", tx->GetHash().ToString(), tx_state.GetDebugMessage()));
        }
    }
    int64_t sigops{0};
    for (const CTransactionRef& tx : block.vtx) sigops += CountLegacySigOps(*tx);
    if (sigops * int64_t{WITNESS_SCALE_FACTOR} > MAX_BLOCK_SIGOPS_COST) {
        return state.Invalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-blk-sigops", "out-of-bounds SigOpCount");
    }
    if (fCheckPOW && fCheckMerkleRoot) block.fChecked = true;
    return true;
}

int FindWitnessCommitmentOutput(const CBlock& block)
{
    if (block.vtx.empty()) return -1;
    const std::vector<CTxOut>& outputs{block.vtx[0]->vout};
    for (size_t i = outputs.size(); i-- > 0;) {
        const CScript& script{outputs[i].scriptPubKey};
        if (script.size() >= MINIMUM_WITNESS_COMMITMENT && std::equal(WITNESS_COMMITMENT_PREFIX.begin(), WITNESS_COMMITMENT_PREFIX.end(), script.begin())) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

bool CheckWitnessMalleation(const CBlock& block, bool expect_witness_commitment, BlockValidationState& state)
{
    if (expect_witness_commitment) {
        if (block.m_checked_witness_commitment) return true;
        const int commitment_pos{FindWitnessCommitmentOutput(block)};
        if (commitment_pos != -1) {
            Assert(!block.vtx.empty() && !block.vtx[0]->vin.empty());
            const std::vector<std::vector<unsigned char>>& witness_stack{block.vtx[0]->vin[0].scriptWitness.stack};
            if (witness_stack.size() != 1 || witness_stack[0].size() != 32) {
                return state.Invalid(BlockValidationResult::BLOCK_MUTATED, "bad-witness-nonce-size",
                                     tinyformat::FormatToString("%s : invalid witness reserved value size", "CheckWitnessMalleation"));
            }
            const uint256 commitment{WitnessCommitmentHash(ComputeBlockWitnessMerkleRoot(block), witness_stack[0])};
            const CScript& script{block.vtx[0]->vout[commitment_pos].scriptPubKey};
            if (!std::equal(commitment.begin(), commitment.end(), script.begin() + 6)) {
                return state.Invalid(BlockValidationResult::BLOCK_MUTATED, "bad-witness-merkle-match",
                                     tinyformat::FormatToString("%s : witness merkle commitment mismatch", "CheckWitnessMalleation"));
            }
            block.m_checked_witness_commitment = true;
            return true;
        }
    }
    if (std::any_of(block.vtx.begin(), block.vtx.end(), [](const CTransactionRef& tx) { return tx->HasWitness(); })) {
        return state.Invalid(BlockValidationResult::BLOCK_MUTATED, "unexpected-witness",
                             tinyformat::FormatToString("%s : unexpected witness data found", "CheckWitnessMalleation"));
    }
    return true;
}

bool IsBlockMutated(const CBlock& block, bool check_witness_root)
{
    BlockValidationState state;
    if (!CheckBlockMerkleRoot(block, state)) {
        LogDebug(KXLog::VALIDATION, "Block mutated: %s\n", state.ToString());
        return true;
    }
    if (block.vtx.empty()) return false;
    if (!block.vtx[0]->IsCoinBase()) {
        // Without a coinbase a 64-byte transaction could stand for an inner merkle node.
        return std::any_of(block.vtx.begin(), block.vtx.end(),
                           [](const CTransactionRef& tx) { return GetSerializeSize(TX_SER_NO_WITNESS(*tx)) == 64; });
    }
    if (!CheckWitnessMalleation(block, check_witness_root, state)) {
        LogDebug(KXLog::VALIDATION, "Block mutated: %s\n", state.ToString());
        return true;
    }
    return false;
}

bool ContextualCheckBlock(const CBlock& block, BlockValidationState& state, const ChainstateManager& chainman, const CBlockIndex* pindexPrev)
{
    const Consensus::Params& consensus{chainman.GetConsensus()};
    const int height{HeightAfter(pindexPrev)};

    if (pindexPrev == nullptr && consensus.csvHeight <= 0) Assert(pindexPrev != nullptr);
    const int64_t lock_time_cutoff{height >= consensus.csvHeight ? pindexPrev->GetMedianTimePast() : int64_t{block.nTime}};
    for (const CTransactionRef& tx : block.vtx) {
        if (!IsTxFinal(*tx, height, lock_time_cutoff)) {
            return state.Invalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-txns-nonfinal", "non-final transaction");
        }
    }

    if (height >= consensus.kep34Height) {
        const CScript expected{CScript() << int64_t{height}};
        const bool has_input{!block.vtx.empty() && !block.vtx[0]->vin.empty()};
        const CScript empty_script;
        const CScript& script_sig{has_input ? block.vtx[0]->vin[0].scriptSig : empty_script};
        if (script_sig.size() < expected.size() || !std::equal(expected.begin(), expected.end(), script_sig.begin())) {
            return state.Invalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-cb-height", "block height mismatch in coinbase");
        }
    }

    if (!CheckWitnessMalleation(block, height >= consensus.segwitHeight, state)) return false;

    const size_t stripped_size{GetSerializeSize(TX_SER_NO_WITNESS(block))};
    const size_t total_size{GetSerializeSize(TX_SER_WITH_WITNESS(block))};
    if (stripped_size * (WITNESS_SCALE_FACTOR - 1) + total_size > MAX_BLOCK_WEIGHT) {
        return state.Invalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-blk-weight", tinyformat::FormatToString("%s : weight limit failed", "ContextualCheckBlock"));
    }

    // The network's own rules. The active-miner rule is judged at connection, against the parent's
    // registry: judged here, a block that arrives before its miner's approval would be failed for good.
    if (const NetworkBlockRules* rules{chainman.GetNetworkBlockRules()}) {
        std::string reason;
        if (!rules->CheckIPFSCommitmentRules(block, height, consensus, reason)) {
            return state.Invalid(BlockValidationResult::BLOCK_CONSENSUS, reason, "bad ipfs commitment");
        }
        reason.clear();
        if (!rules->CheckISO1BlockRules(block, height, consensus, reason)) {
            return state.Invalid(BlockValidationResult::BLOCK_CONSENSUS, reason, "bad iso20022 commitment");
        }
    }
    return true;
}

void ChainstateManager::AddWitnessCommitment(CBlock& block, const CBlockIndex* pindexPrev) const
{
    Assert(!block.vtx.empty() && block.vtx[0]->IsCoinBase());
    if (FindWitnessCommitmentOutput(block) == -1) {
        const std::array<unsigned char, 32> zero_reserved_value{};
        const uint256 commitment{WitnessCommitmentHash(ComputeBlockWitnessMerkleRoot(block), zero_reserved_value)};
        CTxOut output;
        output.nValue = 0;
        output.scriptPubKey.assign(WITNESS_COMMITMENT_PREFIX.begin(), WITNESS_COMMITMENT_PREFIX.end());
        output.scriptPubKey.insert(output.scriptPubKey.end(), commitment.begin(), commitment.end());
        CMutableTransaction coinbase{*block.vtx[0]};
        coinbase.vout.push_back(std::move(output));
        block.vtx[0] = MakeTransactionRef(std::move(coinbase));
    }
    FillCoinbaseWitnessNonce(block, pindexPrev);
}

void ChainstateManager::FillCoinbaseWitnessNonce(CBlock& block, const CBlockIndex* pindexPrev) const
{
    static const std::vector<unsigned char> ZERO_RESERVED_VALUE(32, 0x00);
    if (FindWitnessCommitmentOutput(block) == -1 || HeightAfter(pindexPrev) < GetConsensus().segwitHeight || block.vtx[0]->HasWitness()) return;
    CMutableTransaction coinbase{*block.vtx[0]};
    coinbase.vin[0].scriptWitness.stack.resize(1);
    coinbase.vin[0].scriptWitness.stack[0] = ZERO_RESERVED_VALUE;
    block.vtx[0] = MakeTransactionRef(std::move(coinbase));
}
