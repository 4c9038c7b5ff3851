// The fee-estimation command group: its table and registration. Rows follow the group's fixed
// order (estimatesmartfee "util", then estimaterawfee "hidden") and arrive with their commands.
#include <rpc/register.h>
#include <rpc/server.h>

#include <array>

namespace {

const std::array<CRPCCommand, 0>& FeeEstimationRPCCommands()
{
    static const std::array<CRPCCommand, 0> commands{};
    return commands;
}

} // namespace

void RegisterFeeEstimationCommands(CRPCTable& table)
{
    for (const CRPCCommand& command : FeeEstimationRPCCommands()) table.appendCommand(command.name, &command);
}
