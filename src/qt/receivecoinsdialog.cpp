// The receive page: making a request, the request list and its menu, and the stored header state.
#include <qt/receivecoinsdialog.h>
#include <qt/forms/ui_receivecoinsdialog.h>

#include <interfaces/wallet.h>
#include <outputtype.h>
#include <qt/addresstablemodel.h>
#include <qt/guiutil.h>
#include <qt/optionsmodel.h>
#include <qt/platformstyle.h>
#include <qt/receiverequestdialog.h>
#include <qt/recentrequeststablemodel.h>
#include <qt/walletmodel.h>

#include <QAction>
#include <QCursor>
#include <QHeaderView>
#include <QIcon>
#include <QItemSelectionModel>
#include <QMenu>
#include <QMessageBox>
#include <QSettings>

#include <cassert>

namespace {

// Turns the form's fields into a receiving address from the address table model, a request window
// and a row stored by the recent requests model. The view is bound straight to that model with no
// proxy between, so a view row is also a row for entryAt and removeRows. Until setModel has run
// with an options model, the view has no model and no selection model, which is why the slots
// check both before they act. The selected row is looked up anew when a menu action runs, and
// column widths are read in setModel and written back on destruction.
const char* const HEADER_STATE_KEY{"RecentRequestsViewHeaderState"};
constexpr int DATE_COLUMN_WIDTH{130};
constexpr int LABEL_COLUMN_WIDTH{120};
constexpr int AMOUNT_MINIMUM_COLUMN_WIDTH{180};
constexpr int MINIMUM_COLUMN_WIDTH{130};

} // namespace

ReceiveCoinsDialog::ReceiveCoinsDialog(const PlatformStyle* platform_style, QWidget* parent)
    : QDialog(parent, Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint), ui{new Ui::ReceiveCoinsDialog},
      platformStyle{platform_style}
{
    // The generated setupUi also connects slots named on_object_signal, so
    // on_receiveButton_clicked and its like have no connect call here. Renaming such a slot or its
    // widget alone drops the connection, which shows only as a runtime warning at most.
    ui->setupUi(this);

    // A null style is accepted and treated like a style without button images.
    if (platformStyle && platformStyle->imagesOnButtons()) {
        ui->clearButton->setIcon(platformStyle->singleColorIconFromFile(":/icons/remove"));
        ui->receiveButton->setIcon(platformStyle->singleColorIconFromFile(":/icons/receiving_addresses"));
        ui->showRequestButton->setIcon(platformStyle->singleColorIconFromFile(":/icons/eye"));
        ui->removeRequestButton->setIcon(platformStyle->singleColorIconFromFile(":/icons/remove"));
    } else {
        ui->clearButton->setIcon(QIcon());
        ui->receiveButton->setIcon(QIcon());
        ui->showRequestButton->setIcon(QIcon());
        ui->removeRequestButton->setIcon(QIcon());
    }

    contextMenu = new QMenu(this);
    contextMenu->addAction(tr("Copy &URI"), this, &ReceiveCoinsDialog::copyURI);
    contextMenu->addAction(tr("&Copy address"), this, &ReceiveCoinsDialog::copyAddress);
    // These three actions are kept as members because showMenu greys them out when the request
    // lacks that field. URI and address are offered for each request, so their actions need no
    // pointer.
    copyLabelAction = contextMenu->addAction(tr("Copy &label"), this, &ReceiveCoinsDialog::copyLabel);
    copyMessageAction = contextMenu->addAction(tr("Copy &message"), this, &ReceiveCoinsDialog::copyMessage);
    copyAmountAction = contextMenu->addAction(tr("Copy &amount"), this, &ReceiveCoinsDialog::copyAmount);
    // Qt emits this signal only while the view's context menu policy is Qt::CustomContextMenu.
    connect(ui->recentRequestsView, &QWidget::customContextMenuRequested, this, &ReceiveCoinsDialog::showMenu);
    connect(ui->clearButton, &QPushButton::clicked, this, &ReceiveCoinsDialog::clear);

    QTableView* view{ui->recentRequestsView};
    view->verticalHeader()->hide();
    view->setAlternatingRowColors(true);
    view->setSelectionBehavior(QAbstractItemView::SelectRows);
    // Removal relies on an unbroken block of rows, since it passes removeRows just a first row and
    // a count. Selecting whole rows matters too: selectedRows leaves out a row of which only some
    // cells are selected.
    view->setSelectionMode(QAbstractItemView::ContiguousSelection);
    // The header is restored in setModel: without the model's columns it takes no widths.
}

// Must run after the view has its model, because the sections it sizes come from the model's
// columns.
void ReceiveCoinsDialog::restoreHeaderState()
{
    QTableView* view{ui->recentRequestsView};
    // With nothing stored the byte array is empty and restoreState returns false, as it does for
    // bytes it can't read; the default widths below then apply.
    if (view->horizontalHeader()->restoreState(QSettings().value(HEADER_STATE_KEY).toByteArray())) return;
    view->setColumnWidth(RecentRequestsTableModel::Date, DATE_COLUMN_WIDTH);
    view->setColumnWidth(RecentRequestsTableModel::Label, LABEL_COLUMN_WIDTH);
    view->setColumnWidth(RecentRequestsTableModel::Amount, AMOUNT_MINIMUM_COLUMN_WIDTH);
    view->horizontalHeader()->setMinimumSectionSize(MINIMUM_COLUMN_WIDTH);
    // Amount is the last column, so it takes whatever width the others leave.
    view->horizontalHeader()->setStretchLastSection(true);
}

// Widths are saved once, here, rather than on each change. The child widgets still exist at this
// point, as the base class destroys them after this body.
ReceiveCoinsDialog::~ReceiveCoinsDialog()
{
    // A page that never had its columns would store an empty state over the user's.
    if (ui->recentRequestsView->model()) QSettings().setValue(HEADER_STATE_KEY, ui->recentRequestsView->horizontalHeader()->saveState());
    // Frees only the struct of widget pointers, so it has to come after the last use of ui.
    delete ui;
}

// Meant for a single call: a second one would add the address types again and double the
// connections. With a null model or no options model it stops early and leaves the view and the
// type list empty.
void ReceiveCoinsDialog::setModel(WalletModel* wallet_model)
{
    model = wallet_model;
    if (!model || !model->optionsModel()) return;

    RecentRequestsTableModel* requests{model->recentRequestsTableModel()};
    // Loading puts each stored request on top in the order the wallet lists them, so the rows need
    // sorting by date first.
    requests->sort(RecentRequestsTableModel::Date, Qt::DescendingOrder);
    connect(model->optionsModel(), &OptionsModel::displayUnitChanged, this, &ReceiveCoinsDialog::updateDisplayUnit);
    // The signal reports only later changes, so the current unit is applied by hand.
    updateDisplayUnit();

    QTableView* view{ui->recentRequestsView};
    view->setModel(requests);
    restoreHeaderState();
    // The restored header state carries its own sort column; this puts the newest requests first
    // whatever was stored.
    view->sortByColumn(RecentRequestsTableModel::Date, Qt::DescendingOrder);
    // Has to follow the view's setModel, which creates the selection model; connecting earlier
    // would use a null pointer.
    connect(view->selectionModel(), &QItemSelectionModel::selectionChanged, this, &ReceiveCoinsDialog::recentRequestsView_selectionChanged);

    // The item's data holds the OutputType as an int, which on_receiveButton_clicked casts back,
    // so the order of items is free to change. The count before adding is the new item's index:
    // the third type added gets row 2, and is selected if it is the wallet's default.
    const auto add_type{[&](const QString& text, OutputType type, const QString& tool_tip) {
        const int row{ui->addressType->count()};
        ui->addressType->addItem(text, static_cast<int>(type));
        ui->addressType->setItemData(row, tool_tip, Qt::ToolTipRole);
        if (model->wallet().getDefaultAddressType() == type) ui->addressType->setCurrentIndex(row);
    }};
    add_type(tr("Base58 (Legacy)"), OutputType::LEGACY, tr("Not recommended due to higher fees and less protection against typos."));
    add_type(tr("Base58 (P2SH-SegWit)"), OutputType::P2SH_SEGWIT, tr("Generates an address compatible with older wallets."));
    add_type(tr("Bech32 (SegWit)"), OutputType::BECH32, tr("Generates a native segwit address (KEP-173). Some old wallets don't support it."));
    if (model->wallet().canMakeTaprootAddresses()) {
        add_type(tr("Bech32m (Taproot)"), OutputType::BECH32M, tr("Bech32m (KEP-350) is an upgrade to Bech32, wallet support is still limited."));
    }

    // Run once for the present state, then on each change signal. Passing this as the context ends
    // the connection when the page is destroyed, so the captured pointer isn't used afterwards.
    const auto update_receive_button{[this] { ui->receiveButton->setEnabled(model->wallet().canGetAddresses()); }};
    update_receive_button();
    connect(model, &WalletModel::canGetAddressesChanged, this, update_receive_button);
}

// Leaves the address type and the list selection as they are, so the next request starts with the
// same type. Works without a model too, as updateDisplayUnit checks for one.
void ReceiveCoinsDialog::clear()
{
    ui->reqAmount->resetField();
    ui->reqLabel->setText(QString());
    ui->reqMessage->setText(QString());
    updateDisplayUnit();
}

// QDialog calls this when Escape is pressed. The base version, which would hide the page, is
// deliberately not called.
void ReceiveCoinsDialog::reject()
{
    clear();
}

void ReceiveCoinsDialog::accept()
{
    clear();
}

void ReceiveCoinsDialog::updateDisplayUnit()
{
    if (model && model->optionsModel()) ui->reqAmount->selectUnit(model->optionsModel()->displayUnit());
}

void ReceiveCoinsDialog::on_receiveButton_clicked()
{
    if (!model || !model->optionsModel() || !model->addressTableModel() || !model->recentRequestsTableModel()) return;

    const QString label{ui->reqLabel->text()};
    // Reads back the number stored by add_type in setModel, not the item's position.
    const OutputType address_type{static_cast<OutputType>(ui->addressType->currentData().toInt())};
    // The returned string alone doesn't tell why a call failed; editOutcome does, so it is read
    // right after this call.
    const QString address{model->addressTableModel()->addAddress(AddressTableModel::ReceiveTag, label, "", address_type)};

    switch (model->addressTableModel()->editOutcome()) {
    case AddressTableModel::Ok: {
        SendCoinsRecipient info;
        info.address = address;
        info.label = label;
        info.amount = ui->reqAmount->value();
        info.message = ui->reqMessage->text();
        auto* dialog{new ReceiveRequestDialog(this)};
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        // Goes before setRequest, which reads the model for the wallet name, the amount's unit and
        // the verify button. The window keeps its own copy of info, so clearing the form later
        // doesn't alter it.
        dialog->setModel(model);
        dialog->setRequest(info);
        dialog->show();
        // The address is in the book already; only the request itself would be lost.
        if (!model->recentRequestsTableModel()->storeNewRequest(info)) {
            QMessageBox box(QMessageBox::Warning, windowTitle(), tr("The payment request could not be saved in the wallet."), QMessageBox::Ok, this);
            box.setDefaultButton(QMessageBox::Ok);
            GUIUtil::execMessageBox(box);
        }
        break;
    }
    case AddressTableModel::UnlockFailed:
        showError(tr("Could not unlock wallet."));
        break;
    case AddressTableModel::KeyGenerationFailed:
        showError(tr("Could not generate new %1 address").arg(QString::fromStdString(FormatOutputType(address_type))));
        break;
    case AddressTableModel::NoChanges:
    case AddressTableModel::InvalidAddress:
    case AddressTableModel::DuplicateAddress:
    case AddressTableModel::WalletWriteFailed:
        // Adding a receiving address cannot end in these.
        assert(false);
    }
    // Reached after each handled outcome, so the form is emptied after a failed unlock or key
    // generation as well. The request has already been copied out of the fields by then.
    clear();
}

void ReceiveCoinsDialog::showError(const QString& text)
{
    QMessageBox box(QMessageBox::Critical, windowTitle(), text, QMessageBox::Ok, this);
    box.setDefaultButton(QMessageBox::Ok);
    GUIUtil::execMessageBox(box);
}

// The entry is a reference into the table's list, but setRequest copies the recipient. An open
// window therefore keeps its content when the row is later sorted or removed.
void ReceiveCoinsDialog::openRequest(const ReceiveRequestEntry& entry)
{
    auto* dialog{new ReceiveRequestDialog(this)};
    dialog->setModel(model);
    dialog->setRequest(entry.recipient);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->show();
}

void ReceiveCoinsDialog::on_recentRequestsView_doubleClicked(const QModelIndex& index)
{
    if (!model || !model->recentRequestsTableModel() || !index.isValid()) return;
    openRequest(model->recentRequestsTableModel()->entryAt(index.row()));
}

void ReceiveCoinsDialog::on_showRequestButton_clicked()
{
    if (!model || !model->recentRequestsTableModel() || !ui->recentRequestsView->selectionModel()) return;
    // Opens one window per selected row: three selected rows give three windows, because show
    // returns at once instead of waiting for each to close.
    for (const QModelIndex& index : ui->recentRequestsView->selectionModel()->selectedRows()) on_recentRequestsView_doubleClicked(index);
}

void ReceiveCoinsDialog::on_removeRequestButton_clicked()
{
    if (!model || !model->recentRequestsTableModel() || !ui->recentRequestsView->selectionModel()) return;
    const QModelIndexList selection{ui->recentRequestsView->selectionModel()->selectedRows()};
    if (selection.empty()) return;
    const QModelIndex first{selection.at(0)};
    // With rows 2, 3 and 4 selected this calls removeRows(2, 3), relying on the contiguous
    // selection set in the constructor.
    model->recentRequestsTableModel()->removeRows(first.row(), static_cast<int>(selection.length()), first.parent());
}

// The arguments carry only the difference from the last selection. Dropping one of three rows
// reports one deselected row although two remain, so the full selection is asked for instead.
void ReceiveCoinsDialog::recentRequestsView_selectionChanged(const QItemSelection&, const QItemSelection&)
{
    const bool enable{!ui->recentRequestsView->selectionModel()->selectedRows().isEmpty()};
    ui->showRequestButton->setEnabled(enable);
    ui->removeRequestButton->setEnabled(enable);
}

// A returned value also means that the model and its requests table are present, which lets the
// copy actions and showMenu use them without checks of their own. When several rows are selected,
// those actions work on the first alone.
std::optional<QModelIndex> ReceiveCoinsDialog::selectedRow() const
{
    if (!model || !model->recentRequestsTableModel() || !ui->recentRequestsView->selectionModel()) return std::nullopt;
    const QModelIndexList selection{ui->recentRequestsView->selectionModel()->selectedRows()};
    if (selection.empty()) return std::nullopt;
    return selection.at(0);
}

void ReceiveCoinsDialog::copyColumnToClipboard(int column)
{
    const std::optional<QModelIndex> row{selectedRow()};
    if (!row) return;
    // EditRole gives the bare value: an empty label is copied as empty text, not as the "(no
    // label)" shown in the cell.
    GUIUtil::putTextOnClipboards(model->recentRequestsTableModel()->index(row->row(), column).data(Qt::EditRole).toString());
}

// Opens at the cursor and ignores the given point. The actions refer to the first selected row,
// not to a position under the mouse, and nothing opens without a selection.
void ReceiveCoinsDialog::showMenu(const QPoint&)
{
    const std::optional<QModelIndex> row{selectedRow()};
    if (!row) return;
    const SendCoinsRecipient& info{model->recentRequestsTableModel()->entryAt(row->row()).recipient};
    copyLabelAction->setDisabled(info.label.isEmpty());
    copyMessageAction->setDisabled(info.message.isEmpty());
    // Zero stands for a request without an amount, the case the table shows as "(no amount
    // requested)".
    copyAmountAction->setDisabled(info.amount == 0);
    GUIUtil::showPopupMenu(contextMenu, QCursor::pos());
}

void ReceiveCoinsDialog::copyURI()
{
    const std::optional<QModelIndex> row{selectedRow()};
    if (!row) return;
    GUIUtil::putTextOnClipboards(GUIUtil::formatUri(model->recentRequestsTableModel()->entryAt(row->row()).recipient));
}

// The table has no address column, so the text comes from the entry itself rather than through
// copyColumnToClipboard.
void ReceiveCoinsDialog::copyAddress()
{
    const std::optional<QModelIndex> row{selectedRow()};
    if (!row) return;
    GUIUtil::putTextOnClipboards(model->recentRequestsTableModel()->entryAt(row->row()).recipient.address);
}

void ReceiveCoinsDialog::copyLabel()
{
    copyColumnToClipboard(RecentRequestsTableModel::Label);
}

void ReceiveCoinsDialog::copyMessage()
{
    copyColumnToClipboard(RecentRequestsTableModel::Message);
}

// Copies the number in the current display unit, without digit grouping or the unit's name.
void ReceiveCoinsDialog::copyAmount()
{
    copyColumnToClipboard(RecentRequestsTableModel::Amount);
}
