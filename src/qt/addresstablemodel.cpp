// The address table's cache and its upkeep from notifications, the read side, and the edits,
// removals and additions, each a wallet call whose result is checked.
#include <qt/addresstablemodel.h>

#include <addresstype.h>
#include <interfaces/wallet.h>
#include <key_io.h>
#include <qt/guiutil.h>
#include <qt/walletmodel.h>
#include <util/result.h>

#include <QDebug>
#include <QFont>
#include <QList>

#include <algorithm>
#include <utility>
#include <variant>

const QString AddressTableModel::SendTag = "S";
const QString AddressTableModel::ReceiveTag = "R";

namespace {

AddressTableRow::Type RowTypeOf(wallet::AddressPurpose purpose)
{
    switch (purpose) {
    case wallet::AddressPurpose::Receive:
        return AddressTableRow::Receiving;
    case wallet::AddressPurpose::Send:
        return AddressTableRow::Sending;
    case wallet::AddressPurpose::Refund:
        return AddressTableRow::Hidden;
    }
    return AddressTableRow::Hidden;
}

bool AddressLess(const AddressTableRow& row, const QString& address)
{
    return row.address < address;
}

bool AddressGreater(const QString& address, const AddressTableRow& row)
{
    return address < row.address;
}

} // namespace

class AddressTablePriv
{
public:
    /** Ascending by address text, compared case-sensitively by UTF-16 code units. */
    QList<AddressTableRow> rows;
    AddressTableModel* const parent;

    explicit AddressTablePriv(AddressTableModel* parent_in) : parent{parent_in} {}

    void load(interfaces::Wallet& wallet, bool key_hash_only)
    {
        rows.clear();
        for (const interfaces::WalletAddressEntry& entry : wallet.getAddresses()) {
            if (key_hash_only && !std::holds_alternative<PKHash>(entry.dest)) continue;
            rows.append(AddressTableRow{RowTypeOf(entry.purpose), QString::fromStdString(entry.name), QString::fromStdString(EncodeDestination(entry.dest))});
        }
        std::sort(rows.begin(), rows.end(), [](const AddressTableRow& a, const AddressTableRow& b) { return a.address < b.address; });
    }

    void updateEntry(const QString& address, const QString& label, wallet::AddressPurpose purpose, int status)
    {
        const auto lower_it{std::lower_bound(rows.begin(), rows.end(), address, AddressLess)};
        const auto upper_it{std::upper_bound(rows.begin(), rows.end(), address, AddressGreater)};
        const int lower{static_cast<int>(lower_it - rows.begin())};
        const int upper{static_cast<int>(upper_it - rows.begin())};
        const bool in_model{lower_it != upper_it};
        const AddressTableRow::Type new_type{RowTypeOf(purpose)};

        switch (status) {
        case CT_NEW:
            if (in_model) {
                qWarning() << "AddressTablePriv::updateEntry: Warning: Got CT_NEW, but entry is already in model";
                return;
            }
            parent->beginInsertRows(QModelIndex(), lower, lower);
            rows.insert(lower, AddressTableRow{new_type, label, address});
            parent->endInsertRows();
            return;
        case CT_UPDATED:
            if (!in_model) {
                qWarning() << "AddressTablePriv::updateEntry: Warning: Got CT_UPDATED, but entry is not in model";
                return;
            }
            rows[lower].type = new_type;
            rows[lower].label = label;
            parent->emitRowChanged(lower);
            return;
        case CT_DELETED:
            if (!in_model) {
                qWarning() << "AddressTablePriv::updateEntry: Warning: Got CT_DELETED, but entry is not in model";
                return;
            }
            parent->beginRemoveRows(QModelIndex(), lower, upper - 1);
            rows.erase(lower_it, upper_it);
            parent->endRemoveRows();
            return;
        }
    }

    int size() const { return static_cast<int>(rows.size()); }

    /** Null outside 0..size-1. */
    AddressTableRow* at(int row)
    {
        if (row < 0 || row >= size()) return nullptr;
        return &rows[row];
    }
};

AddressTableModel::AddressTableModel(WalletModel* parent, bool keyHashOnly)
    : QAbstractTableModel(parent), m_wallet_model{parent}, m_priv{new AddressTablePriv(this)}, m_columns{tr("Label"), tr("Address")}
{
    m_priv->load(wallet(), keyHashOnly);
}

AddressTableModel::~AddressTableModel()
{
    delete m_priv;
}

interfaces::Wallet& AddressTableModel::wallet() const
{
    return m_wallet_model->wallet();
}

int AddressTableModel::rowCount(const QModelIndex& parent) const
{
    if (parent.isValid()) return 0;
    return m_priv->size();
}

int AddressTableModel::columnCount(const QModelIndex& parent) const
{
    if (parent.isValid()) return 0;
    return static_cast<int>(m_columns.size());
}

QModelIndex AddressTableModel::index(int row, int column, const QModelIndex& parent) const
{
    (void)parent;
    AddressTableRow* record{m_priv->at(row)};
    if (!record || column < 0 || column >= columnCount()) return QModelIndex();
    return createIndex(row, column, record);
}

QVariant AddressTableModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid()) return QVariant();
    // Read by row: the record an index carries may have moved since the index was made.
    const AddressTableRow* record{m_priv->at(index.row())};
    if (!record) return QVariant();

    switch (role) {
    case Qt::DisplayRole:
    case Qt::EditRole:
        if (index.column() == Label) {
            if (record->label.isEmpty() && role == Qt::DisplayRole) return tr("(no label)");
            return record->label;
        }
        if (index.column() == Address) return record->address;
        return QVariant();
    case Qt::FontRole:
        if (index.column() == Address) return GUIUtil::monospaceFont(false);
        return QFont();
    case RowTypeRole:
        switch (record->type) {
        case AddressTableRow::Sending:
            return SendTag;
        case AddressTableRow::Receiving:
            return ReceiveTag;
        case AddressTableRow::Hidden:
            return QVariant();
        }
        return QVariant();
    }
    return QVariant();
}

bool AddressTableModel::setData(const QModelIndex& index, const QVariant& value, int role)
{
    if (!index.isValid()) return false;
    m_edit_outcome = Ok;
    if (role != Qt::EditRole) return false;
    const AddressTableRow* record{m_priv->at(index.row())};
    if (!record) return false;
    // A copy: the wallet's notification may move or drop the record during any wallet call below.
    const AddressTableRow row{*record};
    const CTxDestination current{DecodeDestination(row.address.toStdString())};

    if (index.column() == Label) {
        const QString new_label{value.toString()};
        if (new_label == row.label) {
            m_edit_outcome = NoChanges;
            return false;
        }
        const wallet::AddressPurpose purpose{row.type == AddressTableRow::Sending ? wallet::AddressPurpose::Send : wallet::AddressPurpose::Receive};
        if (!wallet().setAddressBookEntry(current, new_label.toStdString(), purpose)) {
            m_edit_outcome = WalletWriteFailed;
            return false;
        }
        return true;
    }
    if (index.column() == Address) {
        const CTxDestination new_dest{DecodeDestination(value.toString().toStdString())};
        if (std::holds_alternative<CNoDestination>(new_dest)) {
            m_edit_outcome = InvalidAddress;
            return false;
        }
        if (new_dest == current) {
            m_edit_outcome = NoChanges;
            return false;
        }
        if (wallet().getAddressEntry(new_dest, nullptr, nullptr)) {
            m_edit_outcome = DuplicateAddress;
            return false;
        }
        if (row.type == AddressTableRow::Sending) {
            // The new entry first: should the old one then fail to go, both stay and nothing is lost.
            if (!wallet().setAddressBookEntry(new_dest, row.label.toStdString(), wallet::AddressPurpose::Send) ||
                !wallet().deleteAddressBookEntry(current)) {
                m_edit_outcome = WalletWriteFailed;
                return false;
            }
        }
        return true;
    }
    return true;
}

QVariant AddressTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 && section < m_columns.size()) return m_columns[section];
    return QVariant();
}

Qt::ItemFlags AddressTableModel::flags(const QModelIndex& index) const
{
    if (!index.isValid()) return Qt::NoItemFlags;
    const AddressTableRow* record{m_priv->at(index.row())};
    if (!record) return Qt::NoItemFlags;
    Qt::ItemFlags flags{Qt::ItemIsSelectable | Qt::ItemIsEnabled};
    if (record->type == AddressTableRow::Sending || (record->type == AddressTableRow::Receiving && index.column() == Label)) {
        flags |= Qt::ItemIsEditable;
    }
    return flags;
}

bool AddressTableModel::removeRows(int row, int count, const QModelIndex& parent)
{
    (void)parent;
    const AddressTableRow* record{m_priv->at(row)};
    if (!record || count != 1 || record->type == AddressTableRow::Receiving) return false;
    const CTxDestination dest{DecodeDestination(record->address.toStdString())};
    return wallet().deleteAddressBookEntry(dest);
}

QString AddressTableModel::addAddress(const QString& type, const QString& label, const QString& address, OutputType address_type)
{
    m_edit_outcome = Ok;
    if (type == SendTag) {
        if (!m_wallet_model->validateAddress(address)) {
            m_edit_outcome = InvalidAddress;
            return QString();
        }
        const CTxDestination dest{DecodeDestination(address.toStdString())};
        if (wallet().getAddressEntry(dest, nullptr, nullptr)) {
            m_edit_outcome = DuplicateAddress;
            return QString();
        }
        if (!wallet().setAddressBookEntry(dest, label.toStdString(), wallet::AddressPurpose::Send)) {
            m_edit_outcome = WalletWriteFailed;
            return QString();
        }
        return address;
    }
    if (type == ReceiveTag) {
        util::Result<CTxDestination> dest{wallet().getNewDestination(address_type, label.toStdString())};
        if (!dest) {
            // Lives to the end, so a wallet unlocked for this is locked again on return.
            const WalletModel::UnlockContext unlock{m_wallet_model->requestUnlock()};
            if (!unlock.isValid()) {
                m_edit_outcome = UnlockFailed;
                return QString();
            }
            dest = wallet().getNewDestination(address_type, label.toStdString());
            if (!dest) {
                m_edit_outcome = KeyGenerationFailed;
                return QString();
            }
        }
        return QString::fromStdString(EncodeDestination(*dest));
    }
    return QString();
}

bool AddressTableModel::findEntry(const QString& address, std::string* label, wallet::AddressPurpose* purpose) const
{
    const CTxDestination dest{DecodeDestination(address.toStdString())};
    return wallet().getAddressEntry(dest, label, purpose);
}

QString AddressTableModel::labelOf(const QString& address) const
{
    std::string label;
    if (findEntry(address, &label, nullptr)) return QString::fromStdString(label);
    return QString();
}

std::optional<wallet::AddressPurpose> AddressTableModel::purposeOf(const QString& address) const
{
    wallet::AddressPurpose purpose;
    if (findEntry(address, nullptr, &purpose)) return purpose;
    return std::nullopt;
}

int AddressTableModel::rowOf(const QString& address) const
{
    if (rowCount() == 0) return -1;
    const QModelIndexList hits{match(index(0, Address), Qt::EditRole, address, 1, Qt::MatchExactly)};
    if (hits.isEmpty()) return -1;
    return hits.first().row();
}

OutputType AddressTableModel::defaultOutputType() const
{
    return wallet().getDefaultAddressType();
}

QString AddressTableModel::walletDisplayName() const
{
    return m_wallet_model->displayName();
}

void AddressTableModel::emitRowChanged(int row)
{
    Q_EMIT dataChanged(index(row, 0), index(row, static_cast<int>(m_columns.size()) - 1), {});
}

void AddressTableModel::updateEntry(const QString& address, const QString& label, bool isMine, wallet::AddressPurpose purpose, int status)
{
    (void)isMine;
    m_priv->updateEntry(address, label, purpose, status);
}
