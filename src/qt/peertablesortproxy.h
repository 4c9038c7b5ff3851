// Orders the peer list by each column's raw statistics (times, byte counts, microseconds) rather
// than by the texts shown. Owned by the client model over its peer table model; GUI thread only.
#ifndef ZELTAR_QT_PEERTABLESORTPROXY_H
#define ZELTAR_QT_PEERTABLESORTPROXY_H

#include <QModelIndex>
#include <QSortFilterProxyModel>

class PeerTableSortProxy : public QSortFilterProxyModel
{
    Q_OBJECT
public:
    explicit PeerTableSortProxy(QObject* parent = nullptr) : QSortFilterProxyModel(parent) {}

protected:
    /** The source must be a PeerTableModel. */
    bool lessThan(const QModelIndex& left_index, const QModelIndex& right_index) const override;
};

#endif // ZELTAR_QT_PEERTABLESORTPROXY_H
