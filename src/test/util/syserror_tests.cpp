#include <util/syserror.h>

#include <gtest/gtest.h>

#include <cerrno>

TEST(FormatSystemError, KnownNumberGivesLibraryTextAndNumber)
{
    EXPECT_EQ(FormatSystemError(ENOENT), "No such file or directory (2)");
    EXPECT_EQ(FormatSystemError(EILSEQ), "Invalid or incomplete multibyte or wide character (84)");
}

TEST(FormatSystemError, NumberWithoutTextGivesOwnWording)
{
    // Never the C library's "Unknown error 9999".
    EXPECT_EQ(FormatSystemError(9999), "Unknown error (9999)");
    EXPECT_EQ(FormatSystemError(-1), "Unknown error (-1)");
}
