// The HTML description of one transaction-history row: status in words, origin, destinations,
// amounts, fee, notes, identifiers, sizes, merchant and maturity, and a debug section while a
// debug log category is on. Built on the GUI thread from the node and wallet interfaces.
#ifndef ZELTAR_QT_TRANSACTIONDESC_H
#define ZELTAR_QT_TRANSACTIONDESC_H

#include <qt/zeltarunits.h>

#include <QObject>
#include <QString>

#include <string>

namespace interfaces {
class Node;
class Wallet;
struct WalletTxStatus;
} // namespace interfaces

class TransactionRecord;

/** The name of a stored payment request's merchant (the second certificate common name), if any. */
bool paymentRequestMerchant(const std::string& request, QString& merchant);

class TransactionDesc : public QObject
{
    Q_OBJECT

public:
    static QString describeHtml(interfaces::Node& node, interfaces::Wallet& wallet, const TransactionRecord& rec, ZeltarUnit unit);

private:
    TransactionDesc() = default;
    static QString statusText(const interfaces::WalletTxStatus& status, bool in_mempool);
};

#endif // ZELTAR_QT_TRANSACTIONDESC_H
