// One payment request in a window of its own: its URI as a link and a QR code, the address, and
// the amount, label, message and wallet rows when they are set; copy, save and, for a wallet on
// an external signer, showing the address on the device. Opened by the receive page, non-modal,
// deletes itself when closed. GUI thread only; the wallet model is not owned.
#ifndef ZELTAR_QT_RECEIVEREQUESTDIALOG_H
#define ZELTAR_QT_RECEIVEREQUESTDIALOG_H

#include <qt/sendcoinsrecipient.h>

#include <QDialog>

class WalletModel;

namespace Ui {
class ReceiveRequestDialog;
} // namespace Ui

class ReceiveRequestDialog : public QDialog
{
    Q_OBJECT

public:
    explicit ReceiveRequestDialog(QWidget* parent = nullptr);
    ~ReceiveRequestDialog() override;

    void setModel(WalletModel* model);
    /** Call setModel first. */
    void setRequest(const SendCoinsRecipient& info);

protected:
    void showEvent(QShowEvent* event) override;

private Q_SLOTS:
    void on_btnCopyURI_clicked();
    void on_btnCopyAddress_clicked();
    void updateDisplayUnit();

private:
    /** The rows ask for no more width than the screen has: wider text scrolls sideways. */
    void boundRowsToScreen();

    Ui::ReceiveRequestDialog* ui;
    WalletModel* model{nullptr};
    SendCoinsRecipient info;
};

#endif // ZELTAR_QT_RECEIVEREQUESTDIALOG_H
