#include <zmq/zmqutil.h>

#include <logging.h>
#include <netaddress.h>
#include <netbase.h>

#include <zmq.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <optional>

void zmqError(const std::string& text)
{
    LogDebug(KXLog::ZMQ, "Error: %s, msg: %s\n", text, zmq_strerror(errno));
}

bool IsIPv6TcpAddress(const std::string& address)
{
    const size_t scheme_pos{address.rfind(ADDRESS_PREFIX_TCP)};
    if (scheme_pos != 0) return false;
    const size_t colon{address.rfind(':')};
    // With no ':' after the scheme the whole rest is the host.
    const std::string host{colon == std::string::npos || colon < ADDRESS_PREFIX_TCP.size()
                               ? address.substr(ADDRESS_PREFIX_TCP.size())
                               : address.substr(ADDRESS_PREFIX_TCP.size(), colon - ADDRESS_PREFIX_TCP.size())};
    const std::optional<CNetAddr> addr{LookupHost(host, /*allow_lookup=*/false)};
    return addr.has_value() && addr->IsIPv6();
}

bool HasValidTcpPort(std::string_view address)
{
    if (!address.starts_with(ADDRESS_PREFIX_TCP)) return false;
    const std::string_view rest{address.substr(ADDRESS_PREFIX_TCP.size())};
    const size_t colon{rest.rfind(':')};
    if (colon == std::string_view::npos) return false;
    const std::string_view text{rest.substr(colon + 1)};
    uint16_t port{0};
    // from_chars takes no sign or blank and fails beyond 16 bits.
    const auto [end, error]{std::from_chars(text.data(), text.data() + text.size(), port)};
    return !text.empty() && error == std::errc{} && end == text.data() + text.size() && port != 0;
}
