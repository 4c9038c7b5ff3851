// The passphrase dialog: encrypts or unlocks a wallet, changes its passphrase, or hands a
// passphrase to its caller (wallet creation, migration). The wallet view and the wallet
// activities open it; GUI thread only. The model and the output are not owned.
#ifndef ZELTAR_QT_ASKPASSPHRASEDIALOG_H
#define ZELTAR_QT_ASKPASSPHRASEDIALOG_H

#include <support/allocators/secure.h>

#include <QDialog>

#include <functional>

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
    /** While the unlock's scan runs: asks it to stop; the dialog ends rejected once it has. */
    void reject() override;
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
    /**
     * The wallet is unlocked: the blocks that passed while positions were left out are scanned off
     * this thread, the dialog staying open and disabled meanwhile; then runs unless rejected.
     */
    void scanThen(std::function<void()> then);

    Ui::AskPassphraseDialog* ui;
    Mode mode;
    WalletModel* model{nullptr};
    bool capsLockOn{false};
    SecureString* passphraseOut;
    bool m_scanning{false};
    bool m_rejected_while_scanning{false};
};

#endif // ZELTAR_QT_ASKPASSPHRASEDIALOG_H
