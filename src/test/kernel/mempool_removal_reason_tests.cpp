/*
 * Checks the text of each removal reason and that a value outside the enumeration ends the
 * process.
 */
#include <kernel/mempool_removal_reason.h>

#include <gtest/gtest.h>

namespace {

TEST(MemPoolRemovalReasonText, NamesTheSixReasons)
{
    const char* const expected[] = {"expiry", "sizelimit", "reorg", "block", "conflict", "replaced"};
    for (uint32_t value = 0; value < 6; value++) {
        EXPECT_EQ(MemPoolRemovalReasonText(static_cast<MemPoolRemovalReason>(value)), expected[value]) << value;
    }
}

TEST(MemPoolRemovalReasonTextDeathTest, StopsOnAnyOtherValue)
{
    // Six is the first value after the last index of the table above.
    EXPECT_DEATH(MemPoolRemovalReasonText(static_cast<MemPoolRemovalReason>(6)), "Assertion `false' failed");
}

} // namespace
