// The address book window's tabs, modes, buttons, context menu, selection and export, and the
// one-tab proxy.
#include <qt/addressbookpage.h>
#include <qt/forms/ui_addressbookpage.h>

#include <qt/addresstablemodel.h>
#include <qt/csvmodelwriter.h>
#include <qt/editaddressdialog.h>
#include <qt/guiutil.h>
#include <qt/platformstyle.h>

#include <QCursor>
#include <QHeaderView>
#include <QIcon>
#include <QItemSelectionModel>
#include <QLatin1String>
#include <QMenu>
#include <QMessageBox>
#include <QRegularExpression>

AddressBookSortFilterProxyModel::AddressBookSortFilterProxyModel(const QString& type, QObject* parent)
    : QSortFilterProxyModel(parent), rowTypeTag{type}
{
    setDynamicSortFilter(true);
    setFilterCaseSensitivity(Qt::CaseInsensitive);
    setSortCaseSensitivity(Qt::CaseInsensitive);
}

bool AddressBookSortFilterProxyModel::filterAcceptsRow(int row, const QModelIndex& parent) const
{
    const QAbstractItemModel* model{sourceModel()};
    const QModelIndex label{model->index(row, AddressTableModel::Label, parent)};
    // Hidden rows carry no tag and so match neither tab.
    if (model->data(label, AddressTableModel::RowTypeRole).toString() != rowTypeTag) return false;

    const QRegularExpression pattern{filterRegularExpression()};
    const QModelIndex address{model->index(row, AddressTableModel::Address, parent)};
    // The displayed label: an unlabelled row is searched as "(no label)".
    return pattern.match(model->data(address, Qt::DisplayRole).toString()).hasMatch() ||
           pattern.match(model->data(label, Qt::DisplayRole).toString()).hasMatch();
}

AddressBookPage::AddressBookPage(const PlatformStyle* platformStyle, Mode mode, Tabs tab, QWidget* parent)
    : QDialog(parent, Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint), ui{new Ui::AddressBookPage}, m_mode{mode},
      m_tab{tab}
{
    ui->setupUi(this);

    if (platformStyle && platformStyle->imagesOnButtons()) {
        ui->newAddress->setIcon(platformStyle->singleColorIconFromFile(":/icons/add"));
        ui->copyAddress->setIcon(platformStyle->singleColorIconFromFile(":/icons/editcopy"));
        ui->deleteAddress->setIcon(platformStyle->singleColorIconFromFile(":/icons/remove"));
        ui->exportButton->setIcon(platformStyle->singleColorIconFromFile(":/icons/export"));
    } else {
        ui->newAddress->setIcon(QIcon());
        ui->copyAddress->setIcon(QIcon());
        ui->deleteAddress->setIcon(QIcon());
        ui->exportButton->setIcon(QIcon());
    }

    if (m_mode == ForSelection) {
        switch (m_tab) {
        case SendingTab:
            setWindowTitle(tr("Choose the address to send coins to"));
            break;
        case ReceivingTab:
            setWindowTitle(tr("Choose the address to receive coins with"));
            break;
        }
        connect(ui->tableView, &QTableView::doubleClicked, this, &QDialog::accept);
        ui->tableView->setEditTriggers(QAbstractItemView::NoEditTriggers);
        ui->tableView->setFocus();
        ui->closeButton->setText(tr("C&hoose"));
        ui->exportButton->hide();
    }
    switch (m_tab) {
    case SendingTab:
        ui->labelExplanation->setText(
            tr("These are your Zeltar addresses for sending payments. Always check the amount and the receiving address before sending coins."));
        ui->deleteAddress->setVisible(true);
        ui->newAddress->setVisible(true);
        break;
    case ReceivingTab:
        ui->labelExplanation->setText(tr("These are your Zeltar addresses for receiving payments. Use the 'Create new receiving address' button in "
                                         "the receive tab to create new addresses.\nSigning is only possible with addresses of the type 'legacy'."));
        ui->deleteAddress->setVisible(false);
        ui->newAddress->setVisible(false);
        break;
    }

    m_context_menu = new QMenu(this);
    m_context_menu->addAction(tr("&Copy Address"), this, &AddressBookPage::on_copyAddress_clicked);
    m_context_menu->addAction(tr("Copy &Label"), this, &AddressBookPage::onCopyLabelAction);
    m_context_menu->addAction(tr("&Edit"), this, &AddressBookPage::onEditAction);
    if (m_tab == SendingTab) m_context_menu->addAction(tr("&Delete"), this, &AddressBookPage::on_deleteAddress_clicked);

    connect(ui->tableView, &QWidget::customContextMenuRequested, this, &AddressBookPage::contextualMenu);
    connect(ui->closeButton, &QPushButton::clicked, this, &QDialog::accept);

    GUIUtil::addCloseShortcut(this);
}

AddressBookPage::~AddressBookPage()
{
    delete ui;
}

void AddressBookPage::setModel(AddressTableModel* model)
{
    m_model = model;
    if (!model) return;

    m_proxy_model = new AddressBookSortFilterProxyModel(m_tab == ReceivingTab ? AddressTableModel::ReceiveTag : AddressTableModel::SendTag, this);
    m_proxy_model->setSourceModel(model);
    connect(ui->searchLineEdit, &QLineEdit::textChanged, m_proxy_model, &QSortFilterProxyModel::setFilterWildcard);

    ui->tableView->setModel(m_proxy_model);
    ui->tableView->sortByColumn(0, Qt::AscendingOrder);
    ui->tableView->horizontalHeader()->setSectionResizeMode(AddressTableModel::Label, QHeaderView::Stretch);
    ui->tableView->horizontalHeader()->setSectionResizeMode(AddressTableModel::Address, QHeaderView::ResizeToContents);

    connect(ui->tableView->selectionModel(), &QItemSelectionModel::selectionChanged, this, &AddressBookPage::selectionChanged);
    // After the proxy's own connection, so the proxy already holds the new row.
    connect(model, &QAbstractItemModel::rowsInserted, this, &AddressBookPage::selectNewAddress);

    selectionChanged();
    updateWindowTitle();
}

void AddressBookPage::updateWindowTitle()
{
    if (m_mode != ForEditing) return;
    const QString name{m_model ? m_model->walletDisplayName() : QString()};
    switch (m_tab) {
    case SendingTab:
        setWindowTitle(tr("Sending addresses - %1").arg(name));
        break;
    case ReceivingTab:
        setWindowTitle(tr("Receiving addresses - %1").arg(name));
        break;
    }
}

void AddressBookPage::on_copyAddress_clicked()
{
    GUIUtil::copySelectedEntry(ui->tableView, AddressTableModel::Address);
}

void AddressBookPage::onCopyLabelAction()
{
    GUIUtil::copySelectedEntry(ui->tableView, AddressTableModel::Label);
}

void AddressBookPage::onEditAction()
{
    if (!m_model || !ui->tableView->selectionModel()) return;
    const QModelIndexList indexes{ui->tableView->selectionModel()->selectedRows()};
    if (indexes.isEmpty()) return;

    auto* dialog{new EditAddressDialog(m_tab == SendingTab ? EditAddressDialog::EditSendingAddress : EditAddressDialog::EditReceivingAddress, this)};
    dialog->setModel(m_model);
    dialog->showRow(m_proxy_model->mapToSource(indexes.at(0)).row());
    GUIUtil::showModalDialogAndDeleteOnClose(dialog);
}

void AddressBookPage::on_newAddress_clicked()
{
    if (!m_model || m_tab == ReceivingTab) return;
    EditAddressDialog dialog(EditAddressDialog::NewSendingAddress, this);
    dialog.setModel(m_model);
    if (GUIUtil::execDialog(dialog) != QDialog::Accepted) return;
    m_new_address_to_select = dialog.address();
    // A wallet that notifies on this thread has added the row during the dialog's call already.
    const int row{m_model->rowOf(m_new_address_to_select)};
    if (row >= 0) selectNewAddress(QModelIndex(), row, row);
}

void AddressBookPage::on_deleteAddress_clicked()
{
    QTableView* table{ui->tableView};
    if (!table->selectionModel()) return;
    const QModelIndexList indexes{table->selectionModel()->selectedRows()};
    // The row leaves with the wallet's notification; a refused removal leaves the list as it was.
    if (!indexes.isEmpty()) table->model()->removeRow(indexes.at(0).row());
}

void AddressBookPage::selectionChanged()
{
    QTableView* table{ui->tableView};
    if (!table->selectionModel()) return;
    if (table->selectionModel()->hasSelection()) {
        switch (m_tab) {
        case SendingTab:
            ui->deleteAddress->setEnabled(true);
            ui->deleteAddress->setVisible(true);
            break;
        case ReceivingTab:
            ui->deleteAddress->setEnabled(false);
            ui->deleteAddress->setVisible(false);
            break;
        }
        ui->copyAddress->setEnabled(true);
    } else {
        ui->deleteAddress->setEnabled(false);
        ui->copyAddress->setEnabled(false);
    }
}

void AddressBookPage::done(int retval)
{
    QTableView* table{ui->tableView};
    if (!table->selectionModel() || !table->model()) return;

    // Several rows can be selected programmatically: the last one wins.
    for (const QModelIndex& index : table->selectionModel()->selectedRows(AddressTableModel::Address)) {
        m_return_value = table->model()->data(index).toString();
    }
    if (m_return_value.isEmpty()) retval = Rejected;
    QDialog::done(retval);
}

void AddressBookPage::on_exportButton_clicked()
{
    const QString filename{GUIUtil::askSaveFileName(this, tr("Export Address List"), QString(), tr("Comma separated file") + QLatin1String(" (*.csv)"),
                                                    nullptr)};
    if (filename.isEmpty()) return;

    CSVModelWriter writer(filename);
    // Only the current tab, filtered and in the table's order; the titles are not translated.
    writer.setSourceModel(m_proxy_model);
    writer.addExportColumn("Label", AddressTableModel::Label, Qt::EditRole);
    writer.addExportColumn("Address", AddressTableModel::Address, Qt::EditRole);
    if (!writer.writeFile()) {
        QMessageBox box(QMessageBox::Critical, tr("Exporting Failed"),
                        tr("There was an error trying to save the address list to %1: %2. Please try again.").arg(filename, writer.error()), QMessageBox::Ok, this);
        GUIUtil::execMessageBox(box);
    }
}

void AddressBookPage::contextualMenu(const QPoint& point)
{
    if (ui->tableView->indexAt(point).isValid()) GUIUtil::showPopupMenu(m_context_menu, QCursor::pos());
}

void AddressBookPage::selectNewAddress(const QModelIndex& parent, int begin, int /*end*/)
{
    const QModelIndex index{m_proxy_model->mapFromSource(m_model->index(begin, AddressTableModel::Address, parent))};
    if (index.isValid() && index.data(Qt::EditRole).toString() == m_new_address_to_select) {
        ui->tableView->setFocus();
        ui->tableView->selectRow(index.row());
        m_new_address_to_select.clear();
    }
}
