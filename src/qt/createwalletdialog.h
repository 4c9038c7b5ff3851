// The create-wallet dialog: the new wallet's name and options, kept consistent with each other
// and with the one external signer that may be connected. The create-wallet activity shows it
// and reads it; GUI thread only; owns its form.
#ifndef ZELTAR_QT_CREATEWALLETDIALOG_H
#define ZELTAR_QT_CREATEWALLETDIALOG_H

#include <QDialog>

#include <memory>
#include <vector>

namespace interfaces {
class ExternalSigner;
} // namespace interfaces

namespace Ui {
class CreateWalletDialog;
} // namespace Ui

class CreateWalletDialog : public QDialog
{
    Q_OBJECT

public:
    explicit CreateWalletDialog(QWidget* parent);
    ~CreateWalletDialog() override;

    /** With one signer the dialog is set up for it; the handles are read only during the call. */
    void offerSigners(const std::vector<std::unique_ptr<interfaces::ExternalSigner>>& signers);

    QString chosenName() const;
    bool wantsEncryption() const;
    bool wantsNoPrivateKeys() const;
    bool wantsBlank() const;
    bool wantsExternalSigner() const;

private:
    Ui::CreateWalletDialog* m_form;
    bool m_signer_available{false};
};

#endif // ZELTAR_QT_CREATEWALLETDIALOG_H
