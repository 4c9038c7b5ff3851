#include <util/check.h>

#include <clientversion.h>
#include <zeltar-build-config.h>
#include <test/util/source_prefix.h>

#include <gtest/gtest.h>

namespace {

TEST(CheckNonFatal, PassesTrueValuesThrough)
{
    int x{5};
    int* p{&x};
    EXPECT_EQ(CHECK_NONFATAL(p), p);
    EXPECT_TRUE(CHECK_NONFATAL(x == 5));
}

TEST(CheckNonFatal, FailureRaisesFourLineReport)
{
    const std::source_location loc{std::source_location::current()};
    try {
        CheckNonFatal(false, loc, "x");
        FAIL() << "no exception";
    } catch (const NonFatalCheckError& e) {
        const std::string expected{std::string{"Internal bug detected: x\n"} + loc.file_name() + ":" +
                                   std::to_string(loc.line()) + " (" + loc.function_name() + ")\n" +
                                   PACKAGE_NAME + " " + FullVersionString() + "\n" +
                                   "Please report this issue here: " + PACKAGE_BUGREPORT + "\n"};
        EXPECT_EQ(e.what(), expected);
    }
}

TEST(CheckNonFatal, UnreachableRaisesTheFixedText)
{
    try {
        NonFatalUnreachable();
        FAIL() << "no exception";
    } catch (const NonFatalCheckError& e) {
        EXPECT_TRUE(std::string{e.what()}.starts_with("Internal bug detected: Unreachable code reached (non-fatal)\n"));
    }
}

TEST(CheckNonFatal, SourcePositionIsRelativeToSourceTree)
{
    const std::string file{std::source_location::current().file_name()};
    EXPECT_EQ(file.rfind(SOURCE_PREFIX + "test/util/check_tests.cpp", 0), 0u) << file;
}

TEST(FormatInternalBugMessage, CheckTextIsNeverAFormat)
{
    // A condition such as "n % 2 == 0" is shown as written, and an empty position reads as nothing and line 0.
    const std::string report{FormatInternalBugMessage("n %s %d % 2 == 0", std::source_location{})};
    EXPECT_EQ(report.substr(0, report.find('\n', report.find('\n') + 1) + 1),
              "Internal bug detected: n %s %d % 2 == 0\n:0 ()\n");
}

TEST(FailAssertionDeathTest, PercentInCheckTextIsWrittenAsIs)
{
    EXPECT_DEATH(FailAssertion(std::source_location{}, "n %s % 2"), "^:0 : Assertion `n %s % 2' failed\\.\n");
}

TEST(FailAssertionDeathTest, WritesOneLineAndAborts)
{
    EXPECT_DEATH(Assert(1 + 1 == 3), "^" + SOURCE_PREFIX_PATTERN + "test/util/check_tests\\.cpp:[0-9]+ .*: Assertion `1 \\+ 1 == 3' failed\\.\n");
}

TEST(ClientVersion, NumberAndText)
{
    EXPECT_EQ(CLIENT_VERSION, 302);
    EXPECT_EQ(FullVersionString(), "v0.3.2");
}

} // namespace
