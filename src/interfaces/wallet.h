// The interface through which a program loads and lists wallets.
#ifndef ZELTAR_INTERFACES_WALLET_H
#define ZELTAR_INTERFACES_WALLET_H

namespace interfaces {

class WalletLoader
{
public:
    virtual ~WalletLoader() = default;
};

} // namespace interfaces

#endif // ZELTAR_INTERFACES_WALLET_H
