// The passphrase dialog: encrypts or unlocks a wallet, changes its passphrase, or hands a
// passphrase to its caller (wallet creation, migration). The wallet view and the wallet
// activities open it; GUI thread only. The model and the output are not owned.
#ifndef ZELTAR_QT_ASKPASSPHRASEDIALOG_H
#define ZELTAR_QT_ASKPASSPHRASEDIALOG_H

#include <support/allocators/secure.h>

#include <QDialog>

class WalletModel;

namespace Ui {
class AskPassphraseDialog;
} // namespace Ui

class AskPassphraseDialog : public QDialog
{
    Q_OBJECT

public:
    enum Mode {
        /** Ask the new passphrase twice. */
        Encrypt = 0,
        Unlock = 1,
        /** Ask the old passphrase and the new one twice. */
        ChangePassphrase = 2,
        /** Hand the passphrase out untried: the migration tries it. */
        UnlockForMigration = 3,
    };

    static constexpr int MaxPassphraseLength{1024};

    explicit AskPassphraseDialog(Mode mode, QWidget* parent, SecureString* passphrase_out = nullptr);
    ~AskPassphraseDialog() override;

    void accept() override;
    void setModel(WalletModel* model);

private Q_SLOTS:
    void textChanged();
    void secureClearPassFields();
    void toggleShowPassword(bool show);

protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* object, QEvent* event) override;

private:
    void acceptEncrypt(const SecureString& new_pass, const SecureString& new_pass2);
    void acceptUnlock(const SecureString& old_pass);
    void acceptChange(const SecureString& old_pass, const SecureString& new_pass, const SecureString& new_pass2);

    Ui::AskPassphraseDialog* ui;
    Mode mode;
    WalletModel* model{nullptr};
    bool capsLockOn{false};
    SecureString* passphraseOut;
};

#endif // ZELTAR_QT_ASKPASSPHRASEDIALOG_H
