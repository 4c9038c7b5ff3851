#include <i2p.h>

#include <crypto/sha256.h>
#include <logging.h>
#include <random.h>
#include <tinyformat.h>
#include <uint256.h>
#include <util/readwritefile.h>
#include <util/strencodings.h>
#include <util/string.h>

#include <chrono>
#include <span>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace i2p {

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds SEND_TIMEOUT{1s};
// Creating a session makes the router build tunnels, which can take minutes.
constexpr std::chrono::milliseconds RECV_TIMEOUT{3min};
constexpr std::chrono::milliseconds ACCEPT_WAIT{MAX_WAIT_FOR_IO};
constexpr std::chrono::milliseconds PEER_DEST_RECV_TIMEOUT{1s};
constexpr size_t MAX_MSG_SIZE{65536};

// Public key (256) and signing key (128), then the certificate: type (1) and length (2).
constexpr size_t CERT_LEN_POS{385};
constexpr size_t DEST_LEN_BASE{387};

constexpr std::string_view SESSION_CREATE{"SESSION CREATE"};

std::string GenerateSessionId()
{
    unsigned char random[32];
    FillRandomBytes(random);
    return uint256{random}.ToHex().substr(0, 10);
}

/** A private key text never goes into a message: one damaged character would put the rest in the log. */
std::vector<unsigned char> DecodePrivateKey(std::string_view text)
{
    auto decoded{Base64Decode(I2PBase64Swap(text))};
    if (!decoded) throw std::runtime_error{tinyformat::FormatToString("Cannot decode Base64 private key (%u characters)", text.size())};
    return std::move(*decoded);
}

/**
 * Only a key file that is not there may be made anew. One that exists but cannot be read (modes,
 * I/O errors, a link whose target is not mounted) holds the node's address: replacing it would
 * lose that address for good.
 */
bool KeyFileMissing(const fs::path& path)
{
    std::error_code ec;
    return fs::symlink_status(path, ec).type() == fs::file_type::not_found;
}

} // namespace

std::string I2PBase64Swap(std::string_view text)
{
    std::string swapped{text};
    for (char& c : swapped) {
        switch (c) {
        case '+': c = '-'; break;
        case '-': c = '+'; break;
        case '/': c = '~'; break;
        case '~': c = '/'; break;
        default: break;
        }
    }
    return swapped;
}

std::vector<unsigned char> I2PBase64Decode(std::string_view text)
{
    auto decoded{Base64Decode(I2PBase64Swap(text))};
    if (!decoded) throw std::runtime_error{tinyformat::FormatToString("Cannot decode Base64: \"%s\"", text)};
    return std::move(*decoded);
}

CNetAddr I2PDestinationToAddress(const std::vector<unsigned char>& dest)
{
    unsigned char hash[CSHA256::OUTPUT_SIZE];
    CSHA256{}.Write(dest.data(), dest.size()).Finalize(hash);
    const std::string name{Base32Encode(hash, /*pad=*/false) + ".b32.i2p"};
    CNetAddr addr;
    if (!addr.SetSpecial(name)) throw std::runtime_error{tinyformat::FormatToString("Cannot parse I2P address: \"%s\"", name)};
    return addr;
}

namespace sam {

Session::Reply::Reply(std::string_view request, std::string text)
    : m_text{std::move(text)},
      m_request{request.starts_with(SESSION_CREATE) ? std::string{SESSION_CREATE} + " ..." : std::string{request}}
{
    for (const std::span<const char> field : util::SplitToSpans(m_text, " ")) {
        const std::string_view token{field.data(), field.size()};
        const size_t eq{token.find('=')};
        std::string key{token.substr(0, eq)};
        std::optional<std::string> value;
        if (eq != std::string_view::npos) value = std::string{token.substr(eq + 1)};
        m_values.try_emplace(std::move(key), std::move(value));
    }
}

std::string Session::Reply::GetValue(const std::string& key) const
{
    const auto it{m_values.find(key)};
    if (it == m_values.end() || !it->second) {
        throw std::runtime_error{tinyformat::FormatToString("Missing %s= in the reply to \"%s\": \"%s\"", key, m_request, m_text)};
    }
    return *it->second;
}

Session::Session(const fs::path& key_file, const Proxy& control_host, std::shared_ptr<CThreadInterrupt> interrupt)
    : m_key_file{key_file}, m_sam_proxy{control_host}, m_interrupt{std::move(interrupt)}, m_transient{false}
{
}

Session::Session(const Proxy& control_host, std::shared_ptr<CThreadInterrupt> interrupt)
    : m_sam_proxy{control_host}, m_interrupt{std::move(interrupt)}, m_transient{true}
{
}

Session::~Session()
{
    std::lock_guard lock{m_mutex};
    Disconnect();
}

bool Session::Listen(Connection& conn)
{
    try {
        std::lock_guard lock{m_mutex};
        CreateIfNotCreatedAlready();
        conn.local_address = m_own_address;
        conn.socket = OpenAcceptStream();
        return true;
    } catch (const std::runtime_error& e) {
        LogError("Couldn't listen: %s\n", e.what());
        CheckControlSock();
    }
    return false;
}

bool Session::Accept(Connection& conn)
{
    std::string errmsg;
    bool disconnect{false};
    while (!m_interrupt->Interrupted()) {
        Sock::Event occurred{0};
        if (!conn.socket || !conn.socket->Wait(ACCEPT_WAIT, Sock::RECV, &occurred)) {
            errmsg = "wait on socket failed";
            break;
        }
        if (occurred == 0) continue;

        std::string peer_dest;
        try {
            peer_dest = conn.socket->RecvUntilTerminator('\n', PEER_DEST_RECV_TIMEOUT, *m_interrupt, MAX_MSG_SIZE);
        } catch (const std::runtime_error& e) {
            errmsg = e.what();
            break;
        }
        try {
            conn.peer_address = CService{I2PDestinationToAddress(I2PBase64Decode(peer_dest)), 0};
        } catch (const std::runtime_error& e) {
            // The bridge writes a status line here instead of a destination when the session died.
            if (peer_dest.find("RESULT=I2P_ERROR") != std::string::npos) {
                errmsg = tinyformat::FormatToString("unexpected reply that hints the session is unusable: %s", peer_dest);
                disconnect = true;
            } else {
                errmsg = e.what();
            }
            break;
        }
        return true;
    }

    if (m_interrupt->Interrupted()) {
        LogDebug(KXLog::I2P, "Accept was interrupted\n");
    } else {
        LogDebug(KXLog::I2P, "Error accepting%s: %s\n", disconnect ? " (will close the session)" : "", errmsg);
    }
    if (disconnect) {
        std::lock_guard lock{m_mutex};
        Disconnect();
    } else {
        CheckControlSock();
    }
    return false;
}

bool Session::Connect(const CService& to, Connection& conn, bool& proxy_error)
{
    // I2P has no ports: asking for one is the request's fault, not the bridge's.
    if (to.GetPort() != 0) {
        LogDebug(KXLog::I2P, "Error connecting to %s, connection refused due to arbitrary port %s\n", to.ToStringAddrPort(), to.GetPort());
        proxy_error = false;
        return false;
    }

    proxy_error = true;
    conn.peer_address = to;

    std::unique_ptr<Sock> sock;
    try {
        std::string session_id;
        {
            std::lock_guard lock{m_mutex};
            CreateIfNotCreatedAlready();
            session_id = m_session_id;
            conn.local_address = m_own_address;
            sock = OpenSamSocket();
        }

        const Reply lookup_reply{SendCommand(*sock, tinyformat::FormatToString("NAMING LOOKUP NAME=%s", to.ToStringAddr()), true)};
        const std::string peer_dest{lookup_reply.GetValue("VALUE")};

        const Reply connect_reply{SendCommand(*sock, tinyformat::FormatToString("STREAM CONNECT ID=%s DESTINATION=%s SILENT=false", session_id, peer_dest), false)};
        const std::string result{connect_reply.GetValue("RESULT")};
        if (result == "OK") {
            conn.socket = std::move(sock);
            return true;
        }
        if (result == "INVALID_ID") {
            std::lock_guard lock{m_mutex};
            Disconnect();
            throw std::runtime_error{"Invalid session id"};
        }
        // The peer was tried and found unreachable: that counts against the peer.
        if (result == "CANT_REACH_PEER" || result == "TIMEOUT") proxy_error = false;
        throw std::runtime_error{tinyformat::FormatToString("\"%s\"", connect_reply.m_text)};
    } catch (const std::runtime_error& e) {
        LogDebug(KXLog::I2P, "Error connecting to %s: %s\n", to.ToStringAddrPort(), e.what());
        CheckControlSock();
    }
    return false;
}

Session::Reply Session::SendCommand(const Sock& sock, const std::string& request, bool check_result_ok) const
{
    const std::string line{request + "\n"};
    sock.SendComplete(std::span<const char>{line.data(), line.size()}, SEND_TIMEOUT, *m_interrupt);

    Reply reply{request, sock.RecvUntilTerminator('\n', RECV_TIMEOUT, *m_interrupt, MAX_MSG_SIZE)};
    if (check_result_ok && reply.GetValue("RESULT") != "OK") {
        throw std::runtime_error{tinyformat::FormatToString("Unexpected reply to \"%s\": \"%s\"", reply.m_request, reply.m_text)};
    }
    return reply;
}

std::unique_ptr<Sock> Session::OpenSamSocket() const
{
    auto sock{m_sam_proxy.Connect()};
    if (!sock) throw std::runtime_error{tinyformat::FormatToString("Cannot connect to %s", m_sam_proxy.ToString())};
    SendCommand(*sock, "HELLO VERSION MIN=3.1 MAX=3.1", true);
    return sock;
}

void Session::GenerateDestination(const Sock& sock)
{
    // Signature type 7 is Ed25519.
    const Reply reply{SendCommand(sock, "DEST GENERATE SIGNATURE_TYPE=7", false)};
    m_private_key = DecodePrivateKey(reply.GetValue("PRIV"));
}

void Session::CreateAndSaveKey(const Sock& sock)
{
    GenerateDestination(sock);
    const std::string data{m_private_key.begin(), m_private_key.end()};
    if (!WriteFileContents(m_key_file, data)) {
        throw std::runtime_error{tinyformat::FormatToString("Cannot save I2P private key to %s", fs::QuotedPath(m_key_file))};
    }
}

std::vector<unsigned char> Session::PublicDestination() const
{
    const size_t key_len{m_private_key.size()};
    if (key_len < DEST_LEN_BASE) {
        throw std::runtime_error{tinyformat::FormatToString("The private key is too short (%d < %d)", key_len, DEST_LEN_BASE)};
    }
    const uint16_t cert_len{static_cast<uint16_t>(m_private_key[CERT_LEN_POS] << 8 | m_private_key[CERT_LEN_POS + 1])};
    const size_t dest_len{DEST_LEN_BASE + cert_len};
    if (key_len < dest_len) {
        throw std::runtime_error{tinyformat::FormatToString("Certificate length (%d) designates that the private key should be %d bytes, but it is only %d bytes",
                                                            cert_len, dest_len, key_len)};
    }
    return {m_private_key.begin(), m_private_key.begin() + dest_len};
}

void Session::CreateIfNotCreatedAlready()
{
    std::string errmsg;
    if (m_control_sock && m_control_sock->IsConnected(errmsg)) return;

    const std::string session_type{m_transient ? "transient" : "persistent"};
    const std::string session_id{GenerateSessionId()};
    LogDebug(KXLog::I2P, "Creating %s I2P SAM session %s with %s\n", session_type, session_id, m_sam_proxy.ToString());

    auto sock{OpenSamSocket()};
    if (m_transient) {
        const Reply reply{SendCommand(*sock,
                                      tinyformat::FormatToString("SESSION CREATE STYLE=STREAM ID=%s DESTINATION=TRANSIENT SIGNATURE_TYPE=7 "
                                                                 "i2cp.leaseSetEncType=4,0 inbound.quantity=1 outbound.quantity=1",
                                                                 session_id),
                                      true)};
        // The bridge answers a transient creation with the whole new private key.
        m_private_key = DecodePrivateKey(reply.GetValue("DESTINATION"));
    } else {
        auto [read_ok, data]{ReadFileContents(m_key_file, FinalLink::Refuse)};
        if (read_ok) {
            m_private_key.assign(data.begin(), data.end());
        } else if (KeyFileMissing(m_key_file)) {
            CreateAndSaveKey(*sock);
        } else {
            throw std::runtime_error{tinyformat::FormatToString("Cannot read I2P private key from %s", fs::QuotedPath(m_key_file))};
        }
        SendCommand(*sock,
                    tinyformat::FormatToString("SESSION CREATE STYLE=STREAM ID=%s DESTINATION=%s "
                                               "i2cp.leaseSetEncType=4,0 inbound.quantity=3 outbound.quantity=3",
                                               session_id, I2PBase64Swap(Base64Encode(m_private_key))),
                    true);
    }

    m_own_address = CService{I2PDestinationToAddress(PublicDestination()), 0};
    m_session_id = session_id;
    m_control_sock = std::move(sock);

    LogInfo("%s I2P SAM session %s created, my address=%s\n", CapitalizeFirst(session_type), m_session_id, m_own_address.ToStringAddrPort());
}

std::unique_ptr<Sock> Session::OpenAcceptStream()
{
    auto sock{OpenSamSocket()};
    const Reply reply{SendCommand(*sock, tinyformat::FormatToString("STREAM ACCEPT ID=%s SILENT=false", m_session_id), false)};
    const std::string result{reply.GetValue("RESULT")};
    if (result == "OK") return sock;
    if (result == "INVALID_ID") Disconnect();
    throw std::runtime_error{tinyformat::FormatToString("\"%s\"", reply.m_text)};
}

void Session::CheckControlSock()
{
    std::lock_guard lock{m_mutex};
    std::string errmsg;
    if (m_control_sock && !m_control_sock->IsConnected(errmsg)) {
        LogDebug(KXLog::I2P, "Control socket error: %s\n", errmsg);
        Disconnect();
    }
}

void Session::Disconnect()
{
    if (m_control_sock) {
        if (m_session_id.empty()) {
            LogInfo("Destroying incomplete I2P SAM session\n");
        } else {
            LogInfo("Destroying I2P SAM session %s\n", m_session_id);
        }
        m_control_sock.reset();
    }
    m_session_id.clear();
}

} // namespace sam
} // namespace i2p
