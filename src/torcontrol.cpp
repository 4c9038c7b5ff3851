#include <torcontrol.h>

#include <chainparams.h>
#include <common/args.h>
#include <crypto/hex_base.h>
#include <crypto/hmac_sha256.h>
#include <logging.h>
#include <net_local.h>
#include <netbase.h>
#include <random.h>
#include <tinyformat.h>
#include <util/reachable_networks.h>
#include <util/readwritefile.h>
#include <util/strencodings.h>
#include <util/string.h>
#include <util/thread.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <system_error>

TorControlConnection::TorControlConnection(CThreadInterrupt& interrupt) : m_interrupt{interrupt} {}

TorControlConnection::~TorControlConnection()
{
    Disconnect();
}

void TorControlConnection::ResetState()
{
    m_recv_buffer.clear();
    m_message.Clear();
    m_message_bytes = 0;
    m_reply_handlers.clear();
    ++m_resets;
}

bool TorControlConnection::Connect(const std::string& tor_control_center)
{
    if (m_sock) Disconnect();

    const std::optional<CService> control_service{LookupService(tor_control_center, DEFAULT_TOR_CONTROL_PORT, g_allow_name_lookup, g_resolver)};
    if (!control_service) {
        LogWarning("tor: Failed to look up control center %s\n", tor_control_center);
        return false;
    }
    std::unique_ptr<Sock> sock{ConnectDirectly(*control_service, /*manual_connection=*/true)};
    if (!sock) {
        LogWarning("tor: Error connecting to address %s\n", tor_control_center);
        return false;
    }
    m_sock = std::move(sock);
    ResetState();
    LogDebug(KXLog::TOR, "Successfully connected to Tor control port\n");
    return true;
}

void TorControlConnection::Disconnect()
{
    m_sock.reset();
    ResetState();
}

bool TorControlConnection::IsConnected() const
{
    if (!m_sock) return false;
    std::string errmsg;
    const bool connected{m_sock->IsConnected(errmsg)};
    if (!connected && !errmsg.empty()) LogDebug(KXLog::TOR, "Connection check failed: %s\n", errmsg);
    return connected;
}

bool TorControlConnection::WaitForData(std::chrono::milliseconds timeout)
{
    if (!m_sock) return false;
    Sock::Event occurred{0};
    if (!m_sock->Wait(timeout, Sock::RECV, &occurred)) return false;
    if (occurred & Sock::ERR) {
        LogDebug(KXLog::TOR, "Socket error detected\n");
        Disconnect();
        return false;
    }
    return (occurred & Sock::RECV) != 0;
}

bool TorControlConnection::ReceiveAndProcess()
{
    if (!m_sock) return false;
    std::byte buf[4096];
    const ssize_t nread{m_sock->Recv(buf, sizeof(buf), 0)};
    if (nread < 0) {
        const int err{errno};
        if (err == EWOULDBLOCK || err == EAGAIN || err == EINTR) return true;
        LogWarning("tor: Error reading from socket: %s\n", NetworkErrorString(err));
        return false;
    }
    if (nread == 0) {
        LogDebug(KXLog::TOR, "End of stream\n");
        return false;
    }
    m_recv_buffer.insert(m_recv_buffer.end(), buf, buf + nread);
    try {
        return ProcessBuffer();
    } catch (const std::runtime_error& e) {
        LogWarning("tor: Error processing receive buffer: %s\n", e.what());
        return false;
    }
}

bool TorControlConnection::ProcessBuffer()
{
    util::LineReader reader{std::span<const std::byte>{m_recv_buffer}, MAX_LINE_LENGTH};
    while (std::optional<std::string> line{reader.NextLine()}) {
        if (line->size() < 4) continue;
        m_message.code = ParseIntegral<int>(std::string_view{*line}.substr(0, 3)).value_or(0);
        // A line is bounded by the reader; a reply that never ends must be bounded here. Whole
        // lines count, so even lines without text cannot pile up.
        m_message_bytes += line->size();
        if (m_message_bytes > MAX_REPLY_BYTES) throw std::runtime_error{"Tor control reply longer than 1000000 bytes"};
        m_message.lines.push_back(line->substr(4));
        if ((*line)[3] != ' ') continue;

        // The handler and the reply leave the connection's state before the call: a handler may
        // send (growing the queue), or disconnect and reconnect (clearing it and the buffer the
        // reader points into).
        TorControlReply reply{std::move(m_message)};
        m_message.Clear();
        m_message_bytes = 0;
        if (reply.code >= 600) {
            LogDebug(KXLog::TOR, "Received async notification %i\n", reply.code);
        } else if (!m_reply_handlers.empty()) {
            const ReplyHandlerCB handler{std::move(m_reply_handlers.front())};
            m_reply_handlers.pop_front();
            const uint64_t resets_before{m_resets};
            handler(*this, reply);
            if (m_resets != resets_before) return true;
        } else {
            LogDebug(KXLog::TOR, "Received unexpected sync reply %i\n", reply.code);
        }
    }
    m_recv_buffer.erase(m_recv_buffer.begin(), m_recv_buffer.begin() + reader.BytesConsumed());
    return true;
}

bool TorControlConnection::Command(const std::string& cmd, const ReplyHandlerCB& reply_handler)
{
    if (!m_sock) return false;
    // A line break would let text from an option (a password, say) add commands of its own.
    if (cmd.find_first_of("\r\n") != std::string::npos) {
        LogWarning("tor: Error sending command: %s\n", "Command contains a line break");
        return false;
    }
    const std::string line{cmd + "\r\n"};
    try {
        m_sock->SendComplete(std::span<const char>{line}, m_send_timeout, m_interrupt);
    } catch (const std::runtime_error& e) {
        LogWarning("tor: Error sending command: %s\n", e.what());
        return false;
    }
    m_reply_handlers.push_back(reply_handler);
    return true;
}

std::pair<std::string, std::string> SplitReplyLine(const std::string& s)
{
    const size_t space{s.find(' ')};
    if (space == std::string::npos) return {s, ""};
    return {s.substr(0, space), s.substr(space + 1)};
}

namespace {

bool IsOctalDigit(char c) { return c >= '0' && c <= '7'; }

/** The raw text of a quoted value, escapes still in place, with its escaping rules applied. */
std::string DecodeQuotedValue(const std::string& raw)
{
    std::string value;
    for (size_t i{0}; i < raw.size(); ++i) {
        if (raw[i] != '\\' || i + 1 >= raw.size()) {
            value += raw[i];
            continue;
        }
        const char escaped{raw[++i]};
        switch (escaped) {
        case 'n': value += '\n'; break;
        case 't': value += '\t'; break;
        case 'r': value += '\r'; break;
        default:
            if (IsOctalDigit(escaped)) {
                // Three digits at most, two when a third would pass 255 (octal 377).
                const size_t max_digits{escaped <= '3' ? size_t{3} : size_t{2}};
                unsigned int number{0};
                size_t digits{0};
                while (digits < max_digits && i < raw.size() && IsOctalDigit(raw[i])) {
                    number = number * 8 + static_cast<unsigned int>(raw[i] - '0');
                    ++digits;
                    ++i;
                }
                --i;
                value += static_cast<char>(number);
            } else {
                value += escaped;
            }
        }
    }
    return value;
}

} // namespace

std::map<std::string, std::string> ParseReplyKeyValues(const std::string& s)
{
    std::map<std::string, std::string> result;
    size_t pos{0};
    while (pos < s.size()) {
        const size_t key_end{s.find_first_of("= ", pos)};
        if (key_end == std::string::npos) return {};
        if (s[key_end] == ' ') break;
        const std::string key{s.substr(pos, key_end - pos)};
        pos = key_end + 1;
        std::string value;
        if (pos < s.size() && s[pos] == '"') {
            ++pos;
            const size_t raw_start{pos};
            bool escape_next{false};
            while (pos < s.size() && (escape_next || s[pos] != '"')) {
                escape_next = !escape_next && s[pos] == '\\';
                ++pos;
            }
            if (pos >= s.size()) return {};
            value = DecodeQuotedValue(s.substr(raw_start, pos - raw_start));
            ++pos;
        } else {
            const size_t value_end{std::min(s.find(' ', pos), s.size())};
            value = s.substr(pos, value_end - pos);
            pos = value_end;
        }
        if (pos < s.size() && s[pos] == ' ') ++pos;
        result[key] = std::move(value);
    }
    return result;
}

const std::string DEFAULT_TOR_CONTROL{"127.0.0.1:" + std::to_string(DEFAULT_TOR_CONTROL_PORT)};

namespace {

const std::string SAFE_COOKIE_SERVER_KEY{"Tor safe cookie authentication server-to-controller hash"};
const std::string SAFE_COOKIE_CLIENT_KEY{"Tor safe cookie authentication controller-to-server hash"};
constexpr size_t TOR_COOKIE_SIZE{32};
constexpr size_t TOR_NONCE_SIZE{32};
const std::string NEW_ONION_KEY{"NEW:ED25519-V3"};
const std::string POW_DEFENSES_FLAG{" PoWDefensesEnabled=1"};
constexpr uint16_t DEFAULT_TOR_SOCKS_PORT{9050};
// The score of -externalip: the address enters the table even with discovery off.
constexpr int ONION_ADDRESS_SCORE{SCORE_MANUAL};
static_assert(ONION_ADDRESS_SCORE == 4);
constexpr std::chrono::milliseconds DATA_WAIT{1000};

/** Never throws: a path that is no UTF-8 is shown by its raw bytes. */
std::string PathForLog(const fs::path& path)
{
    try {
        return fs::PathToUtf8String(path);
    } catch (const std::exception&) {
        return path.native();
    }
}

/** A quoted string of the control protocol, where a backslash escapes the next character. */
std::string QuoteControlString(const std::string& text)
{
    std::string quoted{"\""};
    for (const char c : text) {
        if (c == '\\' || c == '"') quoted += '\\';
        quoted += c;
    }
    return quoted + '"';
}

/** Compares all bytes whatever the first difference, so the time tells nothing of the expected hash. */
bool EqualInConstantTime(std::span<const uint8_t> a, std::span<const uint8_t> b)
{
    if (a.size() != b.size()) return false;
    uint8_t difference{0};
    for (size_t i{0}; i < a.size(); ++i) difference |= a[i] ^ b[i];
    return difference == 0;
}

} // namespace

fs::path OnionKeyFilePath()
{
    return globalArgs.GetNetDataDir() / "onion_v3_private_key";
}

std::vector<uint8_t> ComputeSafeCookieHash(std::string_view key_text, std::span<const uint8_t> cookie,
                                           std::span<const uint8_t> client_nonce, std::span<const uint8_t> server_nonce)
{
    HmacSha256 hmac{reinterpret_cast<const unsigned char*>(key_text.data()), key_text.size()};
    hmac.Write(cookie.data(), cookie.size());
    hmac.Write(client_nonce.data(), client_nonce.size());
    hmac.Write(server_nonce.data(), server_nonce.size());
    std::vector<uint8_t> hash(HmacSha256::OUTPUT_SIZE);
    hmac.Finalize(hash.data());
    return hash;
}

CService LoopbackOnionTarget(uint16_t port)
{
    in_addr loopback{};
    loopback.s_addr = htonl(INADDR_LOOPBACK);
    return CService{loopback, port};
}

TorController::TorController(const std::string& tor_control_center, const CService& target)
    : m_tor_control_center{tor_control_center}, m_conn{m_interrupt}, m_target{target}
{
    const fs::path key_file{OnionKeyFilePath()};
    const auto [read, content]{ReadFileContents(key_file, FinalLink::Refuse)};
    if (read) {
        m_private_key = content;
        LogDebug(KXLog::TOR, "Reading cached private key from %s\n", PathForLog(key_file));
    } else {
        // A key that exists but cannot be read now is still the node's onion address: keep it.
        std::error_code ec;
        const fs::file_status status{fs::symlink_status(key_file, ec)};
        if (status.type() != fs::file_type::not_found) {
            m_key_file_unreadable = true;
            LogWarning("tor: Error reading service private key from %s\n", PathForLog(key_file));
        }
    }
    m_thread = std::thread{&util::TraceThread, "torcontrol", [this] { ThreadControl(); }};
}

TorController::~TorController()
{
    m_reconnect = false;
    m_interrupt();
    Join();
    if (m_service.IsValid()) RemoveLocal(m_service);
}

void TorController::Interrupt()
{
    m_reconnect.exchange(false);
    m_interrupt();
}

void TorController::Join()
{
    if (m_thread.joinable()) m_thread.join();
}

double TorController::NextRetryDelay(double delay)
{
    return std::min(delay * RETRY_DELAY_GROWTH, MAX_RETRY_DELAY);
}

bool TorController::WaitBeforeRetry()
{
    LogDebug(KXLog::TOR, "Retrying in %.1f seconds\n", m_retry_delay);
    const auto wait{std::chrono::milliseconds{static_cast<int64_t>(m_retry_delay * 1000)}};
    if (!m_interrupt.SleepFor(wait)) return false;
    m_retry_delay = NextRetryDelay(m_retry_delay);
    return true;
}

void TorController::ThreadControl()
{
    LogDebug(KXLog::TOR, "Entering Tor control thread\n");
    // Whether a connection is up whose loss has not been handled: a socket found closed must
    // still go through disconnected_cb, or its onion address would stay advertised.
    bool connected{false};
    while (!m_interrupt) {
        if (!connected) {
            LogDebug(KXLog::TOR, "Attempting to connect to Tor control port %s\n", m_tor_control_center);
            if (!m_conn.Connect(m_tor_control_center)) {
                LogWarning("tor: Initiating connection to Tor control port %s failed\n", m_tor_control_center);
                if (!m_reconnect) break;
                if (!WaitBeforeRetry()) break;
                continue;
            }
            connected = true;
            connected_cb(m_conn);
        }
        if (m_conn.WaitForData(DATA_WAIT)) {
            if (m_conn.ReceiveAndProcess()) continue;
        } else {
            if (m_conn.IsConnected()) continue;
            LogDebug(KXLog::TOR, "Lost connection to Tor control port\n");
        }
        connected = false;
        disconnected_cb(m_conn);
        // Tor closes the connection after a refused authentication: rebuilding it at once would
        // repeat the refusal in a tight loop.
        if (m_reconnect && !WaitBeforeRetry()) break;
    }
    LogDebug(KXLog::TOR, "Exited Tor control thread\n");
}

void TorController::connected_cb(TorControlConnection& conn)
{
    if (!conn.Command("PROTOCOLINFO 1", [this](TorControlConnection& c, const TorControlReply& r) { protocolinfo_cb(c, r); })) {
        LogWarning("tor: Error sending initial protocolinfo command\n");
    }
}

void TorController::disconnected_cb(TorControlConnection& conn)
{
    if (m_service.IsValid()) RemoveLocal(m_service);
    m_service = CService{};
    if (!m_reconnect) return;
    LogDebug(KXLog::TOR, "Not connected to Tor control port %s, will retry\n", m_tor_control_center);
    conn.Disconnect();
}

void TorController::protocolinfo_cb(TorControlConnection& conn, const TorControlReply& reply)
{
    if (reply.code != 250) {
        LogWarning("tor: Requesting protocol info failed\n");
        return;
    }
    std::set<std::string> methods;
    std::string cookie_file;
    for (const std::string& line : reply.lines) {
        const auto [keyword, rest]{SplitReplyLine(line)};
        if (keyword == "AUTH") {
            const auto pairs{ParseReplyKeyValues(rest)};
            if (const auto it{pairs.find("METHODS")}; it != pairs.end()) {
                const std::vector<std::string> items{util::SplitString(it->second, ",")};
                methods = std::set<std::string>{items.begin(), items.end()};
            }
            if (const auto it{pairs.find("COOKIEFILE")}; it != pairs.end()) cookie_file = it->second;
        } else if (keyword == "VERSION") {
            const auto pairs{ParseReplyKeyValues(rest)};
            if (const auto it{pairs.find("Tor")}; it != pairs.end()) {
                LogDebug(KXLog::TOR, "Connected to Tor version %s\n", it->second);
            }
        }
    }
    for (const std::string& method : methods) LogDebug(KXLog::TOR, "Supported authentication method: %s\n", method);

    const std::string password{globalArgs.GetOptionStringOr("-torpassword", "")};
    const auto auth_handler{[this](TorControlConnection& c, const TorControlReply& r) { auth_cb(c, r); }};
    if (!password.empty()) {
        if (!methods.contains("HASHEDPASSWORD")) {
            LogWarning("tor: Password provided with -torpassword, but HASHEDPASSWORD authentication is not available\n");
            return;
        }
        // A line break would end the command early and let the rest run as commands of its own.
        if (password.find_first_of("\r\n") != std::string::npos) {
            LogWarning("tor: Password provided with -torpassword contains a line break\n");
            return;
        }
        LogDebug(KXLog::TOR, "Using HASHEDPASSWORD authentication\n");
        conn.Command("AUTHENTICATE " + QuoteControlString(password), auth_handler);
    } else if (methods.contains("NULL")) {
        LogDebug(KXLog::TOR, "Using NULL authentication\n");
        conn.Command("AUTHENTICATE", auth_handler);
    } else if (methods.contains("SAFECOOKIE")) {
        LogDebug(KXLog::TOR, "Using SAFECOOKIE authentication, reading cookie authentication from %s\n", cookie_file);
        std::pair<bool, std::string> cookie{false, ""};
        try {
            cookie = ReadFileContents(fs::PathFromUtf8String(cookie_file), FinalLink::Follow, TOR_COOKIE_SIZE);
        } catch (const std::exception&) {
            // A path that is no UTF-8 names no file we can open.
        }
        if (!cookie.first) {
            LogWarning("tor: Authentication cookie %s could not be opened (check permissions)\n", cookie_file);
            return;
        }
        if (cookie.second.size() != TOR_COOKIE_SIZE) {
            LogWarning("tor: Authentication cookie %s is not exactly %i bytes, as is required by the spec\n", cookie_file, TOR_COOKIE_SIZE);
            return;
        }
        m_cookie.assign(cookie.second.begin(), cookie.second.end());
        m_client_nonce.assign(TOR_NONCE_SIZE, 0);
        FillRandomBytes(m_client_nonce);
        conn.Command("AUTHCHALLENGE SAFECOOKIE " + HexEncode(m_client_nonce),
                     [this](TorControlConnection& c, const TorControlReply& r) { authchallenge_cb(c, r); });
    } else if (methods.contains("HASHEDPASSWORD")) {
        LogWarning("tor: The only supported authentication mechanism left is password, but no password provided with -torpassword\n");
    } else {
        LogWarning("tor: No supported authentication method\n");
    }
}

void TorController::authchallenge_cb(TorControlConnection& conn, const TorControlReply& reply)
{
    if (reply.code != 250) {
        LogWarning("tor: SAFECOOKIE authentication challenge failed\n");
        return;
    }
    LogDebug(KXLog::TOR, "SAFECOOKIE authentication challenge successful\n");
    if (reply.lines.empty()) {
        LogWarning("tor: AUTHCHALLENGE reply was empty\n");
        return;
    }
    const auto [keyword, rest]{SplitReplyLine(reply.lines.front())};
    if (keyword != "AUTHCHALLENGE") {
        LogWarning("tor: Invalid reply to AUTHCHALLENGE\n");
        return;
    }
    const auto pairs{ParseReplyKeyValues(rest)};
    if (pairs.empty()) {
        LogWarning("tor: Error parsing AUTHCHALLENGE parameters: %s\n", FilterToSafeChars(rest));
        return;
    }
    const auto value_of{[&](const std::string& key) {
        const auto it{pairs.find(key)};
        return it == pairs.end() ? std::string{} : it->second;
    }};
    const std::vector<uint8_t> server_hash{ParseHex(value_of("SERVERHASH"))};
    const std::vector<uint8_t> server_nonce{ParseHex(value_of("SERVERNONCE"))};
    LogDebug(KXLog::TOR, "AUTHCHALLENGE ServerHash %s ServerNonce %s\n", HexEncode(server_hash), HexEncode(server_nonce));
    if (server_nonce.size() != TOR_NONCE_SIZE) {
        LogWarning("tor: ServerNonce is not 32 bytes, as required by spec\n");
        return;
    }
    const std::vector<uint8_t> expected{ComputeSafeCookieHash(SAFE_COOKIE_SERVER_KEY, m_cookie, m_client_nonce, server_nonce)};
    // Only a daemon that knows the cookie gets our proof of it.
    if (!EqualInConstantTime(server_hash, expected)) {
        LogWarning("tor: ServerHash %s does not match expected ServerHash %s\n", HexEncode(server_hash), HexEncode(expected));
        return;
    }
    const std::vector<uint8_t> client_hash{ComputeSafeCookieHash(SAFE_COOKIE_CLIENT_KEY, m_cookie, m_client_nonce, server_nonce)};
    conn.Command("AUTHENTICATE " + HexEncode(client_hash), [this](TorControlConnection& c, const TorControlReply& r) { auth_cb(c, r); });
}

void TorController::auth_cb(TorControlConnection& conn, const TorControlReply& reply)
{
    if (reply.code != 250) {
        LogWarning("tor: Authentication failed\n");
        return;
    }
    LogDebug(KXLog::TOR, "Authentication successful\n");
    m_retry_delay = FIRST_RETRY_DELAY;
    if (globalArgs.GetOptionStringOr("-onion", "").empty()) {
        conn.Command("GETINFO net/listeners/socks", [this](TorControlConnection& c, const TorControlReply& r) { get_socks_cb(c, r); });
    }
    if (m_private_key.empty()) m_private_key = NEW_ONION_KEY;
    SendAddOnion(conn, /*pow_enabled=*/true);
}

void TorController::SendAddOnion(TorControlConnection& conn, bool pow_enabled)
{
    const std::string command{tinyformat::FormatToString("ADD_ONION %s%s Port=%i,%s", m_private_key, pow_enabled ? POW_DEFENSES_FLAG : "",
                                        GetChainParams().defaultPort, m_target.ToStringAddrPort())};
    conn.Command(command, [this, pow_enabled](TorControlConnection& c, const TorControlReply& r) { add_onion_cb(c, r, pow_enabled); });
}

void TorController::add_onion_cb(TorControlConnection& conn, const TorControlReply& reply, bool pow_was_enabled)
{
    if (reply.code == 250) {
        LogDebug(KXLog::TOR, "ADD_ONION successful (PoW defenses %s)\n", pow_was_enabled ? "enabled" : "disabled");
        for (const std::string& line : reply.lines) {
            const auto pairs{ParseReplyKeyValues(line)};
            if (const auto it{pairs.find("ServiceID")}; it != pairs.end()) m_service_id = it->second;
            if (const auto it{pairs.find("PrivateKey")}; it != pairs.end()) m_private_key = it->second;
        }
        if (m_service_id.empty()) {
            LogWarning("tor: Error parsing ADD_ONION parameters:\n");
            for (const std::string& line : reply.lines) LogWarning("    %s\n", FilterToSafeChars(line));
            return;
        }
        const uint16_t port{GetChainParams().defaultPort};
        m_service = LookupNumeric(m_service_id + ".onion", port, g_resolver);
        LogInfo("Got tor service ID %s, advertising service %s\n", m_service_id, m_service.ToStringAddrPort());
        const fs::path key_file{OnionKeyFilePath()};
        if (m_key_file_unreadable) {
            // Writing would replace the key we could not read, and with it the node's onion address.
        } else if (WriteFileContents(key_file, m_private_key)) {
            LogDebug(KXLog::TOR, "Cached service private key to %s\n", PathForLog(key_file));
        } else {
            LogWarning("tor: Error writing service private key to %s\n", PathForLog(key_file));
        }
        // Accepted only while the onion network is reachable, which the SOCKS reply just before ensures.
        AddLocal(m_service, ONION_ADDRESS_SCORE);
    } else if (reply.code == 510) {
        LogWarning("tor: Add onion failed with unrecognized command (You probably need to upgrade Tor)\n");
    } else if (reply.code == 512 && pow_was_enabled) {
        LogDebug(KXLog::TOR, "ADD_ONION failed with PoW defenses, retrying without\n");
        SendAddOnion(conn, /*pow_enabled=*/false);
    } else {
        LogWarning("tor: Add onion failed; error code %d\n", reply.code);
    }
}

void TorController::get_socks_cb(TorControlConnection&, const TorControlReply& reply)
{
    std::string socks_location;
    if (reply.code == 250) {
        const std::string_view prefix{"net/listeners/socks="};
        for (const std::string& line : reply.lines) {
            if (!line.starts_with(prefix)) continue;
            for (std::string item : util::SplitString(std::string_view{line}.substr(prefix.size()), " ")) {
                if (item.empty()) continue;
                if ((item.front() == '"' || item.front() == '\'') && item.size() >= 2 && item.back() == item.front()) {
                    item = item.substr(1, item.size() - 2);
                }
                if (item.empty()) continue;
                socks_location = item;
                // Tor also listens on 127.0.0.1 by default, and the node reaches that one for sure.
                if (item.starts_with("127.0.0.1:")) break;
            }
        }
        if (!socks_location.empty()) {
            LogDebug(KXLog::TOR, "Get SOCKS port command yielded %s\n", socks_location);
        } else {
            LogWarning("tor: Get SOCKS port command returned nothing\n");
        }
    } else if (reply.code == 510) {
        LogWarning("tor: Get SOCKS port command failed with unrecognized command (You probably should upgrade Tor)\n");
    } else {
        LogWarning("tor: Get SOCKS port command failed; error code %d\n", reply.code);
    }

    CService proxy_address{socks_location.empty() ? CService{} : LookupNumeric(socks_location, DEFAULT_TOR_SOCKS_PORT, g_resolver)};
    if (!proxy_address.IsValid()) proxy_address = LookupNumeric("127.0.0.1", DEFAULT_TOR_SOCKS_PORT, g_resolver);
    LogDebug(KXLog::TOR, "Configuring onion proxy for %s\n", proxy_address.ToStringAddrPort());
    SetProxy(NET_ONION, Proxy{.proxy = proxy_address, .m_unix_socket_path = {}, .m_is_unix_socket = false, .m_randomize_credentials = true});

    const std::vector<std::string> onlynets{globalArgs.GetOptionList("-onlynet")};
    const bool onion_allowed{onlynets.empty() || std::any_of(onlynets.begin(), onlynets.end(), [](const std::string& n) { return ParseNetwork(n) == NET_ONION; })};
    if (onion_allowed) g_reachable_networks.Add(NET_ONION);
}
