// The recent requests table: load, store, erase, sort and the column texts.
#include <qt/recentrequeststablemodel.h>

#include <interfaces/wallet.h>
#include <key_io.h>
#include <qt/guiutil.h>
#include <qt/optionsmodel.h>
#include <qt/walletmodel.h>
#include <qt/zeltarunits.h>
#include <streams.h>

#include <QDebug>

#include <algorithm>
#include <ios>
#include <span>

namespace {

// Keeps the requests in m_list, where an entry's position is its table row, and mirrors additions
// and removals to the wallet. Stored bytes are decoded one record at a time at construction; the
// bytes built here are what loadStoredRequest later reads back. Changes go to the wallet first and
// reach the rows only once it accepts them. A record is addressed by the request's destination and
// its id as decimal text, so neither may change after saving. Sorting reorders m_list itself, so a
// row number is good only until the next sort, insertion or removal.
std::string StoredForm(const ReceiveRequestEntry& entry)
{
    DataStream stream;
    stream << entry;
    return std::string{reinterpret_cast<const char*>(stream.data()), stream.size()};
}

// Used for both saving and erasing, so the two derive the same destination from the same address
// text.
CTxDestination DestinationOf(const ReceiveRequestEntry& entry)
{
    return DecodeDestination(entry.recipient.address.toStdString());
}

// Descending order swaps the operands instead of negating the result. For two amounts of 5, 5 < 5
// is false both ways, as std::sort requires of equal items; a negated comparison would be true
// both ways and break its ordering rule.
bool EntryLessThan(int column, Qt::SortOrder order, const ReceiveRequestEntry& left, const ReceiveRequestEntry& right)
{
    const ReceiveRequestEntry& a{order == Qt::AscendingOrder ? left : right};
    const ReceiveRequestEntry& b{order == Qt::AscendingOrder ? right : left};
    switch (column) {
    case RecentRequestsTableModel::Date:
        // Compares whole seconds, so requests made within the same second count as equal and may
        // come out in either order.
        return a.date.toSecsSinceEpoch() < b.date.toSecsSinceEpoch();
    case RecentRequestsTableModel::Label:
        // Plain QString comparison goes by character code, not by locale: "Zoe" sorts before
        // "adam".
        return a.recipient.label < b.recipient.label;
    case RecentRequestsTableModel::Message:
        return a.recipient.message < b.recipient.message;
    case RecentRequestsTableModel::Amount:
        return a.recipient.amount < b.recipient.amount;
    default:
        // Other column numbers, such as the -1 Qt uses for no sort column, fall back to the order
        // in which ids were given.
        return a.id < b.id;
    }
}

} // namespace

RecentRequestsTableModel::RecentRequestsTableModel(WalletModel* parent) : QAbstractTableModel(parent), m_wallet_model{parent}
{
    // The rows go in before the column titles exist; no view can be attached yet while the
    // constructor runs.
    for (const std::string& stored : m_wallet_model->wallet().listReceiveRequests()) loadStoredRequest(stored);
    // The titles must stay in ColumnIndex order, because headerData and updateAmountColumnTitle
    // use the column number as a position in this list.
    m_columns << tr("Date") << tr("Label") << tr("Message") << amountColumnTitle();
    if (OptionsModel* options{m_wallet_model->optionsModel()}) {
        connect(options, &OptionsModel::displayUnitChanged, this, &RecentRequestsTableModel::updateDisplayUnit);
    }
}

RecentRequestsTableModel::~RecentRequestsTableModel() = default;

void RecentRequestsTableModel::loadStoredRequest(const std::string& stored)
{
    ReceiveRequestEntry entry;
    try {
        // Reads the string's bytes in place, without a copy, so stored has to outlive the reader.
        SpanReader reader{std::as_bytes(std::span{stored})};
        reader >> entry;
    } catch (const std::ios_base::failure&) {
        // One damaged record must not keep the wallet from opening in the GUI.
        qWarning() << "RecentRequestsTableModel: skipping an unreadable stored request";
        // The entry may be half filled when the read fails; returning here drops it.
        return;
    }
    // New ids start at 1, so 0 marks an entry that never got one.
    if (entry.id == 0) return;
    // Keeps the next id above those loaded: stored ids 3, 7 and 5 leave 7 here, and the next new
    // request gets 8.
    m_largest_id = std::max(m_largest_id, entry.id);
    prependEntry(entry);
}

// The entry lands in row 0 whatever the current sort order. The begin and end calls must enclose
// the change, so that views can move their rows and selection along.
void RecentRequestsTableModel::prependEntry(const ReceiveRequestEntry& entry)
{
    beginInsertRows(QModelIndex(), 0, 0);
    m_list.prepend(entry);
    endInsertRows();
}

int RecentRequestsTableModel::rowCount(const QModelIndex& parent) const
{
    // A flat table: a cell has no children, so a valid parent has zero rows.
    return parent.isValid() ? 0 : static_cast<int>(m_list.size());
}

int RecentRequestsTableModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(m_columns.size());
}

QVariant RecentRequestsTableModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= m_list.size()) return {};
    const ReceiveRequestEntry& entry{m_list[index.row()]};
    if (role == Qt::DisplayRole || role == Qt::EditRole) {
        // Placeholders and digit grouping are for display only; EditRole returns the bare value
        // that copying uses.
        const bool display{role == Qt::DisplayRole};
        switch (index.column()) {
        case Date:
            return GUIUtil::dateTimeText(entry.date);
        case Label:
            if (display && entry.recipient.label.isEmpty()) return tr("(no label)");
            return entry.recipient.label;
        case Message:
            if (display && entry.recipient.message.isEmpty()) return tr("(no message)");
            return entry.recipient.message;
        case Amount: {
            if (display && entry.recipient.amount == 0) return tr("(no amount requested)");
            const OptionsModel* options{m_wallet_model->optionsModel()};
            const ZeltarUnit unit{options ? options->displayUnit() : ZeltarUnit::ZLT};
            return ZeltarUnits::formatAmount(unit, entry.recipient.amount, false,
                                             display ? ZeltarUnits::DigitGrouping::Standard : ZeltarUnits::DigitGrouping::Never);
        }
        default:
            return {};
        }
    }
    if (role == Qt::TextAlignmentRole && index.column() == Amount) return QVariant{int{Qt::AlignRight | Qt::AlignVCenter}};
    return {};
}

bool RecentRequestsTableModel::setData(const QModelIndex&, const QVariant&, int)
{
    return true;
}

QVariant RecentRequestsTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 && section < m_columns.size()) return m_columns[section];
    return {};
}

QModelIndex RecentRequestsTableModel::index(int row, int column, const QModelIndex&) const
{
    // Out of range gives no index, as item views and the model tester expect.
    if (row < 0 || column < 0 || row >= m_list.size() || column >= m_columns.size()) return {};
    // Row and column alone identify a cell, so the index holds no pointer into m_list that a sort
    // or removal could leave dangling.
    return createIndex(row, column);
}

Qt::ItemFlags RecentRequestsTableModel::flags(const QModelIndex& index) const
{
    // The root is no item: views and the model tester expect no flags for it.
    if (!index.isValid()) return Qt::NoItemFlags;
    // Qt::ItemIsEditable is left out, so views open no editor on a cell.
    return Qt::ItemIsSelectable | Qt::ItemIsEnabled;
}

bool RecentRequestsTableModel::removeRows(int row, int count, const QModelIndex& parent)
{
    // With five rows, row 3 and count 2 reach exactly 5 and pass, while count 3 gives 6 and is
    // refused before the wallet is touched.
    if (count < 1 || row < 0 || row + count > m_list.size()) return false;
    for (int i{row}; i < row + count; ++i) {
        const ReceiveRequestEntry& entry{m_list[i]};
        // Destination and id text must match those used in storeNewRequest, or the call would
        // address another record.
        if (!m_wallet_model->wallet().storeReceiveRequest(DestinationOf(entry), std::to_string(entry.id), "")) return false;
    }
    // Qt takes an inclusive last row, the list a past-the-end iterator: for row 2 and count 3 the
    // signal names 2 to 4, and the erase stops before 5.
    beginRemoveRows(parent, row, row + count - 1);
    m_list.erase(m_list.begin() + row, m_list.begin() + row + count);
    endRemoveRows();
    return true;
}

bool RecentRequestsTableModel::storeNewRequest(const SendCoinsRecipient& recipient)
{
    ReceiveRequestEntry entry;
    // Incremented before use, so the first request in an empty wallet gets 1 and not the 0 that
    // loading skips.
    entry.id = ++m_largest_id;
    // The entry in memory keeps milliseconds, but the stored form holds whole seconds, so the date
    // loses them after a reload.
    entry.date = QDateTime::currentDateTime();
    entry.recipient = recipient;
    if (!m_wallet_model->wallet().storeReceiveRequest(DestinationOf(entry), std::to_string(entry.id), StoredForm(entry))) return false;
    prependEntry(entry);
    return true;
}

void RecentRequestsTableModel::sort(int column, Qt::SortOrder order)
{
    std::sort(m_list.begin(), m_list.end(), [&](const ReceiveRequestEntry& a, const ReceiveRequestEntry& b) { return EntryLessThan(column, order, a, b); });
    // An empty list has no last row: the range below would be built from invalid indexes.
    if (m_list.isEmpty()) return;
    // Covers all four columns of each row, as any cell may now show another request.
    Q_EMIT dataChanged(index(0, 0, QModelIndex()), index(static_cast<int>(m_list.size()) - 1, NUMBER_OF_COLUMNS - 1, QModelIndex()));
}

void RecentRequestsTableModel::updateDisplayUnit()
{
    updateAmountColumnTitle();
}

void RecentRequestsTableModel::updateAmountColumnTitle()
{
    // The title is the only stored text that depends on the unit; data formats amounts when asked.
    m_columns[Amount] = amountColumnTitle();
    Q_EMIT headerDataChanged(Qt::Horizontal, Amount, Amount);
}

// The constructor calls this while still filling m_columns, so it may rely on m_wallet_model but
// not on the titles.
QString RecentRequestsTableModel::amountColumnTitle() const
{
    const OptionsModel* options{m_wallet_model->optionsModel()};
    if (!options) return {};
    return tr("Requested") + " (" + ZeltarUnits::unitShortName(options->displayUnit()) + ")";
}
