#include <clientversion.h>
#include <test/util/text_pattern.h>

#include <gtest/gtest.h>


namespace {

TEST(FormatUserAgent, NameVersionAndComments)
{
    EXPECT_EQ(FormatUserAgent(CLIENT_NAME, CLIENT_VERSION, {}), "/Zlettin:0.3.2/");
    EXPECT_EQ(FormatUserAgent(CLIENT_NAME, CLIENT_VERSION, {"a", "b"}), "/Zlettin:0.3.2(a; b)/");
    EXPECT_EQ(FormatUserAgent(CLIENT_NAME, CLIENT_VERSION, {""}), "/Zlettin:0.3.2()/");
    EXPECT_EQ(FormatUserAgent("X", 10203, {"%s"}), "/X:1.2.3(%s)/");
    EXPECT_EQ(FullVersionString(), "v0.3.2");
}

TEST(FullVersionWithCommit, NamesTheCommitTheBuildCameFrom)
{
    const std::string commit{BuildCommit()};
    // A build from a tarball has no commit to name.
    EXPECT_TRUE(commit.empty() || test::MatchesWhole(commit, std::string{"[0-9a-f]{8}"})) << commit;
    EXPECT_EQ(FullVersionWithCommit(), commit.empty() ? "v0.3.2" : "v0.3.2-" + commit);
}

} // namespace
