#include <torcontrol.h>

#include <logging.h>
#include <netbase.h>
#include <util/strencodings.h>
#include <util/string.h>

#include <cerrno>
#include <optional>
#include <span>
#include <stdexcept>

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
