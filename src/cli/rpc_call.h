// One JSON-RPC call of zeltar-cli over HTTP: the endpoint the options name, the credentials,
// the POST through libevent's HTTP client and the checks of the answer, with the -rpcwait retry.
// Single-threaded: the event loop of each attempt runs on the calling thread.
#ifndef ZELTAR_CLI_RPC_CALL_H
#define ZELTAR_CLI_RPC_CALL_H

#include <univalue.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

class ArgsManager;
class BaseRequestHandler;

/** A failure worth retrying under -rpcwait. */
class CConnectionFailed : public std::runtime_error
{
public:
    explicit CConnectionFailed(const std::string& message) : std::runtime_error(message) {}
};

/** Filled by the libevent callbacks of one request; status 0 means no HTTP answer came. */
struct HttpReplyRecord {
    int status{0};
    int error{-1};
    std::string body;
};

/** Where an attempt connects. */
struct RpcEndpoint {
    std::string host;
    uint16_t port{0};
    /** Set when -rpcport overrides a port given in -rpcconnect. */
    std::optional<std::string> port_warning;
};

/** Host and port from -rpcconnect, -rpcport and the selected chain; throws for a bad port. */
RpcEndpoint ResolveRpcEndpoint(const ArgsManager& args);

/** "/" without a wallet, else "/wallet/" and the percent-encoded name; throws CConnectionFailed. */
std::string RpcRequestPath(const std::optional<std::string>& wallet);

/** Refuses -ipcconnect values that ask for a transport this client lacks. */
void CheckIpcConnect(const ArgsManager& args);

/** The text of a libevent request error code. */
std::string HttpErrorText(int code);

/** Sends the handler's request for method and args and returns the handler's view of the reply. */
UniValue ExecuteRpcCall(BaseRequestHandler& handler, const std::string& method, const std::vector<std::string>& args,
                        const std::optional<std::string>& wallet);

#endif // ZELTAR_CLI_RPC_CALL_H
