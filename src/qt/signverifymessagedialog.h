// The two-tab dialog that signs a text message with the wallet's key for a legacy key-hash
// address, and checks a signature against an address and a message (no wallet needed). Opened
// by the wallet view, one per request; GUI thread. Neither the wallet model nor the platform
// style is owned; both must outlive the dialog.
#ifndef ZELTAR_QT_SIGNVERIFYMESSAGEDIALOG_H
#define ZELTAR_QT_SIGNVERIFYMESSAGEDIALOG_H

#include <qt/addressbookpage.h>

#include <QDialog>
#include <QString>

class PlatformStyle;
class QValidatedLineEdit;
class WalletModel;

namespace Ui {
class SignVerifyMessageDialog;
} // namespace Ui

class SignVerifyMessageDialog : public QDialog
{
    Q_OBJECT

public:
    explicit SignVerifyMessageDialog(const PlatformStyle* platformStyle, QWidget* parent = nullptr);
    ~SignVerifyMessageDialog() override;

    /** Without a model, signing and both address books do nothing. */
    void attachWalletModel(WalletModel* model);
    void selectSignTab(bool show);
    void selectVerifyTab(bool show);
    /** Fills the address and moves the focus to the message. */
    void presetSignAddress(const QString& address);
    void presetVerifyAddress(const QString& address);

protected:
    bool eventFilter(QObject* object, QEvent* event) override;
    void changeEvent(QEvent* event) override;

private Q_SLOTS:
    void on_addressBookButton_SM_clicked();
    void on_pasteButton_SM_clicked();
    void on_signMessageButton_SM_clicked();
    void on_copySignatureButton_SM_clicked();
    void on_clearButton_SM_clicked();
    void on_addressBookButton_VM_clicked();
    void on_verifyMessageButton_VM_clicked();
    void on_clearButton_VM_clicked();

private:
    /** The icons follow the palette, so they are set again on every palette change. */
    void setButtonIcons();
    /** Runs the wallet's current address book on the tab; a chosen address fills the field, then the focus moves on. */
    void chooseAddress(AddressBookPage::Tabs tab, QValidatedLineEdit* address, QWidget* next);

    Ui::SignVerifyMessageDialog* ui;
    WalletModel* m_model{nullptr};
    const PlatformStyle* m_platform_style;
};

#endif // ZELTAR_QT_SIGNVERIFYMESSAGEDIALOG_H
