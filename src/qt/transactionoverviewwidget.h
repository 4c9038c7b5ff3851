// The overview page's list of recent transactions: as wide as the address column needs, and
// never wider than its contents ask once shown. Placed by the overview form; GUI thread.
#ifndef ZELTAR_QT_TRANSACTIONOVERVIEWWIDGET_H
#define ZELTAR_QT_TRANSACTIONOVERVIEWWIDGET_H

#include <QListView>
#include <QSize>

class QShowEvent;

class TransactionOverviewWidget : public QListView
{
    Q_OBJECT

public:
    explicit TransactionOverviewWidget(QWidget* parent = nullptr) : QListView(parent) {}

    QSize sizeHint() const override;

protected:
    void showEvent(QShowEvent* event) override;
};

#endif // ZELTAR_QT_TRANSACTIONOVERVIEWWIDGET_H
