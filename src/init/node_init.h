// The factories every in-process node program's init object shares: each interface made over the one
// node context the program runs. The programs differ only in who owns that context and their name.
// Made once in main, before any thread that reaches the context.
#ifndef ZELTAR_INIT_NODE_INIT_H
#define ZELTAR_INIT_NODE_INIT_H

#include <init.h>
#include <interfaces/chain.h>
#include <interfaces/echo.h>
#include <interfaces/init.h>
#include <interfaces/mining.h>
#include <interfaces/node.h>
#include <interfaces/wallet.h>
#include <node/context.h>
#include <rpc/minerregistry.h>
#include <util/check.h>
#include <wallet/zltm_builder.h>

#include <memory>

namespace init {
class NodeInit : public interfaces::Init
{
public:
    explicit NodeInit(node::NodeContext& node) : m_node{node}
    {
        InitContext(m_node);
        m_node.init_interface = this;
        // Before the RPC server starts: the registry's on-chain commands reach the wallet only through this.
        SetZLTMTransactionSender(&SendZLTMTransaction);
    }
    // The signal thread outlives main: it must stop reaching the context before the context goes.
    ~NodeInit() override { UnpublishShutdownRequest(); }
    std::unique_ptr<interfaces::Node> makeNode() override { return interfaces::MakeNode(m_node); }
    std::unique_ptr<interfaces::Chain> makeChain() override { return interfaces::MakeChain(m_node); }
    std::unique_ptr<interfaces::Mining> makeMining() override { return interfaces::MakeMining(m_node, /*wait_loaded=*/true); }
    std::unique_ptr<interfaces::WalletLoader> makeWalletLoader(interfaces::Chain& chain) override
    {
        return wallet::MakeWalletLoaderImpl(chain, *Assert(m_node.args));
    }
    std::unique_ptr<interfaces::Echo> makeEcho() override { return interfaces::MakeEcho(); }

private:
    node::NodeContext& m_node;
};
} // namespace init

#endif // ZELTAR_INIT_NODE_INIT_H
