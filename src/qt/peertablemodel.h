// The node window's peer list: one row per connected peer, re-read from the node on a 250 ms
// timer while the window shows and reconciled by node id, so rows of peers that stay connected
// never move and views keep their selection. Owned by the client model; GUI thread only.
#ifndef ZELTAR_QT_PEERTABLEMODEL_H
#define ZELTAR_QT_PEERTABLEMODEL_H

#include <net_node.h>
#include <net_processing.h>

#include <QAbstractTableModel>
#include <QList>
#include <QMetaType>
#include <QModelIndex>
#include <QStringList>
#include <QVariant>

class QTimer;

namespace interfaces {
class Node;
} // namespace interfaces

/** One peer: its connection statistics and, when they could be read, its processing statistics. */
struct CNodeCombinedStats {
    CNodeStats nodeStats;
    CNodeStateStats nodeStateStats;
    bool nodeStateStatsAvailable{false};
};
Q_DECLARE_METATYPE(CNodeCombinedStats*)

class PeerTableModel : public QAbstractTableModel
{
    Q_OBJECT
public:
    /** Fills the rows once; the node must outlive the model. */
    explicit PeerTableModel(interfaces::Node& node, QObject* parent);
    ~PeerTableModel() override;

    enum class Column : int {
        PeerId = 0,
        Age,
        Address,
        Direction,
        Type,
        Network,
        Ping,
        Sent,
        Received,
        UserAgent,
    };

    enum {
        /** A CNodeCombinedStats* of the row, valid until the next refresh. */
        StatsRole = Qt::UserRole,
    };

    void startAutoRefresh();
    void stopAutoRefresh();

    QModelIndex index(int row, int column, const QModelIndex& parent = QModelIndex()) const override;
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

public Q_SLOTS:
    void refresh();

private:
    /** In ascending node id order, as the node lists its connections. */
    QList<CNodeCombinedStats> peersData;
    interfaces::Node& node;
    const QStringList columns;
    QTimer* const refreshTimer;
};

#endif // ZELTAR_QT_PEERTABLEMODEL_H
