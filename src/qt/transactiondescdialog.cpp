/*
 * Fills the form from two roles of the given index; the index is not kept, so later model changes
 * do not reach an open dialog.
 */
#include <qt/transactiondescdialog.h>

#include <qt/guiutil.h>
#include <qt/transactiontablemodel.h>

#include "ui_transactiondescdialog.h"

#include <QModelIndex>

TransactionDescDialog::TransactionDescDialog(const QModelIndex& idx, QWidget* parent)
    : QDialog(parent, Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint), ui(new Ui::TransactionDescDialog)
{
    ui->setupUi(this);
    setWindowTitle(tr("Details for %1").arg(idx.data(TransactionTableModel::TxIdRole).toString()));
    ui->detailText->setHtml(idx.data(TransactionTableModel::DetailsHtmlRole).toString());
    GUIUtil::addCloseShortcut(this);
}

TransactionDescDialog::~TransactionDescDialog()
{
    // The form object is not a QObject child, so Qt would not delete it.
    delete ui;
}
