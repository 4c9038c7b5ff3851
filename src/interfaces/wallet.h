// The interfaces through which a program uses one wallet, and loads and lists wallets.
#ifndef ZELTAR_INTERFACES_WALLET_H
#define ZELTAR_INTERFACES_WALLET_H

namespace interfaces {

/** A handle on one loaded wallet, held by the parts of the program that show or use it. */
class Wallet
{
public:
    virtual ~Wallet() = default;
};

class WalletLoader
{
public:
    virtual ~WalletLoader() = default;
};

} // namespace interfaces

#endif // ZELTAR_INTERFACES_WALLET_H
