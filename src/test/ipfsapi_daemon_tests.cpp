// The client against a real IPFS daemon (through the forwarder), one flow per daemon start.
#include <ipfsapi.h>

#include <test/util/test_ipfs_daemon.h>
#include <univalue.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace {

/** In CI a daemon that cannot start fails the test; elsewhere it is skipped with the reason. */
bool RunsInCI()
{
    // Unset, empty and "false" mean no CI; any other value, even "0", counts as CI. The null test
    // comes first because a string_view must not be built from a null pointer.
    const char* ci{std::getenv("CI")};
    return ci != nullptr && std::string_view{ci} != "" && std::string_view{ci} != "false";
}

// The steps share one daemon and build on each other: the content is added, pinned, listed, read,
// looked up and unpinned, in that order.
TEST(IPFSApiDaemon, EveryCallWorksAgainstARealDaemon)
{
    if (!TestIPFSDaemon::IsInstalled() && !RunsInCI()) GTEST_SKIP() << "test IPFS daemon not installed (test/ipfs/install.sh)";
    const TestIPFSDaemon daemon;
    // An empty text means the daemon started; otherwise the test stops before it uses the port.
    ASSERT_EQ(daemon.Failure(), "");
    const IPFSApiEndpoint endpoint{.host = "127.0.0.1", .port = daemon.Port(), .timeout_ms = 8000};

    const IPFSApiResult version{IPFSVersion(endpoint)};
    ASSERT_TRUE(version.ok) << version.error;
    EXPECT_NE(version.body.find("\"Version\""), std::string::npos);

    const std::string content{"anchored by the zeltar tests\n"};
    const auto cid{daemon.AddContent(content)};
    ASSERT_TRUE(cid.has_value());
    // In the multibase encoding a leading "b" marks lowercase base32, the usual form of a version
    // 1 CID.
    ASSERT_TRUE(cid->starts_with("b")) << *cid;

    const IPFSApiResult pinned{IPFSPinAdd(endpoint, *cid)};
    EXPECT_TRUE(pinned.ok) << pinned.error;
    EXPECT_TRUE(pinned.reached);

    const IPFSApiResult pins{IPFSPinLs(endpoint, "recursive")};
    ASSERT_TRUE(pins.ok) << pins.error;
    UniValue listed;
    ASSERT_TRUE(listed.Read(pins.body)) << pins.body;
    EXPECT_EQ(listed["Keys"][*cid]["Type"].GetStr(), "recursive") << pins.body;

    const IPFSApiResult held{IPFSBlockStat(endpoint, *cid)};
    EXPECT_TRUE(held.ok) << held.error;

    const IPFSApiResult first{IPFSCat(endpoint, *cid, 5)};
    EXPECT_TRUE(first.ok) << first.error;
    // The limit of 5 bytes cuts the content to "ancho".
    EXPECT_EQ(first.body, content.substr(0, 5));

    const IPFSApiResult id{IPFSApiPost(endpoint, "/api/v0/id")};
    ASSERT_TRUE(id.ok) << id.error;
    UniValue identity;
    ASSERT_TRUE(identity.Read(id.body));
    const std::string peer{identity["ID"].GetStr()};
    const IPFSApiResult providers{IPFSFindProviders(endpoint, *cid, 1)};
    ASSERT_TRUE(providers.ok) << providers.error;
    bool named{false};
    size_t line_start{0};
    // The reply holds one JSON object per line. A last line without a newline ends at the body's
    // size; after a final newline, line_start equals the size and the loop stops without parsing
    // an empty line.
    while (line_start < providers.body.size()) {
        size_t line_end{providers.body.find('\n', line_start)};
        if (line_end == std::string::npos) line_end = providers.body.size();
        UniValue line;
        ASSERT_TRUE(line.Read(std::string_view{providers.body}.substr(line_start, line_end - line_start))) << providers.body;
        // Lines without a Responses array are skipped, and one response carrying the daemon's own
        // ID is enough.
        if (line["Responses"].IsArray()) {
            for (const UniValue& response : line["Responses"].GetValues()) named |= response["ID"].IsStr() && response["ID"].GetStr() == peer;
        }
        line_start = line_end + 1;
    }
    EXPECT_TRUE(named) << providers.body;

    const IPFSApiResult unpinned{IPFSPinRm(endpoint, *cid)};
    EXPECT_TRUE(unpinned.ok) << unpinned.error;
    // The pin is already gone, so the daemon answers with an error. The body is kept for a failed
    // call too, and its Message gives the reason.
    const IPFSApiResult again{IPFSPinRm(endpoint, *cid)};
    EXPECT_FALSE(again.ok);
    EXPECT_EQ(again.error, "http-500");
    UniValue reason;
    EXPECT_TRUE(reason.Read(again.body) && reason["Message"].IsStr()) << again.body;

    const IPFSApiResult invalid{IPFSPinAdd(endpoint, "notacid")};
    EXPECT_EQ(invalid.error, "http-400");
    // A refused request still counts as reached, which sets it apart from a daemon that does not
    // answer.
    EXPECT_TRUE(invalid.reached);
}

} // namespace
