#include <qt/transactionoverviewwidget.h>

#include <qt/transactiontablemodel.h>

#include <QSizePolicy>

QSize TransactionOverviewWidget::sizeHint() const
{
    return {sizeHintForColumn(TransactionTableModel::AddressColumn), QListView::sizeHint().height()};
}

void TransactionOverviewWidget::showEvent(QShowEvent*)
{
    // Every show: a caller may have set another policy while the list was hidden.
    QSizePolicy policy{sizePolicy()};
    policy.setHorizontalPolicy(QSizePolicy::Minimum);
    setSizePolicy(policy);
}
