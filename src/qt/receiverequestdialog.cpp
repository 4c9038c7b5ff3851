// The request window: filling its rows from a request and the copy buttons.
#include <qt/receiverequestdialog.h>
#include <qt/forms/ui_receiverequestdialog.h>

#include <interfaces/wallet.h>
#include <qt/guiutil.h>
#include <qt/optionsmodel.h>
#include <qt/qrimagewidget.h>
#include <qt/walletmodel.h>
#include <qt/wrappingtextbrowser.h>
#include <qt/zeltarunits.h>

#include <QLayout>
#include <QMargins>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>

#include <algorithm>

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

    ui->uri_content->setHtml("<a href=\"" + uri + "\">" + GUIUtil::htmlEscapeText(uri) + "</a>");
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
    // The form's size is a placeholder: the window asks for what its wrapped rows need, so a long
    // URI, label or message is shown whole rather than cut to one line; on a screen too short for
    // them (the QR code alone is 340 px) the screen fit bounds the window and the rows scroll,
    // the buttons staying in view. Text with no place to break may be wider than the screen: the
    // rows then scroll sideways rather than widen the window past the edge. The scroll area
    // reports no height for a width of its own, so the rows are measured at the width the window takes.
    boundRowsToScreen();
    adjustSize();
    const QMargins margins{layout()->contentsMargins()};
    const int view_width{width() - margins.left() - margins.right()};
    const int rows_width{std::max(view_width, ui->rows->minimumSizeHint().width())};
    const int rows_for_width{ui->rows->heightForWidth(rows_width)};
    int rows_height{rows_for_width >= 0 ? rows_for_width : ui->rows->sizeHint().height()};
    if (rows_width > view_width) rows_height += ui->rows_area->horizontalScrollBar()->sizeHint().height();
    const int wanted{margins.top() + rows_height + layout()->spacing() + ui->buttonLayout->sizeHint().height() + margins.bottom()};
    resize(width(), std::max(height(), wanted));
}

void ReceiveRequestDialog::boundRowsToScreen()
{
    const QMargins margins{layout()->contentsMargins()};
    const int rows_wanted{ui->rows->minimumSizeHint().width() + ui->rows_area->verticalScrollBar()->sizeHint().width()};
    ui->rows_area->setMinimumWidth(std::min(rows_wanted, std::max(0, GUIUtil::screenRoomFor(this).width() - margins.left() - margins.right())));
}

void ReceiveRequestDialog::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // The window's own frame is known now.
    boundRowsToScreen();
    layout()->activate();
    GUIUtil::fitWindowToScreen(this);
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
