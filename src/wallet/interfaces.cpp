#include <interfaces/wallet.h>
#include <wallet/wallet.h>

namespace wallet {

// Until the wallet's handle exists the load callbacks receive none.
std::unique_ptr<interfaces::Wallet> MakeWalletInterface(WalletContext&, const std::shared_ptr<CWallet>&)
{
    return nullptr;
}

} // namespace wallet
