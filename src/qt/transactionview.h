// The transaction history page of one wallet: a filter row (period, type, search text, minimum
// amount), a hidden date-range row and the sortable table of the wallet's transactions, with a
// context menu (copy, details, label, fee bump, abandon, explorer links) and CSV export.
// Created by the wallet view; GUI thread only; the wallet model is not owned.
#ifndef ZELTAR_QT_TRANSACTIONVIEW_H
#define ZELTAR_QT_TRANSACTIONVIEW_H

#include <primitives/transaction_identifier.h>

#include <QDate>
#include <QDateTime>
#include <QList>
#include <QModelIndex>
#include <QString>
#include <QWidget>

#include <optional>
#include <utility>

class PlatformStyle;
class QAction;
class QComboBox;
class QDateTimeEdit;
class QFrame;
class QLineEdit;
class QMenu;
class QTableView;
class QTimer;
class TransactionDescDialog;
class TransactionFilterProxy;
class WalletModel;

class TransactionView : public QWidget
{
    Q_OBJECT

public:
    explicit TransactionView(const PlatformStyle* platformStyle, QWidget* parent = nullptr);
    ~TransactionView() override;

    void setModel(WalletModel* model);

    /** Period choices of the date filter: the item data. */
    enum DateFilter {
        All = 0,
        Today = 1,
        ThisWeek = 2,
        ThisMonth = 3,
        LastMonth = 4,
        ThisYear = 5,
        Range = 6,
    };

    /** The [from, to] bounds of a fixed period as seen on the day today; none for All and Range. */
    static std::pair<std::optional<QDateTime>, std::optional<QDateTime>> periodBounds(DateFilter period, const QDate& today);

    QTableView* table() const { return m_table; }
    TransactionFilterProxy* proxy() const { return m_proxy; }

protected:
    bool eventFilter(QObject* obj, QEvent* event) override;

Q_SIGNALS:
    void doubleClicked(const QModelIndex& index);
    void message(const QString& title, const QString& message, unsigned int style);
    /** The export was written; the window decides how to tell. */
    void actionSucceeded(const QString& title, const QString& message);
    void bumpedFee(const Txid& txid);

public Q_SLOTS:
    void contextualMenu(const QPoint& point);
    void dateRangeChanged();
    void showDetails();
    void copyAddress();
    void editLabel();
    void copyLabel();
    void copyAmount();
    void copyTxID();
    void copyTxHex();
    void copyTxPlainText();
    void openThirdPartyTxUrl(const QString& url);
    void abandonTx();
    void bumpFee(bool checked);
    void chooseDate(int idx);
    void chooseType(int idx);
    void changedAmount();
    void changedSearch();
    void exportClicked();
    void closeOpenedDialogs();
    void focusTransaction(const QModelIndex& index);
    void focusTransaction(const Txid& txid);

private:
    /** Widens the date column to the longest date and time of the locale in the table's font; never narrows it. */
    void widenDateColumnToFit();
    /** The first selected row's transaction id, when it parses. */
    std::optional<Txid> selectedTxid() const;

    WalletModel* m_model{nullptr};
    TransactionFilterProxy* m_proxy{nullptr};
    QTableView* m_table;
    QComboBox* m_date_filter_box;
    QComboBox* m_type_filter_box;
    QLineEdit* m_search_field;
    QLineEdit* m_min_amount_field;
    QMenu* m_context_menu;
    QFrame* m_date_range_frame;
    QDateTimeEdit* m_date_from_edit;
    QDateTimeEdit* m_date_to_edit;
    QAction* m_abandon_action;
    QAction* m_bump_fee_action;
    QAction* m_copy_address_action;
    QAction* m_copy_label_action;
    const PlatformStyle* m_platform_style;
    QList<TransactionDescDialog*> m_opened_dialogs;
};

#endif // ZELTAR_QT_TRANSACTIONVIEW_H
