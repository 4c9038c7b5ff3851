/*
 * Runs TorController against a scripted control port, or an offline tor daemon, and checks the
 * commands it sends, the lines it logs, the onion proxy, the key file and the advertised address.
 * The usual order is to set options, script the answers, start the controller, wait for a log line
 * or command, stop the controller and compare. The controller works on its own thread, so those
 * waits are what synchronise a test with it. The fixture resets the options and reachable networks
 * that the tests share through globals, so its tests must not run concurrently in one process.
 * Table-driven tests keep one log across their cases, so where a line can recur they count it
 * before starting and wait for one more.
 */
#include <torcontrol.h>

#include <chainparams.h>
#include <common/args.h>
#include <common/settings.h>
#include <crypto/hex_base.h>
#include <logging.h>
#include <net_local.h>
#include <netaddress.h>
#include <netbase.h>
#include <test/util/file_helpers.h>
#include <test/util/log_capture.h>
#include <test/util/offline_tor.h>
#include <test/util/refusing_port.h>
#include <test/util/scripted_tor_control.h>
#include <util/fs.h>
#include <util/reachable_networks.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>
#include <univalue.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A v3 onion service id that tor generated offline (its key was not kept).
const std::string SERVICE_ID{"5k3nkjvotkjwn3hkdlyoa7urolcbm75xcflwpcm4zvau6f4he2opznqd"};
// In a control reply "250-" announces that more lines follow and "250 " marks the last one, so the
// final line has to keep its space.
const std::string PROTOCOLINFO_NULL{"250-PROTOCOLINFO 1\r\n250-AUTH METHODS=NULL\r\n250-VERSION Tor=\"0.4.9.11\"\r\n250 OK"};
// Built from SERVICE_ID at start-up, so it must stay below it: constants in one source file are
// initialised in the order they are defined.
const std::string ADD_ONION_NEW_KEY{"250-ServiceID=" + SERVICE_ID + "\r\n250-PrivateKey=ED25519-V3:scripted\r\n250 OK"};
// The same address the controller falls back to when no listener is reported, so the proxy alone
// does not show which of the two happened.
const std::string SOCKS_ON_9050{"250-net/listeners/socks=\"127.0.0.1:9050\"\r\n250 OK"};
constexpr uint16_t TARGET_PORT{41619};

// The address the controller is expected to advertise for SERVICE_ID. Its port is the chain's
// default, which holds even when -port is set to something else.
CService ScriptedService()
{
    return LookupNumeric(SERVICE_ID + ".onion", 41618);
}

/** The score of the address among the node's own, nullopt when it is not one of them. */
std::optional<int> LocalScore(const CService& service)
{
    // The controller's thread adds and removes entries while a test reads them. The score is
    // copied out, so nothing points into the map once the lock is released.
    const std::lock_guard lock{g_local_addresses_mutex};
    const auto it{g_local_addresses.find(service)};
    if (it == g_local_addresses.end()) return std::nullopt;
    return it->second.score;
}

// Wraps one AUTH line, given without its "250-" prefix, in a complete reply. "AUTH METHODS=FOO"
// becomes the middle line "250-AUTH METHODS=FOO"; there is no VERSION line.
std::string ProtocolInfo(const std::string& auth_line)
{
    return "250-PROTOCOLINFO 1\r\n250-" + auth_line + "\r\n250 OK";
}

/** A scripted port that runs the whole exchange with NULL authentication. */
void AnswerWholeExchange(ScriptedTorControl& port)
{
    // Several tests call Answer again for one of these words afterwards, and rely on the later
    // answer replacing the one set here.
    port.Answer("PROTOCOLINFO", PROTOCOLINFO_NULL);
    port.Answer("AUTHENTICATE", TorAnswer{"250 OK"});
    port.Answer("GETINFO", SOCKS_ON_9050);
    port.Answer("ADD_ONION", ADD_ONION_NEW_KEY);
}

/**
 * The process-wide state a controller touches, set for regtest in a data directory of its own:
 * options, chain, reachable networks. Every log line is recorded with the time it was written.
 */
class TorControllerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        globalArgs.ResetAll();
        // A data directory resolved during an earlier test would otherwise outlive the option
        // reset.
        globalArgs.ForgetCachedPaths();
        globalArgs.ForceSetOption("-datadir", fs::PathToUtf8String(m_dir.path()));
        SelectChainParams(ChainType::REGTEST);
        // The controller keeps its key file in this directory, and the key tests write there
        // before a controller exists.
        fs::create_directories(NetDir());
        // The old state is saved for TearDown. The network is then removed, so that finding it
        // reachable later shows that the controller added it.
        m_onion_was_reachable = g_reachable_networks.Contains(NET_ONION);
        g_reachable_networks.Remove(NET_ONION);
        // The callback runs on whichever thread writes the log line, hence the lock. It captures
        // this, so it has to be unregistered before the fixture is destroyed.
        m_timed_callback = GetLogger().PushBackCallback([this](const std::string& line) {
            std::lock_guard lock{m_timed_mutex};
            m_timed_lines.emplace_back(Clock::now(), line);
        });
    }
    void TearDown() override
    {
        // The tests hold their controllers in local variables, which are gone by now.
        // Unregistering comes first so that nothing logged below reaches the fixture's containers.
        GetLogger().DeleteCallback(m_timed_callback);
        if (m_onion_was_reachable) {
            g_reachable_networks.Add(NET_ONION);
        } else {
            g_reachable_networks.Remove(NET_ONION);
        }
        globalArgs.ResetAll();
        globalArgs.ForgetCachedPaths();
    }

    fs::path NetDir() const { return m_dir.path() / "regtest"; }
    fs::path KeyFile() const { return NetDir() / "onion_v3_private_key"; }

    static std::unique_ptr<TorController> Start(const std::string& control_address)
    {
        // Options and the key file have to be in place before this call, because the controller
        // may read them from here on.
        return std::make_unique<TorController>(control_address, LoopbackOnionTarget(TARGET_PORT));
    }

    /** Waits until count lines hold the text. */
    bool WaitForLog(std::string_view text, size_t count = 1, Clock::duration timeout = 10s)
    {
        // The steady clock keeps the timeout unaffected by changes to the system time.
        const auto deadline{Clock::now() + timeout};
        // The count covers the whole log of the test, not just lines written since the call. To
        // wait for a new occurrence of a repeated text, pass the earlier count plus one.
        while (m_log.Count(text) < count) {
            if (Clock::now() > deadline) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }
    /** When each line holding the text was written. */
    std::vector<Clock::time_point> TimesOf(std::string_view text)
    {
        // The times were taken in the log callback, so the 5 ms polling of WaitForLog does not
        // blur the intervals computed from them.
        std::lock_guard lock{m_timed_mutex};
        std::vector<Clock::time_point> times;
        for (const auto& [time, line] : m_timed_lines) {
            if (line.find(text) != std::string::npos) times.push_back(time);
        }
        return times;
    }
    /** The lines holding the text, in order. */
    std::vector<std::string> LinesWith(std::string_view text)
    {
        // Returns copies, so the caller can compare them without the lock while the controller
        // goes on logging.
        std::lock_guard lock{m_timed_mutex};
        std::vector<std::string> lines;
        for (const auto& [time, line] : m_timed_lines) {
            if (line.find(text) != std::string::npos) lines.push_back(line);
        }
        return lines;
    }

    TempDir m_dir;
    LogCapture m_log;
    // The "[tor]" lines that the tests wait for are debug output of this category, which is
    // written while the category is switched on.
    LogCategoryOn m_tor_category{KXLog::TOR};

private:
    bool m_onion_was_reachable{true};
    std::mutex m_timed_mutex;
    std::vector<std::pair<Clock::time_point, std::string>> m_timed_lines;
    // An iterator into the logger's std::list, which stays valid when other callbacks are added or
    // removed.
    std::list<KXLog::Logger::PrintCallback>::iterator m_timed_callback;
};

double SecondsBetween(Clock::time_point from, Clock::time_point to)
{
    // The result is signed: it is negative when to lies before from.
    return std::chrono::duration<double>(to - from).count();
}

/** Stops the controller, then waits for its connection to end, so everything it sent is recorded. */
void StopAndDrain(std::unique_ptr<TorController>& controller, ScriptedTorControl& port, size_t hang_ups = 1)
{
    // Destroying the controller ends its thread and connection, but the scripted port notices that
    // a moment later. Reading the port's lines without the wait below could miss the last command.
    controller.reset();
    EXPECT_TRUE(port.WaitForHangUps(hang_ups));
}

// ---- Authentication method ----

TEST_F(TorControllerTest, ChoosesTheAuthenticationMethodFromProtocolInfo)
{
    // A usable cookie, so the cases that offer SAFECOOKIE and do not choose it show a decision and
    // not a missing file.
    const fs::path cookie{m_dir.path() / "cookie"};
    ASSERT_TRUE(WriteRaw(cookie, std::string(32, 'c')));
    const std::string cookie_entry{" COOKIEFILE=\"" + fs::PathToUtf8String(cookie) + "\""};
    // The sent list is the whole conversation: two commands when a method was chosen, PROTOCOLINFO
    // alone when the controller gave up. NULL wins over SAFECOOKIE, but a configured password
    // demands HASHEDPASSWORD even when NULL is offered.
    const struct {
        std::string protocolinfo;
        std::string password;
        std::vector<std::string> sent;
        std::string logged;
    } cases[]{
        {ProtocolInfo("AUTH METHODS=SAFECOOKIE,NULL" + cookie_entry), "", {"PROTOCOLINFO 1", "AUTHENTICATE"}, "[tor] Using NULL authentication\n"},
        {ProtocolInfo("AUTH METHODS=NULL,HASHEDPASSWORD"), "pw", {"PROTOCOLINFO 1", "AUTHENTICATE \"pw\""}, "[tor] Using HASHEDPASSWORD authentication\n"},
        {ProtocolInfo("AUTH METHODS=COOKIE,SAFECOOKIE" + cookie_entry), "pw", {"PROTOCOLINFO 1"},
         "[warning] tor: Password provided with -torpassword, but HASHEDPASSWORD authentication is not available\n"},
        {ProtocolInfo("AUTH METHODS=HASHEDPASSWORD"), "", {"PROTOCOLINFO 1"},
         "[warning] tor: The only supported authentication mechanism left is password, but no password provided with -torpassword\n"},
        {ProtocolInfo("AUTH METHODS=FOO"), "", {"PROTOCOLINFO 1"}, "[warning] tor: No supported authentication method\n"},
        // Method names compare exactly.
        {ProtocolInfo("AUTH METHODS=null,safecookie" + cookie_entry), "", {"PROTOCOLINFO 1"}, "[warning] tor: No supported authentication method\n"},
        {"514 Authentication required.", "", {"PROTOCOLINFO 1"}, "[warning] tor: Requesting protocol info failed\n"},
    };
    for (const auto& c : cases) {
        ScriptedTorControl port;
        port.Answer("PROTOCOLINFO", c.protocolinfo);
        // An empty value counts as no password, which is what the cases with "" rely on.
        globalArgs.ForceSetOption("-torpassword", c.password);
        // Two cases end in the same "No supported authentication method" line, so the second of
        // them has to wait for a count of 2.
        const size_t logged_before{m_log.Count(c.logged)};
        auto controller{Start(port.address())};
        EXPECT_TRUE(WaitForLog(c.logged, logged_before + 1)) << c.logged;
        StopAndDrain(controller, port);
        EXPECT_EQ(port.Lines(), c.sent) << c.logged;
        EXPECT_EQ(m_log.Count("Using SAFECOOKIE authentication"), 0U) << "the cookie is never read here";
    }
}

TEST_F(TorControllerTest, LogsTheVersionAndTheMethodsInByteOrder)
{
    // The methods are offered as SAFECOOKIE, NULL, HASHEDPASSWORD, COOKIE and must be logged
    // sorted, so the order in the reply has no influence on the log.
    ScriptedTorControl port;
    port.Answer("PROTOCOLINFO", "250-PROTOCOLINFO 1\r\n250-AUTH METHODS=SAFECOOKIE,NULL,HASHEDPASSWORD,COOKIE\r\n"
                                "250-VERSION Tor=\"0.4.9.11\"\r\n250 OK");
    auto controller{Start(port.address())};
    // The controller logs the version and methods before it authenticates, so once this command
    // has arrived the lines checked below are written.
    ASSERT_TRUE(port.WaitForCommand("AUTHENTICATE"));
    controller.reset();
    EXPECT_EQ(LinesWith("[tor] Connected to Tor version "), std::vector<std::string>{"[tor] Connected to Tor version 0.4.9.11\n"});
    EXPECT_EQ(LinesWith("[tor] Supported authentication method: "),
              (std::vector<std::string>{"[tor] Supported authentication method: COOKIE\n", "[tor] Supported authentication method: HASHEDPASSWORD\n",
                                        "[tor] Supported authentication method: NULL\n", "[tor] Supported authentication method: SAFECOOKIE\n"}));
}

// ---- Password ----

TEST_F(TorControllerTest, APasswordIsSentAsAQuotedString)
{
    // The raw strings show the bytes on the wire: a quote and a backslash each get a backslash in
    // front. In the last case a single trailing backslash, left as it is, would escape the closing
    // quote and leave the string open.
    const struct {
        std::string password;
        std::string sent;
    } cases[]{
        {"secret", R"(AUTHENTICATE "secret")"},
        {"pw\"x", R"(AUTHENTICATE "pw\"x")"},
        {"a\\b", R"(AUTHENTICATE "a\\b")"},
        {"ends\\", R"(AUTHENTICATE "ends\\")"},
    };
    for (const auto& c : cases) {
        ScriptedTorControl port;
        port.Answer("PROTOCOLINFO", ProtocolInfo("AUTH METHODS=HASHEDPASSWORD"));
        globalArgs.ForceSetOption("-torpassword", c.password);
        auto controller{Start(port.address())};
        EXPECT_TRUE(port.WaitForCommand("AUTHENTICATE")) << c.password;
        EXPECT_EQ(port.Lines(), (std::vector<std::string>{"PROTOCOLINFO 1", c.sent}));
    }
}

TEST_F(TorControllerTest, APasswordWithALineBreakIsRefused)
{
    const std::string refused{"[warning] tor: Password provided with -torpassword contains a line break\n"};
    // A carriage return or line feed is refused in the middle, at the end and at the start. A line
    // break ends a control command, so the first password would otherwise put SIGNAL SHUTDOWN on a
    // line of its own.
    for (const std::string password : {"pw\r\nSIGNAL SHUTDOWN", "pw\n", "\rpw"}) {
        ScriptedTorControl port;
        port.Answer("PROTOCOLINFO", ProtocolInfo("AUTH METHODS=HASHEDPASSWORD"));
        globalArgs.ForceSetOption("-torpassword", password);
        const size_t refused_before{m_log.Count(refused)};
        auto controller{Start(port.address())};
        EXPECT_TRUE(WaitForLog(refused, refused_before + 1));
        StopAndDrain(controller, port);
        EXPECT_EQ(port.Lines(), std::vector<std::string>{"PROTOCOLINFO 1"});
    }
    // Sending a command has its own line-break check, with a different message. Its absence shows
    // that the password check acted first.
    EXPECT_EQ(m_log.Count("Error sending command"), 0U) << "refused before any command is made";
}

TEST_F(TorControllerTest, RealTorAcceptsAPasswordWithQuoteAndBackslash)
{
    // The skip has to precede the hashing, since the ASSERT_TRUE below fails the test when there
    // is no hash.
    SKIP_WITHOUT_TOR();
    const std::string password{"a\\b\"c"};
    const std::optional<std::string> hashed{HashTorPassword(password)};
    ASSERT_TRUE(hashed);
    START_OFFLINE_TOR(tor, OfflineTor::Auth::PASSWORD, *hashed);

    globalArgs.ForceSetOption("-torpassword", password);
    auto controller{Start(tor.address())};
    EXPECT_TRUE(WaitForLog("[tor] ADD_ONION successful"));
    // These lines come earlier in the exchange than the ADD_ONION success waited for above, so
    // they can be counted without another wait.
    EXPECT_EQ(m_log.Count("[tor] Using HASHEDPASSWORD authentication\n"), 1U);
    EXPECT_EQ(m_log.Count("[tor] Authentication successful\n"), 1U);
    controller.reset();

    // Differs from the right password in its last character, after the backslash and the quote, so
    // tor must have compared the text beyond both escapes.
    globalArgs.ForceSetOption("-torpassword", "a\\b\"d");
    controller = Start(tor.address());
    EXPECT_TRUE(WaitForLog("[warning] tor: Authentication failed\n"));
    // Still the one success from the first controller.
    EXPECT_EQ(m_log.Count("[tor] Authentication successful\n"), 1U);
}

// ---- SAFECOOKIE ----

TEST(ComputeSafeCookieHash, MatchesAnIndependentHmac)
{
    // The expected values come from Python's hmac module (contrib/testgen/README.md).
    std::vector<uint8_t> cookie(32);
    // The cookie is 00, 01 up to 1f and the two nonces differ from each other, so swapping or
    // reversing the inputs would change the hash.
    for (size_t i{0}; i < cookie.size(); ++i) cookie[i] = static_cast<uint8_t>(i);
    const std::vector<uint8_t> client_nonce(32, 0xAA);
    const std::vector<uint8_t> server_nonce(32, 0x55);
    // The two calls differ in their first argument, which is the HMAC key. It gives each direction
    // its own hash over the same cookie and nonces, so the server's hash cannot serve as the
    // client's proof.
    EXPECT_EQ(HexEncode(ComputeSafeCookieHash("Tor safe cookie authentication server-to-controller hash", cookie, client_nonce, server_nonce)),
              "5f7cb5569957c99373e329258545940f029af175da225f4a3125eebf30c24bba");
    EXPECT_EQ(HexEncode(ComputeSafeCookieHash("Tor safe cookie authentication controller-to-server hash", cookie, client_nonce, server_nonce)),
              "9f99f2c4b75c91123ca5c6c6e3f76a9ef7fbd9471053cbe34454a4269cc39f7c");
}

TEST_F(TorControllerTest, RealTorAuthenticatesWithItsCookie)
{
    START_OFFLINE_TOR(tor, OfflineTor::Auth::COOKIE);
    auto controller{Start(tor.address())};
    EXPECT_TRUE(WaitForLog("[tor] Authentication successful\n"));
    // The path that follows depends on the daemon's directory, so the text is matched up to the
    // point where the path begins.
    EXPECT_EQ(m_log.Count("[tor] Using SAFECOOKIE authentication, reading cookie authentication from "), 1U);
    EXPECT_EQ(m_log.Count("[tor] SAFECOOKIE authentication challenge successful\n"), 1U);
}

/** What the scripted daemon computed for the challenge, for the test thread to compare. */
struct ChallengeRecord {
    // The handlers fill the record while the port answers, and the test thread reads it, so both
    // sides take this lock.
    std::mutex mutex;
    std::string sent_hash;
    std::string true_hash;
    // Stays false when AUTHENTICATE is not sent, which is how the failing cases expect to find it.
    bool client_hash_matched{false};
};

/**
 * Answers AUTHCHALLENGE as a daemon holding cookie would, with a nonce of nonce_size bytes and
 * the server hash's first byte flipped when asked; AUTHENTICATE passes only with the true proof.
 */
void AnswerSafeCookie(ScriptedTorControl& port, const std::string& cookie, size_t nonce_size, bool flip_hash, std::shared_ptr<ChallengeRecord> record)
{
    // The daemon's side of the secret is the full cookie, whatever the cookie file of a case
    // contains.
    const std::vector<uint8_t> key{cookie.begin(), cookie.end()};
    const std::vector<uint8_t> server_nonce(nonce_size, 0x55);
    // Shared because both handlers copy their captures: AUTHCHALLENGE stores the client's nonce
    // and AUTHENTICATE needs the same bytes later. A plain vector would leave the second handler
    // with its own empty copy.
    auto client_nonce{std::make_shared<std::vector<uint8_t>>()};
    port.Answer("AUTHCHALLENGE", [=](const std::string& line) {
        const std::string prefix{"AUTHCHALLENGE SAFECOOKIE "};
        if (!line.starts_with(prefix)) return TorAnswer{"512 Bad arguments"};
        *client_nonce = ParseHex(line.substr(prefix.size()));
        std::vector<uint8_t> server_hash{ComputeSafeCookieHash("Tor safe cookie authentication server-to-controller hash", key, *client_nonce, server_nonce)};
        std::lock_guard lock{record->mutex};
        // Recorded before the flip below, so the record keeps the hash the controller should
        // compute next to the one it receives.
        record->true_hash = HexEncode(server_hash);
        // Flipping one bit, 0x5f to 0x5e for example, keeps the length and the hex form valid, so
        // the comparison of the hashes is what must fail.
        if (flip_hash) server_hash[0] ^= 0x01;
        record->sent_hash = HexEncode(server_hash);
        // Hex doubles the length: a nonce_size of 32 gives 64 digits, and 16 gives 32.
        return TorAnswer{"250 AUTHCHALLENGE SERVERHASH=" + HexEncode(server_hash) + " SERVERNONCE=" + HexEncode(server_nonce)};
    });
    port.Answer("AUTHENTICATE", [=](const std::string& line) {
        const std::string proof{HexEncode(ComputeSafeCookieHash("Tor safe cookie authentication controller-to-server hash", key, *client_nonce, server_nonce))};
        std::lock_guard lock{record->mutex};
        record->client_hash_matched = line == "AUTHENTICATE " + proof;
        // The second member closes the connection after the reply, as tor does when it refuses an
        // authentication.
        return TorAnswer{record->client_hash_matched ? "250 OK" : "515 Authentication failed", !record->client_hash_matched};
    });
}

// Runs the complete SAFECOOKIE exchange. The first four cases vary the cookie file the controller
// finds, the last two what the daemon answers, and AUTHENTICATE may go out just in the first two.
TEST_F(TorControllerTest, SafeCookieExchange)
{
    const std::string good_cookie{[] {
        std::string bytes(32, '\0');
        // Gives 1, 8, 15 up to 218: no zero byte and no repeats, so a read that is cut short or
        // shifted yields a different hash.
        for (size_t i{0}; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + 1);
        return bytes;
    }()};
    const fs::path cookie_path{m_dir.path() / "control_auth_cookie"};
    const std::string cookie_text{fs::PathToUtf8String(cookie_path)};
    // From the 40-byte file the first 32 bytes are used and the 8 behind them ignored, while 31
    // bytes are refused. Without COOKIEFILE the path is empty, which explains the two spaces in
    // "cookie  could not be opened".
    const struct {
        std::string description;
        std::optional<std::string> file; // nullopt: PROTOCOLINFO names no cookie file
        size_t nonce_size;
        bool flip_hash;
        std::string logged;
        bool authenticates;
    } cases[]{
        {"a 40-byte file", good_cookie + "EXTRA..!", 32, false, "[tor] Authentication successful\n", true},
        {"a 32-byte file", good_cookie, 32, false, "[tor] Authentication successful\n", true},
        {"a 31-byte file", good_cookie.substr(0, 31), 32, false,
         "[warning] tor: Authentication cookie " + cookie_text + " is not exactly 32 bytes, as is required by the spec\n", false},
        {"no COOKIEFILE", std::nullopt, 32, false, "[warning] tor: Authentication cookie  could not be opened (check permissions)\n", false},
        {"a 16-byte nonce", good_cookie, 16, false, "[warning] tor: ServerNonce is not 32 bytes, as required by spec\n", false},
        {"a wrong server hash", good_cookie, 32, true, "[warning] tor: ServerHash ", false},
    };
    for (const auto& c : cases) {
        // The case without a file leaves the previous case's file on disk. What counts is that
        // PROTOCOLINFO does not name it.
        if (c.file) {
            ASSERT_TRUE(WriteRaw(cookie_path, *c.file));
        }
        ScriptedTorControl port;
        port.Answer("PROTOCOLINFO", ProtocolInfo("AUTH METHODS=COOKIE,SAFECOOKIE" + (c.file ? " COOKIEFILE=\"" + cookie_text + "\"" : std::string{})));
        auto record{std::make_shared<ChallengeRecord>()};
        AnswerSafeCookie(port, good_cookie, c.nonce_size, c.flip_hash, record);
        const size_t logged_before{m_log.Count(c.logged)};
        auto controller{Start(port.address())};
        EXPECT_TRUE(WaitForLog(c.logged, logged_before + 1)) << c.description;
        StopAndDrain(controller, port);

        size_t authenticates_sent{0};
        // AUTHCHALLENGE shares just the first four letters, so it is not counted here.
        for (const std::string& line : port.Lines()) authenticates_sent += line.starts_with("AUTHENTICATE") ? 1 : 0;
        EXPECT_EQ(authenticates_sent, c.authenticates ? 1U : 0U) << c.description;
        std::lock_guard lock{record->mutex};
        EXPECT_EQ(record->client_hash_matched, c.authenticates) << c.description;
        if (c.flip_hash) {
            // The log must show both values, received and expected, and in that order.
            EXPECT_EQ(m_log.Count("[warning] tor: ServerHash " + record->sent_hash + " does not match expected ServerHash " + record->true_hash + "\n"), 1U);
        }
    }
}

TEST_F(TorControllerTest, UnusableChallengeRepliesStopTheExchange)
{
    // The cookie file is valid, so the controller gets as far as sending its challenge and the
    // reply alone decides the outcome.
    const std::string cookie(32, 'k');
    const fs::path cookie_path{m_dir.path() / "cookie"};
    ASSERT_TRUE(WriteRaw(cookie_path, cookie));
    // 64 hex digits stand for 32 bytes, the length required of both the hash and the nonce.
    const std::string hash(64, 'a');
    const std::string nonce(64, '5');
    // The third reply has a key without "=", the fourth a quote that is not closed. Logged text is
    // stripped of characters such as = " < and >, so SERVERHASH="<x> appears as SERVERHASHx.
    const struct {
        std::string reply;
        std::string logged;
    } cases[]{
        {"515 Authentication failed", "[warning] tor: SAFECOOKIE authentication challenge failed\n"},
        {"250 CHALLENGE SERVERHASH=" + hash + " SERVERNONCE=" + nonce, "[warning] tor: Invalid reply to AUTHCHALLENGE\n"},
        {"250 AUTHCHALLENGE SERVERHASH", "[warning] tor: Error parsing AUTHCHALLENGE parameters: SERVERHASH\n"},
        {"250 AUTHCHALLENGE SERVERHASH=\"<x>", "[warning] tor: Error parsing AUTHCHALLENGE parameters: SERVERHASHx\n"},
    };
    for (const auto& c : cases) {
        ScriptedTorControl port;
        port.Answer("PROTOCOLINFO", ProtocolInfo("AUTH METHODS=SAFECOOKIE COOKIEFILE=\"" + fs::PathToUtf8String(cookie_path) + "\""));
        port.Answer("AUTHCHALLENGE", TorAnswer{c.reply});
        auto controller{Start(port.address())};
        EXPECT_TRUE(WaitForLog(c.logged)) << c.reply;
        StopAndDrain(controller, port);
        const std::vector<std::string> lines{port.Lines()};
        // PROTOCOLINFO and AUTHCHALLENGE: after an unusable reply no AUTHENTICATE follows.
        ASSERT_EQ(lines.size(), 2U) << c.reply;
        EXPECT_TRUE(lines[1].starts_with("AUTHCHALLENGE SAFECOOKIE ")) << lines[1];
        // "AUTHCHALLENGE SAFECOOKIE " is 25 characters long, and 32 bytes make 64 hex digits.
        EXPECT_EQ(lines[1].size(), 25U + 64U) << "a 32-byte nonce in hex";
    }

    // The connection never delivers a reply without lines; the callback still refuses one.
    auto controller{Start("127.0.0.1:1")};
    // The control thread has to be finished before the callback is called from this thread, or
    // both could work on the controller at once.
    controller->Interrupt();
    controller->Join();
    CThreadInterrupt interrupt;
    TorControlConnection conn{interrupt};
    TorControlReply empty;
    // Code 250 gets past the check for a failed challenge, so the check for an empty reply is
    // reached.
    empty.code = 250;
    controller->authchallenge_cb(conn, empty);
    // Three of the four cases above replied with 250, and this call adds the fourth line; the 515
    // reply adds none.
    EXPECT_EQ(m_log.Count("[tor] SAFECOOKIE authentication challenge successful\n"), 4U) << "written before the content is examined";
    EXPECT_EQ(m_log.Count("[warning] tor: AUTHCHALLENGE reply was empty\n"), 1U);
}

// ---- Onion service ----

TEST_F(TorControllerTest, AddOnionAsksForANewKeyOnTheChainsDefaultPort)
{
    // Set to show that it has no effect: the service is still announced on 41618.
    globalArgs.ForceSetOption("-port", "12345");
    ScriptedTorControl port;
    AnswerWholeExchange(port);
    auto controller{Start(port.address())};
    ASSERT_TRUE(WaitForLog("Got tor service ID "));
    EXPECT_EQ(port.Lines(), (std::vector<std::string>{"PROTOCOLINFO 1", "AUTHENTICATE", "GETINFO net/listeners/socks",
                                                      "ADD_ONION NEW:ED25519-V3 PoWDefensesEnabled=1 Port=41618,127.0.0.1:41619"}));
    EXPECT_EQ(m_log.Count("Got tor service ID " + SERVICE_ID + ", advertising service " + SERVICE_ID + ".onion:41618\n"), 1U);
    // The key is cached and the address added after the service id is logged, so each needs a wait
    // of its own.
    EXPECT_TRUE(WaitForLog("[tor] Cached service private key to " + fs::PathToUtf8String(KeyFile()) + "\n"));
    EXPECT_EQ(ReadRaw(KeyFile()), "ED25519-V3:scripted");
    EXPECT_TRUE(WaitForLog("AddLocal(" + SERVICE_ID + ".onion:41618,4)\n"));
    EXPECT_EQ(LocalScore(ScriptedService()), 4);
    controller.reset();
    EXPECT_EQ(LocalScore(ScriptedService()), std::nullopt) << "withdrawn by the destructor";
}

TEST_F(TorControllerTest, RealTorCreatesTheServiceAndACachedKeyBringsItBack)
{
    START_OFFLINE_TOR(tor, OfflineTor::Auth::NONE);
    auto controller{Start(tor.address())};
    ASSERT_TRUE(WaitForLog("Got tor service ID "));
    EXPECT_EQ(m_log.Count("[tor] ADD_ONION successful (PoW defenses enabled)\n"), 1U);
    const std::vector<std::string> got{LinesWith("Got tor service ID ")};
    ASSERT_EQ(got.size(), 1U);
    // "Got tor service ID <56 characters>, advertising service <the same>.onion:41618"
    const std::string id{got[0].substr(got[0].find("ID ") + 3, 56)};
    EXPECT_EQ(got[0], "Got tor service ID " + id + ", advertising service " + id + ".onion:41618\n");

    ASSERT_TRUE(WaitForLog("[tor] Cached service private key to "));
    const std::string key{ReadRaw(KeyFile())};
    EXPECT_TRUE(key.starts_with("ED25519-V3:")) << key;
    // A line feed stored in the file would end up in the next ADD_ONION, which is refused when it
    // contains one.
    EXPECT_EQ(key.find('\n'), std::string::npos);
    struct stat first{};
    ASSERT_EQ(::stat(KeyFile().c_str(), &first), 0);
    // The mask drops the file type bits, leaving the permissions: read and write for the owner,
    // nothing for others.
    EXPECT_EQ(first.st_mode & 0777, 0600U);
    const CService service{LookupNumeric(id + ".onion", 41618)};
    ASSERT_TRUE(service.IsTor());
    EXPECT_TRUE(WaitForLog("AddLocal(" + id + ".onion:41618,4)\n"));
    EXPECT_EQ(LocalScore(service), 4);
    // Closing the control connection also makes tor drop the service, because ADD_ONION did not
    // ask for it to be detached. That lets the second controller add the same key again.
    controller.reset();
    EXPECT_EQ(LocalScore(service), std::nullopt);

    // Readable by others now: the rewrite must make it owner-only again.
    ASSERT_EQ(::chmod(KeyFile().c_str(), 0644), 0);
    controller = Start(tor.address());
    ASSERT_TRUE(WaitForLog("Got tor service ID ", 2));
    EXPECT_EQ(m_log.Count("[tor] Reading cached private key from " + fs::PathToUtf8String(KeyFile()) + "\n"), 1U);
    EXPECT_EQ(m_log.Count("Got tor service ID " + id + ", advertising service " + id + ".onion:41618\n"), 2U) << "the same service";
    ASSERT_TRUE(WaitForLog("[tor] Cached service private key to ", 2));
    struct stat second{};
    ASSERT_EQ(::stat(KeyFile().c_str(), &second), 0);
    // A different inode means a new file took the old one's place. Its permissions therefore come
    // from its own creation and not from the 0644 set above.
    EXPECT_NE(second.st_ino, first.st_ino) << "the file was written again";
    EXPECT_EQ(second.st_mode & 0777, 0600U);
    EXPECT_EQ(ReadRaw(KeyFile()), key);
}

TEST_F(TorControllerTest, AddOnionAnswers)
{
    const std::string with_pow{"ADD_ONION NEW:ED25519-V3 PoWDefensesEnabled=1 Port=41618,127.0.0.1:41619"};
    const std::string without_pow{"ADD_ONION NEW:ED25519-V3 Port=41618,127.0.0.1:41619"};
    // Of these error codes only 512 leads to another attempt, once, without the PoW argument. The
    // last case has code 250 but no ServiceID: it is logged as a success first, then as a parse
    // error with the reply's lines, from which =, < and > have been stripped.
    const struct {
        std::vector<std::string> answers;
        std::vector<std::string> sent;
        std::vector<std::string> logged;
    } cases[]{
        {{"512 Bad arguments", ADD_ONION_NEW_KEY}, {with_pow, without_pow},
         {"[tor] ADD_ONION failed with PoW defenses, retrying without\n", "[tor] ADD_ONION successful (PoW defenses disabled)\n"}},
        {{"512 Bad arguments", "512 Bad arguments"}, {with_pow, without_pow},
         {"[tor] ADD_ONION failed with PoW defenses, retrying without\n", "[warning] tor: Add onion failed; error code 512\n"}},
        {{"510 Unrecognized command"}, {with_pow},
         {"[warning] tor: Add onion failed with unrecognized command (You probably need to upgrade Tor)\n"}},
        {{"551 Internal error"}, {with_pow}, {"[warning] tor: Add onion failed; error code 551\n"}},
        {{"250-PrivateKey=ED25519-V3:k<e>y\r\n250 OK"}, {with_pow},
         {"[tor] ADD_ONION successful (PoW defenses enabled)\n", "[warning] tor: Error parsing ADD_ONION parameters:\n", "[warning]     PrivateKeyED25519-V3:key\n", "[warning]     OK\n"}},
    };
    for (const auto& c : cases) {
        ScriptedTorControl port;
        AnswerWholeExchange(port);
        // Held by pointer because a lambda cannot change its by-value captures unless it is
        // mutable, and so that copies of the handler share one count.
        auto answer_count{std::make_shared<size_t>(0)};
        // The n-th ADD_ONION gets the n-th answer, and the last answer repeats: two answers are
        // used as 0, 1, 1. An unexpected extra attempt thus gets a reply and shows up in the sent
        // list.
        port.Answer("ADD_ONION", [answers = c.answers, answer_count](const std::string&) { return TorAnswer{answers[std::min((*answer_count)++, answers.size() - 1)]}; });
        // Marks where this case's part of the shared log begins.
        const size_t lines_before{m_log.lines().size()};
        const size_t last_before{m_log.Count(c.logged.back())};
        auto controller{Start(port.address())};
        EXPECT_TRUE(WaitForLog(c.logged.back(), last_before + 1)) << c.logged.back();
        StopAndDrain(controller, port);
        std::vector<std::string> add_onions;
        for (const std::string& line : port.Lines()) {
            if (line.starts_with("ADD_ONION")) add_onions.push_back(line);
        }
        EXPECT_EQ(add_onions, c.sent) << c.logged.back();
        std::vector<std::string> logged;
        for (size_t i{lines_before}; i < m_log.lines().size(); ++i) {
            const std::string& line{m_log.lines()[i]};
            // Warnings and ADD_ONION lines are kept and compared as a whole list, so an additional
            // warning fails the case while ordinary connection messages do not.
            if (line.starts_with("[warning]") || line.find("ADD_ONION") != std::string::npos) logged.push_back(line);
        }
        EXPECT_EQ(logged, c.logged);
        // The control thread has ended by now, so the key file has either been written or will not
        // be.
        EXPECT_EQ(fs::exists(KeyFile()), c.logged.back().find("successful (PoW defenses disabled)") != std::string::npos) << "a key only for a service";
        // A key left behind would make the next case send that key where NEW:ED25519-V3 is
        // expected. Removing a file that does not exist is no error.
        fs::remove(KeyFile());
    }
}

// ---- Onion proxy ----

/** Marks the onion proxy so a test can tell whether the controller replaced it. */
void SetSentinelOnionProxy()
{
    // Both the address and the credentials flag differ from what the controller sets, so either
    // one reveals a replacement. A failed assertion here leaves this helper, not the calling test.
    ASSERT_TRUE(SetProxy(NET_ONION, Proxy{.proxy = LookupNumeric("127.0.0.2:1"), .m_unix_socket_path = {}, .m_is_unix_socket = false, .m_randomize_credentials = false}));
}

TEST_F(TorControllerTest, RealTorWithoutASocksListenerLeavesTheDefaultProxy)
{
    START_OFFLINE_TOR(tor, OfflineTor::Auth::NONE);
    SetSentinelOnionProxy();
    auto controller{Start(tor.address())};
    EXPECT_TRUE(WaitForLog("[warning] tor: Get SOCKS port command returned nothing\n"));
    EXPECT_TRUE(WaitForLog("[tor] Configuring onion proxy for 127.0.0.1:9050\n"));
    const std::optional<Proxy> proxy{GetProxy(NET_ONION)};
    ASSERT_TRUE(proxy);
    EXPECT_EQ(proxy->ToString(), "127.0.0.1:9050");
    EXPECT_TRUE(proxy->m_randomize_credentials);
    EXPECT_TRUE(g_reachable_networks.Contains(NET_ONION));
}

TEST_F(TorControllerTest, TheSocksListenerBecomesTheOnionProxy)
{
    const struct {
        std::string reply;
        std::string proxy;
        std::string logged;
    } cases[]{
        {"250-net/listeners/socks=\"[::1]:9050\" \"127.0.0.1:9150\"\r\n250 OK", "127.0.0.1:9150", "[tor] Get SOCKS port command yielded 127.0.0.1:9150\n"},
        {"250-net/listeners/socks=\"[::1]:9050\"\r\n250 OK", "[::1]:9050", "[tor] Get SOCKS port command yielded [::1]:9050\n"},
        // The first 127.0.0.1 listener ends the line's scan; quotes of either kind, or none.
        {"250-net/listeners/socks=\"\" '[::2]:9000'  127.0.0.1:9100 127.0.0.1:9200\r\n250 OK", "127.0.0.1:9100", "[tor] Get SOCKS port command yielded 127.0.0.1:9100\n"},
        // A later line scans again.
        {"250-net/listeners/socks=127.0.0.1:9100\r\n250-net/listeners/socks=[::1]:9300\r\n250 OK", "[::1]:9300", "[tor] Get SOCKS port command yielded [::1]:9300\n"},
        {"250-net/listeners/socks=\r\n250 OK", "127.0.0.1:9050", "[warning] tor: Get SOCKS port command returned nothing\n"},
        {"510 Unrecognized command", "127.0.0.1:9050",
         "[warning] tor: Get SOCKS port command failed with unrecognized command (You probably should upgrade Tor)\n"},
        {"552 Unrecognized key", "127.0.0.1:9050", "[warning] tor: Get SOCKS port command failed; error code 552\n"},
    };
    for (const auto& c : cases) {
        // The previous case has changed both the proxy and the reachable networks, so each pass
        // puts them back before starting.
        SetSentinelOnionProxy();
        g_reachable_networks.Remove(NET_ONION);
        ScriptedTorControl port;
        AnswerWholeExchange(port);
        port.Answer("GETINFO", TorAnswer{c.reply});
        const size_t logged_before{m_log.Count(c.logged)};
        const std::string configuring{"[tor] Configuring onion proxy for " + c.proxy + "\n"};
        const size_t configuring_before{m_log.Count(configuring)};
        auto controller{Start(port.address())};
        EXPECT_TRUE(WaitForLog(c.logged, logged_before + 1)) << c.reply;
        EXPECT_TRUE(WaitForLog(configuring, configuring_before + 1)) << c.reply;
        // With the thread ended, the proxy and the reachable networks can no longer change while
        // they are checked.
        controller.reset();
        const std::optional<Proxy> proxy{GetProxy(NET_ONION)};
        ASSERT_TRUE(proxy);
        EXPECT_EQ(proxy->ToString(), c.proxy) << c.reply;
        EXPECT_TRUE(proxy->m_randomize_credentials);
        EXPECT_TRUE(g_reachable_networks.Contains(NET_ONION)) << c.reply;
    }
}

TEST_F(TorControllerTest, OnionAndOnlynetOptionsLimitTheProxySetUp)
{
    {
        // With -onion given, the controller leaves the proxy to that option: it skips GETINFO, and
        // the marker proxy and the unreachable network stay as they were.
        globalArgs.ForceSetOption("-onion", "127.0.0.1:9999");
        SetSentinelOnionProxy();
        ScriptedTorControl port;
        AnswerWholeExchange(port);
        auto controller{Start(port.address())};
        ASSERT_TRUE(port.WaitForCommand("ADD_ONION"));
        EXPECT_EQ(port.Lines(), (std::vector<std::string>{"PROTOCOLINFO 1", "AUTHENTICATE",
                                                          "ADD_ONION NEW:ED25519-V3 PoWDefensesEnabled=1 Port=41618,127.0.0.1:41619"}));
        controller.reset();
        EXPECT_EQ(GetProxy(NET_ONION)->ToString(), "127.0.0.2:1");
        EXPECT_FALSE(g_reachable_networks.Contains(NET_ONION));
        globalArgs.ResetAll();
        // ResetAll drops -datadir along with -onion, so it is set again for the cases below.
        globalArgs.ForceSetOption("-datadir", fs::PathToUtf8String(m_dir.path()));
    }
    // One entry naming onion is enough, whatever else is listed, and its case does not matter.
    const struct {
        std::vector<std::string> onlynet;
        bool reachable;
    } cases[]{
        {{"ipv4"}, false},
        {{"ipv4", "ONION"}, true},
        {{"onion"}, true},
    };
    for (const auto& c : cases) {
        // This option may be given several times, while ForceSetOption sets a single value, so the
        // list is stored as if it came from the command line.
        globalArgs.WithSettingsStore([&](common::SettingsStore& store) {
            std::vector<UniValue> values;
            for (const std::string& net : c.onlynet) values.emplace_back(net);
            store.command_line_values["onlynet"] = values;
        });
        SetSentinelOnionProxy();
        g_reachable_networks.Remove(NET_ONION);
        ScriptedTorControl port;
        AnswerWholeExchange(port);
        const size_t configured_before{m_log.Count("[tor] Configuring onion proxy for 127.0.0.1:9050\n")};
        auto controller{Start(port.address())};
        EXPECT_TRUE(WaitForLog("[tor] Configuring onion proxy for 127.0.0.1:9050\n", configured_before + 1));
        controller.reset();
        // The proxy is configured in each case; -onlynet decides just whether the network becomes
        // reachable.
        EXPECT_EQ(GetProxy(NET_ONION)->ToString(), "127.0.0.1:9050") << c.onlynet.size();
        EXPECT_EQ(g_reachable_networks.Contains(NET_ONION), c.reachable) << c.onlynet.size();
    }
}

// ---- Key file ----

TEST_F(TorControllerTest, TheCachedKeyIsUsedByteForByte)
{
    // In the second case the file's own spaces add to the separators, which gives two spaces on
    // both sides of the key in the command.
    const struct {
        std::string file;
        std::string sent; // empty: no ADD_ONION goes out
    } cases[]{
        {"ED25519-V3:cached", "ADD_ONION ED25519-V3:cached PoWDefensesEnabled=1 Port=41618,127.0.0.1:41619"},
        {" ED25519-V3:cached ", "ADD_ONION  ED25519-V3:cached  PoWDefensesEnabled=1 Port=41618,127.0.0.1:41619"},
        // Nothing is trimmed: the line feed reaches the command, which is then refused whole.
        {"ED25519-V3:cached\n", ""},
    };
    for (const auto& c : cases) {
        // Written before the start, since the controller reads the key while it is being
        // constructed.
        ASSERT_TRUE(WriteRaw(KeyFile(), c.file));
        ScriptedTorControl port;
        AnswerWholeExchange(port);
        // A known key comes back without PrivateKey.
        port.Answer("ADD_ONION", TorAnswer{"250-ServiceID=" + SERVICE_ID + "\r\n250 OK"});
        const size_t refused_before{m_log.Count("[warning] tor: Error sending command: Command contains a line break\n")};
        const size_t cached_before{m_log.Count("[tor] Cached service private key to ")};
        auto controller{Start(port.address())};
        if (c.sent.empty()) {
            EXPECT_TRUE(WaitForLog("[warning] tor: Error sending command: Command contains a line break\n", refused_before + 1));
            StopAndDrain(controller, port);
            // Not even the part of ADD_ONION before the line feed was sent.
            EXPECT_EQ(port.Lines(), (std::vector<std::string>{"PROTOCOLINFO 1", "AUTHENTICATE", "GETINFO net/listeners/socks"}));
        } else {
            // The reply brings no key, so what gets written is the one the controller read from
            // the file.
            ASSERT_TRUE(WaitForLog("[tor] Cached service private key to ", cached_before + 1)) << c.file;
            controller.reset();
            EXPECT_EQ(port.Lines().back(), c.sent);
        }
        // For the refused key no service was created, so there the file has simply stayed as it
        // was.
        EXPECT_EQ(ReadRaw(KeyFile()), c.file) << "rewritten with the same text";
    }
}

TEST_F(TorControllerTest, AnUnreadableKeyFileIsNeverReplaced)
{
    // A directory with the file's name exists but cannot be read as a file, not even by root, whom
    // permission bits would not stop.
    fs::create_directories(KeyFile());
    ScriptedTorControl port;
    AnswerWholeExchange(port);
    auto controller{Start(port.address())};
    // Counted without waiting: the key is read on this thread, inside the constructor.
    EXPECT_EQ(m_log.Count("[warning] tor: Error reading service private key from " + fs::PathToUtf8String(KeyFile()) + "\n"), 1U);
    ASSERT_TRUE(WaitForLog("Got tor service ID "));
    controller.reset();
    // The service still comes up, with a new key that is not stored.
    EXPECT_EQ(port.Lines().back(), "ADD_ONION NEW:ED25519-V3 PoWDefensesEnabled=1 Port=41618,127.0.0.1:41619");
    EXPECT_TRUE(fs::is_directory(KeyFile()));
    EXPECT_TRUE(fs::is_empty(KeyFile()));
    std::vector<fs::path> entries;
    for (const auto& entry : std::filesystem::directory_iterator{NetDir()}) entries.push_back(entry.path());
    // Writing goes through a new file that replaces the old one, so an attempt could have left a
    // second entry here.
    EXPECT_EQ(entries, std::vector<fs::path>{KeyFile()}) << "no temporary file beside it either";
    EXPECT_EQ(m_log.Count("Cached service private key"), 0U);
    EXPECT_EQ(m_log.Count("Error writing service private key"), 0U);
}

// ---- The control thread ----

TEST(TorController, RetryDelayGrowsByHalfUpToTenMinutes)
{
    double delay{TorController::FIRST_RETRY_DELAY};
    EXPECT_EQ(delay, 1.0);
    // Each delay is 1.5 times the one before: 1.0, 1.5, 2.25, 3.375.
    const double expected[]{1.5, 2.25, 3.375};
    for (const double e : expected) {
        delay = TorController::NextRetryDelay(delay);
        EXPECT_DOUBLE_EQ(delay, e);
    }
    // The seventeenth retry is the first to wait the full 600 seconds.
    for (int retry{5}; retry <= 16; ++retry) {
        // The first four delays are checked above. These twelve steps lead to the sixteenth, 1.5
        // to the power of 15, about 437.9 seconds.
        delay = TorController::NextRetryDelay(delay);
        EXPECT_LT(delay, 600.0) << retry;
    }
    // 437.9 times 1.5 would be about 656.8, so this is the step where the cap applies. A further
    // call has to stay at 600.
    delay = TorController::NextRetryDelay(delay);
    EXPECT_EQ(delay, 600.0);
    EXPECT_EQ(TorController::NextRetryDelay(delay), 600.0);
}

TEST(LoopbackOnionTarget, IsIPv4LoopbackWithThePort)
{
    const CService target{LoopbackOnionTarget(18334)};
    EXPECT_TRUE(target.IsIPv4());
    EXPECT_EQ(target.ToStringAddrPort(), "127.0.0.1:18334");
    EXPECT_EQ(DEFAULT_TOR_CONTROL, "127.0.0.1:9051");
}

TEST_F(TorControllerTest, FailedAttemptsAreRetriedAfterGrowingDelays)
{
    // Declared before the controller, so it is destroyed after it and the port keeps refusing for
    // as long as connections are attempted.
    const RefusingPort refusing;
    const uint16_t closed_port{refusing.port()};
    const std::string address{"127.0.0.1:" + std::to_string(closed_port)};
    const std::string failed{"[warning] tor: Initiating connection to Tor control port " + address + " failed\n"};
    auto controller{Start(address)};
    // The fourth failure is due after about 4.75 seconds, well within the default timeout of 10.
    ASSERT_TRUE(WaitForLog(failed, 4));
    controller.reset();
    const std::vector<Clock::time_point> times{TimesOf(failed)};
    ASSERT_GE(times.size(), 4U);
    // Sums of the delays, measured from the first failure: 1.0, then 1.0 + 1.5, then 2.5 + 2.25.
    const double expected[]{1.0, 2.5, 4.75};
    for (size_t i{0}; i < 3; ++i) {
        EXPECT_NEAR(SecondsBetween(times[0], times[i + 1]), expected[i], 0.5) << "attempt " << i + 2;
    }
    EXPECT_EQ(m_log.Count("[tor] Retrying in 1.0 seconds\n"), 1U);
    EXPECT_EQ(m_log.Count("[tor] Retrying in 1.5 seconds\n"), 1U);
    EXPECT_EQ(m_log.Count("[tor] Exited Tor control thread\n"), 1U);
}

TEST_F(TorControllerTest, AnInterruptEndsTheRetrySleepAtOnce)
{
    const RefusingPort refusing;
    const uint16_t closed_port{refusing.port()};
    auto controller{Start("127.0.0.1:" + std::to_string(closed_port))};
    // Logged before the second sleep, so the interrupt below falls into a wait of 1.5 seconds.
    ASSERT_TRUE(WaitForLog("[tor] Retrying in 1.5 seconds\n"));
    const auto interrupted{Clock::now()};
    controller->Interrupt();
    // The limit of 1 second is shorter than the sleep, so a thread that slept to the end would
    // fail here.
    EXPECT_TRUE(WaitForLog("[tor] Exited Tor control thread\n", 1, 1s));
    controller->Join();
    EXPECT_LT(SecondsBetween(interrupted, Clock::now()), 1.0);
    // One failure before each of the two sleeps.
    EXPECT_EQ(m_log.Count("failed\n"), 2U) << "no attempt after the interrupt";
}

TEST_F(TorControllerTest, AnInterruptWhileConnectedKeepsTheServiceUntilDestruction)
{
    ScriptedTorControl port;
    AnswerWholeExchange(port);
    auto controller{Start(port.address())};
    ASSERT_TRUE(WaitForLog("Got tor service ID "));
    const auto interrupted{Clock::now()};
    // Interrupting and joining without destroying separates the end of the thread from the
    // withdrawal of the address.
    controller->Interrupt();
    controller->Join();
    EXPECT_LT(SecondsBetween(interrupted, Clock::now()), 1.5);
    EXPECT_EQ(m_log.Count("[tor] Exited Tor control thread\n"), 1U);
    // Leaving because of an interrupt is not treated as a lost connection, so neither that message
    // nor the one about retrying appears.
    EXPECT_EQ(m_log.Count("Lost connection"), 0U);
    EXPECT_EQ(m_log.Count("Not connected to Tor control port"), 0U);
    EXPECT_TRUE(IsLocal(ScriptedService())) << "still advertised: disconnected_cb did not run";
    controller.reset();
    EXPECT_FALSE(IsLocal(ScriptedService()));
    // Withdrawn exactly once, by the destructor, although the thread had been joined before.
    EXPECT_EQ(m_log.Count("RemoveLocal(" + SERVICE_ID + ".onion:41618)\n"), 1U);
}

// ---- Lost connections ----

TEST_F(TorControllerTest, RealTorRefusingThePasswordIsRetriedAfterGrowingDelays)
{
    SKIP_WITHOUT_TOR();
    const std::optional<std::string> hashed{HashTorPassword("right")};
    ASSERT_TRUE(hashed);
    START_OFFLINE_TOR(tor, OfflineTor::Auth::PASSWORD, *hashed);
    globalArgs.ForceSetOption("-torpassword", "wrong");
    auto controller{Start(tor.address())};
    ASSERT_TRUE(WaitForLog("[warning] tor: Authentication failed\n", 4));
    controller.reset();

    const std::string attempt{"[tor] Attempting to connect to Tor control port " + tor.address() + "\n"};
    const std::vector<Clock::time_point> attempts{TimesOf(attempt)};
    ASSERT_GE(attempts.size(), 4U);
    // The same sums as for refused connections: a connection that ends in a failed authentication
    // lengthens the delay too.
    const double expected[]{1.0, 2.5, 4.75};
    for (size_t i{0}; i < 3; ++i) {
        EXPECT_NEAR(SecondsBetween(attempts[0], attempts[i + 1]), expected[i], 0.5) << "connection " << i + 2;
    }
    // The attempts fall at about 0, 1, 2.5 and 4.75 seconds. The fifth would come 3.375 seconds
    // later, at about 8.1.
    size_t within_five_seconds{0};
    for (const auto& t : attempts) within_five_seconds += SecondsBetween(attempts[0], t) < 5.0 ? 1 : 0;
    EXPECT_LE(within_five_seconds, 4U);
    // Three and not four, because the controller may be stopped before it logs this for the last
    // connection.
    EXPECT_GE(m_log.Count("[tor] Not connected to Tor control port " + tor.address() + ", will retry\n"), 3U);
}

TEST_F(TorControllerTest, ASuccessfulAuthenticationResetsTheDelay)
{
    ScriptedTorControl port;
    AnswerWholeExchange(port);
    port.Answer("PROTOCOLINFO", ProtocolInfo("AUTH METHODS=HASHEDPASSWORD"));
    auto authentications{std::make_shared<int>(0)};
    // Refused twice (tor closes after a refusal), then accepted.
    port.Answer("AUTHENTICATE", [authentications](const std::string&) {
        // Counts across connections: the first two calls are refused and closed, the third and
        // later ones accepted, including the one after the connection is lost below.
        return ++*authentications <= 2 ? TorAnswer{"515 Authentication failed", true} : TorAnswer{"250 OK"};
    });
    globalArgs.ForceSetOption("-torpassword", "pw");
    auto controller{Start(port.address())};
    ASSERT_TRUE(WaitForLog("Got tor service ID "));
    ASSERT_TRUE(port.WaitForConnections(3));
    // The address has to be added before the connection is cut, so that there is something to
    // withdraw.
    ASSERT_TRUE(WaitForLog("AddLocal("));
    // The last interval is measured from here and not from the third connection, which stayed open
    // for a while.
    const auto lost{Clock::now()};
    port.CloseConnection();
    EXPECT_TRUE(WaitForLog("RemoveLocal(" + SERVICE_ID + ".onion:41618)\n"));
    EXPECT_FALSE(IsLocal(ScriptedService())) << "withdrawn while the connection is down";
    ASSERT_TRUE(port.WaitForConnections(4));
    EXPECT_TRUE(WaitForLog("Got tor service ID ", 2)) << "the exchange runs again after the loss";
    const std::vector<Clock::time_point> connections{port.ConnectionTimes()};
    controller.reset();

    EXPECT_NEAR(SecondsBetween(connections[0], connections[1]), 1.0, 0.4);
    EXPECT_NEAR(SecondsBetween(connections[1], connections[2]), 1.5, 0.4);
    // Without the reset the next delay in the series 1.0, 1.5 would be 2.25 seconds, well outside
    // the tolerance.
    EXPECT_NEAR(SecondsBetween(lost, connections[3]), 1.0, 0.4) << "1 s again, not 2.25 s";
    EXPECT_EQ(m_log.Count("[warning] tor: Authentication failed\n"), 2U);
}

} // namespace
