#include <clientversion.h>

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

} // namespace
