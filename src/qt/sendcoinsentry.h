// One recipient row of the send page: the address to pay, its label, the amount and unit, the
// subtract-fee flag and a payment URI's message, with the row's own validation. The send dialog
// stacks, owns and deletes the rows; a row reaches the wallet only through the wallet model it is
// given (not owned). GUI thread only.
#ifndef ZELTAR_QT_SENDCOINSENTRY_H
#define ZELTAR_QT_SENDCOINSENTRY_H

#include <consensus/amount.h>
#include <qt/sendcoinsrecipient.h>

#include <QString>
#include <QWidget>

class PlatformStyle;
class WalletModel;
class QEvent;

namespace interfaces {
class Node;
} // namespace interfaces

namespace Ui {
class SendCoinsEntry;
} // namespace Ui

class SendCoinsEntry : public QWidget
{
    Q_OBJECT

public:
    explicit SendCoinsEntry(const PlatformStyle* platformStyle, QWidget* parent = nullptr);
    ~SendCoinsEntry() override;

    void setModel(WalletModel* model);
    /** Marks every bad field; the dust test only runs when the address and amount passed. */
    bool validate(interfaces::Node& node);
    /** The stored record refreshed from the widgets; fields the row does not show keep the last setValue's. */
    SendCoinsRecipient getValue();
    void setValue(const SendCoinsRecipient& value);
    /** True while the address is empty, whatever the label and amount hold. */
    bool isClear();
    void setAddress(const QString& address);
    void setAmount(const CAmount& amount);
    void setFocus();
    /** Chains the row after prev in the tab order; the next row chains after the widget returned. */
    QWidget* setupTabChain(QWidget* prev);
    /** Fills the label from the address book; false (label untouched) when the address has none. */
    bool updateLabel(const QString& address);

public Q_SLOTS:
    void clear();
    void checkSubtractFeeFromAmount();

Q_SIGNALS:
    void removeEntry(SendCoinsEntry* entry);
    void useAvailableBalance(SendCoinsEntry* entry);
    void payAmountChanged();
    void subtractFeeFromAmountChanged();

private Q_SLOTS:
    void deleteClicked();
    void useAvailableBalanceClicked();
    void on_payTo_textChanged(const QString& address);
    void on_addressBookButton_clicked();
    void on_pasteButton_clicked();
    void updateDisplayUnit();

protected:
    void changeEvent(QEvent* e) override;

private:
    void setButtonIcons();

    SendCoinsRecipient recipient;
    Ui::SendCoinsEntry* ui;
    WalletModel* model{nullptr};
    const PlatformStyle* platformStyle;
};

#endif // ZELTAR_QT_SENDCOINSENTRY_H
