// The coin control dialog: the wallet's coins as a list or a tree by address, ticked by hand into
// the send page's coin control, locked and unlocked, with the figures of the choice; and its
// label computation, which the send page's coin control panel also calls. The dialog edits the
// send page's coin control in place and never owns it; GUI thread only (the pay amounts and the
// subtract flag are process-wide and unguarded).
#ifndef ZELTAR_QT_COINCONTROLDIALOG_H
#define ZELTAR_QT_COINCONTROLDIALOG_H

#include <consensus/amount.h>

#include <QDialog>
#include <QList>
#include <QTreeWidgetItem>

class PlatformStyle;
class QAbstractButton;
class QAction;
class QEvent;
class QMenu;
class QPoint;
class QShowEvent;
class WalletModel;

namespace wallet {
class CCoinControl;
} // namespace wallet

namespace Ui {
class CoinControlDialog;
} // namespace Ui

/** A row of the coin tree; amount, date and confirmations sort by their numbers. */
class CCoinControlWidgetItem : public QTreeWidgetItem
{
public:
    using QTreeWidgetItem::QTreeWidgetItem;
    bool operator<(const QTreeWidgetItem& other) const override;
};

class CoinControlDialog : public QDialog
{
    Q_OBJECT

public:
    CoinControlDialog(wallet::CCoinControl& coin_control, WalletModel* model, const PlatformStyle* platform_style, QWidget* parent = nullptr);
    ~CoinControlDialog() override;

    /** Drops chosen coins found spent from coin_control; without a model no label changes. */
    static void updateLabels(wallet::CCoinControl& coin_control, WalletModel* model, QDialog* dialog);

    /** The send page refills both before each label update: one amount per recipient row, in row order. */
    static QList<CAmount> payAmounts;
    static bool subtractFeeFromAmount;

    /** Rebuilds the tree; computes no labels. */
    void updateView();
    void sortView(int column, Qt::SortOrder order);

protected:
    void changeEvent(QEvent* e) override;
    void showEvent(QShowEvent* event) override;

private Q_SLOTS:
    void showMenu(const QPoint& point);
    void copyAmount();
    void copyLabel();
    void copyAddress();
    void copyTransactionOutpoint();
    void lockCoin();
    void unlockCoin();
    void clipboardQuantity();
    void clipboardAmount();
    void clipboardFee();
    void clipboardAfterFee();
    void clipboardBytes();
    void clipboardChange();
    void radioTreeMode(bool checked);
    void radioListMode(bool checked);
    void viewItemChanged(QTreeWidgetItem* item, int column);
    void headerSectionClicked(int logical_index);
    void buttonBoxClicked(QAbstractButton* button);
    void buttonSelectAllClicked();
    void updateLabelLocked();

private:
    Ui::CoinControlDialog* ui;
    wallet::CCoinControl& m_coin_control;
    WalletModel* model;
    int sortColumn{1};
    Qt::SortOrder sortOrder{Qt::DescendingOrder};
    QMenu* contextMenu;
    QTreeWidgetItem* contextMenuItem{nullptr};
    QAction* copyTransactionOutpointAction;
    QAction* lockAction;
    QAction* unlockAction;
    const PlatformStyle* platformStyle;
};

#endif // ZELTAR_QT_COINCONTROLDIALOG_H
