// The passphrase dialog's modes, its OK rule, the caps-lock hint and what OK does per mode. The
// fields are copied into locked memory and wiped at once; Qt may still hold freed copies of
// their text, so this narrows the exposure rather than closing it.
#include <qt/askpassphrasedialog.h>
#include <qt/forms/ui_askpassphrasedialog.h>

#include <qt/guiutil.h>
#include <qt/guiutil_node_messages.h>
#include <qt/walletmodel.h>
#include <util/result.h>
#include <util/translation.h>

#include <QKeyEvent>
#include <QMessageBox>
#include <QPushButton>

#include <algorithm>
#include <stdexcept>

namespace {

int ShowBox(QMessageBox::Icon icon, QWidget* parent, const QString& title, const QString& text)
{
    QMessageBox box(icon, title, text, QMessageBox::Ok, parent);
    box.setDefaultButton(QMessageBox::NoButton);
    return GUIUtil::execMessageBox(box);
}

/** Copies the field's text as UTF-8; the temporary byte array is wiped before it is freed. */
void CopyField(const QString& text, SecureString& out)
{
    QByteArray bytes{text.toUtf8()};
    out.assign(bytes.constData(), bytes.size());
    std::fill(bytes.begin(), bytes.end(), '\0');
}

bool HasZeroByte(const SecureString& text)
{
    return text.find('\0') != SecureString::npos;
}

} // namespace

AskPassphraseDialog::AskPassphraseDialog(Mode mode_in, QWidget* parent, SecureString* passphrase_out)
    : QDialog(parent, Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint), ui{new Ui::AskPassphraseDialog},
      mode{mode_in}, passphraseOut{passphrase_out}
{
    ui->setupUi(this);
    for (QLineEdit* edit : {ui->passEdit1, ui->passEdit2, ui->passEdit3}) {
        edit->setMinimumSize(edit->sizeHint());
        edit->setMaxLength(MaxPassphraseLength);
        edit->installEventFilter(this);
    }

    switch (mode) {
    case Encrypt:
        ui->warningLabel->setText(tr("Enter the new passphrase for the wallet.<br/>Please use a passphrase of <b>ten or more random characters</b>, or <b>eight or more words</b>."));
        ui->passLabel1->hide();
        ui->passEdit1->hide();
        setWindowTitle(tr("Encrypt wallet"));
        break;
    case Unlock:
    case UnlockForMigration:
        ui->warningLabel->setText(tr("This operation needs your wallet passphrase to unlock the wallet."));
        ui->passLabel2->hide();
        ui->passEdit2->hide();
        ui->passLabel3->hide();
        ui->passEdit3->hide();
        setWindowTitle(tr("Unlock wallet"));
        break;
    case ChangePassphrase:
        setWindowTitle(tr("Change passphrase"));
        ui->warningLabel->setText(tr("Enter the old passphrase and new passphrase for the wallet."));
        break;
    }
    textChanged();
    connect(ui->toggleShowPasswordButton, &QCheckBox::toggled, this, &AskPassphraseDialog::toggleShowPassword);
    connect(ui->passEdit1, &QLineEdit::textChanged, this, &AskPassphraseDialog::textChanged);
    connect(ui->passEdit2, &QLineEdit::textChanged, this, &AskPassphraseDialog::textChanged);
    connect(ui->passEdit3, &QLineEdit::textChanged, this, &AskPassphraseDialog::textChanged);

    GUIUtil::addCloseShortcut(this);
}

AskPassphraseDialog::~AskPassphraseDialog()
{
    secureClearPassFields();
    delete ui;
}

void AskPassphraseDialog::setModel(WalletModel* model_in)
{
    model = model_in;
}

void AskPassphraseDialog::accept()
{
    if (m_scanning) return;
    if (!model && (mode == Unlock || mode == ChangePassphrase)) return;

    SecureString old_pass, new_pass, new_pass2;
    old_pass.reserve(MaxPassphraseLength);
    new_pass.reserve(MaxPassphraseLength);
    new_pass2.reserve(MaxPassphraseLength);
    CopyField(ui->passEdit1->text(), old_pass);
    CopyField(ui->passEdit2->text(), new_pass);
    CopyField(ui->passEdit3->text(), new_pass2);
    secureClearPassFields();

    switch (mode) {
    case Encrypt:
        acceptEncrypt(new_pass, new_pass2);
        break;
    case Unlock:
        acceptUnlock(old_pass);
        break;
    case ChangePassphrase:
        acceptChange(old_pass, new_pass, new_pass2);
        break;
    case UnlockForMigration:
        *passphraseOut = old_pass;
        QDialog::accept();
        break;
    }
}

void AskPassphraseDialog::reject()
{
    if (!m_scanning) {
        QDialog::reject();
        return;
    }
    m_rejected_while_scanning = true;
    model->requestScanStop();
}

void AskPassphraseDialog::scanThen(std::function<void()> then)
{
    m_scanning = true;
    setEnabled(false);
    model->scanBlocksPassedWhileLocked(this, [this, then = std::move(then)](const util::Result<void>& scanned) {
        m_scanning = false;
        setEnabled(true);
        if (!scanned) ShowBox(QMessageBox::Warning, this, tr("Wallet unlocked"), QString::fromStdString(util::ErrorString(scanned).translated));
        if (m_rejected_while_scanning) {
            QDialog::reject();
        } else {
            then();
        }
    });
}

void AskPassphraseDialog::acceptEncrypt(const SecureString& new_pass, const SecureString& new_pass2)
{
    if (new_pass.empty() || new_pass2.empty()) return;

    QMessageBox confirm(QMessageBox::Question, tr("Confirm wallet encryption"),
                        tr("Warning: If you encrypt your wallet and lose your passphrase, you will <b>LOSE ALL OF YOUR ZLT</b>!") + "<br><br>" +
                            tr("Are you sure you wish to encrypt your wallet?"),
                        QMessageBox::Yes | QMessageBox::Cancel, this);
    confirm.button(QMessageBox::Yes)->setText(tr("Continue"));
    confirm.button(QMessageBox::Cancel)->setText(tr("Back"));
    confirm.setDefaultButton(QMessageBox::Cancel);
    if (GUIUtil::execMessageBox(confirm) != QMessageBox::Yes) return;

    if (new_pass != new_pass2) {
        ShowBox(QMessageBox::Critical, this, tr("Wallet encryption failed"), tr("The supplied passphrases do not match."));
        return;
    }
    const QString reminder{tr("Remember that encrypting your wallet cannot fully protect your zeltars from being stolen by malware infecting your computer.")};
    if (passphraseOut) {
        *passphraseOut = new_pass;
        QMessageBox last(QMessageBox::Information, tr("Wallet to be encrypted"),
                         "<qt>" + tr("Your wallet is about to be encrypted. ") + reminder + " " + tr("Are you sure you wish to encrypt your wallet?") + "</b></qt>",
                         QMessageBox::Yes | QMessageBox::Cancel, this);
        last.setDefaultButton(QMessageBox::Cancel);
        if (GUIUtil::execMessageBox(last) == QMessageBox::Cancel) {
            QDialog::reject();
        } else {
            QDialog::accept();
        }
        return;
    }
    if (model->setWalletEncrypted(new_pass)) {
        ShowBox(QMessageBox::Warning, this, tr("Wallet encrypted"),
                "<qt>" + tr("Your wallet is now encrypted. ") + reminder + "<br><br><b>" +
                    tr("IMPORTANT: Any previous backups you have made of your wallet file should be replaced with the newly generated, encrypted wallet file. For security reasons, previous backups of the unencrypted wallet file will become useless as soon as you start using the new, encrypted wallet.") +
                    "</b></qt>");
    } else {
        ShowBox(QMessageBox::Critical, this, tr("Wallet encryption failed"),
                tr("Wallet encryption failed due to an internal error. Your wallet was not encrypted."));
    }
    QDialog::accept();
}

void AskPassphraseDialog::acceptUnlock(const SecureString& old_pass)
{
    try {
        if (model->setWalletLocked(false, old_pass)) {
            if (passphraseOut) *passphraseOut = old_pass;
            scanThen([this] { QDialog::accept(); });
            return;
        }
        if (HasZeroByte(old_pass)) {
            ShowBox(QMessageBox::Critical, this, tr("Wallet unlock failed"),
                    tr("The passphrase entered for the wallet decryption is incorrect. It contains a null character (ie - a zero byte). If the passphrase was set with a version of this software prior to 25.0, please try again with only the characters up to — but not including — the first null character. If this is successful, please set a new passphrase to avoid this issue in the future."));
        } else {
            ShowBox(QMessageBox::Critical, this, tr("Wallet unlock failed"), tr("The passphrase entered for the wallet decryption was incorrect."));
        }
    } catch (const std::runtime_error& e) {
        ShowBox(QMessageBox::Critical, this, tr("Wallet unlock failed"), QString::fromStdString(e.what()));
    }
}

void AskPassphraseDialog::acceptChange(const SecureString& old_pass, const SecureString& new_pass, const SecureString& new_pass2)
{
    if (new_pass != new_pass2) {
        ShowBox(QMessageBox::Critical, this, tr("Wallet encryption failed"), tr("The supplied passphrases do not match."));
        return;
    }
    if (model->changePassphrase(old_pass, new_pass)) {
        scanThen([this] {
            ShowBox(QMessageBox::Information, this, tr("Wallet encrypted"), tr("Wallet passphrase was successfully changed."));
            QDialog::accept();
        });
        return;
    }
    if (HasZeroByte(old_pass)) {
        ShowBox(QMessageBox::Critical, this, tr("Passphrase change failed"),
                tr("The old passphrase entered for the wallet decryption is incorrect. It contains a null character (ie - a zero byte). If the passphrase was set with a version of this software prior to 25.0, please try again with only the characters up to — but not including — the first null character."));
    } else {
        ShowBox(QMessageBox::Critical, this, tr("Passphrase change failed"), tr("The passphrase entered for the wallet decryption was incorrect."));
    }
}

void AskPassphraseDialog::textChanged()
{
    bool ok{false};
    switch (mode) {
    case Encrypt:
        ok = !ui->passEdit2->text().isEmpty() && !ui->passEdit3->text().isEmpty();
        break;
    case Unlock:
    case UnlockForMigration:
        ok = !ui->passEdit1->text().isEmpty();
        break;
    case ChangePassphrase:
        ok = !ui->passEdit1->text().isEmpty() && !ui->passEdit2->text().isEmpty() && !ui->passEdit3->text().isEmpty();
        break;
    }
    ui->buttonBox->button(QDialogButtonBox::Ok)->setEnabled(ok);
}

bool AskPassphraseDialog::event(QEvent* event)
{
    if (event->type() == QEvent::KeyPress) {
        auto* key{static_cast<QKeyEvent*>(event)};
        if (key->key() == Qt::Key_CapsLock) capsLockOn = !capsLockOn;
        ui->capsLabel->setText(capsLockOn ? tr("Warning: The Caps Lock key is on!") : QString());
    }
    return QDialog::event(event);
}

void AskPassphraseDialog::toggleShowPassword(bool show)
{
    ui->toggleShowPasswordButton->setDown(show);
    const auto echo{show ? QLineEdit::Normal : QLineEdit::Password};
    ui->passEdit1->setEchoMode(echo);
    ui->passEdit2->setEchoMode(echo);
    ui->passEdit3->setEchoMode(echo);
}

bool AskPassphraseDialog::eventFilter(QObject* object, QEvent* event)
{
    if (event->type() == QEvent::KeyPress) {
        auto* key{static_cast<QKeyEvent*>(event)};
        const QString text{key->text()};
        if (!text.isEmpty()) {
            const QChar c{text[0]};
            const bool shift{(key->modifiers() & Qt::ShiftModifier) != 0};
            if ((shift && c >= 'a' && c <= 'z') || (!shift && c >= 'A' && c <= 'Z')) {
                capsLockOn = true;
                ui->capsLabel->setText(tr("Warning: The Caps Lock key is on!"));
            } else if (c.isLetter()) {
                capsLockOn = false;
                ui->capsLabel->clear();
            }
        }
    }
    return QDialog::eventFilter(object, event);
}

void AskPassphraseDialog::secureClearPassFields()
{
    wipeLineEdit(ui->passEdit1);
    wipeLineEdit(ui->passEdit2);
    wipeLineEdit(ui->passEdit3);
}
