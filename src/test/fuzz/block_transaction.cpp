// Blocks and transactions from bytes, through the context-free checks every received block and
// transaction meets first.
#include <chainparams.h>
#include <consensus/tx_check.h>
#include <consensus/validation.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <streams.h>
#include <test/fuzz/fuzz.h>
#include <test/fuzz/util.h>
#include <validation.h>

#include <optional>

namespace {

using fuzz::ReadWithWitness;
using fuzz::WriteWithWitness;

/** The check gives one answer, and the txid is the hash of the serialization without witness. */
bool CheckOneTransaction(const CTransaction& tx)
{
    TxValidationState first;
    const bool valid{CheckTransactionSanity(tx, first)};
    TxValidationState second;
    FUZZ_CHECK(CheckTransactionSanity(tx, second) == valid);
    FUZZ_CHECK(first.GetRejectReason() == second.GetRejectReason());
    FUZZ_CHECK(valid == first.IsValid());
    DataStream stripped;
    stripped << TX_SER_NO_WITNESS(tx);
    FUZZ_CHECK(tx.GetHash().ToUint256() == Hash(std::span<const unsigned char>{reinterpret_cast<const unsigned char*>(stripped.data()), stripped.size()}));
    if (!tx.HasWitness()) FUZZ_CHECK(tx.GetWitnessHash().ToUint256() == tx.GetHash().ToUint256());
    return valid;
}

} // namespace

FUZZ_TARGET_SETUP(transaction, fuzz::SetupRegtest)
{
    const std::optional<CMutableTransaction> mtx{fuzz::TryRead<CMutableTransaction>(std::as_bytes(input), ReadWithWitness<CMutableTransaction>)};
    if (!mtx) return;
    fuzz::CheckSecondParse(*mtx, ReadWithWitness<CMutableTransaction>, WriteWithWitness<CMutableTransaction>);
    (void)CheckOneTransaction(CTransaction{*mtx});
}

// CheckBlock with and without the proof-of-work and merkle checks: a block valid with more checks
// is valid with fewer, and each of its transactions passes the transaction check.
FUZZ_TARGET_SETUP(block, fuzz::SetupRegtest)
{
    const std::optional<CBlock> block{fuzz::TryRead<CBlock>(std::as_bytes(input), ReadWithWitness<CBlock>)};
    if (!block) return;
    fuzz::CheckSecondParse(*block, ReadWithWitness<CBlock>, WriteWithWitness<CBlock>);
    const Consensus::Params& consensus{GetChainParams().consensus};
    bool valid_with_more{false};
    for (const auto& [pow, merkle] : {std::pair{true, true}, {false, true}, {false, false}}) {
        // A fresh copy each time: a block remembers a passed check.
        const CBlock fresh{*block};
        BlockValidationState state;
        const bool valid{CheckBlock(fresh, state, consensus, pow, merkle)};
        FUZZ_CHECK(valid == state.IsValid());
        FUZZ_CHECK(!valid_with_more || valid);
        valid_with_more = valid;
    }
    BlockValidationState full;
    if (CheckBlock(*block, full, consensus)) {
        for (const CTransactionRef& tx : block->vtx) FUZZ_CHECK(CheckOneTransaction(*tx));
        BlockValidationState merkle;
        FUZZ_CHECK(CheckBlockMerkleRoot(*block, merkle));
    }
}
