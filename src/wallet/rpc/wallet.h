// The wallet's RPC methods as one list, which the wallet loader wraps and registers in the node's
// table. Every actor expects the request's context to hold a pointer to the wallet context.
#ifndef ZELTAR_WALLET_RPC_WALLET_H
#define ZELTAR_WALLET_RPC_WALLET_H

#include <span>

class CRPCCommand;

namespace wallet {

/** A fixed sequence, one entry per wallet RPC method, living as long as the process. */
std::span<const CRPCCommand> GetWalletRPCCommands();

} // namespace wallet

#endif // ZELTAR_WALLET_RPC_WALLET_H
