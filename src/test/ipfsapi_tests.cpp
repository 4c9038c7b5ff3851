/*
 * Runs the daemon client against scripted responders on loopback and compares the bytes sent and
 * the results returned with exact expected values. A test starts a responder with a canned reply
 * or a handler, builds an endpoint from its port, makes a call such as IPFSVersion, and then
 * checks the result's ok, reached, http_status, body and error along with the recorded request
 * heads. Address parsing and the process-wide endpoint holder are tested without a connection. The
 * descriptor helper reads /proc, which ties the inheritance test to Linux.
 */
#include <ipfsapi.h>

#include <test/util/scripted_http_responder.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

IPFSApiEndpoint LoopbackEndpoint(uint16_t port, int32_t timeout_ms = 5000)
{
    return IPFSApiEndpoint{.host = "127.0.0.1", .port = port, .timeout_ms = timeout_ms};
}

// Heads are compared as whole strings, so the header names, their order and the closing blank line
// are all part of the expectation.
std::string HeadFor(const std::string& target, uint16_t port)
{
    return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

/** The request target of a recorded head: between "POST " and the next space. */
std::string TargetOf(const std::string& head)
{
    // In "POST /x HTTP/1.1" the first space is at 4, so start is 5; the next space is at 7, which
    // leaves the two characters "/x".
    const size_t start{head.find(' ') + 1};
    return head.substr(start, head.find(' ', start) - start);
}

/** A loopback port with nothing listening on it. */
uint16_t ClosedPort()
{
    const int fd{socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length{sizeof(address)};
    // sin_port is still 0 here, so the kernel picks a free port and getsockname reads it back.
    // listen is not called, so a connection to that number is refused instead of being accepted.
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

/** The socket inodes this process holds, read from /proc/self/fd. */
std::set<std::string> OpenSocketInodes(pid_t pid)
{
    // Links read like socket:[12345]. The inode names the socket itself, so a copy inherited by
    // another process shows the same text even under a different descriptor number.
    std::set<std::string> inodes;
    std::error_code ec;
    // With an error code passed in, a directory that cannot be opened gives an empty loop instead
    // of an exception.
    for (const auto& entry : std::filesystem::directory_iterator{"/proc/" + std::to_string(pid) + "/fd", ec}) {
        std::error_code link_error;
        const std::string target{std::filesystem::read_symlink(entry.path(), link_error).native()};
        if (!link_error && target.starts_with("socket:")) inodes.insert(target);
    }
    return inodes;
}

TEST(IPFSApiAddress, ReadsOnlyHostColonPortAndAnIPv6HostInBrackets)
{
    struct Case {
        std::string text;
        std::optional<std::pair<std::string, uint16_t>> expected;
    };
    // A port has to be plain decimal digits from 1 to 65535. Cut to 16 bits, 70000 would become
    // 4464 and 4294967296 would become 0, so the range must be checked before narrowing. Brackets
    // are stripped from an IPv6 host and refused around an IPv4 one.
    const std::vector<Case> cases{
        {"127.0.0.1:5001", std::pair{"127.0.0.1", 5001}},
        {"ipfs-node.local:1", std::pair{"ipfs-node.local", 1}},
        {"h:65535", std::pair{"h", 65535}},
        {"[::1]:5001", std::pair{"::1", 5001}},
        {"[2001:db8::5]:8080", std::pair{"2001:db8::5", 8080}},
        // No port: once the default 5001, which may be another program's.
        {"node1", std::nullopt},
        {"10.0.0.5:", std::nullopt},
        {"[::1]", std::nullopt},
        {"[::1]:", std::nullopt},
        // Ports no daemon owns, or whose low 16 bits would reach another service.
        {"h:0", std::nullopt},
        {"127.0.0.1:70000", std::nullopt},
        {"h:4294967296", std::nullopt},
        {"h: 80", std::nullopt},
        {"h:80x", std::nullopt},
        {"h:+80", std::nullopt},
        {"h:-1", std::nullopt},
        // A scheme, a path or an address the client would mis-split.
        {"http://127.0.0.1:5001", std::nullopt},
        {"127.0.0.1:5001/api/v0", std::nullopt},
        {"::1", std::nullopt},
        {"::1:5001", std::nullopt},
        {"[127.0.0.1]:5001", std::nullopt},
        {"[::1]5001", std::nullopt},
        {":5001", std::nullopt},
        {" 127.0.0.1:5001", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto address{ParseIPFSApiAddress(c.text)};
        ASSERT_EQ(address.has_value(), c.expected.has_value());
        if (!address) continue;
        EXPECT_EQ(address->host, c.expected->first);
        EXPECT_EQ(address->port, c.expected->second);
    }
}

TEST(IPFSApiEndpointHolder, IsEmptyUntilSetAndKeepsTheRecord)
{
    // Holds only while no earlier code in this process has set the endpoint: the holder is global
    // and nothing here resets it.
    EXPECT_EQ(GetIPFSApiEndpoint(), nullptr);
    SetIPFSApiEndpoint("127.0.0.1", 5001, 8000);
    const IPFSApiEndpoint* endpoint{GetIPFSApiEndpoint()};
    ASSERT_NE(endpoint, nullptr);
    EXPECT_EQ(endpoint->host, "127.0.0.1");
    EXPECT_EQ(endpoint->port, 5001);
    EXPECT_EQ(endpoint->timeout_ms, 8000);
    EXPECT_EQ(GetIPFSApiEndpoint(), endpoint);
}

TEST(IPFSApiPost, SendsExactlyOneBarePostPerCallForEachApiCall)
{
    ScriptedHttpResponder responder{ScriptedHttpResponder::Reply("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}")};
    const IPFSApiEndpoint endpoint{LoopbackEndpoint(responder.Port())};
    const std::string cid{"QmYwAPJzv5CZsnA625s3Xf2nemtYgPpHdWEz79ojWnPbdG"};
    // The calls run one after another while this list is built, before any check. The length
    // passed to IPFSCat is 2^64 - 1, the largest uint64_t; a detour through a signed type would
    // print it as -1.
    const std::vector<std::pair<IPFSApiResult, std::string>> calls{
        {IPFSPinAdd(endpoint, cid), "/api/v0/pin/add?arg=" + cid},
        {IPFSPinRm(endpoint, cid), "/api/v0/pin/rm?arg=" + cid},
        {IPFSBlockStat(endpoint, cid), "/api/v0/block/stat?arg=" + cid},
        {IPFSFindProviders(endpoint, cid, 20), "/api/v0/routing/findprovs?arg=" + cid + "&num-providers=20"},
        {IPFSPinLs(endpoint, "recursive"), "/api/v0/pin/ls?type=recursive"},
        {IPFSVersion(endpoint), "/api/v0/version"},
        {IPFSCat(endpoint, cid, 18446744073709551615ULL), "/api/v0/cat?arg=" + cid + "&length=18446744073709551615"},
    };
    // A multiset keeps duplicates, so a request sent twice makes the two sides differ, while the
    // order of arrival plays no part.
    std::multiset<std::string> expected_heads;
    for (const auto& [result, target] : calls) {
        EXPECT_TRUE(result.ok) << target << ": " << result.error;
        EXPECT_EQ(result.body, "{}");
        expected_heads.insert(HeadFor(target, responder.Port()));
    }
    // One recorded head per accepted connection: a new connection for every call.
    const auto heads{responder.Requests()};
    EXPECT_EQ(std::multiset<std::string>(heads.begin(), heads.end()), expected_heads);
}

TEST(IPFSApiPost, PercentEncodesArgumentsSoNoneCanSplitTheRequest)
{
    ScriptedHttpResponder responder{ScriptedHttpResponder::Reply("HTTP/1.1 200 OK\r\n\r\n")};
    const IPFSApiEndpoint endpoint{LoopbackEndpoint(responder.Port())};
    // Letters, digits and - . _ ~ stay as they are; the other bytes listed become % and two
    // upper-case hex digits. A raw space would end the request target, CR LF the request line, and
    // & the argument. The byte 0xff is negative where char is signed and must still give %FF.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"a b", "a%20b"},
        {"x\r\nHost: y", "x%0D%0AHost%3A%20y"},
        {"q&r#s", "q%26r%23s"},
        {"50%", "50%25"},
        {"\xff\x7f", "%FF%7F"},
        {"QmYwAPJzv5CZsnA625s3Xf2nemtYgPpHdWEz79ojWnPbdG", "QmYwAPJzv5CZsnA625s3Xf2nemtYgPpHdWEz79ojWnPbdG"},
        {"bafkreicysg23kiwv34eg2d7qweipxwosdo2py4ldv42nbauguluen5v6am", "bafkreicysg23kiwv34eg2d7qweipxwosdo2py4ldv42nbauguluen5v6am"},
        {"f01551220abcdef", "f01551220abcdef"},
        {"A-Z.a_z~09", "A-Z.a_z~09"},
    };
    for (const auto& [arg, encoded] : cases) {
        SCOPED_TRACE(arg);
        EXPECT_TRUE(IPFSPinAdd(endpoint, arg).ok);
        const auto heads{responder.Requests()};
        ASSERT_FALSE(heads.empty());
        EXPECT_EQ(heads.back(), HeadFor("/api/v0/pin/add?arg=" + encoded, responder.Port()));
    }
    EXPECT_TRUE(IPFSPinLs(endpoint, "recursive").ok);
    EXPECT_EQ(TargetOf(responder.Requests().back()), "/api/v0/pin/ls?type=recursive");
    EXPECT_TRUE(IPFSFindProviders(endpoint, "a b", -3).ok);
    EXPECT_EQ(TargetOf(responder.Requests().back()), "/api/v0/routing/findprovs?arg=a%20b&num-providers=-3");
}

TEST(IPFSApiPost, ParsesStatusHeadersAndBodiesAsTheDaemonSendsThem)
{
    // error is empty exactly in the rows where ok is true. http_status stays 0 until a code has
    // been parsed, so the row with unended headers already has 200.
    struct Case {
        std::string name;
        std::string reply;
        bool ok;
        int32_t status;
        std::string body;
        std::string error;
    };
    // The head of that reply is 19 bytes, which makes the whole reply 300000. The cap of 262144
    // bytes counts the head as well, leaving 262144 - 19 = 262125 bytes of body, and the cut reply
    // still counts as ok.
    const std::string big_body(300000 - 19, 'x');
    // Chunk sizes are hex: 1a is 26 letters, and the extension after the semicolon is ignored. A
    // chunk cut short is dropped whole: 3 of 5 announced bytes arrived, so the body ends at "ab".
    // A Content-Length can only shorten the body: 3 cuts "abcdef" to "abc", while 100 leaves
    // "short" as it is.
    const std::vector<Case> cases{
        {"not found", "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\nnope", false, 404, "nope", "http-404"},
        {"no content", "HTTP/1.1 204 No Content\r\n\r\n", true, 204, "", ""},
        {"chunked wins over a length", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", true, 200, "abcde", ""},
        {"length without its space is no length", "HTTP/1.1 200 OK\r\nContent-length:12\r\n\r\nhello world, and more", true, 200, "hello world, and more", ""},
        {"length in capitals", "HTTP/1.1 200 OK\r\nCONTENT-LENGTH: 3\r\n\r\nabcdef", true, 200, "abc", ""},
        {"length above what arrived", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort", true, 200, "short", ""},
        {"cut last chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n5\r\nabc", true, 200, "ab", ""},
        {"chunk extension", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1a;x=y\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\n\r\n", true, 200, "abcdefghijklmnopqrstuvwxyz", ""},
        {"hex size with prefix", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n 0x3\r\nabc\r\n0\r\n\r\n", true, 200, "abc", ""},
        {"reply over the cap", "HTTP/1.1 200 OK\r\n\r\n" + big_body, true, 200, big_body.substr(0, 262144 - 19), ""},
        {"no line end", "HTTP/1.1 200 OK", false, 0, "", "malformed-response"},
        {"no space", "HTTP/1.1\r\n\r\n", false, 0, "", "malformed-status-line"},
        {"letters for a code", "HTTP/1.1 OK!\r\n\r\n", false, 0, "", "malformed-status-code"},
        {"headers not ended", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n", false, 200, "", "headers-not-terminated"},
        {"server error keeps its body", "HTTP/1.1 500 Internal Server Error\r\n\r\n{\"Message\":\"x\"}", false, 500, "{\"Message\":\"x\"}", "http-500"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedHttpResponder responder{ScriptedHttpResponder::Reply(c.reply)};
        const IPFSApiResult result{IPFSVersion(LoopbackEndpoint(responder.Port()))};
        EXPECT_EQ(result.ok, c.ok);
        EXPECT_TRUE(result.reached);
        EXPECT_EQ(result.http_status, c.status);
        EXPECT_EQ(result.body, c.body);
        EXPECT_EQ(result.error, c.error);
    }
}

TEST(IPFSApiPost, BoundsEveryWaitAndReportsWhereTheCallStopped)
{
    using namespace std::chrono;
    {
        ScriptedHttpResponder silent{[](ScriptedHttpResponder::Connection& connection) {
            connection.ReadRequest();
            connection.WaitForClientClose();
        }};
        const auto start{steady_clock::now()};
        const IPFSApiResult result{IPFSVersion(LoopbackEndpoint(silent.Port(), 300))};
        const auto waited{steady_clock::now() - start};
        EXPECT_EQ(result.error, "read-timeout");
        EXPECT_TRUE(result.reached);
        EXPECT_FALSE(result.ok);
        // The lower bound shows that the call waited for its 300 ms, with some room for timer
        // rounding; the upper one is loose so that a busy machine passes.
        EXPECT_GE(waited, milliseconds{250});
        EXPECT_LT(waited, seconds{10});
    }
    {
        // Three of the ten announced bytes arrive before the silence. A timeout after data has
        // come ends the read without an error, and what arrived is returned.
        ScriptedHttpResponder partial{ScriptedHttpResponder::ReplyThenSilence("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc")};
        const IPFSApiResult result{IPFSVersion(LoopbackEndpoint(partial.Port(), 300))};
        EXPECT_TRUE(result.ok) << result.error;
        EXPECT_EQ(result.body, "abc");
    }
    {
        ScriptedHttpResponder closer{[](ScriptedHttpResponder::Connection& connection) {
            connection.ReadRequest();
            connection.Close();
        }};
        const IPFSApiResult result{IPFSVersion(LoopbackEndpoint(closer.Port(), 300))};
        EXPECT_EQ(result.error, "empty-response");
        EXPECT_TRUE(result.reached);
    }
    {
        // Nothing listens on this port, so the connection is refused; the client reports that as
        // "connect-timeout" too, and reached stays false.
        const IPFSApiResult result{IPFSVersion(LoopbackEndpoint(ClosedPort(), 300))};
        EXPECT_EQ(result.error, "connect-timeout");
        EXPECT_FALSE(result.reached);
    }
    {
        // The .invalid top-level domain is reserved and does not resolve. The number after the
        // prefix depends on the resolver, so the check is just that it is not 0, the code for
        // success.
        const IPFSApiResult result{IPFSVersion(IPFSApiEndpoint{.host = "nosuchhost.invalid", .port = 5001, .timeout_ms = 300})};
        EXPECT_TRUE(result.error.starts_with("dns-failed: error ")) << result.error;
        EXPECT_NE(result.error, "dns-failed: error 0");
        EXPECT_FALSE(result.reached);
    }
}

TEST(IPFSApiPost, WorksWithHighDescriptorsAndSurvivesAPeerThatResetsMidRequest)
{
    ScriptedHttpResponder responder{ScriptedHttpResponder::Reply("HTTP/1.1 200 OK\r\n\r\nfine")};
    std::vector<int> extra;
    // The kernel hands out the lowest free descriptor, so with 1100 more open the client's socket
    // gets a number above 1023. A wait built on select() cannot hold such a number with the usual
    // FD_SETSIZE of 1024.
    for (int i = 0; i < 1100; ++i) {
        const int fd{open("/dev/null", O_RDONLY | O_CLOEXEC)};
        ASSERT_GE(fd, 0) << "raise the open-file limit to run this test";
        extra.push_back(fd);
    }
    const IPFSApiResult high{IPFSVersion(LoopbackEndpoint(responder.Port()))};
    for (const int fd : extra) close(fd);
    EXPECT_TRUE(high.ok) << high.error;
    EXPECT_EQ(high.body, "fine");

    // With the default action restored, a write to a reset connection would end the process. The
    // request is far larger than the socket buffers, so the reset comes while it is being sent.
    ScriptedHttpResponder resetter{[](ScriptedHttpResponder::Connection& connection) {
        connection.Discard(4096);
        connection.Reset();
    }};
    const auto previous{std::signal(SIGPIPE, SIG_DFL)};
    const IPFSApiResult reset{IPFSPinAdd(LoopbackEndpoint(resetter.Port()), std::string(32 << 20, 'a'))};
    std::signal(SIGPIPE, previous);
    EXPECT_FALSE(reset.ok);
    EXPECT_EQ(reset.error, "send-failed");
    // Unlike the peer that reads the request and then closes, this one cuts the connection before
    // the request is fully sent, so reached stays false.
    EXPECT_FALSE(reset.reached);
}

TEST(IPFSApiPost, ItsSocketIsNotInheritedByChildren)
{
    std::atomic<bool> connected{false};
    ScriptedHttpResponder silent{[&](ScriptedHttpResponder::Connection& connection) {
        connection.ReadRequest();
        connected = true;
        connection.WaitForClientClose();
    }};
    const std::set<std::string> before{OpenSocketInodes(getpid())};
    // The 1000 ms timeout has to outlast the spawn below: once the call returns, its socket is
    // closed and there is nothing left to inherit.
    std::thread caller{[&] { IPFSVersion(LoopbackEndpoint(silent.Port(), 1000)); }};
    while (!connected) std::this_thread::sleep_for(std::chrono::milliseconds{5});
    std::set<std::string> during{OpenSocketInodes(getpid())};
    // What remains are the sockets opened for this call: the client's end and, since the handler
    // runs in this process, the accepted end. Neither may show up in the child.
    for (const auto& inode : before) during.erase(inode);
    ASSERT_FALSE(during.empty());

    // A child that lingers while the parent inspects its descriptors.
    pid_t child{0};
    const char* argv[]{"sleep", "2", nullptr};
    ASSERT_EQ(posix_spawnp(&child, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    std::set<std::string> inherited;
    for (int i = 0; i < 100 && inherited.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds{10});
        // Close-on-exec descriptors vanish at exec, so the child is inspected once its exe link
        // names sleep; before that it could still hold copies of the parent's sockets.
        if (std::filesystem::exists("/proc/" + std::to_string(child) + "/exe") &&
            std::filesystem::read_symlink("/proc/" + std::to_string(child) + "/exe").filename() == "sleep") {
            inherited = OpenSocketInodes(child);
            break;
        }
    }
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    caller.join();
    for (const auto& inode : during) EXPECT_EQ(inherited.count(inode), 0U) << inode;
}

TEST(IPFSApiPost, SixteenThreadsEachGetTheirOwnAnswer)
{
    // Sends the request target back as the body, so an answer that reaches the wrong thread shows
    // up as a wrong cid number.
    ScriptedHttpResponder echo{[](ScriptedHttpResponder::Connection& connection) {
        const std::string target{TargetOf(connection.ReadRequest())};
        connection.Send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(target.size()) + "\r\n\r\n" + target);
    }};
    const IPFSApiEndpoint endpoint{LoopbackEndpoint(echo.Port())};
    // Sized before the threads start, so each writes its own element and the vector does not grow
    // under them. The lambda copies i, because the loop goes on changing it; the results are read
    // after the joins.
    std::vector<IPFSApiResult> results(16);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < results.size(); ++i) {
        threads.emplace_back([&, i] { results[i] = IPFSPinAdd(endpoint, "cid" + std::to_string(i)); });
    }
    for (auto& thread : threads) thread.join();
    for (size_t i = 0; i < results.size(); ++i) {
        EXPECT_TRUE(results[i].ok) << results[i].error;
        EXPECT_EQ(results[i].body, "/api/v0/pin/add?arg=cid" + std::to_string(i));
    }
}

} // namespace
