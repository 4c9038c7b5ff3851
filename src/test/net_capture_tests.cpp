/*
 * Checks the bytes that captured peer messages leave on disk, first by calling
 * WriteCapturedMessage directly, then through CConnman::PushMessage. Expected content is rebuilt
 * with Record and compared with the whole file as read by ReadFile, so a stray or missing byte
 * fails. The mocked clock starts at T0, which makes the record times predictable. The failure test
 * blocks the capture path in several ways and reads the peer's socket each time, because sending
 * must not depend on capturing.
 */
#include <net_capture.h>

#include <common/args.h>
#include <crypto/common.h>
#include <net_node.h>
#include <test/util/connman_fixture.h>
#include <test/util/file_helpers.h>
#include <test/util/mock_time.h>
#include <util/fs.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// A file that cannot be opened gives an empty vector, so a missing capture appears as a mismatch
// with the expected records.
std::vector<uint8_t> ReadFile(const fs::path& path)
{
    std::ifstream file{path, std::ios::binary};
    return {std::istreambuf_iterator<char>{file}, std::istreambuf_iterator<char>{}};
}

// Layout: bytes 0 to 7 hold the time in microseconds, 8 to 19 the type padded with zeros, 20 to 23
// the payload size, then the payload. A type must fit in 12 characters, or the size would
// overwrite its end.
std::vector<uint8_t> Record(std::chrono::seconds time, const std::string& type, const std::vector<uint8_t>& payload)
{
    std::vector<uint8_t> record(24);
    WriteLE64(record.data(), static_cast<uint64_t>(std::chrono::microseconds{time}.count()));
    std::copy(type.begin(), type.end(), record.begin() + 8);
    WriteLE32(record.data() + 20, static_cast<uint32_t>(payload.size()));
    record.insert(record.end(), payload.begin(), payload.end());
    return record;
}

class CaptureTest : public ConnmanSocketFixture
{
protected:
    fs::path CaptureDir() const { return globalArgs.GetNetDataDir() / "message_capture"; }
    static constexpr std::chrono::seconds T0{1'700'000'000};
    MockTimeScope m_mock{T0};
};

TEST_F(CaptureTest, RecordsAppendPerPeerAndDirection)
{
    const CAddress v4{LookupNumeric("1.2.3.4", 9000), NODE_NONE, 0};
    const CAddress v6{LookupNumeric("2001:db8::1", 9000), NODE_NONE, 0};
    const std::vector<uint8_t> payload{1, 2, 3, 4, 5, 6, 7, 8};
    WriteCapturedMessage(v4, "ping", payload, false);
    // Moving the clock between the two sent messages shows that each record takes its own time.
    m_mock.Set(T0 + 1s);
    WriteCapturedMessage(v4, "verack", {}, false);
    WriteCapturedMessage(v4, "pong", payload, true);
    WriteCapturedMessage(v6, "sendaddrv2", {}, true);

    std::vector<uint8_t> sent{Record(T0, "ping", payload)};
    const std::vector<uint8_t> verack{Record(T0 + 1s, "verack", {})};
    sent.insert(sent.end(), verack.begin(), verack.end());
    EXPECT_EQ(ReadFile(CaptureDir() / "1.2.3.4_9000" / "msgs_sent.dat"), sent);
    EXPECT_EQ(sent.size(), 24U + 8U + 24U);
    EXPECT_EQ(ReadFile(CaptureDir() / "1.2.3.4_9000" / "msgs_recv.dat"), Record(T0 + 1s, "pong", payload));
    // Colons become underscores while the brackets stay: [2001:db8::1]:9000 turns into
    // [2001_db8__1]_9000.
    EXPECT_EQ(ReadFile(CaptureDir() / "[2001_db8__1]_9000" / "msgs_recv.dat"), Record(T0 + 1s, "sendaddrv2", {}));
}

TEST_F(CaptureTest, PushMessageCapturesOnlyWhenEnabled)
{
    std::unique_ptr<Sock> peer;
    CNode* node{AddTcpNode(ConnectionType::INBOUND, "1.2.3.4", false, peer)};
    m_connman->PushMessage(node, CSerializedNetMsg{{9}, NetMsgType::PING});
    EXPECT_FALSE(fs::exists(CaptureDir()));

    m_options.m_capture_enabled = true;
    m_connman->ApplyOptions(m_options);
    m_connman->PushMessage(node, CSerializedNetMsg{{1, 2}, NetMsgType::PONG});
    // Only the second message is on file: the first was pushed before capture was enabled and is
    // not written later.
    EXPECT_EQ(ReadFile(CaptureDir() / "1.2.3.4_8333" / "msgs_sent.dat"), Record(T0, "pong", {1, 2}));
}

TEST_F(CaptureTest, FailuresAreLoggedAndTheMessageStillGoesOut)
{
    m_options.m_capture_enabled = true;
    m_connman->ApplyOptions(m_options);
    std::unique_ptr<Sock> peer;
    CNode* node{AddTcpNode(ConnectionType::INBOUND, "1.2.3.4", false, peer)};

    // A file where the directory should be: nothing can be created below it.
    { std::ofstream{CaptureDir()} << "x"; }
    EXPECT_NO_THROW(m_connman->PushMessage(node, CSerializedNetMsg{{1, 2, 3, 4, 5, 6, 7, 8}, NetMsgType::PING}));
    // 32 bytes are the 24-byte header plus the 8-byte payload.
    EXPECT_EQ(ReadUpTo(*peer, 32), V1Frame(NetMsgType::PING, {1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_GE(m_log.Count("message_capture"), 1U);

    // A link at the file (to a device, say) is refused, never written through.
    fs::remove(CaptureDir());
    fs::create_directories(CaptureDir() / "1.2.3.4_8333");
    const fs::path sent{CaptureDir() / "1.2.3.4_8333" / "msgs_sent.dat"};
    fs::create_symlink("/dev/full", sent);
    EXPECT_NO_THROW(m_connman->PushMessage(node, CSerializedNetMsg{{1, 2, 3, 4, 5, 6, 7, 8}, NetMsgType::PONG}));
    EXPECT_EQ(ReadUpTo(*peer, 32), V1Frame(NetMsgType::PONG, {1, 2, 3, 4, 5, 6, 7, 8}));
    // Opening /dev/full would succeed and only writing would fail, so this message shows that the
    // link was refused before any write.
    EXPECT_EQ(m_log.Count("Cannot open " + fs::PathToUtf8String(sent) + ": it is a symbolic link"), 1U);

    // A full disk fails the buffered write at close: logged, and the message still goes out.
    fs::remove(sent);
    {
        FileSizeLimit full_disk{0};
        EXPECT_NO_THROW(m_connman->PushMessage(node, CSerializedNetMsg{{1, 2, 3, 4, 5, 6, 7, 8}, NetMsgType::PONG}));
    }
    EXPECT_EQ(ReadUpTo(*peer, 32), V1Frame(NetMsgType::PONG, {1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(m_log.Count("after write, file contents are likely incomplete"), 1U);
}

TEST(CaptureHook, PointsToTheFileWriter)
{
    ASSERT_TRUE(g_capture_message);
    // target returns null unless the stored callable has exactly this function pointer type; a
    // lambda around the writer would fail here.
    EXPECT_NE(g_capture_message.target<decltype(&WriteCapturedMessage)>(), nullptr);
}

} // namespace
