// The dialog that shows one partially signed transaction and offers signing with the current
// wallet, broadcasting through the node, copying as Base64 and saving as a binary file. Opened by
// the wallet frame; every outcome is a status line, never a message box. GUI thread only; the
// wallet and client models are not owned and must outlive the dialog.
#ifndef ZELTAR_QT_PSBTOPERATIONSDIALOG_H
#define ZELTAR_QT_PSBTOPERATIONSDIALOG_H

#include <psbt.h>

#include <QDialog>
#include <QString>

#include <cstddef>

class ClientModel;
class WalletModel;

namespace Ui {
class PSBTOperationsDialog;
} // namespace Ui

class PSBTOperationsDialog : public QDialog
{
    Q_OBJECT

public:
    /** The wallet model may be null (no wallet loaded); the client model never is. */
    explicit PSBTOperationsDialog(QWidget* parent, WalletModel* walletModel, ClientModel* clientModel);
    ~PSBTOperationsDialog() override;

    void loadTransaction(PartiallySignedTransaction psbt);

public Q_SLOTS:
    void signTransaction();
    void broadcastTransaction();
    void copyToClipboard();
    void saveTransaction();

private:
    enum class StatusKind { Info = 0, Warning = 1, Error = 2 };

    void setStatus(const QString& text, StatusKind kind);
    void refreshDisplay();
    void refreshStatus(const PartiallySignedTransaction& psbt);
    QString describeTransaction(const PartiallySignedTransaction& psbt);
    size_t countSignableInputs();

    Ui::PSBTOperationsDialog* m_ui;
    PartiallySignedTransaction m_transaction_data;
    WalletModel* m_wallet_model;
    ClientModel* m_client_model;
};

#endif // ZELTAR_QT_PSBTOPERATIONSDIALOG_H
