// The node window's ban list: one row per banned subnet with the time its ban ends, from a
// cached, optionally sorted copy of the node's ban map that every refresh rebuilds. Owned by the
// client model; GUI thread only (node-side changes arrive as queued refresh calls).
#ifndef ZELTAR_QT_BANTABLEMODEL_H
#define ZELTAR_QT_BANTABLEMODEL_H

#include <net_types.h>
#include <netaddress.h>

#include <QAbstractTableModel>
#include <QModelIndex>
#include <QStringList>
#include <QVariant>

#include <memory>

namespace interfaces {
class Node;
} // namespace interfaces

/** One ban: the subnet and its entry. */
struct CombinedBan {
    CSubNet subnet;
    CBanEntry banEntry;
};

class BanTableCache;

class BanTableModel : public QAbstractTableModel
{
    Q_OBJECT
public:
    /** Loads the bans once; the node must outlive the model. */
    explicit BanTableModel(interfaces::Node& node, QObject* parent);
    ~BanTableModel() override;

    enum class Column : int {
        Address = 0,
        BannedUntil = 1,
    };

    QModelIndex index(int row, int column, const QModelIndex& parent = QModelIndex()) const override;
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    /** Keeps the order for later refreshes, then refreshes. */
    void sort(int column, Qt::SortOrder order) override;

    /** Lifts the ban of the index's row; false, and no node call, for an index without a row. */
    bool unban(const QModelIndex& index);
    /** Whether there is a ban to show. */
    bool shouldShow();

public Q_SLOTS:
    /** Rebuilds the rows, announced as a layout change. */
    void refresh();

private:
    interfaces::Node& node;
    const QStringList columns;
    const std::unique_ptr<BanTableCache> cache;
};

#endif // ZELTAR_QT_BANTABLEMODEL_H
