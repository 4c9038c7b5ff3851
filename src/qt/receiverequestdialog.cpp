// The request window: filling its rows from a request and the copy buttons.
#include <qt/receiverequestdialog.h>
#include <qt/forms/ui_receiverequestdialog.h>

#include <interfaces/wallet.h>
#include <qt/guiutil.h>
#include <qt/optionsmodel.h>
#include <qt/qrimagewidget.h>
#include <qt/walletmodel.h>
#include <qt/zeltarunits.h>

#include <QPushButton>

namespace {

/**
 * The URI as shown, with a break opportunity after each character: its label and message are
 * percent-encoded, so a long request has no space to wrap at and would make the window wider than
 * the screen. The link and "Copy URI" keep the URI itself.
 */
QString breakableAnywhere(const QString& text)
{
    constexpr QChar ZERO_WIDTH_SPACE{0x200B};
    QString shown;
    for (qsizetype i{0}; i < text.size(); ++i) {
        shown.append(text.at(i));
        if (!text.at(i).isHighSurrogate() && i + 1 < text.size()) shown.append(ZERO_WIDTH_SPACE);
    }
    return shown;
}

} // namespace

ReceiveRequestDialog::ReceiveRequestDialog(QWidget* parent)
    : QDialog(parent, Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint), ui{new Ui::ReceiveRequestDialog}
{
    ui->setupUi(this);
    GUIUtil::addCloseShortcut(this);
}

ReceiveRequestDialog::~ReceiveRequestDialog()
{
    delete ui;
}

void ReceiveRequestDialog::setModel(WalletModel* wallet_model)
{
    model = wallet_model;
    if (model && model->optionsModel()) {
        connect(model->optionsModel(), &OptionsModel::displayUnitChanged, this, &ReceiveRequestDialog::updateDisplayUnit);
    }
    update();
}

void ReceiveRequestDialog::setRequest(const SendCoinsRecipient& request)
{
    info = request;
    setWindowTitle(tr("Request payment to %1").arg(info.label.isEmpty() ? info.address : info.label));
    const QString uri{GUIUtil::formatUri(info)};

    if (ui->qr_code->showCode(uri, info.address)) {
        connect(ui->btnSaveAs, &QPushButton::clicked, ui->qr_code, &QRImageWidget::saveImage);
    } else {
        ui->btnSaveAs->setEnabled(false);
    }

    ui->uri_content->setText("<a href=\"" + uri + "\">" + GUIUtil::htmlEscapeText(breakableAnywhere(uri)) + "</a>");
    ui->address_content->setText(info.address);

    if (info.amount == 0) {
        ui->amount_tag->hide();
        ui->amount_content->hide();
    }
    updateDisplayUnit();

    if (!info.label.isEmpty()) {
        ui->label_content->setText(info.label);
    } else {
        ui->label_tag->hide();
        ui->label_content->hide();
    }

    if (!info.message.isEmpty()) {
        ui->message_content->setText(info.message);
    } else {
        ui->message_tag->hide();
        ui->message_content->hide();
    }

    const QString wallet_name{model ? model->walletNameString() : QString()};
    if (!wallet_name.isEmpty()) {
        ui->wallet_content->setText(wallet_name);
    } else {
        ui->wallet_tag->hide();
        ui->wallet_content->hide();
    }

    ui->btnVerify->setVisible(model && model->wallet().hasExternalSigner());
    connect(ui->btnVerify, &QPushButton::clicked, this, [this] {
        if (model) model->displayAddress(info.address.toStdString());
    });
}

void ReceiveRequestDialog::updateDisplayUnit()
{
    if (!model || !model->optionsModel()) return;
    ui->amount_content->setText(ZeltarUnits::formatAmountWithUnit(model->optionsModel()->displayUnit(), info.amount, false,
                                                                  ZeltarUnits::DigitGrouping::Standard));
}

void ReceiveRequestDialog::on_btnCopyURI_clicked()
{
    GUIUtil::putTextOnClipboards(GUIUtil::formatUri(info));
}

void ReceiveRequestDialog::on_btnCopyAddress_clicked()
{
    GUIUtil::putTextOnClipboards(info.address);
}
