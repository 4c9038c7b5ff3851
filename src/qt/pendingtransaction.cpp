// The pending send's size, total and the amounts actually paid after the fee was subtracted.
#include <qt/pendingtransaction.h>

#include <policy/virtual_size.h>

#include <cstddef>

PendingTransaction::PendingTransaction(const QList<SendCoinsRecipient>& recipients) : m_recipients{recipients} {}

int64_t PendingTransaction::virtualSize() const
{
    if (!m_transaction) return 0;
    return TransactionVirtualSize(*m_transaction, 0, g_bytes_per_sigop);
}

CAmount PendingTransaction::totalAmount() const
{
    CAmount total{0};
    for (const SendCoinsRecipient& recipient : m_recipients) total += recipient.amount;
    return total;
}

void PendingTransaction::reassignAmounts(int change_position)
{
    if (!m_transaction) return;
    const auto& outputs{m_transaction->vout};
    size_t i{0};
    for (SendCoinsRecipient& recipient : m_recipients) {
        if (change_position >= 0 && i == static_cast<size_t>(change_position)) ++i;
        if (i >= outputs.size()) break;
        recipient.amount = outputs[i].nValue;
        ++i;
    }
}
