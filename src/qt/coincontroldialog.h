// The coin control dialog's label figures: what a hand-made choice of coins means for a payment
// (count, total, fee, amount after fee, size and change), written into the labels of whichever
// dialog is given; the coin control dialog and the send page's coin control panel both call it.
// GUI thread only: the pay amounts and the subtract flag are process-wide and unguarded.
#ifndef ZELTAR_QT_COINCONTROLDIALOG_H
#define ZELTAR_QT_COINCONTROLDIALOG_H

#include <consensus/amount.h>

#include <QDialog>
#include <QList>

class WalletModel;

namespace wallet {
class CCoinControl;
} // namespace wallet

class CoinControlDialog : public QDialog
{
    Q_OBJECT

public:
    using QDialog::QDialog;

    /** Drops chosen coins found spent from coin_control; without a model no label changes. */
    static void updateLabels(wallet::CCoinControl& coin_control, WalletModel* model, QDialog* dialog);

    /** The send page refills both before each label update: one amount per recipient row, in row order. */
    static QList<CAmount> payAmounts;
    static bool subtractFeeFromAmount;
};

#endif // ZELTAR_QT_COINCONTROLDIALOG_H
