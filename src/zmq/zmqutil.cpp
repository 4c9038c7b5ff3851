#include <zmq/zmqutil.h>

#include <logging.h>
#include <netaddress.h>
#include <netbase.h>

#include <zmq.h>

#include <cerrno>
#include <optional>

void zmqError(const std::string& text)
{
    LogDebug(KXLog::ZMQ, "Error: %s, msg: %s\n", text, zmq_strerror(errno));
}

bool IsIPv6TcpAddress(const std::string& address)
{
    static constexpr std::string_view TCP_SCHEME{"tcp://"};
    const size_t scheme_pos{address.rfind(TCP_SCHEME)};
    if (scheme_pos != 0) return false;
    const size_t colon{address.rfind(':')};
    // With no ':' after the scheme the whole rest is the host.
    const std::string host{colon == std::string::npos || colon < TCP_SCHEME.size()
                               ? address.substr(TCP_SCHEME.size())
                               : address.substr(TCP_SCHEME.size(), colon - TCP_SCHEME.size())};
    const std::optional<CNetAddr> addr{LookupHost(host, /*allow_lookup=*/false)};
    return addr.has_value() && addr->IsIPv6();
}
