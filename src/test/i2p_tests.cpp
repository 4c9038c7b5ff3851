/*
 * Tests the I2P text helpers, then a SAM session against a scripted bridge, and last against a
 * real i2pd kept offline. The fixture gives the bridge a good answer to every request the session
 * sends; a test replaces the answer it is about, calls Connect, or Listen and then Accept on the
 * same Connection, and checks the result, the lines the bridge received and the log. Sessions in
 * one test share the log, the key file path and the interrupt, so log counts add up over the cases
 * of a loop, and a raised interrupt must be reset before another session can work.
 */
#include <i2p.h>

#include <logging.h>
#include <netaddress.h>
#include <netbase.h>
#include <test/util/file_helpers.h>
#include <test/util/log_capture.h>
#include <test/util/refusing_port.h>
#include <test/util/scripted_sam_bridge.h>
#include <test/util/text_pattern.h>
#include <util/sock.h>
#include <util/strencodings.h>
#include <util/threadinterrupt.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// POSIX leaves this declaration to the program. It is handed to posix_spawn below so that the
// child gets the same environment as the tests.
extern char** environ;

namespace {

using i2p::I2PBase64Decode;
using i2p::I2PBase64Swap;
using i2p::I2PDestinationToAddress;
using i2p::sam::Session;
using Then = SamAnswer::Then;

// Turns a throw into text that can be compared. An empty result means that f returned normally; an
// exception that is not a std::runtime_error passes through to the test runner.
std::string ErrorOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

TEST(I2PBase64Swap, ExchangesTheTwoPairsOnlyAndUndoesItself)
{
    // The last row holds a NUL byte, so its length of 6 is given: built from the bare literal, the
    // string would end before its first character. It also shows that bytes outside the alphabet
    // pass through unchanged.
    const struct {
        std::string in;
        std::string out;
    } cases[]{
        {"ab+/c=", "ab-~c="},
        {"ab-~c=", "ab+/c="},
        {"", ""},
        {"AZaz09=", "AZaz09="},
        {std::string{"\0+\xff~ \n", 6}, std::string{"\0-\xff/ \n", 6}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(I2PBase64Swap(c.in), c.out) << c.in;
        // The exchange is its own inverse, which lets one function serve both directions: I2PText
        // below applies it after encoding.
        EXPECT_EQ(I2PBase64Swap(I2PBase64Swap(c.in)), c.in) << c.in;
    }
}

TEST(I2PBase64Decode, ReadsTheI2PAlphabetAndQuotesWhatItCannotRead)
{
    // 0xfb 0xff 0xff is "+///" in standard Base64.
    EXPECT_EQ(I2PBase64Decode("-~~~"), (std::vector<unsigned char>{0xfb, 0xff, 0xff}));
    // Text in the standard alphabet is refused, not quietly accepted. The message quotes the text
    // as the caller passed it, not its swapped form, which would read "-~~~".
    EXPECT_EQ(ErrorOf([] { I2PBase64Decode("+///"); }), "Cannot decode Base64: \"+///\"");
    EXPECT_EQ(ErrorOf([] { I2PBase64Decode("ab*d"); }), "Cannot decode Base64: \"ab*d\"");
}

TEST(I2PDestinationToAddress, IsTheBase32OfTheSha256)
{
    // Independently: base32(sha256(bytes(387))) with Python's hashlib and base64 modules.
    const CNetAddr addr{I2PDestinationToAddress(std::vector<unsigned char>(387, 0))};
    // The hash has 256 bits and a Base32 character carries 5, so the name before ".b32.i2p" is 52
    // characters long, without padding.
    EXPECT_TRUE(addr.IsI2P());
    EXPECT_EQ(addr.ToStringAddr(), "gem7z2yovuoqqbg3sd5qzb5dhaiit6osezfdo3cbuonanzjsuzaq.b32.i2p");
}

TEST(SamReply, TokensSplitAtTheFirstEqualsAndTheFirstOfARepeatedKeyWins)
{
    // Values may themselves hold '=', as padded Base64 does, hence the split at the first one
    // only. The rows also fix that two spaces in a row do no harm, that a word without '=' counts
    // as missing, and that keys are compared with their case.
    const struct {
        std::string text;
        std::string key;
        std::string value_or_error;
    } cases[]{
        {"SESSION STATUS RESULT=OK DESTINATION=x=y=", "RESULT", "OK"},
        {"SESSION STATUS RESULT=OK DESTINATION=x=y=", "DESTINATION", "x=y="},
        {"A=1 A=2", "A", "1"},
        {"A= B=2", "A", ""},
        {"A=1  B=2", "B", "2"},
        {"PONG FLAG", "FLAG", "Missing FLAG= in the reply to \"PING\": \"PONG FLAG\""},
        {"PONG FLAG=1", "flag", "Missing flag= in the reply to \"PING\": \"PONG FLAG=1\""},
    };
    for (const auto& c : cases) {
        const Session::Reply reply{"PING", c.text};
        std::string got;
        const std::string error{ErrorOf([&] { got = reply.GetValue(c.key); })};
        // A throw leaves got empty and fills error, so one column can hold either outcome. For "A=
        // B=2" both stay empty: a key with an empty value is found, unlike a missing key, which
        // throws.
        EXPECT_EQ(error.empty() ? got : error, c.value_or_error) << c.text << " " << c.key;
    }
    // A session creation can carry the private key: only its first words are ever shown.
    const Session::Reply creation{"SESSION CREATE STYLE=STREAM ID=1 DESTINATION=secretkey", "SESSION STATUS"};
    // The shortening happens when the reply object is built, so an error made from it later has no
    // key left to show.
    EXPECT_EQ(creation.m_request, "SESSION CREATE ...");
    EXPECT_EQ(ErrorOf([&] { creation.GetValue("RESULT"); }), "Missing RESULT= in the reply to \"SESSION CREATE ...\": \"SESSION STATUS\"");
}

// ---- Sessions against a scripted bridge ----

/**
 * A private key blob: a destination of 391 bytes (its key certificate carries 4 bytes) and the
 * private keys. The filling is "----~~~~" in I2P Base64, so a missing alphabet swap shows.
 */
std::vector<unsigned char> MakeKey(unsigned char seed)
{
    // 0xfb 0xef 0xbe splits into four 6-bit groups of value 62, and 0xff 0xff 0xff into four of
    // value 63. Six bytes make exactly eight characters, so the text repeats without drifting.
    static constexpr unsigned char pattern[]{0xfb, 0xef, 0xbe, 0xff, 0xff, 0xff};
    std::vector<unsigned char> key(391 + 256 + 32);
    for (size_t i{0}; i < key.size(); ++i) key[i] = pattern[i % 6];
    // The seed touches the first byte only. That is enough to give each key its own address, since
    // the address is a hash, while the filling further on reads the same in every key.
    key[0] = seed;
    // Bytes 385 and 386 hold the certificate length, high byte first: here 0 and 4. The
    // destination therefore ends at 384 + 3 + 4 = 391, and what follows is private.
    const unsigned char certificate[]{5, 0, 4, 0, 7, 0, 0};
    std::copy(std::begin(certificate), std::end(certificate), key.begin() + 384);
    return key;
}

// The cut at 391 holds for keys from MakeKey only; a key with another certificate length has a
// destination of another size.
std::vector<unsigned char> Destination(const std::vector<unsigned char>& key) { return {key.begin(), key.begin() + 391}; }

std::string I2PText(std::span<const unsigned char> bytes) { return I2PBase64Swap(Base64Encode(bytes)); }

// The form in which a session logs its own address. I2P addresses carry port 0 here, so the text
// ends in ":0".
std::string AddressOf(const std::vector<unsigned char>& key) { return CService{I2PDestinationToAddress(Destination(key)), 0}.ToStringAddrPort(); }

/** The value of one field of a request line. */
std::string FieldOf(const std::string& line, const std::string& key)
{
    // The space in front keeps a key from matching the tail of a longer name. In "STREAM ACCEPT
    // ID=ab12 SILENT=false" the match for ID starts at 13, the value at 13 + 2 + 2 = 17, and the
    // next space is at 21, which leaves "ab12".
    const size_t start{line.find(" " + key + "=")};
    if (start == std::string::npos) return "<none>";
    const size_t from{start + key.size() + 2};
    // For the last field of a line find gives npos; npos - from is then still a huge count, and
    // substr stops at the end of the line.
    return line.substr(from, line.find(' ', from) - from);
}

void SendText(const Sock& sock, const std::string& text)
{
    // An interrupt of its own, never raised, so that the transfer does not depend on the state of
    // the one the sessions share. Only the five-second limit can cut it short.
    CThreadInterrupt interrupt;
    sock.SendComplete(std::span<const char>{text.data(), text.size()}, std::chrono::seconds{5}, interrupt);
}

// Gives the line without its '\n'. The last argument bounds the length, so a stream that never
// sends a terminator cannot grow the result without end.
std::string ReadLine(const Sock& sock)
{
    CThreadInterrupt interrupt;
    return sock.RecvUntilTerminator('\n', std::chrono::seconds{5}, interrupt, 1000);
}

/** A port on 127.0.0.1 with nothing listening. */
uint16_t ClosedPort()
{
    const int fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    // Zeroed, so the port asked for is 0 and the kernel picks a free one. getsockname has to run
    // before close, as it is the only way to learn which port that was.
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin));
    socklen_t len{sizeof(sin)};
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
    ::close(fd);
    return ntohs(sin.sin_port);
}

// Gives each test a fresh directory, log, bridge and interrupt. The three keys differ, so an
// address in a result tells whether it came from the key generated, the key echoed at session
// creation, or the peer.
class I2PSession : public ::testing::Test
{
protected:
    I2PSession()
    {
        bridge.SetAnswer("HELLO VERSION", {"HELLO REPLY RESULT=OK VERSION=3.1"});
        // PUB is the destination alone and PRIV the whole blob, which starts with that
        // destination. The session has to keep PRIV, as the key file checks show.
        bridge.SetAnswer("DEST GENERATE", {"DEST REPLY PUB=" + I2PText(Destination(generated_key)) + " PRIV=" + I2PText(generated_key)});
        // Real bridges echo a persistent key here; a different one shows it is not read back.
        bridge.SetAnswer("SESSION CREATE", {"SESSION STATUS RESULT=OK DESTINATION=" + I2PText(transient_key)});
        bridge.SetAnswer("NAMING LOOKUP", {"NAMING REPLY RESULT=OK NAME=me VALUE=" + I2PText(Destination(peer_key))});
        // An answer has up to three parts: the reply line, text sent right behind it, and what the
        // connection does afterwards. ECHO sends back what it receives, so a test can prove that a
        // stream carries data.
        bridge.SetAnswer("STREAM CONNECT", {"STREAM STATUS RESULT=OK", "", Then::ECHO});
        // The peer's destination and its first data go out together, so Accept has to stop reading
        // at the first newline or the data would be lost to the caller.
        bridge.SetAnswer("STREAM ACCEPT", {"STREAM STATUS RESULT=OK", I2PText(Destination(peer_key)) + "\nfrom the peer\n", Then::ECHO});
    }

    CService Peer() const { return {I2PDestinationToAddress(Destination(peer_key)), 0}; }
    std::string DebugLog() const { return ReadRaw(dir.path() / "debug.log"); }
    /** The session id of the n-th session creation the bridge saw. */
    std::string SessionId(size_t n)
    {
        const auto lines{bridge.Lines("SESSION CREATE")};
        return n < lines.size() ? FieldOf(lines[n], "ID") : "<none>";
    }
    /** Where in the log the first line containing text is; npos when none. */
    size_t LogIndex(const std::string& text) const
    {
        const auto& lines{log.lines()};
        for (size_t i{0}; i < lines.size(); ++i) {
            if (lines[i].find(text) != std::string::npos) return i;
        }
        return std::string::npos;
    }

    // Declared before the log because the log file lies inside it. Members are destroyed in
    // reverse order, so the log is closed before the directory goes.
    TempDir dir;
    LogCapture log{dir.path() / "debug.log"};
    LogCategoryOn i2p_category{KXLog::I2P};
    const std::vector<unsigned char> generated_key{MakeKey(1)};
    const std::vector<unsigned char> transient_key{MakeKey(2)};
    const std::vector<unsigned char> peer_key{MakeKey(3)};
    ScriptedSamBridge bridge;
    // Shared by the test and its sessions: calling it from the test wakes a session that is
    // waiting in another thread.
    std::shared_ptr<CThreadInterrupt> interrupt{std::make_shared<CThreadInterrupt>()};
    const fs::path key_file{dir.path() / "i2p_private_key"};
};

TEST_F(I2PSession, PersistentSessionMakesItsKeyOnceAndSendsItAgainUnderANewId)
{
    ASSERT_TRUE(log.started());
    i2p::Connection conn;
    {
        // The inner block ends the session before the checks, so that the line its destructor logs
        // can be counted. The connection lives outside the block and keeps its addresses.
        Session session{key_file, bridge.proxy(), interrupt};
        ASSERT_TRUE(session.Listen(conn));
    }
    const std::string id{SessionId(0)};
    EXPECT_TRUE(test::MatchesWhole(id, std::string{"[0-9a-f]{10}"})) << id;
    const auto control{bridge.ConnectionOf("SESSION CREATE")};
    ASSERT_TRUE(control);
    // The whole list is compared, which fixes the order as well: greeting, key generation, then
    // creation with the new key. These lines share one connection, the control socket.
    EXPECT_EQ(bridge.LinesOf(*control), (std::vector<std::string>{
                                             "HELLO VERSION MIN=3.1 MAX=3.1",
                                             "DEST GENERATE SIGNATURE_TYPE=7",
                                             "SESSION CREATE STYLE=STREAM ID=" + id + " DESTINATION=" + I2PText(generated_key) +
                                                 " i2cp.leaseSetEncType=4,0 inbound.quantity=3 outbound.quantity=3",
                                         }));
    // The accept stream is a connection of its own.
    const auto stream{bridge.ConnectionOf("STREAM ACCEPT")};
    ASSERT_TRUE(stream);
    EXPECT_NE(*stream, *control);
    EXPECT_EQ(bridge.LinesOf(*stream), (std::vector<std::string>{"HELLO VERSION MIN=3.1 MAX=3.1", "STREAM ACCEPT ID=" + id + " SILENT=false"}));

    EXPECT_EQ(ReadRaw(key_file), std::string(generated_key.begin(), generated_key.end()));
    struct stat st{};
    ASSERT_EQ(::stat(key_file.c_str(), &st), 0);
    // The file holds a private key, so only its owner may read or write it.
    EXPECT_EQ(st.st_mode & 0777, 0600U);

    const std::string address{AddressOf(generated_key)};
    EXPECT_TRUE(test::MatchesWhole(address, std::string{"[a-z2-7]{52}\\.b32\\.i2p:0"})) << address;
    // The address comes from the key the session sent. The bridge's answer named transient_key,
    // whose address would differ.
    EXPECT_EQ(conn.local_address.ToStringAddrPort(), address);
    EXPECT_EQ(log.Count("Persistent I2P SAM session " + id + " created, my address=" + address), 1U);
    EXPECT_EQ(log.Count("Destroying I2P SAM session " + id), 1U) << "the destructor ends the session";

    // A new object reads the file: the same key, a new id, no new key.
    Session again{key_file, bridge.proxy(), interrupt};
    i2p::Connection conn2;
    ASSERT_TRUE(again.Listen(conn2));
    ASSERT_EQ(bridge.Lines("SESSION CREATE").size(), 2U);
    EXPECT_NE(SessionId(1), id);
    // Compares the key as sent, not just the address, since the address would not show damage in
    // the private part behind the destination.
    EXPECT_EQ(FieldOf(bridge.Lines("SESSION CREATE")[1], "DESTINATION"), I2PText(generated_key));
    EXPECT_EQ(bridge.Lines("DEST GENERATE").size(), 1U);
    EXPECT_EQ(conn2.local_address.ToStringAddrPort(), address);
}

TEST_F(I2PSession, TheKeyFileIsSentAsItIsAndItsCertificateBoundsTheDestination)
{
    std::vector<unsigned char> long_certificate(390, 0);
    // Bytes 385 and 386 read as 0 * 256 + 7, so the destination would need 387 + 7 = 394 bytes,
    // four more than the key has.
    long_certificate[385] = 0;
    long_certificate[386] = 7;
    const struct {
        std::vector<unsigned char> key;
        std::string outcome; // the error line, or the address of a session made
    } cases[]{
        {{}, "Couldn't listen: The private key is too short (0 < 387)"},
        {std::vector<unsigned char>(386, 0), "Couldn't listen: The private key is too short (386 < 387)"},
        {long_certificate, "Couldn't listen: Certificate length (7) designates that the private key should be 394 bytes, but it is only 390 bytes"},
        // A certificate of length 0: the whole key is the destination.
        {std::vector<unsigned char>(387, 0), "my address=gem7z2yovuoqqbg3sd5qzb5dhaiit6osezfdo3cbuonanzjsuzaq.b32.i2p:0"},
        {generated_key, "my address=" + AddressOf(generated_key)},
    };
    for (const auto& c : cases) {
        const std::string content{c.key.begin(), c.key.end()};
        ASSERT_TRUE(WriteRaw(key_file, content));
        const size_t creations{bridge.Lines("SESSION CREATE").size()};
        // A new session for each case, because a session keeps the key it has read. The one before
        // it is destroyed at the end of its pass.
        Session session{key_file, bridge.proxy(), interrupt};
        i2p::Connection conn;
        session.Listen(conn);
        EXPECT_EQ(log.Count(c.outcome), 1U) << c.outcome;
        const auto lines{bridge.Lines("SESSION CREATE")};
        // One more creation even for the keys that are too short: the key is sent first and
        // measured only once the bridge has answered.
        ASSERT_EQ(lines.size(), creations + 1);
        // An empty file gives an empty value; the bridge's answer decides the rest.
        EXPECT_NE(lines.back().find(" DESTINATION=" + I2PText(c.key) + " i2cp."), std::string::npos) << lines.back();
        EXPECT_EQ(ReadRaw(key_file), content) << "the file is never replaced while it can be read";
    }
    EXPECT_TRUE(bridge.Lines("DEST GENERATE").empty());
}

TEST_F(I2PSession, AKeyFileThatExistsButCannotBeReadIsNeverReplaced)
{
    // The directory in this path is never made either. A check that follows links would report "no
    // file" here and lead to a new key, although the user's key may only be out of reach for now.
    const fs::path missing_target{dir.path() / "not-mounted" / "key"};
    const struct {
        const char* name;
        std::function<void()> make;
    } cases[]{
        {"a directory", [&] { fs::create_directory(key_file); }},
        {"a link to a file not there", [&] { fs::create_symlink(missing_target, key_file); }},
    };
    size_t refused{0};
    for (const auto& c : cases) {
        fs::remove_all(key_file);
        c.make();
        // symlink_status looks at the link itself, where status would follow it. Equal types
        // before and after mean that the directory is still a directory and the link still a link.
        const auto before{fs::symlink_status(key_file).type()};
        Session session{key_file, bridge.proxy(), interrupt};
        i2p::Connection conn;
        EXPECT_FALSE(session.Listen(conn)) << c.name;
        // Both cases log the same line and the log is not cleared between them, so the expected
        // count goes 1, 2.
        EXPECT_EQ(log.Count("Couldn't listen: Cannot read I2P private key from " + fs::QuotedPath(key_file)), ++refused) << c.name;
        EXPECT_TRUE(bridge.Lines("DEST GENERATE").empty()) << c.name;
        EXPECT_TRUE(bridge.Lines("SESSION CREATE").empty()) << c.name;
        EXPECT_EQ(fs::symlink_status(key_file).type(), before) << c.name;
        EXPECT_FALSE(fs::exists(missing_target)) << c.name;
    }
}

TEST_F(I2PSession, AKeyThatCannotBeSavedCreatesNoSession)
{
    // The parent directory does not exist, so there is no key to read and no place to write one:
    // the session asks the bridge for a key and then fails at saving it.
    const fs::path unwritable{dir.path() / "no-such-dir" / "i2p_private_key"};
    Session session{unwritable, bridge.proxy(), interrupt};
    i2p::Connection conn;
    EXPECT_FALSE(session.Listen(conn));
    EXPECT_EQ(log.Count("Couldn't listen: Cannot save I2P private key to " + fs::QuotedPath(unwritable)), 1U);
    EXPECT_EQ(bridge.Lines("DEST GENERATE").size(), 1U);
    EXPECT_TRUE(bridge.Lines("SESSION CREATE").empty()) << "a key not saved would give an address lost at the next start";
}

TEST_F(I2PSession, TransientSessionTakesItsKeyFromTheBridgeAndWritesNoFile)
{
    Session session{bridge.proxy(), interrupt};
    i2p::Connection conn;
    bool proxy_error{false};
    // There is no key file here, so the session sends no key and takes the one in the reply. That
    // is why the address below belongs to transient_key.
    ASSERT_TRUE(session.Connect(Peer(), conn, proxy_error));
    const std::string id{SessionId(0)};
    EXPECT_EQ(bridge.Lines("SESSION CREATE"), (std::vector<std::string>{"SESSION CREATE STYLE=STREAM ID=" + id +
                                                                         " DESTINATION=TRANSIENT SIGNATURE_TYPE=7 i2cp.leaseSetEncType=4,0 inbound.quantity=1 outbound.quantity=1"}));
    EXPECT_TRUE(bridge.Lines("DEST GENERATE").empty());
    EXPECT_EQ(conn.local_address.ToStringAddrPort(), AddressOf(transient_key));
    EXPECT_EQ(log.Count("Transient I2P SAM session " + id + " created, my address=" + AddressOf(transient_key)), 1U);
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator{dir.path()}) files.push_back(entry.path().filename().native());
    // The directory must hold nothing but the log, which rules out a key file under any name, not
    // only the usual one.
    EXPECT_EQ(files, (std::vector<std::string>{"debug.log"}));
}

TEST_F(I2PSession, ARefusedSessionCreationShowsNeitherRequestNorKey)
{
    bridge.SetAnswer("SESSION CREATE", {"SESSION STATUS RESULT=INVALID_KEY MESSAGE=bad"});
    Session session{key_file, bridge.proxy(), interrupt};
    i2p::Connection conn;
    EXPECT_FALSE(session.Listen(conn));
    EXPECT_EQ(log.Count("Couldn't listen: Unexpected reply to \"SESSION CREATE ...\": \"SESSION STATUS RESULT=INVALID_KEY MESSAGE=bad\""), 1U);
    const std::string text{DebugLog()};
    // Without this line the search below would also pass on an empty log.
    EXPECT_NE(text.find("Couldn't listen"), std::string::npos) << "the log file is written";
    // Any piece of the key would hold this run of its filling.
    EXPECT_EQ(text.find(I2PText(generated_key).substr(40, 16)), std::string::npos);
    EXPECT_TRUE(bridge.Lines("STREAM ACCEPT").empty());
}

TEST_F(I2PSession, ADamagedPrivateKeyIsReportedByItsLengthOnly)
{
    const auto damage{[](std::string text) {
        // '*' is in neither alphabet, so decoding must fail. Replacing a character keeps the
        // length, which is the one thing the message may tell.
        text[10] = '*';
        return text;
    }};
    const std::string bad_generated{damage(I2PText(generated_key))};
    const std::string bad_transient{damage(I2PText(transient_key))};
    bridge.SetAnswer("DEST GENERATE", {"DEST REPLY PUB=x PRIV=" + bad_generated});
    bridge.SetAnswer("SESSION CREATE", {"SESSION STATUS RESULT=OK DESTINATION=" + bad_transient});

    Session persistent{key_file, bridge.proxy(), interrupt};
    i2p::Connection conn;
    EXPECT_FALSE(persistent.Listen(conn));
    EXPECT_EQ(log.Count(tinyformat::FormatToString("Couldn't listen: Cannot decode Base64 private key (%u characters)", bad_generated.size())), 1U);
    // Decoding comes before saving, so a damaged key leaves no file that the next start would
    // read.
    EXPECT_FALSE(fs::exists(key_file));

    Session transient{bridge.proxy(), interrupt};
    bool proxy_error{false};
    EXPECT_FALSE(transient.Connect(Peer(), conn, proxy_error));
    EXPECT_TRUE(proxy_error);
    EXPECT_EQ(log.Count(tinyformat::FormatToString("Error connecting to %s: Cannot decode Base64 private key (%u characters)", Peer().ToStringAddrPort(), bad_transient.size())), 1U);

    const std::string text{DebugLog()};
    // The two searches cover the start of one key, with the damaged character in it, and the
    // middle of the other. I2PBase64Decode quotes its input on failure, so its message must not
    // reach the log for a private key.
    EXPECT_EQ(text.find(bad_generated.substr(0, 16)), std::string::npos);
    EXPECT_EQ(text.find(bad_transient.substr(40, 16)), std::string::npos);
}

TEST_F(I2PSession, ConnectToAPortOtherThanZeroSendsNothing)
{
    Session session{key_file, bridge.proxy(), interrupt};
    i2p::Connection conn;
    // Starts as true so that the check below proves Connect sets it to false and does not merely
    // leave it alone.
    bool proxy_error{true};
    const CService target{Peer(), 1};
    EXPECT_FALSE(session.Connect(target, conn, proxy_error));
    EXPECT_FALSE(proxy_error) << "the request is at fault, not the bridge";
    EXPECT_EQ(log.Count("Error connecting to " + target.ToStringAddrPort() + ", connection refused due to arbitrary port 1"), 1U);
    // Not even a greeting was sent: the port is checked before the session is made.
    EXPECT_TRUE(bridge.Requests().empty());
}

TEST_F(I2PSession, ConnectLooksThePeerUpAndCarriesBytesBothWays)
{
    Session session{key_file, bridge.proxy(), interrupt};
    i2p::Connection conn;
    bool proxy_error{false};
    ASSERT_TRUE(session.Connect(Peer(), conn, proxy_error));
    // Set to true although the call succeeded: Connect assumes the bridge is at fault and clears
    // the flag only when it learns otherwise. Callers may read it only after a failure.
    EXPECT_TRUE(proxy_error);
    const auto stream{bridge.ConnectionOf("STREAM CONNECT")};
    ASSERT_TRUE(stream);
    // Lookup and connect share a connection apart from the control socket. SessionId(0) ties the
    // stream to the session made there.
    EXPECT_EQ(bridge.LinesOf(*stream), (std::vector<std::string>{
                                           "HELLO VERSION MIN=3.1 MAX=3.1",
                                           "NAMING LOOKUP NAME=" + Peer().ToStringAddr(),
                                           // The looked-up destination goes on as the bridge wrote it.
                                           "STREAM CONNECT ID=" + SessionId(0) + " DESTINATION=" + I2PText(Destination(peer_key)) + " SILENT=false",
                                       }));
    EXPECT_EQ(conn.local_address.ToStringAddrPort(), AddressOf(generated_key));
    EXPECT_EQ(conn.peer_address.ToStringAddrPort(), Peer().ToStringAddrPort());
    EXPECT_EQ(conn.peer_address.GetPort(), 0);
    ASSERT_TRUE(conn.socket);
    SendText(*conn.socket, "version\n");
    EXPECT_EQ(ReadLine(*conn.socket), "version");
}

TEST_F(I2PSession, EachFailedStreamConnectTellsWhoseFaultItIsAndKeepsTheSession)
{
    // The first two results speak of the peer, so the proxy is not blamed; the third is the
    // router's own trouble. The session survives all three and is used again for the next case.
    const struct {
        const char* result;
        bool proxy_error;
    } cases[]{
        {"CANT_REACH_PEER", false},
        {"TIMEOUT", false},
        {"I2P_ERROR", true},
    };
    Session session{key_file, bridge.proxy(), interrupt};
    for (const auto& c : cases) {
        const std::string reply{std::string{"STREAM STATUS RESULT="} + c.result + " MESSAGE=no"};
        bridge.SetAnswer("STREAM CONNECT", {reply});
        i2p::Connection conn;
        // Starts as the opposite of what is expected, so a call that never wrote the flag would
        // fail in each case.
        bool proxy_error{!c.proxy_error};
        EXPECT_FALSE(session.Connect(Peer(), conn, proxy_error)) << c.result;
        EXPECT_EQ(proxy_error, c.proxy_error) << c.result;
        EXPECT_FALSE(conn.socket) << c.result;
        EXPECT_EQ(log.Count("Error connecting to " + Peer().ToStringAddrPort() + ": \"" + reply + "\""), 1U) << c.result;
    }
    // The lookup failing is this side's fault too.
    bridge.SetAnswer("NAMING LOOKUP", {"NAMING REPLY RESULT=KEY_NOT_FOUND NAME=x"});
    i2p::Connection conn;
    bool proxy_error{false};
    EXPECT_FALSE(session.Connect(Peer(), conn, proxy_error));
    EXPECT_TRUE(proxy_error);
    EXPECT_EQ(log.Count("Unexpected reply to \"NAMING LOOKUP NAME=" + Peer().ToStringAddr() + "\": \"NAMING REPLY RESULT=KEY_NOT_FOUND NAME=x\""), 1U);
    EXPECT_EQ(bridge.Lines("SESSION CREATE").size(), 1U);
    // The session is still in scope, so its destructor has not logged yet; a line found now would
    // mean that a failure had dropped it.
    EXPECT_EQ(log.Count("Destroying"), 0U);
}

TEST_F(I2PSession, AnInvalidSessionIdDropsTheSessionAndTheNextConnectMakesANewOne)
{
    // This result says that the bridge no longer knows the session, so keeping it would make each
    // later request fail in the same way.
    bridge.SetAnswer("STREAM CONNECT", {"STREAM STATUS RESULT=INVALID_ID"});
    Session session{key_file, bridge.proxy(), interrupt};
    i2p::Connection conn;
    bool proxy_error{false};
    EXPECT_FALSE(session.Connect(Peer(), conn, proxy_error));
    EXPECT_TRUE(proxy_error);
    const std::string first{SessionId(0)};
    EXPECT_EQ(log.Count("Destroying I2P SAM session " + first), 1U);
    EXPECT_EQ(log.Count("Error connecting to " + Peer().ToStringAddrPort() + ": Invalid session id"), 1U);

    bridge.SetAnswer("STREAM CONNECT", {"STREAM STATUS RESULT=OK", "", Then::ECHO});
    EXPECT_TRUE(session.Connect(Peer(), conn, proxy_error));
    ASSERT_EQ(bridge.Lines("SESSION CREATE").size(), 2U);
    EXPECT_NE(SessionId(1), first);
    // The stream request must carry the new id; with the old one the bridge would refuse again.
    EXPECT_EQ(FieldOf(bridge.Lines("STREAM CONNECT").back(), "ID"), SessionId(1));
}

TEST_F(I2PSession, ARepliedResultMustBeExactlyOk)
{
    // The greeting comes first on a connection, so the session fails here before any key or
    // creation is requested.
    bridge.SetAnswer("HELLO VERSION", {"HELLO REPLY RESULT=ok"});
    Session session{key_file, bridge.proxy(), interrupt};
    i2p::Connection conn;
    bool proxy_error{false};
    EXPECT_FALSE(session.Connect(Peer(), conn, proxy_error));
    EXPECT_TRUE(proxy_error);
    EXPECT_EQ(log.Count("Unexpected reply to \"HELLO VERSION MIN=3.1 MAX=3.1\": \"HELLO REPLY RESULT=ok\""), 1U);
}

TEST_F(I2PSession, ABridgeThatIsDownIsThisSidesFault)
{
    // Kept alive for the whole test, so the port goes on refusing while the session tries it.
    const RefusingPort refusing;
    Proxy down;
    down.proxy = LookupNumeric("127.0.0.1", refusing.port());
    Session session{key_file, down, interrupt};
    i2p::Connection conn;
    bool proxy_error{false};
    EXPECT_FALSE(session.Connect(Peer(), conn, proxy_error));
    EXPECT_TRUE(proxy_error);
    EXPECT_EQ(log.Count("Error connecting to " + Peer().ToStringAddrPort() + ": Cannot connect to " + down.proxy.ToStringAddrPort()), 1U);
    // A new key comes from the bridge, so with no connection there is nothing to save.
    EXPECT_FALSE(fs::exists(key_file));
}

TEST_F(I2PSession, AcceptHandsOverTheIncomingPeer)
{
    Session session{key_file, bridge.proxy(), interrupt};
    i2p::Connection conn;
    ASSERT_TRUE(session.Listen(conn));
    EXPECT_EQ(conn.local_address.ToStringAddrPort(), AddressOf(generated_key));
    // Takes the Connection that Listen filled: its socket is the waiting stream, which becomes the
    // stream to the peer.
    ASSERT_TRUE(session.Accept(conn));
    EXPECT_EQ(conn.peer_address.ToStringAddrPort(), Peer().ToStringAddrPort());
    EXPECT_EQ(conn.peer_address.GetPort(), 0);
    // What the peer sent right behind its destination is the stream's first data.
    EXPECT_EQ(ReadLine(*conn.socket), "from the peer");
    SendText(*conn.socket, "to the peer\n");
    EXPECT_EQ(ReadLine(*conn.socket), "to the peer");
}

TEST_F(I2PSession, ABadLineInPlaceOfThePeerFailsAcceptAndAnErrorStatusDropsTheSession)
{
    const struct {
        std::string line;
        std::string logged;
        bool dropped;
    } cases[]{
        {"garbage!", "Error accepting: Cannot decode Base64: \"garbage!\"", false},
        {"STREAM STATUS RESULT=I2P_ERROR MESSAGE=x",
         "Error accepting (will close the session): unexpected reply that hints the session is unusable: STREAM STATUS RESULT=I2P_ERROR MESSAGE=x", true},
    };
    Session session{key_file, bridge.proxy(), interrupt};
    for (const auto& c : cases) {
        // The bad line arrives where the peer's destination belongs. SILENT leaves the connection
        // open, so the failure comes from the line and not from a closed socket.
        bridge.SetAnswer("STREAM ACCEPT", {"STREAM STATUS RESULT=OK", c.line + "\n", Then::SILENT});
        i2p::Connection conn;
        ASSERT_TRUE(session.Listen(conn)) << c.line;
        const std::string id{FieldOf(bridge.Lines("STREAM ACCEPT").back(), "ID")};
        EXPECT_FALSE(session.Accept(conn)) << c.line;
        EXPECT_EQ(log.Count(c.logged), 1U) << c.line;
        // The first case keeps the session, so the second Listen reuses it under the same id; the
        // error status then destroys it.
        EXPECT_EQ(log.Count("Destroying I2P SAM session " + id), c.dropped ? 1U : 0U) << c.line;
    }
    // Only the error status ended a session: the next Listen makes the second one.
    i2p::Connection conn;
    ASSERT_TRUE(session.Listen(conn));
    EXPECT_EQ(bridge.Lines("SESSION CREATE").size(), 2U);
}

TEST_F(I2PSession, AcceptStopsAtTheInterruptAndKeepsTheSession)
{
    bridge.SetAnswer("STREAM ACCEPT", {"STREAM STATUS RESULT=OK", "", Then::SILENT});
    Session session{key_file, bridge.proxy(), interrupt};
    i2p::Connection conn;
    ASSERT_TRUE(session.Listen(conn));
    (*interrupt)();
    // The interrupt is already raised, so Accept returns instead of waiting for a peer the silent
    // bridge never sends.
    EXPECT_FALSE(session.Accept(conn));
    EXPECT_EQ(log.Count("Accept was interrupted"), 1U);
    EXPECT_EQ(log.Count("Destroying"), 0U);
}

TEST_F(I2PSession, AClosedControlSocketIsFoundAndTheSessionMadeAgain)
{
    Session session{key_file, bridge.proxy(), interrupt};
    i2p::Connection conn;
    bool proxy_error{false};
    ASSERT_TRUE(session.Connect(Peer(), conn, proxy_error));
    // The creation line went over the control socket, so this closes that one and leaves the first
    // stream alone. A SAM session ends with its control socket, hence the new session that the
    // next call has to make.
    bridge.CloseConnection(*bridge.ConnectionOf("SESSION CREATE"));
    ASSERT_TRUE(session.Connect(Peer(), conn, proxy_error));
    ASSERT_EQ(bridge.Lines("SESSION CREATE").size(), 2U);
    EXPECT_NE(SessionId(1), SessionId(0));
    EXPECT_EQ(FieldOf(bridge.Lines("STREAM CONNECT").back(), "ID"), SessionId(1));
}

TEST_F(I2PSession, AnAcceptWhoseStreamAndControlSocketClosedDropsTheSession)
{
    bridge.SetAnswer("STREAM ACCEPT", {"STREAM STATUS RESULT=OK", "", Then::SILENT});
    Session session{key_file, bridge.proxy(), interrupt};
    i2p::Connection conn;
    ASSERT_TRUE(session.Listen(conn));
    const std::string id{SessionId(0)};
    bridge.CloseConnection(*bridge.ConnectionOf("SESSION CREATE"));
    bridge.CloseConnection(*bridge.ConnectionOf("STREAM ACCEPT"));
    EXPECT_FALSE(session.Accept(conn));
    const size_t error{LogIndex("Error accepting: Connection unexpectedly closed by peer")};
    const size_t control{LogIndex("Control socket error: closed")};
    const size_t destroyed{LogIndex("Destroying I2P SAM session " + id)};
    // One check covers all three lines: npos is the largest size_t, so if destroyed is found, the
    // two comparisons below can hold only when the others are found as well.
    ASSERT_NE(destroyed, std::string::npos);
    EXPECT_LT(error, control);
    EXPECT_LT(control, destroyed);
}

TEST_F(I2PSession, AnUnansweredSessionCreationEndsAtTheInterruptAndFreesTheSession)
{
    // No reply and no close, so the session waits inside Listen while it holds its mutex.
    bridge.SetAnswer("SESSION CREATE", {"", "", Then::SILENT});
    Session session{key_file, bridge.proxy(), interrupt};
    std::chrono::steady_clock::time_point raised;
    std::thread listener{[&] {
        i2p::Connection conn;
        EXPECT_FALSE(session.Listen(conn));
    }};
    // Raising the interrupt earlier could stop the session before it had sent the creation, and
    // the test would then not cover the wait for its reply.
    ASSERT_TRUE(bridge.WaitForLines("SESSION CREATE", 1));
    raised = std::chrono::steady_clock::now();
    (*interrupt)();
    listener.join();
    // Far below the three-minute reply limit: the interrupt ended the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - raised, std::chrono::seconds{20});
    EXPECT_EQ(log.Count("Couldn't listen: Receive interrupted"), 1U);

    // The mutex was given back: the next call can make the session.
    interrupt->Reset();
    // This reply names no destination. A persistent session does not need it, since it works out
    // its address from its own key.
    bridge.SetAnswer("SESSION CREATE", {"SESSION STATUS RESULT=OK"});
    i2p::Connection conn;
    EXPECT_TRUE(session.Listen(conn));
}

TEST_F(I2PSession, EightThreadsShareOneSessionWithAStreamEach)
{
    Session session{key_file, bridge.proxy(), interrupt};
    constexpr size_t THREADS{8};
    // Sized before the threads start, and each thread touches only its own index, so these vectors
    // need no lock. They are read again only after every join.
    std::vector<i2p::Connection> conns(THREADS);
    std::vector<std::string> echoed(THREADS);
    std::vector<std::thread> threads;
    for (size_t i{0}; i < THREADS; ++i) {
        // i is captured by value: by reference, the threads would see it change as the loop goes
        // on.
        threads.emplace_back([&, i] {
            bool proxy_error{false};
            // Leaves echoed[i] empty, which the comparison after the joins reports as a failure.
            if (!session.Connect(Peer(), conns[i], proxy_error)) return;
            const std::string text{"thread " + std::to_string(i)};
            SendText(*conns[i].socket, text + "\n");
            echoed[i] = ReadLine(*conns[i].socket);
        });
    }
    for (std::thread& t : threads) t.join();
    // All threads may find no session at the same moment, yet only one creation may reach the
    // bridge; the others have to wait for it and use its result.
    EXPECT_EQ(bridge.Lines("SESSION CREATE").size(), 1U);
    EXPECT_EQ(bridge.Lines("STREAM CONNECT").size(), THREADS);
    std::set<const Sock*> sockets;
    for (size_t i{0}; i < THREADS; ++i) {
        EXPECT_EQ(echoed[i], "thread " + std::to_string(i));
        sockets.insert(conns[i].socket.get());
    }
    // The set drops equal pointers, so a socket handed to two threads would make it smaller than
    // eight.
    EXPECT_EQ(sockets.size(), THREADS);
}

// ---- Against i2pd, offline ----

constexpr const char* I2PD{"/usr/sbin/i2pd"};

/** i2pd on 127.0.0.1, kept from every outside host, stopped (by its own pid) at the end. */
class OfflineI2pd
{
public:
    explicit OfflineI2pd(const fs::path& datadir) : m_sam_port{ClosedPort()}
    {
        // The empty configuration files keep settings of the machine out of the test, and the
        // services the tests do not use are turned off. Only the SAM port is needed.
        std::vector<std::string> args{I2PD, "--conf=/dev/null", "--tunconf=/dev/null", "--datadir=" + datadir.native(),
                                      "--address4=127.0.0.1", "--ntcp2.published=false", "--ssu2.enabled=false",
                                      // Without these it reseeds from outside hosts.
                                      "--reseed.urls=https://127.0.0.1:9/", "--reseed.proxy=http://127.0.0.1:9", "--reseed.threshold=0",
                                      "--http.enabled=false", "--httpproxy.enabled=false", "--socksproxy.enabled=false", "--bob.enabled=false",
                                      "--i2cp.enabled=false", "--i2pcontrol.enabled=false", "--sam.address=127.0.0.1",
                                      "--sam.port=" + std::to_string(m_sam_port)};
        std::vector<char*> argv;
        // argv points into the strings of args, so args must stay alive and unchanged until the
        // spawn. The list ends with a null pointer, as posix_spawn requires.
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t quiet;
        posix_spawn_file_actions_init(&quiet);
        posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&quiet, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        // posix_spawn returns an error number and may leave the pid unspecified on failure, so -1
        // is put back to mark that there is no child.
        if (::posix_spawn(&m_pid, I2PD, &quiet, nullptr, argv.data(), environ) != 0) m_pid = -1;
        posix_spawn_file_actions_destroy(&quiet);
        // Ready once the bridge accepts a connection.
        const auto deadline{std::chrono::steady_clock::now() + std::chrono::seconds{30}};
        while (m_pid > 0 && !m_ready && std::chrono::steady_clock::now() < deadline) {
            // A connection that succeeds is closed at once; it only shows that the port is open.
            // On failure the loop tries again after 50 ms, for 30 seconds at most.
            m_ready = ConnectDirectly(bridge().proxy, false) != nullptr;
            if (!m_ready) std::this_thread::sleep_for(std::chrono::milliseconds{50});
        }
    }
    ~OfflineI2pd()
    {
        // Not only a shortcut: kill with -1 would signal every process the user may signal, and
        // with 0 the whole process group of the tests.
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
    // A copy would hold the same pid and signal it a second time, after waitpid had released the
    // number for another process.
    OfflineI2pd(const OfflineI2pd&) = delete;
    OfflineI2pd& operator=(const OfflineI2pd&) = delete;

    bool ready() const { return m_ready; }
    Proxy bridge() const
    {
        Proxy p;
        p.proxy = LookupNumeric("127.0.0.1", m_sam_port);
        return p;
    }

private:
    uint16_t m_sam_port;
    pid_t m_pid{-1};
    bool m_ready{false};
};

TEST_F(I2PSession, OfflineI2pdAnswersHelloAndMakesAKeyButNeverASession)
{
    if (::access(I2PD, X_OK) != 0) GTEST_SKIP() << "i2pd is not installed (contrib/install-deps.sh installs it)";
    const fs::path router_dir{dir.path() / "i2pd"};
    fs::create_directory(router_dir);
    // Declared after the directory is made and before the session, so the session is destroyed
    // first and the router is gone before the fixture removes its data.
    OfflineI2pd router{router_dir};
    ASSERT_TRUE(router.ready());

    // Speaks to the router without a Session, so a failure here points to the bridge and not to
    // the session code.
    const auto hello{ConnectDirectly(router.bridge().proxy, false)};
    ASSERT_TRUE(hello);
    SendText(*hello, "HELLO VERSION MIN=3.1 MAX=3.1\n");
    EXPECT_EQ(Session::Reply("HELLO", ReadLine(*hello)).GetValue("RESULT"), "OK");

    // An offline router leaves the creation unanswered, so Listen waits in its thread until the
    // interrupt is raised.
    Session session{key_file, router.bridge(), interrupt};
    std::thread listener{[&] {
        i2p::Connection conn;
        EXPECT_FALSE(session.Listen(conn));
    }};
    // The key file is written between DEST GENERATE and SESSION CREATE.
    const auto deadline{std::chrono::steady_clock::now() + std::chrono::seconds{60}};
    while (!fs::exists(key_file) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds{20});
    const auto raised{std::chrono::steady_clock::now()};
    (*interrupt)();
    listener.join();
    EXPECT_LT(std::chrono::steady_clock::now() - raised, std::chrono::seconds{20});
    // The reason logged is the interrupt, not a refusal by the router: it had taken the request
    // and was still silent.
    EXPECT_EQ(log.Count("Couldn't listen: Receive interrupted"), 1U);

    // The router's key gives a destination of 387 bytes or more whose address a session takes.
    const std::string key{ReadRaw(key_file)};
    // Has to come before the length is read, since bytes 385 and 386 must exist.
    ASSERT_GE(key.size(), 387U);
    // The casts keep a byte of 128 or more from turning negative where char is signed. Length
    // bytes 0 and 4, for example, give 387 + (0 * 256 + 4) = 391.
    const size_t dest_len{387U + (static_cast<unsigned char>(key[385]) << 8 | static_cast<unsigned char>(key[386]))};
    ASSERT_GE(key.size(), dest_len);
    const std::vector<unsigned char> dest(key.begin(), key.begin() + dest_len);
    const std::string address{CService{I2PDestinationToAddress(dest), 0}.ToStringAddrPort()};
    // Still raised from the step above; the scripted session shares this interrupt and would stop
    // at its first wait.
    interrupt->Reset();
    bridge.SetAnswer("SESSION CREATE", {"SESSION STATUS RESULT=OK"});
    // Reads the key file that the router's key was saved to, but talks to the fixture's bridge,
    // which does answer. This brings the real key through a whole session creation.
    Session scripted{key_file, bridge.proxy(), interrupt};
    i2p::Connection conn;
    ASSERT_TRUE(scripted.Listen(conn));
    EXPECT_EQ(conn.local_address.ToStringAddrPort(), address);
}

} // namespace
