#include <consensus/validation.h>

#include <gtest/gtest.h>

namespace {

TEST(ValidationState, StartsValidAndPrintsValid)
{
    BlockValidationState state;
    EXPECT_TRUE(state.IsValid());
    EXPECT_FALSE(state.IsInvalid());
    EXPECT_FALSE(state.IsError());
    EXPECT_EQ(state.GetResult(), BlockValidationResult::BLOCK_UNSET);
    EXPECT_EQ(state.ToString(), "Valid");
}

TEST(ValidationState, InvalidRecordsTheLastCallAndPrintsReasonThenDetail)
{
    TxValidationState state;
    EXPECT_FALSE(state.Invalid(TxValidationResult::TX_NONSTANDARD, "tx-size-small"));
    EXPECT_TRUE(state.IsInvalid());
    EXPECT_EQ(state.ToString(), "tx-size-small"); // no trailing ", " for an empty detail

    EXPECT_FALSE(state.Invalid(TxValidationResult::TX_PREMATURE, "non-final", "lock time 5"));
    EXPECT_EQ(state.GetResult(), TxValidationResult::TX_PREMATURE);
    EXPECT_EQ(state.GetRejectReason(), "non-final");
    EXPECT_EQ(state.GetDebugMessage(), "lock time 5");
    EXPECT_EQ(state.ToString(), "non-final, lock time 5");
}

TEST(ValidationState, ErrorModeIsFinal)
{
    // Invalid after Error: the mode stays error, the code and texts are replaced.
    BlockValidationState errored;
    EXPECT_FALSE(errored.Error("Failed to read block"));
    EXPECT_EQ(errored.ToString(), "Failed to read block");
    EXPECT_FALSE(errored.Invalid(BlockValidationResult::BLOCK_MUTATED, "bad-txnmrklroot", "hashMerkleRoot mismatch"));
    EXPECT_TRUE(errored.IsError());
    EXPECT_EQ(errored.GetResult(), BlockValidationResult::BLOCK_MUTATED);
    EXPECT_EQ(errored.GetRejectReason(), "bad-txnmrklroot");

    // Error after Invalid: the earlier reason stays and is what the state prints.
    BlockValidationState invalid;
    invalid.Invalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-cb-missing", "first tx is not coinbase");
    EXPECT_FALSE(invalid.Error("disk full"));
    EXPECT_TRUE(invalid.IsError());
    EXPECT_EQ(invalid.GetRejectReason(), "bad-cb-missing");
    EXPECT_EQ(invalid.ToString(), "bad-cb-missing, first tx is not coinbase");
}

} // namespace
