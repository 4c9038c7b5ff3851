// One wallet's address book as a two-column table: a cache of the labelled destinations sorted by
// address text, loaded once and afterwards changed only by the wallet's address-book notifications.
// Every user change is a wallet call whose notification then updates the rows. Made by the wallet
// model (its parent); read by the address book, the send, receive and transaction views. GUI thread.
#ifndef ZELTAR_QT_ADDRESSTABLEMODEL_H
#define ZELTAR_QT_ADDRESSTABLEMODEL_H

#include <outputtype.h>
#include <wallet/wallet.h>

#include <QAbstractTableModel>
#include <QModelIndex>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <optional>
#include <string>

class AddressTablePriv;
class WalletModel;

namespace interfaces {
class Wallet;
} // namespace interfaces

/** One cached row; its type follows from the entry's purpose alone. */
struct AddressTableRow {
    enum Type {
        Sending = 0,
        Receiving = 1,
        /** Refund entries: counted as rows, shown on no tab. */
        Hidden = 2,
    };

    Type type{Hidden};
    QString label;
    QString address;

    AddressTableRow() = default;
    AddressTableRow(Type type_in, const QString& label_in, const QString& address_in) : type{type_in}, label{label_in}, address{address_in} {}
};

class AddressTableModel : public QAbstractTableModel
{
    Q_OBJECT

public:
    /** keyHashOnly filters the load only: later notifications add rows of any kind. */
    explicit AddressTableModel(WalletModel* parent, bool keyHashOnly = false);
    ~AddressTableModel() override;

    enum Column {
        Label = 0,
        Address = 1,
    };

    enum RoleIndex {
        /** SendTag, ReceiveTag, or invalid for a hidden row. */
        RowTypeRole = Qt::UserRole,
    };

    /** The result of the last setData (valid index) or addAddress. */
    enum EditOutcome {
        Ok = 0,
        NoChanges = 1,
        InvalidAddress = 2,
        DuplicateAddress = 3,
        UnlockFailed = 4,
        KeyGenerationFailed = 5,
        /** The wallet refused to store or delete the entry; nothing of the book was lost. */
        WalletWriteFailed = 6,
    };

    static const QString SendTag;
    static const QString ReceiveTag;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    QModelIndex index(int row, int column, const QModelIndex& parent = QModelIndex()) const override;
    /** Asks the wallet to delete one sending or hidden entry; its row leaves with the notification. */
    bool removeRows(int row, int count, const QModelIndex& parent = QModelIndex()) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    /** A sending entry ("S") or a new receiving address ("R"); the address text, or empty on failure. */
    QString addAddress(const QString& type, const QString& label, const QString& address, OutputType address_type);

    bool findEntry(const QString& address, std::string* label, wallet::AddressPurpose* purpose) const;
    /** Empty when the book has no entry for the address. */
    QString labelOf(const QString& address) const;
    std::optional<wallet::AddressPurpose> purposeOf(const QString& address) const;
    /** The row whose address text equals the given one exactly, or -1. */
    int rowOf(const QString& address) const;

    EditOutcome editOutcome() const { return m_edit_outcome; }
    OutputType defaultOutputType() const;
    QString walletDisplayName() const;

    void emitRowChanged(int row);

public Q_SLOTS:
    /** status is a ChangeType; any other value is ignored. isMine plays no part. */
    void updateEntry(const QString& address, const QString& label, bool isMine, wallet::AddressPurpose purpose, int status);

private:
    interfaces::Wallet& wallet() const;

    WalletModel* const m_wallet_model;
    AddressTablePriv* m_priv;
    const QStringList m_columns;
    EditOutcome m_edit_outcome{Ok};

    friend class AddressTablePriv;
};

#endif // ZELTAR_QT_ADDRESSTABLEMODEL_H
