// RPC authentication: the credential sources, the Basic header check (also its per-entry work,
// which must not depend on whether the user exists), ConstantTimeEqual and the whitelist rules.
#include <httprpc.h>

#include <chainparamsbase.h>
#include <common/args.h>
#include <rpc/request.h>
#include <test/util/file_helpers.h>
#include <test/util/log_capture.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

// An -rpcauth value: the user, a colon, the salt, a dollar sign and the HMAC-SHA256 in hex of the
// password, keyed with the salt's text. The password behind this one is "secret", as the headers
// in the tests below show.
constexpr const char* kAliceSecret{"alice:0123456789abcdef0123456789abcdef$0ad837a5d5bae7708aef9a0be51e83e79d4ed3c34f0a08f24a9382c9a7682c57"};

// The credentials, the whitelists and the parsed options are all process-wide, so each test has to
// leave them empty for the next one. Regtest is selected because the cookie then belongs in the
// "regtest" directory that Init creates, and the main chain is put back at the end.
class RPCAuthentication : public ::testing::Test
{
protected:
    void SetUp() override { SelectBaseChainParams(ChainType::REGTEST); }
    void TearDown() override
    {
        Reset();
        globalArgs.ResetAll();
        globalArgs.ForgetCachedPaths();
        SelectBaseChainParams(ChainType::MAIN);
    }
    // Clears only the variables. A cookie file written by an earlier Init stays on disk, which
    // matters to a test that checks for the file's absence.
    static void Reset()
    {
        g_rpc_credentials.clear();
        g_rpc_method_whitelists.clear();
        g_rpc_deny_unlisted_users = false;
        g_auth_cookie_written = false;
    }
    /** InitRPCAuthentication with a fresh state, the data directory and these options. */
    bool Init(const std::vector<std::string>& options)
    {
        // The order counts: old options and cached paths go first, then the names are registered,
        // then the command line is parsed. A data directory still cached from an earlier test
        // would send the cookie to the wrong place.
        Reset();
        globalArgs.ResetAll();
        globalArgs.ForgetCachedPaths();
        for (const char* name : {"-datadir", "-rpccookiefile", "-rpccookieperms", "-rpcpassword", "-rpcuser", "-rpcauth",
                                 "-rpcwhitelist", "-rpcwhitelistdefault"}) {
            globalArgs.AddArg(name, "", ANY_VALUE, CAT_OPTIONS);
        }
        const std::string datadir{"-datadir=" + fs::PathToUtf8String(m_dir.path())};
        // The first word stands for the program's name. The pointers refer into datadir and
        // options, so both strings must outlive the parse.
        std::vector<const char*> argv{"zeltard", datadir.c_str()};
        for (const std::string& word : options) argv.push_back(word.c_str());
        std::string error;
        EXPECT_TRUE(globalArgs.ParseCommandLine(static_cast<int>(argv.size()), argv.data(), error)) << error;
        // The cookie file is written during the next call, and its directory has to exist by then.
        fs::create_directories(m_dir.path() / "regtest");
        return InitRPCAuthentication();
    }
    static bool Accepts(const std::string& header, std::string* user = nullptr)
    {
        std::string out;
        // The name is handed to the caller for refused headers too: HeaderForms relies on learning
        // which user was turned away.
        const bool accepted{CheckRPCAuthorization(header, out)};
        if (user) *user = out;
        return accepted;
    }
    TempDir m_dir;
};

TEST_F(RPCAuthentication, RpcauthLines)
{
    ASSERT_TRUE(Init({std::string{"-rpcauth="} + kAliceSecret}));
    EXPECT_TRUE(Accepts("Basic YWxpY2U6c2VjcmV0"));       // alice:secret
    EXPECT_FALSE(Accepts("Basic YWxpY2U6c2VjcmV1"));      // alice:secreu
    EXPECT_FALSE(Accepts("Basic YWxpY2U6"));              // alice:
    // In an entry, index 0 is the user and index 2 the hash. The cookie's entry comes first even
    // when -rpcauth lines are given.
    ASSERT_EQ(g_rpc_credentials.size(), 2u);              // the cookie's and alice's
    EXPECT_EQ(g_rpc_credentials[0][0], "__cookie__");
    EXPECT_EQ(g_rpc_credentials[1][2], "0ad837a5d5bae7708aef9a0be51e83e79d4ed3c34f0a08f24a9382c9a7682c57");

    // Two lines for one user: both passwords work ("other" with salt "s").
    // hmac.new(b"s", b"other", "sha256").hexdigest()
    ASSERT_TRUE(Init({std::string{"-rpcauth="} + kAliceSecret,
                      "-rpcauth=alice:s$5df85df2817098da2306be82d3019ca0604bdd9a385771caf53c95611656a963"}));
    EXPECT_TRUE(Accepts("Basic YWxpY2U6c2VjcmV0"));
    EXPECT_TRUE(Accepts("Basic YWxpY2U6b3RoZXI=")); // alice:other

    // In turn: no colon, a second colon, no dollar sign, a second dollar sign. One malformed line
    // makes the whole initialisation fail.
    for (const char* bad : {"alice", "a:b:c", "alice:salt", "alice:a$b$c"}) {
        LogCapture log;
        EXPECT_FALSE(Init({std::string{"-rpcauth="} + bad})) << bad;
        EXPECT_EQ(log.Count("Invalid -rpcauth argument."), 1u) << bad;
    }
}

TEST_F(RPCAuthentication, PasswordCookieAndDisabledModes)
{
    {
        LogCapture log;
        // This case must come before those that write a cookie, because Reset removes no file and
        // the check for a missing ".cookie" would find an old one.
        ASSERT_TRUE(Init({"-rpcpassword=pw"}));
        EXPECT_EQ(log.Count("Using rpcuser/rpcpassword authentication."), 1u);
        EXPECT_EQ(log.Count("The use of rpcuser/rpcpassword is less secure"), 1u);
        EXPECT_FALSE(fs::exists(m_dir.path() / "regtest" / ".cookie"));
        EXPECT_TRUE(Accepts("Basic OnB3")); // ":pw"
        // The password must not be kept in plain text. Neither "p" nor "w" is a hex digit, so a
        // hex salt or hash cannot contain "pw" by chance.
        for (const auto& entry : g_rpc_credentials) {
            for (const std::string& text : entry) EXPECT_EQ(text.find("pw"), std::string::npos);
        }
    }
    // A user name without a password adds no entry of its own: the cookie remains the only way in.
    ASSERT_TRUE(Init({"-rpcuser=bob"}));
    EXPECT_TRUE(fs::exists(m_dir.path() / "regtest" / ".cookie"));
    ASSERT_EQ(g_rpc_credentials.size(), 1u);
    EXPECT_EQ(g_rpc_credentials[0][0], "__cookie__");
    {
        LogCapture log;
        ASSERT_TRUE(Init({"-norpccookiefile"}));
        EXPECT_EQ(log.Count("RPC authentication cookie file generation is disabled."), 1u);
        EXPECT_TRUE(g_rpc_credentials.empty());
        EXPECT_FALSE(Accepts("Basic OnB3"));
    }
    // The value is compared with its case, and both a missing value and a negated option are
    // refused rather than replaced by a default.
    for (const char* bad : {"-rpccookieperms=Owner", "-rpccookieperms", "-norpccookieperms"}) {
        LogCapture log;
        EXPECT_FALSE(Init({bad})) << bad;
        EXPECT_EQ(log.Count("must be one of 'owner', 'group', or 'all'."), 1u) << bad;
    }
}

TEST_F(RPCAuthentication, HeaderForms)
{
    ASSERT_TRUE(Init({"-norpccookiefile", std::string{"-rpcauth="} + kAliceSecret,
                      // carol's password "a:b" with salt "s": hmac.new(b"s", b"a:b", "sha256").hexdigest()
                      "-rpcauth=carol:s$123b9955d79b23bf7e21f9b242a7a48cea0589417d2e3572c8fa89a24b1b87af"}));
    std::string user;
    // The scheme is compared without case, and the value may start with spaces and tabs.
    for (const char* accepted : {"basic YWxpY2U6c2VjcmV0", "BASIC YWxpY2U6c2VjcmV0", "\tBasic YWxpY2U6c2VjcmV0", " \t bAsIc YWxpY2U6c2VjcmV0"}) {
        EXPECT_TRUE(Accepts(accepted, &user)) << accepted;
        EXPECT_EQ(user, "alice");
    }
    // Exactly a space must follow the scheme, so a tab there is refused, while the accepted form
    // further down shows that more white space after that space, and behind the value, is dropped.
    for (const char* refused : {"Basic", "Basic ", "BasicYWxpY2U6c2VjcmV0", "Basic\tYWxpY2U6c2VjcmV0", "Bearer YWxpY2U6c2VjcmV0", "Basi YWxpY2U6c2VjcmV0"}) {
        EXPECT_FALSE(Accepts(refused, &user)) << refused;
    }
    EXPECT_FALSE(Accepts("Basic YWxpY2U=", &user)); // "alice": no colon
    EXPECT_FALSE(Accepts("Basic YWxp*2U6c2VjcmV0", &user));
    EXPECT_TRUE(Accepts("Basic \t \r\nYWxpY2U6c2VjcmV0 \t\r\n", &user));
    EXPECT_EQ(user, "alice");
    // The decoded text is split at its first colon only, so "carol:a:b" gives the user "carol" and
    // the password "a:b".
    EXPECT_TRUE(Accepts("Basic Y2Fyb2w6YTpi", &user)); // carol:a:b
    EXPECT_EQ(user, "carol");
    EXPECT_FALSE(Accepts("Basic Ym9iOng=", &user)); // bob:x
    EXPECT_EQ(user, "bob");
}

TEST_F(RPCAuthentication, OneHmacPerEntryWhateverTheUser)
{
    ASSERT_TRUE(Init({"-norpccookiefile", std::string{"-rpcauth="} + kAliceSecret, std::string{"-rpcauth="} + kAliceSecret,
                      std::string{"-rpcauth="} + kAliceSecret}));
    for (const char* header : {"Basic Ym9iOng=", "Basic YWxpY2U6eA=="}) { // bob:x, alice:x
        // The counter runs on for the whole process, so only its difference counts. With three
        // entries both headers must cost 3: an unknown user is no cheaper than a known one with a
        // wrong password.
        const uint64_t before{g_rpc_auth_hmac_count};
        EXPECT_FALSE(Accepts(header));
        EXPECT_EQ(g_rpc_auth_hmac_count - before, 3u) << header;
    }
}

TEST(ConstantTimeEqual, Cases)
{
    EXPECT_TRUE(ConstantTimeEqual("same", "same"));
    // The lengths differ by 256, whose low byte is zero. A comparison that folded the length
    // difference into a single byte would take these for equal.
    EXPECT_FALSE(ConstantTimeEqual("a", std::string(257, 'a')));
    EXPECT_FALSE(ConstantTimeEqual(std::string(257, 'a'), "a"));
    EXPECT_TRUE(ConstantTimeEqual("", ""));
    EXPECT_FALSE(ConstantTimeEqual("", "a"));
    EXPECT_FALSE(ConstantTimeEqual("a", ""));
    EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
}

TEST_F(RPCAuthentication, WhitelistRules)
{
    // Several lines for one user are intersected: {getblockcount, help} and {help} leave {help}. A
    // name without a colon gets an empty list, which allows it nothing. Giving any list also turns
    // on the denial of unlisted users, unless -rpcwhitelistdefault=0 says otherwise.
    ASSERT_TRUE(Init({"-norpccookiefile", "-rpcwhitelist=alice:getblockcount,help", "-rpcwhitelist=alice:help", "-rpcwhitelist=bob"}));
    EXPECT_EQ(g_rpc_method_whitelists["alice"], (std::set<std::string>{"help"}));
    EXPECT_TRUE(g_rpc_method_whitelists.at("bob").empty());
    EXPECT_TRUE(g_rpc_deny_unlisted_users);
    ASSERT_TRUE(Init({"-norpccookiefile", "-rpcwhitelist=bob", "-rpcwhitelistdefault=0"}));
    EXPECT_FALSE(g_rpc_deny_unlisted_users);
    // The comma and the space both separate, so the text between them becomes an empty method name
    // in the set.
    ASSERT_TRUE(Init({"-norpccookiefile", "-rpcwhitelist=alice:getblockcount, help"}));
    EXPECT_EQ(g_rpc_method_whitelists["alice"], (std::set<std::string>{"getblockcount", "", "help"}));
    ASSERT_TRUE(Init({"-norpccookiefile", "-rpcwhitelistdefault=1"}));
    EXPECT_TRUE(g_rpc_deny_unlisted_users);
    EXPECT_TRUE(g_rpc_method_whitelists.empty());
}

} // namespace
