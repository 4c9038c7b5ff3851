// The memory-pool command group: its table and registration. Rows follow the group's fixed order
// (sendrawtransaction first, submitpackage last) and arrive with their commands.
#include <rpc/register.h>
#include <rpc/server.h>

#include <array>

namespace {

const std::array<CRPCCommand, 0>& MempoolRPCCommands()
{
    static const std::array<CRPCCommand, 0> commands{};
    return commands;
}

} // namespace

void RegisterMempoolCommands(CRPCTable& table)
{
    for (const CRPCCommand& command : MempoolRPCCommands()) table.appendCommand(command.name, &command);
}
