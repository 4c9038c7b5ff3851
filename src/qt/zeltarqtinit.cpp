// zeltar-qt's factories over its own node context.
#include <qt/zeltarqtinit.h>

#include <init/node_init.h>
#include <interfaces/chain.h>
#include <interfaces/echo.h>
#include <interfaces/mining.h>
#include <interfaces/node.h>
#include <interfaces/wallet.h>
#include <node/context.h>
#include <util/check.h>

namespace init {
namespace {

// The context is a base so that it exists before the factories' base, which initialises it.
class ZeltarQtInit : private node::NodeContext, public NodeInit
{
public:
    ZeltarQtInit() : NodeInit{static_cast<node::NodeContext&>(*this)} {}
    const char* exeName() override { return "zeltar-qt"; }
};

} // namespace
} // namespace init

namespace interfaces {
std::unique_ptr<Init> CreateGuiInit(int /*argc*/, char* /*argv*/[])
{
    return std::make_unique<init::ZeltarQtInit>();
}
} // namespace interfaces
