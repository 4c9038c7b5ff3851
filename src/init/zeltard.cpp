/*
 * Gives the daemon its Init object: NodeInit's behaviour plus a program name, reachable elsewhere
 * only through the factory at the end.
 */
#include <init/node_init.h>
#include <interfaces/chain.h>
#include <interfaces/echo.h>
#include <interfaces/init.h>
#include <interfaces/mining.h>
#include <interfaces/node.h>
#include <interfaces/wallet.h>
#include <node/context.h>
#include <util/check.h>

namespace init {
namespace {

class ZeltardInit : public NodeInit
{
public:
    using NodeInit::NodeInit;
    // A string literal, so the pointer stays valid even after this object is destroyed.
    const char* exeName() override { return "zeltard"; }
};

} // namespace
} // namespace init

namespace interfaces {
std::unique_ptr<Init> MakeDaemonInit(node::NodeContext& node)
{
    return std::make_unique<init::ZeltardInit>(node);
}
} // namespace interfaces
