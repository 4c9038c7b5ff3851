/*
 * Checks the conversion between paths and UTF-8 text, the fopen wrapper and the exclusive file
 * lock. Bytes that are not UTF-8 must raise the same error in both directions and from fopen,
 * which ExpectConversionError checks for all of them. Only the escaped form accepts such paths,
 * writing the offending bytes as hex.
 */
#include <util/fs.h>

#include <test/util/file_helpers.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <system_error>

namespace {
// Passes only if the action throws a filesystem_error with this code and text. Another type of
// exception is not caught here and fails the test that called it.
void ExpectConversionError(const std::function<void()>& action)
{
    try {
        action();
        ADD_FAILURE() << "no conversion error raised";
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.code(), std::make_error_code(std::errc::illegal_byte_sequence));
        EXPECT_NE(std::string{e.what()}.find("Cannot convert character sequence"), std::string::npos) << e.what();
    }
}

bool HasCloseOnExec(FILE* file)
{
    // Close-on-exec is a flag of the descriptor, not of the open file, so it is read with F_GETFD
    // and not F_GETFL.
    return (::fcntl(::fileno(file), F_GETFD) & FD_CLOEXEC) != 0;
}
} // namespace

TEST(FsPath, Utf8RoundTrip)
{
    const std::string text{"data/\xc3\xa9t\xc3\xa9/\xe2\x82\xac/\xf0\x9f\x98\x80"};
    const fs::path p{fs::PathFromUtf8String(text)};
    EXPECT_EQ(fs::PathToUtf8String(p), text);
    EXPECT_EQ(fs::PathToUtf8String(fs::path{"a"} / "b"), "a/b");
    // An absolute right-hand side replaces the left.
    EXPECT_EQ(fs::PathToUtf8String(fs::path{"a"} / "/b"), "/b");
}

TEST(FsPath, TextThatIsNotUtf8IsRefused)
{
    const char* const bad_texts[]{
        "\xff",             // never valid
        "\xc0\xaf",         // overlong '/'
        "\xed\xa0\x80",     // UTF-16 surrogate
        "\xe2\x82",         // cut short
        "\xf4\x90\x80\x80", // above U+10FFFF
        "ok\x80",           // stray continuation byte
    };
    for (const char* bad : bad_texts) {
        SCOPED_TRACE(bad);
        ExpectConversionError([&] { fs::PathFromUtf8String(bad); });
        // Going through std::filesystem::path with a std::string takes the bytes as they are,
        // which gives a bad path for testing the other direction.
        const fs::path raw{std::filesystem::path{std::string{bad}}};
        ExpectConversionError([&] { fs::PathToUtf8String(raw); });
    }
}

TEST(FsPath, EscapedTextKeepsUtf8AndEscapesEveryOtherByte)
{
    // In "ok\x80" followed by the euro sign, the stray 80 is escaped while the valid three-byte
    // sequence after it stays. The utf8 column is separate because the last case is valid UTF-8
    // and still gets escapes.
    const struct {
        std::string raw;
        std::string shown;
        bool utf8;
    } cases[]{
        {"data/caf\xc3\xa9/\xf0\x9f\x98\x80", "data/caf\xc3\xa9/\xf0\x9f\x98\x80", true},
        {"caf\xe9.dat", "caf\\xe9.dat", false},
        {"\xc0\xaf", "\\xc0\\xaf", false},
        {"\xe2\x82", "\\xe2\\x82", false},
        {"\xed\xa0\x80", "\\xed\\xa0\\x80", false},
        {"ok\x80\xe2\x82\xac", "ok\\x80\xe2\x82\xac", false},
        // UTF-8, but a line feed, a backslash or DEL shown as it is would make the text ambiguous.
        {"a\\b\nc\x7f", "a\\x5cb\\x0ac\\x7f", true},
    };
    for (const auto& [raw, shown, utf8] : cases) {
        SCOPED_TRACE(shown);
        const fs::path p{std::filesystem::path{raw}};
        EXPECT_EQ(fs::PathToEscapedText(p), shown);
        EXPECT_EQ(fs::IsUtf8Path(p), utf8);
    }
}

TEST(FsBridgeFopen, RaisesForPathThatIsNotUtf8InsteadOfReturningNull)
{
    TempDir dir;
    const fs::path bad{dir.path() / std::filesystem::path{std::string{"\xff.dat"}}};
    ExpectConversionError([&] { fsbridge::fopen(bad, "w"); });
    // Mode "w" would have created the file, so its absence shows that the path was refused before
    // opening.
    EXPECT_FALSE(fs::exists(bad));
}

TEST(FsBridgeFopen, EveryModeIsCloseOnExecAndMissingFileGivesNull)
{
    TempDir dir;
    const fs::path file{dir.path() / "f.dat"};
    // The order matters: "w" comes first and creates the file that "r", "rb" and "r+" need.
    for (const char* mode : {"w", "wb", "a", "r", "rb", "r+", "a+"}) {
        SCOPED_TRACE(mode);
        FILE* f{fsbridge::fopen(file, mode)};
        ASSERT_NE(f, nullptr);
        EXPECT_TRUE(HasCloseOnExec(f));
        std::fclose(f);
    }
    // Cleared so that ENOENT below can only come from this call.
    errno = 0;
    EXPECT_EQ(fsbridge::fopen(dir.path() / "missing", "r"), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

TEST(ExclusiveFileLock, IsExclusiveAndDiesWithTheObject)
{
    TempDir dir;
    const fs::path file{dir.path() / ".lock"};
    // The lock does not create its file, so the test makes it first.
    std::fclose(fsbridge::fopen(file, "a"));

    auto first{std::make_unique<fsbridge::ExclusiveFileLock>(file)};
    ASSERT_TRUE(first->TryAcquire());
    {
        // flock locks belong to the open file, so a second open in this process is excluded too.
        fsbridge::ExclusiveFileLock second{file};
        EXPECT_FALSE(second.TryAcquire());
        EXPECT_EQ(second.FailureReason(), "Resource temporarily unavailable (11)");
    }
    // Destroying the first lock object is the only release here; the third can succeed only
    // because of it.
    first.reset();
    fsbridge::ExclusiveFileLock third{file};
    EXPECT_TRUE(third.TryAcquire());
    EXPECT_TRUE(fs::exists(file));
}

TEST(ExclusiveFileLock, MissingFileIsNeverCreated)
{
    TempDir dir;
    // Building the object on a missing file does not throw; the failure comes out of TryAcquire
    // and FailureReason.
    fsbridge::ExclusiveFileLock lock{dir.path() / "absent"};
    EXPECT_FALSE(lock.TryAcquire());
    EXPECT_EQ(lock.FailureReason(), "No such file or directory (2)");
    EXPECT_FALSE(fs::exists(dir.path() / "absent"));
}
