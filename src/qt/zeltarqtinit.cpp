// zeltar-qt's factories over its own node context.
#include <qt/zeltarqtinit.h>

#include <init.h>
#include <interfaces/chain.h>
#include <interfaces/echo.h>
#include <interfaces/mining.h>
#include <interfaces/node.h>
#include <interfaces/wallet.h>
#include <node/context.h>
#include <util/check.h>

namespace init {
namespace {

class ZeltarQtInit : public interfaces::Init
{
public:
    ZeltarQtInit()
    {
        InitContext(m_node);
        m_node.init_interface = this;
    }
    // The signal thread must stop reaching the context before the context goes.
    ~ZeltarQtInit() override { UnpublishShutdownRequest(); }
    std::unique_ptr<interfaces::Node> makeNode() override { return interfaces::MakeNode(m_node); }
    std::unique_ptr<interfaces::Chain> makeChain() override { return interfaces::MakeChain(m_node); }
    std::unique_ptr<interfaces::Mining> makeMining() override { return interfaces::MakeMining(m_node, /*wait_loaded=*/true); }
    std::unique_ptr<interfaces::WalletLoader> makeWalletLoader(interfaces::Chain& chain) override
    {
        return wallet::MakeWalletLoaderImpl(chain, *Assert(m_node.args));
    }
    std::unique_ptr<interfaces::Echo> makeEcho() override { return interfaces::MakeEcho(); }
    const char* exeName() override { return "zeltar-qt"; }

private:
    node::NodeContext m_node;
};

} // namespace
} // namespace init

namespace interfaces {
std::unique_ptr<Init> CreateGuiInit(int /*argc*/, char* /*argv*/[])
{
    return std::make_unique<init::ZeltarQtInit>();
}
} // namespace interfaces
