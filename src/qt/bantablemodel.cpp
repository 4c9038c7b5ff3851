// The ban list's cache, its order and the layout change of each refresh.
#include <qt/bantablemodel.h>

#include <interfaces/node.h>

#include <QDateTime>
#include <QList>
#include <QLocale>
#include <QString>

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

namespace {

/** Whether row a sorts before row b in the column and order; any other column leaves rows equal. */
class BanRowLessThan
{
public:
    BanRowLessThan(int column, Qt::SortOrder order) : m_column{column}, m_order{order} {}

    bool operator()(const CombinedBan& left, const CombinedBan& right) const
    {
        const CombinedBan* a{&left};
        const CombinedBan* b{&right};
        if (m_order == Qt::DescendingOrder) std::swap(a, b);
        switch (static_cast<BanTableModel::Column>(m_column)) {
        // std::string compares bytes as unsigned values, a proper prefix first.
        case BanTableModel::Column::Address: return a->subnet.ToString() < b->subnet.ToString();
        case BanTableModel::Column::BannedUntil: return a->banEntry.m_ban_until < b->banEntry.m_ban_until;
        }
        return false;
    }

private:
    int m_column;
    Qt::SortOrder m_order;
};

} // namespace

/** The model's copy of the node's bans. */
class BanTableCache
{
public:
    QList<CombinedBan> rows;
    /** -1: the ban map's own order. */
    int sortColumn{-1};
    Qt::SortOrder sortOrder{Qt::AscendingOrder};

    void reload(interfaces::Node& node)
    {
        banmap_t ban_map;
        node.bannedList(ban_map);
        rows.clear();
        rows.reserve(ban_map.size());
        for (const auto& [subnet, ban_entry] : ban_map) rows.append(CombinedBan{subnet, ban_entry});
        // Stable: bans that compare equal keep the map's subnet order.
        if (sortColumn != -1) std::stable_sort(rows.begin(), rows.end(), BanRowLessThan{sortColumn, sortOrder});
    }
};

BanTableModel::BanTableModel(interfaces::Node& node, QObject* parent)
    : QAbstractTableModel(parent),
      node{node},
      columns{tr("IP/Netmask"), tr("Banned Until")},
      cache{std::make_unique<BanTableCache>()}
{
    refresh();
}

BanTableModel::~BanTableModel() = default;

QModelIndex BanTableModel::index(int row, int column, const QModelIndex&) const
{
    if (row < 0 || row >= cache->rows.size()) return {};
    return createIndex(row, column, &cache->rows[row]);
}

int BanTableModel::rowCount(const QModelIndex& parent) const
{
    if (parent.isValid()) return 0;
    return cache->rows.size();
}

int BanTableModel::columnCount(const QModelIndex& parent) const
{
    if (parent.isValid()) return 0;
    return columns.size();
}

QVariant BanTableModel::data(const QModelIndex& index, int role) const
{
    if (role != Qt::DisplayRole || !index.isValid() || index.model() != this || index.row() >= cache->rows.size()) return {};
    const CombinedBan& ban{cache->rows.at(index.row())};
    switch (static_cast<Column>(index.column())) {
    case Column::Address: return QString::fromStdString(ban.subnet.ToString());
    case Column::BannedUntil: return QLocale::system().toString(QDateTime::fromMSecsSinceEpoch(0).addSecs(ban.banEntry.m_ban_until), QLocale::LongFormat);
    }
    return {};
}

QVariant BanTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || section >= columns.size()) return {};
    return columns.at(section);
}

Qt::ItemFlags BanTableModel::flags(const QModelIndex& index) const
{
    if (!index.isValid()) return Qt::NoItemFlags;
    return Qt::ItemIsSelectable | Qt::ItemIsEnabled;
}

void BanTableModel::sort(int column, Qt::SortOrder order)
{
    cache->sortColumn = column;
    cache->sortOrder = order;
    refresh();
}

bool BanTableModel::unban(const QModelIndex& index)
{
    if (!index.isValid() || index.model() != this || index.row() >= cache->rows.size()) return false;
    return node.unbanSubnet(cache->rows.at(index.row()).subnet);
}

bool BanTableModel::shouldShow()
{
    return !cache->rows.isEmpty();
}

void BanTableModel::refresh()
{
    Q_EMIT layoutAboutToBeChanged();
    // A view keeps its selection as persistent indexes: each follows its subnet to its new row,
    // or goes with its ban, so that a kept selection never names another ban or a freed row.
    const QModelIndexList kept{persistentIndexList()};
    std::vector<std::pair<QModelIndex, CSubNet>> kept_subnets;
    kept_subnets.reserve(kept.size());
    for (const QModelIndex& index : kept) {
        if (index.row() < cache->rows.size()) {
            kept_subnets.emplace_back(index, cache->rows.at(index.row()).subnet);
        } else {
            changePersistentIndex(index, QModelIndex{});
        }
    }
    cache->reload(node);
    std::map<CSubNet, int> new_rows;
    for (int row{0}; row < cache->rows.size(); ++row) new_rows.emplace(cache->rows.at(row).subnet, row);
    for (const auto& [index, subnet] : kept_subnets) {
        const auto found{new_rows.find(subnet)};
        changePersistentIndex(index, found == new_rows.end() ? QModelIndex{} : this->index(found->second, index.column()));
    }
    Q_EMIT layoutChanged();
}
