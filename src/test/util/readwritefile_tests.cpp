#include <util/readwritefile.h>

#include <test/util/file_helpers.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {
std::string HundredBytes()
{
    std::string data;
    for (int i = 0; i < 100; ++i) data += static_cast<char>(i);
    return data;
}

/** Applies a umask for one scope. */
class ScopedUmask
{
public:
    explicit ScopedUmask(mode_t mask) : m_previous{::umask(mask)} {}
    ~ScopedUmask() { ::umask(m_previous); }

private:
    mode_t m_previous;
};
} // namespace

TEST(ReadFileContents, ReadsWholeOrFirstMaxBytes)
{
    TempDir dir;
    ASSERT_TRUE(WriteRaw(dir.path() / "hundred", HundredBytes()));
    ASSERT_TRUE(WriteRaw(dir.path() / "empty", ""));

    struct Case {
        const char* file;
        size_t max;
        bool ok;
        std::string contents;
    };
    const Case cases[]{
        {"hundred", 32, true, HundredBytes().substr(0, 32)},
        {"hundred", 100, true, HundredBytes()},
        {"hundred", std::numeric_limits<size_t>::max(), true, HundredBytes()},
        {"hundred", 0, true, ""},
        {"empty", 32, true, ""},
        {"missing", 32, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.file << " max " << c.max);
        const auto [ok, contents]{ReadFileContents(dir.path() / c.file, FinalLink::Refuse, c.max)};
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(contents, c.contents);
    }
}

TEST(WriteFileContents, CreatesOwnerOnlyFileAndReplacesWhole)
{
    TempDir dir;
    const fs::path key{dir.path() / "onion_v3_private_key"};
    ScopedUmask umask{022};

    ASSERT_TRUE(WriteRaw(key, std::string(500, 'o')));
    ::chmod(key.c_str(), 0644);
    ASSERT_TRUE(WriteFileContents(key, "ED25519-V3:secret"));

    struct stat st{};
    ASSERT_EQ(::stat(key.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(ReadFileContents(key, FinalLink::Refuse).second, "ED25519-V3:secret");

    ASSERT_TRUE(WriteFileContents(key, ""));
    EXPECT_EQ(fs::file_size(key), 0u);
    // Only the target is left: no temporary beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator{dir.path()}, fs::directory_iterator{}), 1);
}

TEST(WriteFileContents, FailureLeavesOldFileAndNoTemporary)
{
    TempDir dir;
    EXPECT_FALSE(WriteFileContents(dir.path() / "no_such_dir" / "key", "data"));

    // A directory in the way: the rename fails after the temporary was written.
    const fs::path blocked{dir.path() / "blocked"};
    fs::create_directory(blocked);
    ASSERT_TRUE(WriteRaw(blocked / "inside", "kept"));
    EXPECT_FALSE(WriteFileContents(blocked, "data"));
    EXPECT_TRUE(fs::is_directory(blocked));
    EXPECT_EQ(ReadFileContents(blocked / "inside", FinalLink::Refuse).second, "kept");
    EXPECT_EQ(std::distance(fs::directory_iterator{dir.path()}, fs::directory_iterator{}), 1);
}
