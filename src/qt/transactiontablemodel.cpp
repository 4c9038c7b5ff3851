// The record cache behind the table (sorted by txid bytes, fed by the wallet's notifications)
// and the table's presentation of each record.
#include <qt/transactiontablemodel.h>

#include <core_io.h>
#include <interfaces/handler.h>
#include <interfaces/wallet.h>
#include <qt/addresstablemodel.h>
#include <qt/guiutil.h>
#include <qt/optionsmodel.h>
#include <qt/platformstyle.h>
#include <qt/transactiondesc.h>
#include <qt/transactionrecord.h>
#include <qt/walletmodel.h>
#include <qt/zeltarunits.h>
#include <tinyformat.h>
#include <uint256.h>
#include <wallet/wallet.h>

#include <QColor>
#include <QDateTime>
#include <QDebug>
#include <QIcon>
#include <QList>
#include <QMetaObject>

#include <algorithm>
#include <cassert>
#include <mutex>
#include <vector>

namespace {

constexpr int ALIGN_LEFT{Qt::AlignLeft | Qt::AlignVCenter};
constexpr int ALIGN_RIGHT{Qt::AlignRight | Qt::AlignVCenter};
constexpr int COLUMN_ALIGNMENTS[]{ALIGN_LEFT, ALIGN_LEFT, ALIGN_LEFT, ALIGN_LEFT, ALIGN_RIGHT};

bool TxidLess(const Txid& a, const Txid& b)
{
    return std::lexicographical_compare(a.begin(), a.begin() + 32, b.begin(), b.begin() + 32);
}

void PostProcessingFlag(TransactionTableModel* model, bool value)
{
    const bool invoked{QMetaObject::invokeMethod(model, "setProcessingQueuedTransactions", Qt::QueuedConnection, Q_ARG(bool, value))};
    assert(invoked);
    (void)invoked;
}

} // namespace

struct TransactionNotification {
    Txid txid;
    int status;
    bool showTransaction;

    void deliver(TransactionTableModel* model) const
    {
        const QString hash{QString::fromStdString(txid.ToString())};
        qDebug().noquote() << "NotifyTransactionChanged: " + hash + " status= " + QString::number(status);
        const bool invoked{QMetaObject::invokeMethod(model, "updateTransaction", Qt::QueuedConnection, Q_ARG(QString, hash), Q_ARG(int, status),
                                                     Q_ARG(bool, showTransaction))};
        assert(invoked);
        (void)invoked;
    }
};

class TransactionTablePriv
{
public:
    explicit TransactionTablePriv(TransactionTableModel* parent) : m_parent{parent} {}

    /** GUI thread only. */
    QList<TransactionRecord> m_records;

    void loadAll(interfaces::Wallet& wallet)
    {
        {
            const std::lock_guard lock{m_mutex};
            assert(!m_loaded);
        }
        for (const auto& wtx : wallet.getWalletTxs()) {
            if (TransactionRecord::showTransaction()) m_records.append(TransactionRecord::fromWalletTx(wtx));
        }
        {
            const std::lock_guard lock{m_mutex};
            m_loaded = true;
        }
        dispatchQueued();
    }

    /** Any thread. */
    void NotifyTransactionChanged(const Txid& txid, ChangeType status)
    {
        const TransactionNotification notification{txid, static_cast<int>(status), TransactionRecord::showTransaction()};
        // The delivery lock keeps the posting order equal to the order of arrival across threads.
        const std::lock_guard delivery{m_delivery_mutex};
        {
            const std::lock_guard lock{m_mutex};
            if (!m_loaded || m_in_progress) {
                m_queue.push_back(notification);
                return;
            }
        }
        notification.deliver(m_parent);
    }

    /** Any thread. */
    void ShowProgress(int progress)
    {
        bool release{false};
        {
            const std::lock_guard lock{m_mutex};
            m_in_progress = progress < 100;
            release = m_loaded && !m_in_progress;
        }
        if (release) dispatchQueued();
    }

    void dispatchQueued()
    {
        const std::lock_guard delivery{m_delivery_mutex};
        std::vector<TransactionNotification> queue;
        {
            const std::lock_guard lock{m_mutex};
            if (!m_loaded || m_in_progress) return;
            queue.swap(m_queue);
        }
        const size_t n{queue.size()};
        if (n > 10) PostProcessingFlag(m_parent, true);
        for (size_t i{0}; i < n; ++i) {
            if (n - i <= 10) PostProcessingFlag(m_parent, false);
            queue[i].deliver(m_parent);
        }
    }

    void updateWallet(interfaces::Wallet& wallet, const Txid& txid, int status, bool showTransaction)
    {
        qDebug().noquote() << "TransactionTablePriv::updateWallet: " + QString::fromStdString(txid.ToString()) + " " + QString::number(status);
        const auto lower{std::lower_bound(m_records.begin(), m_records.end(), txid,
                                          [](const TransactionRecord& rec, const Txid& id) { return TxidLess(rec.txid, id); })};
        const auto upper{std::upper_bound(m_records.begin(), m_records.end(), txid,
                                          [](const Txid& id, const TransactionRecord& rec) { return TxidLess(id, rec.txid); })};
        const int lower_index{static_cast<int>(std::distance(m_records.begin(), lower))};
        const int upper_index{static_cast<int>(std::distance(m_records.begin(), upper))};
        const bool in_model{lower != upper};

        if (status == CT_UPDATED) {
            if (showTransaction && !in_model) status = CT_NEW;
            if (!showTransaction && in_model) status = CT_DELETED;
        }
        qDebug().noquote() << "    inModel=" + QString::number(in_model) + " Index=" + QString::number(lower_index) + "-" + QString::number(upper_index) +
                        " showTransaction=" + QString::number(showTransaction) + " derivedStatus=" + QString::number(status);

        switch (status) {
        case CT_NEW: {
            if (in_model) {
                qWarning() << "TransactionTablePriv::updateWallet: Warning: Got CT_NEW, but transaction is already in model";
                break;
            }
            if (!showTransaction) break;
            const interfaces::WalletTxSummary wtx{wallet.getWalletTx(txid)};
            if (!wtx.tx) {
                qWarning() << "TransactionTablePriv::updateWallet: Warning: Got CT_NEW, but transaction is not in wallet";
                break;
            }
            const QList<TransactionRecord> records{TransactionRecord::fromWalletTx(wtx)};
            if (records.isEmpty()) break;
            m_parent->beginInsertRows(QModelIndex(), lower_index, lower_index + static_cast<int>(records.size()) - 1);
            int insert_at{lower_index};
            for (const TransactionRecord& rec : records) m_records.insert(insert_at++, rec);
            m_parent->endInsertRows();
            break;
        }
        case CT_DELETED:
            if (!in_model) {
                qWarning() << "TransactionTablePriv::updateWallet: Warning: Got CT_DELETED, but transaction is not in model";
                break;
            }
            m_parent->beginRemoveRows(QModelIndex(), lower_index, upper_index - 1);
            m_records.erase(lower, upper);
            m_parent->endRemoveRows();
            break;
        case CT_UPDATED:
            // No signal: the status is recomputed when a view next asks for the row.
            for (int i{lower_index}; i < upper_index; ++i) m_records[i].status.needsRefresh = true;
            break;
        default:
            break;
        }
    }

    int size() const { return static_cast<int>(m_records.size()); }

    TransactionRecord* recordAt(interfaces::Wallet& wallet, const uint256& block_hash, int row)
    {
        if (row < 0 || row >= size()) return nullptr;
        TransactionRecord* rec{&m_records[row]};
        // A busy wallet lock keeps the old status; the record stays stale and is retried later.
        interfaces::WalletTxStatus wtx;
        int num_blocks{0};
        int64_t block_time{0};
        if (!block_hash.IsNull() && rec->isStatusStale(block_hash) && wallet.tryGetTxStatus(rec->txid, wtx, num_blocks, block_time)) {
            rec->recomputeStatus(wtx, block_hash);
        }
        return rec;
    }

private:
    TransactionTableModel* m_parent;
    /** Guards the three fields below; never held while posting. */
    std::mutex m_mutex;
    bool m_loaded{false};
    bool m_in_progress{false};
    std::vector<TransactionNotification> m_queue;
    std::mutex m_delivery_mutex;
};

TransactionTableModel::TransactionTableModel(const PlatformStyle* platformStyle, WalletModel* parent)
    : QAbstractTableModel(parent), m_wallet_model{parent}, m_priv{std::make_unique<TransactionTablePriv>(this)}, m_platform_style{platformStyle}
{
    subscribeToWallet();
    m_columns << QString() << tr("Date") << tr("Type") << tr("Label") << ZeltarUnits::amountColumnTitle(static_cast<ZeltarUnit>(displayUnitIndex()));
    m_priv->loadAll(m_wallet_model->wallet());
    if (OptionsModel* options{m_wallet_model->optionsModel()}) {
        connect(options, &OptionsModel::displayUnitChanged, this, &TransactionTableModel::updateDisplayUnit);
    }
}

TransactionTableModel::~TransactionTableModel()
{
    unsubscribeFromWallet();
}

void TransactionTableModel::subscribeToWallet()
{
    TransactionTablePriv* priv{m_priv.get()};
    m_handler_transaction_changed = m_wallet_model->wallet().handleTransactionChanged(
        [priv](const Txid& txid, ChangeType status) { priv->NotifyTransactionChanged(txid, status); });
    m_handler_show_progress = m_wallet_model->wallet().handleShowProgress([priv](const std::string&, int progress) { priv->ShowProgress(progress); });
}

void TransactionTableModel::unsubscribeFromWallet()
{
    if (m_handler_transaction_changed) m_handler_transaction_changed->disconnect();
    if (m_handler_show_progress) m_handler_show_progress->disconnect();
}

int TransactionTableModel::displayUnitIndex() const
{
    const OptionsModel* options{m_wallet_model->optionsModel()};
    return static_cast<int>(options ? options->displayUnit() : ZeltarUnit::ZLT);
}

int TransactionTableModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : m_priv->size();
}

int TransactionTableModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(m_columns.size());
}

QModelIndex TransactionTableModel::index(int row, int column, const QModelIndex&) const
{
    TransactionRecord* rec{m_priv->recordAt(m_wallet_model->wallet(), m_wallet_model->lastBlockProcessed(), row)};
    if (!rec || column < 0 || column >= columnCount()) return QModelIndex();
    return createIndex(row, column, rec);
}

void TransactionTableModel::updateTransaction(const QString& hash, int status, bool showTransaction)
{
    const auto parsed{hash.size() == 64 ? uint256::FromHex(hash.toStdString()) : std::nullopt};
    if (!parsed) {
        qWarning() << "TransactionTableModel::updateTransaction: Warning: Not a transaction id:" << hash;
        return;
    }
    m_priv->updateWallet(m_wallet_model->wallet(), Txid::FromUint256(*parsed), status, showTransaction);
}

void TransactionTableModel::updateConfirmations()
{
    // Nothing to repaint in an empty table, and an invalid range would not be a valid signal.
    const int last{m_priv->size() - 1};
    if (last < 0) return;
    Q_EMIT dataChanged(index(0, StatusColumn), index(last, StatusColumn));
    Q_EMIT dataChanged(index(0, AddressColumn), index(last, AddressColumn));
}

void TransactionTableModel::updateDisplayUnit()
{
    updateAmountColumnTitle();
    const int last{m_priv->size() - 1};
    if (last >= 0) Q_EMIT dataChanged(index(0, AmountColumn), index(last, AmountColumn));
}

void TransactionTableModel::updateAmountColumnTitle()
{
    m_columns[AmountColumn] = ZeltarUnits::amountColumnTitle(static_cast<ZeltarUnit>(displayUnitIndex()));
    Q_EMIT headerDataChanged(Qt::Horizontal, AmountColumn, AmountColumn);
}

QString TransactionTableModel::lookupLabel(const std::string& address) const
{
    const AddressTableModel* book{m_wallet_model->addressTableModel()};
    return book ? book->labelOf(QString::fromStdString(address)) : QString();
}

QString TransactionTableModel::labelledAddressText(const std::string& address, bool tooltip) const
{
    QString text{lookupLabel(address)};
    if (text.isEmpty() || tooltip) text += QLatin1String(" (") + QString::fromStdString(address) + QLatin1String(")");
    return text;
}

QString TransactionTableModel::statusText(const TransactionRecord& rec) const
{
    const TransactionStatus& status{rec.status};
    switch (status.state) {
    case TransactionStatus::Unconfirmed:
        return tr("Unconfirmed");
    case TransactionStatus::Abandoned:
        return tr("Abandoned");
    case TransactionStatus::Confirming:
        return tr("Confirming (%1 of %2 recommended confirmations)").arg(status.depth).arg(TransactionRecord::RecommendedConfirmations);
    case TransactionStatus::Confirmed:
        return tr("Confirmed (%1 confirmations)").arg(status.depth);
    case TransactionStatus::Conflicted:
        return tr("Conflicted");
    case TransactionStatus::Immature:
        return tr("Immature (%1 confirmations, will be available after %2)").arg(status.depth).arg(status.depth + status.maturesIn);
    case TransactionStatus::NotAccepted:
        return tr("Generated but not accepted");
    }
    return QString();
}

QString TransactionTableModel::dateText(const TransactionRecord& rec) const
{
    return rec.time ? GUIUtil::dateTimeText(rec.time) : QString();
}

QString TransactionTableModel::typeText(const TransactionRecord& rec) const
{
    switch (rec.type) {
    case TransactionRecord::Mined:
        return tr("Mined");
    case TransactionRecord::SentToAddress:
    case TransactionRecord::SentToOther:
        return tr("Sent to");
    case TransactionRecord::ReceivedWithAddress:
        return tr("Received with");
    case TransactionRecord::ReceivedFromOther:
        return tr("Received from");
    }
    return QString();
}

QString TransactionTableModel::addressText(const TransactionRecord& rec, bool tooltip) const
{
    switch (rec.type) {
    case TransactionRecord::Mined:
    case TransactionRecord::SentToAddress:
    case TransactionRecord::ReceivedWithAddress:
        return labelledAddressText(rec.address, tooltip);
    case TransactionRecord::SentToOther:
    case TransactionRecord::ReceivedFromOther:
        return QString::fromStdString(rec.address);
    }
    return tr("(n/a)");
}

QVariant TransactionTableModel::addressForeground(const TransactionRecord& rec) const
{
    switch (rec.type) {
    case TransactionRecord::Mined:
    case TransactionRecord::SentToAddress:
    case TransactionRecord::ReceivedWithAddress:
        if (lookupLabel(rec.address).isEmpty()) return QColor(140, 140, 140);
        break;
    }
    return QVariant();
}

QString TransactionTableModel::amountText(const TransactionRecord& rec, bool show_unconfirmed, int grouping) const
{
    QString text{ZeltarUnits::formatAmount(static_cast<ZeltarUnit>(displayUnitIndex()), rec.credit + rec.debit, false,
                                           static_cast<ZeltarUnits::DigitGrouping>(grouping), false)};
    if (show_unconfirmed && !rec.status.countsTowardBalance) text = QLatin1Char('[') + text + QLatin1Char(']');
    return text;
}

QString TransactionTableModel::tooltipText(const TransactionRecord& rec) const
{
    QString tooltip{statusText(rec) + QLatin1Char('\n') + typeText(rec)};
    if (rec.type == TransactionRecord::SentToAddress || rec.type == TransactionRecord::SentToOther || rec.type == TransactionRecord::ReceivedWithAddress ||
        rec.type == TransactionRecord::ReceivedFromOther) {
        tooltip += QLatin1Char(' ') + addressText(rec, true);
    }
    return tooltip;
}

QString TransactionTableModel::plainTextSummary(const TransactionRecord& rec) const
{
    QString text{QDateTime::fromSecsSinceEpoch(rec.time).toString(QStringLiteral("M/d/yy HH:mm")) + QLatin1Char(' ') + statusText(rec) +
                 QLatin1String(". ")};
    const QString type{typeText(rec)};
    if (!type.isEmpty()) text += type + QLatin1Char(' ');
    if (!rec.address.empty()) {
        const QString label{lookupLabel(rec.address)};
        text += label.isEmpty() ? tr("(no label)") + QLatin1Char(' ') : QLatin1Char('(') + label + QLatin1String(") ");
        text += QString::fromStdString(rec.address) + QLatin1Char(' ');
    }
    return text + amountText(rec, false, static_cast<int>(ZeltarUnits::DigitGrouping::Never));
}

QVariant TransactionTableModel::statusIcon(const TransactionRecord& rec) const
{
    const TransactionStatus& status{rec.status};
    switch (status.state) {
    case TransactionStatus::Unconfirmed:
    case TransactionStatus::NotAccepted:
        return QIcon(QStringLiteral(":/icons/transaction_0"));
    case TransactionStatus::Confirming:
        if (status.depth >= 1 && status.depth <= 4) return QIcon(QStringLiteral(":/icons/transaction_%1").arg(status.depth));
        return QIcon(QStringLiteral(":/icons/transaction_5"));
    case TransactionStatus::Confirmed:
        return QIcon(QStringLiteral(":/icons/transaction_confirmed"));
    case TransactionStatus::Conflicted:
        return QIcon(QStringLiteral(":/icons/transaction_conflicted"));
    case TransactionStatus::Abandoned:
        return QIcon(QStringLiteral(":/icons/transaction_abandoned"));
    case TransactionStatus::Immature: {
        // Runs from 1 to 4 as the coin matures.
        const int64_t part{status.depth * 4 / static_cast<int32_t>(status.depth + status.maturesIn) + 1};
        return QIcon(QStringLiteral(":/icons/transaction_%1").arg(part));
    }
    }
    assert(false);
    return QVariant();
}

QVariant TransactionTableModel::directionIcon(const TransactionRecord& rec) const
{
    switch (rec.type) {
    case TransactionRecord::Mined:
        return QIcon(QStringLiteral(":/icons/tx_mined"));
    case TransactionRecord::ReceivedWithAddress:
    case TransactionRecord::ReceivedFromOther:
        return QIcon(QStringLiteral(":/icons/tx_input"));
    case TransactionRecord::SentToAddress:
    case TransactionRecord::SentToOther:
        return QIcon(QStringLiteral(":/icons/tx_output"));
    }
    return QIcon(QStringLiteral(":/icons/tx_inout"));
}

QVariant TransactionTableModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.column() < 0 || index.column() > AmountColumn) return QVariant();
    const TransactionRecord& rec{*static_cast<const TransactionRecord*>(index.internalPointer())};
    const int column{index.column()};

    switch (role) {
    case RawIconRole:
        if (column == StatusColumn) return statusIcon(rec);
        if (column == AddressColumn) return directionIcon(rec);
        return QVariant();
    case Qt::DecorationRole: {
        const QVariant raw{index.data(RawIconRole)};
        const QIcon icon{raw.value<QIcon>()};
        return m_platform_style ? m_platform_style->textColorIcon(icon) : icon;
    }
    case Qt::DisplayRole:
        switch (column) {
        case DateColumn:
            return dateText(rec);
        case TypeColumn:
            return typeText(rec);
        case AddressColumn:
            return addressText(rec, false);
        case AmountColumn:
            return amountText(rec, true, static_cast<int>(ZeltarUnits::DigitGrouping::Always));
        }
        return QVariant();
    case Qt::EditRole:
        switch (column) {
        case StatusColumn:
            return QString::fromStdString(rec.status.sortKey);
        case DateColumn:
            return QString::fromStdString(tinyformat::FormatToString("%020s-%s", rec.time, rec.status.sortKey));
        case TypeColumn:
            return typeText(rec);
        case AddressColumn:
            return addressText(rec, true);
        case AmountColumn:
            return qint64(rec.credit + rec.debit);
        }
        return QVariant();
    case Qt::ToolTipRole:
        return tooltipText(rec);
    case Qt::TextAlignmentRole:
        return COLUMN_ALIGNMENTS[column];
    case Qt::ForegroundRole:
        if (rec.status.state == TransactionStatus::Abandoned) return QColor(200, 100, 100);
        if (!rec.status.countsTowardBalance && rec.status.state != TransactionStatus::Immature) return QColor(128, 128, 128);
        if (column == AmountColumn && rec.credit + rec.debit < 0) return QColor(255, 0, 0);
        if (column == AddressColumn) return addressForeground(rec);
        return QVariant();
    case TxTypeRole:
        return rec.type;
    case TxDateRole:
        return QDateTime::fromSecsSinceEpoch(rec.time);
    case DetailsHtmlRole:
        return TransactionDesc::describeHtml(m_wallet_model->node(), m_wallet_model->wallet(), rec, static_cast<ZeltarUnit>(displayUnitIndex()));
    case TxAddressRole:
        return QString::fromStdString(rec.address);
    case TxLabelRole:
        return lookupLabel(rec.address);
    case NetAmountRole:
        return qint64(rec.credit + rec.debit);
    case TxIdRole:
        return rec.txidString();
    case RawTxHexRole: {
        const CTransactionRef tx{m_wallet_model->wallet().getTx(rec.txid)};
        return tx ? QString::fromStdString(EncodeHexTransaction(*tx)) : QString();
    }
    case PlainTextSummaryRole:
        return plainTextSummary(rec);
    case IsConfirmedRole:
        return rec.status.state == TransactionStatus::Confirmed || rec.status.state == TransactionStatus::Confirming;
    case AmountTextRole:
        return amountText(rec, false, static_cast<int>(ZeltarUnits::DigitGrouping::Never));
    case TxStatusRole:
        return rec.status.state;
    }
    return QVariant();
}

QVariant TransactionTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || section < 0 || section > AmountColumn) return QVariant();
    switch (role) {
    case Qt::DisplayRole:
        return m_columns[section];
    case Qt::TextAlignmentRole:
        return COLUMN_ALIGNMENTS[section];
    case Qt::ToolTipRole:
        switch (section) {
        case StatusColumn:
            return tr("Transaction status. Hover over this field to show number of confirmations.");
        case DateColumn:
            return tr("Date and time that the transaction was received.");
        case TypeColumn:
            return tr("Type of transaction.");
        case AddressColumn:
            return tr("User-defined intent/purpose of the transaction.");
        case AmountColumn:
            return tr("Amount removed from or added to balance.");
        }
    }
    return QVariant();
}
