// One payment of a spend, as the callers of transaction building name it. A plain value.
#ifndef ZELTAR_WALLET_RECIPIENT_H
#define ZELTAR_WALLET_RECIPIENT_H

#include <addresstype.h>
#include <consensus/amount.h>

namespace wallet {

struct CRecipient {
    /** The no-destination alternative pays the raw script it carries. */
    CTxDestination destination;
    CAmount amount{0};
    /** This recipient pays a share of the fee. */
    bool subtract_fee{false};
};

} // namespace wallet

#endif // ZELTAR_WALLET_RECIPIENT_H
