// The recipient row: its form, the address-book label lookup, validation and the record it edits.
#include <qt/sendcoinsentry.h>
#include <qt/forms/ui_sendcoinsentry.h>

#include <qt/addressbookpage.h>
#include <qt/addresstablemodel.h>
#include <qt/guiutil.h>
#include <qt/optionsmodel.h>
#include <qt/platformstyle.h>
#include <qt/walletmodel.h>

#include <QApplication>
#include <QClipboard>
#include <QEvent>

SendCoinsEntry::SendCoinsEntry(const PlatformStyle* _platformStyle, QWidget* parent)
    : QWidget(parent), ui{new Ui::SendCoinsEntry}, platformStyle{_platformStyle}
{
    ui->setupUi(this);

    setButtonIcons();
    if (platformStyle && platformStyle->usesExtraSpacing()) ui->payToLayout->setSpacing(4);

    GUIUtil::prepareAddressEntry(ui->payTo, this);

    connect(ui->payAmount, &ZeltarAmountField::valueChanged, this, &SendCoinsEntry::payAmountChanged);
    connect(ui->checkboxSubtractFeeFromAmount, &QCheckBox::toggled, this, &SendCoinsEntry::subtractFeeFromAmountChanged);
    connect(ui->deleteButton, &QToolButton::clicked, this, &SendCoinsEntry::deleteClicked);
    connect(ui->useAvailableBalanceButton, &QPushButton::clicked, this, &SendCoinsEntry::useAvailableBalanceClicked);
}

SendCoinsEntry::~SendCoinsEntry()
{
    delete ui;
}

void SendCoinsEntry::setButtonIcons()
{
    if (!platformStyle) return;
    ui->addressBookButton->setIcon(platformStyle->singleColorIconFromFile(":/icons/address-book"));
    ui->pasteButton->setIcon(platformStyle->singleColorIconFromFile(":/icons/editpaste"));
    ui->deleteButton->setIcon(platformStyle->singleColorIconFromFile(":/icons/remove"));
}

void SendCoinsEntry::on_pasteButton_clicked()
{
    ui->payTo->setText(QApplication::clipboard()->text(QClipboard::Clipboard));
}

void SendCoinsEntry::on_addressBookButton_clicked()
{
    if (!model) return;
    AddressBookPage dialog(platformStyle, AddressBookPage::ForSelection, AddressBookPage::SendingTab, this);
    dialog.setModel(model->addressTableModel());
    if (GUIUtil::execDialog(dialog) != QDialog::Accepted) return;
    ui->payTo->setText(dialog.returnValue());
    ui->payAmount->setFocus(Qt::OtherFocusReason);
}

void SendCoinsEntry::on_payTo_textChanged(const QString& address)
{
    updateLabel(address);
}

void SendCoinsEntry::setModel(WalletModel* _model)
{
    model = _model;
    if (model && model->optionsModel()) {
        connect(model->optionsModel(), &OptionsModel::displayUnitChanged, this, &SendCoinsEntry::updateDisplayUnit);
    }
    clear();
}

void SendCoinsEntry::clear()
{
    // The record's payment-request fields belong to the last setValue and stay.
    ui->payTo->clearField();
    ui->addAsLabel->clear();
    ui->payAmount->resetField();
    if (model && model->optionsModel()) ui->checkboxSubtractFeeFromAmount->setChecked(model->optionsModel()->subFeeFromAmountDefault());
    ui->messageTextLabel->clear();
    ui->messageTextLabel->hide();
    ui->messageLabel->hide();
    updateDisplayUnit();
}

void SendCoinsEntry::checkSubtractFeeFromAmount()
{
    ui->checkboxSubtractFeeFromAmount->setChecked(true);
}

void SendCoinsEntry::deleteClicked()
{
    Q_EMIT removeEntry(this);
}

void SendCoinsEntry::useAvailableBalanceClicked()
{
    Q_EMIT useAvailableBalance(this);
}

bool SendCoinsEntry::validate(interfaces::Node& node)
{
    if (!model) return false;

    // Address and amount are both checked, so one call marks every bad field.
    bool retval{true};
    if (!model->validateAddress(ui->payTo->text())) {
        ui->payTo->setValid(false);
        retval = false;
    }
    if (!ui->payAmount->validateField()) retval = false;
    if (ui->payAmount->value(nullptr) <= 0) {
        ui->payAmount->setValidity(false);
        retval = false;
    }
    if (retval && GUIUtil::isDustAmount(node, ui->payTo->text(), ui->payAmount->value())) {
        ui->payAmount->setValidity(false);
        retval = false;
    }
    return retval;
}

SendCoinsRecipient SendCoinsEntry::getValue()
{
    recipient.address = ui->payTo->text();
    recipient.label = ui->addAsLabel->text();
    recipient.amount = ui->payAmount->value();
    recipient.message = ui->messageTextLabel->text();
    recipient.subtractFeeFromAmount = ui->checkboxSubtractFeeFromAmount->checkState() == Qt::Checked;
    return recipient;
}

QWidget* SendCoinsEntry::setupTabChain(QWidget* prev)
{
    QWidget::setTabOrder(prev, ui->payTo);
    QWidget::setTabOrder(ui->payTo, ui->addAsLabel);
    QWidget* w{ui->payAmount->chainTabOrder(ui->addAsLabel)};
    QWidget::setTabOrder(w, ui->checkboxSubtractFeeFromAmount);
    QWidget::setTabOrder(ui->checkboxSubtractFeeFromAmount, ui->addressBookButton);
    QWidget::setTabOrder(ui->addressBookButton, ui->pasteButton);
    QWidget::setTabOrder(ui->pasteButton, ui->deleteButton);
    return ui->deleteButton;
}

void SendCoinsEntry::setValue(const SendCoinsRecipient& value)
{
    recipient = value;
    ui->messageTextLabel->setText(recipient.message);
    ui->messageTextLabel->setVisible(!recipient.message.isEmpty());
    ui->messageLabel->setVisible(!recipient.message.isEmpty());

    ui->addAsLabel->clear();
    // The text change looks the address up in the book; a label in the record wins over it.
    ui->payTo->setText(recipient.address);
    if (!recipient.label.isEmpty()) ui->addAsLabel->setText(recipient.label);
    ui->payAmount->setValue(recipient.amount);
}

void SendCoinsEntry::setAddress(const QString& address)
{
    ui->payTo->setText(address);
    ui->payAmount->setFocus(Qt::OtherFocusReason);
}

void SendCoinsEntry::setAmount(const CAmount& amount)
{
    ui->payAmount->setValue(amount);
}

bool SendCoinsEntry::isClear()
{
    return ui->payTo->text().isEmpty();
}

void SendCoinsEntry::setFocus()
{
    ui->payTo->setFocus(Qt::OtherFocusReason);
}

void SendCoinsEntry::updateDisplayUnit()
{
    if (model && model->optionsModel()) ui->payAmount->selectUnit(model->optionsModel()->displayUnit());
}

void SendCoinsEntry::changeEvent(QEvent* e)
{
    // Recoloured icons follow the new palette.
    if (e->type() == QEvent::PaletteChange) setButtonIcons();
    QWidget::changeEvent(e);
}

bool SendCoinsEntry::updateLabel(const QString& address)
{
    if (!model) return false;
    const QString associated_label{model->addressTableModel()->labelOf(address)};
    if (associated_label.isEmpty()) return false;
    ui->addAsLabel->setText(associated_label);
    return true;
}
