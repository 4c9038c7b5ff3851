// Running one JSON-RPC request against the node's command table as if it had come over HTTP, for
// components that hold no HTTP connection. References the node context, never owns it; any thread.
#ifndef ZELTAR_INTERFACES_RPC_H
#define ZELTAR_INTERFACES_RPC_H

#include <univalue.h>

#include <memory>
#include <string>

namespace node {
struct NodeContext;
} // namespace node

namespace interfaces {

class Rpc
{
public:
    virtual ~Rpc() = default;
    /** The reply object; the HTTP status is not reported and dispatch errors pass to the caller. */
    virtual UniValue executeRpc(UniValue request, std::string uri, std::string user) = 0;
};

std::unique_ptr<Rpc> MakeRpc(node::NodeContext& node);

} // namespace interfaces

#endif // ZELTAR_INTERFACES_RPC_H
