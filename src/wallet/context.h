// What a wallet is built with from the node: the chain interface and the node's options. Owned by
// whoever starts the wallets; read only once the wallets exist. Holds no wallet itself.
#ifndef ZELTAR_WALLET_CONTEXT_H
#define ZELTAR_WALLET_CONTEXT_H

class ArgsManager;
namespace interfaces {
class Chain;
} // namespace interfaces

namespace wallet {

struct WalletContext {
    /** Null when wallets are used without a node (offline tools). */
    interfaces::Chain* chain{nullptr};
    ArgsManager* args{nullptr};
};

} // namespace wallet

#endif // ZELTAR_WALLET_CONTEXT_H
