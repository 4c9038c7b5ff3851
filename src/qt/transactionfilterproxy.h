// Hides transaction-history rows by conflicted state, record type, date range, search text and
// minimum amount; sorting is the base proxy's. The history view and the overview page each own
// one over the wallet's transaction table model. GUI thread only.
#ifndef ZELTAR_QT_TRANSACTIONFILTERPROXY_H
#define ZELTAR_QT_TRANSACTIONFILTERPROXY_H

#include <consensus/amount.h>

#include <QDateTime>
#include <QSortFilterProxyModel>
#include <QString>

#include <cstdint>
#include <optional>

class TransactionFilterProxy : public QSortFilterProxyModel
{
    Q_OBJECT

public:
    explicit TransactionFilterProxy(QObject* parent = nullptr);

    static constexpr quint32 AllTypes{0xFFFFFFFF};
    static quint32 typeBit(int type) { return 1u << (static_cast<unsigned>(type) & 31u); }

    /** Both bounds inclusive; an empty one is no bound. */
    void setDateBounds(const std::optional<QDateTime>& from, const std::optional<QDateTime>& to);
    /** The same text again does not re-filter. */
    void setSearchText(const QString& text);
    void setTypeMask(quint32 mask);
    /** Compared with the absolute amount. */
    void setMinimumAmount(const CAmount& minimum);
    void setShowConflicted(bool show);

protected:
    bool filterAcceptsRow(int source_row, const QModelIndex& source_parent) const override;

private:
    std::optional<QDateTime> m_date_from;
    std::optional<QDateTime> m_date_to;
    QString m_search_text;
    quint32 m_type_mask{AllTypes};
    CAmount m_min_amount{0};
    bool m_show_conflicted{true};
};

#endif // ZELTAR_QT_TRANSACTIONFILTERPROXY_H
