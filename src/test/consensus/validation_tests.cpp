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

namespace {

// The four edge cases of the record, run over every concrete state type: each differs only in its
// result enumeration, so a fault in one instance (a missing class, a wrong default) shows here.
template <typename State>
class ValidationStateKinds : public ::testing::Test
{
};

template <typename State, typename Result, Result kFirstCode, Result kSecondCode>
struct StateKind {
    using Type = State;
    static constexpr Result first{kFirstCode};
    static constexpr Result second{kSecondCode};
};

using StateKindList = ::testing::Types<
    StateKind<BlockValidationState, BlockValidationResult, BlockValidationResult::BLOCK_CONSENSUS, BlockValidationResult::BLOCK_MUTATED>,
    StateKind<TxValidationState, TxValidationResult, TxValidationResult::TX_CONSENSUS, TxValidationResult::TX_RECONSIDERABLE>,
    StateKind<PackageValidationState, PackageValidationResult, PackageValidationResult::PACKAGE_POLICY, PackageValidationResult::PACKAGE_MEMPOOL_ERROR>>;
TYPED_TEST_SUITE(ValidationStateKinds, StateKindList);

TYPED_TEST(ValidationStateKinds, KeepTheFourEdgeCases)
{
    using State = typename TypeParam::Type;

    // Invalid on an error record: mode stays error, code and texts are replaced.
    State errored;
    errored.Error("disk failure");
    errored.Invalid(TypeParam::second, "second-reason", "detail");
    EXPECT_TRUE(errored.IsError());
    EXPECT_EQ(errored.GetResult(), TypeParam::second);
    EXPECT_EQ(errored.GetRejectReason(), "second-reason");
    EXPECT_EQ(errored.GetDebugMessage(), "detail");

    // Error on an invalid record keeps the invalid reason, which is what it prints.
    State invalid;
    invalid.Invalid(TypeParam::first, "first-reason");
    EXPECT_FALSE(invalid.Error("disk failure"));
    EXPECT_TRUE(invalid.IsError());
    EXPECT_EQ(invalid.ToString(), "first-reason");

    // A valid record prints "Valid" whatever it holds.
    State valid;
    EXPECT_EQ(static_cast<int>(valid.GetResult()), 0);
    EXPECT_EQ(valid.ToString(), "Valid");

    // No trailing ", " without a debug message.
    State bare;
    EXPECT_FALSE(bare.Invalid(TypeParam::first, "only-reason"));
    EXPECT_EQ(bare.ToString(), "only-reason");
}

TEST(ValidationState, PackageResultCodesKeepTheirValues)
{
    EXPECT_EQ(static_cast<int>(PackageValidationResult::PACKAGE_UNSET), 0);
    EXPECT_EQ(static_cast<int>(PackageValidationResult::PACKAGE_POLICY), 1);
    EXPECT_EQ(static_cast<int>(PackageValidationResult::PACKAGE_TX), 2);
    EXPECT_EQ(static_cast<int>(PackageValidationResult::PACKAGE_MEMPOOL_ERROR), 3);
}

} // namespace
