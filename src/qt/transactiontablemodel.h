// The Qt table of one wallet's transaction history: one row per transaction record, five
// columns and the custom roles below. Owned by the wallet model; used on the GUI thread. The
// wallet's notifications come from its own threads, are queued while the cache loads or a long
// wallet operation runs, and reach the model only as queued slot calls.
#ifndef ZELTAR_QT_TRANSACTIONTABLEMODEL_H
#define ZELTAR_QT_TRANSACTIONTABLEMODEL_H

#include <QAbstractTableModel>
#include <QStringList>

#include <memory>

namespace interfaces {
class Handler;
} // namespace interfaces

class PlatformStyle;
class TransactionRecord;
class TransactionTablePriv;
class WalletModel;

class TransactionTableModel : public QAbstractTableModel
{
    Q_OBJECT

public:
    explicit TransactionTableModel(const PlatformStyle* platformStyle, WalletModel* parent);
    ~TransactionTableModel() override;

    enum ColumnIndex {
        StatusColumn = 0,
        DateColumn = 1,
        TypeColumn = 2,
        AddressColumn = 3,
        AmountColumn = 4,
    };

    enum RoleIndex {
        TxTypeRole = Qt::UserRole,
        TxDateRole,
        DetailsHtmlRole,
        TxAddressRole,
        TxLabelRole,
        NetAmountRole,
        TxIdRole,
        RawTxHexRole,
        PlainTextSummaryRole,
        IsConfirmedRole,
        AmountTextRole,
        TxStatusRole,
        RawIconRole,
    };

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    /** May refresh the row's status through the wallet's try-lock query. */
    QModelIndex index(int row, int column, const QModelIndex& parent = QModelIndex()) const override;
    /** Set while a batch of more than ten queued notifications is applied, for all but its last ten. */
    bool processingQueuedTransactions() const { return m_processing_queued; }

public Q_SLOTS:
    /** hash: 64 hex digits; status: a ChangeType. */
    void updateTransaction(const QString& hash, int status, bool showTransaction);
    void updateConfirmations();
    void updateDisplayUnit();
    void updateAmountColumnTitle();
    void setProcessingQueuedTransactions(bool value) { m_processing_queued = value; }

private:
    void subscribeToWallet();
    void unsubscribeFromWallet();

    QString lookupLabel(const std::string& address) const;
    QString labelledAddressText(const std::string& address, bool tooltip) const;
    QString statusText(const TransactionRecord& rec) const;
    QString dateText(const TransactionRecord& rec) const;
    QString typeText(const TransactionRecord& rec) const;
    QString addressText(const TransactionRecord& rec, bool tooltip) const;
    QVariant addressForeground(const TransactionRecord& rec) const;
    QString amountText(const TransactionRecord& rec, bool show_unconfirmed, int grouping) const;
    QString tooltipText(const TransactionRecord& rec) const;
    QString plainTextSummary(const TransactionRecord& rec) const;
    QVariant statusIcon(const TransactionRecord& rec) const;
    QVariant directionIcon(const TransactionRecord& rec) const;
    int displayUnitIndex() const;

    WalletModel* m_wallet_model;
    std::unique_ptr<interfaces::Handler> m_handler_transaction_changed;
    std::unique_ptr<interfaces::Handler> m_handler_show_progress;
    QStringList m_columns;
    std::unique_ptr<TransactionTablePriv> m_priv;
    bool m_processing_queued{false};
    const PlatformStyle* m_platform_style;

    friend class TransactionTablePriv;
};

#endif // ZELTAR_QT_TRANSACTIONTABLEMODEL_H
