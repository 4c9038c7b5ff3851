// The coin control dialog's coin tree: Space ticks or unticks the current row, Escape closes the
// dialog as accepted. Owned by the dialog's form; GUI thread only.
#ifndef ZELTAR_QT_COINCONTROLTREEWIDGET_H
#define ZELTAR_QT_COINCONTROLTREEWIDGET_H

#include <QTreeWidget>

class QKeyEvent;

class CoinControlTreeWidget : public QTreeWidget
{
    Q_OBJECT

public:
    explicit CoinControlTreeWidget(QWidget* parent = nullptr) : QTreeWidget(parent) {}

protected:
    void keyPressEvent(QKeyEvent* event) override;
};

#endif // ZELTAR_QT_COINCONTROLTREEWIDGET_H
