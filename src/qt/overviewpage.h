// The first page of every wallet view: the four balances, privacy mode, the five newest
// transactions painted by TxViewDelegate, node warnings and the two out-of-sync buttons. Made by
// the wallet view (and, for its size hint only, by the wallet frame). GUI thread only; the models
// and platform style are not owned, the delegate and the filter proxy belong to the page.
#ifndef ZELTAR_QT_OVERVIEWPAGE_H
#define ZELTAR_QT_OVERVIEWPAGE_H

#include <consensus/amount.h>
#include <interfaces/wallet.h>
#include <qt/zeltarunits.h>

#include <QAbstractItemDelegate>
#include <QFont>
#include <QIcon>
#include <QModelIndex>
#include <QSize>
#include <QString>
#include <QWidget>

#include <map>
#include <memory>

class ClientModel;
class PlatformStyle;
class QEvent;
class QPainter;
class QStyleOptionViewItem;
class TransactionFilterProxy;
class WalletModel;

namespace Ui {
class OverviewPage;
} // namespace Ui

/** Paints one row of the recent-transaction list and remembers the width each row needs. */
class TxViewDelegate : public QAbstractItemDelegate
{
    Q_OBJECT

public:
    static constexpr int DECORATION_SIZE{54};
    static constexpr int TEXT_LEFT{DECORATION_SIZE + 8};
    static constexpr int TEXT_MARGIN{6};

    explicit TxViewDelegate(const PlatformStyle* platform_style, QObject* parent = nullptr);

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

    ZeltarUnit unit{ZeltarUnit::ZLT};

Q_SIGNALS:
    /** Const so that painting can emit it. */
    void width_changed(const QModelIndex& index) const;

private:
    const PlatformStyle* m_platform_style;
    /** Keyed by row number, not by transaction: painting refreshes it. */
    mutable std::map<int, int> rowMinimumWidths;
};

class OverviewPage : public QWidget
{
    Q_OBJECT

public:
    static constexpr int NUM_ITEMS{5};

    explicit OverviewPage(const PlatformStyle* platform_style, QWidget* parent = nullptr);
    ~OverviewPage() override;

    void setClientModel(ClientModel* model);
    void setWalletModel(WalletModel* model);
    void showOutOfSyncWarning(bool show);

Q_SIGNALS:
    /** An index of the transaction table model, not of the page's proxy. */
    void transactionClicked(const QModelIndex& index);
    void outOfSyncWarningClicked();

public Q_SLOTS:
    void setBalance(const interfaces::WalletBalances& balances);
    void setPrivacy(bool privacy);

protected:
    void changeEvent(QEvent* e) override;

private Q_SLOTS:
    void LimitTransactionRows();
    void updateDisplayUnit();
    void handleTransactionClicked(const QModelIndex& index);
    void updateAlerts(const QString& warnings);
    void setMonospacedFont(const QFont& font);

private:
    void setWarningIcons();

    std::unique_ptr<Ui::OverviewPage> ui;
    ClientModel* m_client_model{nullptr};
    WalletModel* m_wallet_model{nullptr};
    bool m_privacy{false};
    const PlatformStyle* m_platform_style;
    TxViewDelegate* m_tx_delegate;
    std::unique_ptr<TransactionFilterProxy> m_filter;
};

#endif // ZELTAR_QT_OVERVIEWPAGE_H
