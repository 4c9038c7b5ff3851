// One send on its way from the send dialog to the wallet: the recipients as entered, the
// transaction the wallet model built for them and its fee. The send dialog makes it, the wallet
// model fills and commits it. A plain value used on the GUI thread only.
#ifndef ZELTAR_QT_PENDINGTRANSACTION_H
#define ZELTAR_QT_PENDINGTRANSACTION_H

#include <consensus/amount.h>
#include <primitives/transaction.h>
#include <qt/sendcoinsrecipient.h>

#include <QList>

#include <cstdint>

class PendingTransaction
{
public:
    explicit PendingTransaction(const QList<SendCoinsRecipient>& recipients);

    QList<SendCoinsRecipient> recipients() const { return m_recipients; }

    /** Null until the wallet model sets it. */
    CTransactionRef& transaction() { return m_transaction; }
    void setTransaction(const CTransactionRef& transaction) { m_transaction = transaction; }

    CAmount fee() const { return m_fee; }
    void setFee(const CAmount& fee) { m_fee = fee; }

    /** 0 without a transaction. */
    int64_t virtualSize() const;
    CAmount totalAmount() const;

    /**
     * Gives each recipient the value of its output, skipping the change output at change_position
     * (-1 for none); stops at the last output, so a short transaction leaves the rest as they were.
     */
    void reassignAmounts(int change_position);

private:
    QList<SendCoinsRecipient> m_recipients;
    CTransactionRef m_transaction;
    CAmount m_fee{0};
};

#endif // ZELTAR_QT_PENDINGTRANSACTION_H
