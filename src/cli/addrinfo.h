// zeltar-cli -addrinfo: the number of addresses the node knows per network and in total, reduced
// from one getaddrmaninfo call. Stateless; main thread only, like the rest of the client.
#ifndef ZELTAR_CLI_ADDRINFO_H
#define ZELTAR_CLI_ADDRINFO_H

#include <cli/request_handler.h>

#include <univalue.h>

#include <string>
#include <vector>

class AddrinfoRequestHandler : public BaseRequestHandler
{
public:
    /** One getaddrmaninfo request (not a batch); throws when arguments follow -addrinfo. */
    UniValue BuildRequest(const std::string& method, const std::vector<std::string>& args) override;
    /** {"addresses_known": {network: total, ..., "total": all}}, or the server's error unchanged. */
    UniValue HandleReply(const UniValue& reply) override;
};

#endif // ZELTAR_CLI_ADDRINFO_H
