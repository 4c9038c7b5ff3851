/*
 * Drives the PCP and NAT-PMP port-mapping clients against gateways whose replies the tests script,
 * and checks results, log lines and raw request bytes. A script receives a request and returns the
 * datagrams to send back; some tests take a valid reply and spoil one field of it. Log counts need
 * a LogCapture that exists before the exchange, and the debug lines counted here also need the net
 * category on. The later tests run the clients inside network namespaces, first against a scripted
 * gateway and then against a miniupnpd daemon, and skip when the host can't provide these.
 */
#include <common/pcp.h>

#include <logging.h>
#include <netbase.h>
#include <test/util/log_capture.h>
#include <test/util/netns.h>
#include <test/util/scripted_pcp_gateway.h>
#include <util/fs.h>
#include <util/sock.h>
#include <util/threadinterrupt.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <variant>

namespace {

// Both tables are indexed by the result code, and the same number can mean different things: code
// 3 is NETWORK_FAILURE in NAT-PMP but MALFORMED_REQUEST in PCP. The loops compare the listed
// codes, and the single checks fix the first code past each table and the largest value of each
// code type, 65535 for 16 bits and 255 for 8.
TEST(PortMappingResultText, NamesListedCodesAndMarksOthersUnknown)
{
    const char* const natpmp_names[] = {"SUCCESS", "UNSUPP_VERSION", "NOT_AUTHORIZED", "NETWORK_FAILURE", "NO_RESOURCES",
                                        "UNSUPP_OPCODE"};
    for (uint16_t code = 0; code < 6; ++code) {
        EXPECT_EQ(NATPMPResultText(code), std::string{natpmp_names[code]} + " (code " + std::to_string(code) + ")");
    }
    const char* const pcp_names[] = {"SUCCESS", "UNSUPP_VERSION", "NOT_AUTHORIZED", "MALFORMED_REQUEST", "UNSUPP_OPCODE",
                                     "UNSUPP_OPTION", "MALFORMED_OPTION", "NETWORK_FAILURE", "NO_RESOURCES",
                                     "UNSUPP_PROTOCOL", "USER_EX_QUOTA", "CANNOT_PROVIDE_EXTERNAL", "ADDRESS_MISMATCH",
                                     "EXCESSIVE_REMOTE_PEER"};
    for (uint8_t code = 0; code < 14; ++code) {
        EXPECT_EQ(PCPResultText(code), std::string{pcp_names[code]} + " (code " + std::to_string(code) + ")");
    }
    // A name added to either table fails here until the expected array and its loop bound are
    // extended too.
    EXPECT_EQ(NATPMP_RESULT_NAMES.size(), 6u);
    EXPECT_EQ(PCP_RESULT_NAMES.size(), 14u);

    EXPECT_EQ(NATPMPResultText(2), "NOT_AUTHORIZED (code 2)");
    EXPECT_EQ(PCPResultText(2), "NOT_AUTHORIZED (code 2)");
    EXPECT_EQ(NATPMPResultText(6), "(unknown) (code 6)");
    EXPECT_EQ(PCPResultText(14), "(unknown) (code 14)");
    EXPECT_EQ(NATPMPResultText(65'535), "(unknown) (code 65535)");
    EXPECT_EQ(PCPResultText(255), "(unknown) (code 255)");
}

using namespace std::chrono_literals;

// 41618 is 0xa292, so a port in a request shows up as the bytes a2 92. The two bytes differ, which
// makes a wrong byte order visible.
constexpr uint16_t PORT{41618};
const PCPMappingNonce NONCE{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};

CNetAddr Addr(const std::string& text)
{
    // value() throws if the text yields no address, so a mistyped literal can't slip on as an
    // empty address.
    CNetAddr addr{LookupHost(text, false).value()};
    return addr;
}

// An empty list means no datagram goes back, so the client runs into its timeout.
std::vector<GatewayBytes> Silent(const GatewayBytes&, size_t) { return {}; }

/** Answers every MAP request with the result and a grant of 2400 s for 203.0.113.5. */
ScriptedPCPGateway::Script PCPAnswers(uint8_t result)
{
    // The result is captured by value because the script runs after PCPAnswers has returned. The
    // nonce is taken from the request, so the reply matches whichever one the client sent.
    return [result](const GatewayBytes& request, size_t) { return std::vector<GatewayBytes>{PCPMapReply(request, result, 2400, "203.0.113.5", PORT)}; };
}

/** Answers opcode 0 with 203.0.113.7 and every mapping with the result, for 1200 s. */
ScriptedPCPGateway::Script NATPMPAnswers(uint16_t mapping_result, uint16_t external_result = 0)
{
    return [=](const GatewayBytes& request, size_t) {
        // An external-address request is 2 bytes long and a mapping request 12, so the size tells
        // which of the two results to send. This lets a test refuse one exchange and grant the
        // other.
        return std::vector<GatewayBytes>{NATPMPReply(request, request.size() == 2 ? external_result : mapping_result, "203.0.113.7", 1200, PORT)};
    };
}

// Requests PORT for 2400 s with an unspecified bind address, which leaves the choice of source
// address to routing. With the defaults a silent gateway costs about 3 × 1000 ms, so tests that
// expect no usable reply pass fewer and shorter tries.
std::variant<MappingResult, MappingError> RequestPCP(const ScriptedPCPGateway& gateway, CThreadInterrupt& interrupt, int tries = 3,
                                                     std::chrono::milliseconds per_try = 1000ms)
{
    return PCPRequestPortMap(NONCE, gateway.address(), Addr("0.0.0.0"), PORT, 2400, interrupt, tries, per_try);
}

TEST(PCPAddress, EncodesIPv4MappedAndIPv6AndRefusesOtherNetworks)
{
    std::array<uint8_t, 16> wire{};
    ASSERT_TRUE(PCPEncodeAddress(Addr("10.201.0.2"), wire));
    EXPECT_EQ(wire, PCPAddressField("10.201.0.2"));
    // Checks the mapped prefix directly, without relying on the PCPAddressField helper.
    EXPECT_EQ(wire[10], 0xff);
    ASSERT_TRUE(PCPEncodeAddress(Addr("2001:db8::5"), wire));
    EXPECT_EQ(wire, PCPAddressField("2001:db8::5"));

    // An onion address has no form that fits the IPv4 or IPv6 field, so encoding must report
    // failure.
    CNetAddr onion;
    ASSERT_TRUE(onion.SetSpecial("pg6mmjiyjmcrsslvykfwnntlaru7p5svn6y2ymmju6nubxndf4pscryd.onion"));
    EXPECT_FALSE(PCPEncodeAddress(onion, wire));
}

// The constructor takes the internal address before the external one, while the text prints
// external first. The distinct addresses would expose a swap. Version 2 prints as pcp and version
// 0 as natpmp.
TEST(MappingResultText, NamesProtocolExternalInternalAndLifetime)
{
    const MappingResult pcp{2, CService{Addr("192.168.1.10"), 1618}, CService{Addr("203.0.113.5"), 1618}, 2400};
    EXPECT_EQ(pcp.ToString(), "pcp:203.0.113.5:1618 -> 192.168.1.10:1618 (for 2400s)");
    const MappingResult natpmp{0, CService{Addr("192.168.1.10"), 1618}, CService{Addr("2001:db8::1"), 80}, 30};
    EXPECT_EQ(natpmp.ToString(), "natpmp:[2001:db8::1]:80 -> 192.168.1.10:1618 (for 30s)");
}

// NAT-PMP needs two exchanges because the mapping reply carries a port but no address. The address
// comes from the first answer, and the port and lifetime from the second.
TEST(NATPMPRequest, SendsExternalAddressThenMappingRequestAndReportsGrant)
{
    ScriptedPCPGateway gateway{NATPMPAnswers(0)};
    CThreadInterrupt interrupt;
    const auto res{NATPMPRequestPortMap(gateway.address(), PORT, 2400, interrupt)};
    const auto requests{gateway.requests()};
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0], (GatewayBytes{0x00, 0x00}));
    // Version 0, opcode 2 (map TCP), two reserved bytes, internal port, suggested external port,
    // then the lifetime as four bytes: 0x0960 is 2400.
    EXPECT_EQ(requests[1], (GatewayBytes{0x00, 0x02, 0x00, 0x00, 0xa2, 0x92, 0xa2, 0x92, 0x00, 0x00, 0x09, 0x60}));
    ASSERT_TRUE(std::holds_alternative<MappingResult>(res));
    const auto& mapping{std::get<MappingResult>(res)};
    EXPECT_EQ(mapping.version, 0);
    EXPECT_EQ(mapping.external.ToStringAddrPort(), "203.0.113.7:41618");
    EXPECT_EQ(mapping.internal.GetPort(), PORT);
    // The scripted gateway is reached over loopback here, so the local end of the socket is a
    // loopback address as well.
    EXPECT_TRUE(mapping.internal.IsLocal());
    // The lifetime is what the gateway granted, 1200 s, not the 2400 s that were requested.
    EXPECT_EQ(mapping.lifetime, 1200u);
}

// A gateway that speaks just NAT-PMP answers a PCP request in its own format. The client must turn
// that into its own error at once: one request, no further tries and no warning.
TEST(PCPRequest, NATPMPOnlyGatewayGivesUnsupportedVersionWithoutWarning)
{
    LogCapture log;
    ScriptedPCPGateway gateway{[](const GatewayBytes&, size_t) { return std::vector<GatewayBytes>{NATPMP_UNSUPPORTED_VERSION_REPLY}; }};
    CThreadInterrupt interrupt;
    const auto res{RequestPCP(gateway, interrupt)};
    ASSERT_TRUE(std::holds_alternative<MappingError>(res));
    EXPECT_EQ(std::get<MappingError>(res), MappingError::UNSUPP_VERSION);
    EXPECT_EQ(log.Count("[warning]"), 0u);
    EXPECT_EQ(gateway.requests().size(), 1u);
}

TEST(PCPRequest, SkipsForeignNonceAndTakesTheMatchingReplyOfTheSameTry)
{
    LogCapture log;
    ScriptedPCPGateway gateway{[](const GatewayBytes& request, size_t) {
        GatewayBytes foreign{PCPMapReply(request, 0, 2400, "203.0.113.5", PORT)};
        // Byte 24 is the first byte of the nonce in a MAP reply. Flipping it makes the reply look
        // like the answer to someone else's request.
        foreign[24] ^= 0xff;
        return std::vector<GatewayBytes>{foreign, PCPMapReply(request, 0, 2400, "203.0.113.5", PORT)};
    }};
    CThreadInterrupt interrupt;
    const auto res{RequestPCP(gateway, interrupt)};
    EXPECT_EQ(log.Count("[warning] pcp: Mapping nonce mismatch\n"), 1u);
    ASSERT_TRUE(std::holds_alternative<MappingResult>(res));
    // One request proves that the client kept reading within the same try. Had it given up on the
    // foreign reply, it would have needed a second request.
    EXPECT_EQ(gateway.requests().size(), 1u);
    EXPECT_EQ(std::get<MappingResult>(res).version, 2);
}

// Each case breaks one property of an otherwise valid reply. No usable reply then follows, so the
// call ends with NETWORK_ERROR, and the warning tells which check rejected the datagram.
TEST(PCPRequest, RejectsMalformedRepliesWithTheirWarnings)
{
    struct Case {
        const char* name;
        std::function<void(GatewayBytes&)> spoil;
        const char* warning;
    };
    // Byte 0 is the version, byte 1 the opcode with its top bit set in responses, byte 36 the
    // protocol, and byte 41 the low byte of the internal port, so flipping its last bit turns
    // 41618 into 41619. The reply cut to 8 bytes still starts with version 2, so it isn't taken
    // for a NAT-PMP answer and fails on its size.
    const Case cases[]{
        {"protocol 17", [](GatewayBytes& r) { r[36] = 17; }, "pcp: Response protocol or port doesn't match request\n"},
        {"other internal port", [](GatewayBytes& r) { r[41] ^= 1; }, "pcp: Response protocol or port doesn't match request\n"},
        {"20 bytes", [](GatewayBytes& r) { r.resize(20); }, "pcp: Response too small\n"},
        {"8 bytes, not NAT-PMP's answer", [](GatewayBytes& r) { r.resize(8); }, "pcp: Response too small\n"},
        {"opcode of a request", [](GatewayBytes& r) { r[1] = 0x01; }, "pcp: Response to wrong command\n"},
        {"version 1", [](GatewayBytes& r) { r[0] = 1; }, "pcp: Response to wrong command\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        ScriptedPCPGateway gateway{[&](const GatewayBytes& request, size_t) {
            GatewayBytes reply{PCPMapReply(request, 0, 2400, "203.0.113.5", PORT)};
            c.spoil(reply);
            return std::vector<GatewayBytes>{reply};
        }};
        CThreadInterrupt interrupt;
        // One try of 300 ms keeps the count of warnings at one, as a second try would fetch a
        // second spoiled reply.
        const auto res{RequestPCP(gateway, interrupt, 1, 300ms)};
        ASSERT_TRUE(std::holds_alternative<MappingError>(res));
        EXPECT_EQ(std::get<MappingError>(res), MappingError::NETWORK_ERROR);
        EXPECT_EQ(log.Count(std::string{"[warning] "} + c.warning), 1u);
    }
}

TEST(NATPMPRequest, RejectsMalformedRepliesWithTheirWarnings)
{
    struct Case {
        const char* name;
        size_t spoiled_request_size; // 2: the external-address exchange, 12: the mapping
        std::function<void(GatewayBytes&)> spoil;
        const char* warning;
    };
    // A valid external-address answer has 12 bytes and a mapping answer 16, so 11 and 15 are each
    // one byte short. Opcode 0x82 is the response to a mapping request, where 0x80 is due. Byte 9
    // is the low byte of the internal port.
    const Case cases[]{
        {"external answer of 11 bytes", 2, [](GatewayBytes& r) { r.resize(11); }, "natpmp: Response too small\n"},
        {"external answer to the mapping opcode", 2, [](GatewayBytes& r) { r[1] = 0x82; }, "natpmp: Response to wrong command\n"},
        {"mapping answer of 15 bytes", 12, [](GatewayBytes& r) { r.resize(15); }, "natpmp: Response too small\n"},
        {"mapping answer of version 2", 12, [](GatewayBytes& r) { r[0] = 2; }, "natpmp: Response to wrong command\n"},
        {"mapping answer for another port", 12, [](GatewayBytes& r) { r[9] ^= 1; }, "natpmp: Response port doesn't match request\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        ScriptedPCPGateway gateway{[&](const GatewayBytes& request, size_t) {
            GatewayBytes reply{NATPMPReply(request, 0, "203.0.113.7", 1200, PORT)};
            // The other exchange stays valid, so in the mapping cases the client gets past the
            // external address and reaches the reply under test.
            if (request.size() == c.spoiled_request_size) c.spoil(reply);
            return std::vector<GatewayBytes>{reply};
        }};
        CThreadInterrupt interrupt;
        const auto res{NATPMPRequestPortMap(gateway.address(), PORT, 2400, interrupt, 1, 300ms)};
        ASSERT_TRUE(std::holds_alternative<MappingError>(res));
        EXPECT_EQ(std::get<MappingError>(res), MappingError::NETWORK_ERROR);
        EXPECT_EQ(log.Count(std::string{"[warning] "} + c.warning), 1u);
        // Without an external address the client must not go on to ask for a mapping, so a spoiled
        // first answer leaves one request.
        EXPECT_EQ(gateway.requests().size(), c.spoiled_request_size == 2 ? 1u : 2u);
    }
}

// The reply has a single 16-byte address field for both families, so a mapped address must be
// turned back into IPv4 or it would print and compare as IPv6. The granted port 1618 and the 600 s
// also differ from the requested values, which shows that the result comes from the reply.
TEST(PCPRequest, DecodesIPv4MappedExternalAsIPv4AndIPv6WithoutScope)
{
    for (const std::string external : {"203.0.113.5", "2001:db8::5"}) {
        SCOPED_TRACE(external);
        ScriptedPCPGateway gateway{[&](const GatewayBytes& request, size_t) { return std::vector<GatewayBytes>{PCPMapReply(request, 0, 600, external, 1618)}; }};
        CThreadInterrupt interrupt;
        const auto res{RequestPCP(gateway, interrupt)};
        ASSERT_TRUE(std::holds_alternative<MappingResult>(res));
        const auto& mapping{std::get<MappingResult>(res)};
        EXPECT_EQ(mapping.external.IsIPv4(), external.find(':') == std::string::npos);
        EXPECT_EQ(mapping.external.ToStringAddr(), external);
        EXPECT_EQ(mapping.external.m_scope_id, 0u);
        EXPECT_EQ(mapping.external.GetPort(), 1618);
        EXPECT_EQ(mapping.lifetime, 600u);
    }
}

TEST(PCPRequest, SilentGatewayGetsThreeTriesThenNetworkError)
{
    LogCapture log;
    LogCategoryOn net{KXLog::NET};
    ScriptedPCPGateway gateway{Silent};
    CThreadInterrupt interrupt;
    const auto start{std::chrono::steady_clock::now()};
    const auto res{RequestPCP(gateway, interrupt)};
    const auto elapsed{std::chrono::steady_clock::now() - start};
    ASSERT_TRUE(std::holds_alternative<MappingError>(res));
    EXPECT_EQ(std::get<MappingError>(res), MappingError::NETWORK_ERROR);
    // Three tries of 1000 ms make about 3000 ms; the lower bound allows 100 ms for timer rounding,
    // and the upper one leaves room for a slow machine.
    EXPECT_GE(elapsed, 2900ms);
    EXPECT_LT(elapsed, 6s);
    EXPECT_EQ(gateway.requests().size(), 3u);
    EXPECT_EQ(log.Count("[net] pcp: Retrying (1)\n"), 1u);
    EXPECT_EQ(log.Count("[net] pcp: Retrying (2)\n"), 1u);
    // The first try isn't a retry, so three tries give two of these lines. Counting by the shared
    // prefix rules out a "Retrying (3)".
    EXPECT_EQ(log.Count("[net] pcp: Retrying ("), 2u);
    EXPECT_EQ(log.Count("[net] pcp: Timeout\n"), 3u);
    EXPECT_EQ(log.Count("[net] pcp: Giving up after 3 tries\n"), 1u);
}

// Once nothing listens on the port, the kernel reports the ICMP port-unreachable message on the
// connected UDP socket as ECONNREFUSED. That is a receive error and not a timeout, so the call
// ends without waiting or trying again.
TEST(PCPRequest, PortUnreachableEndsTheExchangeAsAReceiveError)
{
    CNetAddr closed;
    {
        // The gateway lives just long enough to supply an address. Its destruction at the end of
        // this block leaves the port closed.
        ScriptedPCPGateway gone{Silent};
        closed = gone.address();
    }
    LogCapture log;
    LogCategoryOn net{KXLog::NET};
    CThreadInterrupt interrupt;
    const auto start{std::chrono::steady_clock::now()};
    const auto res{PCPRequestPortMap(NONCE, closed, Addr("0.0.0.0"), PORT, 2400, interrupt)};
    EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);
    ASSERT_TRUE(std::holds_alternative<MappingError>(res));
    EXPECT_EQ(std::get<MappingError>(res), MappingError::NETWORK_ERROR);
    EXPECT_EQ(log.Count("[net] pcp: Could not receive response: " + NetworkErrorString(ECONNREFUSED)), 1u);
    EXPECT_EQ(log.Count("Retrying"), 0u);
}

TEST(PCPRequest, SetInterruptSendsOnceAndReturnsWithoutWaiting)
{
    ScriptedPCPGateway gateway{Silent};
    CThreadInterrupt interrupt;
    // The interrupt is set before the call, so the first wait returns at once. The request has
    // already gone out by then, as sending comes before waiting.
    interrupt();
    const auto start{std::chrono::steady_clock::now()};
    const auto res{RequestPCP(gateway, interrupt)};
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
    ASSERT_TRUE(std::holds_alternative<MappingError>(res));
    EXPECT_EQ(std::get<MappingError>(res), MappingError::NETWORK_ERROR);
    // The call can return before the gateway has recorded the datagram, so the test waits for it,
    // for at most five seconds.
    const auto deadline{std::chrono::steady_clock::now() + 5s};
    while (gateway.requests().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_EQ(gateway.requests().size(), 1u);
}

// The two protocols number the same failure differently: running out of resources is code 8 in PCP
// and 4 in NAT-PMP, and both must give NO_RESOURCES. The other codes listed here, unnamed ones
// included, become PROTOCOL_ERROR.
TEST(PortMappingFailure, RefusalsGiveTheirErrorsAndWarnings)
{
    struct Case {
        const char* name;
        bool pcp;
        uint16_t code;
        MappingError error;
        const char* warning;
    };
    const Case cases[]{
        {"PCP NO_RESOURCES", true, 8, MappingError::NO_RESOURCES, "[warning] pcp: Mapping failed with result NO_RESOURCES (code 8)\n"},
        {"NAT-PMP NO_RESOURCES", false, 4, MappingError::NO_RESOURCES, "[warning] natpmp: Port mapping failed with result NO_RESOURCES (code 4)\n"},
        {"PCP UNSUPP_OPCODE", true, 4, MappingError::PROTOCOL_ERROR, "[warning] pcp: Mapping failed with result UNSUPP_OPCODE (code 4)\n"},
        {"NAT-PMP NETWORK_FAILURE", false, 3, MappingError::PROTOCOL_ERROR, "[warning] natpmp: Port mapping failed with result NETWORK_FAILURE (code 3)\n"},
        {"PCP unnamed code", true, 99, MappingError::PROTOCOL_ERROR, "[warning] pcp: Mapping failed with result (unknown) (code 99)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        ScriptedPCPGateway gateway{c.pcp ? PCPAnswers(uint8_t(c.code)) : NATPMPAnswers(c.code)};
        CThreadInterrupt interrupt;
        // Twice: these warnings come every time, unlike NOT_AUTHORIZED's.
        for (int i = 0; i < 2; ++i) {
            const auto res{c.pcp ? RequestPCP(gateway, interrupt) : NATPMPRequestPortMap(gateway.address(), PORT, 2400, interrupt)};
            ASSERT_TRUE(std::holds_alternative<MappingError>(res));
            EXPECT_EQ(std::get<MappingError>(res), c.error);
        }
        EXPECT_EQ(log.Count(c.warning), 2u);
    }
}

// The mapping itself would be granted, but the external-address request is refused with code 3.
// The client must stop there, hence the single request.
TEST(PortMappingFailure, NATPMPExternalAddressRefusalIsAProtocolError)
{
    LogCapture log;
    ScriptedPCPGateway gateway{NATPMPAnswers(0, 3)};
    CThreadInterrupt interrupt;
    const auto res{NATPMPRequestPortMap(gateway.address(), PORT, 2400, interrupt)};
    ASSERT_TRUE(std::holds_alternative<MappingError>(res));
    EXPECT_EQ(std::get<MappingError>(res), MappingError::PROTOCOL_ERROR);
    EXPECT_EQ(log.Count("[warning] natpmp: Getting external address failed with result NETWORK_FAILURE (code 3)\n"), 1u);
    EXPECT_EQ(gateway.requests().size(), 1u);
}

TEST(PortMappingFailure, NATPMPToAnIPv6GatewayCreatesNoSocket)
{
    int created{0};
    const auto saved{CreateSock};
    // Socket creation goes through this replaceable function, so counting its calls shows whether
    // the client refused the IPv6 address before opening anything.
    CreateSock = [&](int domain, int type, int protocol) {
        ++created;
        return saved(domain, type, protocol);
    };
    CThreadInterrupt interrupt;
    const auto res{NATPMPRequestPortMap(Addr("2001:db8::1"), PORT, 2400, interrupt)};
    // Restored before the assertions, because a failing ASSERT_ returns from the test and would
    // leave a lambda behind that refers to dead locals.
    CreateSock = saved;
    ASSERT_TRUE(std::holds_alternative<MappingError>(res));
    EXPECT_EQ(std::get<MappingError>(res), MappingError::NETWORK_ERROR);
    EXPECT_EQ(created, 0);
}

// The once-flags live for the process, so each protocol's case runs in a child of its own.
TEST(PortMappingFailureDeathTest, NotAuthorizedWarnsOncePerProcessThenLogsAtDebug)
{
    // In this style the child runs the test binary afresh instead of continuing from a fork, so
    // once-flags set by earlier tests in the parent don't carry over.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const bool pcp : {true, false}) {
        SCOPED_TRACE(pcp ? "pcp" : "natpmp");
        const std::string line{pcp ? "pcp: Mapping failed with result NOT_AUTHORIZED (code 2)\n" : "natpmp: Port mapping failed with result NOT_AUTHORIZED (code 2)\n"};
        // The child can't hand its counts to the parent's assertions, so it prints them to stderr,
        // where EXPECT_EXIT matches them. Of two refusals the first must log a warning and the
        // second a debug line.
        EXPECT_EXIT(
            {
                LogCapture log;
                LogCategoryOn net{KXLog::NET};
                ScriptedPCPGateway gateway{pcp ? PCPAnswers(2) : NATPMPAnswers(2)};
                CThreadInterrupt interrupt;
                bool all_protocol_errors{true};
                for (int i = 0; i < 2; ++i) {
                    const auto res{pcp ? RequestPCP(gateway, interrupt) : NATPMPRequestPortMap(gateway.address(), PORT, 2400, interrupt)};
                    all_protocol_errors &= std::holds_alternative<MappingError>(res) && std::get<MappingError>(res) == MappingError::PROTOCOL_ERROR;
                }
                std::fprintf(stderr, "warnings=%zu debug=%zu protocol_errors=%d\n", log.Count("[warning] " + line), log.Count("[net] " + line),
                             int{all_protocol_errors});
                std::exit(0);
            },
            ::testing::ExitedWithCode(0), "warnings=1 debug=1 protocol_errors=1");
    }
}

/** The three namespaces, or a skip with the reason. */
#define REQUIRE_NETNS()                                                      \
    if (const auto why{NetnsUnavailable()}) GTEST_SKIP() << *why;            \
    TestNetns netns

TEST(PCPRequestInNamespace, MapRequestCarriesTheRoutedSourceAddressAndNonce)
{
    REQUIRE_NETNS();
    ScriptedPCPGateway gateway{PCPAnswers(0), netns.gateway(), "10.201.0.1"};
    const PCPMappingNonce nonce{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0b};
    // Lives outside the lambda so that the result can be checked after the namespace call. It
    // starts as an error, so a call that never happened can't pass for success.
    std::variant<MappingResult, MappingError> res{MappingError::NETWORK_ERROR};
    RunInNetns(netns.node(), [&] {
        CThreadInterrupt interrupt;
        res = PCPRequestPortMap(nonce, Addr("10.201.0.1"), Addr("0.0.0.0"), PORT, 2400, interrupt);
    });
    const auto requests{gateway.requests()};
    ASSERT_EQ(requests.size(), 1u);
    // Version 2, opcode 1 (MAP), two reserved bytes and the lifetime 0x0960, which is 2400. Then
    // come the client address, the 12-byte nonce, protocol 6 (TCP) with three reserved bytes, both
    // ports and the suggested external address: 8 + 16 + 12 + 8 + 16 = 60.
    GatewayBytes expected{0x02, 0x01, 0x00, 0x00, 0x00, 0x00, 0x09, 0x60};
    for (uint8_t b : PCPAddressField("10.201.0.2")) expected.push_back(b);
    expected.insert(expected.end(), nonce.begin(), nonce.end());
    for (uint8_t b : {0x06, 0x00, 0x00, 0x00, 0xa2, 0x92, 0xa2, 0x92}) expected.push_back(b);
    for (uint8_t b : PCPAddressField("0.0.0.0")) expected.push_back(b);
    ASSERT_EQ(expected.size(), 60u);
    EXPECT_EQ(requests[0], expected);
    ASSERT_TRUE(std::holds_alternative<MappingResult>(res));
    EXPECT_EQ(std::get<MappingResult>(res).internal.ToStringAddrPort(), "10.201.0.2:41618");
}

// Starts a miniupnpd for each test in fresh namespaces, with a working directory named after the
// process id so that parallel test processes don't share one.
class MiniupnpdTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (const auto why{NetnsUnavailable()}) GTEST_SKIP() << *why;
        if (const auto why{TestNetns::MiniupnpdUnavailable()}) GTEST_SKIP() << *why;
        m_dir = ::testing::TempDir() + "miniupnpd." + std::to_string(::getpid());
        fs::create_directories(fs::PathFromUtf8String(m_dir));
        m_netns = std::make_unique<TestNetns>();
        m_netns->StartMiniupnpd(m_dir);
    }
    void TearDown() override
    {
        // GoogleTest calls TearDown even after SetUp has skipped, so m_netns can be null and m_dir
        // empty here. The namespaces go before the directory that the daemon was started with.
        m_netns.reset();
        if (!m_dir.empty()) fs::remove_all(fs::PathFromUtf8String(m_dir));
    }

    std::string m_dir;
    std::unique_ptr<TestNetns> m_netns;
};

// A gateway recognises the owner of a mapping by its nonce. The second round repeats the nonce and
// must get the same external port again as a renewal, not a refusal or another port.
TEST_F(MiniupnpdTest, PCPMapsTheLabelAddressAndTheSameNonceRenews)
{
    RunInNetns(m_netns->node(), [&] {
        CThreadInterrupt interrupt;
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round == 0 ? "first request" : "renewal");
            const auto res{PCPRequestPortMap(NONCE, Addr("10.201.0.1"), Addr("0.0.0.0"), PORT, 2400, interrupt)};
            ASSERT_TRUE(std::holds_alternative<MappingResult>(res));
            const auto& mapping{std::get<MappingResult>(res)};
            EXPECT_EQ(mapping.version, 2);
            EXPECT_EQ(mapping.external.ToStringAddr(), TestNetns::EXTERNAL_LABEL);
            EXPECT_EQ(mapping.external.GetPort(), PORT);
            EXPECT_EQ(mapping.internal.ToStringAddrPort(), "10.201.0.2:41618");
            EXPECT_GT(mapping.lifetime, 0u);
            // The gateway may shorten the requested lifetime, so just the range is fixed.
            EXPECT_LE(mapping.lifetime, 2400u);
        }
    });
}

TEST_F(MiniupnpdTest, NATPMPMapsWithTheExternalAddressOfTheFirstAnswer)
{
    RunInNetns(m_netns->node(), [&] {
        CThreadInterrupt interrupt;
        const auto res{NATPMPRequestPortMap(Addr("10.201.0.1"), PORT, 2400, interrupt)};
        ASSERT_TRUE(std::holds_alternative<MappingResult>(res));
        const auto& mapping{std::get<MappingResult>(res)};
        EXPECT_EQ(mapping.version, 0);
        EXPECT_EQ(mapping.external.ToStringAddrPort(), std::string{TestNetns::EXTERNAL_LABEL} + ":41618");
        EXPECT_EQ(mapping.internal.ToStringAddrPort(), "10.201.0.2:41618");
        EXPECT_LE(mapping.lifetime, 2400u);
    });
}

} // namespace
