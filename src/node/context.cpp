#include <node/context.h>

#include <addrman.h>
#include <banman.h>
#include <interfaces/chain.h>
#include <interfaces/mining.h>
#include <kernel/context.h>
#include <key.h>
#include <net_node.h>
#include <net_processing.h>
#include <netgroup.h>
#include <node/kernel_notifications.h>
#include <node/warnings.h>
#include <policy/fees/block_policy_estimator.h>
#include <scheduler.h>
#include <torcontrol.h>
#include <txmempool.h>
#include <validation.h>
#include <validationinterface.h>

namespace node {

NodeContext::NodeContext() = default;
NodeContext::~NodeContext()
{
    // The connection manager and address manager keep references to the network groups, and the
    // peer manager to all of them: reverse declaration order alone would free those first.
    peerman.reset();
    connman.reset();
    banman.reset();
    addrman.reset();
    netgroupman.reset();
}

} // namespace node
