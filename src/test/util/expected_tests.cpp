/*
 * Checks that util::Expected holds either a value or an error, and what reading the absent side
 * does: a missing value throws, while a missing error ends the process. Take supplies both
 * outcomes.
 */
#include <util/expected.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

enum class Refusal { NoWorkers, Interrupted };

util::Expected<int, Refusal> Take(bool ok)
{
    if (!ok) return util::Unexpected{Refusal::Interrupted};
    return 7;
}

TEST(Expected, HoldsAValueOrTheError)
{
    const auto good{Take(true)};
    ASSERT_TRUE(good);
    EXPECT_EQ(*good, 7);
    EXPECT_EQ(good.value(), 7);

    const auto bad{Take(false)};
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), Refusal::Interrupted);

    util::Expected<std::unique_ptr<std::string>, std::string> owned{std::make_unique<std::string>("kept")};
    // unique_ptr cannot be copied, so value() is called on an rvalue; the star then dereferences
    // the pointer, not the Expected.
    EXPECT_EQ(*std::move(owned).value(), "kept");

    util::Expected<void, std::string> done;
    EXPECT_TRUE(done);
    util::Expected<void, std::string> failed{util::Unexpected{std::string{"peer gone"}}};
    EXPECT_EQ(failed.error(), "peer gone");
}

TEST(Expected, ReadingTheValueOfAnErrorThrows)
{
    const auto bad{Take(false)};
    try {
        (void)bad.value();
        FAIL() << "no exception";
    } catch (const util::BadExpectedAccess& e) {
        EXPECT_STREQ(e.what(), "Bad util::Expected access");
    }
    // Unlike std::expected, where this is undefined, operator* checks too.
    EXPECT_THROW((void)*bad, util::BadExpectedAccess);
}

TEST(ExpectedDeathTest, ReadingTheErrorOfAValueStops)
{
    const auto good{Take(true)};
    // EXPECT_DEATH runs the statement in a child process, so the test program itself carries on.
    EXPECT_DEATH((void)good.error(), "");
}

} // namespace
