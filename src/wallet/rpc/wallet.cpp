#include <wallet/rpc/wallet.h>

#include <rpc/server.h>

namespace wallet {

// No wallet RPC method exists yet.
std::span<const CRPCCommand> GetWalletRPCCommands()
{
    return {};
}

} // namespace wallet
