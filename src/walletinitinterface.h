// How the node's start-up reaches the wallet component: one constant, stateless object through
// which it registers the wallet options, lets the wallet adjust options before they are checked,
// and has the wallet loader made and added to the node's chain clients. Used on the start-up thread.
#ifndef ZELTAR_WALLETINITINTERFACE_H
#define ZELTAR_WALLETINITINTERFACE_H

class ArgsManager;
namespace node {
struct NodeContext;
} // namespace node

class WalletInitInterface
{
public:
    /** Whether the wallet endpoint is served. */
    virtual bool HasWalletSupport() const = 0;
    virtual void AddWalletOptions(ArgsManager& argsman) const = 0;
    /** On the process-wide option registry; false would end the start-up. */
    virtual bool ParameterInteraction() const = 0;
    /** Before the chain clients are driven; makes nothing with -disablewallet. */
    virtual void Construct(node::NodeContext& node) const = 0;
    virtual ~WalletInitInterface() = default;
};

extern const WalletInitInterface& g_wallet_init_interface;

#endif // ZELTAR_WALLETINITINTERFACE_H
