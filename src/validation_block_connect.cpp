// Block connection's building blocks: the subsidy schedule, the script rules by height and the coin
// update of one transaction. Pure functions of their arguments; UpdateCoins runs under cs_main.
#include <validation.h>

#include <coins.h>
#include <undo.h>
#include <util/check.h>

CAmount GetBlockSubsidy(int nHeight, const Consensus::Params& consensusParams)
{
    const int halvings{nHeight / consensusParams.subsidyHalvingInterval};
    // Shifting a 64-bit value by 64 or more is undefined; the subsidy is long gone by then.
    if (halvings >= 64) return 0;
    CAmount subsidy{50 * COIN};
    subsidy >>= halvings;
    return subsidy;
}

script_verify_flags GetBlockScriptFlags(const CBlockIndex& block_index, const ChainstateManager& chainman)
{
    const Consensus::Params& consensus{chainman.GetConsensus()};
    Assert(block_index.phashBlock);
    script_verify_flags flags{SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_WITNESS | SCRIPT_VERIFY_TAPROOT};
    if (const auto exception{consensus.scriptFlagExceptions.find(*block_index.phashBlock)}; exception != consensus.scriptFlagExceptions.end()) {
        flags = exception->second;
    }
    const int height{block_index.nHeight};
    if (height >= consensus.kep66Height) flags |= SCRIPT_VERIFY_DERSIG;
    if (height >= consensus.kep65Height) flags |= SCRIPT_VERIFY_CHECKLOCKTIMEVERIFY;
    if (height >= consensus.csvHeight) flags |= SCRIPT_VERIFY_CHECKSEQUENCEVERIFY;
    if (height >= consensus.segwitHeight) flags |= SCRIPT_VERIFY_NULLDUMMY;
    return flags;
}

void UpdateCoins(const CTransaction& tx, CCoinsViewCache& inputs, CTxUndo& txundo, int nHeight)
{
    if (!tx.IsCoinBase()) {
        txundo.vprevout.reserve(tx.vin.size());
        for (const CTxIn& txin : tx.vin) {
            txundo.vprevout.emplace_back();
            const bool is_spent{inputs.SpendOutput(txin.prevout, &txundo.vprevout.back())};
            Assert(is_spent);
        }
    }
    AddTransactionCoins(inputs, tx, nHeight);
}
