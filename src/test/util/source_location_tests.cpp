/*
 * Checks that a SourceLocation reports the file, line and function of the place that creates it,
 * also through a default argument.
 */
#include <util/source_location.h>

#include <test/util/source_prefix.h>

#include <gtest/gtest.h>

namespace {

SourceLocation Here(std::source_location loc = std::source_location::current()) { return SourceLocation{"Here", loc}; }

TEST(SourceLocation, RecordsTheCallSite)
{
    // Lines below are checked as offsets from this one, so keep the spacing down to the Here()
    // call.
    const auto line{std::source_location::current().line()};
    const SourceLocation loc{__func__};
    EXPECT_EQ(loc.line(), line + 1);
    EXPECT_EQ(loc.file_name(), SOURCE_PREFIX + "test/util/source_location_tests.cpp");
    EXPECT_EQ(loc.function_name_short(), "TestBody");
    EXPECT_EQ(Here().line(), line + 5);

    const SourceLocation empty{"f", std::source_location{}};
    EXPECT_EQ(empty.file_name(), "");
    EXPECT_EQ(empty.line(), 0u);
}

} // namespace
