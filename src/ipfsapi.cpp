// One request per call: resolve, connect with a bounded wait, send "POST target", read until the
// daemon closes (or an idle wait or the size cap ends it), then parse the status line, the two
// headers that matter and the body. Waits use poll, so descriptors above FD_SETSIZE work.
#include <ipfsapi.h>

#include <util/strencodings.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

constexpr size_t READ_PIECE_BYTES{4096};
constexpr size_t MAX_REPLY_BYTES{262144};

/** Written once at start-up; never cleared, so pointers into it live until the process ends. */
std::unique_ptr<IPFSApiEndpoint> g_ipfs_api_endpoint;

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

int HexDigitValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/** An unsigned 32-bit number after optional white space, read up to the first non-digit. No
 *  value when no digit is there or the number does not fit in 32 bits. */
std::optional<uint32_t> ReadLeadingUnsigned32(std::string_view text, bool hexadecimal)
{
    size_t pos{0};
    while (pos < text.size() && IsBlank(text[pos])) ++pos;
    const unsigned base{hexadecimal ? 16U : 10U};
    if (hexadecimal && text.size() - pos >= 2 && text[pos] == '0' && (text[pos + 1] == 'x' || text[pos + 1] == 'X') &&
        text.size() - pos > 2 && HexDigitValue(text[pos + 2]) >= 0) {
        pos += 2;
    }
    uint64_t value{0};
    bool any_digit{false};
    for (; pos < text.size(); ++pos) {
        const int digit{hexadecimal ? HexDigitValue(text[pos]) : (text[pos] >= '0' && text[pos] <= '9' ? text[pos] - '0' : -1)};
        if (digit < 0) break;
        any_digit = true;
        value = value * base + static_cast<unsigned>(digit);
        if (value > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    }
    if (!any_digit) return std::nullopt;
    return static_cast<uint32_t>(value);
}

/** A signed decimal after optional white space and one sign, read up to the first non-digit. */
std::optional<int32_t> ReadLeadingSigned(std::string_view text)
{
    size_t pos{0};
    while (pos < text.size() && IsBlank(text[pos])) ++pos;
    bool negative{false};
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) negative = text[pos++] == '-';
    int32_t value{0};
    bool any_digit{false};
    // Callers hand at most three characters, so no overflow is possible.
    for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos) {
        any_digit = true;
        value = value * 10 + (text[pos] - '0');
    }
    if (!any_digit) return std::nullopt;
    return negative ? -value : value;
}

/** Every byte outside the unreserved set becomes %XX, so no argument can split or end the
 *  request line; CID texts, pin-type words and numbers pass unchanged. */
std::string PercentEncodeArgument(std::string_view arg)
{
    static constexpr char HEX_DIGITS[]{"0123456789ABCDEF"};
    std::string out;
    out.reserve(arg.size());
    for (const char c : arg) {
        const auto byte{static_cast<unsigned char>(c)};
        const bool unreserved{(byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
                              byte == '-' || byte == '.' || byte == '_' || byte == '~'};
        if (unreserved) {
            out += c;
        } else {
            out += '%';
            out += HEX_DIGITS[byte >> 4];
            out += HEX_DIGITS[byte & 0x0f];
        }
    }
    return out;
}

std::string DecodeChunkedBody(std::string_view body)
{
    std::string out;
    size_t pos{0};
    while (pos < body.size()) {
        const size_t line_end{body.find("\r\n", pos)};
        if (line_end == std::string_view::npos) break;
        std::string_view size_line{body.substr(pos, line_end - pos)};
        if (const size_t semicolon{size_line.find(';')}; semicolon != std::string_view::npos) size_line = size_line.substr(0, semicolon);
        const auto size{ReadLeadingUnsigned32(size_line, /*hexadecimal=*/true)};
        if (!size || *size == 0) break;
        const size_t data_start{line_end + 2};
        if (body.size() - data_start < *size) break;
        out.append(body.substr(data_start, *size));
        pos = data_start + *size + 2;
    }
    return out;
}

void ParseReply(std::string_view raw, IPFSApiResult& result)
{
    const size_t first_line_end{raw.find("\r\n")};
    if (first_line_end == std::string_view::npos) {
        result.error = "malformed-response";
        return;
    }
    const size_t space{raw.find(' ')};
    if (space == std::string_view::npos || space >= first_line_end) {
        result.error = "malformed-status-line";
        return;
    }
    const auto status{ReadLeadingSigned(raw.substr(space + 1, 3))};
    if (!status) {
        result.error = "malformed-status-code";
        return;
    }
    result.http_status = *status;
    const size_t headers_end{raw.find("\r\n\r\n")};
    if (headers_end == std::string_view::npos) {
        result.error = "headers-not-terminated";
        return;
    }
    const std::string_view headers{raw.substr(0, headers_end)};
    const std::string_view body{raw.substr(headers_end + 4)};
    std::string lower{headers};
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    const bool chunked{lower.find("transfer-encoding: chunked") != std::string::npos};
    std::optional<uint32_t> content_length;
    constexpr std::string_view LENGTH_HEADER{"content-length: "};
    if (const size_t at{lower.find(LENGTH_HEADER)}; at != std::string::npos) {
        const size_t value_start{at + LENGTH_HEADER.size()};
        const size_t value_end{std::min(headers.find("\r\n", value_start), headers.size())};
        content_length = ReadLeadingUnsigned32(headers.substr(value_start, value_end - value_start), /*hexadecimal=*/false);
    }
    if (chunked) {
        result.body = DecodeChunkedBody(body);
    } else {
        size_t n{std::min(body.size(), MAX_REPLY_BYTES)};
        if (content_length) n = std::min<size_t>(n, *content_length);
        result.body.assign(body.substr(0, n));
    }
    result.ok = result.http_status >= 200 && result.http_status <= 299;
    if (!result.ok) result.error = "http-" + std::to_string(result.http_status);
}

/** Closes the socket and frees the address list on every path out of a call. */
class CallResources
{
public:
    CallResources() = default;
    CallResources(const CallResources&) = delete;
    CallResources& operator=(const CallResources&) = delete;
    ~CallResources()
    {
        if (m_socket >= 0) close(m_socket);
        if (m_addresses) freeaddrinfo(m_addresses);
    }
    addrinfo* m_addresses{nullptr};
    int m_socket{-1};
};

/** poll for one event, retried on EINTR with the time that remains. Returns poll's result. */
int WaitFor(int socket, short events, int32_t timeout_ms)
{
    using Clock = std::chrono::steady_clock;
    const auto deadline{Clock::now() + std::chrono::milliseconds{std::max<int32_t>(timeout_ms, 0)}};
    for (;;) {
        pollfd entry{.fd = socket, .events = events, .revents = 0};
        const auto left{std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count()};
        const int rc{poll(&entry, 1, static_cast<int>(std::max<int64_t>(left, 0)))};
        if (rc < 0 && errno == EINTR) continue;
        return rc;
    }
}

bool SetNonBlocking(int socket, bool non_blocking)
{
    const int flags{fcntl(socket, F_GETFL, 0)};
    if (flags < 0) return false;
    return fcntl(socket, F_SETFL, non_blocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK)) == 0;
}

bool ConnectWithin(int socket, const addrinfo& address, int32_t timeout_ms)
{
    if (!SetNonBlocking(socket, true)) return false;
    if (connect(socket, address.ai_addr, address.ai_addrlen) == 0) return true;
    if (errno != EINPROGRESS && errno != EINTR) return false;
    if (WaitFor(socket, POLLOUT, timeout_ms) <= 0) return false;
    int pending_error{0};
    socklen_t length{sizeof(pending_error)};
    if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &pending_error, &length) != 0) return false;
    return pending_error == 0;
}

bool SendAll(int socket, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t sent{send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL)};
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(sent));
    }
    return true;
}

IPFSApiResult PostWithArgument(const IPFSApiEndpoint& endpoint, std::string_view path, std::string_view arg_name,
                               std::string_view arg, std::string_view suffix = {})
{
    std::string target{path};
    target += '?';
    target += arg_name;
    target += '=';
    target += PercentEncodeArgument(arg);
    target += suffix;
    return IPFSApiPost(endpoint, target);
}

} // namespace

std::optional<IPFSApiAddress> ParseIPFSApiAddress(std::string_view text)
{
    uint16_t port{0};
    std::string host;
    // A port is required: the split leaves 0 when there is none (an unbracketed IPv6 address too).
    if (!SplitHostAndPort(text, port, host) || port == 0) return std::nullopt;
    if (text.starts_with('[')) {
        in6_addr ignored;
        if (inet_pton(AF_INET6, host.c_str(), &ignored) != 1) return std::nullopt;
    } else {
        // A name or an IPv4 address: no scheme, path or blank can hide in it.
        const auto name_char{[](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-'; }};
        if (host.empty() || !std::all_of(host.begin(), host.end(), name_char)) return std::nullopt;
    }
    return IPFSApiAddress{.host = std::move(host), .port = port};
}

void SetIPFSApiEndpoint(const std::string& host, uint16_t port, int32_t timeout_ms)
{
    g_ipfs_api_endpoint = std::make_unique<IPFSApiEndpoint>(IPFSApiEndpoint{.host = host, .port = port, .timeout_ms = timeout_ms});
}

const IPFSApiEndpoint* GetIPFSApiEndpoint()
{
    return g_ipfs_api_endpoint.get();
}

IPFSApiResult IPFSApiPost(const IPFSApiEndpoint& endpoint, const std::string& target)
{
    IPFSApiResult result;
    CallResources call;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    const std::string port_text{std::to_string(endpoint.port)};
    const int resolved{getaddrinfo(endpoint.host.c_str(), port_text.c_str(), &hints, &call.m_addresses)};
    if (resolved != 0 || call.m_addresses == nullptr) {
        if (resolved != 0) call.m_addresses = nullptr;
        result.error = "dns-failed: error " + std::to_string(resolved);
        return result;
    }
    const addrinfo& address{*call.m_addresses};
    call.m_socket = socket(address.ai_family, address.ai_socktype | SOCK_CLOEXEC, address.ai_protocol);
    if (call.m_socket < 0) {
        result.error = "socket-failed";
        return result;
    }
    if (!ConnectWithin(call.m_socket, address, endpoint.timeout_ms)) {
        result.error = "connect-timeout";
        return result;
    }
    SetNonBlocking(call.m_socket, false);

    const std::string request{"POST " + target + " HTTP/1.1\r\nHost: " + endpoint.host + ":" + port_text +
                              "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"};
    if (!SendAll(call.m_socket, request)) {
        result.error = "send-failed";
        return result;
    }
    result.reached = true;

    std::string reply;
    reply.reserve(READ_PIECE_BYTES);
    while (reply.size() < MAX_REPLY_BYTES) {
        const int ready{WaitFor(call.m_socket, POLLIN, endpoint.timeout_ms)};
        ssize_t received{-1};
        if (ready > 0) {
            const size_t want{std::min(READ_PIECE_BYTES, MAX_REPLY_BYTES - reply.size())};
            const size_t old_size{reply.size()};
            reply.resize(old_size + want);
            do {
                received = recv(call.m_socket, reply.data() + old_size, want, 0);
            } while (received < 0 && errno == EINTR);
            reply.resize(old_size + static_cast<size_t>(std::max<ssize_t>(received, 0)));
        }
        if (ready == 0) {
            if (reply.empty()) {
                result.error = "read-timeout";
                return result;
            }
            break;
        }
        if (received <= 0) {
            if (reply.empty()) {
                result.error = "empty-response";
                return result;
            }
            break;
        }
    }
    ParseReply(reply, result);
    return result;
}

IPFSApiResult IPFSPinAdd(const IPFSApiEndpoint& endpoint, const std::string& cid)
{
    return PostWithArgument(endpoint, "/api/v0/pin/add", "arg", cid);
}

IPFSApiResult IPFSPinRm(const IPFSApiEndpoint& endpoint, const std::string& cid)
{
    return PostWithArgument(endpoint, "/api/v0/pin/rm", "arg", cid);
}

IPFSApiResult IPFSBlockStat(const IPFSApiEndpoint& endpoint, const std::string& cid)
{
    return PostWithArgument(endpoint, "/api/v0/block/stat", "arg", cid);
}

IPFSApiResult IPFSFindProviders(const IPFSApiEndpoint& endpoint, const std::string& cid, int32_t num_providers)
{
    return PostWithArgument(endpoint, "/api/v0/routing/findprovs", "arg", cid, "&num-providers=" + std::to_string(num_providers));
}

IPFSApiResult IPFSPinLs(const IPFSApiEndpoint& endpoint, const std::string& type)
{
    return PostWithArgument(endpoint, "/api/v0/pin/ls", "type", type);
}

IPFSApiResult IPFSVersion(const IPFSApiEndpoint& endpoint)
{
    return IPFSApiPost(endpoint, "/api/v0/version");
}

IPFSApiResult IPFSCat(const IPFSApiEndpoint& endpoint, const std::string& cid, uint64_t length)
{
    IPFSApiResult result{PostWithArgument(endpoint, "/api/v0/cat", "arg", cid, "&length=" + std::to_string(length))};
    if (result.body.size() > length) result.body.resize(static_cast<size_t>(length));
    return result;
}
