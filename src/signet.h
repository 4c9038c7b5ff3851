// The signet block solution: the extra signature a signet block carries in its witness commitment
// output to show that the network's challenge signed it. Used by the block checks and when stored
// blocks are read on signet networks. Stateless; safe from any thread.
#ifndef ZELTAR_SIGNET_H
#define ZELTAR_SIGNET_H

#include <consensus/params.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <script/script.h>

#include <optional>

/**
 * The two virtual transactions of a block's solution: to_spend pays the challenge and commits to
 * the block; to_sign spends it with the solution found in the block.
 */
class SignetSolutionTxs
{
public:
    SignetSolutionTxs(CMutableTransaction to_spend, CMutableTransaction to_sign)
        : m_to_spend{std::move(to_spend)}, m_to_sign{std::move(to_sign)} {}

    const CTransaction& ToSpend() const { return m_to_spend; }
    const CTransaction& ToSign() const { return m_to_sign; }

private:
    CTransaction m_to_spend;
    CTransaction m_to_sign;
};

/** None when the block has no commitment output to carry a solution, or its solution does not decode. */
std::optional<SignetSolutionTxs> BuildSignetSolutionTxs(const CBlock& block, const CScript& challenge);

/**
 * Whether the block carries a solution of the chain's challenge; the genesis block always passes.
 * A failure is only a debug line in the validation category.
 */
bool CheckSignetBlockSolution(const CBlock& block, const Consensus::Params& consensusParams);

#endif // ZELTAR_SIGNET_H
