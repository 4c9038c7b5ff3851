#include <util/result.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

util::Result<int> Half(int n)
{
    if (n % 2 != 0) return util::Error{bilingual_str{"odd", "ungerade"}};
    return n / 2;
}

util::Result<void> Check(bool ok)
{
    if (!ok) return util::Error{UntranslatedText("refused")};
    return {};
}

TEST(Result, HoldsAValueOrTheError)
{
    const util::Result<int> half{Half(8)};
    ASSERT_TRUE(half);
    EXPECT_EQ(*half, 4);
    EXPECT_EQ(half.value_or(-1), 4);
    EXPECT_EQ(util::ErrorString(half), bilingual_str{});

    const util::Result<int> odd{Half(3)};
    ASSERT_FALSE(odd);
    EXPECT_EQ(odd.error(), (bilingual_str{"odd", "ungerade"}));
    EXPECT_EQ(odd.value_or(-1), -1);
    EXPECT_EQ(util::ErrorString(odd).translated, "ungerade");

    EXPECT_TRUE(Check(true));
    EXPECT_EQ(Check(false).error().original, "refused");

    // Move-only values pass through.
    util::Result<std::unique_ptr<std::string>> owned{std::make_unique<std::string>("kept")};
    ASSERT_TRUE(owned);
    EXPECT_EQ(**owned, "kept");
    EXPECT_EQ(owned->get()->size(), 4u);
}

TEST(Result, ErrorStringIsEmptyOnSuccessAndTheWholeErrorOnFailure)
{
    const bilingual_str error{"a", "b"};

    EXPECT_EQ(util::ErrorString(util::Result<int>{7}), (bilingual_str{"", ""}));
    EXPECT_EQ(util::ErrorString(util::Result<int>{util::Error{error}}), error);

    EXPECT_EQ(util::ErrorString(util::Result<void>{}), bilingual_str{});
    EXPECT_EQ(util::ErrorString(util::Result<void>{util::Error{error}}), error);

    using Owned = util::Result<std::unique_ptr<int>>;
    EXPECT_EQ(util::ErrorString(Owned{std::make_unique<int>(7)}), bilingual_str{});
    EXPECT_EQ(util::ErrorString(Owned{util::Error{error}}), error);
}

TEST(Result, ValueOfAnErrorStopsTheProgram)
{
    EXPECT_DEATH((void)Half(1).value(), "has_value");
}

} // namespace
