// The wallet's RPC methods as one table, which the wallet loader wraps and registers in the node's
// table, and the definitions of the wallet-lifecycle, HD-key and balance-simulation methods. Every handler expects the request's
// context to hold a pointer to the wallet context. The table is built once, on the first call, and
// read without a lock afterwards; definitions are built per call.
#ifndef ZELTAR_WALLET_RPC_WALLET_H
#define ZELTAR_WALLET_RPC_WALLET_H

#include <span>

class CRPCCommand;
class RPCMethod;

namespace wallet {

/** Every wallet RPC method in its fixed order; the same array on every call, living as long as the process. */
std::span<const CRPCCommand> GetWalletRPCCommands();

RPCMethod createwallet();
RPCMethod loadwallet();
/** Returns only once the wallet object is destroyed. */
RPCMethod unloadwallet();
RPCMethod listwallets();
/** Needs no wallet context: it reads the wallet directory only. */
RPCMethod listwalletdir();
/** The extended keys behind the wallet's descriptors, each with the descriptors that use it. */
RPCMethod gethdkeys();
/** Adds and activates the default descriptors of one output type from an HD key the wallet holds. */
RPCMethod createwalletdescriptor();
/** Signs, stores and sends nothing; the coin lookups take the node's locks under cs_wallet. */
RPCMethod simulaterawtransaction();

} // namespace wallet

#endif // ZELTAR_WALLET_RPC_WALLET_H
