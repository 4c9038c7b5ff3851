// What wallets are built with from the node (the chain interface, the scheduler, the node's
// options) and the registry of the wallets loaded in this node with the callbacks told of each
// new one. One per node; owned by whoever starts the wallets.
#ifndef ZELTAR_WALLET_CONTEXT_H
#define ZELTAR_WALLET_CONTEXT_H

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

class ArgsManager;
class CScheduler;
namespace interfaces {
class Chain;
class Wallet;
} // namespace interfaces

namespace wallet {

class CWallet;
using LoadWalletFn = std::function<void(std::unique_ptr<interfaces::Wallet> wallet)>;

struct WalletContext {
    /** Null when wallets are used without a node (offline tools). */
    interfaces::Chain* chain{nullptr};
    /** Set before the wallets are started; runs the periodic resend. */
    CScheduler* scheduler{nullptr};
    ArgsManager* args{nullptr};
    /** Taken before any wallet's lock, never after; not recursive. */
    std::mutex wallets_mutex;
    /** In registration order, no wallet twice. Guarded by wallets_mutex. */
    std::vector<std::shared_ptr<CWallet>> wallets;
    /** In registration order. Guarded by wallets_mutex. */
    std::list<LoadWalletFn> wallet_load_fns;
};

} // namespace wallet

#endif // ZELTAR_WALLET_CONTEXT_H
