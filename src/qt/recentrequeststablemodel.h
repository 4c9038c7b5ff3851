// The payment requests the user made for one wallet, as the four-column table behind the receive
// page's "Requested payments history", and the fixed byte form the wallet keeps each one in.
// Made by the wallet model (its parent) while it is built; the receive page reads and changes it.
// GUI thread only; every wallet call is synchronous.
#ifndef ZELTAR_QT_RECENTREQUESTSTABLEMODEL_H
#define ZELTAR_QT_RECENTREQUESTSTABLEMODEL_H

#include <qt/sendcoinsrecipient.h>
#include <serialize.h>

#include <QAbstractTableModel>
#include <QDateTime>
#include <QList>
#include <QModelIndex>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <cstdint>
#include <string>

class WalletModel;

/** One request. Stored as: version, id, date (low 32 bits of the epoch seconds), then the recipient. */
class ReceiveRequestEntry
{
public:
    int32_t version{1};
    int64_t id{0};
    QDateTime date;
    SendCoinsRecipient recipient;

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        const uint32_t seconds{static_cast<uint32_t>(date.toSecsSinceEpoch())};
        s << version << id << seconds << static_cast<int32_t>(recipient.version) << recipient.address.toStdString() << recipient.label.toStdString()
          << recipient.amount << recipient.message.toStdString() << recipient.paymentRequest << recipient.merchant.toStdString();
    }

    /** Throws the stream's error when the bytes end early; bytes after the merchant are not read. */
    template <typename Stream>
    void Unserialize(Stream& s)
    {
        uint32_t seconds{0};
        int32_t recipient_version{0};
        std::string address, label, message, merchant;
        s >> version >> id >> seconds >> recipient_version >> address >> label >> recipient.amount >> message >> recipient.paymentRequest >> merchant;
        date = QDateTime::fromSecsSinceEpoch(qint64{seconds});
        recipient.version = recipient_version;
        recipient.address = QString::fromStdString(address);
        recipient.label = QString::fromStdString(label);
        recipient.message = QString::fromStdString(message);
        recipient.merchant = QString::fromStdString(merchant);
        recipient.subtractFeeFromAmount = false;
    }
};

class RecentRequestsTableModel : public QAbstractTableModel
{
    Q_OBJECT

public:
    /** Loads the wallet's stored requests; unreadable ones are skipped with a warning. */
    explicit RecentRequestsTableModel(WalletModel* parent);
    ~RecentRequestsTableModel() override;

    enum ColumnIndex {
        Date = 0,
        Label = 1,
        Message = 2,
        Amount = 3,
        NUMBER_OF_COLUMNS,
    };

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    /** Rows are not edited in place. */
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    QModelIndex index(int row, int column, const QModelIndex& parent = QModelIndex()) const override;
    /** Erases the requests from the wallet first; false, keeping every row, when it refuses one. */
    bool removeRows(int row, int count, const QModelIndex& parent = QModelIndex()) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    void sort(int column, Qt::SortOrder order = Qt::AscendingOrder) override;

    /** row must be valid. */
    const ReceiveRequestEntry& entryAt(int row) const { return m_list[row]; }
    /**
     * Gives the request the next id and stores it; the row is added only when the wallet kept it.
     * The id counts as used either way.
     */
    bool storeNewRequest(const SendCoinsRecipient& recipient);

    void updateAmountColumnTitle();
    /** Empty without an options model. */
    QString amountColumnTitle() const;

public Q_SLOTS:
    void updateDisplayUnit();

private:
    void loadStoredRequest(const std::string& stored);
    void prependEntry(const ReceiveRequestEntry& entry);

    WalletModel* const m_wallet_model;
    QStringList m_columns;
    QList<ReceiveRequestEntry> m_list;
    int64_t m_largest_id{0};
};

#endif // ZELTAR_QT_RECENTREQUESTSTABLEMODEL_H
