// The JSON-RPC endpoint against the real HTTP server on loopback: the 401s (the delayed one on
// the loop thread), the status table, whitelists over the wire, and ExecuteHTTPRPC in-process.
#include <httprpc.h>

#include <chainparamsbase.h>
#include <common/args.h>
#include <httpserver.h>
#include <logging.h>
#include <node/context.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <span.h>
#include <test/util/file_helpers.h>
#include <test/util/http_client.h>
#include <test/util/log_capture.h>
#include <util/signalinterrupt.h>
#include <util/strencodings.h>
#include <util/string.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// The option holds a salt and, after the '$', a hash derived from that salt and the password
// "secret", so none of the three can change alone. The two headers differ only in the password
// inside their base64, so a test that swaps them isolates the password check.
constexpr const char* kAliceAuth{"-rpcauth=alice:0123456789abcdef0123456789abcdef$0ad814968caefdecab8a6c0c55414688fdcad02f100ee7ac5def2352aaff36e5"};
constexpr const char* kAliceHeader{"Authorization: Basic YWxpY2U6c2VjcmV0\r\n"}; // alice:secret
constexpr const char* kWrongHeader{"Authorization: Basic YWxpY2U6d3Jvbmc=\r\n"}; // alice:wrong

// Atomic because server workers increment it while the test thread reads it. SetUp resets it to
// zero, so a test can prove that refused calls never reached the handler.
std::atomic<int> g_counted_calls{0};

/** What a shell command prints on standard output (standard error joins it). */
std::string CommandOutput(const std::string& command)
{
    // The string goes through the shell, so quotes and '$' in it are interpreted. The appended
    // redirection binds to the last command of a pipeline only.
    FILE* pipe{::popen((command + " 2>&1").c_str(), "r")};
    if (pipe == nullptr) return "popen failed";
    std::string output;
    // A line longer than 255 characters arrives in several chunks, which the loop joins again.
    char chunk[256];
    while (std::fgets(chunk, sizeof(chunk), pipe) != nullptr) output += chunk;
    ::pclose(pipe);
    // The exit status is not passed on: callers recognise a failure by the text alone.
    return output;
}

/** An -rpcauth option and the password it accepts, made by share/rpcauth/rpcauth.py. */
struct RpcauthLine {
    // Carries its leading '-', ready to be passed to Run.
    std::string option;
    // Holds the script's whole output instead when that could not be parsed.
    std::string password;
};

// With an empty password the argument is left out and the script picks one itself, which is then
// read from its third line.
RpcauthLine MakeRpcauthLine(const std::string& user, const std::string& password = "")
{
    const std::string script{std::string{ZELTAR_TEST_DATA_DIR} + "/../../../share/rpcauth/rpcauth.py"};
    const std::string output{CommandOutput("/usr/bin/python3 " + script + " " + user + (password.empty() ? "" : " " + password))};
    // "rpcauth=<user>:<salt>$<hash>", "Your password:", the password.
    const std::vector<std::string> lines{util::SplitString(output, "\n")};
    // The size is tested first because lines[0] and lines[2] are read below. On failure the raw
    // output travels in the password field, so a check that prints the password shows what went
    // wrong.
    if (lines.size() < 3 || lines[0].rfind("rpcauth=", 0) != 0) return {"-rpcauth=unreadable", output};
    // The script prints a configuration-file line; the added '-' turns it into a command-line
    // option.
    return {"-" + lines[0], lines[2]};
}

std::string EncodeBase64(const std::string& text) { return Base64Encode(MakeUCharSpan(text)); }

// The line feed pair belongs to the string because requests paste it verbatim between other header
// lines. An empty string therefore stands for "no Authorization header".
std::string BasicHeader(const std::string& user_password) { return "Authorization: Basic " + EncodeBase64(user_password) + "\r\n"; }

CRPCCommand MakeCommand(std::string name, CRPCCommand::Handler handler)
{
    return CRPCCommand{"test", std::move(name), std::move(handler), {}, 0};
}

// The fixture registers these commands by address, so they need static storage, and TearDown drops
// them by the same pointers.
const CRPCCommand kCount{MakeCommand("count", [](const JSONRPCRequest&, UniValue& result, bool) {
    // Incremented before it is returned: the first call after SetUp answers 1, which lets the
    // tests predict exact replies.
    result = ++g_counted_calls;
    return true;
})};
// Echoes the URI the endpoint put into the request. A call made in-process with a default request
// yields an empty string.
const CRPCCommand kUri{MakeCommand("uri", [](const JSONRPCRequest& request, UniValue& result, bool) {
    result = request.uri;
    return true;
})};
std::atomic<int> g_naps{0};
// A member of known cost: n of them in a batch take at least n times 10 ms. The counter rises
// after the sleep, so it counts finished naps.
const CRPCCommand kNap{MakeCommand("nap", [](const JSONRPCRequest&, UniValue& result, bool) {
    std::this_thread::sleep_for(std::chrono::milliseconds{10});
    result = ++g_naps;
    return true;
})};
// Interrupts from inside a batch, so the members behind it meet a stopping server. The effect
// lasts for the process, so only the death-test child may call it.
const CRPCCommand kInterrupt{MakeCommand("interrupt", [](const JSONRPCRequest&, UniValue& result, bool) {
    InterruptRPC();
    result = "interrupted";
    return true;
})};
// The return type must be written out: a lambda that only throws would deduce void and not fit a
// handler that returns bool. RPC_INVALID_PARAMETER appears as -8 in the expected replies.
const CRPCCommand kFails{MakeCommand("fails", [](const JSONRPCRequest&, UniValue&, bool) -> bool {
    throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, "bad");
})};

/** The real server with the endpoint, alice's -rpcauth line and two test commands. */
class HTTPRPCEndpoint : public ::testing::Test
{
protected:
    // Prepares process-wide state only. No server is started here, since each test picks its own
    // options through Run, and some call ExecuteHTTPRPC without a server.
    void SetUp() override
    {
        // SetOptions creates the matching "regtest" directory, so the two must agree.
        SelectBaseChainParams(ChainType::REGTEST);
        m_log.emplace();
        g_counted_calls = 0;
        g_rpc_table.appendCommand("count", &kCount);
        g_rpc_table.appendCommand("fails", &kFails);
        g_rpc_table.appendCommand("uri", &kUri);
        g_rpc_table.appendCommand("nap", &kNap);
        g_rpc_table.appendCommand("interrupt", &kInterrupt);
        g_naps = 0;
        // During warmup calls are answered with an error instead of being dispatched. TearDown
        // turns it on again for the next test.
        EndRPCWarmup();
    }
    // Undoes SetUp and whatever the test left in globals. It also runs after tests that never
    // started the server or already stopped it, so both stop functions are called in those states
    // too.
    void TearDown() override
    {
        // Both stops come first: while workers run they may still use the command table, the
        // credentials and the log capture released below.
        StopHTTPRPC();
        StopHTTPServer();
        BeginRPCWarmup();
        g_rpc_table.dropCommand("count", &kCount);
        g_rpc_table.dropCommand("fails", &kFails);
        g_rpc_table.dropCommand("uri", &kUri);
        g_rpc_table.dropCommand("nap", &kNap);
        g_rpc_table.dropCommand("interrupt", &kInterrupt);
        // Done before the options are reset, because the cookie's location depends on them.
        DeleteAuthCookie();
        // Credentials, whitelists and the deny flag are process-wide, and some tests write them
        // directly; left as they are, they would leak into the next test.
        g_rpc_credentials.clear();
        g_rpc_method_whitelists.clear();
        g_rpc_deny_unlisted_users = false;
        m_log.reset();
        globalArgs.ResetAll();
        globalArgs.ForgetCachedPaths();
        SelectBaseChainParams(ChainType::MAIN);
    }
    // Replaces the complete option set, so nothing from an earlier call in the same test survives.
    // It returns void because ASSERT_TRUE needs that.
    void SetOptions(std::vector<std::string> words)
    {
        globalArgs.ResetAll();
        globalArgs.ForgetCachedPaths();
        // Options are registered again after the reset, since the parser rejects names it does not
        // know.
        for (const char* name : {"-rpcallowip", "-rpcbind", "-rpcport", "-rpcservertimeout", "-rpcthreads", "-rpcworkqueue", "-datadir",
                                 "-rpccookiefile", "-rpccookieperms", "-rpcpassword", "-rpcuser", "-rpcauth", "-rpcwhitelist",
                                 "-rpcwhitelistdefault"}) {
            const bool secret{std::string_view{name} == "-rpcpassword" || std::string_view{name} == "-rpcauth"};
            globalArgs.AddArg(std::string{name} + "=<v>", "", secret ? ANY_VALUE | MASKED_IN_LOG : ANY_VALUE, CAT_RPC_SERVER);
        }
        // Port 0 lets the system choose a free port, so tests do not collide on a fixed one; V4
        // finds out which it was.
        words.insert(words.begin(), {"-rpcport=0", "-datadir=" + fs::PathToUtf8String(m_dir.path())});
        // The first entry takes the place of the program name. The other pointers refer into
        // words, which must not change until parsing is done.
        std::vector<const char*> argv{"zeltard"};
        for (const auto& w : words) argv.push_back(w.c_str());
        std::string error;
        ASSERT_TRUE(globalArgs.ParseCommandLine(static_cast<int>(argv.size()), argv.data(), error)) << error;
        // The cookie file is written below the chain's directory, so it has to exist before
        // StartHTTPRPC.
        fs::create_directories(m_dir.path() / "regtest");
    }
    /** Init, endpoint and start; false when StartHTTPRPC refused. */
    bool Run(std::vector<std::string> words = {kAliceAuth})
    {
        // Order matters: options are read by the initialisation, and the paths are registered
        // before requests are served, so the first request already finds the endpoint. After a
        // refusal the initialised server stays for TearDown to stop.
        SetOptions(std::move(words));
        if (!InitHTTPServer(m_shutdown)) return false;
        if (!StartHTTPRPC(std::any{})) return false;
        StartHTTPServer();
        return true;
    }
    // The port is known only once the socket is bound, so this works after InitHTTPServer. The
    // list may also hold an IPv6 address, hence the search.
    CService V4() const
    {
        for (const CService& s : GetHTTPBoundAddresses()) {
            if (s.IsIPv4()) return s;
        }
        throw std::runtime_error{"no IPv4 endpoint"};
    }
    // Opens a new connection for each call. Tests that need the local port, several requests on
    // one connection or a partial body use Client directly.
    Response Post(const std::string& body, const std::string& uri = "/", const std::string& auth = kAliceHeader)
    {
        Client c{V4()};
        c.Send("POST", uri, body, auth);
        return c.Read();
    }
    static UniValue Json(const Response& r)
    {
        UniValue v;
        EXPECT_TRUE(v.Read(r.body)) << r.body;
        return v;
    }

    // The log capture and the counters carry on across the restart, so one log can cover several
    // configurations. The port may change, which V4 picks up.
    void Restart(std::vector<std::string> words)
    {
        StopHTTPRPC();
        StopHTTPServer();
        ASSERT_TRUE(Run(std::move(words)));
    }

    TempDir m_dir;
    util::SignalInterrupt m_shutdown;
    // Optional so that a test can replace the default capture by one that writes to a file, and so
    // that TearDown can end it after the server has stopped.
    std::optional<LogCapture> m_log;
};

TEST_F(HTTPRPCEndpoint, UnauthorizedAtOnceOrDelayedOnTheLoop)
{
    ASSERT_TRUE(Run());
    // No header: 401 at once, the challenge header, empty body, nothing logged.
    const Response missing{Post("{\"method\":\"count\"}", "/", "")};
    EXPECT_EQ(missing.status, 401);
    EXPECT_EQ(missing.HeaderCount("WWW-Authenticate", "Basic realm=\"jsonrpc\""), 1u);
    EXPECT_EQ(missing.body, "");
    EXPECT_EQ(m_log->Count("incorrect password"), 0u);

    // Wrong credentials: the warning names the client, the 401 comes no sooner than 250 ms.
    Client c{V4()};
    // Taken before the request is sent: the extra time can only lengthen the measurement, so the
    // lower bound stays valid.
    const auto start{std::chrono::steady_clock::now()};
    c.Send("POST", "/", "{\"method\":\"count\"}", kWrongHeader);
    const Response wrong{c.Read()};
    // libevent's timers run on the coarse monotonic clock, a few milliseconds behind this one.
    EXPECT_GE(std::chrono::steady_clock::now() - start, RPC_AUTH_FAILURE_DELAY - std::chrono::milliseconds{10});
    EXPECT_EQ(wrong.status, 401);
    EXPECT_EQ(wrong.HeaderCount("WWW-Authenticate", "Basic realm=\"jsonrpc\""), 1u);
    EXPECT_EQ(wrong.body, "");
    // The expected text contains the client's port, which is why this request uses its own Client
    // and not Post.
    EXPECT_EQ(m_log->Count("ThreadRPCServer incorrect password attempt from 127.0.0.1:" + std::to_string(c.LocalPort())), 1u);
    EXPECT_EQ(g_counted_calls.load(), 0);
}

TEST_F(HTTPRPCEndpoint, CredentialsAreJudgedBeforeTheBodyIsRead)
{
    ASSERT_TRUE(Run());
    // The header promises 20 MiB (20971520 bytes) but only 4 MiB are sent. The body never
    // completes, so an answer can only come from the headers.
    const std::string announced{std::to_string(size_t{20} << 20)};
    const std::string part(size_t{4} << 20, '[');
    // Missing credentials and a wrong method are answered at once; only a wrong password is
    // delayed.
    const struct {
        std::string method;
        std::string auth;
        int status;
        std::string body;
        bool delayed;
    } cases[]{
        {"POST", "", 401, "", false},
        {"POST", kWrongHeader, 401, "", true},
        {"GET", kAliceHeader, 405, "JSONRPC server handles only POST requests", false},
    };
    for (const auto& c : cases) {
        Client client{V4()};
        const auto start{std::chrono::steady_clock::now()};
        // Sent from a second thread because 4 MiB can fill the socket buffers: a blocking send on
        // this thread might never get to the read.
        std::thread sender{[&] { client.SendRaw(c.method + " / HTTP/1.1\r\nHost: x\r\n" + c.auth + "Content-Length: " + announced + "\r\n\r\n" + part); }};
        const Response r{client.Read()};
        // Sampled as soon as the answer is in, before the sender is joined.
        const size_t held{HTTPInputBytesHeld()};
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.auth;
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(r.HeaderCount("WWW-Authenticate", "Basic realm=\"jsonrpc\""), c.status == 401 ? 1U : 0U);
        // The rest of the announced body is unread, so the connection cannot carry another
        // request.
        EXPECT_EQ(r.HeaderCount("Connection", "close"), 1U);
        // Checks both directions: the delayed row must take at least 240 ms and the others must
        // stay below that.
        EXPECT_EQ(std::chrono::steady_clock::now() - start >= RPC_AUTH_FAILURE_DELAY - 10ms, c.delayed) << c.auth;
        sender.join();
        // The body's first megabytes were sent while the answer was on its way: none was kept.
        EXPECT_LT(held, size_t{1} << 20);
    }
    // Only the row with the wrong password is logged as an attempt.
    EXPECT_EQ(m_log->Count("ThreadRPCServer incorrect password attempt from 127.0.0.1:"), 1u);
    EXPECT_EQ(g_counted_calls.load(), 0);

    // Accepted credentials are checked once, before the body; the call runs as alice.
    const uint64_t hmacs{g_rpc_auth_hmac_count};
    Client client{V4()};
    // All three calls use one connection, so each request is authenticated anew on it. The results
    // start at 1 because no refused call was counted.
    for (int i{1}; i <= 3; ++i) {
        client.Send("POST", "/", "{\"method\":\"count\",\"id\":1}", kAliceHeader);
        EXPECT_EQ(client.Read().body, "{\"result\":" + std::to_string(i) + ",\"error\":null,\"id\":1}\n");
    }
    // One HMAC per credential entry (the cookie's and alice's) for each call, not two.
    EXPECT_EQ(g_rpc_auth_hmac_count - hmacs, 3u * g_rpc_credentials.size());
}

TEST_F(HTTPRPCEndpoint, AuthorizationSchemeWithoutCaseAndWhitespaceBeforeIt)
{
    ASSERT_TRUE(Run());
    // The scheme's case and the blanks before it may vary. The last two rows show the limits: a
    // wrong password still fails in the relaxed form, and the right credentials fail under another
    // scheme.
    const struct {
        const char* header;
        int status;
    } cases[]{
        {"Authorization: basic YWxpY2U6c2VjcmV0\r\n", 200},
        {"Authorization:\tBasic YWxpY2U6c2VjcmV0\r\n", 200},
        {"AUTHORIZATION: \t BASIC YWxpY2U6c2VjcmV0\r\n", 200},
        {"Authorization:\tbasic YWxpY2U6d3Jvbmc=\r\n", 401}, // alice:wrong
        {"Authorization: Bearer YWxpY2U6c2VjcmV0\r\n", 401},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Post("{\"method\":\"count\",\"id\":1}", "/", c.header).status, c.status) << c.header;
    }
    EXPECT_EQ(g_counted_calls.load(), 3);
}

TEST_F(HTTPRPCEndpoint, BadAttemptsDoNotHoldTheWorkers)
{
    // The queue is made large so that 200 waiting requests do not fill it; a refusal for a full
    // queue would hide what is tested.
    ASSERT_TRUE(Run({kAliceAuth, "-rpcthreads=2", "-rpcworkqueue=1000"}));
    // The clients are kept and left unread until the end, so all the delayed answers are pending
    // while the good call is made.
    std::vector<std::unique_ptr<Client>> bad;
    for (int i{0}; i < 200; ++i) {
        bad.push_back(std::make_unique<Client>(V4()));
        bad.back()->Send("POST", "/", "{\"method\":\"count\"}", kWrongHeader);
    }
    // Were the 250 ms held by the two workers, this call would wait about 25 s.
    const auto start{std::chrono::steady_clock::now()};
    const Response good{Post("{\"method\":\"uptime\",\"id\":1}")};
    EXPECT_EQ(good.status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    // The delayed answers are still delivered, one to each connection.
    for (auto& c : bad) EXPECT_EQ(c->Read().status, 401);
}

TEST_F(HTTPRPCEndpoint, RpcauthLinesFromTheScriptOverTheWire)
{
    const RpcauthLine alice{MakeRpcauthLine("alice", "secret")};
    // A second line for the same user, with a ':' in the password, so that splitting at the last
    // colon would fail.
    const RpcauthLine alice_again{MakeRpcauthLine("alice", "other:pass")};
    const RpcauthLine bob{MakeRpcauthLine("bob")};
    // Stops here if the script could not run; the message then prints its output.
    ASSERT_EQ(bob.password.size(), 64u) << bob.password;
    ASSERT_TRUE(Run({alice.option, alice_again.option, bob.option}));
    const std::string url{"http://127.0.0.1:" + std::to_string(V4().GetPort()) + "/"};
    // The body is discarded and only the status is printed, without a line feed, hence the bare
    // "200" below. The credentials stand in single quotes for the shell and so must not contain
    // one.
    const auto curl_status{[&](const std::string& user_password) {
        return CommandOutput("curl -s -o /dev/null -w '%{http_code}' --data-binary '{\"method\":\"uptime\",\"id\":1}' --user '" + user_password + "' " + url);
    }};
    EXPECT_EQ(curl_status("alice:secret"), "200");
    EXPECT_EQ(curl_status("alice:other:pass"), "200"); // both lines of one user; the first ':' splits
    EXPECT_EQ(curl_status("alice:wrong"), "401");
    // alice's password does not open bob's account: the hash is looked up together with the user.
    EXPECT_EQ(curl_status("bob:secret"), "401");

    TempDir dir;
    // A second, independent HTTP client. It sends both calls through one connection object, with a
    // different user in each.
    ASSERT_TRUE(WriteRaw(dir.path() / "client.py",
                         "import base64, http.client, sys\n"
                         "c = http.client.HTTPConnection('127.0.0.1', int(sys.argv[1]), timeout=10)\n"
                         "for user_password in sys.argv[2:]:\n"
                         "    auth = base64.b64encode(user_password.encode()).decode()\n"
                         "    c.request('POST', '/', '{\"method\":\"count\",\"id\":1}', {'Authorization': 'Basic ' + auth})\n"
                         "    r = c.getresponse()\n"
                         "    print(r.status, r.read().decode().strip())\n"));
    // The curl calls used "uptime", so the counter still stood at zero and the two replies are 1
    // and 2.
    EXPECT_EQ(CommandOutput("/usr/bin/python3 " + (dir.path() / "client.py").native() + " " + std::to_string(V4().GetPort()) +
                            " bob:" + bob.password + " alice:secret"),
              "200 {\"result\":1,\"error\":null,\"id\":1}\n200 {\"result\":2,\"error\":null,\"id\":1}\n");
}

TEST_F(HTTPRPCEndpoint, NoSecretsInTheDebugLog)
{
    const fs::path log_path{m_dir.path() / "debug.log"};
    m_log.reset();
    // From here the log goes to a file, which is read back once the server has stopped.
    m_log.emplace(log_path);
    LogCategoryOn every_category{KXLog::ALL};
    const std::string call{R"({"method":"uptime","id":1})"};

    // Without any credential option the server creates a cookie, which is the first of three ways
    // to authenticate covered here.
    ASSERT_TRUE(Run({}));
    std::string cookie;
    ASSERT_EQ(ReadAuthCookie(cookie), AuthCookieResult::Ok);
    // The cookie has the form user:password. Only the part after the colon is secret, so the user
    // name is not searched for later.
    const std::string cookie_password{cookie.substr(cookie.find(':') + 1)};
    EXPECT_EQ(Post(call, "/", BasicHeader(cookie)).status, 200);
    // A rejected password must stay out of the log too: the search for "secret" covers this one
    // and alice's.
    EXPECT_EQ(Post(call, "/", BasicHeader("__cookie__:secret")).status, 401);

    Restart({kAliceAuth});
    EXPECT_EQ(Post(call).status, 200);
    EXPECT_EQ(Post(call, "/", kWrongHeader).status, 401);

    const std::string rpc_password{"pw-never-logged-7f3a"};
    // No user name is configured, so the matching credentials begin with the colon.
    Restart({"-rpcpassword=" + rpc_password});
    globalArgs.LogArgs(); // as start-up does
    EXPECT_EQ(Post(call, "/", BasicHeader(":" + rpc_password)).status, 200);
    // Server and capture end before the file is read, so the last lines are in it.
    StopHTTPRPC();
    StopHTTPServer();
    m_log.reset();

    const std::string log{ReadRaw(log_path)};
    // Every category was on: the server's and the dispatch's debug lines are there.
    EXPECT_NE(log.find("Received a POST request for / from 127.0.0.1:"), std::string::npos);
    EXPECT_NE(log.find("Using rpcauth authentication."), std::string::npos);
    EXPECT_NE(log.find("Command-line arg: rpcpassword=****"), std::string::npos);
    EXPECT_NE(log.find("evhttp_add_header: key: Authorization (value not logged)"), std::string::npos);
    // Each secret is searched as it is and in base64, the form in which the header carries it. The
    // lines required above keep an empty log from passing.
    for (const std::string& secret : {cookie_password, rpc_password, std::string{"secret"}, EncodeBase64(cookie),
                                      EncodeBase64("__cookie__:secret"), EncodeBase64("alice:secret"), EncodeBase64(":" + rpc_password)}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    }
    for (const std::string& line : util::SplitString(log, "\n")) {
        // Compared in lower case to catch any spelling of the header name. "Using rpcauth
        // authentication." is not selected, as it contains a different word.
        if (AsciiToLower(line).find("authorization") != std::string::npos) {
            EXPECT_EQ(line.find("Basic"), std::string::npos) << line;
        }
    }
}

TEST_F(HTTPRPCEndpoint, StatusTableOverTheWire)
{
    ASSERT_TRUE(Run());
    {
        Client c{V4()};
        // Wrong credentials on a GET still give 405, so the method is judged before the password.
        c.Send("GET", "/", "", kWrongHeader);
        const Response r{c.Read()};
        EXPECT_EQ(r.status, 405);
        EXPECT_EQ(r.body, "JSONRPC server handles only POST requests");
    }
    const Response empty{Post("[]")};
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.body, "[]\n");
    EXPECT_EQ(empty.HeaderCount("Content-Type", "application/json"), 1u);

    // A 2.0 object without an id is a notification and gets no reply. An unknown method gives 404
    // in the legacy dialect but 200 in 2.0, while malformed 2.0 params give 400. A batch answers
    // 200 even if a member fails, or 204 if no replies remain.
    const struct {
        std::string body;
        int status;
        std::string reply; // the body without its line feed; empty: no body
    } cases[]{
        {"5", 500, R"({"result":null,"error":{"code":-32700,"message":"Top-level object parse error"},"id":null})"},
        {"{", 500, R"({"result":null,"error":{"code":-32700,"message":"Parse error"},"id":null})"},
        {R"({"jsonrpc":"2.0","method":"count"})", 204, ""},
        {R"({"method":"nosuch","id":1})", 404, R"({"result":null,"error":{"code":-32601,"message":"Method not found"},"id":1})"},
        {R"({"jsonrpc":"2.0","method":"nosuch","id":1})", 200, R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found"},"id":1})"},
        {R"({"jsonrpc":"2.0","method":"count","params":"x","id":7})", 400, R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Params must be an array or object"},"id":7})"},
        {R"([{"jsonrpc":"2.0","method":"count"},{"method":"fails","id":1}])", 200, R"([{"result":null,"error":{"code":-8,"message":"bad"},"id":1}])"},
        {R"([{"jsonrpc":"2.0","method":"count"},{"jsonrpc":"2.0","method":"count"}])", 204, ""},
        {R"({"method":"fails","id":2})", 500, R"({"result":null,"error":{"code":-8,"message":"bad"},"id":2})"},
    };
    for (const auto& test : cases) {
        const Response r{Post(test.body)};
        EXPECT_EQ(r.status, test.status) << test.body;
        EXPECT_EQ(r.body, test.reply.empty() ? "" : test.reply + "\n") << test.body;
        EXPECT_EQ(r.HeaderCount("Content-Type", "application/json"), test.reply.empty() ? 0u : 1u) << test.body;
    }
    // One from the single notification, one from the mixed batch and two from the last batch; the
    // call with bad params is not counted.
    EXPECT_EQ(g_counted_calls.load(), 4); // the notifications ran

    // "/wallet/w1" reaches the same endpoint, with that URI in the record.
    const Response wallet{Post(R"({"method":"uri","id":1})", "/wallet/w1")};
    EXPECT_EQ(wallet.status, 200);
    EXPECT_EQ(wallet.body, "{\"result\":\"/wallet/w1\",\"error\":null,\"id\":1}\n");
}

TEST_F(HTTPRPCEndpoint, WhitelistsOverTheWire)
{
    // Two lists for one user are intersected: {uptime, count} and {uptime} leave only uptime, so
    // count is denied below.
    ASSERT_TRUE(Run({kAliceAuth, "-rpcwhitelist=alice:uptime,count", "-rpcwhitelist=alice:uptime"}));
    EXPECT_EQ(Post(R"({"method":"uptime","id":1})").status, 200);
    const Response denied{Post(R"({"method":"count","id":1})")};
    EXPECT_EQ(denied.status, 403);
    EXPECT_EQ(denied.body, "");
    EXPECT_EQ(m_log->Count("RPC User alice not allowed to call method count"), 1u);

    // A batch with one forbidden member runs none.
    EXPECT_EQ(Post(R"([{"method":"uptime","id":1},{"method":"count","id":2}])").status, 403);
    EXPECT_EQ(g_counted_calls.load(), 0);
    // A non-object member of a listed user's batch: 400, -32600, id null.
    const Response five{Post(R"([{"method":"uptime","id":1},5])")};
    EXPECT_EQ(five.status, 400);
    EXPECT_EQ(five.body, "{\"result\":null,\"error\":{\"code\":-32600,\"message\":\"Invalid Request object\"},\"id\":null}\n");
}

TEST_F(HTTPRPCEndpoint, DenyByDefaultStillParsesFirst)
{
    // alice has no whitelist of her own, so the default alone denies her every method.
    ASSERT_TRUE(Run({kAliceAuth, "-rpcwhitelistdefault=1"}));
    EXPECT_EQ(Post(R"({"method":"uptime","id":1})").status, 403);
    EXPECT_EQ(m_log->Count("RPC User alice not allowed to call any methods"), 1u);
    // Text that is not JSON gives 500 and not 403: parsing comes before the permission check.
    EXPECT_EQ(Post("not json").status, 500);
}

TEST_F(HTTPRPCEndpoint, StartAndStopRegisterBothPaths)
{
    LogCategoryOn rpc_log{KXLog::RPC};
    // The value lacks the salt and hash, which makes StartHTTPRPC refuse.
    SetOptions({"-rpcauth=alice"});
    ASSERT_TRUE(InitHTTPServer(m_shutdown));
    EXPECT_FALSE(StartHTTPRPC(std::any{}));
    // The message appears although the start failed, so it is written before the credentials are
    // rejected.
    EXPECT_EQ(m_log->Count("Starting HTTP RPC server"), 1u);
    // The server runs without the endpoint here, so a request gets 404 rather than a 401
    // challenge.
    StartHTTPServer();
    EXPECT_EQ(Post(R"({"method":"uptime","id":1})").status, 404); // nothing registered
    StopHTTPServer();

    ASSERT_TRUE(Run());
    EXPECT_EQ(Post(R"({"method":"uptime","id":1})", "/wallet/").status, 200);
    // Only the endpoint goes away; the server keeps answering, now with 404 on both paths.
    StopHTTPRPC();
    EXPECT_EQ(Post(R"({"method":"uptime","id":1})").status, 404);
    EXPECT_EQ(Post(R"({"method":"uptime","id":1})", "/wallet/x").status, 404);
}

TEST_F(HTTPRPCEndpoint, ExecuteSetsTheStatusOfEveryRow)
{
    // Written straight into the global since no option is parsed in this test; TearDown clears it.
    g_rpc_method_whitelists["listed"] = {"uptime"};
    const struct {
        std::string body;
        std::string user;
        bool deny_unlisted;
        HTTPStatusCode status;
        std::string reply; //!< empty: no body
    } cases[]{
        {"[]", "", false, HTTP_OK, "[]"},
        {"5", "", false, HTTP_INTERNAL_SERVER_ERROR, R"({"result":null,"error":{"code":-32700,"message":"Top-level object parse error"},"id":null})"},
        {R"({"jsonrpc":"2.0","method":"count"})", "", false, HTTP_NO_CONTENT, ""},
        {R"({"method":"nosuch","id":1})", "", false, HTTP_NOT_FOUND, R"({"result":null,"error":{"code":-32601,"message":"Method not found"},"id":1})"},
        {R"({"jsonrpc":"2.0","method":"nosuch","id":1})", "", false, HTTP_OK, R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found"},"id":1})"},
        {R"({"jsonrpc":"2.0","method":"count","params":"x","id":7})", "", false, HTTP_BAD_REQUEST,
         R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Params must be an array or object"},"id":7})"},
        {R"([{"jsonrpc":"2.0","method":"count"},{"method":"uri","id":1}])", "", false, HTTP_OK, R"([{"result":"","error":null,"id":1}])"},
        {R"([{"jsonrpc":"2.0","method":"count"},{"jsonrpc":"2.0","method":"count"}])", "", false, HTTP_NO_CONTENT, ""},
        {R"({"method":"fails","id":2})", "", false, HTTP_INTERNAL_SERVER_ERROR, R"({"result":null,"error":{"code":-8,"message":"bad"},"id":2})"},
        {R"({"method":"count","id":1})", "listed", false, HTTP_FORBIDDEN, ""},
        {R"([{"method":"uptime","id":1},{"method":"count","id":2}])", "listed", false, HTTP_FORBIDDEN, ""},
        {R"([{"method":"uptime","id":1},5])", "listed", false, HTTP_BAD_REQUEST, R"({"result":null,"error":{"code":-32600,"message":"Invalid Request object"},"id":null})"},
        {R"({"method":"uptime","id":1})", "unlisted", true, HTTP_FORBIDDEN, ""},
    };
    for (const auto& c : cases) {
        UniValue value;
        ASSERT_TRUE(value.Read(c.body)) << c.body;
        JSONRPCRequest jreq;
        jreq.auth_user = c.user;
        g_rpc_deny_unlisted_users = c.deny_unlisted;
        // No row expects this value, so a path that forgot to set the status would fail the
        // comparison.
        HTTPStatusCode status{HTTP_SERVICE_UNAVAILABLE};
        UniValue reply;
        EXPECT_NO_THROW(reply = ExecuteHTTPRPC(value, jreq, status)) << c.body;
        EXPECT_EQ(status, c.status) << c.body;
        // A null reply means that no body is sent, which the table writes as an empty string.
        EXPECT_EQ(reply.IsNull() ? "" : reply.Write(), c.reply) << c.body;
    }
    EXPECT_EQ(g_counted_calls.load(), 4); // the four notifications only: forbidden calls never ran
}

TEST_F(HTTPRPCEndpoint, ExecuteInProcessCarriesIdAndDialect)
{
    UniValue batch;
    // The second member is not an object and has neither id nor version. Its error takes both from
    // the member before it, since one request record serves the whole batch: hence id 3 and the
    // 2.0 form.
    ASSERT_TRUE(batch.Read(R"([{"jsonrpc":"2.0","method":"count","id":3},5])"));
    JSONRPCRequest jreq;
    HTTPStatusCode status{HTTP_INTERNAL_SERVER_ERROR};
    const UniValue reply{ExecuteHTTPRPC(batch, jreq, status)};
    EXPECT_EQ(status, HTTP_OK);
    EXPECT_EQ(reply.Write(), R"([{"jsonrpc":"2.0","result":1,"id":3},{"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request object"},"id":3}])");

    // A Legacy call failing with -8 gives 500; nothing escapes.
    UniValue call;
    ASSERT_TRUE(call.Read(R"({"method":"fails","id":1})"));
    JSONRPCRequest legacy;
    // The status still holds HTTP_OK from the batch, so the 500 checked next must have been set by
    // this call.
    EXPECT_NO_THROW(ExecuteHTTPRPC(call, legacy, status));
    EXPECT_EQ(status, HTTP_INTERNAL_SERVER_ERROR);
}

/** Death-test child: a stop during a batch answers the members left -9, without running them. */
void ExitIfBatchEndsAtInterrupt()
{
    UniValue batch;
    // Exit code 2 sets a broken test input apart from a wrong reply, which exits with 1.
    if (!batch.Read(R"([{"method":"count","id":1},{"method":"interrupt","id":2},{"method":"count","id":3},{"jsonrpc":"2.0","method":"count","id":4}])")) std::exit(2);
    // As in the node: the table runs, and the batch carries the node's interruption point.
    StartRPC();
    node::NodeContext node;
    node.rpc_interruption_point = CheckRPCStillRunning;
    JSONRPCRequest jreq;
    jreq.context = &node;
    HTTPStatusCode status{HTTP_INTERNAL_SERVER_ERROR};
    const std::string reply{ExecuteHTTPRPC(batch, jreq, status).Write()};
    // The members left over are answered each in its own dialect: id 3 in the legacy form, id 4 in
    // the 2.0 form.
    const std::string expected{R"([{"result":1,"error":null,"id":1},{"result":"interrupted","error":null,"id":2},)"
                               R"({"result":null,"error":{"code":-9,"message":"Shutting down"},"id":3},)"
                               R"({"jsonrpc":"2.0","error":{"code":-9,"message":"Shutting down"},"id":4}])"};
    // Standard error of the child is shown by the death test when it fails.
    if (reply != expected) std::fputs(reply.c_str(), stderr);
    // Exactly one count may have run, the member before the interrupt. The function must end in an
    // exit, as returning would fail the death test.
    std::exit(reply == expected && status == HTTP_OK && g_counted_calls == 1 ? 0 : 1);
}

TEST_F(HTTPRPCEndpoint, BatchEndsWhenTheServerStops)
{
    // The interrupt can happen once per process: it runs in a child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // In this style the child starts the test again from the beginning, so SetUp has registered
    // the commands there too.
    EXPECT_EXIT(ExitIfBatchEndsAtInterrupt(), ::testing::ExitedWithCode(0), "");
}

TEST_F(HTTPRPCEndpoint, BatchEndsWhenTheClientLeaves)
{
    UniValue batch;
    ASSERT_TRUE(batch.Read(R"([{"method":"count","id":1},{"method":"count","id":2},{"method":"count","id":3},{"method":"count","id":4}])"));
    JSONRPCRequest jreq;
    HTTPStatusCode status{HTTP_INTERNAL_SERVER_ERROR};
    int asked{0};
    // Asked before each member: the first two answers are false and the third is true, so two of
    // the four members run.
    ExecuteHTTPRPC(batch, jreq, status, [&asked] { return ++asked > 2; });
    EXPECT_EQ(g_counted_calls.load(), 2);

    // Over the wire: three thousand 10 ms members would hold the worker for half a minute.
    ASSERT_TRUE(Run());
    std::string body{"["};
    for (int i{0}; i < 3000; ++i) body += std::string{i == 0 ? "" : ","} + R"({"method":"nap","id":)" + std::to_string(i) + "}";
    body += "]";
    {
        Client client{V4()};
        client.Send("POST", "/", body, kAliceHeader);
        // Waits until one nap has finished, which proves that the batch is running when the client
        // leaves. The limit keeps a stuck server from hanging the test.
        const auto until{std::chrono::steady_clock::now() + 10s};
        while (g_naps.load() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
        ASSERT_GT(g_naps.load(), 0);
        // Breaks the connection off while the worker is still in the batch.
        client.Reset();
    }
    const auto start{std::chrono::steady_clock::now()};
    // Stopping has to wait for the worker, so its duration shows whether the batch was cut short.
    StopHTTPRPC();
    StopHTTPServer(); // joins the worker
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    // Fewer than 1000 of the 3000 naps leaves wide room for slow machines, yet still shows that
    // the batch did not run to its end.
    EXPECT_LT(g_naps.load(), 1000);
}

TEST_F(HTTPRPCEndpoint, BatchOfAHalfClosedClientRunsWhole)
{
    // Thirty 10 ms members outlast several of the server's checks on the client.
    constexpr int MEMBERS{30};
    ASSERT_TRUE(Run());
    std::string body{"["};
    for (int i{0}; i < MEMBERS; ++i) body += std::string{i == 0 ? "" : ","} + R"({"method":"nap","id":)" + std::to_string(i) + "}";
    body += "]";
    Client client{V4()};
    client.Send("POST", "/", body, kAliceHeader);
    // Closes only the sending direction. The server sees the end of input but must not take it for
    // a client that has left, as this one still waits for the reply.
    client.FinishSending();
    const Response r{client.Read()};
    ASSERT_EQ(r.status, 200);
    UniValue replies;
    ASSERT_TRUE(replies.Read(r.body)) << r.body;
    ASSERT_EQ(replies.Size(), size_t{MEMBERS});
    // The counter began at zero, so member i returns i + 1; this also shows that members run, and
    // are answered, in order.
    for (int i{0}; i < MEMBERS; ++i) EXPECT_EQ(replies[i]["result"].GetInt<int>(), i + 1);
}

} // namespace
