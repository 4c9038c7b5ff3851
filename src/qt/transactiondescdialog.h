// Shows the HTML description of one transaction-history row in a read-only pane, read once at
// construction. Opened by the history view for a row of the table or its filter proxy. GUI
// thread; owns its form.
#ifndef ZELTAR_QT_TRANSACTIONDESCDIALOG_H
#define ZELTAR_QT_TRANSACTIONDESCDIALOG_H

#include <QDialog>

class QModelIndex;

namespace Ui {
class TransactionDescDialog;
} // namespace Ui

class TransactionDescDialog : public QDialog
{
    Q_OBJECT

public:
    explicit TransactionDescDialog(const QModelIndex& idx, QWidget* parent = nullptr);
    ~TransactionDescDialog() override;

private:
    Ui::TransactionDescDialog* ui;
};

#endif // ZELTAR_QT_TRANSACTIONDESCDIALOG_H
