/*
 * Decides row by row whether a source row stays visible. The tests are joined by "and", and the
 * first that fails hides the row. Each setter stores its criterion and invalidates the filter,
 * which makes the base class ask filterAcceptsRow() again. The defaults let everything through.
 */
#include <qt/transactionfilterproxy.h>

#include <qt/transactionrecord.h>
#include <qt/transactiontablemodel.h>

#include <cstdlib>

TransactionFilterProxy::TransactionFilterProxy(QObject* parent) : QSortFilterProxyModel(parent) {}

bool TransactionFilterProxy::filterAcceptsRow(int source_row, const QModelIndex& source_parent) const
{
    // Making the index refreshes a stale status first, so the tests below see a current state.
    const QModelIndex index{sourceModel()->index(source_row, 0, source_parent)};

    if (!m_show_conflicted && index.data(TransactionTableModel::TxStatusRole).toInt() == TransactionStatus::Conflicted) return false;
    // Each type owns one bit: type 3 gives 1 << 3 = 8, so the row passes only if the mask contains
    // 8.
    if (!(typeBit(index.data(TransactionTableModel::TxTypeRole).toInt()) & m_type_mask)) return false;

    const QDateTime date{index.data(TransactionTableModel::TxDateRole).toDateTime()};
    if (m_date_from && date < *m_date_from) return false;
    if (m_date_to && date > *m_date_to) return false;

    const QString address{index.data(TransactionTableModel::TxAddressRole).toString()};
    const QString label{index.data(TransactionTableModel::TxLabelRole).toString()};
    const QString txid{index.data(TransactionTableModel::TxIdRole).toString()};
    // A match in one of the three fields is enough, and an empty search text is contained in every
    // string.
    if (!address.contains(m_search_text, Qt::CaseInsensitive) && !label.contains(m_search_text, Qt::CaseInsensitive) &&
        !txid.contains(m_search_text, Qt::CaseInsensitive)) {
        return false;
    }

    // The sign is dropped so that payments count by size: -500 passes a minimum of 400.
    const qint64 amount{std::llabs(index.data(TransactionTableModel::NetAmountRole).toLongLong())};
    return amount >= m_min_amount;
}

void TransactionFilterProxy::setDateBounds(const std::optional<QDateTime>& from, const std::optional<QDateTime>& to)
{
    m_date_from = from;
    m_date_to = to;
    invalidateFilter();
}

void TransactionFilterProxy::setSearchText(const QString& text)
{
    if (m_search_text == text) return;
    m_search_text = text;
    invalidateFilter();
}

void TransactionFilterProxy::setTypeMask(quint32 mask)
{
    m_type_mask = mask;
    invalidateFilter();
}

void TransactionFilterProxy::setMinimumAmount(const CAmount& minimum)
{
    m_min_amount = minimum;
    invalidateFilter();
}

void TransactionFilterProxy::setShowConflicted(bool show)
{
    m_show_conflicted = show;
    invalidateFilter();
}
