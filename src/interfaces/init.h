// The object through which a program hands out its node-side interfaces. Each program has one,
// made at start and kept until its entry point returns. Factories of interfaces a program does not
// offer return an empty pointer. Used on the start-up thread.
#ifndef ZELTAR_INTERFACES_INIT_H
#define ZELTAR_INTERFACES_INIT_H

#include <interfaces/chain.h>
#include <interfaces/echo.h>
#include <interfaces/mining.h>
#include <interfaces/node.h>
#include <interfaces/wallet.h>

#include <memory>
#include <stdexcept>

namespace node {
struct NodeContext;
} // namespace node

namespace interfaces {

class Init
{
public:
    virtual ~Init() = default;
    virtual std::unique_ptr<Node> makeNode() { return nullptr; }
    virtual std::unique_ptr<Chain> makeChain() { return nullptr; }
    virtual std::unique_ptr<Mining> makeMining() { return nullptr; }
    virtual std::unique_ptr<WalletLoader> makeWalletLoader(Chain&) { return nullptr; }
    virtual std::unique_ptr<Echo> makeEcho() { return nullptr; }
    /** A factory slot no program fills. */
    virtual std::unique_ptr<Echo> makeNothing() { return nullptr; }
    /** No program of this system talks to another over inter-process connections. */
    virtual void* ipcHandle() { return nullptr; }
    virtual bool canListenForIpc() { return false; }
    /** The program's name, or null when it has none to show. */
    virtual const char* exeName() { return nullptr; }
    virtual void makeMiningLegacy()
    {
        throw std::runtime_error("Old mining interface (@2) not supported. Please update your client!");
    }
};

/** The daemon's object; it wires the context to the process-wide shutdown signal. Called once. */
std::unique_ptr<Init> MakeDaemonInit(node::NodeContext& node);

} // namespace interfaces

#endif // ZELTAR_INTERFACES_INIT_H
