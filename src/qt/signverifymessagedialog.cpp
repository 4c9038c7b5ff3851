// The sign and verify dialog: the signing attempt under a wallet unlock, the verification texts
// per check result, the two address books, and the event filter that clears the status.
#include <qt/signverifymessagedialog.h>
#include <qt/forms/ui_signverifymessagedialog.h>

#include <addresstype.h>
#include <common/signmessage.h>
#include <key_io.h>
#include <qt/guiutil.h>
#include <qt/platformstyle.h>
#include <qt/walletmodel.h>

#include <QApplication>
#include <QClipboard>
#include <QEvent>

#include <initializer_list>
#include <string>
#include <variant>

namespace {

const QString FAILURE_STYLE{QStringLiteral("QLabel { color: red; }")};
const QString SUCCESS_STYLE{QStringLiteral("QLabel { color: green; }")};

QString NoBreak(const QString& text)
{
    return QStringLiteral("<nobr>") + text + QStringLiteral("</nobr>");
}

/** The product name stays untranslated inside the text. */
QString LegacyKeyOnlyText()
{
    return SignVerifyMessageDialog::tr("The entered address does not refer to a legacy (P2PKH) key. Message signing for SegWit and other "
                                       "non-P2PKH address types is not supported in this version of %1. Please check the address and try again.")
        .arg(QStringLiteral("Zeltar Core"));
}

QString InvalidAddressText()
{
    return SignVerifyMessageDialog::tr("The entered address is invalid.") + QLatin1Char(' ') +
           SignVerifyMessageDialog::tr("Please check the address and try again.");
}

} // namespace

SignVerifyMessageDialog::SignVerifyMessageDialog(const PlatformStyle* platformStyle, QWidget* parent)
    : QDialog(parent, Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint), ui{new Ui::SignVerifyMessageDialog},
      m_platform_style{platformStyle}
{
    ui->setupUi(this);
    setButtonIcons();

    GUIUtil::prepareAddressEntry(ui->addressIn_SM, this);
    GUIUtil::prepareAddressEntry(ui->addressIn_VM, this);

    for (QWidget* watched : std::initializer_list<QWidget*>{ui->addressIn_SM, ui->messageIn_SM, ui->signatureOut_SM, ui->addressIn_VM,
                                                             ui->messageIn_VM, ui->signatureIn_VM}) {
        watched->installEventFilter(this);
    }

    ui->signatureOut_SM->setFont(GUIUtil::monospaceFont(false));
    ui->signatureIn_VM->setFont(GUIUtil::monospaceFont(false));

    GUIUtil::addCloseShortcut(this);
}

SignVerifyMessageDialog::~SignVerifyMessageDialog()
{
    delete ui;
}

void SignVerifyMessageDialog::setButtonIcons()
{
    // Without a style the form's own icons stay.
    if (!m_platform_style) return;
    ui->addressBookButton_SM->setIcon(m_platform_style->singleColorIconFromFile(":/icons/address-book"));
    ui->pasteButton_SM->setIcon(m_platform_style->singleColorIconFromFile(":/icons/editpaste"));
    ui->copySignatureButton_SM->setIcon(m_platform_style->singleColorIconFromFile(":/icons/editcopy"));
    ui->signMessageButton_SM->setIcon(m_platform_style->singleColorIconFromFile(":/icons/edit"));
    ui->clearButton_SM->setIcon(m_platform_style->singleColorIconFromFile(":/icons/remove"));
    ui->addressBookButton_VM->setIcon(m_platform_style->singleColorIconFromFile(":/icons/address-book"));
    ui->verifyMessageButton_VM->setIcon(m_platform_style->singleColorIconFromFile(":/icons/transaction_0"));
    ui->clearButton_VM->setIcon(m_platform_style->singleColorIconFromFile(":/icons/remove"));
}

void SignVerifyMessageDialog::attachWalletModel(WalletModel* model)
{
    m_model = model;
}

void SignVerifyMessageDialog::selectSignTab(bool show)
{
    ui->tabWidget->setCurrentIndex(0);
    if (show) this->show();
}

void SignVerifyMessageDialog::selectVerifyTab(bool show)
{
    ui->tabWidget->setCurrentIndex(1);
    if (show) this->show();
}

void SignVerifyMessageDialog::presetSignAddress(const QString& address)
{
    ui->addressIn_SM->setText(address);
    ui->messageIn_SM->setFocus(Qt::OtherFocusReason);
}

void SignVerifyMessageDialog::presetVerifyAddress(const QString& address)
{
    ui->addressIn_VM->setText(address);
    ui->messageIn_VM->setFocus(Qt::OtherFocusReason);
}

void SignVerifyMessageDialog::on_addressBookButton_SM_clicked()
{
    if (!m_model || !m_model->addressTableModel()) return;
    // Only key-hash addresses can sign; the rebuilt table stays the wallet model's.
    m_model->refresh(/*pk_hash_only=*/true);
    chooseAddress(AddressBookPage::ReceivingTab, ui->addressIn_SM, ui->messageIn_SM);
}

void SignVerifyMessageDialog::on_pasteButton_SM_clicked()
{
    ui->addressIn_SM->setText(QApplication::clipboard()->text(QClipboard::Clipboard));
    ui->messageIn_SM->setFocus(Qt::OtherFocusReason);
}

void SignVerifyMessageDialog::on_signMessageButton_SM_clicked()
{
    if (!m_model) return;
    // No signature of an earlier attempt may survive a failed one.
    ui->signatureOut_SM->clear();

    // Not trimmed: the address must be exactly what was typed.
    const CTxDestination destination{DecodeDestination(ui->addressIn_SM->text().toStdString())};
    if (!IsValidDestination(destination)) {
        ui->statusLabel_SM->setStyleSheet(FAILURE_STYLE);
        ui->statusLabel_SM->setText(InvalidAddressText());
        return;
    }
    const PKHash* key_hash{std::get_if<PKHash>(&destination)};
    if (!key_hash) {
        ui->addressIn_SM->setValid(false);
        ui->statusLabel_SM->setStyleSheet(FAILURE_STYLE);
        ui->statusLabel_SM->setText(LegacyKeyOnlyText());
        return;
    }

    // Held for this attempt only: its end locks the wallet again if it unlocked it.
    const WalletModel::UnlockContext unlock{m_model->requestUnlock()};
    if (!unlock.isValid()) {
        ui->statusLabel_SM->setStyleSheet(FAILURE_STYLE);
        ui->statusLabel_SM->setText(tr("Wallet unlock was cancelled."));
        return;
    }

    const std::string message{ui->messageIn_SM->document()->toPlainText().toStdString()};
    std::string signature;
    switch (m_model->wallet().signMessage(message, *key_hash, signature)) {
    case MessageSigningResult::Ok:
        ui->statusLabel_SM->setStyleSheet(SUCCESS_STYLE);
        ui->statusLabel_SM->setText(NoBreak(tr("Message signed.")));
        ui->signatureOut_SM->setText(QString::fromStdString(signature));
        break;
    case MessageSigningResult::PrivateKeyUnavailable:
        ui->statusLabel_SM->setStyleSheet(FAILURE_STYLE);
        ui->statusLabel_SM->setText(NoBreak(tr("Private key for the entered address is not available.")));
        break;
    case MessageSigningResult::SigningFailed:
        ui->statusLabel_SM->setStyleSheet(FAILURE_STYLE);
        ui->statusLabel_SM->setText(NoBreak(tr("Message signing failed.")));
        break;
    }
}

void SignVerifyMessageDialog::on_copySignatureButton_SM_clicked()
{
    GUIUtil::putTextOnClipboards(ui->signatureOut_SM->text());
}

void SignVerifyMessageDialog::on_clearButton_SM_clicked()
{
    ui->addressIn_SM->clearField();
    ui->messageIn_SM->clear();
    ui->signatureOut_SM->clear();
    ui->statusLabel_SM->clear();
    ui->addressIn_SM->setFocus(Qt::OtherFocusReason);
}

void SignVerifyMessageDialog::on_addressBookButton_VM_clicked()
{
    if (!m_model || !m_model->addressTableModel()) return;
    chooseAddress(AddressBookPage::SendingTab, ui->addressIn_VM, ui->messageIn_VM);
}

void SignVerifyMessageDialog::chooseAddress(AddressBookPage::Tabs tab, QValidatedLineEdit* address, QWidget* next)
{
    AddressBookPage page{m_platform_style, AddressBookPage::ForSelection, tab, this};
    page.setModel(m_model->addressTableModel());
    if (GUIUtil::execDialog(page)) {
        address->setText(page.returnValue());
        next->setFocus(Qt::OtherFocusReason);
    }
}

void SignVerifyMessageDialog::on_verifyMessageButton_VM_clicked()
{
    // Nothing is trimmed: the signature covers the exact texts.
    const std::string address{ui->addressIn_VM->text().toStdString()};
    const std::string signature{ui->signatureIn_VM->text().toStdString()};
    const std::string message{ui->messageIn_VM->document()->toPlainText().toStdString()};
    const SignedMessageCheck result{VerifySignedMessage(address, signature, message)};

    ui->statusLabel_VM->setStyleSheet(result == SignedMessageCheck::Ok ? SUCCESS_STYLE : FAILURE_STYLE);
    switch (result) {
    case SignedMessageCheck::InvalidAddress:
        ui->statusLabel_VM->setText(InvalidAddressText());
        return;
    case SignedMessageCheck::AddressHasNoKey:
        ui->addressIn_VM->setValid(false);
        ui->statusLabel_VM->setText(LegacyKeyOnlyText());
        return;
    case SignedMessageCheck::MalformedSignature:
        ui->signatureIn_VM->setValid(false);
        ui->statusLabel_VM->setText(tr("The signature could not be decoded.") + QLatin1Char(' ') + tr("Please check the signature and try again."));
        return;
    case SignedMessageCheck::PubKeyNotRecoverable:
        ui->signatureIn_VM->setValid(false);
        ui->statusLabel_VM->setText(tr("The signature did not match the message digest.") + QLatin1Char(' ') +
                                    tr("Please check the signature and try again."));
        return;
    case SignedMessageCheck::NotSigned:
        ui->statusLabel_VM->setText(NoBreak(tr("Message verification failed.")));
        return;
    case SignedMessageCheck::Ok:
        ui->statusLabel_VM->setText(NoBreak(tr("Message verified.")));
        return;
    }
}

void SignVerifyMessageDialog::on_clearButton_VM_clicked()
{
    ui->addressIn_VM->clearField();
    ui->signatureIn_VM->clearField();
    ui->messageIn_VM->clear();
    ui->statusLabel_VM->clear();
    ui->addressIn_VM->setFocus(Qt::OtherFocusReason);
}

bool SignVerifyMessageDialog::eventFilter(QObject* object, QEvent* event)
{
    if (event->type() == QEvent::FocusIn || event->type() == QEvent::MouseButtonPress) {
        if (ui->tabWidget->currentIndex() == 0) {
            ui->statusLabel_SM->clear();
            // Consumed, so a click selects the whole signature instead of placing the cursor.
            if (object == ui->signatureOut_SM) {
                ui->signatureOut_SM->selectAll();
                return true;
            }
        } else if (ui->tabWidget->currentIndex() == 1) {
            ui->statusLabel_VM->clear();
        }
    }
    return QDialog::eventFilter(object, event);
}

void SignVerifyMessageDialog::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::PaletteChange) setButtonIcons();
    QDialog::changeEvent(event);
}
