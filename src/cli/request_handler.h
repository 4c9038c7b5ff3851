// What one zeltar-cli call sends and how the server's reply becomes the value the client prints.
// The HTTP exchange is the same for every mode: it asks a handler for the request, then hands it
// the parsed reply. A handler belongs to one call on one thread; BuildRequest always runs before
// HandleReply on the same object, so a handler may keep what it needs from the request.
#ifndef ZELTAR_CLI_REQUEST_HANDLER_H
#define ZELTAR_CLI_REQUEST_HANDLER_H

#include <univalue.h>

#include <string>
#include <vector>

class BaseRequestHandler
{
public:
    virtual ~BaseRequestHandler() = default;
    /** One request object, or an array of them sent as one batch. */
    virtual UniValue BuildRequest(const std::string& method, const std::vector<std::string>& args) = 0;
    /** The reply as the caller reads it: an object whose "result" and "error" members are taken. */
    virtual UniValue HandleReply(const UniValue& reply) = 0;
};

/** A plain command: positional parameters, or named ones when -named is set. */
class DefaultRequestHandler : public BaseRequestHandler
{
public:
    UniValue BuildRequest(const std::string& method, const std::vector<std::string>& args) override;
    UniValue HandleReply(const UniValue& reply) override;
};

/** -generate: a positional generatetoaddress call whose answer names the address it paid. */
class GenerateToAddressRequestHandler : public BaseRequestHandler
{
public:
    UniValue BuildRequest(const std::string& method, const std::vector<std::string>& args) override;
    UniValue HandleReply(const UniValue& reply) override;

private:
    std::string m_address;
};

/**
 * Turns a reply's non-null "error" into the text printed on standard error and the exit code.
 * The exit code is never a multiple of 256, since a POSIX status keeps only the low 8 bits and a
 * failed call must not read as success.
 */
void FormatRpcError(const UniValue& error, std::string& output, int& exit_code);

#endif // ZELTAR_CLI_REQUEST_HANDLER_H
